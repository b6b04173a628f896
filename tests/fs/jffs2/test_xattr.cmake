include(${CMAKE_CURRENT_LIST_DIR}/vfs_image.cmake)
# An image of the independent mkfs.jffs2 with the attributes and ACLs of a
# tree a generator made through setxattr (big-endian, 64 KiB blocks, zlib
# off); and an empty one with 128 KiB blocks, on which a node may be longer
# than the 16-bit value length can say.
set(_xdir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/xattr)
if(NOT TARGET zelvo_jffs2_xattr_image)
  add_custom_command(OUTPUT ${_xdir}/image.jffs2 ${_xdir}/big_blocks.jffs2
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_xattr_tree.py ${_xdir}/tree
    COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -x zlib --with-xattr -q -r ${_xdir}/tree -o ${_xdir}/image.jffs2
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_xdir}/empty
    COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x20000 -x zlib -q -r ${_xdir}/empty -o ${_xdir}/big_blocks.jffs2
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_xattr_tree.py
    VERBATIM)
  add_custom_target(zelvo_jffs2_xattr_image DEPENDS ${_xdir}/image.jffs2 ${_xdir}/big_blocks.jffs2)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_xattr_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_XATTR_IMAGE="${_xdir}/image.jffs2"
  JFFS2_BIG_BLOCKS_IMAGE="${_xdir}/big_blocks.jffs2")
