#!/usr/bin/env bash
# Includes run downwards only: a file may include files of its own layer and of
# the layers below it, never of a layer above. The layers, lowest first:
#
#   platform
#   gen4/support
#   gen4/engine/core      the engine object, errors, hooks, services, locales, values
#   gen4/engine/files     OS file objects, the shared-file registry, the cache
#   gen4/engine/formats   data, index, BLOB, lock and backup file formats
#   gen4/engine/btree     the B-tree over index pages
#   gen4/engine/tables    shared tables, locks, sessions, databases
#   gen4/engine/cursor    the table cursor and its filters
#   gen4/sql              the SQL engine: statements, queries, their grammar
#   gen4/server           the wire codec, the remote client and the server
#   gen4/components       the dataset components
#   apps
#
# Tests follow the folder they test (tests/gen4/engine/files is at the files
# layer), so a test of a lower layer cannot lean on a higher one either. A
# source file straight in gen4/engine/ belongs to no layer and is refused.
#
# Usage: check-layers.sh [source root]; prints each upward include and fails.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

find platform gen4 apps tests -type f \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null |
xargs -0 awk '
BEGIN {
    n = split("platform gen4/support gen4/engine/core gen4/engine/files gen4/engine/formats " \
              "gen4/engine/btree gen4/engine/tables gen4/engine/cursor gen4/sql gen4/server gen4/components apps", layer, " ")
    status = 0
}
# The rank of a path (relative to the root or to tests/); 0 outside the layers.
function rank(path,    i) {
    sub(/^tests\//, "", path)
    for (i = n; i >= 1; i--)
        if (index(path, layer[i] "/") == 1) return i
    return 0
}
FNR == 1 {
    from = rank(FILENAME)
    dir = FILENAME; sub(/\/[^\/]*$/, "", dir)
    if (FILENAME ~ /^gen4\/engine\/[^\/]*$/) {
        print FILENAME ": a file of the engine belongs in one of its layers"
        status = 1
    }
}
from && /^[ \t]*#[ \t]*include[ \t]*"/ {
    target = $0
    sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
    if (target !~ /\//) target = dir "/" target   # a neighbour of the including file
    to = rank(target)
    if (to > from) {
        print FILENAME " includes " target ": " layer[from] " may not include " layer[to]
        status = 1
    }
}
END { exit status }'
echo "includes run downwards only"
