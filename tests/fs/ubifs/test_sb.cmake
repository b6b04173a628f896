include(${CMAKE_CURRENT_LIST_DIR}/images.cmake)
# The NOR image again, made by the independent mkfs.ubifs with -F: its
# free space must be fixed up at the first read-write mount.
set(_fix_dir ${CMAKE_BINARY_DIR}/tests/fs/ubifs/fixup_image)
if(NOT TARGET zelvo_ubifs_fixup_image)
  file(WRITE ${_fix_dir}/fixup.ini
    "[rootfs]\nmode=ubi\nimage=${_fix_dir}/fixup.ubifs\nvol_id=0\nvol_type=dynamic\n"
    "vol_name=rootfs\nvol_flags=autoresize\n")
  add_custom_command(OUTPUT ${_fix_dir}/fixup.ubi ${_fix_dir}/fixup.ubifs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_fix_dir}/tree
    COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/gen_tree.py ${_fix_dir}/tree
    COMMAND ${ZELVO_MKFS_UBIFS} -F -m 1 -e 65408 -c 64 -r ${_fix_dir}/tree -o ${_fix_dir}/fixup.ubifs
    COMMAND ${ZELVO_UBINIZE} -o ${_fix_dir}/fixup.ubi -p 64KiB -m 1 -Q 1592594996 ${_fix_dir}/fixup.ini
    DEPENDS ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/gen_tree.py ${_fix_dir}/fixup.ini
    VERBATIM)
  # A NAND UBI image whose only volume holds nothing: the default file system's ground.
  file(WRITE ${_fix_dir}/empty_vol.ini
    "[data]\nmode=ubi\nvol_id=0\nvol_type=dynamic\nvol_name=data\nvol_size=1MiB\nvol_flags=autoresize\n")
  add_custom_command(OUTPUT ${_fix_dir}/empty_vol.ubi
    COMMAND ${ZELVO_UBINIZE} -o ${_fix_dir}/empty_vol.ubi -p 128KiB -m 2048 -s 2048 -Q 1592594996 ${_fix_dir}/empty_vol.ini
    DEPENDS ${_fix_dir}/empty_vol.ini
    VERBATIM)
  add_custom_target(zelvo_ubifs_fixup_image DEPENDS ${_fix_dir}/fixup.ubi ${_fix_dir}/empty_vol.ubi)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubifs_fixup_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBIFS_IMAGE_FIXUP="${_fix_dir}/fixup.ubi"
  UBIFS_IMAGE_EMPTY_VOLUME="${_fix_dir}/empty_vol.ubi")
