# OpenSSL's SHA-256 and HMAC are the independent implementations the key
# digest and the keyed MACs are compared with.
find_library(ZELVO_LIBCRYPTO_I386 NAMES crypto PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBCRYPTO_I386})
