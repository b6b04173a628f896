# Local output, drops and the ping sockets' error hook are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z13ip6_local_outP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason
  -Wl,--wrap=_Z8ping_errP7sk_buffij)
