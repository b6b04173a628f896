# The device tree of the pool lookups, compiled by dtc.
find_program(ZELVO_DTC dtc REQUIRED)
set(_genalloc_dtb ${CMAKE_BINARY_DIR}/tests/lib/genalloc.dtb)
add_custom_command(OUTPUT ${_genalloc_dtb}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/tests/lib
  COMMAND ${ZELVO_DTC} -q -I dts -O dtb -o ${_genalloc_dtb} ${CMAKE_SOURCE_DIR}/tests/lib/genalloc.dts
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/lib/genalloc.dts VERBATIM)
add_custom_target(zelvo_genalloc_dtb DEPENDS ${_genalloc_dtb})
add_dependencies(${ZELVO_TEST_TARGET} zelvo_genalloc_dtb)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE DTB_GENALLOC="${_genalloc_dtb}")
