# The IPsec flow lookup over 0, 16 and 1024 exact policies plus 64 inexact
# ones, beside a linear scan of the same policies: bench_xfrm_policy.
zelvo_add_benchmark(bench_xfrm_policy
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_xfrm_policy.cpp
  LIBRARIES zelvo_bench_test_support)
target_compile_options(bench_xfrm_policy PRIVATE -Wno-invalid-offsetof)
