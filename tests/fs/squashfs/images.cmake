# The squashfs test images, made at build time by mksquashfs from a small
# source tree (make-images.sh); every squashfs test program depends on them.
if(NOT TARGET zelvo_squashfs_test_images)
  find_program(ZELVO_MKSQUASHFS mksquashfs REQUIRED)
  set(ZELVO_SQUASHFS_IMAGE_DIR ${CMAKE_BINARY_DIR}/tests/squashfs-images)
  set(_names base plain owners b4096 b1m xattrs nofrag gzip dict75 bcj tree tree-plain tree-noexp longnames big)
  set(_images)
  foreach(_n IN LISTS _names)
    list(APPEND _images ${ZELVO_SQUASHFS_IMAGE_DIR}/${_n}.img)
  endforeach()
  set(_script ${CMAKE_SOURCE_DIR}/tests/fs/squashfs/make-images.sh)
  add_custom_command(OUTPUT ${_images}
    COMMAND sh ${_script} ${ZELVO_MKSQUASHFS} ${ZELVO_SQUASHFS_IMAGE_DIR}
    DEPENDS ${_script}
    COMMENT "Making the squashfs test images with mksquashfs"
    VERBATIM)
  add_custom_target(zelvo_squashfs_test_images DEPENDS ${_images})
endif()
add_dependencies(${ZELVO_TEST_TARGET} zelvo_squashfs_test_images)
target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE
  ZELVO_SQUASHFS_IMAGES="${CMAKE_BINARY_DIR}/tests/squashfs-images")
# The tests call into the file system's own parts.
target_include_directories(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/fs/squashfs)
