// Namespace files: one shared dentry per namespace, made again after the
// last user went, the install race, the ioctls and their errors, the
// descriptors of related namespaces, and setns through namespace files
// and pidfds.
#include "ktest.h"
#include "support/knsfs.h"
#include "support/ksyscall.h"
#include <zelvo/proc_ns.h>
#include <zelvo/nsproxy.h>
#include <zelvo/utsname.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/sched/task.h>
#include <zelvo/syscalls.h>
#include <zelvo/pid.h>
#include <zelvo/dcache.h>
#include <zelvo/lockref.h>
#include <zelvo/fdtable.h>
#include <uapi/fcntl.h>

// Reaches namespaces through paths, descriptors, ioctls and pidfds, and checks that different
// routes to one namespace end at the same dentry. The link between them is the stashed field of
// the namespace: ns_get_path reuses the dentry found there or installs a new one, and the field is
// cleared when the last user goes. The namespaces are mostly those of the running task, so
// reference counts are compared with saved values and the task's own nsproxy is put back after
// each switch.
extern const struct namespace_ops uts_ns_ops;

namespace {

struct nsfs_test : nsfs_files_test {
	static std::string path_text(const struct path *p)
	{
		char buf[64];
		// The text lies somewhere inside buf, so it is copied into the returned string before the
		// buffer goes out of scope.
		char *s = d_path(p, buf, sizeof(buf));
		return IS_ERR(s) ? "error" : s;
	}
	static long ioctl(int fd, unsigned int cmd, unsigned long arg = 0)
	{
		return ksyscall(sys_ioctl, (unsigned long)fd, cmd, arg);
	}
};

} // namespace

TEST_F(nsfs_test, one_dentry_per_namespace_made_again_after_the_last_user)
{
	struct namespace_common *uts = &current->nsproxy->uts_ns->ns;
	int count = atomic_read(&uts->count);
	struct path a, b;

	ASSERT_EQ(ns_get_path(&a, current, &uts_ns_ops), 0);
	ASSERT_EQ(ns_get_path(&b, current, &uts_ns_ops), 0);
	EXPECT_EQ(a.dentry, b.dentry);
	EXPECT_EQ(uts->stashed, a.dentry);
	EXPECT_EQ(atomic_read(&uts->count), count + 1) << "the dentry holds one reference, whoever shares it";
	struct inode *inode = d_inode(a.dentry);
	EXPECT_EQ(inode->i_number, uts->inum);
	EXPECT_EQ(inode->i_mode, S_IFREG | 0444);
	EXPECT_TRUE(inode->i_attr_flags & IFL_IMMUTABLE);
	EXPECT_EQ(a.mnt->mnt_sb->s_magic, (unsigned long)NSFS_MAGIC);
	EXPECT_FALSE(a.mnt->mnt_sb->s_flags & SB_NOUSER);
	EXPECT_EQ(path_text(&a), "uts:[" + std::to_string(uts->inum) + "]");
	path_put(&b);
	path_put(&a);

	// Unused, it goes at once, and with it the namespace's reference.
	EXPECT_EQ(uts->stashed, nullptr);
	EXPECT_EQ(atomic_read(&uts->count), count);
	// The stash is empty, so a new dentry is built. Its text is the same as before because it
	// comes from the namespace's inum.
	ASSERT_EQ(ns_get_path(&a, current, &uts_ns_ops), 0);
	EXPECT_EQ(path_text(&a), "uts:[" + std::to_string(uts->inum) + "]");
	EXPECT_EQ(uts->stashed, a.dentry);
	path_put(&a);

	char name[32];
	struct namespace_common *mnt = &current->nsproxy->mnt_ns->ns;
	std::string want = "mnt:[" + std::to_string(mnt->inum) + "]";
	// The result is the length without the closing NUL. A ten-digit inum gives 16: five characters
	// before it, ten digits and the bracket.
	EXPECT_EQ(ns_get_name(name, sizeof(name), current, &mntns_operations), (int)want.size());
	EXPECT_EQ(std::string(name), want);
	EXPECT_EQ(ns_get_name(name, sizeof(name), current, &pid_ns_for_children_ops),
		  (int)("pid:[" + std::to_string(task_active_pid_ns(current)->ns.inum) + "]").size())
		<< "the second entry of a kind reports the kind";
}

namespace {
// The other side of the race: its dentry is in the stash, but cannot be
// taken while ours is made; after our retry it can.
struct race_state {
	struct dentry *winner;
	// The count before the race starts, put back on the second call so that the winner can be
	// shared again.
	int saved_count;
	int calls;
};
struct namespace_common *racing_get(void *data)
{
	auto *r = (race_state *)data;
	struct namespace_common *ns = uts_ns_ops.get(current);
	// A negative count marks the dentry as dead, so the first attempt cannot take it and builds
	// one of its own. It then finds the stash occupied, drops its dentry and starts over, which
	// leads to the second call.
	if (r->calls++ == 0)
		r->winner->d_lockref.count = -128;
	else
		r->winner->d_lockref.count = r->saved_count;
	return ns;
}
} // namespace

TEST_F(nsfs_test, losing_the_install_drops_our_dentry_and_shares_the_winner)
{
	struct namespace_common *uts = &current->nsproxy->uts_ns->ns;
	int count = atomic_read(&uts->count);
	struct path winner, ours;

	ASSERT_EQ(ns_get_path(&winner, current, &uts_ns_ops), 0);
	// Read while the winner's path is held, so the restored count includes that reference and the
	// later path_put balances.
	race_state r = {winner.dentry, d_count(winner.dentry), 0};
	ASSERT_EQ(ns_get_path_cb(&ours, racing_get, &r), 0);
	EXPECT_EQ(r.calls, 2) << "the lookup repeats after losing";
	EXPECT_EQ(ours.dentry, winner.dentry);
	EXPECT_EQ(uts->stashed, winner.dentry) << "the loser's dentry going leaves the winner's in place";
	EXPECT_EQ(atomic_read(&uts->count), count + 1) << "the loser's reference went with its dentry";
	path_put(&ours);
	path_put(&winner);
	EXPECT_EQ(atomic_read(&uts->count), count);
}

TEST_F(nsfs_test, ioctls_and_related_namespaces)
{
	int uts = open_ns(&uts_ns_ops);
	int userns = open_ns(&user_ns_ops);
	int pid = open_ns(&pid_ns_ops);
	EXPECT_TRUE(proc_ns_file(file_of(uts)));

	EXPECT_EQ(ioctl(uts, NS_GET_NSTYPE), (long)DUP_NEWUTS);
	EXPECT_EQ(ioctl(userns, NS_GET_NSTYPE), (long)DUP_NEWUSER);
	EXPECT_EQ(ioctl(uts, NS_GET_PARENT), -EINVAL) << "UTS namespaces have no parents";
	EXPECT_EQ(ioctl(pid, NS_GET_PARENT), -EPERM) << "the initial PID namespace has none visible";
	// Only user namespaces have an owner uid to report, so a UTS file is refused although the
	// address is good.
	EXPECT_EQ(ioctl(uts, NS_GET_OWNER_UID, (unsigned long)user(0)), -EINVAL);
	EXPECT_EQ(ioctl(uts, 0x2000b7ff), -ENOTTY);

	// The expected uid is 0, so the bytes are filled with something else first; otherwise memory
	// that was zero already would pass.
	put_user_bytes(0, std::string(4, '\xa5'));
	EXPECT_EQ(ioctl(userns, NS_GET_OWNER_UID, (unsigned long)user(0)), 0);
	u32 uid;
	memcpy(&uid, get_user_bytes(0, 4).data(), 4);
	EXPECT_EQ(uid, 0u);
	// TASK_SIZE is the first address past user space, so the copy to it has to fail.
	EXPECT_EQ(ioctl(userns, NS_GET_OWNER_UID, TASK_SIZE), -EFAULT);

	// The owner of the UTS namespace, as a new descriptor.
	long fd = ioctl(uts, NS_GET_USERNS);
	ASSERT_GE(fd, 0);
	struct file *f = file_of((int)fd);
	EXPECT_TRUE(proc_ns_file(f));
	EXPECT_EQ(get_proc_ns(file_inode(f)), &init_user_ns.ns);
	EXPECT_EQ(f->f_flags & O_ACCMODE, (unsigned int)O_RDONLY);
	EXPECT_TRUE(get_close_on_exec((unsigned int)fd));
	EXPECT_EQ(file_inode(f), file_inode(file_of(userns))) << "the same namespace's one dentry";
	EXPECT_EQ(ioctl(userns, NS_GET_USERNS), -EPERM) << "the initial user namespace's owner is out of sight";
	for (int d : {uts, userns, pid, (int)fd})
		EXPECT_EQ(close_fd((unsigned int)d), 0);
}

TEST_F(nsfs_test, setns_takes_namespace_files_and_pidfds)
{
	struct nsproxy *mine = current->nsproxy;
	int uts = open_ns(&uts_ns_ops);
	auto [rd, wr] = make_pipe();

	// Switching away drops the task's reference on its old nsproxy. The extra one keeps mine alive
	// and is handed back to the task by task_switch_nsproxy.
	refcount_inc(&mine->count);
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)uts, 0), 0);
	EXPECT_EQ(current->nsproxy->uts_ns, mine->uts_ns);
	task_switch_nsproxy(current, mine);
	// A flag of 0, as above, accepts a namespace file of whatever kind; a flag that is given has
	// to match the file.
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)uts, DUP_NEWPID), -EINVAL) << "a file of another kind";
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)rd, 0), -EINVAL) << "a pipe";
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)rd, DUP_NEWUTS), -EINVAL);
	EXPECT_EQ(close_fd((unsigned int)uts), 0);
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)uts, 0), -EBADF) << "a closed descriptor";
	EXPECT_EQ(current->nsproxy, mine);

	// A process in a UTS namespace of its own; we make ourselves a PID
	// namespace for our children, which the join replaces by its.
	bool go = false;
	struct task_struct *owner = ktest_task_create("owner", [&] {
		ASSERT_EQ(task_unshare(DUP_NEWUTS), 0);
		while (!READ_ONCE(go)) {
			// The state is set before go is read again. A wake-up that comes between this check
			// and schedule then makes the task runnable again and is not lost.
			set_current_state(TASK_INTERRUPTIBLE);
			if (READ_ONCE(go))
				break;
			schedule();
		}
		__set_current_state(TASK_RUNNING);
	});
	// Lets owner run until it sleeps, so the nsproxy read next is already the one it made for
	// itself.
	ktest_run_tasks();
	struct uts_namespace *theirs = owner->nsproxy->uts_ns;
	long pidfd = ksyscall(sys_pidfd_open, (unsigned long)task_pid_nr(owner), 0);
	ASSERT_GE(pidfd, 0);

	refcount_inc(&mine->count);
	// Without a PID namespace of our own, ours would equal owner's before the join and the check
	// after it would prove nothing.
	ASSERT_EQ(task_unshare(DUP_NEWPID), 0);
	EXPECT_NE(current->nsproxy->pid_ns_for_children, task_active_pid_ns(owner));
	EXPECT_EQ(ksyscall(sys_setns, (unsigned long)pidfd, DUP_NEWUTS | DUP_NEWPID), 0);
	EXPECT_EQ(current->nsproxy->uts_ns, theirs);
	EXPECT_EQ(current->nsproxy->pid_ns_for_children, task_active_pid_ns(owner));
	task_switch_nsproxy(current, mine);

	EXPECT_EQ(close_fd((unsigned int)pidfd), 0);
	EXPECT_EQ(close_fd((unsigned int)rd), 0);
	EXPECT_EQ(close_fd((unsigned int)wr), 0);
	// Set before the wake-up, because owner reads it again when it runs and would go back to sleep
	// on false.
	WRITE_ONCE(go, true);
	wake_up_process(owner);
	ktest_run_tasks();
	ktest_task_put(owner);
	rcu_test_end_grace_period();
}
