/* Mount namespaces (fs/mnt_namespace.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/ns_common.h>

struct user_namespace;
struct fs_struct;

struct mnt_namespace {
	struct namespace_common ns;
	struct user_namespace *user_ns;
};

extern struct mnt_namespace init_mnt_ns;

/* The old namespace with a reference, or a new one with DUP_NEWNS: or an error pointer. */
struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *old_ns, struct user_namespace *user_ns, struct fs_struct *new_fs);
void put_mnt_ns(struct mnt_namespace *ns);
