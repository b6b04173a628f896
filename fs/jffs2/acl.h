/*
 * POSIX ACLs of JFFS2 inodes, kept as extended attributes with the empty
 * name in the access and default name spaces. The value is a compact
 * big-endian form: a version word, then 4-byte entries for the owner,
 * owning group, mask and other, and 8-byte entries with an id for named
 * users and groups.
 */
#pragma once

#include <zelvo/types.h>

struct inode;
struct dentry;
struct mnt_idmap;
struct posix_acl;

#define JFFS2_ACL_VERSION 0x0001

struct jffs2_acl_header {
	__be32 a_version;
};

struct jffs2_acl_entry_short {
	__be16 e_tag;
	__be16 e_perm;
};

struct jffs2_acl_entry {
	__be16 e_tag;
	__be16 e_perm;
	__be32 e_id;
};

static_assert(sizeof(struct jffs2_acl_header) == 4);
static_assert(sizeof(struct jffs2_acl_entry_short) == 4);
static_assert(sizeof(struct jffs2_acl_entry) == 8);

/* The stored size of an ACL of count entries, and the count a stored size holds (-1: no ACL has it). */
static inline size_t jffs2_acl_size(int count)
{
	if (count <= 4)
		return sizeof(struct jffs2_acl_header) + count * sizeof(struct jffs2_acl_entry_short);
	return sizeof(struct jffs2_acl_header) + 4 * sizeof(struct jffs2_acl_entry_short) +
	       (count - 4) * sizeof(struct jffs2_acl_entry);
}

static inline int jffs2_acl_count(size_t size)
{
	size_t s;

	if (size < sizeof(struct jffs2_acl_header))
		return -1;
	size -= sizeof(struct jffs2_acl_header);
	if (size < 4 * sizeof(struct jffs2_acl_entry_short)) {
		if (size % sizeof(struct jffs2_acl_entry_short))
			return -1;
		return (int)(size / sizeof(struct jffs2_acl_entry_short));
	}
	s = size - 4 * sizeof(struct jffs2_acl_entry_short);
	if (s % sizeof(struct jffs2_acl_entry))
		return -1;
	return (int)(s / sizeof(struct jffs2_acl_entry)) + 4;
}

struct posix_acl *jffs2_acl_from_medium(const void *value, size_t size);
void *jffs2_acl_to_medium(const struct posix_acl *acl, size_t *size);
struct posix_acl *jffs2_get_acl(struct inode *inode, int type, bool rcu);
int jffs2_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
int __jffs2_set_acl(struct inode *inode, int xprefix, struct posix_acl *acl);
int jffs2_init_acl_pre(struct inode *dir_i, struct inode *inode, umode_t *i_mode);
int jffs2_init_acl_post(struct inode *inode);
