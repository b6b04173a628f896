// The operation tables of directories. Looking names up, listing and
// changing directories come with the directory operations; until then a
// directory answers attribute changes only.
#include <zelvo/fs.h>

#include "vfs.h"

const struct inode_operations jffs2_dir_inode_operations = {
	.setattr = jffs2_setattr,
	.set_acl = jffs2_set_acl,
};

const struct file_operations jffs2_dir_operations = {};
