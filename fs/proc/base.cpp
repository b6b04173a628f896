// The per-process side of /proc: a directory per visible thread group and
// per thread, named from the process table at lookup and listing time and
// filled from fixed entry tables; the "hidepid" rules of the mount; magic
// links; and the "self" and "thread-self" links every mount gets.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/ipc_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/ns_common.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cred.h>
#include <zelvo/ptrace.h>
#include <zelvo/binfmts.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/fs_struct.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/proc_ns.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/stat.h>
#include <zelvo/fs_types.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/seq_file.h>
#include <zelvo/cgroup.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uio.h>
#include <zelvo/rcupdate.h>
#include <zelvo/wait.h>
#include <zelvo/dcache.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/delayed_call.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/gup.h>
#include <zelvo/mman.h>
#include <zelvo/oom.h>
#include <zelvo/swap.h>
#include <zelvo/kstrtox.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/bitops.h>
#include <zelvo/kernel.h>
#include <zelvo/cgroup_namespace.h>
#include <net/net_namespace.h>
#include <uapi/sysinfo.h>
#include <uapi/fs.h>

// Whether /proc/<pid>/mem may go past page protections ("proc_mem.force_override").
enum proc_mem_force {
	PROC_MEM_FORCE_ALWAYS,
	PROC_MEM_FORCE_PTRACE,
	PROC_MEM_FORCE_NEVER,
};
// Set once at boot through the switch below and read again on each read or write of a mem file in
// pid_mem_may_force, not at open.
int proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;

// Returns 0 even for a word that matches nothing; a missing argument is the one case that gives an
// error.
int proc_mem_force_override_setup(char *str)
{
	// The index of a word is stored as the setting, so this order has to match enum
	// proc_mem_force.
	static const char *const names[] = {"always", "ptrace", "never"};

	if (!str)
		return -EINVAL;
	// An unknown word keeps the setting the kernel was built with.
	for (unsigned int i = 0; i < ARRAY_SIZE(names); i++)
		if (!strcmp(str, names[i]))
			proc_mem_force_override = (int)i;
	return 0;
}
boot_switch(proc_mem_force_override, proc_mem_force_override_setup);

// Turns a directory name into a process number, or ~0U if it is not one. Names are not
// NUL-terminated for this purpose; len alone bounds the scan. An empty name is refused as well.
unsigned int proc_parse_number(const char *name, unsigned int len)
{
	unsigned int n = 0;

	// "0" is a number; "00" and "042" are not, so each process has one name.
	if (len == 0 || (len > 1 && name[0] == '0'))
		return ~0U;
	for (unsigned int i = 0; i < len; i++) {
		// Unsigned on purpose: a character below '0' wraps to a huge value, so the one test c > 9
		// catches both sides. For '/', 47 - 48 gives 4294967295.
		unsigned int c = (unsigned char)name[i] - '0';

		// The bound keeps the next step from overflowing and from reaching the error value: the
		// largest result is 429496727 * 10 + 9 = 4294967279, still below ~0U.
		if (c > 9 || n > 429496727)
			return ~0U;
		n = n * 10 + c;
	}
	return n;
}

/* ---- "self" and "thread-self" ---- */

static unsigned int self_inum, thread_self_inum;

// The text is worked out at each follow, from the task that follows it, so one shared inode serves
// all callers. The number is the one seen from the pid namespace of the mount, which may differ
// from the caller's own.
static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_super)->pid_ns;
	pid_t tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
	char *name;

	// Zero means the caller has no number in this mount's namespace, so there is no directory to
	// point at.
	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	// A lockless walk may not sleep for the buffer.
	name = (char *)kmalloc(11, dentry ? GFP_KERNEL : GFP_ATOMIC);
	// -ECHILD makes the lockless walk start again in the mode that may sleep, where the allocation
	// has a better chance; -ENOMEM is final. The 11 bytes hold ten digits and the NUL.
	if (!name)
		return (const char *)(dentry ? ERR_PTR(-ENOMEM) : ERR_PTR(-ECHILD));
	snprintf(name, 11, "%u", (unsigned int)tgid);
	// The buffer now belongs to the walker, which frees it through kfree_link when it has finished
	// with the text.
	set_delayed_call(done, kfree_link, name);
	return name;
}

// Like proc_self_get_link, but down to the thread: thread 105 of group 100 gets "100/task/105".
// The text is relative, so it resolves inside the same mount.
static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_super)->pid_ns;
	pid_t tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
	pid_t pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
	char *name;

	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
	// Two numbers of up to ten digits, the six characters of "/task/" and the NUL make 27, the
	// size that the snprintf below repeats as a literal. Change both together.
	name = (char *)kmalloc(10 + 6 + 10 + 1, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (!name)
		return (const char *)(dentry ? ERR_PTR(-ENOMEM) : ERR_PTR(-ECHILD));
	snprintf(name, 27, "%u/task/%u", (unsigned int)tgid, (unsigned int)pid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

static const struct inode_operations proc_self_inode_ops = {
	.get_link = proc_self_get_link,
};

static const struct inode_operations proc_thread_self_inode_ops = {
	.get_link = proc_thread_self_get_link,
};

// Makes one symbolic link in the root directory of a mount. The returned dentry carries a
// reference that the caller keeps; null means that the name or the inode could not be allocated.
static struct dentry *proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
				      const struct inode_operations *iops)
{
	struct inode *root_inode = d_inode(s->s_root);
	struct dentry *link;

	// Held across both steps, so the name is added while nobody else changes the root directory.
	inode_lock(root_inode);
	link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);

		if (inode) {
			// The number comes from the caller, who got it once at start-up, so the link has the
			// same inode number in every mount.
			inode->i_number = inum;
			inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_owner_uid = GLOBAL_ROOT_UID;
			inode->i_owner_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			d_add(link, inode);
		} else {
			// A name without an inode must not stay behind, so the dentry is given back and the
			// caller sees null.
			dput(link);
			link = nullptr;
		}
	}
	inode_unlock(root_inode);
	return link;
}

// Has to succeed before the root is listed: proc_root_pid_list takes the inode number of "self"
// from the dentry stored here without testing it.
int proc_setup_self(struct super_block *s)
{
	struct dentry *self = proc_setup_link(s, "self", self_inum, &proc_self_inode_ops);

	if (!self) {
		pr_err("proc_fill_super: can't allocate /proc/self\n");
		return -ENOMEM;
	}
	proc_sb_info(s)->proc_self = self;
	return 0;
}

// The same duty for "thread-self", whose dentry proc_root_pid_list also reads without a test.
int proc_setup_thread_self(struct super_block *s)
{
	struct dentry *thread_self = proc_setup_link(s, "thread-self", thread_self_inum, &proc_thread_self_inode_ops);

	if (!thread_self) {
		pr_err("proc_fill_super: can't allocate /proc/thread-self\n");
		return -ENOMEM;
	}
	proc_sb_info(s)->proc_thread_self = thread_self;
	return 0;
}

// Needed before the first mount is set up, because proc_setup_self copies the number into the
// inode of that mount.
void proc_self_init(void) { proc_alloc_inum(&self_inum); }

void proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }

/* ---- Per-process inodes ---- */

DEFINE_SPINLOCK(proc_pid_inodes_lock);

// Read with file-system credentials: what opening a file of the task may do.
#define PID_READ_FSCREDS (TRACE_ACCESS_READ | TRACE_ACCESS_FSCREDS)

// Reads the dumpable mode of the task's address space and the user namespace that owns it. Returns
// -1, and leaves *user_ns untouched, for a task with no address space.
static int pid_mm_dumpable(struct task_struct *task, struct user_namespace **user_ns)
{
	unsigned long flags;
	int dumpable = -1;

	// The address space is swapped only with interrupts off on this processor.
	local_irq_save(flags);
	struct mm_struct *mm = task->mm;
	if (mm) {
		dumpable = get_dumpable(mm);
		*user_ns = mm->user_ns;
	}
	local_irq_restore(flags);
	return dumpable;
}

// Decides who owns the /proc objects of a task. The answer starts as global root and is replaced
// by the task's effective ids only when nothing speaks against it, so each early return leaves
// root as the owner.
void pid_task_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid)
{
	struct user_namespace *user_ns = nullptr;

	*ruid = GLOBAL_ROOT_UID;
	*rgid = GLOBAL_ROOT_GID;
	if (task->flags & TASKF_KTHREAD)
		return;
	// The credentials may be replaced at any moment; the RCU section keeps this copy alive just
	// long enough to take both ids from the same one.
	rcu_read_lock();
	const struct cred *cred = __task_cred(task);
	kuid_t uid = cred->euid;
	kgid_t gid = cred->egid;
	rcu_read_unlock();

	// The directory itself stays listable by its owner; everything in a
	// set-id process belongs to root, so its memory cannot be read.
	if (mode != (S_IFDIR | 0555)) {
		// A mode of exactly S_IFDIR | 0555 skips this test. Any other mode comes here, including
		// the 0 that pid_inode_new passes and directories with narrower modes such as "fd" at
		// 0500.
		int dumpable = pid_mm_dumpable(task, &user_ns);

		// No address space, for example because the task is exiting: the owner stays root.
		if (dumpable < 0)
			return;
		// The owner becomes root of the namespace that the memory belongs to, so that a
		// container's root keeps access to its own processes. Where that namespace maps no id 0,
		// global root takes its place.
		if (dumpable != SUID_DUMP_USER) {
			uid = make_kuid(user_ns, 0);
			if (!uid_valid(uid))
				uid = GLOBAL_ROOT_UID;
			gid = make_kgid(user_ns, 0);
			if (!gid_valid(gid))
				gid = GLOBAL_ROOT_GID;
		}
	}
	*ruid = uid;
	*rgid = gid;
}

// Works out the owner again from the task's present state, since its credentials or dumpable mode
// may have changed after the inode was made. The inode's own mode decides whether the dumpable
// rule applies. Set-id bits are dropped along the way.
void pid_inode_refresh(struct task_struct *task, struct inode *inode)
{
	pid_task_owner(task, inode->i_mode, &inode->i_owner_uid, &inode->i_owner_gid);
	inode->i_mode &= ~(S_ISUID | S_ISGID);
}

static const struct inode_operations pid_default_inode_ops = {
	.setattr = pid_setattr,
};

// Makes the bare inode shared by directories, files and links of a task. It comes back with a
// default operations table and a provisional owner; callers fill in their own operations and then
// call pid_inode_refresh. Null means no memory or a task that has already lost its pid.
struct inode *pid_inode_new(struct super_block *sb, struct task_struct *task, umode_t mode)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	struct proc_inode_info *ei = PROC_I(inode);
	inode->i_mode = mode;
	// Process objects come and go too fast for the /proc number allocator.
	inode->i_number = get_next_ino();
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
	inode->i_op = &pid_default_inode_ops;
	// The inode holds the pid and not the task, so an open or cached entry does not keep a dead
	// process around. Later users must look the task up again and cope with finding none.
	ei->pid = get_task_pid(task, PIDTYPE_PID);
	// The task was released between being found and this point. Dropping the inode here undoes
	// new_inode.
	if (!ei->pid) {
		iput(inode);
		return nullptr;
	}
	// Mode 0 picks the strict rule, so until the refresh a task that is not dumpable has its inode
	// owned by root.
	pid_task_owner(task, 0, &inode->i_owner_uid, &inode->i_owner_gid);
	return inode;
}

// Puts the inode on the list that pid_flush_dentries walks. It needs ei->pid to be set already.
// pid_dir_instantiate is the one caller, so the list gets process and thread directories and not
// the entries inside them.
static void pid_inode_link(struct inode *inode)
{
	struct proc_inode_info *ei = PROC_I(inode);

	spin_lock(&proc_pid_inodes_lock);
	hlist_add_head_rcu(&ei->sibling_inodes, &ei->pid->proc_inodes);
	spin_unlock(&proc_pid_inodes_lock);
}

// Drops the cached directories of a pid in every mount at once. It hands over the lock that
// pid_inode_link takes, so additions and the flush exclude each other. A null pid is accepted and
// does nothing.
void pid_flush_dentries(struct pid *pid)
{
	if (pid)
		proc_invalidate_sibling_dentries(&pid->proc_inodes, &proc_pid_inodes_lock);
}

// Applies the mount's hiding rule to one task for the calling process. level is the setting from
// which the caller's kind of access is hidden: permission checks pass HIDEPID_NO_ACCESS, listing
// and getattr pass HIDEPID_INVISIBLE. A mount can therefore show a process in the listing and
// still refuse entry to its directory.
bool pid_visible_to(struct proc_mount_info *fs_info, struct task_struct *task, int level)
{
	// This setting ignores both level and the exempt group: being allowed to trace the task is the
	// sole way to see it.
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
		return ptrace_access_allowed(task, PID_READ_FSCREDS);
	if (fs_info->hide_pid < level)
		return true;
	if (in_group_p(fs_info->pid_gid))
		return true;
	return ptrace_access_allowed(task, PID_READ_FSCREDS);
}

// The mode is fixed by the entry tables and cannot be changed. Other attributes pass the usual
// checks, but an owner set here lasts only until the next pid_inode_refresh writes the task's
// owner over it.
int pid_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);

	if (attr->ia_valid & ATTR_MODE)
		return -EPERM;
	int err = setattr_prepare(&nop_mnt_idmap, dentry, attr);
	if (err)
		return err;
	setattr_copy(&nop_mnt_idmap, inode, attr);
	return 0;
}

/* ---- Dentries ---- */

static int pid_dentry_valid(struct dentry *dentry, unsigned int flags)
{
	// The walk may be lockless, so the inode is read once, and a dentry that has none is reported
	// as stale, which leads to a new lookup.
	struct inode *inode = d_inode_rcu(dentry);

	if (!inode)
		return 0;
	// Finding the task and refreshing the inode both happen inside the RCU section, so no
	// reference on the task is needed.
	rcu_read_lock();
	struct task_struct *task = pid_task(proc_pid(inode), PIDTYPE_PID);
	// Each path walk through a cached entry comes here, which is how a set-id exec or a change of
	// user shows up in the owner of an existing inode.
	if (task)
		pid_inode_refresh(task, inode);
	rcu_read_unlock();
	return task != nullptr;
}

// Asked when the last user of a dentry lets go: nonzero has it dropped at once instead of being
// cached. Entries of a live process stay cached, and so does a dentry without an inode.
int pid_dentry_dead(const struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);

	return inode && !pid_has_task(proc_pid(inode), PIDTYPE_PID);
}

const struct dentry_operations pid_dentry_ops = {
	.d_revalidate = pid_dentry_valid,
	.d_delete = pid_dentry_dead,
};

/* ---- Listings ---- */

bool proc_list_fill(struct file *file, struct dir_context *ctx, const char *name, unsigned int len,
		    proc_instantiate_fn instantiate, struct task_struct *task, const void *ptr)
{
	struct dentry *dir = file->f_path.dentry;
	struct qstr qname = {};
	// Number 1 and an unknown type are what the reader gets when the child cannot be looked up or
	// made. The name is still listed, so a failure here does not cut the listing short.
	u64 ino = 1;
	unsigned int type = DT_UNKNOWN;

	qname.name = (const unsigned char *)name;
	qname.len = len;
	// A listing also fills the dentry cache, so that the inode number it reports is the one a
	// later stat of the name finds. A child already in the cache is used as it is.
	struct dentry *child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		struct wait_queue_head wq;

		init_waitqueue_head(&wq);
		// Several listers and lookups may want the same name at once. One of them gets a dentry in
		// the lookup state and has to fill it; the others get the finished one. The queue lives on
		// this stack frame, so the lookup must be closed before the function returns.
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto emit;
		if (d_in_lookup(child)) {
			struct dentry *res = instantiate(child, task, ptr);

			// Ends the lookup state and wakes those waiting for this name. It runs whether or not
			// instantiate worked, since otherwise they would wait for good.
			d_lookup_done(child);
			// A null result means that the dentry passed in was used. Anything else is an error or
			// another dentry that takes its place, so the first one is given back.
			if (res) {
				dput(child);
				child = res;
				if (IS_ERR(child))
					goto emit;
			}
		}
	} else if (IS_ERR(child)) {
		goto emit;
	}
	if (d_inode(child)) {
		ino = d_inode(child)->i_number;
		type = fs_umode_to_dtype(d_inode(child)->i_mode);
	}
	dput(child);
emit:
	// False means that the reader's buffer is full; callers then stop without moving the position
	// on, and the same name is offered again at the next call.
	return dir_emit(ctx, name, (int)len, ino, type);
}

// Builds the object for one table row; lookup and listing share it, so both give the same inode
// setup. ptr is the row itself.
static struct dentry *pid_entry_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	const struct pid_entry_def *row = (const struct pid_entry_def *)ptr;
	struct inode *inode = pid_inode_new(dentry->d_sb, task, row->mode);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	if (S_ISDIR(inode->i_mode))
		set_nlink(inode, 2);
	// Rows without inode operations keep the default table from pid_inode_new, whose setattr
	// refuses mode changes.
	if (row->iop)
		inode->i_op = row->iop;
	if (row->fop)
		inode->i_fops = row->fop;
	// The row's handler travels in the inode: pid_single_show calls op.proc_show, and the magic
	// links call op.proc_get_link.
	PROC_I(inode)->op = row->op;
	// The owner was provisional until now; this sets it by the row's real mode, which matters for
	// directories of mode 0555.
	pid_inode_refresh(task, inode);
	// Set before the dentry gets its inode and can be found, so that no walk meets it without the
	// liveness check.
	d_set_d_op(dentry, &pid_dentry_ops);
	return d_splice_alias(inode, dentry);
}

// Finds a name in a fixed table by a linear scan. A dead process and an unknown name both give
// -ENOENT. The task is held until the inode has been made.
static struct dentry *pid_table_lookup(struct inode *dir, struct dentry *dentry, const struct pid_entry_def *table,
				       unsigned int rows)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);

	if (!task)
		return res;
	for (unsigned int i = 0; i < rows; i++) {
		const struct pid_entry_def *row = &table[i];

		// Lengths are compared first, so memcmp stays within both names and a mere prefix does not
		// match.
		if (row->len == dentry->d_name.len && !memcmp(dentry->d_name.name, row->name, row->len)) {
			res = pid_entry_instantiate(dentry, task, row);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

static int pid_table_list(struct file *file, struct dir_context *ctx, const struct pid_entry_def *table,
			  unsigned int rows)
{
	struct task_struct *task = get_proc_task(file_inode(file));

	if (!task)
		return -ENOENT;
	// Positions 0 and 1 are the dots and row i sits at position i + 2, so position 5 resumes at
	// row 3. The bound is tested on the full-width position, before the cast below narrows it to
	// an index.
	if (dir_emit_dots(file, ctx) && ctx->pos < (loff_t)rows + 2) {
		for (unsigned int i = (unsigned int)ctx->pos - 2; i < rows; i++) {
			if (!proc_list_fill(file, ctx, table[i].name, table[i].len, pid_entry_instantiate, task,
					    &table[i]))
				break;
			// Moved only after the row has gone out; a row that did not fit is the first one tried
			// at the next call.
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

static int pid_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			   u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);
	struct task_struct *task;

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	// Root is the answer for a process that has gone. For a live and visible one the owner is
	// worked out afresh below instead of being taken from the inode.
	stat->uid = GLOBAL_ROOT_UID;
	stat->gid = GLOBAL_ROOT_GID;
	task = get_proc_task(inode);
	if (task) {
		bool visible = pid_visible_to(proc_sb_info(inode->i_super), task, HIDEPID_INVISIBLE);

		if (visible)
			pid_task_owner(task, inode->i_mode, &stat->uid, &stat->gid);
		put_task_struct(task);
		// Reported as missing, so that stat does not reveal a process which the listing leaves
		// out.
		if (!visible)
			return -ENOENT;
	}
	return 0;
}

// The hiding rule comes first and the ordinary mode bits after it. Used for the process directory
// and its "task" directory.
static int pid_dir_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct proc_mount_info *fs_info = proc_sb_info(inode->i_super);
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ESRCH;
	bool visible = pid_visible_to(fs_info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	// On a mount that makes processes invisible, -EPERM would confirm that the number is in use,
	// so the caller is told that nothing is there.
	if (!visible)
		return fs_info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

/* ---- Magic links ---- */

static bool pid_may_follow(struct inode *inode)
{
	struct task_struct *task = get_proc_task(inode);
	bool allowed = false;

	if (task) {
		allowed = ptrace_access_allowed(task, PID_READ_FSCREDS);
		put_task_struct(task);
	}
	return allowed;
}

// Follows the link by jumping straight to the object, not by parsing a text. It therefore reaches
// targets whose name is deleted or cannot be reached from the caller's root.
const char *pid_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct path path;

	// No dentry means a lockless walk, and the steps below may sleep; -ECHILD asks for a retry in
	// the ordinary mode.
	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	if (!pid_may_follow(inode))
		return (const char *)ERR_PTR(-EACCES);
	int err = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (err)
		return (const char *)ERR_PTR(err);
	// Unlike in pid_link_read, no path_put follows: the reference taken by proc_get_link goes
	// along with the jump.
	err = nd_jump_link(&path);
	return err ? (const char *)ERR_PTR(err) : nullptr;
}

// A link text to the caller, without its NUL: the length copied.
static int link_text_copy(char __user *buf, int buflen, const char *text)
{
	int len = (int)strlen(text);

	// A short buffer cuts the text without an error, as readlink is defined to do. The text
	// "/usr/bin" read into 4 bytes returns 4 and "/usr".
	if (len > buflen)
		len = buflen;
	return copy_to_user(buf, text, (unsigned long)len) ? -EFAULT : len;
}

// Gives the text of the link under the same access check as following it. The text is only a
// description: d_path spells the name as it is now, and following the link does not use it.
int pid_link_read(struct dentry *dentry, char __user *buf, int buflen)
{
	struct inode *inode = d_inode(dentry);
	struct path path;

	if (!pid_may_follow(inode))
		return -EACCES;
	// The path is held only while it is spelled: the allocation and the
	// copy out may sleep, and a file closed and unlinked meanwhile must
	// go (and give its space back) when its owner lets it go.
	char *page = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	int err = PROC_I(inode)->op.proc_get_link(dentry, &path);
	if (!err) {
		// d_path returns a pointer somewhere inside the page, so it is page that must be freed,
		// and only after the text has been copied out.
		char *name = d_path(&path, page, PATH_MAX);

		path_put(&path);
		err = IS_ERR(name) ? (int)PTR_ERR(name) : link_text_copy(buf, buflen, name);
	}
	kfree(page);
	return err;
}

const struct inode_operations pid_link_inode_ops = {
	.get_link = pid_link_get,
	.readlink = pid_link_read,
	.setattr = pid_setattr,
};

// Fetches the root or the working directory of a task with a reference the caller must drop or
// pass on. A task whose fs is already gone gives -ENOENT.
static int pid_fs_path(struct dentry *dentry, struct path *path, bool root)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));
	int err = -ENOENT;
	unsigned long flags;

	if (!task)
		return err;
	// As with task->mm in pid_mm_dumpable, the pointer is read and used in one stretch with
	// interrupts off, until the path has its own reference.
	local_irq_save(flags);
	struct fs_struct *fs = task->fs;
	if (fs) {
		if (root)
			get_fs_root(fs, path);
		else
			get_fs_pwd(fs, path);
		err = 0;
	}
	local_irq_restore(flags);
	put_task_struct(task);
	return err;
}

static int pid_cwd_link(struct dentry *dentry, struct path *path) { return pid_fs_path(dentry, path, false); }

static int pid_root_link(struct dentry *dentry, struct path *path) { return pid_fs_path(dentry, path, true); }

static int pid_exe_link(struct dentry *dentry, struct path *path)
{
	struct task_struct *task = get_proc_task(d_inode(dentry));

	if (!task)
		return -ENOENT;
	struct file *exe = task_exe_file_get(task);
	put_task_struct(task);
	if (!exe)
		return -ENOENT;
	*path = exe->f_path;
	// The path needs its own reference before the file goes: fput may drop the last one that was
	// keeping it.
	path_get(path);
	fput(exe);
	return 0;
}

/* ---- The "ns" directory ---- */

extern const struct namespace_ops uts_ns_ops;

// The eight kinds, in the order the directory lists them.
static const struct {
	const char *name;
	// Stored in the link's inode by ns_link_instantiate; it is the one thing that tells one
	// namespace link from another.
	const struct namespace_ops *ops;
} ns_entries[] = {
	{"net", &netns_operations}, {"uts", &uts_ns_ops},	 {"ipc", &ipcns_operations},
	{"pid", &pid_ns_ops},	    {"pid_for_children", &pid_ns_for_children_ops},
	{"user", &user_ns_ops},	    {"mnt", &mntns_operations}, {"cgroup", &cgroupns_operations},
};
#define NS_ENTRY_COUNT (sizeof(ns_entries) / sizeof(ns_entries[0]))

// Following the link lands on the namespace's nsfs file.
static const char *ns_link_get(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	const struct namespace_ops *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task;
	struct path ns_path;
	// Stays in place when the trace check fails, so a refusal needs no branch of its own.
	int err = -EACCES;

	if (!dentry)
		return (const char *)ERR_PTR(-ECHILD);
	if (!ns_ops)
		return (const char *)ERR_PTR(-ENOENT);
	task = get_proc_task(inode);
	if (!task)
		return (const char *)ERR_PTR(-EACCES);
	// The task is held through the check and the lookup, so both concern the same process even if
	// its number is released meanwhile.
	if (ptrace_access_allowed(task, PID_READ_FSCREDS)) {
		err = ns_get_path(&ns_path, task, ns_ops);
		if (!err)
			err = nd_jump_link(&ns_path);
	}
	put_task_struct(task);
	return err ? (const char *)ERR_PTR(err) : nullptr;
}

static int ns_link_read(struct dentry *dentry, char __user *buf, int buflen)
{
	struct inode *inode = d_inode(dentry);
	const struct namespace_ops *ns_ops = PROC_I(inode)->ns_ops;
	struct task_struct *task = get_proc_task(inode);
	char name[50];
	int err = -EACCES;

	if (!task)
		return err;
	if (ptrace_access_allowed(task, PID_READ_FSCREDS)) {
		// On success the result is not negative and name holds the text; link_text_copy then turns
		// it into the number of bytes given to the caller.
		err = ns_ops ? ns_get_name(name, sizeof(name), task, ns_ops) : -ENOENT;
		if (err >= 0)
			err = link_text_copy(buf, buflen, name);
	}
	put_task_struct(task);
	return err;
}

static const struct inode_operations ns_link_inode_ops = {
	.get_link = ns_link_get,
	.readlink = ns_link_read,
	.setattr = pid_setattr,
};

// The counterpart of pid_entry_instantiate for namespace links; here ptr is the operations table
// of one kind and not a table row.
static struct dentry *ns_link_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	struct inode *inode = pid_inode_new(dentry->d_sb, task, S_IFLNK | 0777);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = &ns_link_inode_ops;
	PROC_I(inode)->ns_ops = (const struct namespace_ops *)ptr;
	pid_inode_refresh(task, inode);
	d_set_d_op(dentry, &pid_dentry_ops);
	return d_splice_alias(inode, dentry);
}

static struct dentry *ns_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);

	if (!task)
		return res;
	for (auto &e : ns_entries) {
		// The length test is what separates "pid" from "pid_for_children".
		if (strlen(e.name) == dentry->d_name.len && !memcmp(dentry->d_name.name, e.name, dentry->d_name.len)) {
			res = ns_link_instantiate(dentry, task, e.ops);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

static int ns_dir_list(struct file *file, struct dir_context *ctx)
{
	struct task_struct *task = get_proc_task(file_inode(file));

	if (!task)
		return -ENOENT;
	if (dir_emit_dots(file, ctx)) {
		// Position i + 2 belongs to entry i, as in pid_table_list. The index stays as wide as the
		// position here, so a position past the end simply ends the loop.
		for (loff_t i = ctx->pos - 2; i < (loff_t)NS_ENTRY_COUNT; i++) {
			const char *name = ns_entries[i].name;

			if (!proc_list_fill(file, ctx, name, (unsigned int)strlen(name), ns_link_instantiate, task,
					    ns_entries[i].ops))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

static const struct inode_operations ns_dir_inode_ops = {
	.lookup = ns_dir_lookup,
	.setattr = pid_setattr,
	.getattr = pid_dir_getattr,
};

static const struct file_operations ns_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = ns_dir_list,
};

/* ---- Single-record files ---- */

static int pid_single_show(struct seq_file *m, void *v)
{
	// The common path of all PID_ONE rows: seq_file calls this, the task is looked up anew, and
	// the row's own handler writes the text. A file opened before the process died gives -ESRCH
	// when read.
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ESRCH;
	int ret = PROC_I(inode)->op.proc_show(m, proc_pid_ns(inode->i_super), proc_pid(inode), task);
	put_task_struct(task);
	return ret;
}

// The inode is passed without a reference of its own, because the open file keeps it alive.
static int pid_single_open(struct inode *inode, struct file *file) { return single_open(file, pid_single_show, inode); }

const struct file_operations pid_single_file_ops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = pid_single_open,
	.release = single_release,
};

/* ---- Arguments, environment, auxiliary vector and memory ---- */

// Small control files take a number and its sign, a newline and a NUL.
#define PID_NUMBER_BUF 13

// The old oom_adj scale: -16..15, and -17 for "never kill".
#define OOM_DISABLE (-17)
#define OOM_ADJUST_MIN (-16)
#define OOM_ADJUST_MAX 15

// Access is checked once, here, and the address space found now stays with the file. If the
// process later runs another program, the open file still refers to the old space and not to the
// new one.
static int pid_mm_file_open(struct inode *inode, struct file *file, unsigned int mode)
{
	struct mm_struct *mm = pid_mm_open(inode, mode);

	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	file->private_data = mm;
	return 0;
}

// The reference dropped here keeps the structure and not the memory it describes, which is why
// readers must also take a user with pid_mm_get_user before they touch pages.
static int pid_mm_file_release(struct inode *inode, struct file *file)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;

	if (mm)
		mmdrop(mm);
	return 0;
}

// A user of the space for the copy; the space may be past its last user already.
static bool pid_mm_get_user(struct mm_struct *mm) { return atomic_inc_not_zero(&mm->users); }

// Takes all four bounds under one hold of the lock, so that a reader does not pair an old start
// with a new end.
static void pid_mm_bounds(struct mm_struct *mm, unsigned long *arg_start, unsigned long *arg_end,
			  unsigned long *env_start, unsigned long *env_end)
{
	down_read(&mm->mmap_lock);
	*arg_start = mm->args_start;
	*arg_end = mm->args_end;
	*env_start = mm->env_start;
	*env_end = mm->env_end;
	up_read(&mm->mmap_lock);
}

// A title written over the arguments: its text up to the first NUL (the NUL
// counted), never more than a page.
static ssize_t cmdline_title_read(struct mm_struct *mm, unsigned long start, char __user *buf, size_t count,
				  loff_t pos)
{
	char *page = (char *)__get_free_pages(GFP_KERNEL, 0);

	if (!page)
		return -ENOMEM;
	int got = mm_access_remote(mm, start, page, PAGE_SIZE, GUP_ANON);
	ssize_t len = 0;
	if (got > 0) {
		// got limits the search, since a full page may hold no NUL. With "abc" and a NUL the
		// length becomes 4; with 4096 bytes and no NUL it stays 4096.
		len = (ssize_t)strnlen(page, (size_t)got);
		if (len < got)
			len++;
	}
	ssize_t ret = 0;
	// A position at or past the end of the title falls through with 0, which the reader sees as
	// end of file.
	if (pos < len) {
		size_t n = (size_t)(len - pos) < count ? (size_t)(len - pos) : count;
		// A copy that stops partway counts as a short read; it is a fault only if not a single
		// byte arrived.
		size_t left = copy_to_user(buf, page + pos, n);
		ret = left == n ? -EFAULT : (ssize_t)(n - left);
	}
	free_pages((unsigned long)page, 0);
	return ret;
}

// Moves up to count bytes between the caller and the space at *addr, a
// page at a time, until the space gives nothing more. The bytes moved, or
// an error: -EFAULT for a fault on the caller's side (with partial_fault,
// only when nothing was moved), and when the first transfer fails, none if
// it is an error, else what that transfer returned.
static ssize_t pid_mm_copy(struct mm_struct *mm, unsigned long *addr, char __user *buf, size_t count,
			   unsigned int flags, ssize_t none, bool partial_fault)
{
	bool write = flags & GUP_WRITE;
	ssize_t done = 0;
	// The data goes through a kernel page, because the caller's memory and the other space are not
	// reached in one step.
	char *page = (char *)__get_free_pages(GFP_KERNEL, 0);

	if (!page)
		return -ENOMEM;
	while (count) {
		// With 4096-byte pages, 10000 bytes go as 4096, 4096 and 1808. A count of 0 skips the loop
		// and returns 0.
		size_t chunk = count < PAGE_SIZE ? count : PAGE_SIZE;
		// The caller's bytes are fetched before the target is touched, so a fault here leaves the
		// target's part for this chunk as it was.
		if (write && copy_from_user(page, buf, chunk)) {
			done = -EFAULT;
			break;
		}
		int got = mm_access_remote(mm, *addr, page, (int)chunk, flags);
		if (got <= 0) {
			// After some progress the total so far is returned and the failure is left for the
			// next call to meet.
			if (!done)
				done = none < 0 ? none : got;
			break;
		}
		if (!write && copy_to_user(buf, page, (size_t)got)) {
			// For callers without partial_fault, the error replaces the total even when earlier
			// chunks had arrived.
			if (!partial_fault || !done)
				done = -EFAULT;
			break;
		}
		// got can be less than the chunk. The loop then goes on from the exact byte reached, and a
		// write fetches the rest from the caller again.
		buf += got;
		*addr += (unsigned long)got;
		done += got;
		count -= (size_t)got;
	}
	free_pages((unsigned long)page, 0);
	return done;
}

static ssize_t cmdline_args_read(struct mm_struct *mm, unsigned long start, unsigned long end, char __user *buf,
				 size_t count, loff_t pos)
{
	unsigned long addr = start + (unsigned long)pos;

	// The first half catches a position so large that adding it wrapped round; the second is the
	// ordinary end.
	if (addr < start || addr >= end)
		return 0;
	if (count > end - addr)
		count = end - addr;
	// An unreadable first page ends the file instead of giving -EIO, and bytes already delivered
	// count even if a later copy faults.
	return pid_mm_copy(mm, &addr, buf, count, GUP_ANON, 0, true);
}

// Shows the arguments as they lie in the process's own memory. The process may have written over
// them, so the last byte decides whether the area is still a list of strings or one long title.
static ssize_t pid_cmdline_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	struct task_struct *task = get_proc_task(file_inode(file));

	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	// A task without an address space, such as a kernel thread, has an empty file and not an
	// error.
	if (!mm)
		return 0;

	ssize_t ret = 0;
	unsigned long arg_start, arg_end, env_start, env_end;
	pid_mm_bounds(mm, &arg_start, &arg_end, &env_start, &env_end);
	// A process not far enough into exec has no arguments to show yet.
	if (!env_end || arg_start >= arg_end)
		goto out;
	// A title can run on into the environment only if that starts right where the arguments end.
	// Otherwise the environment is given zero length here and the limit below covers the arguments
	// alone.
	if (env_start != arg_end || env_end < env_start)
		env_start = env_end = arg_end;
	{
		unsigned long len = env_end - arg_start;
		if ((unsigned long long)*pos >= len)
			goto out;
		if (count > len - (unsigned long)*pos)
			count = len - (unsigned long)*pos;
		if (!count)
			goto out;
		char last;
		// An untouched argument list such as "ls", NUL, "-l", NUL ends in a NUL. Any other last
		// byte means that a title was written across it, so the text is read up to its first NUL.
		if (mm_access_remote(mm, arg_end - 1, &last, 1, GUP_ANON) == 1 && last)
			ret = cmdline_title_read(mm, arg_start, buf, count, *pos);
		else
			ret = cmdline_args_read(mm, arg_start, arg_end, buf, count, *pos);
	}
	if (ret > 0)
		*pos += ret;
out:
	mmput(mm);
	return ret;
}

static const struct file_operations pid_cmdline_file_ops = {
	.llseek = generic_file_llseek,
	.read = pid_cmdline_read,
};

// Serves auxv as well: reading either one needs read access to the process, checked at open.
static int pid_environ_open(struct inode *inode, struct file *file)
{
	return pid_mm_file_open(inode, file, TRACE_ACCESS_READ);
}

static ssize_t pid_environ_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long arg_start, arg_end, env_start, env_end;
	ssize_t ret = 0;

	// env_end is still zero while a new program is being set up, and there is nothing to show
	// until it is set.
	if (!mm || !mm->env_end)
		return 0;
	// The last user has gone and taken the pages along; the file then reads as empty.
	if (!pid_mm_get_user(mm))
		return 0;
	pid_mm_bounds(mm, &arg_start, &arg_end, &env_start, &env_end);
	// Bounds in the wrong order count as an empty environment, so the subtraction cannot wrap.
	unsigned long len = env_end > env_start ? env_end - env_start : 0;
	unsigned long src = (unsigned long)*ppos;
	if (src < len) {
		unsigned long addr = env_start + src;
		if (count > len - src)
			count = len - src;
		ret = pid_mm_copy(mm, &addr, buf, count, GUP_ANON, 0, false);
		if (ret > 0)
			*ppos += ret;
	}
	mmput(mm);
	return ret;
}

static const struct file_operations pid_environ_file_ops = {
	.llseek = generic_file_llseek,
	.read = pid_environ_read,
	.open = pid_environ_open,
	.release = pid_mm_file_release,
};

static ssize_t pid_auxv_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned int n = 0;

	// The vector is part of the mm structure itself, which the open file pins, so no user of the
	// space is taken here.
	if (!mm)
		return 0;
	// The pairs up to and including the one of type 0.
	do {
		// n counts words, two to a pair, and n - 2 is the type word of the pair just added. Types
		// 3, 6, 0 give n = 6, so the end pair is included. AT_VECTOR_SIZE stops the scan if there
		// is no end pair.
		n += 2;
	} while (n < AT_VECTOR_SIZE && mm->aux_vector[n - 2]);
	return simple_read_from_buffer(buf, count, ppos, mm->aux_vector, n * sizeof(mm->aux_vector[0]));
}

static const struct file_operations pid_auxv_file_ops = {
	.llseek = generic_file_llseek,
	.read = pid_auxv_read,
	.open = pid_environ_open,
	.release = pid_mm_file_release,
};

// Asks for the right to attach to the process, a stronger demand than environ makes, since this
// file can also write.
static int pid_mem_open(struct inode *inode, struct file *file)
{
	int err = pid_mm_file_open(inode, file, TRACE_ACCESS_ATTACH);

	// Addresses in the upper half are negative as a signed offset; the flag lets reads and writes
	// accept such positions.
	if (!err)
		file->f_mode |= FMODE_UNSIGNED_OFFSET;
	return err;
}

// Whether this access may go past the pages' protections.
static bool pid_mem_may_force(struct file *file, struct mm_struct *mm)
{
	// Decided per transfer, so losing the tracer role takes effect on a file that is already open.
	switch (proc_mem_force_override) {
	case PROC_MEM_FORCE_NEVER:
		return false;
	case PROC_MEM_FORCE_PTRACE: {
		// Only the tracer of the process whose memory this still is.
		struct task_struct *task = get_proc_task(file_inode(file));
		if (!task)
			return false;
		// All three must hold: the task is traced, it still has the memory this file was opened
		// on, and the caller is its tracer. After an exec the second fails, because the file keeps
		// the old space.
		bool ok = (task->trace_flags & TRACEF_TRACED) && task->mm == mm && task->parent == current;
		put_task_struct(task);
		return ok;
	}
	default:
		return true;
	}
}

// One body for both directions. The file position is an address in the space; it ends up as far on
// as bytes were moved, even if the call returns an error.
static ssize_t pid_mem_rw(struct file *file, char __user *buf, size_t count, loff_t *ppos, bool write)
{
	struct mm_struct *mm = (struct mm_struct *)file->private_data;
	unsigned long addr = (unsigned long)*ppos;

	if (!mm || !pid_mm_get_user(mm))
		return 0;
	unsigned int flags = (write ? GUP_WRITE : 0) | (pid_mem_may_force(file, mm) ? GUP_FORCE : 0);
	// With -EIO for none, an unmapped first address is an error and not an end of file, since this
	// file has no end.
	ssize_t ret = pid_mm_copy(mm, &addr, buf, count, flags, -EIO, false);
	*ppos = (loff_t)addr;
	mmput(mm);
	return ret;
}

static ssize_t pid_mem_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return pid_mem_rw(file, buf, count, ppos, false);
}

static ssize_t pid_mem_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	// The const can be cast away because pid_mm_copy only reads from the buffer when GUP_WRITE is
	// set.
	return pid_mem_rw(file, const_cast<char __user *>(buf), count, ppos, true);
}

// Offsets are addresses: a position past 2 GiB is a success, not an error.
static loff_t pid_mem_lseek(struct file *file, loff_t offset, int whence)
{
	// Added as unsigned values, so that crossing into the upper half of the address space is not a
	// signed overflow. Seeking from the end is refused with the other modes below.
	if (whence == SEEK_CUR)
		offset = (loff_t)((u64)file->f_pos + (u64)offset);
	else if (whence != SEEK_SET)
		return -EINVAL;
	file->f_pos = offset;
	return offset;
}

static const struct file_operations pid_mem_file_ops = {
	.llseek = pid_mem_lseek,
	.read = pid_mem_read,
	.write = pid_mem_write,
	.open = pid_mem_open,
	.release = pid_mm_file_release,
};

/* ---- Per-process settings and reports ---- */

// Reports that show how the task runs: only for those who may trace it,
// and not while it replaces its program.
static int pid_exec_guard_enter(struct task_struct *task)
{
	// On success the lock stays held for reading and the caller must release it; on any error it
	// is not held. The wait can be broken by a fatal signal.
	int err = down_read_killable(&task->signal->exec_update_lock);

	if (err)
		return err;
	// Checked under the lock, so the program and credentials that were judged are the ones the
	// report then shows.
	if (!ptrace_access_allowed(task, TRACE_ACCESS_ATTACH | TRACE_ACCESS_FSCREDS)) {
		up_read(&task->signal->exec_update_lock);
		return -EPERM;
	}
	return 0;
}

static int pid_personality_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
				struct task_struct *task)
{
	int err = pid_exec_guard_enter(task);

	if (err)
		return err;
	seq_printf(m, "%08x\n", task->personality);
	up_read(&task->signal->exec_update_lock);
	return 0;
}

static int pid_syscall_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct task_syscall_info info;
	int err = pid_exec_guard_enter(task);

	if (err)
		return err;
	// A nonzero result means that no steady picture of the task could be taken. With one, a
	// negative number stands for a task outside a system call, so only the stack and instruction
	// pointers are printed; otherwise the six arguments come first.
	if (task_syscall_snapshot(task, &info))
		seq_puts(m, "running\n");
	else if (info.nr < 0)
		seq_printf(m, "%d 0x%llx 0x%llx\n", info.nr, (unsigned long long)info.sp,
			   (unsigned long long)info.instruction_pointer);
	else
		seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n", info.nr,
			   (unsigned long long)info.args[0], (unsigned long long)info.args[1],
			   (unsigned long long)info.args[2], (unsigned long long)info.args[3],
			   (unsigned long long)info.args[4], (unsigned long long)info.args[5],
			   (unsigned long long)info.sp, (unsigned long long)info.instruction_pointer);
	up_read(&task->signal->exec_update_lock);
	return 0;
}

// Found by position: row i describes limits[i], so the order has to follow the RLIMIT numbers.
static const struct {
	const char *name;
	// Null where the value has no unit; pid_limits_show then ends the line after the hard limit.
	const char *unit;
} limit_names[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},
	{"Max file size", "bytes"},
	{"Max data size", "bytes"},
	{"Max stack size", "bytes"},
	{"Max core file size", "bytes"},
	{"Max resident set", "bytes"},
	{"Max processes", "processes"},
	{"Max open files", "files"},
	{"Max locked memory", "bytes"},
	{"Max address space", "bytes"},
	{"Max file locks", "locks"},
	{"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},
	{"Max nice priority", nullptr},
	{"Max realtime priority", nullptr},
	{"Max realtime timeout", "us"},
};

static int pid_limits_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	struct rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;

	// The lock lives in sighand, which a task being released no longer has; the file is then
	// empty.
	if (!task->sighand)
		return 0;
	spin_lock_irqsave(&task->sighand->siglock, flags);
	// Copied under the lock and printed after it, so interrupts are not kept off while the text is
	// made, and soft and hard values belong together.
	memcpy(rlim, task->signal->limits, sizeof(rlim));
	spin_unlock_irqrestore(&task->sighand->siglock, flags);

	// The column widths must match the formats below: 25, 20, 20 and 10, with a blank between
	// them.
	seq_puts(m, "Limit                     Soft Limit           Hard Limit           Units     \n");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", limit_names[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", limit_names[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (limit_names[i].unit)
			seq_printf(m, "%-10s\n", limit_names[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

static int pid_oom_score_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			      struct task_struct *task)
{
	struct sysinfo si = {};
	// Stays 0 for a task that cannot be chosen, and when total is zero, which would otherwise be
	// divided by.
	unsigned long points = 0;

	swap_info_totals(&si);
	unsigned long total = totalram_pages() + si.totalswap;
	// Worked through the scaling below: a badness of 0 gives 1000 * 2 / 3 = 666, one equal to
	// total gives 2000 * 2 / 3 = 1333, and one equal to minus total gives 0.
	long badness = oom_task_score(task, total);
	// Scaled to 0..2000 around the adjustment, then by two thirds.
	if (badness != OOM_SCORE_NONE && total)
		points = (unsigned long)((1000 + (long long)badness * 1000 / (long long)total) * 2 / 3);
	seq_printf(m, "%lu\n", points);
	return 0;
}

static int pid_cgroup_show(struct seq_file *m, struct pid_namespace *ns, struct pid *pid, struct task_struct *task)
{
	return proc_cgroup_show(m, ns, pid, task);
}

/* ---- Out-of-memory adjustments ---- */

// Serialises every change of an adjustment, and its spread to sharers.
static DEFINE_MUTEX(oom_adj_mutex);

// The caller's text as a number: at most 12 characters, blanks trimmed.
static int pid_parse_int(const char __user *buf, size_t count, int *value)
{
	char buffer[PID_NUMBER_BUF] = {};

	// Anything past 12 characters is dropped without an error. The buffer starts as zeros, so its
	// last byte ends the string.
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	// Base 0 accepts hexadecimal and octal forms too; trimming removes the newline that echo adds.
	return kstrtoint(strim(buffer), 0, value);
}

// Stores an adjustment, already on the -1000 to 1000 scale, for a process and for those that share
// its memory. Sharers must agree, because killing one of them frees nothing while another still
// holds the memory. legacy marks a write through the old file.
static int pid_set_oom_adj(struct file *file, int oom_adj, bool legacy)
{
	struct mm_struct *mm = nullptr;
	struct task_struct *task = get_proc_task(file_inode(file));
	int err = 0;

	if (!task)
		return -ESRCH;
	mutex_lock(&oom_adj_mutex);
	if (legacy) {
		// The old file compares with the present value, so any lowering needs the capability. The
		// new file compares with the stored floor, so a process may go back down as far as that
		// floor on its own.
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto out;
		}
		pr_warn_once("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
			     current->command_name, task_pid_nr(current), task_pid_nr(task), task_pid_nr(task));
	} else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
		goto out;
	}

	// A vfork child still runs on its parent's memory: the parent's setting stays.
	if (!task->vfork_completion) {
		struct task_struct *p = task_find_mm_thread(task);
		// The walk over all processes is worth its cost only when the space is marked as having
		// several users.
		if (p && p->mm && test_bit(MMF_HAS_MULTIPLE_USERS, &p->mm->mm_flags)) {
			mm = p->mm;
			// Keeps the structure from being freed and its address reused while processes are
			// compared against it below.
			mmgrab(mm);
		}
	}

	task->signal->oom_score_adj = (short)oom_adj;
	// A privileged writer moves the floor as well. After such a write of -500 the process may
	// later choose anything from -500 up without the capability; an unprivileged write leaves the
	// floor alone.
	if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = (short)oom_adj;

	if (mm) {
		struct task_struct *p;
		rcu_read_lock();
		for_each_process(p) {
			// Passed over are the group set above, kernel threads, the process with number 1, and
			// vfork children, which only borrow the memory.
			if (same_thread_group(task, p) || (p->flags & TASKF_KTHREAD) || task_tgid_nr(p) == 1 ||
			    p->vfork_completion)
				continue;
			if (process_uses_mm(p, mm)) {
				p->signal->oom_score_adj = (short)oom_adj;
				if (!legacy && has_capability_noaudit(current, CAP_SYS_RESOURCE))
					p->signal->oom_score_adj_min = (short)oom_adj;
			}
		}
		rcu_read_unlock();
		mmdrop(mm);
	}
out:
	mutex_unlock(&oom_adj_mutex);
	put_task_struct(task);
	return err;
}

static ssize_t pid_oom_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PID_NUMBER_BUF];

	if (!task)
		return -ESRCH;
	int adj = task->signal->oom_score_adj;
	put_task_struct(task);
	// Scales 1000 down to 17 with truncation: 500 gives 500 * 17 / 1000 = 8. The maximum is mapped
	// to 15 by hand, since the sum would give 17.
	int oom_adj = adj == OOM_SCORE_ADJ_MAX ? OOM_ADJUST_MAX : adj * -OOM_DISABLE / OOM_SCORE_ADJ_MAX;
	// Values just under the maximum still come out too high: 999 gives 16, which the old scale
	// does not have.
	if (oom_adj > OOM_ADJUST_MAX)
		oom_adj = OOM_ADJUST_MAX;
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t pid_oom_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int oom_adj;
	int err = pid_parse_int(buf, count, &oom_adj);

	if (err)
		return err;
	// -17 lies outside the ordinary range and is let through as the word for "never kill".
	if ((oom_adj < OOM_ADJUST_MIN || oom_adj > OOM_ADJUST_MAX) && oom_adj != OOM_DISABLE)
		return -EINVAL;
	// The old scale stops at 15 and -17; the new one at 1000 and -1000.
	if (oom_adj == OOM_ADJUST_MAX)
		oom_adj = OOM_SCORE_ADJ_MAX;
	else
		oom_adj = oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE;
	// The value is now on the new scale: 15 became 1000, -17 became -1000, and 8 became 8 * 1000 /
	// 17 = 470.
	err = pid_set_oom_adj(file, oom_adj, true);
	return err ? err : (ssize_t)count;
}

static const struct file_operations pid_oom_adj_file_ops = {
	.llseek = generic_file_llseek,
	.read = pid_oom_adj_read,
	.write = pid_oom_adj_write,
};

static ssize_t pid_oom_score_adj_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PID_NUMBER_BUF];

	if (!task)
		return -ESRCH;
	short adj = task->signal->oom_score_adj;
	put_task_struct(task);
	size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%hd\n", adj);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t pid_oom_score_adj_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	int adj;
	int err = pid_parse_int(buf, count, &adj);

	if (err)
		return err;
	// Checked as an int, because pid_set_oom_adj narrows the value to short and a large number
	// would otherwise wrap into range.
	if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX)
		return -EINVAL;
	err = pid_set_oom_adj(file, adj, false);
	return err ? err : (ssize_t)count;
}

static const struct file_operations pid_oom_score_adj_file_ops = {
	.llseek = generic_file_llseek,
	.read = pid_oom_score_adj_read,
	.write = pid_oom_score_adj_write,
};

/* ---- Core-dump filter and timer slack ---- */

// The nine filter bits sit above the dumpable mode in the space's flags.
#define MMF_DUMP_FILTER_SHIFT MMF_DUMPABLE_BITS
#define MMF_DUMP_FILTER_BITS 9
// Nine ones moved up past the dumpable bits. Readers shift them back down, so bit 0 of the file is
// the first filter bit.
#define MMF_DUMP_FILTER_MASK (((1UL << MMF_DUMP_FILTER_BITS) - 1) << MMF_DUMP_FILTER_SHIFT)

static ssize_t pid_coredump_filter_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[PID_NUMBER_BUF];
	ssize_t ret = 0;

	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	// A task without an address space reads as empty here, while the write below reports -ESRCH.
	if (mm) {
		size_t len = (size_t)snprintf(buffer, sizeof(buffer), "%08lx\n",
					      (mm->mm_flags & MMF_DUMP_FILTER_MASK) >> MMF_DUMP_FILTER_SHIFT);
		mmput(mm);
		ret = simple_read_from_buffer(buf, count, ppos, buffer, len);
	}
	return ret;
}

static ssize_t pid_coredump_filter_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned int val;
	int err = kstrtouint_from_user(buf, count, 0, &val);

	if (err)
		return err;
	struct task_struct *task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	struct mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ESRCH;
	// Bits are changed one at a time with atomic operations, so a change of another flag in the
	// same word is not lost. Writing 0x33 sets filter bits 0, 1, 4 and 5 and clears the other
	// five; bits above the ninth are ignored.
	for (unsigned int bit = 0; bit < MMF_DUMP_FILTER_BITS; bit++) {
		if (val & (1U << bit))
			set_bit(bit + MMF_DUMP_FILTER_SHIFT, &mm->mm_flags);
		else
			clear_bit(bit + MMF_DUMP_FILTER_SHIFT, &mm->mm_flags);
	}
	mmput(mm);
	return (ssize_t)count;
}

static const struct file_operations pid_coredump_filter_file_ops = {
	.llseek = generic_file_llseek,
	.read = pid_coredump_filter_read,
	.write = pid_coredump_filter_write,
};

// Another task's slack is the business of those who may change its priority.
static int pid_timerslack_allowed(struct task_struct *p)
{
	// This compares threads, not groups: even another thread of the same process needs the
	// capability.
	if (p == current)
		return 0;
	rcu_read_lock();
	// The capability is asked for in the target's own user namespace, so a container's
	// administrator can manage the tasks inside it.
	bool ok = ns_capable(__task_cred(p)->user_ns, CAP_SYS_NICE);
	rcu_read_unlock();
	return ok ? 0 : -EPERM;
}

static int pid_timerslack_ns_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *p = get_proc_task(inode);

	if (!p)
		return -ESRCH;
	int err = pid_timerslack_allowed(p);
	if (!err)
		seq_printf(m, "%llu\n", (unsigned long long)p->timer_slack);
	put_task_struct(p);
	return err;
}

static int pid_timerslack_ns_open(struct inode *inode, struct file *file)
{
	return single_open(file, pid_timerslack_ns_show, inode);
}

static ssize_t pid_timerslack_ns_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long long slack_ns;
	int err = kstrtoull_from_user(buf, count, 10, &slack_ns);

	if (err)
		return err;
	struct task_struct *p = get_proc_task(file_inode(file));
	if (!p)
		return -ESRCH;
	err = pid_timerslack_allowed(p);
	if (!err)
		err = cap_task_setscheduler(p);
	// For a task under an ordinary policy, 0 restores its default slack and other values are
	// stored as given. A real-time or deadline task gets 0 whatever was written, and the write
	// still succeeds.
	if (!err) {
		// Real-time and deadline tasks never have their timers deferred.
		if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
			p->timer_slack = 0;
		else if (slack_ns == 0)
			p->timer_slack = p->default_timer_slack;
		else
			p->timer_slack = slack_ns;
	}
	put_task_struct(p);
	return err ? err : (ssize_t)count;
}

static const struct file_operations pid_timerslack_ns_file_ops = {
	.llseek = seq_lseek,
	.write = pid_timerslack_ns_write,
	.read_iter = seq_read_iter,
	.open = pid_timerslack_ns_open,
	.release = single_release,
};

/* ---- User-namespace maps and setgroups ---- */

static int pid_userns_get(struct inode *inode, struct user_namespace **ns, int gone)
{
	// Gives the user namespace of the task with a reference the caller must drop. gone is the
	// error for a dead process, because the map files and setgroups report it differently.
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return gone;
	// The credentials are held only by RCU, so the namespace gets its own reference before the
	// section ends.
	rcu_read_lock();
	*ns = get_user_ns(__task_cred(task)->user_ns);
	rcu_read_unlock();
	put_task_struct(task);
	return 0;
}

// Opens a map file for the namespace that the process is in now; if the process later changes
// namespace, the open file still shows this one.
static int pid_id_map_open(struct inode *inode, struct file *file, const struct seq_operations *seq_ops)
{
	struct user_namespace *ns = nullptr;
	int err = pid_userns_get(inode, &ns, -EINVAL);

	if (err)
		return err;
	err = seq_open(file, seq_ops);
	if (err) {
		// Until seq_open has succeeded there is no file state to own the reference, so it is
		// dropped here. Afterwards it is stored in private_ and pid_id_map_release drops it.
		put_user_ns(ns);
		return err;
	}
	((struct seq_file *)file->private_data)->private_ = ns;
	return 0;
}

static int pid_id_map_release(struct inode *inode, struct file *file)
{
	// Must come before seq_release, which frees the seq_file that holds the pointer.
	put_user_ns((struct user_namespace *)((struct seq_file *)file->private_data)->private_);
	return seq_release(inode, file);
}

static int pid_uid_map_open(struct inode *inode, struct file *file)
{
	return pid_id_map_open(inode, file, &proc_uid_seq_operations);
}

static int pid_gid_map_open(struct inode *inode, struct file *file)
{
	return pid_id_map_open(inode, file, &proc_gid_seq_operations);
}

static int pid_projid_map_open(struct inode *inode, struct file *file)
{
	return pid_id_map_open(inode, file, &proc_projid_seq_operations);
}

// The three map files differ only in how they open and write; reading and the release of the
// namespace reference are shared.
#define PID_ID_MAP_FILE_OPS(name, open_fn, write_fn)                                                                   \
	static const struct file_operations name = {                                                                   \
		.llseek = seq_lseek,                                                                                   \
		.read = seq_read,                                                                                      \
		.write = write_fn,                                                                                     \
		.open = open_fn,                                                                                       \
		.release = pid_id_map_release,                                                                         \
	}

PID_ID_MAP_FILE_OPS(pid_uid_map_file_ops, pid_uid_map_open, uid_map_write);
PID_ID_MAP_FILE_OPS(pid_gid_map_file_ops, pid_gid_map_open, gid_map_write);
PID_ID_MAP_FILE_OPS(pid_projid_map_file_ops, pid_projid_map_open, projid_map_write);

static int pid_setgroups_open(struct inode *inode, struct file *file)
{
	struct user_namespace *ns = nullptr;
	int err = pid_userns_get(inode, &ns, -ESRCH);

	if (err)
		return err;
	// Decided at open and only for writers; opening for reading needs no capability.
	if ((file->f_mode & FMODE_WRITE) && !ns_capable(ns, CAP_SYS_ADMIN)) {
		put_user_ns(ns);
		return -EACCES;
	}
	// On success the file owns the namespace reference and pid_setgroups_release gives it back; on
	// failure it is dropped right away.
	err = single_open(file, setgroups_show, ns);
	if (err)
		put_user_ns(ns);
	return err;
}

static int pid_setgroups_release(struct inode *inode, struct file *file)
{
	// The same order as in pid_id_map_release: single_release frees the place the pointer is read
	// from.
	put_user_ns((struct user_namespace *)((struct seq_file *)file->private_data)->private_);
	return single_release(inode, file);
}

static const struct file_operations pid_setgroups_file_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = setgroups_write,
	.open = pid_setgroups_open,
	.release = pid_setgroups_release,
};

/* ---- comm ---- */

static int pid_comm_show(struct seq_file *m, void *v)
{
	struct inode *inode = (struct inode *)m->private_;
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ESRCH;
	task_comm_put(m, task, false);
	seq_putc(m, '\n');
	put_task_struct(task);
	return 0;
}

static int pid_comm_open(struct inode *inode, struct file *file) { return single_open(file, pid_comm_show, inode); }

static ssize_t pid_comm_write(struct kiocb *iocb, struct iov_iter *from)
{
	// Sized from the field in the task and filled with zeros; at most one byte less is copied in,
	// so the name ends in a NUL.
	char name[sizeof(((struct task_struct *)nullptr)->command_name)] = {};
	size_t count = iov_iter_count(from);
	size_t len = count < sizeof(name) - 1 ? count : sizeof(name) - 1;

	if (_copy_from_iter(name, len, from) != len)
		return -EFAULT;
	struct task_struct *task = get_proc_task(file_inode(iocb->ki_filp));
	if (!task)
		return -ESRCH;
	// Only the task's own group may rename it.
	bool same = same_thread_group(current, task);
	if (same)
		task_set_comm(task, name);
	put_task_struct(task);
	// Reports the whole count even for a name that was cut, so that the writer does not send the
	// rest as a second name.
	return same ? (ssize_t)count : -EINVAL;
}

static const struct file_operations pid_comm_file_ops = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.write_iter = pid_comm_write,
	.open = pid_comm_open,
	.release = single_release,
};

// Lets threads of one process read and write each other's names whatever the file's owner and mode
// say, for instance when a process that is not dumpable has its files owned by root. Execute
// requests and other processes go through the mode bits.
static int tid_comm_permission(struct mnt_idmap *idmap, struct inode *inode, int mask)
{
	struct task_struct *task = get_proc_task(inode);

	if (!task)
		return -ESRCH;
	bool same = same_thread_group(current, task);
	put_task_struct(task);
	if (same && !(mask & PERM_EXEC))
		return 0;
	return generic_permission(&nop_mnt_idmap, inode, mask);
}

static const struct inode_operations tid_comm_inode_ops = {
	.permission = tid_comm_permission,
	.setattr = pid_setattr,
};

/* ---- The entry tables ---- */

#define PID_ROW(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, (u16)(MODE), IOP, FOP, OP}
#define PID_DIR(NAME, MODE, IOP, FOP) PID_ROW(NAME, S_IFDIR | (MODE), IOP, FOP, {})
#define PID_REG(NAME, MODE, FOP) PID_ROW(NAME, S_IFREG | (MODE), nullptr, FOP, {})
// These rows share pid_single_file_ops and differ only in the handler that writes the record.
#define PID_ONE(NAME, MODE, SHOW) PID_ROW(NAME, S_IFREG | (MODE), nullptr, &pid_single_file_ops, {.proc_show = SHOW})
// The open 0777 mode grants nothing by itself: pid_link_get and pid_link_read check the right to
// trace the task.
#define PID_LNK(NAME, GET) PID_ROW(NAME, S_IFLNK | 0777, &pid_link_inode_ops, nullptr, {.proc_get_link = GET})

// Declared ahead because the first table row refers to the "task" directory, whose code comes
// after the tables.
extern const struct inode_operations task_dir_inode_ops;
extern const struct file_operations task_dir_file_ops;

// Row order is listing order, and a row's index plus 2 is its directory position.
static const struct pid_entry_def pid_dir_entries[] = {
	PID_DIR("task", 0555, &task_dir_inode_ops, &task_dir_file_ops),
	PID_DIR("fd", 0500, &fd_dir_inode_ops, &fd_dir_file_ops),
	PID_DIR("map_files", 0500, &map_files_dir_inode_ops, &map_files_dir_file_ops),
	PID_DIR("fdinfo", 0555, &fdinfo_dir_inode_ops, &fdinfo_dir_file_ops),
	PID_DIR("ns", 0511, &ns_dir_inode_ops, &ns_dir_file_ops),
	PID_DIR("net", 0555, &netproc_dir_inode_ops, &netproc_dir_file_ops),
	PID_REG("environ", 0400, &pid_environ_file_ops),
	PID_REG("auxv", 0400, &pid_auxv_file_ops),
	PID_ONE("status", 0444, task_status_show),
	PID_ONE("personality", 0400, pid_personality_show),
	PID_ONE("limits", 0444, pid_limits_show),
	PID_REG("comm", 0644, &pid_comm_file_ops),
	PID_ONE("syscall", 0400, pid_syscall_show),
	PID_REG("cmdline", 0444, &pid_cmdline_file_ops),
	PID_ONE("stat", 0444, tgid_stat_show),
	PID_ONE("statm", 0444, task_statm_show),
	PID_REG("maps", 0444, &pid_maps_file_ops),
	PID_REG("mem", 0600, &pid_mem_file_ops),
	PID_LNK("cwd", pid_cwd_link),
	PID_LNK("root", pid_root_link),
	PID_LNK("exe", pid_exe_link),
	PID_REG("mounts", 0444, &proc_mounts_operations),
	PID_REG("mountinfo", 0444, &proc_mountinfo_operations),
	PID_REG("mountstats", 0400, &proc_mountstats_operations),
	PID_ONE("cgroup", 0444, pid_cgroup_show),
	PID_ONE("oom_score", 0444, pid_oom_score_show),
	PID_REG("oom_adj", 0644, &pid_oom_adj_file_ops),
	PID_REG("oom_score_adj", 0644, &pid_oom_score_adj_file_ops),
	PID_REG("coredump_filter", 0644, &pid_coredump_filter_file_ops),
	PID_REG("uid_map", 0644, &pid_uid_map_file_ops),
	PID_REG("gid_map", 0644, &pid_gid_map_file_ops),
	PID_REG("projid_map", 0644, &pid_projid_map_file_ops),
	PID_REG("setgroups", 0644, &pid_setgroups_file_ops),
	PID_REG("timerslack_ns", 0666, &pid_timerslack_ns_file_ops),
};
#define PID_DIR_ROWS (sizeof(pid_dir_entries) / sizeof(pid_dir_entries[0]))
static_assert(PID_DIR_ROWS == 34);

// The same entries for a single thread, without "task", "map_files", "mountstats",
// "coredump_filter" and "timerslack_ns". "stat" has a handler of its own here, and "comm" has its
// own permission check.
static const struct pid_entry_def tid_dir_entries[] = {
	PID_DIR("fd", 0500, &fd_dir_inode_ops, &fd_dir_file_ops),
	PID_DIR("fdinfo", 0555, &fdinfo_dir_inode_ops, &fdinfo_dir_file_ops),
	PID_DIR("ns", 0511, &ns_dir_inode_ops, &ns_dir_file_ops),
	PID_DIR("net", 0555, &netproc_dir_inode_ops, &netproc_dir_file_ops),
	PID_REG("environ", 0400, &pid_environ_file_ops),
	PID_REG("auxv", 0400, &pid_auxv_file_ops),
	PID_ONE("status", 0444, task_status_show),
	PID_ONE("personality", 0400, pid_personality_show),
	PID_ONE("limits", 0444, pid_limits_show),
	PID_ROW("comm", S_IFREG | 0644, &tid_comm_inode_ops, &pid_comm_file_ops, {}),
	PID_ONE("syscall", 0400, pid_syscall_show),
	PID_REG("cmdline", 0444, &pid_cmdline_file_ops),
	PID_ONE("stat", 0444, tid_stat_show),
	PID_ONE("statm", 0444, task_statm_show),
	PID_REG("maps", 0444, &pid_maps_file_ops),
	PID_REG("mem", 0600, &pid_mem_file_ops),
	PID_LNK("cwd", pid_cwd_link),
	PID_LNK("root", pid_root_link),
	PID_LNK("exe", pid_exe_link),
	PID_REG("mounts", 0444, &proc_mounts_operations),
	PID_REG("mountinfo", 0444, &proc_mountinfo_operations),
	PID_ONE("cgroup", 0444, pid_cgroup_show),
	PID_ONE("oom_score", 0444, pid_oom_score_show),
	PID_REG("oom_adj", 0644, &pid_oom_adj_file_ops),
	PID_REG("oom_score_adj", 0644, &pid_oom_score_adj_file_ops),
	PID_REG("uid_map", 0644, &pid_uid_map_file_ops),
	PID_REG("gid_map", 0644, &pid_gid_map_file_ops),
	PID_REG("projid_map", 0644, &pid_projid_map_file_ops),
	PID_REG("setgroups", 0644, &pid_setgroups_file_ops),
};
#define TID_DIR_ROWS (sizeof(tid_dir_entries) / sizeof(tid_dir_entries[0]))
static_assert(TID_DIR_ROWS == 29);

// Counted once by proc_pid_dirs_init and copied into each directory inode made after that.
static u8 pid_dir_nlink, tid_dir_nlink;

static u8 pid_table_nlink(const struct pid_entry_def *table, unsigned int rows)
{
	// Two links for the directory itself and one for each subdirectory: six directory rows give 8
	// for a process, four give 6 for a thread.
	unsigned int n = 2;

	for (unsigned int i = 0; i < rows; i++)
		n += S_ISDIR(table[i].mode);
	return (u8)n;
}

/* ---- /proc/<tgid> and /proc/<tgid>/task/<tid> ---- */

static struct dentry *pid_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return pid_table_lookup(dir, dentry, pid_dir_entries, PID_DIR_ROWS);
}

static int pid_dir_list(struct file *file, struct dir_context *ctx)
{
	return pid_table_list(file, ctx, pid_dir_entries, PID_DIR_ROWS);
}

static const struct inode_operations pid_dir_inode_ops = {
	.lookup = pid_dir_lookup,
	.permission = pid_dir_permission,
	.setattr = pid_setattr,
	.getattr = pid_dir_getattr,
};

static const struct file_operations pid_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = pid_dir_list,
};

static struct dentry *tid_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return pid_table_lookup(dir, dentry, tid_dir_entries, TID_DIR_ROWS);
}

static int tid_dir_list(struct file *file, struct dir_context *ctx)
{
	return pid_table_list(file, ctx, tid_dir_entries, TID_DIR_ROWS);
}

// There is no permission hook here: a path to a thread goes through the "task" directory, where
// pid_dir_permission applies the hiding rule.
static const struct inode_operations tid_dir_inode_ops = {
	.lookup = tid_dir_lookup,
	.setattr = pid_setattr,
	.getattr = pid_dir_getattr,
};

static const struct file_operations tid_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = tid_dir_list,
};

// A process or thread directory: 0555, immutable, on its pid's inode list.
static struct dentry *pid_dir_instantiate(struct dentry *dentry, struct task_struct *task,
					  const struct inode_operations *iop, const struct file_operations *fop,
					  unsigned int nlink)
{
	struct inode *inode = pid_inode_new(dentry->d_sb, task, S_IFDIR | 0555);

	if (!inode)
		return (struct dentry *)ERR_PTR(-ENOENT);
	inode->i_op = iop;
	inode->i_fops = fop;
	inode->i_attr_flags |= IFL_IMMUTABLE;
	set_nlink(inode, nlink);
	// The mode is exactly S_IFDIR | 0555, so the directory belongs to the task's effective user
	// even when its files belong to root.
	pid_inode_refresh(task, inode);
	// Done once the inode is complete and before it becomes visible, so that a flush at process
	// exit can find every directory that was handed out.
	pid_inode_link(inode);
	d_set_d_op(dentry, &pid_dentry_ops);
	return d_splice_alias(inode, dentry);
}

static struct dentry *tgid_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return pid_dir_instantiate(dentry, task, &pid_dir_inode_ops, &pid_dir_file_ops, pid_dir_nlink);
}

static struct dentry *tid_instantiate(struct dentry *dentry, struct task_struct *task, const void *ptr)
{
	return pid_dir_instantiate(dentry, task, &tid_dir_inode_ops, &tid_dir_file_ops, tid_dir_nlink);
}

// Resolves a number in the root directory, in the pid namespace of the mount. The task is not
// required to lead its group, so a thread's number works here although the listing leaves it out.
struct dentry *proc_root_pid_lookup(struct dentry *dentry, unsigned int flags)
{
	struct proc_mount_info *fs_info = proc_sb_info(dentry->d_sb);
	unsigned int tgid = proc_parse_number((const char *)dentry->d_name.name, dentry->d_name.len);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);

	if (tgid == ~0U)
		return res;
	rcu_read_lock();
	struct task_struct *task = task_lookup_pid_ns((pid_t)tgid, fs_info->pid_ns);
	// The reference has to be taken inside the RCU section; after it the task could be freed.
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return res;
	// Only this one setting hides a process at lookup. Under the others the name resolves, and
	// pid_dir_permission and pid_dir_getattr do the refusing.
	if (fs_info->hide_pid != HIDEPID_NOT_PTRACEABLE || pid_visible_to(fs_info, task, HIDEPID_NO_ACCESS))
		res = tgid_instantiate(dentry, task, nullptr);
	put_task_struct(task);
	return res;
}

// The thread-group leader with the lowest tgid at or above tgid, held, or null.
static struct task_struct *next_tgid(struct pid_namespace *ns, unsigned int *tgid)
{
	struct task_struct *task = nullptr;

	rcu_read_lock();
	for (;;) {
		struct pid *pid = find_ge_pid((int)*tgid, ns);

		if (!pid)
			break;
		*tgid = (unsigned int)pid_nr_ns(pid, ns);
		// Null for a number that belongs to a thread other than the leader. With leaders 7 and 12
		// and a thread 9, a search from 8 finds 9, steps to 10 and then returns 12.
		task = pid_task(pid, PIDTYPE_TGID);
		if (task) {
			get_task_struct(task);
			break;
		}
		(*tgid)++;
	}
	rcu_read_unlock();
	return task;
}

// The position is PROC_FIRST_PID_POS for "self", one more for "thread-self", and two more plus the
// tgid for a process. Because it holds the number and not a count, processes that come or go
// between two calls do not shift the rest.
int proc_root_pid_list(struct file *file, struct dir_context *ctx)
{
	struct proc_mount_info *fs_info = proc_sb_info(file_inode(file)->i_super);

	if (ctx->pos >= PROC_PID_LIST_END)
		return 0;
	if (ctx->pos == PROC_FIRST_PID_POS) {
		if (!dir_emit(ctx, "self", 4, d_inode(fs_info->proc_self)->i_number, DT_LNK))
			return 0;
		ctx->pos++;
	}
	if (ctx->pos == PROC_FIRST_PID_POS + 1) {
		if (!dir_emit(ctx, "thread-self", 11, d_inode(fs_info->proc_thread_self)->i_number, DT_LNK))
			return 0;
		ctx->pos++;
	}
	unsigned int tgid = (unsigned int)(ctx->pos - (PROC_FIRST_PID_POS + 2));
	for (;;) {
		struct task_struct *task = next_tgid(fs_info->pid_ns, &tgid);

		// Either no process is left or its position would reach the end mark; a task that was
		// found must still be given back.
		if (!task || tgid + PROC_FIRST_PID_POS + 2 >= PROC_PID_LIST_END) {
			if (task)
				put_task_struct(task);
			break;
		}
		// Hidden processes produce no output, so without this a long run of them could hold the
		// processor.
		cond_resched();
		if (pid_visible_to(fs_info, task, HIDEPID_INVISIBLE)) {
			char name[11];
			unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", tgid);

			// Set before the name goes out: if the buffer is full, the next call starts at this
			// same process.
			ctx->pos = tgid + PROC_FIRST_PID_POS + 2;
			if (!proc_list_fill(file, ctx, name, len, tgid_instantiate, task, nullptr)) {
				put_task_struct(task);
				return 0;
			}
		}
		put_task_struct(task);
		tgid++;
	}
	// Marks the listing as finished, so that the next call returns at once.
	ctx->pos = PROC_PID_LIST_END;
	return 0;
}

// Recognises an open process directory by its operations table; a thread directory has another one
// and is refused. The pid comes without an extra reference, so it is valid as long as the file is
// held.
struct pid *pid_dir_file_pid(struct file *file)
{
	if (file->f_op != &pid_dir_file_ops)
		return (struct pid *)ERR_PTR(-EBADF);
	return proc_pid(file_inode(file));
}

/* ---- The "task" directory ---- */

static struct dentry *task_dir_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	struct task_struct *leader = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);

	if (!leader)
		return res;
	unsigned int tid = proc_parse_number((const char *)dentry->d_name.name, dentry->d_name.len);
	if (tid != ~0U) {
		rcu_read_lock();
		struct task_struct *task = task_lookup_pid_ns((pid_t)tid, proc_pid_ns(dir->i_super));
		if (task)
			get_task_struct(task);
		rcu_read_unlock();
		if (task) {
			// The number must belong to this group; a thread of another process does not exist
			// under this directory.
			if (same_thread_group(leader, task))
				res = tid_instantiate(dentry, task, nullptr);
			put_task_struct(task);
		}
	}
	put_task_struct(leader);
	return res;
}

// The thread at index nr of the group, or the remembered tid when it is still there.
static struct task_struct *first_tid(struct pid *pid, int tid, loff_t nr, struct pid_namespace *ns)
{
	struct task_struct *pos = nullptr;

	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task)
		goto out;
	if (tid && nr) {
		// The number may have been given to another process since the last call, hence the group
		// check. If it fails, the search falls back to counting.
		pos = task_lookup_pid_ns(tid, ns);
		if (pos && same_thread_group(pos, task))
			goto found;
	}
	pos = nullptr;
	// Saves the walk when the index is past the last thread, which is also how a finished listing
	// ends.
	if (nr >= get_nr_threads(task))
		goto out;
	list_for_each_entry_rcu(pos, &task->signal->threads, signal_threads_link) {
		if (!nr--)
			goto found;
	}
	// After a full walk the cursor stands on the list head, which is not a thread, so it must not
	// be returned.
	pos = nullptr;
	goto out;
found:
	get_task_struct(pos);
out:
	rcu_read_unlock();
	return pos;
}

// Steps to the next thread of the group and takes over the caller's reference on start, which is
// dropped in every case. The result is held, or null at the end.
static struct task_struct *next_tid(struct task_struct *start)
{
	struct task_struct *pos = nullptr;

	rcu_read_lock();
	struct list_head *next = rcu_dereference(start->signal_threads_link.next);
	// A thread that has lost its pid has left the group, and its link no longer leads through the
	// list, so the walk stops there.
	if (READ_ONCE(start->own_pid) && next != &start->signal->threads) {
		pos = list_entry(next, struct task_struct, signal_threads_link);
		get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

static int task_dir_list(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct pid_namespace *ns = proc_pid_ns(inode->i_super);

	if (!pid_has_task(proc_pid(inode), PIDTYPE_PID))
		return -ENOENT;
	if (!dir_emit_dots(file, ctx))
		return 0;
	// The thread that did not fit last time, if it is still there.
	int tid = (int)file->f_version;
	// Cleared at once, so that a remembered tid is used for one resumption and does not outlive
	// it.
	file->f_version = 0;
	for (struct task_struct *task = first_tid(proc_pid(inode), tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		char name[11];

		tid = __task_pid_nr_ns(task, PIDTYPE_PID, ns);
		// The thread lost its number during the walk. The loop step still runs, so it is passed
		// over and its position counted.
		if (!tid)
			continue;
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", (unsigned int)tid);
		if (!proc_list_fill(file, ctx, name, len, tid_instantiate, task, nullptr)) {
			// The break skips the loop step, so the position stays on this thread. The next call
			// looks the tid up directly, which keeps its place even if earlier threads of the
			// group have exited.
			file->f_version = (u64)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int task_dir_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
			    u32 request_mask, unsigned int query_flags)
{
	struct inode *inode = d_inode(path->dentry);

	generic_fillattr(&nop_mnt_idmap, request_mask, inode, stat);
	struct task_struct *task = get_proc_task(inode);
	if (task) {
		// Each thread is a subdirectory, so the count is added to the two links set when the inode
		// was made: three threads show as 5.
		stat->nlink += (u32)get_nr_threads(task);
		put_task_struct(task);
	}
	return 0;
}

const struct inode_operations task_dir_inode_ops = {
	.lookup = task_dir_lookup,
	.permission = pid_dir_permission,
	.setattr = pid_setattr,
	.getattr = task_dir_getattr,
};

const struct file_operations task_dir_file_ops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = task_dir_list,
};

// Has to run before the first process directory is made, since the link count is copied into the
// inode at that moment.
void proc_pid_dirs_init(void)
{
	pid_dir_nlink = pid_table_nlink(pid_dir_entries, PID_DIR_ROWS);
	tid_dir_nlink = pid_table_nlink(tid_dir_entries, TID_DIR_ROWS);
}
