# Drops, ICMPv6 errors, input routes, re-reception and the host's own
# addresses are watched or scripted at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
  -Wl,--wrap=_Z11icmpv6_sendP7sk_buffhhj
  -Wl,--wrap=_Z24icmpv6_param_prob_reasonP7sk_buffhi15skb_drop_reason
  -Wl,--wrap=_Z15ip6_route_inputP7sk_buff
  -Wl,--wrap=_Z8netif_rxP7sk_buff
  -Wl,--wrap=_Z21ipv6_chk_rpl_srh_loopP13net_namespacePK8in6_addrh)
