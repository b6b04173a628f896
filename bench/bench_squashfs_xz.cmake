# A squashfs data block through the file system's xz path (the bio's page
# segments, the xz glue over liblzma, a buffer actor) beside liblzma's
# one-shot buffer decoder (zelvo_bench_xz of bench.cmake): bench_squashfs_xz.
# The block is made at build time by xz(1) from generated text and
# program-like bytes.

find_program(ZELVO_BENCH_XZ_CLI xz REQUIRED)
set(_block ${CMAKE_BINARY_DIR}/bench/squashfs-block)
add_custom_command(OUTPUT ${_block}.xz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bench
  COMMAND python3 ${CMAKE_SOURCE_DIR}/bench/bench_squashfs_block.py ${_block}
  COMMAND sh -c "'${ZELVO_BENCH_XZ_CLI}' -c --check=crc32 --lzma2=preset=6,dict=128KiB '${_block}' > '${_block}.xz'"
  DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_squashfs_block.py
  COMMENT "Making the squashfs benchmark block with xz"
  VERBATIM)
zelvo_add_benchmark(bench_squashfs_xz
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_squashfs_xz.cpp ${_block}.xz
  LIBRARIES zelvo_bench_core_boot zelvo_bench_xz)
target_include_directories(bench_squashfs_xz PRIVATE ${CMAKE_SOURCE_DIR}/fs/squashfs ${ZELVO_DEPS_VIEW}/xz)
target_compile_definitions(bench_squashfs_xz PRIVATE ZELVO_SQUASHFS_BLOCK="${_block}")
