# Thin wrapper over CMake; the build lives in build/.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean conformance bench romrun

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/velmor $(ARGS)

test: build
	cd $(BUILD) && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)

# Per-instruction tests recorded on real CPUs, replayed on one core.
DATA ?= $(firstword $(wildcard ../shared/conformance/sst286-real ../../shared/conformance/sst286-real))
conformance: build
	./$(BUILD)/tools/velmor-conformance $(DATA) --core $(or $(CORE),normal)

# Guest instructions per second: the shipped workload (or BIN) on every core built (or on CORE).
bench: build
	./$(BUILD)/bench/velmor-bench $(or $(BIN),$(BUILD)/bench/workload.bin) $(if $(CORE),--core $(CORE))

# A ROM image run from the reset vector (or ARGS such as --start, --at, --cputype, --limit).
romrun: build
	./$(BUILD)/tools/romrun/velmor-romrun $(ROM) $(ARGS)
