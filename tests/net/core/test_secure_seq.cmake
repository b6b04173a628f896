# The keys come from a random pool the test fixes (get_random_bytes wrapped),
# and libsodium's SipHash-2-4 is the independent implementation compared with.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z16get_random_bytesPvj)
find_library(ZELVO_LIBSODIUM_I386 NAMES sodium PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBSODIUM_I386})
