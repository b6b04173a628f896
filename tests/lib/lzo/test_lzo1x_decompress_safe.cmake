include(${CMAKE_CURRENT_LIST_DIR}/lzo_ref.cmake)
