# Maple tree lookup and iteration beside std::map: bench_maple_tree. The
# tree's sources are built a second time as the image compiles them; the
# slab and RCU services they call come from the C library inside the
# benchmark itself.

set(_mt_root ${CMAKE_CURRENT_LIST_DIR}/..)

zelvo_bench_kernel_library(zelvo_bench_maple
  ${_mt_root}/lib/maple_tree.cpp
  ${_mt_root}/lib/maple_tree_store.cpp
  ${_mt_root}/bench/bench_support.cpp)

zelvo_add_benchmark(bench_maple_tree
  SOURCES ${_mt_root}/bench/bench_maple_tree.cpp
  LIBRARIES zelvo_bench_maple)
