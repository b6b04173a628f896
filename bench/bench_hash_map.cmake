# Preallocated hash-map updates and lookups per operation over 4096 keys,
# beside std::unordered_map over the same 8-byte keys: bench_hash_map.

zelvo_add_benchmark(bench_hash_map
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_hash_map.cpp
  LIBRARIES zelvo_bench_core_boot)
