# Socket-buffer allocation, cloning and freeing through the NAPI paths,
# beside the same blocks through jemalloc and tcmalloc in one run:
# bench_skb. The references are linked in whether or not the program names
# them (it reaches each through its own library).

find_library(ZELVO_BENCH_JEMALLOC NAMES jemalloc PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_file(ZELVO_BENCH_TCMALLOC NAMES libtcmalloc_minimal.so.4 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_skb
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_skb.cpp
  LIBRARIES zelvo_bench_core_boot
    -Wl,--push-state,--no-as-needed c ${ZELVO_BENCH_JEMALLOC} ${ZELVO_BENCH_TCMALLOC} -Wl,--pop-state
    ${CMAKE_DL_LIBS})
