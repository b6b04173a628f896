# Duplicate address detection failures are counted at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z20addrconf_dad_failureP7sk_buffP12inet6_ifaddr)
