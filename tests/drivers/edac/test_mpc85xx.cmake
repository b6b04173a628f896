include(${CMAKE_SOURCE_DIR}/tests/drivers/edac/fsl_edac.cmake)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/arch/edac_pcie_host_shim.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/arch/edac_pcie_host_shim.cpp
  TARGET_DIRECTORY ${ZELVO_TEST_TARGET} PROPERTIES COMPILE_OPTIONS "${ZELVO_PPC_ON_HOST_INCLUDE}")
