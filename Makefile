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

# Without a display the program runs on a private Xvfb display: the harness
# waits for its window, saves a picture of it and closes it as a user would.
run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok4 window_harness
	@if [ -n "$$DISPLAY" ]; then build/release/apps/varnok4; else \
	  echo "no display: running varnok4 on a private Xvfb display"; \
	  build/release/window_harness --title "VARNOK 4.26 TEST" --wait 1000 \
	    --shot build/release/varnok4.png --close -- build/release/apps/varnok4 && \
	  echo "its window is in build/release/varnok4.png"; fi

bench: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target varnok_bench
	build/release/varnok_bench

clean:
	rm -rf build
