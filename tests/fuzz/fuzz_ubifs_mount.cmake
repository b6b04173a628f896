# The mounted volume: gen_tree.py's tree made by the independent
# mkfs.ubifs for NOR at its smallest size for that tree (20 LEBs, a log of
# 2), ubinized into volume 0 "rootfs".
find_program(ZELVO_MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin REQUIRED)
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_fm ${CMAKE_BINARY_DIR}/tests/fuzz/ubifs_mount)
file(WRITE ${_fm}/vol.ini
  "[rootfs]\nmode=ubi\nimage=${_fm}/vol.ubifs\nvol_id=0\nvol_type=dynamic\nvol_name=rootfs\nvol_flags=autoresize\n")
add_custom_command(OUTPUT ${_fm}/vol.ubi
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_fm}/tree
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/gen_tree.py ${_fm}/tree
  COMMAND ${ZELVO_MKFS_UBIFS} -m 1 -e 65408 -c 20 -l 2 -r ${_fm}/tree -o ${_fm}/vol.ubifs
  COMMAND ${ZELVO_UBINIZE} -o ${_fm}/vol.ubi -p 64KiB -m 1 -Q 1592594996 ${_fm}/vol.ini
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/gen_tree.py ${_fm}/vol.ini
  VERBATIM)
add_custom_target(zelvo_fuzz_ubifs_mount_image DEPENDS ${_fm}/vol.ubi)
add_dependencies(${ZELVO_FUZZ_TARGET} zelvo_fuzz_ubifs_mount_image)
target_compile_definitions(${ZELVO_FUZZ_TARGET} PRIVATE UBIFS_IMAGE_FUZZ_MOUNT="${_fm}/vol.ubi")
