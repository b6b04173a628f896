# The compressors are checked against independent libraries: the host's
# zlib (whose header must win over the kernel's own copy) and liblzo2
# (reached through lzo_ref.c, its names being the kernel's); zstd's own
# one-shot calls come with the dependency build the kernel links.
include(${CMAKE_SOURCE_DIR}/tests/lib/lzo/lzo_ref.cmake)
target_include_directories(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/lzo)
find_library(ZELVO_LIBZ_I386 NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
set_target_properties(${ZELVO_TEST_TARGET} PROPERTIES ZELVO_HOST_ZLIB ON)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBZ_I386})
