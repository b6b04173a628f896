# The build's NOR images (small and big properties-tree model) give the volumes.
set(ZELVO_TEST_TARGET ${ZELVO_FUZZ_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/fs/ubifs/images.cmake)
