# C programs for the verifier, compiled by clang for the little-endian BPF
# target with 32-bit subregisters; their code sections are what the
# verifier test and benchmark load (target bpf_corpus, folder
# ZELVO_BPF_CORPUS_DIR).
include_guard(GLOBAL)
find_program(ZELVO_BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(ZELVO_LLVM_OBJCOPY NAMES llvm-objcopy llvm-objcopy-14 REQUIRED)
set(ZELVO_BPF_CORPUS_DIR ${CMAKE_BINARY_DIR}/bpf_corpus)
file(GLOB _bpf_corpus_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.c)
set(_bpf_corpus_outs)
foreach(_src IN LISTS _bpf_corpus_srcs)
  get_filename_component(_n ${_src} NAME_WE)
  add_custom_command(OUTPUT ${ZELVO_BPF_CORPUS_DIR}/${_n}.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ZELVO_BPF_CORPUS_DIR}
    COMMAND ${ZELVO_BPF_CLANG} -target bpfel -mcpu=v3 -O2 -c ${_src} -o ${ZELVO_BPF_CORPUS_DIR}/${_n}.o
    COMMAND ${ZELVO_LLVM_OBJCOPY} -O binary --only-section=.text ${ZELVO_BPF_CORPUS_DIR}/${_n}.o
      ${ZELVO_BPF_CORPUS_DIR}/${_n}.bin
    DEPENDS ${_src} ${CMAKE_CURRENT_LIST_DIR}/ctx.h VERBATIM)
  list(APPEND _bpf_corpus_outs ${ZELVO_BPF_CORPUS_DIR}/${_n}.bin)
endforeach()
add_custom_target(bpf_corpus DEPENDS ${_bpf_corpus_outs})
