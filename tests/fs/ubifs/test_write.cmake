include(${CMAKE_CURRENT_LIST_DIR}/test_sb.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/ro_images.cmake)
