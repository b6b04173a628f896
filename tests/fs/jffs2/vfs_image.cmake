# The image the mount tests start from, made by the independent mkfs.jffs2
# (big-endian, 64 KiB blocks, zlib off, padded to 1 MiB): the root with two
# subdirectories, one of which has two of its own, a file, a symbolic link
# and, from a device table, the device node 8:1 (the tool writes device
# numbers in their 2-byte form only).
find_program(ZELVO_MKFS_JFFS2 mkfs.jffs2 PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/vfs)
if(NOT TARGET zelvo_jffs2_vfs_image)
  file(MAKE_DIRECTORY ${_dir}/tree/a/x ${_dir}/tree/a/y ${_dir}/tree/b)
  file(WRITE ${_dir}/tree/hello "hello from the mount\n")
  file(WRITE ${_dir}/devtable "/sda1 b 640 0 0 8 1 - - -\n")
  add_custom_command(OUTPUT ${_dir}/image.jffs2
    COMMAND ${CMAKE_COMMAND} -E create_symlink hello ${_dir}/tree/link
    COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -x zlib -q --pad=0x100000 -D ${_dir}/devtable -r ${_dir}/tree
      -o ${_dir}/image.jffs2
    VERBATIM)
  add_custom_target(zelvo_jffs2_vfs_image DEPENDS ${_dir}/image.jffs2)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_vfs_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_VFS_IMAGE="${_dir}/image.jffs2")
