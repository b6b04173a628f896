# The RTC class's calendar conversions beside the C library's gmtime_r and
# timegm with a 64-bit time_t (from the test's file of its own, compiled
# apart from the kernel's headers): bench_rtc_lib.

zelvo_add_benchmark(bench_rtc_lib
  SOURCES ${CMAKE_SOURCE_DIR}/bench/bench_rtc_lib.cpp ${CMAKE_SOURCE_DIR}/tests/drivers/rtc/libc_time.cpp
  LIBRARIES zelvo_bench_kernel_all)
target_include_directories(bench_rtc_lib PRIVATE ${ZELVO_INCLUDE_DIRS} ${CMAKE_SOURCE_DIR}/tests/drivers/rtc)
target_compile_definitions(bench_rtc_lib PRIVATE ZELVO_HOST_BUILD=1 __KERNEL__=1)
set_source_files_properties(${CMAKE_SOURCE_DIR}/tests/drivers/rtc/libc_time.cpp TARGET_DIRECTORY bench_rtc_lib
  PROPERTIES COMPILE_DEFINITIONS "_TIME_BITS=64;_FILE_OFFSET_BITS=64")
