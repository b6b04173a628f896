# Fragment-queue insertion, in order against reversed: bench_frag_insert.

zelvo_add_benchmark(bench_frag_insert
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_frag_insert.cpp
  LIBRARIES zelvo_bench_core_boot)
