# The read-only mount's images: gen_tree.py's ro tree (with a character
# device from a device table) made by the independent mkfs.ubifs for NOR
# once per compressor choice (lzo, zlib, zstd, none, favor_lzo), and an
# empty volume; each ubinized into volume 0 "rootfs".
find_program(ZELVO_MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin REQUIRED)
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_ro_dir ${CMAKE_BINARY_DIR}/tests/fs/ubifs/ro_images)
set(_ro_src ${CMAKE_SOURCE_DIR}/tests/fs/ubifs)
set(_ro_kinds lzo zlib zstd none favor_lzo)
if(NOT TARGET zelvo_ubifs_ro_images)
  file(WRITE ${_ro_dir}/devtable "/dev/console c 600 0 0 5 1 0 0 -\n")
  file(WRITE ${_ro_dir}/empty.ini
    "[rootfs]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_size=2MiB\n")
  set(_ro_outputs ${_ro_dir}/empty.ubi)
  set(_ro_commands COMMAND ${CMAKE_COMMAND} -E rm -rf ${_ro_dir}/tree
    COMMAND python3 ${_ro_src}/gen_tree.py ${_ro_dir}/tree ro
    COMMAND ${ZELVO_UBINIZE} -o ${_ro_dir}/empty.ubi -p 64KiB -m 1 -Q 1592594996 ${_ro_dir}/empty.ini)
  foreach(_kind ${_ro_kinds})
    file(WRITE ${_ro_dir}/${_kind}.ini
      "[rootfs]\nmode=ubi\nimage=${_ro_dir}/${_kind}.ubifs\nvol_id=0\nvol_type=dynamic\n"
      "vol_name=rootfs\nvol_flags=autoresize\n")
    list(APPEND _ro_outputs ${_ro_dir}/${_kind}.ubi)
    list(APPEND _ro_commands
      COMMAND ${ZELVO_MKFS_UBIFS} -x ${_kind} -D ${_ro_dir}/devtable -m 1 -e 65408 -c 64 -r ${_ro_dir}/tree
        -o ${_ro_dir}/${_kind}.ubifs
      COMMAND ${ZELVO_UBINIZE} -o ${_ro_dir}/${_kind}.ubi -p 64KiB -m 1 -Q 1592594996 ${_ro_dir}/${_kind}.ini)
  endforeach()
  add_custom_command(OUTPUT ${_ro_outputs} ${_ro_commands}
    DEPENDS ${_ro_src}/gen_tree.py VERBATIM)
  add_custom_target(zelvo_ubifs_ro_images DEPENDS ${_ro_outputs})
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubifs_ro_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBIFS_RO_IMAGES="${_ro_dir}")
