# Maple tree lookup and iteration benchmark (host only, not a test):
# bench_maple_tree. The tree's sources are built a second time as the image
# compiles them (-O2, the kernel's dialect flags, no sanitizers); the slab and
# RCU services they call come from the C library inside the benchmark itself.

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386)
  message(WARNING "32-bit Google Benchmark not found (libbenchmark-dev:i386): bench_maple_tree skipped")
  return()
endif()
find_package(Threads REQUIRED)

set(_mt_root ${CMAKE_CURRENT_LIST_DIR}/..)
set(_mt_base -m32 -funsigned-char)

add_library(zelvo_bench_maple STATIC
  ${_mt_root}/lib/maple_tree.cpp
  ${_mt_root}/lib/maple_tree_store.cpp
  ${_mt_root}/bench/bench_support.cpp)
target_include_directories(zelvo_bench_maple PUBLIC ${ZELVO_INCLUDE_DIRS}
  ${_mt_root}/arch/powerpc/include)
target_compile_definitions(zelvo_bench_maple PUBLIC ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_target_properties(zelvo_bench_maple PROPERTIES
  COMPILE_OPTIONS "${_mt_base};${ZELVO_KERNEL_CXX_FLAGS};-O2")

add_executable(bench_maple_tree ${_mt_root}/bench/bench_maple_tree.cpp)
set_target_properties(bench_maple_tree PROPERTIES
  COMPILE_OPTIONS "${_mt_base};-O2"
  LINK_OPTIONS "-m32")
target_link_libraries(bench_maple_tree PRIVATE zelvo_bench_maple ${ZELVO_BENCHMARK_I386} Threads::Threads)
