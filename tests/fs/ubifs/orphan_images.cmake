# An empty file system with two orphan LEBs (the independent mkfs.ubifs,
# NOR, fanout 8), ubinized into volume 0 "rootfs": the orphan tests need
# an area of more than one LEB.
include(${CMAKE_CURRENT_LIST_DIR}/index_images.cmake)
set(_orph_dir ${CMAKE_BINARY_DIR}/tests/fs/ubifs/orphan_image)
if(NOT TARGET zelvo_ubifs_orphan_image)
  file(WRITE ${_orph_dir}/orph.ini
    "[rootfs]\nmode=ubi\nimage=${_orph_dir}/orph.ubifs\nvol_id=0\nvol_type=dynamic\n"
    "vol_name=rootfs\nvol_flags=autoresize\n")
  add_custom_command(OUTPUT ${_orph_dir}/orph.ubi ${_orph_dir}/orph.ubifs
    COMMAND ${ZELVO_MKFS_UBIFS} -f 8 -m 1 -e 65408 -c 64 -p 2 -o ${_orph_dir}/orph.ubifs
    COMMAND ${ZELVO_UBINIZE} -o ${_orph_dir}/orph.ubi -p 64KiB -m 1 -Q 1592594996 ${_orph_dir}/orph.ini
    DEPENDS ${_orph_dir}/orph.ini
    VERBATIM)
  add_custom_target(zelvo_ubifs_orphan_image DEPENDS ${_orph_dir}/orph.ubi)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubifs_orphan_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBIFS_IMAGE_ORPH2="${_orph_dir}/orph.ubi")
