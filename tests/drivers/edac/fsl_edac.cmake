# The SoC error drivers' tests: the tree with the error blocks, and the
# MPIC their interrupts come through, whose interface is the processor
# layer's: only the board shim's object sees its headers.
include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} fsl_edac)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/arch/mpic_board.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/arch/mpic_board.cpp
  TARGET_DIRECTORY ${ZELVO_TEST_TARGET} PROPERTIES COMPILE_OPTIONS "${ZELVO_PPC_ON_HOST_INCLUDE}")
