// The initial RAM file system's source: the RAM disk range handed over by
// the boot loader.
#include <zelvo/initrd.h>

unsigned long initrd_virt_start;
unsigned long initrd_virt_end;
int initrd_below_start_ok;
