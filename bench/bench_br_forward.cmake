# Frames bridged between two ports with both stations known, beside the
# same frames handed to the transmit path directly: bench_br_forward.

zelvo_add_benchmark(bench_br_forward
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_br_forward.cpp
  LIBRARIES zelvo_bench_core_boot)
