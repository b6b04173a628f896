# Packets through a device's queueing: pfifo_fast's enqueue, the engine's
# dequeue and hand-off to a null driver, beside the direct send of a
# queueless device: bench_qdisc_xmit.

zelvo_add_benchmark(bench_qdisc_xmit
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_qdisc_xmit.cpp
  LIBRARIES zelvo_bench_core_boot)
