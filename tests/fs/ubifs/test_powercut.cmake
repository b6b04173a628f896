include(${CMAKE_CURRENT_LIST_DIR}/index_images.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ro_images.cmake)
