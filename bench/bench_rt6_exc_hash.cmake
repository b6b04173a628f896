# The IPv6 route-exception bucket hash beside libsodium's SipHash-2-4 over
# the same 32-byte keys: bench_rt6_exc_hash.
find_library(ZELVO_BENCH_SODIUM NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_rt6_exc_hash
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_rt6_exc_hash.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_SODIUM})
