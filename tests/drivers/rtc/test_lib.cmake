# The random conversions compare with the C library's 64-bit time_t, from a
# file of their own: the kernel's headers define off_t otherwise.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/drivers/rtc/libc_time.cpp)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/drivers/rtc/libc_time.cpp PROPERTIES
  COMPILE_DEFINITIONS "_TIME_BITS=64;_FILE_OFFSET_BITS=64")
