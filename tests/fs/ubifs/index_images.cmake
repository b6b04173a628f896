# An empty file system (the independent mkfs.ubifs without a root tree:
# only the root directory's inode) for NOR, fanout 8, ubinized into
# volume 0 "rootfs"; with the index image it is what the index change and
# commit tests load.
include(${CMAKE_CURRENT_LIST_DIR}/images.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/tnc_images.cmake)
set(_empty_dir ${CMAKE_BINARY_DIR}/tests/fs/ubifs/empty_image)
if(NOT TARGET zelvo_ubifs_empty_image)
  file(WRITE ${_empty_dir}/empty.ini
    "[rootfs]\nmode=ubi\nimage=${_empty_dir}/empty.ubifs\nvol_id=0\nvol_type=dynamic\n"
    "vol_name=rootfs\nvol_flags=autoresize\n")
  add_custom_command(OUTPUT ${_empty_dir}/empty.ubi ${_empty_dir}/empty.ubifs
    COMMAND ${ZELVO_MKFS_UBIFS} -f 8 -m 1 -e 65408 -c 64 -o ${_empty_dir}/empty.ubifs
    COMMAND ${ZELVO_UBINIZE} -o ${_empty_dir}/empty.ubi -p 64KiB -m 1 -Q 1592594996 ${_empty_dir}/empty.ini
    DEPENDS ${_empty_dir}/empty.ini
    VERBATIM)
  add_custom_target(zelvo_ubifs_empty_image DEPENDS ${_empty_dir}/empty.ubi)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubifs_empty_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBIFS_IMAGE_EMPTY="${_empty_dir}/empty.ubi")
