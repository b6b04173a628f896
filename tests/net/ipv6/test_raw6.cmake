# Packets handed to local output, and header-included packets handed to the route's output, are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z13ip6_local_outP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z10dst_outputP13net_namespaceP4sockP7sk_buff)
