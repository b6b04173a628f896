// Sysfs start-up. The hierarchy and the "sysfs" type come with the kernfs
// node tree; until then there is nothing to register and start-up goes on.
#include <zelvo/sysfs.h>

int sysfs_start(void) { return 0; }
