# epoll and eventfd: an eventfd write collected by epoll_wait, and one
# collection of 1000 ready level-triggered items, with the kernel's code
# (the whole kernel library, the file layer booted over the host's arena)
# beside the host's own epoll and eventfd in one run: bench_epoll.

zelvo_add_benchmark(bench_epoll
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_epoll.cpp ${CMAKE_SOURCE_DIR}/bench/bench_epoll_ref.cpp
  LIBRARIES zelvo_bench_core_boot)
