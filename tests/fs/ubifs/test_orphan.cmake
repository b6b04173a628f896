include(${CMAKE_CURRENT_LIST_DIR}/orphan_images.cmake)
