# The two set-up commands are `make run` and `make test`; each installs what is missing first.
JOBS ?= $(shell nproc)
GEN  := -G Ninja

.PHONY: deps deps-bench test test-clang run run3 bench clean fuzz stress soak soak-server

deps:
	@scripts/install-deps.sh

# The benchmarks also run PostgreSQL 15 as the server benchmarks' peer.
deps-bench:
	@scripts/install-deps.sh --bench

build/test/build.ninja: | deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVARNOK_SANITIZE=ON

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_TESTS=OFF -DVARNOK_BENCH=ON

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 300

# The same suite built by clang (the compiler of `make fuzz`), so that both
# compilers keep building and passing the whole tree.
build/clang/build.ninja: | deps
	cmake -S . -B build/clang $(GEN) -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	  -DCMAKE_BUILD_TYPE=Debug -DVARNOK_SANITIZE=ON "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" "-DCMAKE_C_FLAGS_DEBUG=-g -O1"

test-clang: deps build/clang/build.ninja
	cmake --build build/clang -j $(JOBS)
	cd build/clang && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 300

# Without a display the program runs on a private Xvfb display: the harness
# waits for its window, saves a picture of it and closes it as a user would.
run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok4 window_harness
	@if [ -n "$$DISPLAY" ]; then build/release/apps/varnok4; else \
	  echo "no display: running varnok4 on a private Xvfb display"; \
	  build/release/window_harness --title "VARNOK 4.26 TEST" --wait 1000 \
	    --shot build/release/varnok4.png --close -- build/release/apps/varnok4 && \
	  echo "its window is in build/release/varnok4.png"; fi

# The generation-3 test program, started the same way.
run3: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok3 window_harness
	@if [ -n "$$DISPLAY" ]; then build/release/apps/varnok3; else \
	  echo "no display: running varnok3 on a private Xvfb display"; \
	  build/release/window_harness --title "VARNOK 3.27 TEST" --wait 1000 \
	    --shot build/release/varnok3.png --close -- build/release/apps/varnok3 && \
	  echo "its window is in build/release/varnok3.png"; fi

bench: deps deps-bench build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok_bench
	build/release/varnok_bench

# Hardening. `make fuzz` runs each libFuzzer target for FUZZ_SECONDS in a clang
# build of its own; new inputs gather in build/fuzz/corpus/<target> (the seeds
# stay in fuzz/corpus), findings in build/fuzz/findings. `make stress` runs the
# hardening tests with large stress counts, randomized damage and kills from a
# seed it prints, and the saved findings (the damaged copies are also verified
# and repaired, each stage under a 10 s timer and a 256 MB allocation limit,
# and a summary of findings by kind ends the run), then the join differential
# test against SQLite on JOIN_SEEDS seeds drawn from that seed (each printed;
# JOIN_STATEMENTS statements per table profile) and every order of its chain
# case, and every FROM order of a ranged table joined to nothing (larger
# tables, each statement under a time bound); `make soak` runs both for longer (20 join seeds), then the server soak.
# `make soak-server` runs the server soak alone: a server process and 64
# client sessions for SOAK_MINUTES minutes (bench/server_soak.cpp; SOAK_CUTS=0
# leaves the connections uncut). Reading a table takes
# no buffer of 512 MB or more: the fuzz runs and the replays of findings treat
# one as a finding.
FUZZ_SECONDS ?= 60
# Every fuzz/<name>_fuzzer.cpp is a target.
FUZZ_TARGETS := $(sort $(patsubst fuzz/%_fuzzer.cpp,%,$(wildcard fuzz/*_fuzzer.cpp)))
STRESS_OPS ?= 40000
# Drawn once per make run, so that the seed printed is the one every test uses.
ifeq ($(origin STRESS_SEED),undefined)
STRESS_SEED := $(shell od -An -N4 -tu4 /dev/urandom | tr -d ' ')
endif
DAMAGE_CASES ?= 4000
KILL_ROUNDS ?= 200
COMMIT_KILL_SHAPES ?= 200
JOIN_SEEDS ?= 2
JOIN_STATEMENTS ?= 1000
# Processor time one statement of the join-order test may take in the stress run.
JOIN_ORDER_BOUND_MS ?= 10000

build/fuzz/build.ninja: | deps
	cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DVARNOK_FUZZ=ON -DVARNOK_TESTS=OFF

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) $(addprefix --target fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/findings/$$t; \
	  dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	  echo "== fuzz_$$t for $(FUZZ_SECONDS) s"; \
	  build/fuzz/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=2048 -malloc_limit_mb=512 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/findings/$$t/ $$dict build/fuzz/corpus/$$t fuzz/corpus/$$t \
	    2>build/fuzz/$$t.log; status=$$?; \
	  grep -E "^Done|stat::number_of_executed_units|ERROR|SUMMARY" build/fuzz/$$t.log; \
	  [ $$status -eq 0 ] || { echo "fuzz_$$t found something: build/fuzz/$$t.log"; exit 1; }; \
	done

stress: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS) --target test_hardening --target test_sql $(addprefix --target replay_,$(FUZZ_TARGETS))
	@echo "stress seed $(STRESS_SEED)"; status=0; \
	export VARNOK_STRESS_OPS=$(STRESS_OPS) VARNOK_STRESS_SEED=$(STRESS_SEED) \
	  VARNOK_DAMAGE_CASES=$(DAMAGE_CASES) VARNOK_DAMAGE_SEED=$(STRESS_SEED) \
	  VARNOK_KILL_ROUNDS=$(KILL_ROUNDS) VARNOK_KILL_SEED=$(STRESS_SEED) \
	  VARNOK_COMMIT_KILL_SHAPES=$(COMMIT_KILL_SHAPES) VARNOK_COMMIT_KILL_SEED=$(STRESS_SEED) \
	  VARNOK_COMMIT_KILL_STRIDE=1; \
	build/test/test_hardening || status=1; \
	for t in $(FUZZ_TARGETS); do [ ! -d fuzz/findings/$$t ] || \
	  ASAN_OPTIONS=max_allocation_size_mb=512 build/test/replay_$$t fuzz/findings/$$t || status=1; done; \
	for i in $$(seq 1 $(JOIN_SEEDS)); do seed=$$(( ($(STRESS_SEED) + 1000 * i) % 4294967296 )); \
	  echo "join differential seed $$seed"; \
	  VARNOK_JOIN_DIFF_SEED=$$seed VARNOK_JOIN_DIFF_STATEMENTS=$(JOIN_STATEMENTS) \
	    build/test/test_sql --gtest_brief=1 --gtest_filter='Seeds/JoinDifferential.*' || status=1; done; \
	VARNOK_JOIN_EVERY_ORDER=1 VARNOK_JOIN_ORDER_ROWS=30 VARNOK_JOIN_ORDER_VALUES=30 VARNOK_JOIN_ORDER_INDEXES=1 \
	  VARNOK_JOIN_ORDER_BOUND_MS=$(JOIN_ORDER_BOUND_MS) \
	  build/test/test_sql --gtest_brief=1 --gtest_filter='JoinCases.*' || status=1; \
	exit $$status

SOAK_MINUTES ?= 10

soak:
	$(MAKE) fuzz FUZZ_SECONDS=1800
	$(MAKE) stress STRESS_OPS=400000 DAMAGE_CASES=40000 KILL_ROUNDS=2000 JOIN_SEEDS=20
	$(MAKE) soak-server

soak-server: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok_bench
	build/release/varnok_bench --soak-server $(SOAK_MINUTES)

clean:
	rm -rf build
