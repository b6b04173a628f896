# Drops, ICMPv6 answers and the queue look-up are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
  -Wl,--wrap=_Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm
  -Wl,--wrap=_Z14inet_frag_findP5fqdirPKv)
