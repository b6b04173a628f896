# Bulk transfer through one MPTCP subflow beside plain TCP on the same
# host loopback (the sockets' transmit hook feeds the peer's receive
# path): bench_mptcp_stream, ratio TCP time over MPTCP time.

zelvo_add_benchmark(bench_mptcp_stream
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_mptcp_stream.cpp
  LIBRARIES zelvo_bench_test_support)
