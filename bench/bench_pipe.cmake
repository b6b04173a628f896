# Pipe benchmark: bench_pipe. Write-then-read cycles of 4096 and 65536
# bytes through the kernel's pipe write and read on a pipe of pipefs,
# beside the same cycles through the host's pipe(2) set to the same size,
# in one run.

zelvo_add_benchmark(bench_pipe
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_pipe.cpp ${CMAKE_SOURCE_DIR}/bench/bench_pipe_ref.cpp
  LIBRARIES zelvo_bench_core_boot)
