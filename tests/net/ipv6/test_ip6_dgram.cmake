# Local output, ICMPv6 errors, forwarded frames, redirects, local delivery
# and the socket's error reports are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z13ip6_local_outP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm
  -Wl,--wrap=_Z11icmpv6_sendP7sk_buffhhj
  -Wl,--wrap=_Z10ip6_outputP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z19ndisc_send_redirectP7sk_buffPK8in6_addr
  -Wl,--wrap=_Z9ip6_inputP7sk_buff
  -Wl,--wrap=_Z16ipv6_local_errorP4sockiP6flowi6j
  -Wl,--wrap=_Z17ipv6_local_rxpmtuP4sockP6flowi6j)
