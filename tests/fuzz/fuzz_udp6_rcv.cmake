# Port-unreachable answers are left out at link time.
if(NOT ZELVO_FUZZ AND ZELVO_HOST_SHARED)
  set_property(TARGET ${ZELVO_FUZZ_TARGET} PROPERTY LINK_LIBRARIES zelvo_test_support_static)
endif()
target_link_options(${ZELVO_FUZZ_TARGET} PRIVATE
  -Wl,--wrap=_Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm)
