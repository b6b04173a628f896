# Wraps kernel functions at link time: one program, one copy.
zelvo_test_link_static(${ZELVO_TEST_TARGET})
# The punt worker's plugs and submissions are seen as it makes them, and
# delays on the way back to user mode are measured instead of slept.
target_link_options(${ZELVO_TEST_TARGET} PRIVATE -Wl,--wrap=_Z14blk_start_plugP8blk_plug
  -Wl,--wrap=_Z15blk_finish_plugP8blk_plug -Wl,--wrap=_Z10submit_bioP3bio
  -Wl,--wrap=_Z18schedule_hrtimeoutPx12hrtimer_mode)
