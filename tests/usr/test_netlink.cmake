# The runtime's netlink helper, compiled for the host as the C it is.
target_sources(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/usr/lib/netlink.c)
target_include_directories(${ZELVO_TEST_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/usr/include)
