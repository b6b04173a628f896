# Its warning sites must be in the kernel's site table: one program, one table.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
