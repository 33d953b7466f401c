# Cross build for 32-bit ARM with hardware floating point (armhf, ARMv7) with Debian's cross
# compiler (g++-arm-linux-gnueabihf); the adapter is linked statically against musl for armhf
# (cmake/VorlanMusl.cmake), as on x86_64.
#   scripts/musl-sysroot armhf build-armhf/sysroot
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake \
#         -DVORLAN_MUSL_SYSROOT=$PWD/build-armhf/sysroot
# Without VORLAN_MUSL_SYSROOT, musl is taken from / (Debian's musl-dev:armhf through multiarch).
# The test programs are linked statically against the cross compiler's glibc and run under
# qemu-user (Debian's qemu-user), as the adapter's integration tests do.
set(VORLAN_CROSS_TRIPLET arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(VORLAN_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/VorlanCrossLinux.cmake)
