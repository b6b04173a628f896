# liblzo2 is the independent implementation the LZO tests exchange streams
# with, reached through lzo_ref.c because its names are the kernel's.
find_library(ZELVO_LIBLZO2_I386 NAMES lzo2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/lzo_ref.c)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBLZO2_I386})
