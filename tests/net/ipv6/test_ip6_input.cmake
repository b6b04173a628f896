# The drop path, ICMPv6 errors and raw delivery are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
  -Wl,--wrap=_Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm
  -Wl,--wrap=_Z18raw6_local_deliverP7sk_buffi
  -Wl,--wrap=_Z15ip6_route_inputP7sk_buff)
