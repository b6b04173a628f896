# The slab fast paths: kmalloc(64)/kfree and kmem_cache_alloc/kmem_cache_free
# of a 64-byte cache against glibc's malloc/free, in one run (host only, not
# a test): bench_slab. It links the kernel library that bench_page_alloc.cmake
# builds as the image compiles it (-O2, the kernel's dialect flags, no
# sanitizers).

find_library(ZELVO_BENCHMARK_I386 NAMES benchmark PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH)
if(NOT ZELVO_BENCHMARK_I386 OR NOT TARGET zelvo_bench_kernel_all)
  message(WARNING "32-bit Google Benchmark or the benchmark kernel library missing: bench_slab skipped")
  return()
endif()
find_package(Threads REQUIRED)

add_executable(bench_slab ${CMAKE_SOURCE_DIR}/bench/bench_slab.cpp)
set_target_properties(bench_slab PROPERTIES
  COMPILE_OPTIONS "-m32;-funsigned-char;-O2"
  LINK_OPTIONS "-m32")
target_link_libraries(bench_slab PRIVATE zelvo_bench_kernel_all ${ZELVO_BENCHMARK_I386} Threads::Threads)
