# The 32-bit vDSO image: assembled and linked as a shared object of its own
# (arch/powerpc/kernel/vdso/), which the kernel carries in five pages.
# zelvo_vdso32(<var>) sets <var> to the image's path; target zelvo_vdso32
# builds it. Used by the image and by the host tests that load it.
find_program(ZELVO_VDSO_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZELVO_VDSO_LD NAMES ld.lld ld.lld-14 REQUIRED)

function(zelvo_vdso32 out)
  set(_dir ${CMAKE_SOURCE_DIR}/arch/powerpc/kernel/vdso)
  set(_bin ${CMAKE_BINARY_DIR}/vdso)
  set(_so ${_bin}/vdso32.so)
  if(NOT TARGET zelvo_vdso32)
    add_custom_command(OUTPUT ${_so}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_bin}
      COMMAND ${ZELVO_VDSO_CLANG} --target=powerpc-unknown-none-elf -mcpu=e500 -msoft-float -D__ASSEMBLY__
        -I${CMAKE_SOURCE_DIR}/arch/powerpc/include -I${CMAKE_SOURCE_DIR}/include
        -c ${_dir}/vdso32.S -o ${_bin}/vdso32.o
      COMMAND ${ZELVO_VDSO_LD} -m elf32ppc -shared -T ${_dir}/vdso32.lds -soname=zelvo-vdso32.so.1
        --hash-style=both --no-undefined -z noexecstack --build-id=none -Bsymbolic
        ${_bin}/vdso32.o -o ${_so}
      DEPENDS ${_dir}/vdso32.S ${_dir}/vdso32.lds ${CMAKE_SOURCE_DIR}/arch/powerpc/include/arch/vdso.h
        ${CMAKE_SOURCE_DIR}/arch/powerpc/include/arch/ppc_asm.h
      VERBATIM)
    add_custom_target(zelvo_vdso32 DEPENDS ${_so})
  endif()
  set(${out} ${_so} PARENT_SCOPE)
endfunction()
