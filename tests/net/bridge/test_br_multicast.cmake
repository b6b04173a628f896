# The bridge device's IPv6 source is chosen by the test: the link wraps the selection.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z18ipv6_dev_get_saddrP13net_namespacePK10net_devicePK8in6_addrjPS4_)
