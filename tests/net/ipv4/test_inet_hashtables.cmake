# Wraps the random draw at link time: the port-search tests fix its start.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z22__get_random_u32_belowj)
