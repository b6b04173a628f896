# The SoC error drivers' tree (the host tests' fixture).
include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_FUZZ_TARGET} fsl_edac)
