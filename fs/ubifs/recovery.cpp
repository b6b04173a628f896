/*
 * Recovery. Not yet built: a master area whose copies disagree or are
 * damaged cannot be repaired, so such a volume is refused as corrupt.
 */
#include "misc.h"

int ubifs_recover_master_node(struct ubifs_info *c)
{
	ubifs_err(c, "master node copies disagree or are damaged; recovery is not available");
	return -EUCLEAN;
}
