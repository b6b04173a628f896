# Program releases are watched at link time: the test's programs are bare records.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z12bpf_prog_putP8bpf_prog)
