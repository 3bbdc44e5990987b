# make run  – install what is missing, build, start the program
# make test – install what is missing, check the formatting, build with sanitizers, check the include layering,
#             run every test once (each non-window program shuffled, the window tests one by one) and a short fuzz run
# make fuzz-smoke – build the libFuzzer targets of the test build and run each for FUZZ_SECONDS (20)
# make bench – build an optimised tree and run every benchmark; each prints its ratios beside their goals
# make format-check – check the C++ formatting with the pinned clang-format-19 (make format applies it)
JOBS ?= $(shell nproc)
BUILD_DIR ?= build
RELEASE_DIR ?= build-release
BENCH_DIR ?= build-bench
# Repetitions of each Google Benchmark case; the printed ratios use their medians.
BENCH_REPETITIONS ?= 5
# Cores to pin every benchmark program to (a taskset list such as 0,1, the
# size of a small CI machine); empty runs them on all cores.
BENCH_CPUS ?=
CMAKE_FLAGS ?=

.PHONY: deps build build-release run test web-test fuzz-smoke format-check format bench clean

deps:
	@./scripts/install-deps

# The test build: sanitizers, with line tables only for their stack traces
# (full debug information makes compiling and linking much slower), and
# without the benchmark programs, which `make bench` builds optimised. With
# clang it also holds the libFuzzer targets, so the code is compiled once for
# both (scripts/configure-test-build).
$(BUILD_DIR)/build.ninja: CMakeLists.txt
	./scripts/configure-test-build $(BUILD_DIR) $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

build-release: deps
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=OFF $(CMAKE_FLAGS)
	cmake --build $(RELEASE_DIR) -j $(JOBS)

run: build-release
	$(RELEASE_DIR)/bin/quorvellin

# The build installs the front end's packages from the lock file; they are
# installed again only when the lock file changed since.
web-test: deps
	@if [ -f web/package.json ]; then cd web && \
	  { [ node_modules/.package-lock.json -nt package-lock.json ] || npm ci --no-audit --no-fund; } && npm test; fi

fuzz-smoke: deps $(BUILD_DIR)/build.ninja
	@JOBS=$(JOBS) FUZZ_BUILD_DIR=$(BUILD_DIR) ./scripts/fuzz-smoke

format-check: deps
	@./scripts/format-check

format: deps
	@./scripts/format-check --fix

test: format-check build web-test fuzz-smoke
	./scripts/check-layers
	./scripts/check-conventions
	cd $(BUILD_DIR) && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j $(JOBS) --label-exclude '^suite$$'

bench: deps
	cmake -S . -B $(BENCH_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF -DQV_BUILD_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BENCH_DIR) -j $(JOBS)
	@set -e; pin=; if [ -n "$(BENCH_CPUS)" ]; then pin="taskset -c $(BENCH_CPUS)"; echo "== pinned to cores $(BENCH_CPUS)"; fi; \
	for program in $(BENCH_DIR)/bin/qv_*_bench; do \
	  echo "== $$(basename $$program)"; \
	  case $$(basename $$program) in \
	    qv_startup_bench|qv_editor_preview_bench) $$pin $$program ;; \
	    *) $$pin $$program --benchmark_repetitions=$(BENCH_REPETITIONS) --benchmark_display_aggregates_only=true ;; \
	  esac; \
	done

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(BENCH_DIR)
