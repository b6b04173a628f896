# An image of the independent mkfs.jffs2, given its eraseblock summaries by
# the independent sumtool (padded to whole blocks): what this system's summary reader must accept.
find_program(ZELVO_MKFS_JFFS2 mkfs.jffs2 PATHS /usr/sbin REQUIRED)
find_program(ZELVO_SUMTOOL sumtool PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/summary)
file(MAKE_DIRECTORY ${_dir}/tree/dir)
file(WRITE ${_dir}/tree/one "first file\n")
file(WRITE ${_dir}/tree/dir/two "second file, one level down\n")
# Stored uncompressed, enough to fill two blocks before the last.
string(REPEAT "a file longer than two eraseblocks\n" 4000 _long)
file(WRITE ${_dir}/tree/long "${_long}")
add_custom_command(OUTPUT ${_dir}/image.sum
  COMMAND ${ZELVO_MKFS_JFFS2} -b -e 0x10000 -m none -d ${_dir}/tree -o ${_dir}/image.jffs2
  COMMAND ${ZELVO_SUMTOOL} -b -p -e 0x10000 -i ${_dir}/image.jffs2 -o ${_dir}/image.sum
  VERBATIM)
add_custom_target(zelvo_jffs2_summary_image DEPENDS ${_dir}/image.sum)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_summary_image)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_SUMMARY_IMAGE="${_dir}/image.sum")
