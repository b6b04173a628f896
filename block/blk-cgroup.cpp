// Block control groups. Until groups throttle I/O, none is ever congested.
#include <zelvo/blk-cgroup.h>

bool blkcg_is_congested(void) { return false; }
