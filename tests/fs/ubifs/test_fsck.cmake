include(${CMAKE_CURRENT_LIST_DIR}/index_images.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ro_images.cmake)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/jnl_builder.cpp)
