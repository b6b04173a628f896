# The hand-off's fix-up record must lie in the kernel's table the test's pass reads.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
