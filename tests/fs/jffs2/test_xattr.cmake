include(${CMAKE_CURRENT_LIST_DIR}/vfs_image.cmake)
# An image of the independent mkfs.jffs2 with the attributes and ACLs of a
# tree a generator made through setxattr (big-endian, 64 KiB blocks, zlib
# off); and an empty one with 128 KiB blocks, on which a node may be longer
# than the 16-bit value length can say. The same tree with a long file
# after it, given eraseblock summaries by the independent sumtool: the first
# block fills up and its summary lists the attribute and reference nodes.
find_program(ZELVO_SUMTOOL sumtool PATHS /usr/sbin REQUIRED)
set(_xdir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/xattr)
string(REPEAT "a file longer than two eraseblocks\n" 4000 _xlong)
file(WRITE ${_xdir}/zlong "${_xlong}")
if(NOT TARGET zelvo_jffs2_xattr_image)
  add_custom_command(OUTPUT ${_xdir}/image.jffs2 ${_xdir}/big_blocks.jffs2 ${_xdir}/summed.sum
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_xattr_tree.py ${_xdir}/tree
    COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -x zlib --with-xattr -q -r ${_xdir}/tree -o ${_xdir}/image.jffs2
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_xdir}/empty
    COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x20000 -x zlib -q -r ${_xdir}/empty -o ${_xdir}/big_blocks.jffs2
    COMMAND python3 ${CMAKE_CURRENT_LIST_DIR}/make_xattr_tree.py ${_xdir}/summed_tree
    COMMAND ${CMAKE_COMMAND} -E copy ${_xdir}/zlong ${_xdir}/summed_tree/zlong
    COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -m none -x zlib --with-xattr -q -r ${_xdir}/summed_tree
      -o ${_xdir}/summed.jffs2
    COMMAND ${ZELVO_SUMTOOL} -b -p -e 0x10000 -i ${_xdir}/summed.jffs2 -o ${_xdir}/summed.sum
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/make_xattr_tree.py
    VERBATIM)
  add_custom_target(zelvo_jffs2_xattr_image DEPENDS ${_xdir}/image.jffs2 ${_xdir}/big_blocks.jffs2 ${_xdir}/summed.sum)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_xattr_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_XATTR_IMAGE="${_xdir}/image.jffs2"
  JFFS2_BIG_BLOCKS_IMAGE="${_xdir}/big_blocks.jffs2" JFFS2_XATTR_SUM_IMAGE="${_xdir}/summed.sum")
