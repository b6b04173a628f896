# The test's own fix-up records must lie in the kernel's table.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
