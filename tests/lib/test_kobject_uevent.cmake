# Wraps or replaces kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The helper requests the uevents start are seen on their way to the
# user-mode helper code: their program, arguments and environment.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z24call_usermodehelper_execP16usermode_requesti)
