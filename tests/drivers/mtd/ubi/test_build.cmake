include(${CMAKE_CURRENT_LIST_DIR}/ubi_images.cmake)
