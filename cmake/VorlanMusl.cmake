# The adapter executable on musl: compiled as C++17 by the host GCC against musl's headers and
# linked statically against musl's libc.a (Debian's musl-dev), with no compiled part of
# libstdc++. The adapter is started once per request, and glibc's start-up alone (it probes the
# processor at length, slow on a virtual machine) costs several times what musl's does.
#
# Debian ships no C++ toolchain for musl, so the C++ standard headers are the host's libstdc++
# headers, of which the adapter uses only header-only parts (<cstdint>, <cstring>, <limits>,
# <algorithm>, <string_view>, ...). Two things make them work over musl, and both are set here:
# - -nostdinc, then libstdc++'s headers, GCC's own headers (stddef.h, stdarg.h, intrinsics)
#   and musl's headers in that order, so that every C header comes from musl and none from
#   glibc;
# - __GLIBC_PREREQ defined as 0: libstdc++'s configuration header (bits/os_defines.h) tests
#   the glibc version with it in #if lines, which do not compile where the macro is missing.
#   0 answers "not glibc", which is true, and selects libstdc++'s portable choices.
# No exceptions and no RTTI: nothing in the executable may need libsupc++ or libgcc_eh. The
# link names every start file itself (musl's crt1.o, crti.o and crtn.o around GCC's
# crtbeginT.o and crtend.o) and links libc.a and libgcc.a only; -nostdlib keeps the C++
# driver from adding libstdc++, libm and glibc.
#
# vorlan_add_musl_executable(NAME SOURCES ... FROM target ...) builds NAME from its own sources
# and from the sources of the host library targets named after FROM, compiled again for musl
# (the host libraries themselves stay ordinary host builds for the tests and for installing).

# musl's triplet is the compiler's with "gnu" turned into "musl": x86_64-linux-musl,
# aarch64-linux-musl, arm-linux-musleabihf. A cross build finds musl for its target under
# VORLAN_MUSL_SYSROOT (scripts/musl-sysroot), or where Debian's multiarch musl-dev puts it.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE vorlan_gnu_triplet OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REPLACE "-gnu" "-musl" vorlan_musl_triplet "${vorlan_gnu_triplet}")
set(VORLAN_MUSL_SYSROOT "" CACHE PATH "Directory holding musl's usr/include and usr/lib (empty: /)")
set(VORLAN_MUSL_INCLUDE_DIR ${VORLAN_MUSL_SYSROOT}/usr/include/${vorlan_musl_triplet}
    CACHE PATH "musl's C headers")
set(VORLAN_MUSL_LIBRARY_DIR ${VORLAN_MUSL_SYSROOT}/usr/lib/${vorlan_musl_triplet}
    CACHE PATH "musl's libc.a and start files")
option(VORLAN_STATIC_PIE "Link the musl adapter as a static position-independent executable" OFF)
# Off where a packaging tool moves the debug information into a package of its own.
option(VORLAN_STRIP_DEBUG "Drop the musl adapter's debug sections when linking" ON)

function(vorlan_musl_check)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "The musl adapter is built with GCC; choose VORLAN_ADAPTER_LIBC=glibc")
  endif()
  if(NOT EXISTS ${VORLAN_MUSL_LIBRARY_DIR}/libc.a OR NOT EXISTS ${VORLAN_MUSL_INCLUDE_DIR}/stdio.h)
    message(FATAL_ERROR "musl not found in ${VORLAN_MUSL_LIBRARY_DIR} (apt-get install musl-dev "
                        "musl-tools; for another processor scripts/musl-sysroot and "
                        "VORLAN_MUSL_SYSROOT), or choose VORLAN_ADAPTER_LIBC=glibc")
  endif()
endfunction()

# The path of one of GCC's own files (start files, libgcc.a, its include directory).
function(vorlan_gcc_file variable name)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${variable} ${path} PARENT_SCOPE)
endfunction()

function(vorlan_add_musl_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 musl "" "" "SOURCES;FROM")
  vorlan_musl_check()
  vorlan_gcc_file(gcc_include include)
  vorlan_gcc_file(libgcc libgcc.a)
  # A static PIE starts at musl's rcrt1.o, which relocates the executable wherever the kernel
  # loaded it, between GCC's start files for shared objects; a plain static executable starts
  # at crt1.o between those for static ones.
  if(VORLAN_STATIC_PIE)
    set(start ${VORLAN_MUSL_LIBRARY_DIR}/rcrt1.o)
    vorlan_gcc_file(crtbegin crtbeginS.o)
    vorlan_gcc_file(crtend crtendS.o)
    # GCC for 32-bit ARM takes -static-pie for a plain -pie and names glibc's dynamic loader
    # as the interpreter; --no-dynamic-linker leaves it out there too.
    set(static_option -static-pie -Wl,--no-dynamic-linker)
    set(code_option -fPIE)
  else()
    set(start ${VORLAN_MUSL_LIBRARY_DIR}/crt1.o)
    vorlan_gcc_file(crtbegin crtbeginT.o)
    vorlan_gcc_file(crtend crtend.o)
    set(static_option -static)
    set(code_option)
    # musl makes nothing read-only after its start in a static executable (only its dynamic
    # linker does), so RELRO only pads the file up to the next page boundary: on aarch64, whose
    # pages may be 64 KiB, a third of the executable. (On x86_64 the padding is less than
    # 4 KiB, and leaving it out costs a page fault per start.)
    if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
      list(APPEND static_option -Wl,-z,norelro)
    endif()
  endif()

  set(sources ${musl_SOURCES})
  set(include_dirs)
  foreach(library IN LISTS musl_FROM)
    get_target_property(library_sources ${library} SOURCES)
    get_target_property(library_dir ${library} SOURCE_DIR)
    foreach(source IN LISTS library_sources)
      list(APPEND sources ${library_dir}/${source})
    endforeach()
    list(APPEND include_dirs ${library_dir})
  endforeach()

  # The C++ header directories of the host compiler, in its own order ("SHELL:" keeps CMake
  # from merging the repeated -isystem).
  set(cxx_include_options)
  foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
      list(APPEND cxx_include_options "SHELL:-isystem ${dir}")
    endif()
  endforeach()

  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${include_dirs})
  target_compile_options(${name} PRIVATE
    -nostdinc ${cxx_include_options} "SHELL:-isystem ${gcc_include}"
    "SHELL:-isystem ${VORLAN_MUSL_INCLUDE_DIR}"
    "-D__GLIBC_PREREQ(major,minor)=0"
    -fno-exceptions -fno-rtti ${code_option}
  )
  vorlan_warnings(${name})
  # noseparate-code: code and read-only data share one mapping, two page faults fewer per
  # start (measured: about 5 us of about 300).
  target_link_options(${name} PRIVATE ${static_option} -nostdlib -Wl,-z,noseparate-code
    ${start} ${VORLAN_MUSL_LIBRARY_DIR}/crti.o ${crtbegin})
  # The debug sections that musl's start files bring are dropped; the symbol table stays.
  if(VORLAN_STRIP_DEBUG)
    target_link_options(${name} PRIVATE -Wl,--strip-debug)
  endif()
  # Libraries and the closing start files go after the objects, in this order. libc.a and
  # libgcc.a form one group: on 32-bit ARM, libgcc's division by zero (__aeabi_ldiv0) calls
  # musl's raise.
  target_link_libraries(${name} PRIVATE
    -Wl,--start-group ${VORLAN_MUSL_LIBRARY_DIR}/libc.a ${libgcc} -Wl,--end-group
    ${crtend} ${VORLAN_MUSL_LIBRARY_DIR}/crtn.o)
endfunction()
