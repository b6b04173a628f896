include(${CMAKE_SOURCE_DIR}/tests/arch/ppc_objects.cmake)
zelvo_ppc_test_objects(${ZELVO_TEST_TARGET}
  module_calls=${CMAKE_SOURCE_DIR}/tests/arch/objects/module_calls.S
  module_bad=${CMAKE_SOURCE_DIR}/tests/arch/objects/module_bad.S
  module_rel14=${CMAKE_SOURCE_DIR}/tests/arch/objects/module_rel14.S)
