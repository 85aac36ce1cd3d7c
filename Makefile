# Entry points: see make help.
BUILD := build
JOBS ?= $(shell nproc)
FIRMWARE ?= ovmf
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug

.PHONY: all help deps build check test e2e conformance demo screenshots bench fuzz clean

# The build's own make runs as a child of this one: without this every child prints its
# "Entering/Leaving directory" pair. Errors and the build's progress lines are unaffected.
MAKEFLAGS += --no-print-directory
# The build's output is filtered (below); pipefail keeps the build's status as the recipe's.
SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

all: build

help:
	@echo "make [build]     build the loader (build/efi/dida.zur), host tools and tests [JOBS=N]"
	@echo "make test        the host tests only"
	@echo "make check       every test: host, conformance, the QEMU scenarios, sanitized host tests [JOBS=N]"
	@echo "make e2e         the QEMU scenarios [FIRMWARE=ovmf|uboot] [SCENARIO=name]"
	@echo "make conformance simfw against OVMF, and U-Boot beside them, on the shared table of firmware calls"
	@echo "make demo        boot the demo disk in QEMU and tell the boot in a screenful"
	@echo "make screenshots the loader's screens, checked and written to docs/screenshots/"
	@echo "make bench       the benchmarks and their goals"
	@echo "make fuzz        every fuzz target [FUZZ_TARGET=name] [FUZZ_SECONDS=15]"
	@echo "make clean       remove $(BUILD)/"

deps:
	@scripts/deps

$(BUILD)/Makefile: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

# The benchmark programs are compiled and linked with the build (not run) so that a bench
# source that stops compiling fails the check instead of the next make bench.
BENCH_PROGRAMS := dida_bench dida_bench_cache

# What is built, not the list of targets that were already up to date; a build with nothing
# to do says so in one line. Compiler errors go to stderr and pass unfiltered.
build: deps $(BUILD)/Makefile
	@cmake --build $(BUILD) -j $(JOBS) --target all $(BENCH_PROGRAMS) | { grep --line-buffered -v -e '\] Built target ' \
	  -e '^Consolidate compiler generated dependencies of target ' || true; }
	@echo "build: $(BUILD)/efi/dida.zur, $(BUILD)/host_tests and $(BUILD)/tools/ are up to date"

test: build
	@scripts/run-host-tests $(BUILD)

# The sanitizer tree ($(BUILD)/asan) is configured and built by scripts/check itself, beside
# the plain host tests and the scenarios.
check: build
	@scripts/check $(BUILD) $(BUILD)/asan $(JOBS)

e2e: build
	@e2e/run $(BUILD) --firmware=$(FIRMWARE) $(SCENARIO)

# simfw against OVMF, and U-Boot beside them, on the shared table of firmware calls
# (CONFORMANCE_FIRMWARES=OVMF for OVMF only).
conformance: build
	@scripts/conformance $(BUILD)

demo: build
	@e2e/demo $(BUILD)

# The screens the scenarios shoot, checked against the host's rendering, into docs/screenshots/.
screenshots: build
	@scripts/screenshots $(BUILD)

bench: deps
	@scripts/bench

fuzz: deps
	@scripts/fuzz

clean:
	rm -rf $(BUILD)
