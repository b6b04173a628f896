# The byte allowances are checked against GMP's exact products (32-bit build).
find_library(ZELVO_GMP32 gmp PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_link_libraries(${ZELVO_TEST_TARGET} PRIVATE ${ZELVO_GMP32})
