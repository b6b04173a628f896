/*
 * Id-mapped mounts (fs/mnt_idmapping.cpp): a mount shows, and creates, the
 * ids a file system stores through the id maps of a user namespace. The
 * static nop_mnt_idmap stands for no mapping and is never counted.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/uidgid.h>
#include <zelvo/refcount.h>

struct user_namespace;
struct super_block;

struct mnt_idmap {
	/* Whose id maps define the mapping; counted. */
	struct user_namespace *owner;
	refcount_t count;
};

extern struct mnt_idmap nop_mnt_idmap;

/* A kernel id as seen through a mount; 0xffffffff when it has no mapping. */
typedef kuid_t vfsuid_t;
typedef kgid_t vfsgid_t;
#define INVALID_VFSUID ((vfsuid_t)0xffffffffU)
#define INVALID_VFSGID ((vfsgid_t)0xffffffffU)

static inline bool vfsuid_valid(vfsuid_t uid) { return uid != INVALID_VFSUID; }
static inline bool vfsgid_valid(vfsgid_t gid) { return gid != INVALID_VFSGID; }
/* Whether a mount-side id is the kernel id given (never for an unmapped one). */
static inline bool vfsuid_eq_kuid(vfsuid_t vfsuid, kuid_t kuid) { return vfsuid_valid(vfsuid) && vfsuid == kuid; }
static inline bool vfsgid_eq_kgid(vfsgid_t vfsgid, kgid_t kgid) { return vfsgid_valid(vfsgid) && vfsgid == kgid; }

vfsuid_t make_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kuid_t kuid);
vfsgid_t make_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, kgid_t kgid);
kuid_t from_vfsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsuid_t vfsuid);
kgid_t from_vfsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns, vfsgid_t vfsgid);
/* Whether the caller's credentials hold the group, taken as a kernel gid. */
bool vfsgid_in_group_p(vfsgid_t vfsgid);

/* A counted mapping through ns's maps, or ERR_PTR(-ENOMEM). */
struct mnt_idmap *alloc_mnt_idmap(struct user_namespace *mnt_userns);
struct mnt_idmap *mnt_idmap_get(struct mnt_idmap *idmap);
void mnt_idmap_put(struct mnt_idmap *idmap);
/* False when the mapping's owner is the instance's own namespace: such a mapping is refused. */
bool check_fsmapping(const struct mnt_idmap *idmap, const struct super_block *sb);

struct inode;
/* The inode's owner and group as seen through a mount. */
vfsuid_t i_uid_into_vfsuid(struct mnt_idmap *idmap, const struct inode *inode);
vfsgid_t i_gid_into_vfsgid(struct mnt_idmap *idmap, const struct inode *inode);
/* The caller's file-system ids, stored through a mount into the instance. */
kuid_t mapped_fsuid(struct mnt_idmap *idmap, struct user_namespace *fs_userns);
kgid_t mapped_fsgid(struct mnt_idmap *idmap, struct user_namespace *fs_userns);
