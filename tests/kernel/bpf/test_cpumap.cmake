# Entry programs come by descriptor: the look-up is wrapped at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z21bpf_prog_get_type_devjib)
