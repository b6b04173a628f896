# The next-hop lookup is scripted at link time.
if(NOT ZELVO_FUZZ AND ZELVO_HOST_SHARED)
  set_property(TARGET ${ZELVO_FUZZ_TARGET} PROPERTY LINK_LIBRARIES zelvo_test_support_static)
endif()
target_link_options(${ZELVO_FUZZ_TARGET} PRIVATE
  -Wl,--wrap=_Z19seg6_lookup_nexthopP7sk_buffP8in6_addrj)
