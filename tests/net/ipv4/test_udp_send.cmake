# The datagrams are taken where UDP hands them to IP, with the result chosen by the test.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z11ip_send_skbP13net_namespaceP7sk_buff)
