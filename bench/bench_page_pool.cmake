# Receive pages from a page pool, recycled straight into its cache from
# the pool's own softirq, beside 4 KiB allocate/free pairs of jemalloc and
# tcmalloc in one run: bench_page_pool. The references are linked in
# whether or not the program names them (it reaches each through its own
# library).

zelvo_add_benchmark(bench_page_pool
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_page_pool.cpp
  LIBRARIES zelvo_bench_core_boot
    -Wl,--push-state,--no-as-needed c ${ZELVO_BENCH_JEMALLOC} ${ZELVO_BENCH_TCMALLOC} -Wl,--pop-state
    ${CMAKE_DL_LIBS})
