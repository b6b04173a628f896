# A squashfs data block through the file system's xz path (the bio's page
# segments, the xz glue over liblzma, a buffer actor) beside liblzma's
# one-shot buffer decoder: bench_squashfs_xz. liblzma is built here as the
# benchmarks build code (the tree's copy has the sanitizers); the block is
# made at build time by xz(1) from generated text and program-like bytes.
add_library(zelvo_bench_xz STATIC ${_xz_sources})
set_target_properties(zelvo_bench_xz PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-w")
target_include_directories(zelvo_bench_xz PRIVATE ${_deps_inc}/xz ${_xz_src}/liblzma/api
  ${_xz_src}/liblzma/common ${_xz_src}/liblzma/check ${_xz_src}/liblzma/lz ${_xz_src}/liblzma/rangecoder
  ${_xz_src}/liblzma/lzma ${_xz_src}/liblzma/delta ${_xz_src}/liblzma/simple ${_xz_src}/common)
target_compile_definitions(zelvo_bench_xz PRIVATE HAVE_CONFIG_H TUKLIB_SYMBOL_PREFIX=lzma_ LZMA_API_STATIC)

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
