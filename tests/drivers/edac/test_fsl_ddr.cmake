include(${CMAKE_SOURCE_DIR}/tests/drivers/edac/fsl_edac.cmake)
