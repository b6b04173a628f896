include(${CMAKE_CURRENT_LIST_DIR}/vfs_image.cmake)
# The independent checker the media written here must pass.
find_program(ZELVO_JFFS2DUMP jffs2dump PATHS /usr/sbin REQUIRED)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2DUMP="${ZELVO_JFFS2DUMP}")
