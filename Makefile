# On a fresh machine: `make demo` shows a whole deployment cycle against the
# local platform emulator, `make test` runs every test (and the demo).
BUILD ?= build
SAN_BUILD ?= build-san
JOBS ?= $(shell nproc)

.PHONY: all build test deps configure test-release test-sanitize demo clean

all: build

deps:
	scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(SAN_BUILD)/build.ninja:
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_SANITIZE=ON

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: deps
	$(MAKE) test-release
	$(MAKE) test-sanitize
	$(MAKE) demo

test-release: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

demo: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) --target skyvane skyvane-emulator
	scripts/demo $(BUILD)

clean:
	rm -rf $(BUILD) $(SAN_BUILD)

# Packaging and upload benchmark (not part of the tests): bench/run.sh.
BENCH_BUILD ?= build-bench

.PHONY: bench
bench: deps
	@test -f $(BENCH_BUILD)/build.ninja || \
	  cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) --target bench
	SKYVANE_BENCH_BIN=$(BENCH_BUILD)/bench bench/run.sh
