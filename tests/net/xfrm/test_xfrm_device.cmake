# The two device flushes are watched at link time for their order.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z20xfrm_dev_state_flushP13net_namespaceP10net_deviceb
  -Wl,--wrap=_Z21xfrm_dev_policy_flushP13net_namespaceP10net_deviceb)
