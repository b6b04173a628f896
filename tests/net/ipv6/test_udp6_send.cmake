# Packets handed to local output and sends handed to UDP over IPv4 are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z13ip6_local_outP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z11udp_sendmsgP4sockP6msghdrj)
