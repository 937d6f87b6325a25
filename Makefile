# Thin wrapper over CMake; the build lives in build/.
BUILD ?= build
JOBS ?= $(shell nproc)

SANITIZE_BUILD ?= build-sanitize
# A report of either sanitizer ends the process with a failure, in the tests and in the programs
# they start; SDL's own allocations that it keeps to the end are not leaks of ours.
SANITIZE_ENV = ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:exitcode=86:strict_string_checks=1:detect_stack_use_after_return=1 \
               LSAN_OPTIONS=suppressions=$(CURDIR)/tools/lsan.supp:print_suppressions=0 \
               UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=87

.PHONY: all deps configure build run test test-sanitize build-release clean conformance bench bench-dynrec bench-vga bench-dir bench-cd bench-mixer render-bench romrun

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
	cd $(BUILD) && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy ctest --output-on-failure --timeout 600 -j $(JOBS)

# The whole suite again, built with ASan and UBSan in its own directory.
test-sanitize: deps
	@cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DVELMOR_SANITIZE=ON
	@cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	cd $(SANITIZE_BUILD) && SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy $(SANITIZE_ENV) ctest --output-on-failure --timeout 600 -j $(JOBS)

# The optimised build with each compiler, each in its own directory: -O3 brings warnings of its own.
RELEASE_BUILDS = build-release-gcc build-release-clang
build-release-gcc: RELEASE_CC = gcc
build-release-gcc: RELEASE_CXX = g++
build-release-clang: RELEASE_CC = clang
build-release-clang: RELEASE_CXX = clang++
.PHONY: $(RELEASE_BUILDS)

build-release: $(RELEASE_BUILDS)

$(RELEASE_BUILDS): deps
	@CC=$(RELEASE_CC) CXX=$(RELEASE_CXX) cmake -S . -B $@ -G Ninja -DCMAKE_BUILD_TYPE=Release
	@cmake --build $@ -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(RELEASE_BUILDS)

# Per-instruction tests recorded on real CPUs, replayed on one core.
DATA ?= $(firstword $(wildcard ../shared/conformance/sst286-real ../../shared/conformance/sst286-real))
conformance: build
	./$(BUILD)/tools/velmor-conformance $(DATA) --core $(or $(CORE),normal)

# Guest instructions per second: the shipped integer and floating-point workloads (or BIN) on
# every core built (or on CORE).
bench: build
	./$(BUILD)/bench/velmor-bench $(or $(BIN),$(BUILD)/bench/workload.bin $(BUILD)/bench/fpu_workload.bin) $(if $(CORE),--core $(CORE))

# A ROM image run from the reset vector (or ARGS such as --start, --at, --cputype, --limit).
romrun: build
	./$(BUILD)/tools/romrun/velmor-romrun $(ROM) $(ARGS)

# The render stage's cost per 640x480 8-bit frame, unchanged and fully changed.
bench-dynrec: build
	./$(BUILD)/bench/velmor-bench $(BUILD)/bench/workload.bin $(BUILD)/bench/workload32.bin $(BUILD)/bench/cold_start.bin --core normal,dynamic --rounds 3
	./$(BUILD)/bench/velmor-exec-bench --core normal
	./$(BUILD)/bench/velmor-exec-bench --core dynamic

bench-mixer: build
	./$(BUILD)/bench/velmor-mixer-bench

render-bench: build
	./$(BUILD)/bench/velmor-render-bench $(FRAMES)

# Guest REP STOSW rates into RAM and into mode 13h and mode X video memory.
bench-vga: build
	./$(BUILD)/bench/velmor-vga-bench

# Reading, DIR and DEL of host directories of generated short names (or of COUNTS files).
bench-dir: build
	./$(BUILD)/bench/velmor-dir-bench $(COUNTS)

# 100 MB read through DOS from a file on an ISO mounted as D:, in 32 KB pieces.
bench-cd: build
	./$(BUILD)/bench/velmor-cd-bench
