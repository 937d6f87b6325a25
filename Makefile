# Thin wrapper over CMake; the build lives in build/.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: all deps configure build run test clean conformance bench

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
CORE ?= normal
conformance: build
	./$(BUILD)/tools/velmor-conformance $(DATA) --core $(CORE)

# Guest instructions per second: the shipped workload on every core built, or BIN on CORE.
CORES ?= normal
bench: build
ifdef BIN
	./$(BUILD)/bench/velmor-bench $(BIN) --core $(or $(CORE),normal)
else
	@for core in $(CORES); do ./$(BUILD)/bench/velmor-bench $(BUILD)/bench/workload.bin --core $$core; done
endif
