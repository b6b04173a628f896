# The test exports a stand-in for a command set that is looked up by name.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
