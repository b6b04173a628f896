// Throttling of block I/O by control group. No group limits I/O yet, so no
// bio is ever held back and a dying disk has none to cancel.
#include <zelvo/blkdev.h>

void blk_throtl_cancel_bios(struct gendisk *disk) { (void)disk; }

// No policy keeps per-disk state yet: nothing to enable.
void blk_throtl_register(struct gendisk *disk) { (void)disk; }
