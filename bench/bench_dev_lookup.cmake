# Device lookups by name and by interface index over 1000 devices of one
# namespace, beside std::unordered_map of the same keys: bench_dev_lookup.

zelvo_add_benchmark(bench_dev_lookup
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_dev_lookup.cpp
  LIBRARIES zelvo_bench_core_boot)
