# Quellor Server: `make run` builds and starts the server, `make test` runs every test.
BUILD_DIR ?= build/release
TEST_DIR ?= build/test
ASAN_DIR ?= build/asan
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run build test test-asan bench deps clean

deps:
	@scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quellor-server

run: build
	./$(BUILD_DIR)/quellor-server $(ARGS)

test:
	@scripts/install-deps.sh test
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUELLOR_TESTS=ON \
	  -DQUELLOR_WERROR=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@scripts/run-tests.sh $(TEST_DIR)

test-asan:
	@scripts/install-deps.sh test
	@cmake -S . -B $(ASAN_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUELLOR_TESTS=ON \
	  -DQUELLOR_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS)
	@scripts/run-tests.sh $(ASAN_DIR)

bench:
	@scripts/install-deps.sh bench
	@cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLOR_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS) --target run_benches

clean:
	rm -rf build
