# LEB reads and writes of a UBI volume and the free-PEB choice on a RAM
# MTD master, beside a plain memcpy of the same bytes: bench_ubi_eba. The
# device stands on the host tests' fixtures, built here as benchmarks build
# code (no sanitizers).
zelvo_add_benchmark(bench_ubi_eba
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_ubi_eba.cpp
  LIBRARIES zelvo_bench_test_support)
target_compile_options(bench_ubi_eba PRIVATE -Wno-invalid-offsetof)
