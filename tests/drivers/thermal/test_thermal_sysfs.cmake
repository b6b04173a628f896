# Allocation failures: the test fails chosen kernel allocations.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z9__kmallocjj)
