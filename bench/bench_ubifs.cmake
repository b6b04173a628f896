# The flash file system's node CRC (the sealing of a largest data node,
# 4144 bytes) beside zlib's crc32 over the same bytes, and its block
# compressors (ubifs_compress over 4 KiB pages, ubifs_decompress over the
# data nodes of mkfs.ubifs images, one per compressor) beside liblzo2
# (through lzo_ref.c), the host's zlib and zstd's own calls: bench_ubifs.
find_library(ZELVO_BENCH_LIBZ NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_library(ZELVO_BENCH_LIBLZO2 NAMES lzo2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
find_program(ZELVO_MKFS_UBIFS mkfs.ubifs PATHS /usr/sbin REQUIRED)

# The images' data nodes are what the decompression runs over: the test
# tree, once per compressor, as mkfs.ubifs stores it (bare, no UBI).
set(_bench_ubifs_dir ${CMAKE_BINARY_DIR}/bench/ubifs_images)
set(_bench_ubifs_imgs)
foreach(_x lzo zlib zstd)
  list(APPEND _bench_ubifs_imgs ${_bench_ubifs_dir}/${_x}.ubifs)
endforeach()
add_custom_command(OUTPUT ${_bench_ubifs_imgs}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_bench_ubifs_dir}/tree
  COMMAND python3 ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/gen_tree.py ${_bench_ubifs_dir}/tree
  COMMAND ${ZELVO_MKFS_UBIFS} -x lzo -m 1 -e 65408 -c 64 -r ${_bench_ubifs_dir}/tree -o ${_bench_ubifs_dir}/lzo.ubifs
  COMMAND ${ZELVO_MKFS_UBIFS} -x zlib -m 1 -e 65408 -c 64 -r ${_bench_ubifs_dir}/tree -o ${_bench_ubifs_dir}/zlib.ubifs
  COMMAND ${ZELVO_MKFS_UBIFS} -x zstd -m 1 -e 65408 -c 64 -r ${_bench_ubifs_dir}/tree -o ${_bench_ubifs_dir}/zstd.ubifs
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/fs/ubifs/gen_tree.py
  VERBATIM)
add_custom_target(zelvo_bench_ubifs_images DEPENDS ${_bench_ubifs_imgs})

zelvo_add_benchmark(bench_ubifs
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_ubifs.cpp ${CMAKE_SOURCE_DIR}/tests/lib/lzo/lzo_ref.c
  LIBRARIES zelvo_bench_core_boot ${ZELVO_BENCH_LIBZ} ${ZELVO_BENCH_LIBLZO2})
add_dependencies(bench_ubifs zelvo_bench_ubifs_images)
target_include_directories(bench_ubifs PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/lzo)
target_compile_definitions(bench_ubifs PRIVATE BENCH_UBIFS_IMAGES="${_bench_ubifs_dir}")
set_target_properties(bench_ubifs PROPERTIES ZELVO_HOST_ZLIB ON)
