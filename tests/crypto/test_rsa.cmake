# OpenSSL's RSA is the independent implementation the raw primitive and
# the PKCS#1 padding are held against; it also makes the test keys.
find_library(ZELVO_LIBCRYPTO_I386 NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBCRYPTO_I386})
