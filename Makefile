# The commands a person types. See README.md.
BUILD_DIR      ?= build
SANITIZE_DIR   ?= build-sanitize
THREAD_DIR     ?= build-thread
BENCH_DIR      ?= build-bench
FUZZ_DIR       ?= build-fuzz
DEB_DIR        ?= build-deb
HOST_DIR       ?= build-host
FUZZ_S         ?= 60
JOBS           ?= $(shell nproc)
CMAKE_FLAGS    ?=
# Line tables only (-g1): enough for stack traces and a debugger's backtrace,
# and much less to compile and link than full debug information. The test
# builds keep only these (the sanitizer build sets -g1 for its Debug type);
# pass CMAKE_FLAGS to have more.
LINE_TABLES    := "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The test builds' programs are position-dependent: their many short
# processes start faster. The package keeps position-independent ones.
TEST_BUILD     := -DHALVORA_PIE=OFF
# New build directories use Ninja: it starts a target's compiles before the
# libraries it links are done, where make waits for them. A directory set up
# earlier keeps its generator.
generator = $(if $(wildcard $(1)/CMakeCache.txt),,-G Ninja)

.PHONY: deps build test build-sanitize test-sanitize build-thread test-thread build-fuzz fuzz run bench bench-build deb test-package test-host host-root clean

deps:
	@./scripts/deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) $(LINE_TABLES) $(TEST_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Each test suite's build is a target of its own, so that CI can build the
# next suite while the tests of the one before run.
build-sanitize: deps
	@cmake -S . -B $(SANITIZE_DIR) $(call generator,$(SANITIZE_DIR)) -DHALVORA_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 $(TEST_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(SANITIZE_DIR) -j $(JOBS)

test-sanitize: build-sanitize
	@cd $(SANITIZE_DIR) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --output-on-failure -j $(JOBS)

build-thread: deps
	@cmake -S . -B $(THREAD_DIR) $(call generator,$(THREAD_DIR)) -DHALVORA_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(LINE_TABLES) $(TEST_BUILD) $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(THREAD_DIR) -j $(JOBS)

test-thread: build-thread
	@cd $(THREAD_DIR) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(JOBS)

# Each fuzz target for FUZZ_S seconds, from its seed corpus; new inputs stay in
# $(FUZZ_DIR)/corpus, findings in $(FUZZ_DIR)/findings. At -O1, the level of
# libFuzzer's own examples, for a shorter build.
build-fuzz: deps
	@CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(call generator,$(FUZZ_DIR)) -DHALVORA_FUZZ=ON -DHALVORA_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzz_targets

fuzz: build-fuzz
	@./scripts/fuzz.sh $(FUZZ_DIR) $(FUZZ_S)

# Builds only what it runs, quietly: the output goes to a log that is shown
# when the build fails, so the agent's own lines are what a newcomer sees.
run:
	@mkdir -p $(BUILD_DIR); log=$(BUILD_DIR)/make-run.log; \
	echo "make run: building the agent and the development server (output in $$log)"; \
	if ! { ./scripts/deps.sh && cmake -S . -B $(BUILD_DIR) $(call generator,$(BUILD_DIR)) $(LINE_TABLES) $(TEST_BUILD) $(CMAKE_FLAGS) && \
	       cmake --build $(BUILD_DIR) -j $(JOBS) --target halvora_agent halvora_devserver; } >$$log 2>&1; then \
	  cat $$log; echo "make run: the build failed; its output is above and in $$log" >&2; exit 1; \
	fi
	@./scripts/run.sh $(BUILD_DIR)

# The benchmarks build without the tests, and warnings do not stop them: the
# test builds keep the code warning-free, and what -O3 adds on top are the
# optimiser's false alarms. CI compiles the benchmarks in the test build.
bench-build: deps
	@cmake -S . -B $(BENCH_DIR) $(call generator,$(BENCH_DIR)) -DHALVORA_BENCH=ON -DHALVORA_TESTS=OFF -DHALVORA_WERROR=OFF -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BENCH_DIR) -j $(JOBS)

bench: bench-build
	@./scripts/bench.sh $(BENCH_DIR)

# The Debian package in $(DEB_DIR); test-package checks it with lintian and
# systemd-analyze, installs, runs and purges it (as root).
deb: deps
	@./scripts/deb.sh $(DEB_DIR) $(JOBS)

test-package: deb
	@./scripts/test_package.sh $(DEB_DIR)

# The package on a fresh Debian 12 booted with systemd in a throwaway
# container, against the development server (as root; the container's root
# is cached in $(HOST_DIR), keyed by its inputs).
test-host: deb build
	@./scripts/test_host.sh $(DEB_DIR) $(BUILD_DIR) $(HOST_DIR)

# Only the container's root and package repository (network and package
# tools, hardly any processor): CI prepares them beside its compiles.
host-root: deb
	@./scripts/test_host.sh $(DEB_DIR) $(BUILD_DIR) $(HOST_DIR) --root-only

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(THREAD_DIR) $(BENCH_DIR) $(FUZZ_DIR) $(DEB_DIR) $(HOST_DIR) build-ci
