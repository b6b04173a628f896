# Raw frames received by a packet socket: into a version-3 ring beside the
# copying receive path and recvmsg, the same frames: bench_packet_ring
# (the copying path is the reference).

zelvo_add_benchmark(bench_packet_ring
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_packet_ring.cpp
  LIBRARIES zelvo_bench_core_boot)
