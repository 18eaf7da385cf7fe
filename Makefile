# The two set-up commands are `make run` and `make test`; each installs what is missing first.
JOBS ?= $(shell nproc)
GEN  := -G Ninja

.PHONY: deps test run bench clean

deps:
	@scripts/install-deps.sh

build/test/build.ninja: | deps
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DVARNOK_SANITIZE=ON

build/release/build.ninja: | deps
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNOK_TESTS=OFF -DVARNOK_BENCH=ON

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest -j $(JOBS) --output-on-failure --timeout 300

run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok4
	build/release/apps/varnok4

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok_bench
	build/release/varnok_bench

clean:
	rm -rf build
