# Cross build for arm64 with Debian's cross toolchain (g++-aarch64-linux-gnu)
# against the arm64 libraries installed beside the amd64 ones through
# multiarch (scripts/install-deps arm64):
#
#   scripts/arm64-extra build-arm64/sysroot-extra
#   cmake -S . -B build-arm64 -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=packaging/aarch64-linux-gnu.cmake
#
# (make package-arm64 does both.) yaml-cpp's -dev package cannot be installed
# beside the amd64 one, so its arm64 files are unpacked into a directory of
# the build, SKYVANE_ARM64_EXTRA (default: sysroot-extra in the build
# directory), which is searched before the system.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries and packages are looked for in the arm64 directories of the
# multiarch layout (/usr/lib/aarch64-linux-gnu), never in the amd64 ones.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The Debian architecture the packages are made for.
set(SKYVANE_ARCH arm64)

if(NOT SKYVANE_ARM64_EXTRA)
  set(SKYVANE_ARM64_EXTRA ${CMAKE_BINARY_DIR}/sysroot-extra)
endif()
list(PREPEND CMAKE_PREFIX_PATH ${SKYVANE_ARM64_EXTRA}/usr)
# Programs built here run on the build machine only under emulation
# (qemu-user): try_run and the like go through it.
find_program(SKYVANE_QEMU_AARCH64 qemu-aarch64)
if(SKYVANE_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SKYVANE_QEMU_AARCH64})
endif()
