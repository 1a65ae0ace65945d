#!/bin/sh
# src/lib is the top of the back end (start-up, setup, the dispatcher): no
# other module may include its headers, only the entry point.
cd "$1" || exit 2
hits=$(grep -rn --include='*.cpp' --include='*.hpp' '#include "lib/' src | grep -v '^src/lib/' | grep -v '^src/main\.cpp:')
if [ -n "$hits" ]; then
  echo "modules that include src/lib headers:"
  echo "$hits"
  exit 1
fi
echo "no module includes src/lib"
