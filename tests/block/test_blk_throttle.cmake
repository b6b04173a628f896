# Wraps a kernel function at link time: one program, one copy. The rounds
# of a pending timer are seen through the re-keying of a group.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z15rb_insert_colorP7rb_nodeP7rb_root)
# The byte allowances are checked against GMP's exact products (32-bit build).
find_library(ZELVO_GMP32 gmp PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_GMP32})
