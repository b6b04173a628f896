// The legacy RAM-disk words: physical start and size of the RAM disk.
#include <zelvo/initrd.h>

phys_addr_t initrd_phys_start;
unsigned long initrd_phys_size;
