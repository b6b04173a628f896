# The runtime's address formatter, compiled for the host as the C it is.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/usr/lib/inet_format.c)
target_include_directories(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/usr/include)
