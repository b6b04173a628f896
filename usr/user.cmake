# User programs for the QEMU tests and the initial RAM file system archive.
#
# Programs are static ELF executables of the project's own runtime (lib/,
# include/ulib/), built with the image's compiler for the image's target and
# linked by ld.lld at 0x10000000: no C library, no host header. Every compile
# and link runs through scripts/user-build-check.py, which stops the build
# when anything else takes part.
#
# Programs come from usr/progs/ (the general ones, which `make run`'s
# archive carries) and from the usr/ directory of each image-test folder
# under tests/qemu/ (a test's own programs, beside its expectations); each
# name is unique across both.
#
# zelvo_user_program(NAME name SOURCE file): builds usr/bin/<name> in the
# build tree (target usr_<name>, part of every build); ZELVO_USER_BIN names
# the directory. zelvo_initramfs(NAME target LIST file OUTPUT archive) makes
# a newc archive of the entries the list names (scripts/initramfs-archive.py),
# checked with cpio as it is made; zelvo_qemu_test(INITRAMFS target) boots
# with it.

set(ZELVO_USER_SRC ${CMAKE_SOURCE_DIR}/usr)
set(ZELVO_USER_OUT ${CMAKE_BINARY_DIR}/usr)
set(ZELVO_USER_BIN ${ZELVO_USER_OUT}/bin)
set(ZELVO_USER_LDS ${ZELVO_USER_SRC}/user.lds)
set(ZELVO_USER_CHECK_SCRIPT ${CMAKE_SOURCE_DIR}/scripts/user-build-check.py)
set(ZELVO_USER_CHECK python3 ${ZELVO_USER_CHECK_SCRIPT} --source ${CMAKE_SOURCE_DIR} --build ${ZELVO_USER_OUT})

set(ZELVO_USER_TARGET_FLAGS --target=powerpc-unknown-none-elf -mcpu=e500 -msoft-float -mno-altivec
  -fno-pic -fno-pie -fno-stack-protector)
set(ZELVO_USER_COMMON_FLAGS ${ZELVO_USER_TARGET_FLAGS} -ffreestanding -nostdlibinc -O2 -g
  -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-delete-null-pointer-checks -Wall -Wextra -Werror -I${ZELVO_USER_SRC}/include)
set(ZELVO_USER_C_FLAGS ${ZELVO_USER_COMMON_FLAGS} -std=gnu11)
set(ZELVO_USER_CXX_FLAGS ${ZELVO_USER_COMMON_FLAGS} -std=gnu++20 -fno-exceptions -fno-rtti
  -fno-threadsafe-statics)
set(ZELVO_USER_ASM_FLAGS ${ZELVO_USER_TARGET_FLAGS} -ffreestanding -nostdlibinc -D__ASSEMBLY__
  -I${ZELVO_USER_SRC}/include)

# zelvo_user_compile(<out-var> source): one object under the build's usr/obj.
function(zelvo_user_compile out src)
  file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${src})
  set(_obj ${ZELVO_USER_OUT}/obj/${_rel}.o)
  get_filename_component(_dir ${_obj} DIRECTORY)
  if(src MATCHES "\\.S$")
    set(_cc ${CMAKE_C_COMPILER})
    set(_flags ${ZELVO_USER_ASM_FLAGS})
  elseif(src MATCHES "\\.cpp$")
    set(_cc ${CMAKE_CXX_COMPILER})
    set(_flags ${ZELVO_USER_CXX_FLAGS})
  else()
    set(_cc ${CMAKE_C_COMPILER})
    set(_flags ${ZELVO_USER_C_FLAGS})
  endif()
  add_custom_command(OUTPUT ${_obj}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_dir}
    COMMAND ${ZELVO_USER_CHECK} compile -- ${_cc} ${_flags} -MD -MF ${_obj}.d -c ${src} -o ${_obj}
    DEPENDS ${src} ${ZELVO_USER_CHECK_SCRIPT}
    DEPFILE ${_obj}.d
    COMMENT "Building user object ${_rel}"
    VERBATIM)
  set(${out} ${_obj} PARENT_SCOPE)
endfunction()

# The runtime: start-up first, so that _start opens the text segment.
set(ZELVO_USER_RUNTIME_OBJECTS)
foreach(_src crt0.S start.c syscalls.S string.c print.c check.c file.c if.c netlink.c netlink_io.c inet_format.c)
  zelvo_user_compile(_obj ${ZELVO_USER_SRC}/lib/${_src})
  list(APPEND ZELVO_USER_RUNTIME_OBJECTS ${_obj})
endforeach()

function(zelvo_user_program)
  cmake_parse_arguments(P "" "NAME;SOURCE" "" ${ARGN})
  zelvo_user_compile(_obj ${P_SOURCE})
  set(_out ${ZELVO_USER_BIN}/${P_NAME})
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELVO_USER_BIN}
    COMMAND ${ZELVO_USER_CHECK} link -- ${ZELVO_LD} -m elf32ppc -static -nostdlib --no-undefined
      -e _start -T ${ZELVO_USER_LDS} -z max-page-size=4096 --gc-sections --build-id=none
      ${ZELVO_USER_RUNTIME_OBJECTS} ${_obj} -o ${_out}
    DEPENDS ${ZELVO_USER_RUNTIME_OBJECTS} ${_obj} ${ZELVO_USER_LDS} ${ZELVO_USER_CHECK_SCRIPT}
    COMMENT "Linking user program usr/bin/${P_NAME}"
    VERBATIM)
  add_custom_target(usr_${P_NAME} ALL DEPENDS ${_out})
  set_property(GLOBAL APPEND PROPERTY ZELVO_USER_PROGRAMS ${_out})
endfunction()

function(zelvo_initramfs)
  # LIST and FROM may name several: lists are read in turn, file sources
  # looked for in each directory in turn (by default the programs' one);
  # DEPENDS adds files the entries come from beyond the programs.
  cmake_parse_arguments(R "" "NAME;OUTPUT" "LIST;FROM;DEPENDS" ${ARGN})
  get_property(_progs GLOBAL PROPERTY ZELVO_USER_PROGRAMS)
  if(NOT R_FROM)
    set(R_FROM ${ZELVO_USER_BIN})
  endif()
  set(_args)
  foreach(_l IN LISTS R_LIST)
    list(APPEND _args --list ${_l})
  endforeach()
  foreach(_d IN LISTS R_FROM)
    list(APPEND _args --from ${_d})
  endforeach()
  add_custom_command(OUTPUT ${R_OUTPUT}
    COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/initramfs-archive.py ${_args} --output ${R_OUTPUT} --verify
    DEPENDS ${R_LIST} ${CMAKE_SOURCE_DIR}/scripts/initramfs-archive.py ${_progs} ${R_DEPENDS}
    COMMENT "Making the initramfs archive ${R_NAME}"
    VERBATIM)
  add_custom_target(${R_NAME} ALL DEPENDS ${R_OUTPUT})
  set_target_properties(${R_NAME} PROPERTIES ZELVO_ARCHIVE ${R_OUTPUT})
endfunction()

# The programs: one source file each.
file(GLOB _user_progs CONFIGURE_DEPENDS ${ZELVO_USER_SRC}/progs/*.c ${ZELVO_USER_SRC}/progs/*.cpp)
file(GLOB_RECURSE _folder_progs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/qemu/*.c
  ${CMAKE_SOURCE_DIR}/tests/qemu/*.cpp)
list(FILTER _folder_progs INCLUDE REGEX "/tests/qemu/.+/usr/[^/]+$")
list(SORT _user_progs)
list(SORT _folder_progs)
set(_user_prog_names)
foreach(_src IN LISTS _user_progs _folder_progs)
  get_filename_component(_name ${_src} NAME_WE)
  if(_name IN_LIST _user_prog_names)
    message(FATAL_ERROR "user program ${_name} is defined twice (${_src})")
  endif()
  list(APPEND _user_prog_names ${_name})
  zelvo_user_program(NAME ${_name} SOURCE ${_src})
endforeach()

# Files exec must run or refuse, beside the programs: a script, nested
# scripts, the first 40 bytes of an ELF program and one whose machine
# field says x86-64 (62).
file(MAKE_DIRECTORY ${ZELVO_USER_BIN})
file(WRITE ${ZELVO_USER_BIN}/hello.sh "#!/bin/args -v\n")
file(WRITE ${ZELVO_USER_BIN}/nest1 "#!/bin/args\n")
foreach(_level 2 3 4 5 6)
  math(EXPR _below "${_level} - 1")
  file(WRITE ${ZELVO_USER_BIN}/nest${_level} "#!/bin/nest${_below}\n")
endforeach()
add_custom_command(OUTPUT ${ZELVO_USER_BIN}/trunc ${ZELVO_USER_BIN}/wrongmach
  COMMAND python3 -c "import sys; b = open(sys.argv[1], 'rb').read(); open(sys.argv[2], 'wb').write(b[:40]); open(sys.argv[3], 'wb').write(b[:18] + bytes([0, 62]) + b[20:])"
    ${ZELVO_USER_BIN}/args ${ZELVO_USER_BIN}/trunc ${ZELVO_USER_BIN}/wrongmach
  DEPENDS ${ZELVO_USER_BIN}/args
  COMMENT "Making the exec test's refused files"
  VERBATIM)
add_custom_target(usr_exec_fixtures ALL DEPENDS ${ZELVO_USER_BIN}/trunc ${ZELVO_USER_BIN}/wrongmach)
set_property(GLOBAL APPEND PROPERTY ZELVO_USER_PROGRAMS ${ZELVO_USER_BIN}/trunc ${ZELVO_USER_BIN}/wrongmach)

# The archive `make run` and the tests boot with.
zelvo_initramfs(NAME usr_initramfs LIST ${ZELVO_USER_SRC}/initramfs.list
  OUTPUT ${ZELVO_USER_OUT}/initramfs.cpio)

# The run image's RAM disk (`make run`): a static busybox with a link per
# applet, built once per machine by scripts/build-userland.sh into the
# dependency cache, and the /init script of usr/run.
# The cache keeps one build per recipe; the script names this tree's.
execute_process(COMMAND env ZELVO_DEPS_CACHE=${ZELVO_DEPS_CACHE} bash ${CMAKE_SOURCE_DIR}/scripts/build-userland.sh --print-dir
  OUTPUT_VARIABLE ZELVO_USERLAND OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _userland_rc)
if(NOT _userland_rc EQUAL 0 OR NOT EXISTS ${ZELVO_USERLAND}/.zelvo-build)
  message(FATAL_ERROR "The run image's userland is missing (${ZELVO_USERLAND}): run scripts/setup.sh")
endif()
# A changed recipe or a rebuilt userland configures again.
file(GLOB_RECURSE _userland_recipe CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/userland/*)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVO_USERLAND}/.zelvo-build
  ${CMAKE_SOURCE_DIR}/scripts/build-userland.sh ${_userland_recipe})
zelvo_initramfs(NAME usr_run_initramfs LIST ${ZELVO_USER_SRC}/run.list ${ZELVO_USERLAND}/busybox.list
  FROM ${ZELVO_USERLAND}/bin ${ZELVO_USER_SRC}/run
  DEPENDS ${ZELVO_USERLAND}/bin/busybox ${ZELVO_USERLAND}/.zelvo-build ${ZELVO_USER_SRC}/run/init
    ${ZELVO_USER_SRC}/run/devnodes ${ZELVO_USER_SRC}/run/etc/passwd ${ZELVO_USER_SRC}/run/etc/group ${ZELVO_USER_SRC}/run/etc/hosts
    ${ZELVO_USER_SRC}/run/etc/fstab
  OUTPUT ${ZELVO_USER_OUT}/run.cpio)

# The same tree as the root of the board flash `make run` boots (a squashfs
# of the RAM disk's lists and usr/flash.list, by scripts/flash-image.py),
# and a fresh flash of it for the boot tests: the writable part erased.
find_program(ZELVO_MKSQUASHFS mksquashfs REQUIRED)
set(_run_lists ${ZELVO_USER_SRC}/run.list ${ZELVO_USERLAND}/busybox.list ${ZELVO_USER_SRC}/flash.list)
set(_run_list_args)
foreach(_l IN LISTS _run_lists)
  list(APPEND _run_list_args --list ${_l})
endforeach()
add_custom_command(OUTPUT ${ZELVO_USER_OUT}/run-root.sqfs ${ZELVO_USER_OUT}/run-flash.bin
  COMMAND ${CMAKE_COMMAND} -E rm -f ${ZELVO_USER_OUT}/run-flash.bin
  COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/flash-image.py ${_run_list_args}
    --from ${ZELVO_USERLAND}/bin --from ${ZELVO_USER_SRC}/run --mksquashfs ${ZELVO_MKSQUASHFS}
    --squashfs ${ZELVO_USER_OUT}/run-root.sqfs --flash ${ZELVO_USER_OUT}/run-flash.bin
  DEPENDS ${_run_lists} ${ZELVO_USERLAND}/bin/busybox ${ZELVO_USERLAND}/.zelvo-build
    ${ZELVO_USER_SRC}/run/init ${ZELVO_USER_SRC}/run/devnodes ${ZELVO_USER_SRC}/run/etc/passwd
    ${ZELVO_USER_SRC}/run/etc/group
    ${ZELVO_USER_SRC}/run/etc/hosts ${ZELVO_USER_SRC}/run/etc/fstab
    ${CMAKE_SOURCE_DIR}/scripts/flash-image.py ${CMAKE_SOURCE_DIR}/scripts/initramfs-archive.py
  COMMENT "Making the run image's flash root"
  VERBATIM)
add_custom_target(usr_run_flash ALL DEPENDS ${ZELVO_USER_OUT}/run-root.sqfs ${ZELVO_USER_OUT}/run-flash.bin)

# The checks of the checks: the build check refuses what it must, and the
# archive builder refuses bad lists and makes exactly what a list asks.
find_program(ZELVO_CPIO cpio REQUIRED)
add_test(NAME usr.build_check COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/test_user_build_check.py
  --cc ${CMAKE_C_COMPILER} --ld ${ZELVO_LD})
add_test(NAME usr.initramfs_archive COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/test_initramfs_archive.py)

# The records of usr/include/ulib/ against the kernel's own (include/uapi/),
# compiled for the image's target with the kernel's flags as part of every
# build; and a layout changed on purpose, on either side, fails that
# compile (the check's own test edits copies of the headers).
add_library(ulib_layout_check OBJECT ${CMAKE_SOURCE_DIR}/tests/usr/ulib_layout_check.cpp)
zelvo_image_compile_setup(ulib_layout_check)
target_include_directories(ulib_layout_check PRIVATE ${ZELVO_USER_SRC}/include ${CMAKE_SOURCE_DIR}/scripts/userland/include)
target_compile_options(ulib_layout_check PRIVATE -Werror)
add_test(NAME usr.ulib_layout_changes_fail COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/usr/ulib_layout_changes.py
  --source ${CMAKE_SOURCE_DIR} --compile-commands ${CMAKE_BINARY_DIR}/compile_commands.json)
