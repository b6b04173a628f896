// The mount namespace: only the initial one until the mount tree makes
// others. Start-up (mnt_init) gives it the rootfs mount as its root.
#include <zelvo/mnt_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>

struct mnt_namespace init_mnt_ns = {
	.ns = {.ops = nullptr, .inum = 0, .count = {1}},
	.root = nullptr,
	.list = LIST_HEAD_INIT(init_mnt_ns.list),
	.ns_lock = {},
	.user_ns = &init_user_ns,
};

struct mnt_namespace *copy_mnt_ns(u64 flags, struct mnt_namespace *old_ns, struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	(void)user_ns;
	(void)new_fs;
	int err = ns_initial_share(&old_ns->ns, flags & DUP_NEWNS);
	return err ? (struct mnt_namespace *)ERR_PTR(err) : old_ns;
}

void put_mnt_ns(struct mnt_namespace *ns) { ns_initial_put(&ns->ns); }
