# Route lookups are scripted at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z22ip6_route_input_lookupP13net_namespaceP10net_deviceP6flowi6PK7sk_buffi
  -Wl,--wrap=_Z13ip6_pol_routeP13net_namespaceP10fib6_tableiP6flowi6PK7sk_buffi
  -Wl,--wrap=_Z14fib6_get_tableP13net_namespacej)
