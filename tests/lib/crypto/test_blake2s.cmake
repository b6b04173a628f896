# libb2 is the independent BLAKE2s the test compares with, reached through
# blake2s_ref.c because its names are the kernel's.
find_library(ZELVO_LIBB2_I386 NAMES b2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/blake2s_ref.c)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBB2_I386})
