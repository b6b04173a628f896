# What the register device receives is taken at link time, before the stack sees it again.
if(NOT ZELVO_FUZZ AND ZELVO_HOST_SHARED)
  set_property(TARGET ${ZELVO_FUZZ_TARGET} PROPERTY LINK_LIBRARIES zelvo_test_support_static)
endif()
target_link_options(${ZELVO_FUZZ_TARGET} PRIVATE
  -Wl,--wrap=_Z8netif_rxP7sk_buff)
