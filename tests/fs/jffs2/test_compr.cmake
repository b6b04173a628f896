# A 4 KiB text chunk and its raw LZMA1 stream made by the independent xz
# (lc 0, lp 0, pb 0, 8 KiB dictionary: the properties of the lzma compressor).
find_program(ZELVO_XZ xz REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/fs/jffs2/compr)
set(_text "")
foreach(i RANGE 1 120)
  string(APPEND _text "line ${i}: a log-structured file system keeps every change as a node\n")
endforeach()
string(SUBSTRING "${_text}" 0 4096 _text)
file(WRITE ${_dir}/chunk.txt "${_text}")
add_custom_command(OUTPUT ${_dir}/chunk.lzma1
  COMMAND sh -c "${ZELVO_XZ} --format=raw --lzma1=lc=0,lp=0,pb=0,dict=8KiB -c ${_dir}/chunk.txt > ${_dir}/chunk.lzma1"
  DEPENDS ${_dir}/chunk.txt VERBATIM)
add_custom_target(zelvo_jffs2_compr_inputs DEPENDS ${_dir}/chunk.lzma1)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_jffs2_compr_inputs)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE JFFS2_CHUNK="${_dir}/chunk.txt"
  JFFS2_CHUNK_LZMA1="${_dir}/chunk.lzma1")
