// Timer file descriptors. Until the file layer can create them none exist,
// so a change of the wall clock has no one to tell.
#include <zelvo/timerfd.h>

void timerfd_clock_changed(void) {}
