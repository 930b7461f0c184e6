#!/bin/sh
# Leaves a child behind that keeps the output pipe open after this process has exited.
sleep 30 &
echo "grandchild:$!"
exit 0
