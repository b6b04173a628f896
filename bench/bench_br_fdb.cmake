# Bridge learning and destination lookup per frame over 4096 stations,
# beside std::unordered_map over the same 8-byte keys: bench_br_fdb.

zelvo_add_benchmark(bench_br_fdb
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_br_fdb.cpp
  LIBRARIES zelvo_bench_core_boot)
