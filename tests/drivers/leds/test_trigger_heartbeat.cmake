include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} leds)
# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The trigger's reboot and panic notifiers are seen as it registers them.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z24register_reboot_notifierP14notifier_block
  -Wl,--wrap=_Z30atomic_notifier_chain_registerP20atomic_notifier_headP14notifier_block)
