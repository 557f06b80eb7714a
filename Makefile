# On a fresh machine: `make demo` shows a whole deployment cycle against the
# local platform emulator, `make test` runs every test (and the demo),
# `make install` installs the programs, their manual pages and completions
# under PREFIX, `make package` makes the Debian packages and the tarball,
# `make package-arm64` adds the arm64 ones (cross-built), `make test-arm64`
# tests them under qemu-user, and `make apt-repo` makes an apt repository of
# the packages, signed with a given key.
BUILD ?= build
SAN_BUILD ?= build-san
TSAN_BUILD ?= build-tsan
JOBS ?= $(shell nproc)

.PHONY: all build test deps configure test-release test-sanitize test-tsan demo clean \
        install package apt-repo programs check-format programs-arm64 package-arm64 test-arm64
PREFIX ?= /usr/local

all: build

deps:
	scripts/install-deps

CONFIGURE = cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

$(BUILD)/build.ninja:
	$(CONFIGURE)

# The programs with their pages and completions, for the demo, install and
# the packages. A build directory made here has the tests off, so that only
# the programs' own libraries are needed.
programs:
	@test -f $(BUILD)/build.ninja || $(CONFIGURE) -DBUILD_TESTING=OFF
	cmake --build $(BUILD) --target skyvane skyvane-emulator docs

# The ASan+UBSan build is also the second compiler and standard library:
# clang 16 with libc++, against GoogleTest, yaml-cpp and cpp-httplib built
# from source into it once (cmake/libcxx_deps.cmake). The release build and
# the ThreadSanitizer one stay on GCC with libstdc++.
$(SAN_BUILD)/build.ninja:
	scripts/install-deps sanitize
	cmake -S . -B $(SAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_COMPILER=clang++-16 -DSKYVANE_LIBCXX=ON -DSKYVANE_SANITIZE=ON

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

test: deps
	$(MAKE) check-format
	$(MAKE) test-release
	$(MAKE) test-sanitize
	$(MAKE) test-tsan
	$(MAKE) demo

# Fails, listing them, when C++ files differ from what clang-format makes of
# them under .clang-format (mend with clang-format -i FILE).
check-format:
	scripts/check-format

test-release:
	$(CONFIGURE) -DBUILD_TESTING=ON
	cmake --build $(BUILD)
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-sanitize: $(SAN_BUILD)/build.ninja
	cmake --build $(SAN_BUILD)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SAN_BUILD) --output-on-failure -j $(JOBS)

demo:
	scripts/install-deps demo
	$(MAKE) programs
	scripts/demo $(BUILD)

# The packager's tests under ThreadSanitizer (its compression pipeline runs
# worker threads); the 4 GiB entry test is left to the other two builds.
$(TSAN_BUILD)/build.ninja:
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSKYVANE_TSAN=ON

test-tsan: $(TSAN_BUILD)/build.ninja
	cmake --build $(TSAN_BUILD) --target packager_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(TSAN_BUILD)/packager_tests --gtest_filter='-PackagerSlowTest.*'

# DESTDIR, when set, is put before PREFIX (staged installs).
install:
	scripts/install-deps build
	$(MAKE) programs
	cmake --install $(BUILD) --prefix $(PREFIX)

# $(BUILD)/dist: skyvane_V_ARCH.deb, skyvane-emulator_V_ARCH.deb,
# skyvane-V-linux-ARCH.tar.gz and SHA256SUMS, the same bytes from the same
# commit (packaging/make-packages).
package:
	scripts/install-deps package
	$(MAKE) programs
	packaging/make-packages $(BUILD)

# $(BUILD)/dist/apt: an apt repository ("stable main") of every .deb in
# $(BUILD)/dist (make package, make package-arm64), signed with the secret key
# in the file that SKYVANE_REPO_SIGNING_KEY names; fails at once without it.
apt-repo:
	scripts/apt-repo $(BUILD)/dist

# arm64: the programs cross-built with Debian's cross compiler against the
# arm64 libraries of multiarch (packaging/aarch64-linux-gnu.cmake), yaml-cpp's
# arm64 files unpacked into the build directory (scripts/arm64-extra).
ARM64_BUILD ?= build-arm64
ARM64_TEST_BUILD ?= build-arm64-tests

programs-arm64:
	scripts/install-deps arm64
	scripts/arm64-extra $(ARM64_BUILD)/sysroot-extra
	@test -f $(ARM64_BUILD)/build.ninja || \
	  cmake -S . -B $(ARM64_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	    -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/packaging/aarch64-linux-gnu.cmake
	cmake --build $(ARM64_BUILD) --parallel $(JOBS) --target skyvane skyvane-emulator docs

# The arm64 packages and tarball beside the amd64 ones in $(BUILD)/dist, and
# SHA256SUMS made again over every package there (make-packages).
package-arm64: package programs-arm64
	packaging/make-packages $(ARM64_BUILD) $(abspath $(BUILD))/dist

# The arm64 client's end-to-end tests under qemu-user, and its packages
# installed for real (as root) and deploying to the emulator.
test-arm64: package-arm64
	scripts/install-deps test arm64
	scripts/test-arm64 $(BUILD)/dist $(ARM64_BUILD) $(ARM64_TEST_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(SAN_BUILD) $(TSAN_BUILD) $(ARM64_BUILD) $(ARM64_TEST_BUILD)

# Packaging and upload benchmark (not part of the tests): bench/run.sh.
BENCH_BUILD ?= build-bench

.PHONY: bench
bench: deps
	@test -f $(BENCH_BUILD)/build.ninja || \
	  cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BENCH_BUILD) --target bench
	SKYVANE_BENCH_BIN=$(BENCH_BUILD)/bench bench/run.sh

# Fuzz targets (not part of the tests; clang, in build-fuzz): each target
# runs FUZZ_SECONDS, default 600. Their saved inputs are replayed by
# fuzz_regression_tests in `make test`.
FUZZ_SECONDS ?= 600

.PHONY: fuzz
fuzz:
	fuzz/run.sh $(FUZZ_SECONDS)
