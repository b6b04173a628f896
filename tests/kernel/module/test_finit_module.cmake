include(${CMAKE_SOURCE_DIR}/tests/arch/ppc_objects.cmake)
zelvo_ppc_test_objects(${ZELVO_TEST_TARGET} mod_hello=${CMAKE_SOURCE_DIR}/tests/kernel/module/objects/mod_hello.cpp)
