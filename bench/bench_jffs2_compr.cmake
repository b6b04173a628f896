# JFFS2's compressors on 4 KiB pages (rtime, and lzma through the LZMA SDK),
# beside liblzma's raw LZMA1 decoder (decoders only in the dependency build,
# zelvo_bench_xz of bench.cmake): bench_jffs2_compr. The SDK is built here as
# benchmarks build code.
add_library(zelvo_bench_lzmasdk STATIC ${_sdk_sources})
set_target_properties(zelvo_bench_lzmasdk PROPERTIES C_STANDARD 11 C_EXTENSIONS ON
  COMPILE_OPTIONS "${ZELVO_BENCH_BASE};-O2;-w")
target_include_directories(zelvo_bench_lzmasdk PRIVATE ${_sdk_src})
target_compile_definitions(zelvo_bench_lzmasdk PRIVATE _7ZIP_ST)

# The kernel library holds the lzma compressor, which calls the SDK.
target_link_libraries(zelvo_bench_kernel_all PUBLIC zelvo_bench_lzmasdk)

zelvo_add_benchmark(bench_jffs2_compr
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_jffs2_compr.cpp
  LIBRARIES zelvo_bench_core_boot zelvo_bench_xz)
target_include_directories(bench_jffs2_compr PRIVATE ${ZELVO_DEPS_VIEW}/xz)
target_compile_definitions(bench_jffs2_compr PRIVATE LZMA_API_STATIC)
