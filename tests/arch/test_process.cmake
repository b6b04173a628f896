# Wraps or replaces kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The processor's task switch, new-task frames and call traces run in this
# program in place of the host's: their definitions come first on the link
# line and win. Nothing in it switches tasks (its _switch only records).
foreach(_f process.cpp stacktrace.cpp)
  target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/${_f})
  set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/${_f} PROPERTIES COMPILE_OPTIONS
    "${ZELVO_KERNEL_CXX_FLAGS};${ZELVO_PPC_ON_HOST_INCLUDE}")
endforeach()
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--allow-multiple-definition)
