include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} leds)
# Wraps a kernel function at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The triggers' change uevents are seen as the trigger code sends them.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z18kobject_uevent_envP7kobject14kobject_actionPPc)
