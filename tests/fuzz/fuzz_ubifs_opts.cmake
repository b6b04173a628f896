# The build's NOR image gives the volume the sources name.
set(ZELVO_TEST_TARGET ${ZELVO_FUZZ_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/fs/ubifs/images.cmake)
