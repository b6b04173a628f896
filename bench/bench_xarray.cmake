# XArray memory per entry and lookup speed over dense and sparse index sets,
# beside std::map: bench_xarray. The XArray's sources are built a second
# time as the image compiles them; the slab and RCU services they call come
# from the C library inside the benchmark itself.

set(_xa_root ${CMAKE_CURRENT_LIST_DIR}/..)

zelvo_bench_kernel_library(zelvo_bench_xarray
  ${_xa_root}/lib/xarray.cpp
  ${_xa_root}/lib/radix-tree.cpp
  ${_xa_root}/lib/find_bit.cpp
  ${_xa_root}/lib/bitmap.cpp
  ${_xa_root}/lib/hweight.cpp
  ${_xa_root}/kernel/cpu.cpp
  ${_xa_root}/bench/bench_support.cpp)

zelvo_add_benchmark(bench_xarray
  SOURCES ${_xa_root}/bench/bench_xarray.cpp
  LIBRARIES zelvo_bench_xarray)
