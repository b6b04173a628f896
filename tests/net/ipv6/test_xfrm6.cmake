# ICMPv6 errors, the SA chain, the transport-finish queue and the sender reports are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z11icmpv6_sendP7sk_buffhhj
  -Wl,--wrap=_Z11xfrm_outputP4sockP7sk_buff
  -Wl,--wrap=_Z16xfrm_trans_queueP7sk_buffPFiP13net_namespaceP4sockS0_E
  -Wl,--wrap=_Z17ipv6_local_rxpmtuP4sockP6flowi6j
  -Wl,--wrap=_Z16xfrm_local_errorP7sk_buffj)
