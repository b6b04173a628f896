# The seeds are the verifier table's programs.
target_sources(${ZELVO_FUZZ_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernel/bpf/verifier_cases.cpp)
