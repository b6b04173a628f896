include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} fsl_ifc)
# The controller's interrupts come through the MPIC, whose interface is the
# processor layer's: only the board shim's object sees its headers.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/arch/mpic_board.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/arch/mpic_board.cpp
  TARGET_DIRECTORY ${ZELVO_TEST_TARGET} PROPERTIES COMPILE_OPTIONS "${ZELVO_PPC_ON_HOST_INCLUDE}")
