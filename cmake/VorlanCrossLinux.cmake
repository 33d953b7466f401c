# What the toolchain files for Linux on another processor share; they set VORLAN_CROSS_TRIPLET
# (the Debian cross compiler's prefix), CMAKE_SYSTEM_PROCESSOR and VORLAN_QEMU (qemu-user's
# program for that processor).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${VORLAN_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VORLAN_CROSS_TRIPLET}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${VORLAN_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so that the emulator needs no dynamic loader or libraries of the target (the musl
# adapter links itself statically in any case).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(VORLAN_QEMU_PROGRAM ${VORLAN_QEMU})
if(VORLAN_QEMU_PROGRAM)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORLAN_QEMU_PROGRAM})
endif()
