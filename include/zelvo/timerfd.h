/* Timer file descriptors (fs/timerfd.cpp). */
#pragma once

/* The wall clock was set: wakes the descriptors that asked to hear of it. */
void timerfd_clock_changed(void);
