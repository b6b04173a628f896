# The kernel image vmzelvo and the QEMU boot tests.

# The vDSO's own sources build a shared object apart, carried as data.
include(${CMAKE_SOURCE_DIR}/cmake/vdso.cmake)
list(FILTER ZELVO_KERNEL_SOURCES EXCLUDE REGEX "/arch/powerpc/kernel/vdso/")
zelvo_vdso32(ZELVO_VDSO32_IMAGE)
set_source_files_properties(${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso32_wrapper.S PROPERTIES
  COMPILE_DEFINITIONS "VDSO32_IMAGE=\"${ZELVO_VDSO32_IMAGE}\""
  OBJECT_DEPENDS ${ZELVO_VDSO32_IMAGE})

add_executable(vmzelvo ${ZELVO_KERNEL_SOURCES})
add_dependencies(vmzelvo zelvo_vdso32)
target_include_directories(vmzelvo PRIVATE ${ZELVO_INCLUDE_DIRS})
target_compile_definitions(vmzelvo PRIVATE ZELVO_TARGET_BUILD=1 __KERNEL__=1)
target_compile_options(vmzelvo PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:${ZELVO_KERNEL_CXX_FLAGS} -O2 -g>
  $<$<COMPILE_LANGUAGE:C>:${ZELVO_KERNEL_C_FLAGS} -O2 -g>
  $<$<COMPILE_LANGUAGE:ASM>:-D__ASSEMBLY__>)
set(ZELVO_LDS ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vmzelvo.lds)
set_target_properties(vmzelvo PROPERTIES LINK_DEPENDS ${ZELVO_LDS})
target_link_libraries(vmzelvo PRIVATE ${ZELVO_DEP_LIBS})
# ld.lld directly: the image has its own linker script and no start files.
set(CMAKE_CXX_LINK_EXECUTABLE
  "${ZELVO_LD} -m elf32ppc --no-undefined -T ${ZELVO_LDS} -Map=<TARGET>.map <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# User programs for the initial RAM file system, and the archive.
include(${CMAKE_SOURCE_DIR}/usr/user.cmake)

enable_testing()
find_program(ZELVO_QEMU qemu-system-ppc REQUIRED)
find_program(ZELVO_DTC dtc REQUIRED)
set(ZELVO_QEMU_RUNNER ${CMAKE_SOURCE_DIR}/scripts/qemu-test.py)

# zelvo_qemu_test(NAME name [INITRAMFS archive-target] [BOOTARGS text]
#                 EXPECT line... [EXECUTED symbol...] [TIMEOUT seconds])
# Boots the image with the board tree and checks the console for the
# expected lines, in order; EXECUTED names kernel symbols whose instruction
# must have run during the boot.
find_program(ZELVO_NM NAMES llvm-nm llvm-nm-14)
function(zelvo_qemu_test)
  # NO_OUTPUT: the run passes when the console stays empty until TIMEOUT.
  cmake_parse_arguments(Q "NO_OUTPUT" "NAME;INITRAMFS;BOOTARGS;TIMEOUT;EXIT;ROOT_COMPATIBLE" "EXPECT;EXECUTED" ${ARGN})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 60)
  endif()
  set(_args --qemu ${ZELVO_QEMU} --dtc ${ZELVO_DTC} --kernel $<TARGET_FILE:vmzelvo>
    --dts ${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/qemu-mpc8544ds.dts
    --log ${CMAKE_BINARY_DIR}/qemu-logs/${Q_NAME}.log --timeout ${Q_TIMEOUT})
  if(Q_INITRAMFS)
    list(APPEND _args --initramfs ${Q_INITRAMFS})
  endif()
  if(DEFINED Q_BOOTARGS)
    list(APPEND _args --bootargs "${Q_BOOTARGS}")
  endif()
  if(DEFINED Q_EXIT)
    list(APPEND _args --exit-status ${Q_EXIT})
  endif()
  if(DEFINED Q_ROOT_COMPATIBLE)
    list(APPEND _args --root-compatible "${Q_ROOT_COMPATIBLE}")
  endif()
  if(Q_NO_OUTPUT)
    list(APPEND _args --expect-no-output)
  endif()
  foreach(e IN LISTS Q_EXPECT)
    list(APPEND _args --expect "${e}")
  endforeach()
  if(Q_EXECUTED)
    list(APPEND _args --nm ${ZELVO_NM})
    foreach(e IN LISTS Q_EXECUTED)
      list(APPEND _args --executed ${e})
    endforeach()
  endif()
  add_test(NAME qemu.${Q_NAME} COMMAND python3 ${ZELVO_QEMU_RUNNER} ${_args})
  set_tests_properties(qemu.${Q_NAME} PROPERTIES TIMEOUT 300)
endfunction()

include(${CMAKE_SOURCE_DIR}/tests/qemu/qemu_tests.cmake)
