/*
 * What the per-process /proc tests share: a booted VFS, /proc and
 * scheduler, processes that run as a given user until told to end, and
 * the stat and permission checks a reader meets. Include after the
 * system headers.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>
#include <algorithm>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "support/kmm.h"
#include <zelvo/stat.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/pid.h>
#include <zelvo/binfmts.h>
#include <uapi/stat.h>
#include <arch/mmu_context.h>
#include <arch/uaccess.h>
#include <zelvo/fs.h>
#include <zelvo/string.h>
#include "../../../fs/proc/internal.h"
#include "proc_env.h"
#include "../../kernel/cred_env.h"
#include "../../kernel/signal_env.h"

// The current process takes every id of uid (gid the same) and no capabilities.
static inline void pid_test_become(uid_t uid)
{
	struct cred *c = prepare_creds();
	c->uid = c->euid = c->suid = c->fsuid = make_kuid(&init_user_ns, uid);
	c->gid = c->egid = c->sgid = c->fsgid = make_kgid(&init_user_ns, uid);
	c->cap_effective = c->cap_permitted = c->cap_inheritable = c->cap_ambient = 0;
	commit_creds(c);
}

// A process of the boot task running as a user until finish; setup runs as it first.
struct pid_test_proc {
	struct task_struct *task = nullptr;
	pid_t pid = 0;
	bool done = false;

	void start(uid_t uid, std::function<void()> setup = nullptr, const char *name = "target")
	{
		task = proc_fork(
			[this, uid, setup] {
				pid_test_become(uid);
				if (setup)
					setup();
				user_wait(done);
			},
			SIGCHLD, name);
		get_task_struct(task);
		pid = task->pid;
		ktest_run_tasks();
	}
	std::string name() const { return std::to_string(pid); }
	std::string at(const std::string &rest) const { return name() + "/" + rest; }
	void finish()
	{
		if (!task)
			return;
		done = true;
		wake_up_process(task);
		ktest_run_tasks();
		put_task_struct(task);
		task = nullptr;
	}
	~pid_test_proc() { finish(); }
};

// A reader acting as uid:gid without capabilities for the guard's life.
struct pid_test_reader : as_user {
	pid_test_reader(uid_t uid, gid_t gid) : as_user(make_kuid(&init_user_ns, uid), make_kgid(&init_user_ns, gid), 0) {}
};

// stat of a name below the mount (links not followed): 0 or the error; the attributes in st.
static inline int pid_test_stat(struct vfsmount *mnt, const std::string &name, struct vfs_kstat *st = nullptr)
{
	struct vfs_kstat local;
	struct path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name.c_str(), 0, &path);
	if (err)
		return err;
	err = vfs_getattr(&path, st ? st : &local, STATX_BASIC_STATS, 0);
	path_put(&path);
	return err;
}

// The permission check of mask on a name below the mount.
static inline int pid_test_permission(struct vfsmount *mnt, const std::string &name, int mask)
{
	struct path path;
	int err = vfs_path_lookup(mnt->mnt_root, mnt, name.c_str(), 0, &path);
	if (err)
		return err;
	err = inode_permission(mnt_idmap(mnt), d_inode(path.dentry), mask);
	path_put(&path);
	return err;
}

static inline bool pid_test_has(const std::vector<std::string> &names, const std::string &name)
{
	return std::find(names.begin(), names.end(), name) != names.end();
}

// These files copy straight to and from the caller's memory: a user buffer.
// Call host_user_reset() before: the simulated user range holds the buffer.
constexpr unsigned long UBUF = 0x1000, UBUF_SIZE = 0x4000;

static inline std::string user_read(struct vfsmount *mnt, const std::string &name)
{
	struct file *file = proc_test_open(mnt, name.c_str(), O_RDONLY);
	if (IS_ERR(file))
		return "ERR " + std::to_string(PTR_ERR(file));
	std::string text;
	loff_t pos = 0;
	for (ssize_t n; (n = vfs_read(file, uptr<char>(UBUF), UBUF_SIZE, &pos)) != 0;) {
		if (n < 0) {
			text = "ERR " + std::to_string(n);
			break;
		}
		text.append(uptr<char>(UBUF), (size_t)n);
	}
	proc_test_close(file);
	return text;
}

static inline ssize_t user_write(struct vfsmount *mnt, const std::string &name, const std::string &text)
{
	struct file *file = proc_test_open(mnt, name.c_str(), O_WRONLY);
	if (IS_ERR(file))
		return PTR_ERR(file);
	memcpy(uptr<char>(UBUF), text.data(), text.size());
	loff_t pos = 0;
	ssize_t n = vfs_write(file, uptr<const char>(UBUF), text.size(), &pos);
	proc_test_close(file);
	return n;
}

struct pid_test : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	// Processes with address spaces of their own take hardware context ids.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		proc_test_boot();
		ktest_sched_boot();
	}
	void SetUp() override
	{
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override
	{
		ktest_run_tasks();
		if (!IS_ERR_OR_NULL(mnt))
			proc_test_umount(mnt);
	}
};
