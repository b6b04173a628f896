# zlib's CRC-32 is the independent reference for the header CRC: the
# host's zlib, whose header must win over the kernel's own copy.
find_library(ZELVO_LIBZ_I386 NAMES z PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
set_target_properties(${ZELVO_TEST_TARGET} PROPERTIES ZELVO_HOST_ZLIB ON)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_LIBZ_I386})

# Two images made by ubinize from one static volume of 100000 bytes: for
# NOR flash, and for NAND flash with 2048-byte pages and 512-byte sub-pages.
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/drivers/mtd/ubi)
string(REPEAT "0123456789" 10000 _data)
file(WRITE ${_dir}/volume.bin "${_data}")
file(WRITE ${_dir}/ubi.ini "[data]\nmode=ubi\nimage=${_dir}/volume.bin\nvol_id=0\nvol_type=static\nvol_name=data\n")
add_custom_command(OUTPUT ${_dir}/nor.ubi ${_dir}/nand.ubi
  COMMAND ${ZELVO_UBINIZE} -o ${_dir}/nor.ubi -m 1 -p 64KiB -Q 1592594996 ${_dir}/ubi.ini
  COMMAND ${ZELVO_UBINIZE} -o ${_dir}/nand.ubi -m 2048 -p 128KiB -s 512 -Q 1592594996 ${_dir}/ubi.ini
  DEPENDS ${_dir}/ubi.ini ${_dir}/volume.bin
  VERBATIM)
add_custom_target(zelvo_ubi_test_images DEPENDS ${_dir}/nor.ubi ${_dir}/nand.ubi)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubi_test_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBI_IMAGE_NOR="${_dir}/nor.ubi"
  UBI_IMAGE_NAND="${_dir}/nand.ubi")
