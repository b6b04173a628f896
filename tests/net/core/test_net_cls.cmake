# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The table walks and the yields between them are recorded.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z10iterate_fdP12files_structjPFiPKvP4filejES2_
  -Wl,--wrap=_Z14__cond_reschedv)
