# Wraps a kernel function at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# Traffic control's re-offload requests are recorded with the state of the indirect lock.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z23tcf_action_reoffload_cbPFiP10net_deviceP5QdiscPv13tc_setup_typeS3_S3_PFvP13flow_block_cbEES3_b)
