# The kernel image vmzelvo and the QEMU boot tests.

# The vDSO's own sources build a shared object apart, carried as data.
include(${CMAKE_SOURCE_DIR}/cmake/vdso.cmake)
list(FILTER ZELVO_KERNEL_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/vdso/")
zelvo_vdso32(ZELVO_VDSO32_IMAGE)
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso32_wrapper.S PROPERTIES
  COMPILE_DEFINITIONS "VDSO32_IMAGE=\"${ZELVO_VDSO32_IMAGE}\""
  OBJECT_DEPENDS ${ZELVO_VDSO32_IMAGE})

# The kernel's objects, compiled once: vmzelvo links them alone, each test
# image links them with test code from tests/qemu/.
function(zelvo_image_compile_setup target)
  target_include_directories(${target} PRIVATE ${ZELVO_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE ZELVO_TARGET_BUILD=1 __KERNEL__=1)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:${ZELVO_KERNEL_CXX_FLAGS} -O2 -g>
    $<$<COMPILE_LANGUAGE:C>:${ZELVO_KERNEL_C_FLAGS} -O2 -g>
    $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
endfunction()
add_library(zelvo_image_objects OBJECT ${ZELVO_KERNEL_SOURCES})
add_dependencies(zelvo_image_objects zelvo_vdso32)
zelvo_image_compile_setup(zelvo_image_objects)
# The dependency libraries' headers.
target_link_libraries(zelvo_image_objects PRIVATE ${ZELVO_DEP_LIBS})
set(ZELVO_LDS ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vmzelvo.lds)

function(zelvo_image_link target)
  zelvo_image_compile_setup(${target})
  set_target_properties(${target} PROPERTIES LINK_DEPENDS ${ZELVO_LDS})
  target_link_libraries(${target} PRIVATE ${ZELVO_DEP_LIBS})
  # Sorted once here, so that start-up need not.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/sortextable.py $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
add_executable(vmzelvo $<TARGET_OBJECTS:zelvo_image_objects>)
zelvo_image_link(vmzelvo)
# ld.lld directly: the image has its own linker script and no start files.
set(_zelvo_ld_werror "")
if(ZELVO_WERROR)
  set(_zelvo_ld_werror "--fatal-warnings ")
endif()
set(CMAKE_CXX_LINK_EXECUTABLE
  "${ZELVO_LD} -m elf32ppc --no-undefined ${_zelvo_ld_werror}--build-id=sha1 -T ${ZELVO_LDS} -Map=<TARGET>.map <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

enable_testing()

# User programs for the initial RAM file system, and the archive.
include(${CMAKE_SOURCE_DIR}/usr/user.cmake)
# The QEMU boot tests and their test images (tests/qemu/).
add_subdirectory(${CMAKE_SOURCE_DIR}/tests/qemu ${CMAKE_BINARY_DIR}/tests/qemu)
