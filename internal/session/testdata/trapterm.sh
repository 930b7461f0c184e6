#!/bin/sh
# Ends cleanly on SIGTERM, as openvpn does.
trap 'echo "SIGTERM received, exiting"; exit 0' TERM
echo "Initialization Sequence Completed"
while :; do sleep 0.1; done
