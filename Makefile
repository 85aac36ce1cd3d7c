# Entry points: make (build), make check, make demo, make e2e [FIRMWARE=ovmf|uboot] [SCENARIO=name],
# make conformance, make bench, make fuzz, make screenshots.
BUILD := build
JOBS ?= $(shell nproc)
FIRMWARE ?= ovmf
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug

.PHONY: all deps build check test e2e conformance demo screenshots bench fuzz clean

all: build

deps:
	@scripts/deps

$(BUILD)/Makefile: CMakeLists.txt | deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

# A failed parallel build is retried once serially: that either completes a build that lost
# a race or shows the first real error on its own.
build: deps $(BUILD)/Makefile
	@cmake --build $(BUILD) -j $(JOBS) || cmake --build $(BUILD) -j 1

test: build
	@scripts/run-host-tests $(BUILD)

# The sanitizer tree ($(BUILD)/asan) is configured and built by scripts/check itself, beside
# the plain host tests and the scenarios.
check: build
	@scripts/check $(BUILD) $(BUILD)/asan $(JOBS)

e2e: build
	@e2e/run $(BUILD) --firmware=$(FIRMWARE) $(SCENARIO)

# simfw against OVMF on the shared table of firmware calls.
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
