# Images of the independent mkfs.jffs2 (big-endian, padded, zlib off), one
# given summaries by the independent sumtool, one without clean markers and
# one little-endian, from a tree with small, empty and multi-block files, a
# symbolic link and nested directories (the orphan test cuts off "a").
find_program(ZELVO_MKFS_JFFS2 mkfs.jffs2 PATHS /usr/sbin REQUIRED)
find_program(ZELVO_SUMTOOL sumtool PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/scan)
file(MAKE_DIRECTORY ${_dir}/tree/a/b/c ${_dir}/tree/x/sub ${_dir}/tree/y)
file(WRITE ${_dir}/tree/hello "hello from the mount scan\n")
file(WRITE ${_dir}/tree/empty "")
file(WRITE ${_dir}/tree/a/b/c/deep "three levels down\n")
file(WRITE ${_dir}/tree/x/sub/note "under x\n")
string(REPEAT "a text that rtime shrinks a little, a text " 300 _text)
file(WRITE ${_dir}/tree/text "${_text}")
# Letters in no pattern: stored nearly as they are, over more than two blocks.
string(RANDOM LENGTH 150000 RANDOM_SEED 7 _big)
file(WRITE ${_dir}/tree/big "${_big}")
set(_mkfs ${ZELVO_MKFS_JFFS2} -e 0x10000 -p -x zlib -r ${_dir}/tree)
add_custom_command(OUTPUT ${_dir}/plain.img ${_dir}/sum.img ${_dir}/nocm.img ${_dir}/le.img
  COMMAND ${CMAKE_COMMAND} -E create_symlink hello ${_dir}/tree/link
  COMMAND ${_mkfs} -b -o ${_dir}/plain.img
  COMMAND ${ZELVO_SUMTOOL} -b -p -e 0x10000 -i ${_dir}/plain.img -o ${_dir}/sum.img
  COMMAND ${_mkfs} -b -n -o ${_dir}/nocm.img
  COMMAND ${_mkfs} -l -o ${_dir}/le.img
  VERBATIM)
add_custom_target(zelvo_jffs2_scan_images DEPENDS ${_dir}/plain.img)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_scan_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_SCAN_DIR="${_dir}")
