# The C library's calendar, built with a 64-bit time_t apart from the
# kernel's headers, checks the date conversions.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/kernel/time_reference.cpp)
