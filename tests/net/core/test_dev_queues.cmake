# The transmit queues' sysfs update is made to fail on its way from the
# queue-count code.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z31netdev_tx_queue_kobjects_updateP10net_devicejj)
