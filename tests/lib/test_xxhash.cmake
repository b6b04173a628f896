# libxxhash is the independent implementation the xxHash test compares with.
find_library(ZELVO_LIBXXHASH_I386 NAMES xxhash PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBXXHASH_I386})
