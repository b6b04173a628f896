# Replies are captured where they would leave for the device.
if(NOT ZELVO_FUZZ AND ZELVO_HOST_SHARED)
  set_property(TARGET ${ZELVO_FUZZ_TARGET} PROPERTY LINK_LIBRARIES zelvo_test_support_static)
endif()
target_link_options(${ZELVO_FUZZ_TARGET} PRIVATE -Wl,--wrap=_Z10ip6_outputP13net_namespaceP4sockP7sk_buff)
