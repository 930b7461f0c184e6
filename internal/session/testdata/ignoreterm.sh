#!/bin/sh
# Ignores SIGTERM, so only SIGKILL ends it.
trap '' TERM
echo "ignoring SIGTERM"
while :; do sleep 0.1; done
