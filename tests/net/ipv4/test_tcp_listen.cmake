# libsodium's SipHash-2-4 is the independent implementation SYN cookies are compared with.
find_library(ZELVO_LIBSODIUM_I386 NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBSODIUM_I386})
