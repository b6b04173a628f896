# The compiled C corpus, and the generator and two-executor check shared
# with the invariant test.
include(${CMAKE_SOURCE_DIR}/tests/kernel/bpf/progs/progs.cmake)
add_dependencies(${ZELVO_TEST_TARGET} bpf_corpus)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE BPF_CORPUS_DIR="${ZELVO_BPF_CORPUS_DIR}")
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/verifier_invariant.cpp
  ${CMAKE_CURRENT_LIST_DIR}/bpf_corpus.cpp)
