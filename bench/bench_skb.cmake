# Socket-buffer allocation, cloning and freeing through the NAPI paths,
# beside the same blocks through jemalloc and tcmalloc in one run:
# bench_skb. The references are linked in whether or not the program names
# them (it reaches each through its own library).

zelvo_add_benchmark(bench_skb
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_skb.cpp
  LIBRARIES zelvo_bench_core_boot
    -Wl,--push-state,--no-as-needed c ${ZELVO_BENCH_JEMALLOC} ${ZELVO_BENCH_TCMALLOC} -Wl,--pop-state
    ${CMAKE_DL_LIBS})
