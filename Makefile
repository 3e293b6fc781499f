# Quick start: `make test` builds and runs every suite; `make demo` shows two processes talking.
# Each target installs what is missing first (as root), or names the apt-get command to run.

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
CTEST_ARGS ?=

.PHONY: all deps-test build test test-linux test-windows test-asan test-tsan demo bench bench-windows bench-syscalls bench-pinned fuzz exports install-check format format-check clean

all: build

build:
	@scripts/ensure-deps.sh linux
	cmake --preset linux-debug
	cmake --build --preset linux-debug -j $(JOBS)

test: deps-test test-linux test-windows

deps-test:
	@scripts/ensure-deps.sh test

test-linux: build
	@echo "== Linux suite"
	ctest --test-dir build/linux-debug --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@scripts/check-exports.sh linux build/linux-debug

test-windows:
	@JOBS=$(JOBS) scripts/test-windows.sh

test-asan:
	@scripts/ensure-deps.sh fuzz
	cmake --preset linux-asan
	cmake --build --preset linux-asan -j $(JOBS)
	ctest --test-dir build/linux-asan --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan:
	@scripts/ensure-deps.sh fuzz
	cmake --preset linux-tsan
	cmake --build --preset linux-tsan -j $(JOBS)
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build/linux-tsan --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The library and the tool alone, in a tree of their own: nothing of the test suite is built or
# needed (no GoogleTest, no Google Benchmark).
demo:
	@scripts/ensure-deps.sh demo
	cmake --preset demo
	cmake --build --preset demo -j $(JOBS)
	build/demo/tools/sealpipe demo

bench:
	@scripts/ensure-deps.sh bench
	cmake --preset linux-release
	cmake --build --preset linux-release -j $(JOBS) --target sealpipe_bench
	build/linux-release/bench/sealpipe_bench

bench-windows:
	@JOBS=$(JOBS) scripts/bench-windows.sh

# System calls per message of the library's server and client, each a process (needs strace).
SYSCALL_MESSAGES ?= 2000
bench-syscalls:
	@scripts/ensure-deps.sh bench
	cmake --preset linux-release
	cmake --build --preset linux-release -j $(JOBS) --target sealpipe_bench
	bench/syscalls.sh $(SYSCALL_MESSAGES) build/linux-release/bench/sealpipe_bench

# Time and CPU per message, one sender, server and sender pinned to a CPU each (bench/pinned.sh).
PINNED_MESSAGES ?= 20000
PINNED_ROUNDS ?= 5
bench-pinned:
	@scripts/ensure-deps.sh bench
	cmake --preset linux-release
	cmake --build --preset linux-release -j $(JOBS) --target sealpipe_bench
	bench/pinned.sh $(PINNED_MESSAGES) $(PINNED_ROUNDS) build/linux-release/bench/sealpipe_bench

fuzz:
	@scripts/ensure-deps.sh fuzz
	cmake --preset linux-fuzz
	cmake --build --preset linux-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run-fuzzers.sh build/linux-fuzz

exports: build
	@scripts/check-exports.sh linux build/linux-debug

# The project's own sources, found without git so that a plain copy of the tree checks too.
SOURCES = $(shell find bench examples fuzz include src tests tools -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' \))

format:
	clang-format -i $(SOURCES)

format-check:
	@scripts/ensure-deps.sh format
	@clang-format --dry-run --Werror $(SOURCES) && echo "== $(words $(SOURCES)) sources formatted as .clang-format says"

clean:
	rm -rf build
