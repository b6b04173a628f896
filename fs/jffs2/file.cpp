// The operation tables of regular files, device and FIFO inodes, and
// symbolic links. Reading and writing file data come with the file
// operations; until then these inodes answer attribute changes, and a
// link gives its target.
#include <zelvo/fs.h>

#include "vfs.h"

const struct inode_operations jffs2_file_inode_operations = {
	.setattr = jffs2_setattr,
	.set_acl = jffs2_set_acl,
};

const struct file_operations jffs2_file_operations = {};

const struct address_space_operations jffs2_file_address_operations = {};

const struct inode_operations jffs2_symlink_inode_operations = {
	.get_link = simple_get_link,
	.setattr = jffs2_setattr,
	.set_acl = jffs2_set_acl,
};
