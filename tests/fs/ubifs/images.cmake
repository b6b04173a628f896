# Flash file system images made at build time by the independent
# mkfs.ubifs and ubinize (run as black boxes) from the tree gen_tree.py
# writes: one for NAND (2048-byte pages and sub-pages, 128 KiB
# eraseblocks) and one for NOR (64 KiB eraseblocks), and a NOR one whose
# room for 20000 LEBs needs the big properties-tree model; each in volume 0
# "rootfs" (dynamic, growing to the device). count_nodes.py records each
# image's node count from the format alone, for the scans to meet.
find_program(ZELVO_MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin REQUIRED)
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_ubifs_dir ${CMAKE_BINARY_DIR}/tests/fs/ubifs/images)
set(_ubifs_src ${CMAKE_SOURCE_DIR}/tests/fs/ubifs)
if(NOT TARGET zelvo_ubifs_images)
  foreach(_kind nand nor norbig)
    file(WRITE ${_ubifs_dir}/${_kind}.ini
      "[rootfs]\nmode=ubi\nimage=${_ubifs_dir}/${_kind}.ubifs\nvol_id=0\nvol_type=dynamic\n"
      "vol_name=rootfs\nvol_flags=autoresize\n")
  endforeach()
  add_custom_command(OUTPUT ${_ubifs_dir}/nand.ubi ${_ubifs_dir}/nor.ubi ${_ubifs_dir}/nand.ubifs
      ${_ubifs_dir}/nor.ubifs ${_ubifs_dir}/nand.count ${_ubifs_dir}/nor.count ${_ubifs_dir}/norbig.ubi
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${_ubifs_dir}/tree
    COMMAND python3 ${_ubifs_src}/gen_tree.py ${_ubifs_dir}/tree
    COMMAND ${ZELVO_MKFS_UBIFS} -m 2048 -e 126976 -c 256 -r ${_ubifs_dir}/tree -o ${_ubifs_dir}/nand.ubifs
    COMMAND ${ZELVO_MKFS_UBIFS} -m 1 -e 65408 -c 64 -r ${_ubifs_dir}/tree -o ${_ubifs_dir}/nor.ubifs
    COMMAND ${ZELVO_UBINIZE} -o ${_ubifs_dir}/nand.ubi -p 128KiB -m 2048 -s 2048 -Q 1592594996 ${_ubifs_dir}/nand.ini
    COMMAND ${ZELVO_UBINIZE} -o ${_ubifs_dir}/nor.ubi -p 64KiB -m 1 -Q 1592594996 ${_ubifs_dir}/nor.ini
    COMMAND ${ZELVO_MKFS_UBIFS} -m 1 -e 65408 -c 20000 -r ${_ubifs_dir}/tree -o ${_ubifs_dir}/norbig.ubifs
    COMMAND ${ZELVO_UBINIZE} -o ${_ubifs_dir}/norbig.ubi -p 64KiB -m 1 -Q 1592594996 ${_ubifs_dir}/norbig.ini
    COMMAND python3 ${_ubifs_src}/count_nodes.py ${_ubifs_dir}/nand.ubifs 126976 ${_ubifs_dir}/nand.count
    COMMAND python3 ${_ubifs_src}/count_nodes.py ${_ubifs_dir}/nor.ubifs 65408 ${_ubifs_dir}/nor.count
    DEPENDS ${_ubifs_src}/gen_tree.py ${_ubifs_src}/count_nodes.py ${_ubifs_dir}/nand.ini ${_ubifs_dir}/nor.ini
    VERBATIM)
  add_custom_target(zelvo_ubifs_images DEPENDS ${_ubifs_dir}/nand.ubi ${_ubifs_dir}/nor.ubi)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubifs_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBIFS_IMAGE_NAND="${_ubifs_dir}/nand.ubi"
  UBIFS_IMAGE_NOR="${_ubifs_dir}/nor.ubi" UBIFS_IMAGE_NOR_BIG="${_ubifs_dir}/norbig.ubi" UBIFS_COUNT_NAND="${_ubifs_dir}/nand.count"
  UBIFS_COUNT_NOR="${_ubifs_dir}/nor.count")
