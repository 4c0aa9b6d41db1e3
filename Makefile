# Set-up commands for a fresh Debian machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: all deps build asan fuzz test test-unit test-asan test-fuzz run format clean bench

all: build

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Unit tests again under AddressSanitizer + UndefinedBehaviorSanitizer.
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS) --target unit-tests

# libFuzzer targets (clang), each run for a bounded time by CTest.
fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers

test: build asan fuzz
	@echo "== tests =="
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 900
	@echo "== unit tests under ASan + UBSan =="
	@ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir build-asan -L unit --output-on-failure -j $(JOBS) --timeout 900
	@echo "== bounded fuzz runs =="
	@ctest --test-dir build-fuzz -L fuzz --output-on-failure -j $(JOBS)

test-unit: build
	@ctest --test-dir $(BUILD) -L unit --output-on-failure -j $(JOBS)

run: build
	@scripts/run-dev

bench: build
	@for b in bench/*.sh; do [ -x "$$b" ] && "$$b"; done; true

format:
	@git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-asan build-fuzz
