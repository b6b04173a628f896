# The curve tests derive Ed25519 and Ed448 secret scalars with OpenSSL's
# SHA-512 and SHAKE256, and check field arithmetic and points against GMP.
find_library(ZELVO_LIBCRYPTO_I386 NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_LIBGMP_I386 NAMES libgmp.a gmp PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBCRYPTO_I386} ${ZELVO_LIBGMP_I386})
