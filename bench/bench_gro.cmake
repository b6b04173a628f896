# Receive aggregation: 64-frame polls of one flow merged through
# napi_gro_receive beside the same frames delivered without merging: bench_gro.

zelvo_add_benchmark(bench_gro
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_gro.cpp
  LIBRARIES zelvo_bench_core_boot)
