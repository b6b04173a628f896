# The bridge's link announcements are recorded by the test instead of sent.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z14br_link_notifyiP10net_bridgeP15net_bridge_port)
