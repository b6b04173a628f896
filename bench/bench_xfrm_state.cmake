# SA lookups by SPI over 10 and 10,000 SAs, and template resolution:
# bench_xfrm_state. No independent library does this job: it reports the
# time per call.
zelvo_add_benchmark(bench_xfrm_state
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_xfrm_state.cpp
  LIBRARIES zelvo_bench_test_support)
target_compile_options(bench_xfrm_state PRIVATE -Wno-invalid-offsetof)
