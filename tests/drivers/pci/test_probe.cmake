# The test's hot-plug fix-up must lie in the kernel's table.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
