# Program arrays take programs by descriptor; the test hands out made-up
# programs through the lookup at link time (test_prog_load stores loaded
# ones through the real lookup).
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z12bpf_prog_getj)
