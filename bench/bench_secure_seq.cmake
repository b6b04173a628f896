# Initial sequence numbers and IPv6 port offsets beside libsodium's
# SipHash-2-4 over the same inputs: bench_secure_seq.
find_library(ZELVO_BENCH_SODIUM NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_secure_seq
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_secure_seq.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_SODIUM})
