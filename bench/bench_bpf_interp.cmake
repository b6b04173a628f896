# The BPF interpreter on an ALU and branch loop beside the same loop
# compiled natively: bench_bpf_interp.

zelvo_add_benchmark(bench_bpf_interp
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_bpf_interp.cpp
  LIBRARIES zelvo_bench_kernel_all)
