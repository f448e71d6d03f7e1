#!/bin/sh
# The source layers include downwards only: nothing below src/server includes a server header,
# and src/common includes nothing but itself. Prints every offending include and fails on any.
src="${1:?usage: layering_check.sh <src dir>}"
bad=0
for layer in common storage ingest analytics maintenance; do
  [ -d "$src/$layer" ] || continue
  if grep -rn '#include "server/' "$src/$layer"; then bad=1; fi
done
if grep -rn '#include "' "$src/common" | grep -v '#include "common/'; then bad=1; fi
exit $bad
