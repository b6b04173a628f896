# ICMP's sender, the drop path and raw delivery are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z11__icmp_sendP7sk_buffiijPK10ip_options
  -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
  -Wl,--wrap=_Z12raw_v4_inputP13net_namespaceP7sk_buffPK11ipv4_headeri
  -Wl,--wrap=_Z20ip_route_input_norefP7sk_buffjjhP10net_device)
