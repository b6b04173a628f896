# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# A directory of a chosen name fails to be made, so each registration step can fail on its own.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z19sysfs_create_dir_nsP7kobjectPKv)
