// Copy-up: lower objects are read-only through the overlay until copying
// them into the upper layer exists. An object that already lives in the
// upper layer needs no copy.
#include "overlay.h"

#include <zelvo/errno.h>

int ovl_copy_up_entry(struct dentry *dentry) { return ovl_upper_of(dentry) ? 0 : -EROFS; }

int ovl_copy_up_full(struct dentry *dentry)
{
	if (ovl_upper_of(dentry) && ovl_upper_has_data(d_inode(dentry)))
		return 0;
	return -EROFS;
}
