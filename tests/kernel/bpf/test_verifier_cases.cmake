# The table's rows live beside the runner so that later checks add theirs.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernel/bpf/verifier_cases.cpp)
# The test gives a small type-information object in place of the loader's,
# which has none yet (see the model at the top of the test).
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--allow-multiple-definition)
