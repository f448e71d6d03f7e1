# Quellor Server: `make run` builds and starts the server, `make test` runs every test.
BUILD_DIR ?= build/release
TEST_DIR ?= build/test
ASAN_DIR ?= build/asan
TSAN_DIR ?= build/tsan
JOBS ?= $(shell nproc)
ARGS ?=
FUZZ_SECONDS ?= 60

# Compiler cache when the machine has one: rebuilds of unchanged sources, also from a fresh clone
# at another path, come from the cache. The build works the same without it.
CCACHE := $(shell command -v ccache 2>/dev/null)
LAUNCHER := $(if $(CCACHE),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run build test test-asan test-tsan soak bench fuzz deps clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quellor-server

run: build
	./$(BUILD_DIR)/quellor-server $(ARGS)

test:
	@scripts/install-deps.sh test
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_TESTS=ON \
	  -DQUELLOR_WERROR=ON $(LAUNCHER) >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@scripts/run-tests.sh $(TEST_DIR)

test-asan:
	@scripts/install-deps.sh test
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_TESTS=ON \
	  -DQUELLOR_SANITIZE=ON $(LAUNCHER) >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@scripts/run-tests.sh $(ASAN_DIR)

# ThreadSanitizer over the suites that run the server's threads: storage and integration.
test-tsan:
	@scripts/install-deps.sh test
	@cmake -S . -B $(TSAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_TESTS=ON \
	  -DQUELLOR_TSAN=ON $(LAUNCHER) >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target storage_tests integration_tests
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $${TSAN_OPTIONS:-}" \
	  scripts/run-tests.sh $(TSAN_DIR) -L 'storage|integration'

# Ten minutes of simulated nodes and polling readers against a Release build, printing memory,
# threads, open files and WAL size each minute (SOAK_MINUTES to change the length).
soak: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release $(LAUNCHER) >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quellor-server quellor-nodesim
	@scripts/soak.sh $(BUILD_DIR)

# libFuzzer targets built with clang in build/fuzz, each run FUZZ_SECONDS (default 60) in turn;
# fails when any of them crashes.
fuzz:
	@scripts/install-deps.sh fuzz
	@FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) fuzz/run.sh

bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLOR_BENCH=ON $(LAUNCHER) >/dev/null
	@cmake --build build/bench -j $(JOBS) --target run_benches

clean:
	rm -rf build
