# The test answers for the IPv6 addresses it gives the bridge: the address
# check is wrapped at link time, so the program links the static archive.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z13ipv6_chk_addrP13net_namespacePK8in6_addrPK10net_devicei)
