# The JFFS2 mount scan of a 16 MiB medium written by the independent
# mkfs.jffs2 (data stored as it is), once as made and once given summaries
# by the independent sumtool: bench_jffs2_scan.
find_program(ZELVO_BENCH_MKFS_JFFS2 mkfs.jffs2 PATHS /usr/sbin REQUIRED)
find_program(ZELVO_BENCH_SUMTOOL sumtool PATHS /usr/sbin REQUIRED)
set(_scan_dir ${CMAKE_BINARY_DIR}/bench/jffs2_scan)
add_custom_command(OUTPUT ${_scan_dir}/plain.img ${_scan_dir}/sum.img
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_scan_dir}/tree
  # 200 files of 64 KiB in no pattern: some 13 MiB of nodes.
  COMMAND python3 -c "import random,os; r=random.Random(5); [open(os.path.join('${_scan_dir}/tree','f%03d'%i),'wb').write(bytes(r.getrandbits(8) for _ in range(65536))) for i in range(200)]"
  COMMAND ${ZELVO_BENCH_MKFS_JFFS2} -b -e 0x10000 -p -m none -r ${_scan_dir}/tree -o ${_scan_dir}/plain.img
  COMMAND ${ZELVO_BENCH_SUMTOOL} -b -p -e 0x10000 -i ${_scan_dir}/plain.img -o ${_scan_dir}/sum.img
  VERBATIM)
add_custom_target(zelvo_bench_jffs2_scan_images DEPENDS ${_scan_dir}/plain.img)

zelvo_add_benchmark(bench_jffs2_scan
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_jffs2_scan.cpp
  LIBRARIES zelvo_bench_core_boot)
add_dependencies(bench_jffs2_scan zelvo_bench_jffs2_scan_images)
target_compile_definitions(bench_jffs2_scan PRIVATE JFFS2_SCAN_IMAGES="${_scan_dir}")
