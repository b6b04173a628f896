include(${CMAKE_CURRENT_LIST_DIR}/vfs_image.cmake)
