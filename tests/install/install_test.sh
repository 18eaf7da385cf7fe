#!/usr/bin/env bash
# The installed package, as another project sees it: installs the build tree into
# a temporary prefix, checks that every library header arrived by the path the
# sources include it by, then builds the program in consumer/ against the prefix
# twice, through find_package(varnok) and through pkg-config, and runs each build
# on a table of its own. The program prints "3 two": the table's three rows and
# the name its SQL statement selects.
#
# Usage: install_test.sh <source root> <build tree> <cmake> <C++ compiler>
set -euo pipefail
source=$1 build=$2 cmake=$3 cxx=$4
consumer="$source/tests/install/consumer"
# A fixed folder rather than a random one, so that ccache meets the consumer's
# compile under the same paths on the next run; removed at the end.
work="$build/install_test"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
log="$work/log"
unset DESTDIR

fail() {
    echo "FAILED: $*"
    [[ ! -s $log ]] || cat "$log"
    exit 1
}
launcher=()
if command -v ccache >/dev/null; then launcher=(ccache); fi

# run <program> <what>: the program on a fresh folder prints the expected line.
run() {
    local data="$work/data-$(basename "$1")" output
    mkdir -p "$data"
    output=$("$1" "$data" 2>&1) || fail "$2: the program failed: $output"
    [[ $output == "3 two" ]] || fail "$2: the program printed \"$output\", not \"3 two\""
    echo "ok: $2"
}

"$cmake" --install "$build" --prefix "$prefix" >"$log" 2>&1 || fail "cmake --install"
[[ -x $prefix/bin/varnokserver ]] || fail "no bin/varnokserver in the prefix"
# The widget layer is not installed (no installed library links it).
expected=$(cd "$source" && find platform gen4 gen3 -name '*.h' ! -path 'platform/widgets/*' | sort)
installed=$(cd "$prefix/include/varnok" && find . -name '*.h' | sed 's|^\./||' | sort)
diff <(echo "$expected") <(echo "$installed") >"$log" || fail "installed headers (>) differ from the sources' (<)"
echo "ok: cmake --install put the libraries, $(echo "$installed" | wc -l) headers and varnokserver into the prefix"

: >"$log"
"$cmake" -S "$consumer" -B "$work/consumer-build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_PREFIX_PATH="$prefix" ${launcher:+-DCMAKE_CXX_COMPILER_LAUNCHER=ccache} >>"$log" 2>&1 &&
    "$cmake" --build "$work/consumer-build" >>"$log" 2>&1 || fail "building against find_package(varnok)"
run "$work/consumer-build/consumer" "a program built with find_package(varnok) runs"

: >"$log"
pc=$(find "$prefix" -name varnok.pc)
[[ -n $pc ]] || fail "no varnok.pc in the prefix"
flags=$(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs varnok 2>"$log") || fail "pkg-config varnok"
# shellcheck disable=SC2086  # the flags are words
"${launcher[@]}" "$cxx" -std=c++20 "$consumer/consumer.cpp" -o "$work/pc-consumer" $flags >"$log" 2>&1 ||
    fail "building with pkg-config --cflags --libs varnok: $flags"
run "$work/pc-consumer" "a program built with pkg-config's flags runs"
