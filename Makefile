# Entry points: make (build), make check, make demo, make e2e [FIRMWARE=ovmf|uboot] [SCENARIO=name],
# make bench, make fuzz.
BUILD := build
JOBS ?= $(shell nproc)
FIRMWARE ?= ovmf
CMAKE_FLAGS := -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug

.PHONY: all deps build check test e2e demo bench fuzz clean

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

check: build
	@scripts/check $(BUILD)

e2e: build
	@e2e/run $(BUILD) --firmware=$(FIRMWARE) $(SCENARIO)

demo: build
	@e2e/demo $(BUILD)

bench: deps
	@scripts/bench

fuzz: deps
	@scripts/fuzz

clean:
	rm -rf $(BUILD)
