/*
 * Access control lists (fs/posix_acl.cpp): the in-memory record, the
 * per-inode cache, the little-endian attribute format user space speaks,
 * mode conversions, chmod and create masking and the permission test.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/rcupdate.h>
#include <zelvo/refcount.h>
#include <zelvo/fs.h>
#include <zelvo/mnt_idmapping.h>

/* Keeps an access control list in two layouts: a counted record in native byte order for kernel
   code, and a packed little-endian attribute value. posix_acl_from_xattr and posix_acl_to_xattr
   connect the two and take a user namespace, since the ids inside are relative to one. Records are
   shared by reference, so each posix_acl_dup of a non-null list needs its own posix_acl_release.
   The mode functions relate the entries to an inode's permission bits. */
struct dentry;
struct inode;
struct user_namespace;

/* Each tag is a separate bit, so a set of tags fits in one integer: ACL_USER | ACL_GROUP is 0x0a,
   the two tags whose entries carry an id. */
#define ACL_USER_OBJ 0x01
#define ACL_USER 0x02
#define ACL_GROUP_OBJ 0x04
#define ACL_GROUP 0x08
#define ACL_MASK 0x10
#define ACL_OTHER 0x20

/* The values match one octal digit of a file mode: read plus write is 6, and shifted left by 6 it
   is the owner's 0600. */
#define ACL_READ 0x04
#define ACL_WRITE 0x02
#define ACL_EXECUTE 0x01

#define ACL_TYPE_ACCESS 0x8000
#define ACL_TYPE_DEFAULT 0x4000

#define ACL_XATTR_VERSION 0x0002
#define ACL_UNDEFINED_ID ((u32)-1)

struct posix_acl_entry {
	s16 e_tag;
	u16 e_perm;
	u32 e_id; /* kuid_t for ACL_USER, kgid_t for ACL_GROUP */
};
static_assert(sizeof(struct posix_acl_entry) == 8);

/* The entries follow the header in the same allocation. sizeof(struct posix_acl) counts none of
   them, so an allocation must add 8 bytes per entry, and a plain struct assignment would leave
   them behind. */
struct posix_acl {
	refcount_t acl_refs;
	struct rcu_head acl_rcu;
	u32 acl_count;
	struct posix_acl_entry acl_entries[];
};

/* The attribute value: a header, then entries, all little-endian. */
struct posix_acl_xattr_header {
	__le32 a_version;
};
struct posix_acl_xattr_entry {
	__le16 e_tag;
	__le16 e_perm;
	__le32 e_id;
};
static_assert(sizeof(struct posix_acl_xattr_header) == 4);
static_assert(sizeof(struct posix_acl_xattr_entry) == 8);

/* Three entries, the owner, group and other of a plain mode, take 4 + 3 * 8 = 28 bytes. */
static inline size_t posix_acl_xattr_size(u32 count)
{
	return sizeof(struct posix_acl_xattr_header) + count * sizeof(struct posix_acl_xattr_entry);
}

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	/* Null passes through, so a missing ACL needs no test by the caller. For a real one the caller
	   must already have a valid reference, because a plain increment cannot revive a record whose
	   count has reached zero. */
	if (acl)
		refcount_inc(&acl->acl_refs);
	return acl;
}
/* Drops a reference; the last frees the ACL after an RCU grace period. */
void posix_acl_release(struct posix_acl *acl);

void posix_acl_init(struct posix_acl *acl, u32 count);
struct posix_acl *posix_acl_alloc(u32 count, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl);
struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size);
int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size);

struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
struct posix_acl *get_inode_acl(struct inode *inode, int type);

struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, struct posix_acl *acl);
int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name);
int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl);

int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode);
int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode);
int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl);
int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p);
/* 0, -EACCES, or -EIO for a malformed ACL. */
int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size);

int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size);
int do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size);

int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type);
int simple_acl_create(struct inode *dir, struct inode *inode);
