# Shared build helpers for both trees.

# Portable kernel directories: built in both trees. arch/ is added per tree.
function(zelvo_kernel_dirs out)
  set(${out} init kernel mm fs lib drivers net block crypto ipc security PARENT_SCOPE)
endfunction()

set(ZELVO_INCLUDE_DIRS
  ${CMAKE_SOURCE_DIR}/arch/${ZELVO_ARCH}/include
  ${CMAKE_SOURCE_DIR}/include
  ${CMAKE_BINARY_DIR}/generated/include)

file(RELATIVE_PATH _zelvo_tree_from_build ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
string(REGEX REPLACE "/$" "" _zelvo_tree_from_build "${_zelvo_tree_from_build}")
# Flags every kernel translation unit gets, in both trees: the one place the
# kernel's C++ dialect is fixed.
set(ZELVO_KERNEL_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-finite-loops
  -fno-strict-aliasing -fno-common -funsigned-char -fno-delete-null-pointer-checks
  -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers
  # container_of and the embedded-record casts take offsetof of records
  # that embed their base record and add members (struct sock in its
  # protocol socks): not standard-layout, yet without virtual bases or
  # functions, so both compilers place every member at a fixed offset.
  -Wno-invalid-offsetof
  -Werror=return-type -Werror=implicit-fallthrough
  # Bug-site records and messages name source files relative to the tree,
  # whether the compiler is handed absolute paths or paths relative to the
  # build folder (as a compiler cache with a base directory hands them).
  -fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=
  -fmacro-prefix-map=${_zelvo_tree_from_build}/=)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  list(APPEND ZELVO_KERNEL_CXX_FLAGS
    # Tables indexed by constants are written with array designators
    # ([IFLA_MTU] = ...), which both compilers accept in C++; only clang
    # notes that they are an extension.
    -Wno-c99-designator
    # 64-bit atomics on the 32-bit processor are the kernel's own helpers
    # (arch/powerpc/lib/atomic_8.cpp), as designed: clang only notes that
    # they are not lock-free.
    -Wno-atomic-alignment)
endif()
set(ZELVO_KERNEL_C_FLAGS
  -ffreestanding -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-strict-aliasing -fno-common -funsigned-char)

# Every tree builds without a warning: each class that cannot point at a
# fault is switched off with its reason where its code is built, so a new
# warning is a question to answer and stops the build. ZELVO_WERROR=OFF
# shows all of a tree's warnings in one build.
option(ZELVO_WERROR "Compiler and linker warnings are errors" ON)
if(ZELVO_WERROR)
  add_compile_options(-Werror)
endif()

# The version banner is fixed when the image is built. The build number counts
# nothing here (there is one build per configuration), so it is 1.
function(zelvo_generate_version_header)
  execute_process(COMMAND id -un OUTPUT_VARIABLE _user OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  cmake_host_system_information(RESULT _host QUERY HOSTNAME)
  if(NOT _user)
    set(_user "builder")
  endif()
  # Fixed at the first configure so that a rebuild with nothing changed
  # rebuilds nothing.
  string(TIMESTAMP _date "%a %b %d %H:%M:%S UTC %Y" UTC)
  set(ZELVO_BUILD_DATE "${_date}" CACHE STRING "Build date shown in the version banner")
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version OUTPUT_VARIABLE _cc ERROR_QUIET)
  string(REGEX REPLACE "\n.*" "" _cc "${_cc}")
  if(ZELVO_ARCH STREQUAL "powerpc")
    execute_process(COMMAND ${ZELVO_LD} --version OUTPUT_VARIABLE _ld ERROR_QUIET)
  else()
    execute_process(COMMAND ld --version OUTPUT_VARIABLE _ld ERROR_QUIET)
  endif()
  string(REGEX REPLACE "\n.*" "" _ld "${_ld}")
  string(REGEX REPLACE " \\(compatible with GNU linkers\\)" "" _ld "${_ld}")
  set(ZELVO_COMPILE_BY "${_user}")
  set(ZELVO_COMPILE_HOST "${_host}")
  set(ZELVO_COMPILER "${_cc}, ${_ld}")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/compile.h.in
    ${CMAKE_BINARY_DIR}/generated/include/generated/compile.h @ONLY)
endfunction()
