# The test's fix-up that marks a root port must lie in the kernel's table.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
