# The target calls into the file system's own parts.
target_include_directories(${ZELVO_FUZZ_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/fs/overlayfs)
