#!/bin/sh
# Fails at once, as openvpn does with a configuration it cannot use.
echo "Options error: first line"
echo "Options error: cannot open tun" >&2
echo "Exiting due to fatal error"
exit 1
