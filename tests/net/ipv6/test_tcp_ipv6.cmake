# What leaves through a route's output is captured, and IPv4 connects counted, at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z10ip6_outputP13net_namespaceP4sockP7sk_buff
  -Wl,--wrap=_Z14tcp_v4_connectP4sockP8sockaddri)
# libsodium's SipHash-2-4 is the independent implementation SYN cookies are compared with.
find_library(ZELVO_LIBSODIUM_I386 NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBSODIUM_I386})
