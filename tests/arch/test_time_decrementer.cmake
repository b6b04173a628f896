# Wraps or replaces kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The processor's time code runs in this program in place of the host's:
# its definitions come first on the link line and win over the host
# layer's (time base, delays, the work-interrupt request).
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/time.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/time.cpp PROPERTIES COMPILE_OPTIONS
  "${ZELVO_KERNEL_CXX_FLAGS};${ZELVO_PPC_ON_HOST_INCLUDE}")
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--allow-multiple-definition)
