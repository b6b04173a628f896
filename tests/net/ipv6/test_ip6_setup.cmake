# The policy-rule start-up is made to fail at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16fib6_rules_setupv)
