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

/* The old namespace with a reference, or a new one with DUP_NEWNS: or an error pointer. */
struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *old_ns, struct user_namespace *user_ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
