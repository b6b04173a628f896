# The board tree (no dynamic-reconfiguration memory) and the fixture that
# has it, compiled by dtc at build time.
include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} qemu)
set(_drmem_dtb ${CMAKE_BINARY_DIR}/tests/arch/drmem.dtb)
add_custom_command(OUTPUT ${_drmem_dtb}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/arch
  COMMAND ${ZELVO_DTC} -q -I dts -O dtb -o ${_drmem_dtb} ${CMAKE_SOURCE_DIR}/tests/arch/drmem.dts
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/arch/drmem.dts VERBATIM)
add_custom_target(zelvo_drmem_dtb DEPENDS ${_drmem_dtb})
add_dependencies(${ZELVO_TEST_TARGET} zelvo_drmem_dtb)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE DTB_DRMEM="${_drmem_dtb}")
