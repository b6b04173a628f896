# A big-endian image written by the independent mkfs.jffs2 (zlib off, so
# that the compressors this system has make its compressed nodes) from a
# small tree: a file, a symbolic link, a directory and a text that rtime
# shrinks.
find_program(ZELVO_MKFS_JFFS2 mkfs.jffs2 PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/nodes)
file(MAKE_DIRECTORY ${_dir}/tree/sub)
file(WRITE ${_dir}/tree/hello "hello from flash\n")
string(REPEAT "abcabcabcabc flash node " 100 _text)
file(WRITE ${_dir}/tree/sub/text "${_text}")
add_custom_command(OUTPUT ${_dir}/image.jffs2
  COMMAND ${CMAKE_COMMAND} -E create_symlink hello ${_dir}/tree/link
  COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -x zlib -d ${_dir}/tree -o ${_dir}/image.jffs2
  VERBATIM)
add_custom_target(zelvo_jffs2_nodes_image DEPENDS ${_dir}/image.jffs2)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_nodes_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_IMAGE="${_dir}/image.jffs2"
  JFFS2_TEXT="${_dir}/tree/sub/text")
