# Wraps the TIME_WAIT hand-over at link time: the close tests see its substate and timeout.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z13tcp_time_waitP4sockii)
