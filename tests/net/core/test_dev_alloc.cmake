# Receive-queue registration is seen, and made to fail, on its way from
# the allocation to the XDP code.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z18__xdp_rxq_info_regP12xdp_rxq_infoP10net_devicejjj
  -Wl,--wrap=_Z18xdp_rxq_info_unregP12xdp_rxq_info)
