# GMP reads the same bytes and texts independently for comparison.
find_library(ZELVO_LIBGMP_I386 NAMES libgmp.a gmp PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBGMP_I386})
