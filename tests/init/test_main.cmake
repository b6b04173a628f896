# Adds its own start-up switches and calls to the kernel's tables: one program, one table.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
