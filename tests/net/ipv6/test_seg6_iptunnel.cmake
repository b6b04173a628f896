# Source selection and the input route lookup are scripted at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z18ipv6_dev_get_saddrP13net_namespacePK10net_devicePK8in6_addrjPS4_
  -Wl,--wrap=_Z15ip6_route_inputP7sk_buff)
