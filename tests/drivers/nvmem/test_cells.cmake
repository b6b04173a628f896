include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} nvmem_cells)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ram_provider.cpp)
