# Program look-ups by descriptor, program releases and the control-group
# ingress hook are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z21bpf_prog_get_type_devjib
  -Wl,--wrap=_Z13bpf_prog_freeP8bpf_prog
  -Wl,--wrap=_Z12bpf_prog_putP8bpf_prog
  -Wl,--wrap=_Z27__cgroup_bpf_run_filter_skbP4sockP7sk_buff22cgroup_bpf_attach_type)
