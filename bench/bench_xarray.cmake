# XArray memory per entry and lookup speed over dense and sparse index sets,
# against std::map (host only, not a test): bench_xarray. The XArray's
# sources are built a second time as the image compiles them (-O2, the
# kernel's dialect flags, no sanitizers); the slab and RCU services they
# call come from the C library inside the benchmark itself.

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386)
  message(WARNING "32-bit Google Benchmark not found (libbenchmark-dev:i386): bench_xarray skipped")
  return()
endif()
find_package(Threads REQUIRED)

set(_xa_root ${CMAKE_CURRENT_LIST_DIR}/..)
set(_xa_base -m32 -funsigned-char)

add_library(zelvo_bench_xarray STATIC
  ${_xa_root}/lib/xarray.cpp
  ${_xa_root}/lib/radix-tree.cpp
  ${_xa_root}/lib/find_bit.cpp
  ${_xa_root}/lib/bitmap.cpp
  ${_xa_root}/lib/hweight.cpp
  ${_xa_root}/kernel/cpu.cpp
  ${_xa_root}/bench/bench_support.cpp)
target_include_directories(zelvo_bench_xarray PUBLIC ${ZELVO_INCLUDE_DIRS}
  ${_xa_root}/arch/powerpc/include)
target_compile_definitions(zelvo_bench_xarray PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_target_properties(zelvo_bench_xarray PROPERTIES
  COMPILE_OPTIONS "${_xa_base};${ZELVO_KERNEL_CXX_FLAGS};-O2")

add_executable(bench_xarray ${_xa_root}/bench/bench_xarray.cpp)
set_target_properties(bench_xarray PROPERTIES
  COMPILE_OPTIONS "${_xa_base};-O2"
  LINK_OPTIONS "-m32")
target_link_libraries(bench_xarray PRIVATE zelvo_bench_xarray ${ZELVO_BENCHMARK_I386} Threads::Threads)
