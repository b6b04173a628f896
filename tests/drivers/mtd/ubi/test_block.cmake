include(${CMAKE_CURRENT_LIST_DIR}/ubi_images.cmake)
include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} ubi)
