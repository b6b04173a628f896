# zlib's crc32 is the independent implementation the CRC-32 test compares
# with: the host's zlib, whose header must win over the kernel's own copy.
find_library(ZELVO_LIBZ_I386 NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
set_target_properties(${ZELVO_TEST_TARGET} PROPERTIES ZELVO_HOST_ZLIB ON)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBZ_I386})
