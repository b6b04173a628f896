# GHASH through the shash calls beside OpenSSL's GCM tag over the same
# bytes as associated data: bench_crypto_hash.

find_library(ZELVO_BENCH_LIBCRYPTO NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_crypto_hash
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_crypto_hash.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_LIBCRYPTO})
