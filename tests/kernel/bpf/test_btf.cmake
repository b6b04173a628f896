# Blobs from an independent producer: the C sources under btf/ compiled
# for the little-endian BPF target with debug types, their .BTF section
# dumped. Without the tools the tests that need them are skipped.
find_program(ZELVO_BPF_CLANG NAMES clang-14 clang)
find_program(ZELVO_OBJCOPY14 NAMES llvm-objcopy-14)
if(ZELVO_BPF_CLANG AND ZELVO_OBJCOPY14)
  set(_btf_out ${CMAKE_CURRENT_BINARY_DIR}/btf_blobs)
  file(GLOB _btf_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/btf/*.c)
  set(_btf_blobs)
  foreach(src IN LISTS _btf_srcs)
    get_filename_component(_n ${src} NAME_WE)
    add_custom_command(OUTPUT ${_btf_out}/${_n}.btf
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_btf_out}
      COMMAND ${ZELVO_BPF_CLANG} -target bpfel -g -O2 -c ${src} -o ${_btf_out}/${_n}.o
      COMMAND ${ZELVO_OBJCOPY14} --dump-section .BTF=${_btf_out}/${_n}.btf ${_btf_out}/${_n}.o
      DEPENDS ${src} VERBATIM)
    list(APPEND _btf_blobs ${_btf_out}/${_n}.btf)
  endforeach()
  add_custom_target(${ZELVO_TEST_TARGET}_blobs DEPENDS ${_btf_blobs})
  add_dependencies(${ZELVO_TEST_TARGET} ${ZELVO_TEST_TARGET}_blobs)
  target_compile_definitions(${ZELVO_TEST_TARGET} PRIVATE ZELVO_BTF_BLOBS="${_btf_out}")
endif()
