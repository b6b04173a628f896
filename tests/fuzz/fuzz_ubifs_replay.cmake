# The empty NOR file system gives the volume whose log tail and one bud LEB
# are replaced; replay_ready (the journal builder's file) sets it up as mount does.
set(ZELVO_TEST_TARGET ${ZELVO_FUZZ_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/fs/ubifs/index_images.cmake)
target_sources(${ZELVO_FUZZ_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/jnl_builder.cpp)
