# The kernel image: 32-bit big-endian PowerPC e500, freestanding, soft-float.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(ZELVO_ARCH powerpc)

find_program(ZELVO_CLANGXX NAMES clang++ clang++-14 REQUIRED)
find_program(ZELVO_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZELVO_LD NAMES ld.lld ld.lld-14 REQUIRED)
set(CMAKE_C_COMPILER ${ZELVO_CLANG})
set(CMAKE_CXX_COMPILER ${ZELVO_CLANGXX})
set(CMAKE_ASM_COMPILER ${ZELVO_CLANG})
set(CMAKE_C_COMPILER_TARGET powerpc-unknown-none-elf)
set(CMAKE_CXX_COMPILER_TARGET powerpc-unknown-none-elf)
set(CMAKE_ASM_COMPILER_TARGET powerpc-unknown-none-elf)

set(_zelvo_target_flags "-mcpu=e500 -msoft-float -mno-altivec -fno-pic -fno-pie -fno-stack-protector -nostdlibinc")
set(CMAKE_C_FLAGS_INIT "${_zelvo_target_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_zelvo_target_flags}")
set(CMAKE_ASM_FLAGS_INIT "-mcpu=e500 -msoft-float")

# The compiler driver would hand target links to the host linker; compile
# checks must not try to link.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
