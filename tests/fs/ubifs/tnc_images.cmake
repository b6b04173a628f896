# The index image: gen_tree.py's index tree made by the independent
# mkfs.ubifs (fanout 8, inode-number attributes on files) for NOR and
# ubinized into volume 0 "rootfs".
find_program(ZELVO_MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin REQUIRED)
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_tnc_dir ${CMAKE_BINARY_DIR}/tests/fs/ubifs/tnc_images)
set(_tnc_src ${CMAKE_SOURCE_DIR}/tests/fs/ubifs)
if(NOT TARGET zelvo_ubifs_tnc_images)
  file(WRITE ${_tnc_dir}/index.ini
    "[rootfs]\nmode=ubi\nimage=${_tnc_dir}/index.ubifs\nvol_id=0\nvol_type=dynamic\n"
    "vol_name=rootfs\nvol_flags=autoresize\n")
  add_custom_command(OUTPUT ${_tnc_dir}/index.ubi ${_tnc_dir}/index.ubifs
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_tnc_dir}/tree
    COMMAND python3 ${_tnc_src}/gen_tree.py ${_tnc_dir}/tree index
    COMMAND ${ZELVO_MKFS_UBIFS} -a -f 8 -m 1 -e 65408 -c 64 -r ${_tnc_dir}/tree -o ${_tnc_dir}/index.ubifs
    COMMAND ${ZELVO_UBINIZE} -o ${_tnc_dir}/index.ubi -p 64KiB -m 1 -Q 1592594996 ${_tnc_dir}/index.ini
    DEPENDS ${_tnc_src}/gen_tree.py ${_tnc_dir}/index.ini
    VERBATIM)
  add_custom_target(zelvo_ubifs_tnc_images DEPENDS ${_tnc_dir}/index.ubi)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubifs_tnc_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBIFS_IMAGE_INDEX="${_tnc_dir}/index.ubi")
