# Socket errors, egress programs and drops are watched at link time.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z16ipv6_local_errorP4sockiP6flowi6j
  -Wl,--wrap=_Z27__cgroup_bpf_run_filter_skbP4sockP7sk_buff22cgroup_bpf_attach_type
  -Wl,--wrap=_Z16kfree_skb_reasonP7sk_buff15skb_drop_reason)
