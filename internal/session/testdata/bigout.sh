#!/bin/sh
# Writes far more than the ring keeps, in Cyrillic, then ends.
i=0
while [ $i -lt 200 ]; do
  echo "строка $i: соединение установлено"
  i=$((i + 1))
done
echo "последняя строка"
exit 3
