# liblzo2, the independent decompressor the target compares with, reached
# through the LZO tests' wrapper (its names are the kernel's).
find_library(ZELVO_LIBLZO2_I386 NAMES lzo2 PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
target_sources(${ZELVO_FUZZ_TARGET} PRIVATE ${CMAKE_SOURCE_DIR}/tests/lib/lzo/lzo_ref.c)
target_link_libraries(${ZELVO_FUZZ_TARGET} PRIVATE ${ZELVO_LIBLZO2_I386})
