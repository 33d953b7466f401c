# Cross build for 64-bit ARM (aarch64) with Debian's cross compiler (g++-aarch64-linux-gnu); the
# adapter is linked statically against musl for aarch64 (cmake/VorlanMusl.cmake), as on x86_64.
#   scripts/musl-sysroot arm64 build-arm64/sysroot
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-musl.cmake \
#         -DVORLAN_MUSL_SYSROOT=$PWD/build-arm64/sysroot
# Without VORLAN_MUSL_SYSROOT, musl is taken from / (Debian's musl-dev:arm64 through multiarch).
# The test programs are linked statically against the cross compiler's glibc and run under
# qemu-user (Debian's qemu-user), as the adapter's integration tests do.
set(VORLAN_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VORLAN_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/VorlanCrossLinux.cmake)
