# A switch conduit is made by answering for the switch layer, on its way
# from the Ethernet code.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z21dev_is_switch_conduitPK10net_device)
