# ctr(aes) through the skcipher calls beside OpenSSL's AES-CTR over the
# same bytes: bench_crypto_cipher.

find_library(ZELVO_BENCH_LIBCRYPTO NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_add_benchmark(bench_crypto_cipher
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_crypto_cipher.cpp
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_LIBCRYPTO})
