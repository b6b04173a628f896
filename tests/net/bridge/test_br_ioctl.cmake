# The bridge's announcements are counted by the test.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z19netdev_state_changeP10net_device
  -Wl,--wrap=_Z14br_link_notifyiP10net_bridgeP15net_bridge_port)
