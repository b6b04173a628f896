# The slab fast paths (kmalloc-64 and a 64-byte cache) against jemalloc,
# tcmalloc and glibc's malloc in one run: bench_slab. The references are
# linked in whether or not the program names them (it reaches each through
# its own library); glibc comes first, so it stays the process's allocator.

zelvo_add_benchmark(bench_slab
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_slab.cpp
  LIBRARIES zelvo_bench_core_boot
    -Wl,--push-state,--no-as-needed c ${ZELVO_BENCH_JEMALLOC} ${ZELVO_BENCH_TCMALLOC} -Wl,--pop-state
    ${CMAKE_DL_LIBS})
