# Wraps the user-mode helper request at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The spanning-tree helper requests are seen and answered by the test.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z24call_usermodehelper_execP16usermode_requesti)
