/*
 * Recovery. Not yet built: a master area whose copies disagree or are
 * damaged cannot be repaired, so such a volume is refused as corrupt; the
 * ends of the log and of the journal heads' last buds are scanned as they
 * are, so damage there fails the scan; no inode sizes are recorded.
 */
#include "misc.h"

int ubifs_recover_master_node(struct ubifs_info *c)
{
	ubifs_err(c, "master node copies disagree or are damaged; recovery is not available");
	return -EUCLEAN;
}

struct ubifs_scan_leb *ubifs_recover_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf, int)
{
	return ubifs_scan(c, lnum, offs, sbuf, 0);
}

struct ubifs_scan_leb *ubifs_recover_log_leb(struct ubifs_info *c, int lnum, int offs, void *sbuf)
{
	return ubifs_scan(c, lnum, offs, sbuf, 0);
}

int ubifs_recover_size_accum(struct ubifs_info *, union ubifs_key *, int, loff_t)
{
	return 0;
}
