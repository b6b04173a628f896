# MPTCP's key digest and HMAC beside OpenSSL's SHA256 and HMAC-SHA256:
# bench_mptcp_crypto. The kernel sources are built a second time as the
# image compiles them.

find_library(ZELVO_BENCH_LIBCRYPTO NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)

zelvo_bench_kernel_library(zelvo_bench_mptcp_crypto_kernel
  ${CMAKE_SOURCE_DIR}/net/mptcp/crypto.cpp
  ${CMAKE_SOURCE_DIR}/lib/crypto/sha256.cpp
  ${CMAKE_SOURCE_DIR}/lib/crypto/utils.cpp
  ${CMAKE_SOURCE_DIR}/bench/bench_support.cpp)

zelvo_add_benchmark(bench_mptcp_crypto
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_mptcp_crypto.cpp
  LIBRARIES zelvo_bench_mptcp_crypto_kernel ${ZELVO_BENCH_LIBCRYPTO})
