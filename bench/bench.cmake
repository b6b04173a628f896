# Benchmarks (host build): each program measures kernel code as the image
# compiles it (-O2, the kernel's dialect flags, no sanitizers, the host
# architecture's headers only) beside an independent reference, and closes
# with a table of ratios (bench_report). ctest runs every program once in a
# smoke mode, a few milliseconds per case under a time limit of its own: a
# crash, a hang or a reported error fails it, no speed is asserted. Every
# library a benchmark needs is installed by scripts/setup.sh; a missing one
# stops the configuration.

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386)
  message(FATAL_ERROR "32-bit Google Benchmark not found: run scripts/setup.sh (libbenchmark-dev:i386)")
endif()
find_package(Threads REQUIRED)

# The independent allocators the allocation benchmarks measure against.
find_library(ZELVO_BENCH_JEMALLOC NAMES jemalloc PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_file(ZELVO_BENCH_TCMALLOC NAMES libtcmalloc_minimal.so.4 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

# Only -m32 and unsigned char from the tree's options: no sanitizers. The
# image is not position-independent, so neither is the kernel code here
# (on i386 that would cost a register and a call per function).
set(ZELVO_BENCH_BASE -m32 -funsigned-char -fno-pie)
# The tree's -Werror too (cmake/zelvo.cmake): these targets set their own
# options in place of the tree's.
if(ZELVO_WERROR)
  list(APPEND ZELVO_BENCH_BASE -Werror)
endif()
# Seconds each case of a smoke run measures, and the run's time limit.
set(ZELVO_BENCH_SMOKE_MIN_TIME 0.005)
set(ZELVO_BENCH_SMOKE_TIMEOUT 120)

add_library(zelvo_bench_report STATIC ${CMAKE_SOURCE_DIR}/bench/bench_report.cpp)
set_target_properties(zelvo_bench_report PROPERTIES COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2")
target_link_libraries(zelvo_bench_report PUBLIC ${ZELVO_BENCHMARK_I386} Threads::Threads)

# zelvo_add_benchmark(<name> SOURCES <files> [LIBRARIES <libs>]): the
# program bench/<name> and its smoke run, test <name>_smoke.
function(zelvo_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  set_target_properties(${name} PROPERTIES
    COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2"
    LINK_OPTIONS "-m32;-no-pie")
  target_link_libraries(${name} PRIVATE ${B_LIBRARIES} zelvo_bench_report)
  add_test(NAME ${name}_smoke COMMAND ${name} --benchmark_min_time=${ZELVO_BENCH_SMOKE_MIN_TIME})
  set_tests_properties(${name}_smoke PROPERTIES TIMEOUT ${ZELVO_BENCH_SMOKE_TIMEOUT} LABELS bench)
endfunction()

# zelvo_bench_kernel_library(<name> <sources>): kernel sources a second
# time, as the image compiles them, for a benchmark that supplies the
# services around them itself; the architecture's block copy and fill come
# along, as every kernel build has them.
function(zelvo_bench_kernel_library name)
  add_library(${name} STATIC ${ARGN} ${CMAKE_SOURCE_DIR}/arch/host/lib/string.cpp)
  target_include_directories(${name} PUBLIC ${ZELVO_INCLUDE_DIRS})
  target_compile_definitions(${name} PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
  set_target_properties(${name} PROPERTIES
    COMPILE_OPTIONS "${ZELVO_BENCH_BASE};${ZELVO_KERNEL_CXX_FLAGS};-O2")
endfunction()

# The whole kernel library a second time, for the benchmarks of code that
# stands on most of the kernel (the page and slab allocators). The
# per-source flags of cmake/host.cmake (the kernel's dialect, and for the
# processor layer's host-testable C++ its own headers after every other
# directory) come along: they belong to the sources.
add_library(zelvo_bench_kernel_all STATIC ${_portable} ${_archhost})
target_include_directories(zelvo_bench_kernel_all PUBLIC ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(zelvo_bench_kernel_all PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
foreach(_dep IN LISTS ZELVO_DEP_LIBS)
  target_include_directories(zelvo_bench_kernel_all PUBLIC $<TARGET_PROPERTY:${_dep},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()
# Frame pointers kept: the user-copy check walks the frame chain to place a
# stack buffer in its frame, as the image's back chain lets it.
set_target_properties(zelvo_bench_kernel_all PROPERTIES COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-fno-omit-frame-pointer")
# libfdt as the benchmarks build code (the tree's copies of the
# dependencies have the sanitizers): the DMA mapping layer under the page
# pool reaches the device-tree reader.
add_library(zelvo_bench_fdt STATIC ${_fdt_sources})
set_target_properties(zelvo_bench_fdt PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-w")
target_include_directories(zelvo_bench_fdt PRIVATE ${_fdt_src})
# zlib and zstd as the benchmarks build code, for the compressors.
add_library(zelvo_bench_zlib STATIC ${_zlib_sources})
set_target_properties(zelvo_bench_zlib PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-w")
target_include_directories(zelvo_bench_zlib PRIVATE ${_zlib_src})
target_compile_definitions(zelvo_bench_zlib PRIVATE ${ZELVO_ZLIB_DEFINES})
target_compile_options(zelvo_bench_zlib PRIVATE ${ZELVO_ZLIB_OPTIONS})
add_library(zelvo_bench_zstd STATIC ${_zstd_sources})
set_target_properties(zelvo_bench_zstd PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-w")
target_include_directories(zelvo_bench_zstd PRIVATE ${_zstd_src} ${_zstd_src}/common)
target_compile_definitions(zelvo_bench_zstd PRIVATE ZSTD_DISABLE_ASM ZSTD_LEGACY_SUPPORT=0 ZSTD_TRACE=0)
target_link_libraries(zelvo_bench_kernel_all PUBLIC zelvo_bench_fdt zelvo_bench_zlib zelvo_bench_zstd)
# liblzma's decoders as the benchmarks build code, the reference of the
# benchmarks of the kernel's xz and lzma users.
add_library(zelvo_bench_xz STATIC ${_xz_sources})
set_target_properties(zelvo_bench_xz PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-w")
target_include_directories(zelvo_bench_xz PRIVATE ${_deps_inc}/xz ${_xz_src}/liblzma/api
  ${_xz_src}/liblzma/common ${_xz_src}/liblzma/check ${_xz_src}/liblzma/lz ${_xz_src}/liblzma/rangecoder
  ${_xz_src}/liblzma/lzma ${_xz_src}/liblzma/delta ${_xz_src}/liblzma/simple ${_xz_src}/common)
target_compile_definitions(zelvo_bench_xz PRIVATE HAVE_CONFIG_H TUKLIB_SYMBOL_PREFIX=lzma_ LZMA_API_STATIC)
target_link_options(zelvo_bench_kernel_all INTERFACE -Wl,-T,${ZELVO_HOST_LDS})

# The kernel's core booted as the host tests' fixture boots it: one helper
# (tests/support/core_boot.cpp) serves both.
add_library(zelvo_bench_core_boot STATIC ${CMAKE_SOURCE_DIR}/tests/support/core_boot.cpp)
set_target_properties(zelvo_bench_core_boot PROPERTIES COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2")
target_include_directories(zelvo_bench_core_boot PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zelvo_bench_core_boot PUBLIC zelvo_bench_kernel_all)

# The host tests' fixtures and models (tests/support, tests/sim) for the
# benchmarks that stand on them, built as benchmarks build code.
file(GLOB _bench_support CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/support/*.cpp ${CMAKE_SOURCE_DIR}/tests/sim/*.cpp)
add_library(zelvo_bench_test_support STATIC ${_bench_support})
# The fixtures take offsets in their own records, as the test build allows.
set_target_properties(zelvo_bench_test_support PROPERTIES COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-Wno-invalid-offsetof")
target_include_directories(zelvo_bench_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(zelvo_bench_test_support PUBLIC zelvo_bench_kernel_all zelvo_bench_xz ${ZELVO_GTEST} Threads::Threads)
