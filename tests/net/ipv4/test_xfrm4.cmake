# ICMP errors, the transport-finish queue and the SA chain are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z11__icmp_sendP7sk_buffiijPK10ip_options
  -Wl,--wrap=_Z16xfrm_trans_queueP7sk_buffPFiP13net_namespaceP4sockS0_E
  -Wl,--wrap=_Z11xfrm_outputP4sockP7sk_buff)
