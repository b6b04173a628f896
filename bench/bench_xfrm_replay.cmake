# Anti-replay check and advance per packet, in order and reordered, for the
# legacy 32-packet window and 1024-packet bitmap and ESN windows:
# bench_xfrm_replay. No independent library does this job: it reports the
# time per packet.
zelvo_add_benchmark(bench_xfrm_replay
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_xfrm_replay.cpp
  LIBRARIES zelvo_bench_test_support)
target_compile_options(bench_xfrm_replay PRIVATE -Wno-invalid-offsetof)
