# Packets leaving are checked and dropped at link time.
if(NOT ZELVO_FUZZ AND ZELVO_HOST_SHARED)
  set_property(TARGET ${ZELVO_FUZZ_TARGET} PROPERTY LINK_LIBRARIES zelvo_test_support_static)
endif()
target_link_options(${ZELVO_FUZZ_TARGET} PRIVATE
  -Wl,--wrap=_Z13ip6_local_outP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z8netif_rxP7sk_buff)
