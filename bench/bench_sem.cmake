# System V semaphore operations: an uncontended one-operation semop, and a
# two-task ping-pong on the real scheduler, beside the host C library's
# POSIX semaphores doing the same: bench_sem.
zelvo_add_benchmark(bench_sem
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_sem.cpp
  LIBRARIES zelvo_bench_test_support)
target_compile_options(bench_sem PRIVATE -Wno-invalid-offsetof)
