include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} gianfar)
# DMA mappings fail and coherent allocations run out on the test's word.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z18dma_map_page_attrsP6deviceP4pagejj18dma_data_directionm
  -Wl,--wrap=_Z20dma_unmap_page_attrsP6devicejj18dma_data_directionm
  -Wl,--wrap=_Z15dma_alloc_attrsP6devicejPjjm)
# The interrupts come through the MPIC, whose interface is the processor
# layer's: only the board shim's object sees its headers.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/arch/mpic_board.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/arch/mpic_board.cpp
  TARGET_DIRECTORY ${ZELVO_TEST_TARGET} PROPERTIES COMPILE_OPTIONS "${ZELVO_PPC_ON_HOST_INCLUDE}")
