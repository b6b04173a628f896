# The verifier over the compiled C corpus and a program of 30 branch
# diamonds, with its step and state counts beside the times:
# bench_bpf_verify.

include(${CMAKE_SOURCE_DIR}/tests/kernel/bpf/progs/progs.cmake)
zelvo_add_benchmark(bench_bpf_verify
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_bpf_verify.cpp ${CMAKE_SOURCE_DIR}/tests/kernel/bpf/bpf_corpus.cpp
  LIBRARIES zelvo_bench_test_support)
target_include_directories(bench_bpf_verify PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_compile_definitions(bench_bpf_verify PRIVATE BPF_CORPUS_DIR="${ZELVO_BPF_CORPUS_DIR}")
add_dependencies(bench_bpf_verify bpf_corpus)
