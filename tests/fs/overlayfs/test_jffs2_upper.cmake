# The tests call into the file system's own parts and start from the JFFS2 tests' image.
target_include_directories(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/fs/overlayfs)
include(${CMAKE_SOURCE_DIR}/tests/fs/jffs2/vfs_image.cmake)
