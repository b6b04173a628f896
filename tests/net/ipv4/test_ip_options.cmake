# Wraps ICMP's sender at link time: one program, one copy of the kernel.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The parameter problems the option code asks for are seen on their way out.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z11__icmp_sendP7sk_buffiijPK10ip_options)
