# The generator and the two-executor check, shared with the fuzz target.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/verifier_invariant.cpp)
