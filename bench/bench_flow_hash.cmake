# The flow hash over IPv4 and IPv6 keys beside libsodium's SipHash-2-4 of
# the same 48 and 72 bytes, and a whole TCP/IPv4 dissection per call:
# bench_flow_hash.

find_library(ZELVO_BENCH_SODIUM NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_flow_hash
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_flow_hash.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_SODIUM})
