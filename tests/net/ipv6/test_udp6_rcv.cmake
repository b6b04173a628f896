# ICMPv6 errors sent and packets handed to local output are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z13ip6_local_outP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm)
