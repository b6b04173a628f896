include(${CMAKE_SOURCE_DIR}/tests/drivers/of/dtb.cmake)
zelvo_of_test_dtbs(${ZELVO_TEST_TARGET} extcon)
# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# Change uevents are seen as they are sent, and the page a sync renders
# into can be refused.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE
  -Wl,--wrap=_Z18kobject_uevent_envP7kobject14kobject_actionPPc
  -Wl,--wrap=_Z14kobject_ueventP7kobject14kobject_action
  -Wl,--wrap=_Z15get_zeroed_pagej
  -Wl,--wrap=_Z19__devres_alloc_nodePFvP6devicePvEjjiPKc
  -Wl,--wrap=_Z9__kmallocjj
  -Wl,--wrap=_Z9kasprintfjPKcz)
