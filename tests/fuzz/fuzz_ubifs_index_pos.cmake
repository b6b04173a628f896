# The build's index image (fanout 8, three levels or more) gives the tree
# the positions are asked about.
set(ZELVO_TEST_TARGET ${ZELVO_FUZZ_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/fs/ubifs/images.cmake)
include(${CMAKE_SOURCE_DIR}/tests/fs/ubifs/tnc_images.cmake)
