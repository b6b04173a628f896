# Hardware-address lists: 1000 multicast addresses added, found and removed
# in a device's list, beside std::set of the same keys: bench_hw_addr_list.

zelvo_add_benchmark(bench_hw_addr_list
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_hw_addr_list.cpp
  LIBRARIES zelvo_bench_core_boot)
