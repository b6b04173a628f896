include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} mtdpart)

# Root-file-system images made by the real tools from one small tree: a
# squashfs, a big-endian JFFS2 image and a UBI image holding the squashfs.
find_program(ZELVO_MKSQUASHFS mksquashfs REQUIRED)
find_program(ZELVO_MKFS_JFFS2 mkfs.jffs2 PATHS /usr/sbin REQUIRED)
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/drivers/mtd/rootfs)
file(MAKE_DIRECTORY ${_dir}/tree)
file(WRITE ${_dir}/tree/hello "hello from flash\n")
file(WRITE ${_dir}/ubi.ini "[rootfs]\nmode=ubi\nimage=${_dir}/root.sqfs\nvol_id=0\nvol_type=static\nvol_name=rootfs\n")
add_custom_command(OUTPUT ${_dir}/root.sqfs ${_dir}/root.jffs2 ${_dir}/root.ubi
  COMMAND ${ZELVO_MKSQUASHFS} ${_dir}/tree ${_dir}/root.sqfs -noappend -quiet -no-progress -all-root -no-xattrs
  COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -d ${_dir}/tree -o ${_dir}/root.jffs2
  COMMAND ${ZELVO_UBINIZE} -o ${_dir}/root.ubi -p 65536 -m 1 ${_dir}/ubi.ini
  VERBATIM)
add_custom_target(zelvo_mtd_rootfs_images DEPENDS ${_dir}/root.sqfs ${_dir}/root.jffs2 ${_dir}/root.ubi)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_mtd_rootfs_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE ROOTFS_SQUASHFS="${_dir}/root.sqfs"
  ROOTFS_JFFS2="${_dir}/root.jffs2" ROOTFS_UBI="${_dir}/root.ubi")
