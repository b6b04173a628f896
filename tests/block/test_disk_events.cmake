# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The media events' uevents are seen as the event code sends them.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z18kobject_uevent_envP7kobject14kobject_actionPPc)
