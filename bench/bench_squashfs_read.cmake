# A 4 MiB file read through the page cache of a squashfs mount (a RAM disk
# holding an xz image mksquashfs made at build time) beside unsquashfs -cat
# of the same file, an independent reader: bench_squashfs_read. The mount
# stands on the whole kernel and the host tests' fixtures, built here as
# benchmarks build code (no sanitizers).
find_program(ZELVO_BENCH_MKSQUASHFS mksquashfs REQUIRED)
find_program(ZELVO_BENCH_UNSQUASHFS unsquashfs REQUIRED)
set(_sq ${CMAKE_BINARY_DIR}/bench/squashfs-read)
add_custom_command(OUTPUT ${_sq}/image.sqfs
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_sq}/tree
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_sq}/tree
  COMMAND python3 ${CMAKE_SOURCE_DIR}/bench/bench_squashfs_block.py ${_sq}/tree/file 4194304
  COMMAND ${ZELVO_BENCH_MKSQUASHFS} ${_sq}/tree ${_sq}/image.sqfs -comp xz -b 131072 -noappend -quiet -no-progress
    -all-root -no-xattrs
  DEPENDS ${CMAKE_SOURCE_DIR}/bench/bench_squashfs_block.py
  COMMENT "Making the squashfs read benchmark's image with mksquashfs"
  VERBATIM)
zelvo_add_benchmark(bench_squashfs_read
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_squashfs_read.cpp ${_sq}/image.sqfs
  LIBRARIES zelvo_bench_test_support)
target_include_directories(bench_squashfs_read PRIVATE ${CMAKE_SOURCE_DIR}/fs/squashfs)
target_compile_definitions(bench_squashfs_read PRIVATE ZELVO_SQUASHFS_READ_IMAGE="${_sq}/image.sqfs"
  ZELVO_SQUASHFS_READ_FILE="${_sq}/tree/file" ZELVO_UNSQUASHFS="${ZELVO_BENCH_UNSQUASHFS}")
