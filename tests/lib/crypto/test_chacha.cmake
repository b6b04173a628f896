# libsodium's ChaCha20 and HChaCha20 are the independent implementations
# the test compares with.
find_library(ZELVO_LIBSODIUM_I386 NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBSODIUM_I386})
