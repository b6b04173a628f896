include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} partitions)

# A fixed-partitions node with 300 children, one sector each.
set(_dir ${CMAKE_BINARY_DIR}/tests/block/dtb)
set(_many ${_dir}/partitions_many.dts)
if(NOT EXISTS ${_many})
  set(_text "/dts-v1/;\n/ {\n#address-cells = <1>;\n#size-cells = <1>;\nmany {\ncompatible = \"fixed-partitions\";\n#address-cells = <1>;\n#size-cells = <1>;\n")
  foreach(i RANGE 0 299)
    math(EXPR _off "${i} * 512" OUTPUT_FORMAT HEXADECIMAL)
    string(APPEND _text "p@${i} {\nreg = <${_off} 0x200>;\n};\n")
  endforeach()
  file(WRITE ${_many} "${_text}};\n};\n")
endif()
add_custom_command(OUTPUT ${_dir}/partitions_many.dtb
  COMMAND ${ZELVO_DTC} -q -I dts -O dtb -o ${_dir}/partitions_many.dtb ${_many}
  DEPENDS ${_many} VERBATIM)
add_custom_target(zelvo_partitions_many_dtb DEPENDS ${_dir}/partitions_many.dtb)
add_dependencies(${ZELVO_TEST_TARGET} zelvo_partitions_many_dtb)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE DTB_PARTITIONS_MANY="${_dir}/partitions_many.dtb")

# Disk images written by sfdisk and sgdisk (tests/block/partition_images.sh).
find_program(ZELVO_SFDISK sfdisk PATHS /usr/sbin /sbin REQUIRED)
find_program(ZELVO_SGDISK sgdisk PATHS /usr/sbin /sbin REQUIRED)
set(_img_dir ${CMAKE_BINARY_DIR}/tests/block/partition_images)
set(_imgs)
foreach(_img mbr_chain gpt_named gpt_grown gpt_damaged)
  list(APPEND _imgs ${_img_dir}/${_img}.img)
endforeach()
add_custom_command(OUTPUT ${_imgs}
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/partition_images.sh ${_img_dir} ${ZELVO_SFDISK} ${ZELVO_SGDISK}
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/partition_images.sh VERBATIM)
add_custom_target(zelvo_partition_images DEPENDS ${_imgs})
add_dependencies(${ZELVO_TEST_TARGET} zelvo_partition_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE PARTITION_IMAGES="${_img_dir}")
