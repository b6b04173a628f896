# The curve tests derive Ed25519 and Ed448 secret scalars with OpenSSL's
# SHA-512 and SHAKE256, and check field arithmetic and points against GMP.
find_library(ZELVO_LIBCRYPTO_I386 NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
# The shared library: the static one's assembly is not position-independent
# and would need its code relocated in a test program.
find_library(ZELVO_LIBGMP_SHARED_I386 NAMES gmp PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBCRYPTO_I386} ${ZELVO_LIBGMP_SHARED_I386})
