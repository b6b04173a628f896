/* Mount namespaces (fs/mnt_namespace.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/wait.h>
#include <zelvo/ns_common.h>

struct user_namespace;
struct fs_struct;
struct mount;
struct ucounts;

struct mnt_namespace {
	struct namespace_common ns;
	/* The root mount of the tree. */
	struct mount *root;
	/* Every mount of the namespace (their mnt_list). */
	struct list_head list;
	spinlock_t ns_lock;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	/* Creation order; 0 marks an anonymous namespace. */
	u64 seq;
	/* Pollers of the mount listings. */
	struct wait_queue_head poll;
	/* The last value of the global mount event counter seen here. */
	u64 event;
	unsigned int mounts;
	unsigned int pending_mounts;
};

extern struct mnt_namespace init_mnt_ns;
struct vfsmount;
struct dentry;

/* A new namespace owned by user_ns (anonymous: no number, no inode): or an error pointer. */
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void free_mnt_ns(struct mnt_namespace *ns);
/* The boot namespace's number, pollers and inode number (start-up). */
void mnt_ns_boot_setup(struct mnt_namespace *ns);
static inline bool is_anon_ns(const struct mnt_namespace *ns) { return ns->seq == 0; }
static inline void get_mnt_ns(struct mnt_namespace *ns) { atomic_inc(&ns->ns.count); }
/* The last reference unmounts the whole tree lazily and frees the record. */
void put_mnt_ns(struct mnt_namespace *ns);
/* Unmounts a collected tree lazily, its children disconnected. */
void drop_collected_mounts(struct vfsmount *mnt);
/* The old namespace with a reference, or with DUP_NEWNS a copy of its tree: or an error pointer. */
struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *old_ns, struct user_namespace *user_ns, struct fs_struct *new_fs);
struct namespace_common *from_mnt_ns(struct mnt_namespace *ns);
/* The dentry of name inside the private tree of m, with an active super-block reference and s_umount held. */
struct dentry *mount_subtree(struct vfsmount *m, const char *name);
/* The caller's root is not the top of its namespace's root. */
bool current_chrooted(void);
extern const struct namespace_ops mntns_operations;
