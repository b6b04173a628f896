# Order-0 page allocation and freeing through the per-CPU lists and
# straight through the buddy lists, beside glibc's aligned_alloc of a page,
# in one run: bench_page_alloc.

zelvo_add_benchmark(bench_page_alloc
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_page_alloc.cpp
  LIBRARIES zelvo_bench_core_boot)
