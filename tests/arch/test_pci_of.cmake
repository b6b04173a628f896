# The board's tree, and the platform's host-bridge records (the processor
# layer's headers) that give a root bus its node.
include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} qemu)
target_compile_options(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_PPC_ON_HOST_INCLUDE})
