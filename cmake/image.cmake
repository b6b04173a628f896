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
set(CMAKE_CXX_LINK_EXECUTABLE
  "${ZELVO_LD} -m elf32ppc --no-undefined --build-id=sha1 -T ${ZELVO_LDS} -Map=<TARGET>.map <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")

# zelvo_test_image(NAME name SOURCES file...): an image of the kernel's
# objects and test code (tests/qemu/image_*.cpp) that registers initcalls
# and prints its verdict; it is never linked into vmzelvo.
function(zelvo_test_image)
  cmake_parse_arguments(T "" "NAME" "SOURCES" ${ARGN})
  add_executable(${T_NAME} $<TARGET_OBJECTS:zelvo_image_objects> ${T_SOURCES})
  zelvo_image_link(${T_NAME})
endfunction()

enable_testing()

# User programs for the initial RAM file system, and the archive.
include(${CMAKE_SOURCE_DIR}/usr/user.cmake)
find_program(ZELVO_QEMU qemu-system-ppc REQUIRED)
find_program(ZELVO_DTC dtc REQUIRED)
set(ZELVO_QEMU_RUNNER ${CMAKE_SOURCE_DIR}/scripts/qemu-test.py)

# zelvo_qemu_test(NAME name [IMAGE test-image] [INITRAMFS archive-target]
#                 [BOOTARGS text] EXPECT line... [EXECUTED symbol...]
#                 [TIMEOUT seconds] [SEND "prompt=>text"...])
# Boots vmzelvo, or the test image named, with the board tree and checks
# the console for the expected lines, in order; EXECUTED names kernel
# symbols whose instruction must have run during the boot; DEVICES adds
# QEMU devices (PCI cards behind the board's host bridge).
find_program(ZELVO_NM NAMES llvm-nm llvm-nm-14)
function(zelvo_qemu_test)
  # NO_OUTPUT: the run passes when the console stays empty until TIMEOUT.
  # DTS_EXTRA: tree fragments appended to the board tree.
  # INITCALLS: a list of the initcalls the boot must run (tests/qemu/initcall_check.py).
  cmake_parse_arguments(Q "NO_OUTPUT;ICOUNT;RNG_SEED" "NAME;IMAGE;INITRAMFS;BOOTARGS;TIMEOUT;EXIT;ROOT_COMPATIBLE;INITCALLS" "EXPECT;EXECUTED;DEVICES;DTS_EXTRA;SEND" ${ARGN})
  if(NOT Q_TIMEOUT)
    set(Q_TIMEOUT 60)
  endif()
  if(NOT Q_IMAGE)
    set(Q_IMAGE vmzelvo)
  endif()
  set(_args --qemu ${ZELVO_QEMU} --dtc ${ZELVO_DTC} --kernel $<TARGET_FILE:${Q_IMAGE}>
    --dts ${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/qemu-mpc8544ds.dts
    --log ${CMAKE_BINARY_DIR}/qemu-logs/${Q_NAME}.log --timeout ${Q_TIMEOUT})
  if(Q_INITRAMFS)
    list(APPEND _args --initramfs $<TARGET_PROPERTY:${Q_INITRAMFS},ZELVO_ARCHIVE>)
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
  foreach(d IN LISTS Q_DEVICES)
    list(APPEND _args --device "${d}")
  endforeach()
  # ICOUNT: guest time follows the instructions run, not the host's clock.
  if(Q_ICOUNT)
    list(APPEND _args --icount)
  endif()
  foreach(d IN LISTS Q_DTS_EXTRA)
    list(APPEND _args --dts-extra ${d})
  endforeach()
  if(Q_NO_OUTPUT)
    list(APPEND _args --expect-no-output)
  endif()
  # RNG_SEED: the boot loader hands over a fresh 64-byte "rng-seed" in /chosen.
  if(Q_RNG_SEED)
    list(APPEND _args --rng-seed)
  endif()
  foreach(e IN LISTS Q_EXPECT)
    list(APPEND _args --expect "${e}")
  endforeach()
  # SEND: text typed on the serial port once the console shows its prompt.
  foreach(e IN LISTS Q_SEND)
    list(APPEND _args --send "${e}")
  endforeach()
  if(Q_EXECUTED)
    list(APPEND _args --nm ${ZELVO_NM})
    foreach(e IN LISTS Q_EXECUTED)
      list(APPEND _args --executed ${e})
    endforeach()
  endif()
  set(_cmd python3 ${ZELVO_QEMU_RUNNER} ${_args})
  if(Q_INITCALLS)
    set(_cmd python3 ${CMAKE_SOURCE_DIR}/tests/qemu/initcall_check.py --nm ${ZELVO_NM}
      --kernel $<TARGET_FILE:${Q_IMAGE}> --list ${Q_INITCALLS} -- ${_cmd})
  endif()
  add_test(NAME qemu.${Q_NAME} COMMAND ${_cmd})
  set_tests_properties(qemu.${Q_NAME} PROPERTIES TIMEOUT 300)
endfunction()

include(${CMAKE_SOURCE_DIR}/tests/qemu/qemu_tests.cmake)
