#!/usr/bin/env bash
# The layer check on small trees of its own: a tree that keeps the rules passes,
# and each kind of wrong include fails it with a line naming the file. Last, the
# check passes on the source tree itself.
#
# Usage: check_layers_test.sh <source root>
set -euo pipefail
root=$(cd "${1:-$(dirname "$0")/../..}" && pwd)
check="$root/scripts/check-layers.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# write <file> <included file>...: a source that includes the given files.
write() {
    local file=$1; shift
    mkdir -p "$work/tree/$(dirname "$file")"
    : >"$work/tree/$file"
    for target in "$@"; do echo "#include \"$target\"" >>"$work/tree/$file"; done
}

# A tree that keeps every rule: each generation over its own layers, generation 3
# over gen4/support and the platform, the programs over both generations.
base_tree() {
    rm -rf "$work/tree"
    write platform/strings.h
    write gen4/support/text_utils.h platform/strings.h
    write gen4/engine/core/data_engine.h gen4/support/text_utils.h
    write gen4/engine/tables/session.h gen4/engine/core/data_engine.h
    write gen3/support/engine_errors.h gen4/support/text_utils.h platform/strings.h
    write gen3/engine/files/file_list.h gen3/support/engine_errors.h
    write gen3/engine/tables/sessions.h gen3/engine/files/file_list.h gen4/support/text_utils.h
    write gen3/engine/tables/sessions.cpp sessions.h
    write gen3/components/session.h gen3/engine/tables/sessions.h
    write tests/gen3/engine/tables/sessions_test.cpp gen3/engine/tables/sessions.h gen4/support/text_utils.h
    write apps/varnok3/unit1.cpp gen3/components/session.h gen4/engine/tables/session.h
}

# expect <pass|fail> <what> [text the output must hold]
expect() {
    local want=$1 what=$2 text=${3:-}
    local output status=0
    output=$("$check" "$work/tree" 2>&1) || status=$?
    if [[ $want == pass && $status -ne 0 ]] || [[ $want == fail && $status -eq 0 ]]; then
        echo "FAILED: $what: expected the check to $want; it printed:"; echo "$output"
        failures=$((failures + 1))
    elif [[ -n $text && $output != *"$text"* ]]; then
        echo "FAILED: $what: the output does not name \"$text\":"; echo "$output"
        failures=$((failures + 1))
    else
        echo "ok: $what"
    fi
}

base_tree
expect pass "a tree that keeps the rules"

base_tree
write gen3/support/records.cpp gen3/engine/tables/sessions.h
expect fail "an upward include inside generation 3" \
    "gen3/support/records.cpp includes gen3/engine/tables/sessions.h: gen3/support may not include gen3/engine/tables"

base_tree
write gen3/engine/formats/data_file.h gen3/sql/statement.h
expect fail "an include of generation 3's SQL from its formats" "gen3/engine/formats may not include gen3/sql"

base_tree
write gen3/engine/tables/tables.cpp gen4/engine/tables/session.h
expect fail "a generation-3 file including gen4/engine" \
    "gen3/engine/tables/tables.cpp includes gen4/engine/tables/session.h: generation 3 may include only gen4/support"

base_tree
write gen3/components/table.cpp gen4/components/table.h
expect fail "a generation-3 component including a generation-4 one" "gen3/components/table.cpp includes gen4/components/table.h"

base_tree
write tests/gen3/support/errors_test.cpp gen4/engine/core/engine_errors.h
expect fail "a generation-3 test including gen4/engine" "tests/gen3/support/errors_test.cpp includes gen4/engine/core"

base_tree
write gen4/engine/tables/tables.cpp gen3/support/engine_errors.h
expect fail "generation 4 including generation 3" "gen4/engine/tables may not include gen3/support"

base_tree
write gen3/engine/loose.cpp gen3/support/engine_errors.h
expect fail "a file straight in gen3/engine" "gen3/engine/loose.cpp: a file of the engine belongs in one of its layers"

base_tree
write gen3/engine/cursor/data_cursor.h gen3/engine/tables/sessions.h
write gen3/engine/cursor/filters/filter.h gen3/engine/cursor/data_cursor.h
write gen3/engine/cursor/remote/remote.cpp gen3/engine/cursor/filters/filter.h gen3/engine/cursor/data_cursor.h
expect pass "the cursor's concerns over its core"
write gen3/engine/cursor/data_cursor_records.cpp gen3/engine/cursor/filters/filter.h
expect fail "the cursor's core including its filters" \
    "gen3/engine/cursor may not include gen3/engine/cursor/filters"
base_tree
write gen3/engine/cursor/filters/filter.cpp gen3/engine/cursor/remote/remote.h
expect fail "the cursor's filters including its remote half" \
    "gen3/engine/cursor/filters may not include gen3/engine/cursor/remote"
write tests/gen3/engine/cursor/records_test.cpp gen3/engine/cursor/filters/filter.h
expect fail "a core test including a concern above it" "tests/gen3/engine/cursor/records_test.cpp includes"

base_tree
write gen4/engine/cursor/data_cursor.h gen4/engine/tables/session.h
write gen4/engine/cursor/filters/filter.h gen4/engine/cursor/data_cursor.h
write gen4/engine/cursor/filters/filter.cpp filter.h
write gen4/engine/cursor/maintenance/alter.cpp gen4/engine/cursor/filters/filter.h
write gen4/engine/cursor/transfer/stream.cpp gen4/engine/cursor/maintenance/index_build.h
write gen4/engine/cursor/remote/remote.cpp gen4/engine/cursor/transfer/stream.h gen4/engine/cursor/filters/filter.h
write gen4/sql/query.cpp gen4/engine/cursor/remote/cursor_wire.h gen4/engine/cursor/data_cursor.h
write tests/gen4/engine/cursor/filters/filter_test.cpp gen4/engine/cursor/filters/filter.h
expect pass "generation 4's cursor concerns over its core, under the SQL engine"
# Each concern, the core first, including the one ranked next above it.
concerns=(gen4/engine/cursor gen4/engine/cursor/filters gen4/engine/cursor/maintenance
          gen4/engine/cursor/transfer gen4/engine/cursor/remote)
for ((i = 0; i + 1 < ${#concerns[@]}; i++)); do
    lower=${concerns[i]} higher=${concerns[i + 1]}
    base_tree
    write "$lower/lower.cpp" "$higher/higher.h"
    expect fail "$lower including $higher" "$lower may not include $higher"
done
base_tree
write gen4/engine/cursor/cursor_types.h gen4/engine/cursor/remote/cursor_wire.h
expect fail "generation 4's cursor core including its wire blocks" \
    "gen4/engine/cursor/cursor_types.h includes gen4/engine/cursor/remote/cursor_wire.h"
base_tree
write gen4/engine/cursor/remote/remote.cpp gen4/sql/query.h
expect fail "the remote half including the SQL engine" "gen4/engine/cursor/remote may not include gen4/sql"
base_tree
write tests/gen4/engine/cursor/keys_test.cpp gen4/engine/cursor/filters/filter.h
expect fail "a generation-4 core cursor test including a concern above it" \
    "tests/gen4/engine/cursor/keys_test.cpp includes gen4/engine/cursor/filters/filter.h"
base_tree
write tests/gen4/engine/cursor/stress/hardening.h gen4/engine/cursor/filters/filter_test_support.h
expect fail "the hardening tests, at the core's rank, including a filter test header" \
    "tests/gen4/engine/cursor/stress/hardening.h includes"

# The source tree itself.
if "$check" "$root" >/dev/null; then echo "ok: the source tree"; else
    echo "FAILED: the source tree"; "$check" "$root" || true; failures=$((failures + 1)); fi

exit $((failures > 0))
