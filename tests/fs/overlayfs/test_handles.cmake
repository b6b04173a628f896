# The tests call into the file system's own parts.
target_include_directories(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/fs/overlayfs)
