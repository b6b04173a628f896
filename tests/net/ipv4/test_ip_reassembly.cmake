# Wraps ICMP's sender at link time: an expired datagram's time exceeded is seen on its way out.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z11__icmp_sendP7sk_buffiijPK10ip_options)
