# Inputs made at build time by the independent tools: the board tree
# compiled by dtc, and the board source compressed by xz (two filter
# chains, and a CRC32 check), xz --format=lzma, gzip and zstd. The test decodes them and
# compares with the source.
find_program(ZELVO_DTC dtc REQUIRED)
find_program(ZELVO_XZ xz REQUIRED)
find_program(ZELVO_GZIP gzip REQUIRED)
find_program(ZELVO_ZSTD_CLI zstd REQUIRED)

set(_dts ${CMAKE_SOURCE_DIR}/arch/powerpc/boot/dts/qemu-mpc8544ds.dts)
set(_out ${CMAKE_BINARY_DIR}/tests/deps)
set(_inputs ${_out}/board.dtb ${_out}/board.dts.xz ${_out}/board.dts.ppc.xz ${_out}/board.dts.crc32.xz
  ${_out}/board.dts.lzma ${_out}/board.dts.gz ${_out}/board.dts.zst)
add_custom_command(OUTPUT ${_inputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_out}
  COMMAND ${ZELVO_DTC} -q -I dts -O dtb -o ${_out}/board.dtb ${_dts}
  COMMAND sh -c "'${ZELVO_XZ}' -c -6 --check=crc64 '${_dts}' > '${_out}/board.dts.xz'"
  COMMAND sh -c "'${ZELVO_XZ}' -c --check=sha256 --powerpc --lzma2=preset=6 '${_dts}' > '${_out}/board.dts.ppc.xz'"
  COMMAND sh -c "'${ZELVO_XZ}' -c -6 --check=crc32 '${_dts}' > '${_out}/board.dts.crc32.xz'"
  COMMAND sh -c "'${ZELVO_XZ}' -c --format=lzma -6 '${_dts}' > '${_out}/board.dts.lzma'"
  COMMAND sh -c "'${ZELVO_GZIP}' -c -9 -n '${_dts}' > '${_out}/board.dts.gz'"
  COMMAND sh -c "'${ZELVO_ZSTD_CLI}' -q -c -19 '${_dts}' > '${_out}/board.dts.zst'"
  DEPENDS ${_dts}
  COMMENT "Making the dependency test inputs with dtc, xz, gzip and zstd"
  VERBATIM)
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${_inputs})
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE
  ZELVO_DEPS_TEST_DIR="${_out}" ZELVO_BOARD_DTS="${_dts}")
