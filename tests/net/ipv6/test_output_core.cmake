# The random pool is scripted at link time to show that 0 is never an identification.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z14get_random_u32v)
