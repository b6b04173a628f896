// Id-mapped mounts: the ids a file system stores are shown, and created,
// through the maps of the user namespace a mount's mapping names. A mapping
// owned by the initial namespace, or by the file system's own, is the
// identity.
#include <zelvo/mnt_idmapping.h>
#include <zelvo/user_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Converts owner ids between the value a file system holds and the value seen through a mount, in
// both directions. The make_ functions go from inode to mount and serve the i_ helpers; the from_
// functions invert them and serve the mapped_ helpers, which start from the caller's credentials.
// An id with no mapping comes out as the invalid id. Mappings are reference counted, except this
// static one.
struct mnt_idmap nop_mnt_idmap = {
	.owner = &init_user_ns,
	.count = REFCOUNT_INIT(1),
};

static bool idmap_is_identity(const struct mnt_idmap *idmap, const struct user_namespace *fs_userns)
{
	return idmap->owner == &init_user_ns || idmap->owner == fs_userns;
}

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid)
{
	if (idmap_is_identity(idmap, fs_userns))
		return kuid;
	// With an initial-namespace file system and an owner mapping 0 to 100000, kuid 1000 gives uid
	// 1000 and then 101000.
	uid_t uid = fs_userns == &init_user_ns ? kuid : from_kuid(fs_userns, kuid);
	// Stop here, since (uid_t)-1 means fs_userns has no mapping for the id.
	if (uid == (uid_t)-1)
		return INVALID_VFSUID;
	return make_kuid(idmap->owner, uid);
}

vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid)
{
	if (idmap_is_identity(idmap, fs_userns))
		return kgid;
	gid_t gid = fs_userns == &init_user_ns ? kgid : from_kgid(fs_userns, kgid);
	if (gid == (gid_t)-1)
		return INVALID_VFSGID;
	return make_kgid(idmap->owner, gid);
}

kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid)
{
	if (idmap_is_identity(idmap, fs_userns))
		return vfsuid;
	// Undoes make_vfsuid in reverse order, owner first: 101000 becomes 1000 again.
	uid_t uid = from_kuid(idmap->owner, vfsuid);
	if (uid == (uid_t)-1)
		return INVALID_UID;
	if (fs_userns == &init_user_ns)
		return uid;
	return make_kuid(fs_userns, uid);
}

kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid)
{
	if (idmap_is_identity(idmap, fs_userns))
		return vfsgid;
	gid_t gid = from_kgid(idmap->owner, vfsgid);
	if (gid == (gid_t)-1)
		return INVALID_GID;
	if (fs_userns == &init_user_ns)
		return gid;
	return make_kgid(fs_userns, gid);
}

bool vfsgid_in_group_p(vfsgid_t vfsgid) { return in_group_p(vfsgid); }

// Failure is an ERR_PTR, not null. On success the caller owns the single reference, and the
// mapping pins mnt_userns until the last put.
struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns)
{
	struct mnt_idmap *idmap = (struct mnt_idmap *)kzalloc(sizeof(*idmap), GFP_KERNEL_ACCOUNT);
	if (!idmap)
		return (struct mnt_idmap *)ERR_PTR(-ENOMEM);
	idmap->owner = get_user_ns(mnt_userns);
	refcount_set(&idmap->count, 1);
	return idmap;
}

struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap)
{
	if (idmap != &nop_mnt_idmap)
		refcount_inc(&idmap->count);
	return idmap;
}

void mnt_idmap_put(struct mnt_idmap *idmap)
{
	if (idmap != &nop_mnt_idmap && refcount_dec_and_test(&idmap->count)) {
		// The namespace goes first because owner is read from the memory freed next.
		put_user_ns(idmap->owner);
		kfree(idmap);
	}
}

bool check_fsmapping(const struct mnt_idmap *idmap, const struct super_block *sb)
{
	return idmap->owner != sb->s_user_ns;
}

vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsuid(idmap, inode->i_super->s_user_ns, inode->i_owner_uid);
}

vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	return make_vfsgid(idmap, inode->i_super->s_user_ns, inode->i_owner_gid);
}

// Treats the caller's fsuid as a mount-side id, so 101000 would be stored as 1000.
kuid_t mapped_fsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns)
{
	return from_vfsuid(idmap, fs_userns, current_fsuid());
}

kgid_t mapped_fsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns)
{
	return from_vfsgid(idmap, fs_userns, current_fsgid());
}
