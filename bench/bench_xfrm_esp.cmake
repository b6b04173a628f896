# An ESP round trip through the IPsec transmit and receive paths with the
# test ESP type, beside OpenSSL's AES-GCM doing the same cipher work:
# bench_xfrm_esp. The ratio is the framework's overhead.
find_library(ZELVO_BENCH_LIBCRYPTO NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
zelvo_add_benchmark(bench_xfrm_esp
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_xfrm_esp.cpp ${CMAKE_SOURCE_DIR}/tests/net/xfrm/xfrm_test_esp.cpp
  LIBRARIES zelvo_bench_test_support ${ZELVO_BENCH_LIBCRYPTO})
target_include_directories(bench_xfrm_esp PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_options(bench_xfrm_esp PRIVATE -Wno-invalid-offsetof)
