# Images made by ubinize (run as a black box) for the attach and volume
# table tests: a dynamic volume 0 "rootfs" of 5 LEBs with the auto-resize
# flag holding 150000 bytes, and a static volume 1 "data" of 100000 bytes,
# for NOR flash (-m 1 -p 64KiB) and for NAND flash with 2048-byte pages
# and 512-byte sub-pages. The test program gets their paths.
find_program(ZELVO_UBINIZE ubinize PATHS /usr/sbin REQUIRED)
set(_dir ${CMAKE_BINARY_DIR}/tests/drivers/mtd/ubi/volumes)
if(NOT TARGET zelvo_ubi_volume_images)
  string(REPEAT "0123456789" 15000 _dyn)
  string(REPEAT "abcdefghij" 10000 _static)
  file(WRITE ${_dir}/rootfs.bin "${_dyn}")
  file(WRITE ${_dir}/data.bin "${_static}")
  # The NOR LEB is 65408 bytes: 5 LEBs of it.
  file(WRITE ${_dir}/ubi.ini
    "[rootfs]\nmode=ubi\nimage=${_dir}/rootfs.bin\nvol_id=0\nvol_type=dynamic\nvol_size=327040\n"
    "vol_name=rootfs\nvol_flags=autoresize\n"
    "[data]\nmode=ubi\nimage=${_dir}/data.bin\nvol_id=1\nvol_type=static\nvol_name=data\n")
  add_custom_command(OUTPUT ${_dir}/nor.ubi ${_dir}/nand.ubi
    COMMAND ${ZELVO_UBINIZE} -o ${_dir}/nor.ubi -m 1 -p 64KiB -Q 1592594996 ${_dir}/ubi.ini
    COMMAND ${ZELVO_UBINIZE} -o ${_dir}/nand.ubi -m 2048 -p 128KiB -s 512 -Q 1592594996 ${_dir}/ubi.ini
    DEPENDS ${_dir}/ubi.ini ${_dir}/rootfs.bin ${_dir}/data.bin
    VERBATIM)
  add_custom_target(zelvo_ubi_volume_images DEPENDS ${_dir}/nor.ubi ${_dir}/nand.ubi)
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_ubi_volume_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE UBI_VOLUMES_NOR="${_dir}/nor.ubi"
  UBI_VOLUMES_NAND="${_dir}/nand.ubi")
