// Access control lists: the record, the per-inode cache, the attribute
// format, the mode conversions and the permission test. ACLs apply only on
// super blocks with SB_POSIXACL; the two attribute names reach this code
// from the extended attribute calls.
#include <zelvo/posix_acl.h>
#include <zelvo/xattr.h>
#include <zelvo/dcache.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <zelvo/capability.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/byteorder.h>
#include <zelvo/namei.h>
#include <zelvo/filelock.h>
#include <zelvo/fsnotify.h>
#include <zelvo/fs_struct.h>
#include <zelvo/bug.h>

/* ---- Records ---- */

void posix_acl_init(struct posix_acl *acl, u32 count)
{
	refcount_set(&acl->acl_refs, 1);
	acl->acl_count = count;
}

struct posix_acl *posix_acl_alloc(u32 count, gfp_t flags)
{
	auto *acl = (struct posix_acl *)kmalloc(sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry),
						flags);
	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

void posix_acl_release(struct posix_acl *acl)
{
	// Permission checks in RCU mode may still be reading it.
	if (acl && refcount_dec_and_test(&acl->acl_refs))
		kfree_rcu(acl, acl_rcu);
}

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	if (!acl)
		return nullptr;
	struct posix_acl *clone = posix_acl_alloc(acl->acl_count, flags);
	if (clone)
		memcpy(clone->acl_entries, acl->acl_entries, acl->acl_count * sizeof(struct posix_acl_entry));
	return clone;
}

struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);

	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->acl_entries[0] = {ACL_USER_OBJ, (u16)((mode & S_IRWXU) >> 6), ACL_UNDEFINED_ID};
	acl->acl_entries[1] = {ACL_GROUP_OBJ, (u16)((mode & S_IRWXG) >> 3), ACL_UNDEFINED_ID};
	acl->acl_entries[2] = {ACL_OTHER, (u16)(mode & S_IRWXO), ACL_UNDEFINED_ID};
	return acl;
}

int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	// The order states: 1 user-obj seen, 2 group-obj seen, 3 mask seen, 4 other seen.
	int state = 0, needs_mask = 0;

	if (!acl->acl_count)
		return -EINVAL;
	for (u32 i = 0; i < acl->acl_count; i++) {
		const struct posix_acl_entry *pa = &acl->acl_entries[i];

		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state != 0)
				return -EINVAL;
			state = 1;
			break;
		case ACL_USER:
			if (state != 1 || !kuid_has_mapping(user_ns, pa->e_id))
				return -EINVAL;
			needs_mask = 1;
			break;
		case ACL_GROUP_OBJ:
			if (state != 1)
				return -EINVAL;
			state = 2;
			break;
		case ACL_GROUP:
			if (state != 2 || !kgid_has_mapping(user_ns, pa->e_id))
				return -EINVAL;
			needs_mask = 1;
			break;
		case ACL_MASK:
			if (state != 2)
				return -EINVAL;
			state = 3;
			break;
		case ACL_OTHER:
			if (state != 2 && state != 3)
				return -EINVAL;
			if (state == 2 && needs_mask)
				return -EINVAL;
			state = 4;
			break;
		default:
			return -EINVAL;
		}
		if (state == 4 && i + 1 != acl->acl_count)
			return -EINVAL;
	}
	return state == 4 ? 0 : -EINVAL;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	umode_t mode = 0;
	int not_equiv = 0;

	if (!acl)
		return 0;
	for (u32 i = 0; i < acl->acl_count; i++) {
		const struct posix_acl_entry *pa = &acl->acl_entries[i];

		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (umode_t)((pa->e_perm & S_IRWXO) << 6);
			break;
		case ACL_GROUP_OBJ:
			mode |= (umode_t)((pa->e_perm & S_IRWXO) << 3);
			break;
		case ACL_OTHER:
			mode |= (umode_t)(pa->e_perm & S_IRWXO);
			break;
		case ACL_MASK:
			mode = (umode_t)((mode & ~S_IRWXG) | ((pa->e_perm & S_IRWXO) << 3));
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | mode);
	return not_equiv;
}

int posix_acl_update_mode(struct mnt_idmap *idmap, struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	int error = posix_acl_equiv_mode(*acl, &mode);

	if (error < 0)
		return error;
	// Fully said by the mode bits: nothing to store.
	if (error == 0)
		*acl = nullptr;
	if (!group_member_or_fsetid(idmap, inode, i_gid_into_vfsgid(idmap, inode)))
		mode &= ~S_ISGID;
	*mode_p = mode;
	return 0;
}

/* ---- The attribute format ---- */

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value, size_t size)
{
	const auto *header = (const struct posix_acl_xattr_header *)value;
	const auto *entry = (const struct posix_acl_xattr_entry *)(header + 1);

	if (!value || size < sizeof(*header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (le32_to_cpu(header->a_version) != ACL_XATTR_VERSION)
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	size -= sizeof(*header);
	if (size % sizeof(*entry))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	u32 count = (u32)(size / sizeof(*entry));
	if (!count)
		return nullptr;
	struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	for (u32 i = 0; i < count; i++, entry++) {
		struct posix_acl_entry *pa = &acl->acl_entries[i];

		pa->e_tag = (s16)le16_to_cpu(entry->e_tag);
		pa->e_perm = le16_to_cpu(entry->e_perm);
		pa->e_id = ACL_UNDEFINED_ID;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			break;
		case ACL_USER:
			pa->e_id = make_kuid(user_ns, le32_to_cpu(entry->e_id));
			if (!uid_valid(pa->e_id))
				goto fail;
			break;
		case ACL_GROUP:
			pa->e_id = make_kgid(user_ns, le32_to_cpu(entry->e_id));
			if (!gid_valid(pa->e_id))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

// Writes the value; with an id mapping, named ids are first seen through
// the mount before they are put into user_ns.
static int acl_encode(struct mnt_idmap *idmap, struct user_namespace *fs_userns, struct user_namespace *user_ns,
		      const struct posix_acl *acl, void *buffer, size_t size)
{
	size_t real = posix_acl_xattr_size(acl->acl_count);

	if (!buffer)
		return (int)real;
	if (size < real)
		return -ERANGE;
	auto *header = (struct posix_acl_xattr_header *)buffer;
	auto *entry = (struct posix_acl_xattr_entry *)(header + 1);
	header->a_version = cpu_to_le32(ACL_XATTR_VERSION);
	for (u32 i = 0; i < acl->acl_count; i++, entry++) {
		const struct posix_acl_entry *pa = &acl->acl_entries[i];
		u32 id = ACL_UNDEFINED_ID;

		if (pa->e_tag == ACL_USER)
			id = from_kuid(user_ns, idmap ? make_vfsuid(idmap, fs_userns, pa->e_id) : pa->e_id);
		else if (pa->e_tag == ACL_GROUP)
			id = from_kgid(user_ns, idmap ? make_vfsgid(idmap, fs_userns, pa->e_id) : pa->e_id);
		entry->e_tag = cpu_to_le16((u16)pa->e_tag);
		entry->e_perm = cpu_to_le16(pa->e_perm);
		entry->e_id = cpu_to_le32(id);
	}
	return (int)real;
}

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer, size_t size)
{
	return acl_encode(nullptr, nullptr, user_ns, acl, buffer, size);
}

/* ---- The per-inode cache ---- */

static struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS:
		return &inode->i_acl_access;
	case ACL_TYPE_DEFAULT:
		return &inode->i_acl_default;
	default:
		BUG();
	}
}

// Marks a read in progress by this task.
static struct posix_acl *acl_getter_sentinel(void) { return (struct posix_acl *)((unsigned long)current + 1); }

struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl;

	rcu_read_lock();
	for (;;) {
		acl = READ_ONCE(*p);
		// A count of 0 means it is being replaced and freed: read again.
		if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->acl_refs))
			break;
	}
	rcu_read_unlock();
	return acl;
}

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	struct posix_acl *acl = READ_ONCE(*acl_by_type(inode, type));

	if (acl == ACL_NEVER_CACHE_MARK && inode->i_op->get_inode_acl) {
		struct posix_acl *fresh = inode->i_op->get_inode_acl(inode, type, true);
		if (!IS_ERR(fresh))
			return fresh;
	}
	return acl;
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl *old = xchg(acl_by_type(inode, type), posix_acl_dup(acl));

	if (old && !is_uncached_acl(old))
		posix_acl_release(old);
}

void forget_cached_acl(struct inode *inode, int type)
{
	struct posix_acl *old = xchg(acl_by_type(inode, type), ACL_NOT_CACHED_MARK);

	if (old && !is_uncached_acl(old))
		posix_acl_release(old);
}

void forget_all_cached_acls(struct inode *inode)
{
	forget_cached_acl(inode, ACL_TYPE_ACCESS);
	forget_cached_acl(inode, ACL_TYPE_DEFAULT);
}

static struct posix_acl *get_acl_common(struct mnt_idmap *idmap, struct dentry *dentry, struct inode *inode,
					int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *sentinel = acl_getter_sentinel(), *acl;

	if (!(inode->i_super->s_flags & SB_POSIXACL))
		return nullptr;
	// Only the reader whose sentinel survives stores what it read.
	cmpxchg(p, ACL_NOT_CACHED_MARK, sentinel);
	if (dentry && inode->i_op->get_acl) {
		acl = inode->i_op->get_acl(idmap, dentry, type);
	} else if (inode->i_op->get_inode_acl) {
		acl = inode->i_op->get_inode_acl(inode, type, false);
	} else {
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	if (IS_ERR(acl)) {
		cmpxchg(p, sentinel, ACL_NOT_CACHED_MARK);
		return acl;
	}
	posix_acl_dup(acl);
	if (cmpxchg(p, sentinel, acl) != sentinel)
		posix_acl_release(acl);
	return acl;
}

struct posix_acl *get_inode_acl(struct inode *inode, int type)
{
	struct posix_acl *acl = get_cached_acl(inode, type);

	if (!is_uncached_acl(acl))
		return acl;
	return get_acl_common(&nop_mnt_idmap, nullptr, inode, type);
}

/* ---- Entry points ---- */

static int posix_acl_type(const char *name)
{
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS))
		return ACL_TYPE_ACCESS;
	if (!strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT))
		return ACL_TYPE_DEFAULT;
	return -1;
}

struct posix_acl *vfs_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	struct inode *inode = dentry->d_inode;
	int type = posix_acl_type(name);
	struct posix_acl *acl;

	if (type < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (!(inode->i_super->s_flags & SB_POSIXACL) || S_ISLNK(inode->i_mode))
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	acl = get_cached_acl(inode, type);
	if (is_uncached_acl(acl))
		acl = get_acl_common(idmap, dentry, inode, type);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENODATA);
	return acl;
}

int set_posix_acl(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl)
{
	struct inode *inode = dentry->d_inode;

	if (!(inode->i_super->s_flags & SB_POSIXACL) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(idmap, inode))
		return -EPERM;
	if (acl) {
		int error = posix_acl_valid(inode->i_super->s_user_ns, acl);
		if (error)
			return error;
	}
	return inode->i_op->set_acl(idmap, dentry, acl, type);
}

static int acl_set_locked(struct mnt_idmap *idmap, struct dentry *dentry, int type, struct posix_acl *acl)
{
	struct inode *inode = dentry->d_inode, *delegated_inode = nullptr;
	int error;

	for (;;) {
		inode_lock(inode);
		error = may_write_xattr(idmap, inode);
		if (!error)
			error = try_break_deleg(inode, &delegated_inode);
		if (!error)
			error = is_bad_inode(inode) ? -EIO : set_posix_acl(idmap, dentry, type, acl);
		if (!error)
			fsnotify_xattr(dentry);
		inode_unlock(inode);
		if (!delegated_inode)
			return error;
		error = break_deleg_wait(&delegated_inode);
		if (error)
			return error;
	}
}

int vfs_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, struct posix_acl *acl)
{
	int type = posix_acl_type(name);

	if (type < 0)
		return -EINVAL;
	if (acl) {
		struct user_namespace *fs_userns = dentry->d_inode->i_super->s_user_ns;

		// From the mount's view of ids into the file system's.
		for (u32 i = 0; i < acl->acl_count; i++) {
			struct posix_acl_entry *pa = &acl->acl_entries[i];
			if (pa->e_tag == ACL_USER)
				pa->e_id = from_vfsuid(idmap, fs_userns, pa->e_id);
			else if (pa->e_tag == ACL_GROUP)
				pa->e_id = from_vfsgid(idmap, fs_userns, pa->e_id);
		}
	}
	return acl_set_locked(idmap, dentry, type, acl);
}

int vfs_remove_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name)
{
	int type = posix_acl_type(name);

	if (type < 0)
		return -EINVAL;
	return acl_set_locked(idmap, dentry, type, nullptr);
}

int do_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, const void *value, size_t size)
{
	struct posix_acl *acl = nullptr;

	if (size) {
		acl = posix_acl_from_xattr(current_user_ns(), value, size);
		if (IS_ERR(acl))
			return (int)PTR_ERR(acl);
	}
	int error = vfs_set_acl(idmap, dentry, name, acl);
	posix_acl_release(acl);
	return error;
}

int do_get_acl(struct mnt_idmap *idmap, struct dentry *dentry, const char *name, void *value, size_t size)
{
	struct posix_acl *acl = vfs_get_acl(idmap, dentry, name);

	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	int ret = acl_encode(idmap, dentry->d_inode->i_super->s_user_ns, current_user_ns(), acl, size ? value : nullptr,
			     size);
	posix_acl_release(acl);
	return ret;
}

int posix_acl_listxattr(struct inode *inode, char **buffer, ssize_t *remaining_size)
{
	int error = 0;

	if (!(inode->i_super->s_flags & SB_POSIXACL))
		return 0;
	// A marker may hide an ACL not read yet: list the name.
	if (READ_ONCE(inode->i_acl_access))
		error = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_ACCESS);
	if (!error && READ_ONCE(inode->i_acl_default))
		error = xattr_list_one(buffer, remaining_size, XATTR_NAME_POSIX_ACL_DEFAULT);
	return error;
}

/* ---- Mode changes and creation ---- */

int __posix_acl_chmod(struct posix_acl **acl, gfp_t gfp, umode_t mode)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	int err = 0;

	if (!clone) {
		err = -ENOMEM;
		goto out;
	}
	for (u32 i = 0; i < clone->acl_count && !err; i++) {
		struct posix_acl_entry *pa = &clone->acl_entries[i];

		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (u16)((mode & S_IRWXU) >> 6);
			break;
		case ACL_USER:
		case ACL_GROUP:
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_MASK:
			mask_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm = (u16)(mode & S_IRWXO);
			break;
		default:
			err = -EIO;
		}
	}
	if (!err) {
		if (mask_obj)
			mask_obj->e_perm = (u16)((mode & S_IRWXG) >> 3);
		else if (group_obj)
			group_obj->e_perm = (u16)((mode & S_IRWXG) >> 3);
		else
			err = -EIO;
	}
	if (err) {
		posix_acl_release(clone);
		clone = nullptr;
	}
out:
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

int posix_acl_chmod(struct mnt_idmap *idmap, struct dentry *dentry, umode_t mode)
{
	struct inode *inode = dentry->d_inode;

	if (!(inode->i_super->s_flags & SB_POSIXACL))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	struct posix_acl *acl = get_inode_acl(inode, ACL_TYPE_ACCESS);
	if (!acl || acl == ERR_PTR(-EOPNOTSUPP))
		return 0;
	if (IS_ERR(acl))
		return (int)PTR_ERR(acl);
	int error = __posix_acl_chmod(&acl, GFP_KERNEL, mode);
	if (error)
		return error;
	error = inode->i_op->set_acl(idmap, dentry, acl, ACL_TYPE_ACCESS);
	posix_acl_release(acl);
	return error;
}

// Limits the inherited ACL and the mode by each other: 1 when the ACL says
// more than the mode bits can.
static int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;

	for (u32 i = 0; i < acl->acl_count; i++) {
		struct posix_acl_entry *pa = &acl->acl_entries[i];

		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm &= (u16)((mode >> 6) | ~S_IRWXO);
			mode &= (umode_t)((pa->e_perm << 6) | ~S_IRWXU);
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= (u16)(mode | ~S_IRWXO);
			mode &= (umode_t)(pa->e_perm | ~S_IRWXO);
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm &= (u16)((mode >> 3) | ~S_IRWXO);
	mode &= (umode_t)((g->e_perm << 3) | ~S_IRWXG);
	*mode_p = (umode_t)((*mode_p & ~S_IRWXUGO) | (mode & S_IRWXUGO));
	return not_equiv;
}

int __posix_acl_create(struct posix_acl **acl, gfp_t gfp, umode_t *mode_p)
{
	struct posix_acl *clone = posix_acl_clone(*acl, gfp);
	int err = -ENOMEM;

	if (clone) {
		err = posix_acl_create_masq(clone, mode_p);
		if (err < 0) {
			posix_acl_release(clone);
			clone = nullptr;
		}
	}
	posix_acl_release(*acl);
	*acl = clone;
	return err;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl, struct posix_acl **acl)
{
	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !(dir->i_super->s_flags & SB_POSIXACL))
		return 0;
	struct posix_acl *p = get_inode_acl(dir, ACL_TYPE_DEFAULT);
	if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
		*mode &= (umode_t)~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	struct posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	int ret = posix_acl_create_masq(clone, mode);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return ret;
	}
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	if (S_ISDIR(*mode))
		*default_acl = p;
	else
		posix_acl_release(p);
	return 0;
}

/* ---- The permission test ---- */

int posix_acl_permission(struct mnt_idmap *idmap, struct inode *inode, const struct posix_acl *acl, int want)
{
	struct user_namespace *fs_userns = inode->i_super->s_user_ns;
	const struct posix_acl_entry *pa, *end = acl->acl_entries + acl->acl_count;
	bool found = false;

	want &= PERM_READ | PERM_WRITE | PERM_EXEC;
	for (pa = acl->acl_entries; pa < end; pa++) {
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (vfsuid_eq_kuid(i_uid_into_vfsuid(idmap, inode), current_fsuid()))
				goto check_perm;
			break;
		case ACL_USER:
			if (vfsuid_eq_kuid(make_vfsuid(idmap, fs_userns, pa->e_id), current_fsuid()))
				goto mask;
			break;
		case ACL_GROUP_OBJ:
			if (vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode))) {
				found = true;
				if ((pa->e_perm & want) == want)
					goto mask;
			}
			break;
		case ACL_GROUP:
			if (vfsgid_in_group_p(make_vfsgid(idmap, fs_userns, pa->e_id))) {
				found = true;
				if ((pa->e_perm & want) == want)
					goto mask;
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			if (found)
				return -EACCES;
			goto check_perm;
		default:
			return -EIO;
		}
	}
	return -EIO;

mask:
	for (const struct posix_acl_entry *mask_obj = pa + 1; mask_obj < end; mask_obj++) {
		if (mask_obj->e_tag == ACL_MASK) {
			if ((pa->e_perm & mask_obj->e_perm & want) == want)
				return 0;
			return -EACCES;
		}
	}
check_perm:
	return (pa->e_perm & want) == want ? 0 : -EACCES;
}

/* ---- Memory file systems ---- */

int simple_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = dentry->d_inode;

	if (type == ACL_TYPE_ACCESS) {
		int error = posix_acl_update_mode(idmap, inode, &inode->i_mode, &acl);
		if (error)
			return error;
	}
	inode_set_ctime_current(inode);
	if (inode->i_super->s_flags & SB_I_VERSION)
		inode_maybe_inc_iversion(inode, true);
	set_cached_acl(inode, type, acl);
	return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);

	if (error)
		return error;
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}
