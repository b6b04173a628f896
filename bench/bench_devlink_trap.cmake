# Devlink trap reports: a trapped frame counted on its trap and group,
# beside a plain per-CPU 64-bit counter add: bench_devlink_trap.

zelvo_add_benchmark(bench_devlink_trap
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_devlink_trap.cpp
  LIBRARIES zelvo_bench_core_boot)
