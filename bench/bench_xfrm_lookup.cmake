# The output lookup and the inbound policy check per packet, with no policy
# and with non-matching ones, against the plain IPv4 route lookup:
# bench_xfrm_lookup.
zelvo_add_benchmark(bench_xfrm_lookup
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_xfrm_lookup.cpp
  LIBRARIES zelvo_bench_test_support)
target_compile_options(bench_xfrm_lookup PRIVATE -Wno-invalid-offsetof)
