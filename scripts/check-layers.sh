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
#   gen4/engine/cursor    the table cursor: the class, open and close, navigation,
#                         keys and ranges, records, editing and locks, fields,
#                         BLOBs, storage, the uncached reads
#   gen4/engine/cursor/filters      its filters, their direct evaluation, keys
#                                   and optimiser
#   gen4/engine/cursor/maintenance  create, alter, copy, index definitions,
#                                   verify and repair, upgrade, the full-text index
#   gen4/engine/cursor/transfer     text import and export, table streams
#   gen4/engine/cursor/remote       the remote forms of its operations and the wire
#                                   blocks they share with the server
#   gen4/sql              the SQL engine: the statement handle, the query and
#                         the declarations its stages share
#   gen4/sql/parse        its grammar: statement text into the query's lists
#   gen4/sql/plan         name resolution, preparation, the join tree and the
#                         WHERE plan
#   gen4/sql/run          execution: rows, aggregates, sets, data changes,
#                         table statements, the edges' key lookups
#   gen4/server           the remote side: wire codec, remote client, server
#   gen4/components       the dataset components
#   gen3/support          generation 3: support routines, engine errors
#   gen3/engine/files     its shared files and file registry
#   gen3/engine/formats   its data, index and BLOB file formats
#   gen3/engine/btree     its B-tree
#   gen3/engine/tables    its sessions, databases and shared tables
#   gen3/engine/cursor    its table cursor: the class, navigation, records,
#                         BLOBs, storage
#   gen3/engine/cursor/filters      its filters and the record bitmaps
#   gen3/engine/cursor/maintenance  restructure and the full-text index
#   gen3/engine/cursor/remote       the remote forms of its operations
#   gen3/sql              its SQL engine
#   gen3/components       its dataset components
#   gen3/components/dialogs  their password and remote-login dialogs
#   apps
#
# Generation 3 is an engine of its own: besides its own layers and the platform it
# may include generation 4's support routines, and nothing else of generation 4
# (apps may include both generations).
#
# Tests follow the folder they test (tests/gen4/engine/files is at the files
# layer), so a test of a lower layer cannot lean on a higher one either. A
# source file straight in gen4/engine/ or gen3/engine/ belongs to no layer and is refused.
#
# Usage: check-layers.sh [source root]; prints each upward include and fails.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"

# Only the folders that exist yet are searched (a missing one would fail find).
folders=()
for folder in platform gen4 gen3 apps tests; do
    [[ -d $folder ]] && folders+=("$folder")
done
find "${folders[@]}" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 2>/dev/null |
xargs -0 awk '
BEGIN {
    n = split("platform gen4/support gen4/engine/core gen4/engine/files gen4/engine/formats " \
              "gen4/engine/btree gen4/engine/tables gen4/engine/cursor gen4/engine/cursor/filters " \
              "gen4/engine/cursor/maintenance gen4/engine/cursor/transfer gen4/engine/cursor/remote " \
              "gen4/sql gen4/sql/parse gen4/sql/plan gen4/sql/run " \
              "gen4/server gen4/components " \
              "gen3/support gen3/engine/files gen3/engine/formats gen3/engine/btree " \
              "gen3/engine/tables gen3/engine/cursor gen3/engine/cursor/filters " \
              "gen3/engine/cursor/maintenance gen3/engine/cursor/remote gen3/sql gen3/components " \
              "gen3/components/dialogs apps", layer, " ")
    status = 0
}
# The rank of a path (relative to the root or to tests/); 0 outside the layers.
function rank(path,    i) {
    sub(/^tests\//, "", path)
    for (i = n; i >= 1; i--)
        if (index(path, layer[i] "/") == 1) return i
    return 0
}
# True for a path (relative to the root or to tests/) below the given folder.
function below(path, folder) {
    sub(/^tests\//, "", path)
    return index(path, folder "/") == 1
}
FNR == 1 {
    from = rank(FILENAME)
    dir = FILENAME; sub(/\/[^\/]*$/, "", dir)
    if (FILENAME ~ /^(tests\/)?gen[34]\/engine\/[^\/]*$/) {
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
    } else if (below(FILENAME, "gen3") && below(target, "gen4") && !below(target, "gen4/support")) {
        print FILENAME " includes " target ": generation 3 may include only gen4/support of generation 4"
        status = 1
    }
}
END { exit status }'
echo "includes run downwards only"
