# The real invalidation routines and the real user-access bracket.
include(${CMAKE_SOURCE_DIR}/tests/arch/ppc_objects.cmake)
zelvo_ppc_test_objects(${ZELVO_TEST_TARGET}
  tlb_low=${CMAKE_SOURCE_DIR}/arch/powerpc/mm/tlb_low.S
  kuap_bracket=${CMAKE_SOURCE_DIR}/tests/arch/objects/kuap_bracket.cpp)
