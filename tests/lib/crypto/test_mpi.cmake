# GMP is the independent big-number arithmetic the multi-precision tests
# compare with.
# The shared library: the static one's assembly is not position-independent
# and would need its code relocated in a test program.
find_library(ZELVO_LIBGMP_SHARED_I386 NAMES gmp PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBGMP_SHARED_I386})
