# The board tree (no dynamic-reconfiguration memory) and the fixture that has it.
include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} qemu drmem)
