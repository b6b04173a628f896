# Keys and nonces can be chosen by a test (get_random_bytes wrapped).
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16get_random_bytesPvj)
