/*
 * Inode attribute flags: the on-flash flags of an inode, their images in
 * the generic inode flags the rest of the system tests and in the file
 * attributes user space reads and sets, and the file system's own ioctls.
 * Encryption is not built in, so every encryption request is refused.
 */
#include <zelvo/dcache.h>
#include <zelvo/fileattr.h>
#include <zelvo/fs.h>

#include "ubifs.h"

/* One on-flash flag with its generic and its file-attribute image (0: none). */
struct flag_image {
	int ubifs;
	unsigned int generic;
	u32 attr;
};

static const struct flag_image flag_images[] = {
	{UBIFS_COMPR_FL, 0, FS_COMPR_FL},
	{UBIFS_SYNC_FL, IFL_SYNC, FS_SYNC_FL},
	{UBIFS_IMMUTABLE_FL, IFL_IMMUTABLE, FS_IMMUTABLE_FL},
	{UBIFS_APPEND_FL, IFL_APPEND, FS_APPEND_FL},
	{UBIFS_DIRSYNC_FL, IFL_DIRSYNC, FS_DIRSYNC_FL},
	{UBIFS_XATTR_FL, 0, 0},
	{UBIFS_CRYPT_FL, IFL_ENCRYPTED, FS_ENCRYPT_FL},
};

/* The generic flags this file system owns; the others belong to the VFS. */
#define UBIFS_GENERIC_FLAGS (IFL_SYNC | IFL_APPEND | IFL_IMMUTABLE | IFL_DIRSYNC | IFL_ENCRYPTED)

void ubifs_set_inode_flags(struct inode *inode)
{
	int flags = ubifs_inode(inode)->flags;
	unsigned int generic = inode->i_attr_flags & ~UBIFS_GENERIC_FLAGS;

	for (const struct flag_image &f : flag_images)
		if (flags & f.ubifs)
			generic |= f.generic;
	inode->i_attr_flags = generic;
}

/* The file-attribute flags of on-flash flags. */
static u32 ubifs2attr(int flags)
{
	u32 attr = 0;

	for (const struct flag_image &f : flag_images)
		if (flags & f.ubifs)
			attr |= f.attr;
	return attr;
}

int ubifs_fileattr_get(struct dentry *dentry, struct fileattr *fa)
{
	if (d_is_special(dentry))
		return -ENOTTY;
	fileattr_fill_flags(fa, ubifs2attr(ubifs_inode(d_inode(dentry))->flags));
	return 0;
}

/* Encryption requests: policies, keys, their status and the nonce. */
#define UBIFS_IOC_SET_ENCRYPTION_POLICY 0x400C6613U
#define UBIFS_IOC_GET_ENCRYPTION_POLICY 0x800C6615U
#define UBIFS_IOC_GET_ENCRYPTION_POLICY_EX 0xC0096616U
#define UBIFS_IOC_ADD_ENCRYPTION_KEY 0xC0506617U
#define UBIFS_IOC_REMOVE_ENCRYPTION_KEY 0xC0406618U
#define UBIFS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS 0xC0406619U
#define UBIFS_IOC_GET_ENCRYPTION_KEY_STATUS 0xC080661AU
#define UBIFS_IOC_GET_ENCRYPTION_NONCE 0x4010661BU

long ubifs_ioctl(struct file *file, unsigned int cmd, unsigned long)
{
	switch (cmd) {
	case UBIFS_IOC_SET_ENCRYPTION_POLICY: {
		struct ubifs_info *c = (struct ubifs_info *)file_inode(file)->i_super->s_fs_info;

		return ubifs_enable_encryption(c);
	}
	case UBIFS_IOC_GET_ENCRYPTION_POLICY:
	case UBIFS_IOC_GET_ENCRYPTION_POLICY_EX:
	case UBIFS_IOC_ADD_ENCRYPTION_KEY:
	case UBIFS_IOC_REMOVE_ENCRYPTION_KEY:
	case UBIFS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS:
	case UBIFS_IOC_GET_ENCRYPTION_KEY_STATUS:
	case UBIFS_IOC_GET_ENCRYPTION_NONCE:
		return -EOPNOTSUPP;
	default:
		return -ENOTTY;
	}
}
