include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} batteries)
# Allocation failures: the test fails chosen allocations of formatted names and managed records.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z27__kmalloc_node_track_callerjjim
  -Wl,--wrap=_Z12devm_kmallocP6devicejj)
