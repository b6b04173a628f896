# The real vDSO image, built as the kernel's build builds it.
include(${CMAKE_SOURCE_DIR}/cmake/vdso.cmake)
zelvo_vdso32(_vdso32_image)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_vdso32)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE VDSO32_SO="${_vdso32_image}")
