# Wraps the device layer's ioctl entry at link time: the test counts which
# socket ioctls reach it.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z9dev_ioctlP13net_namespacejP5ifreqPvPb)
