# Program look-ups by descriptor and program releases are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z21bpf_prog_get_type_devjib
  -Wl,--wrap=_Z13bpf_prog_freeP8bpf_prog
  -Wl,--wrap=_Z12bpf_prog_putP8bpf_prog)
