# Wraps or replaces kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# Release agents are recorded on their way to the user-mode helper instead of run.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z19call_usermodehelperPKcPPcS2_i)
