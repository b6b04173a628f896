// Mounting the root file system. So far only the root device's number,
// which the architecture set-up chooses when the boot loader passed a RAM
// disk; the "root=" switch and the mount itself come with root mounting.
#include <zelvo/init.h>

u32 root_dev_number;
