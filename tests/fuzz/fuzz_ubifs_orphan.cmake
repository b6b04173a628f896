# The build's empty image with two orphan LEBs gives the volume whose orphan area is replaced.
set(ZELVO_TEST_TARGET ${ZELVO_FUZZ_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/fs/ubifs/orphan_images.cmake)
