# A 12-instruction classic TCP-port filter over 64-byte frames, converted
# and run on the interpreter, beside a direct classic interpreter:
# bench_classic_filter.

zelvo_add_benchmark(bench_classic_filter
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_classic_filter.cpp
  LIBRARIES zelvo_bench_core_boot)
