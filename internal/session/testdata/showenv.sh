#!/bin/sh
# Shows what it was started with, then becomes a plain sleeping process whose descriptors
# and signal state can be read from /proc.
echo "argc:$#"
for a in "$@"; do echo "arg:$a"; done
echo "cwd:$(pwd)"
tr '\0' '\n' < /proc/$$/environ | sed 's/^/env:/'
echo "end"
exec sleep 30
