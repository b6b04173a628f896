// Version-1 hierarchies: the "cgroup" file system, whose every mount binds
// a set of controllers (or none, under a name) to a hierarchy of its own;
// the legacy files of each directory; the sorted pid lists behind "tasks"
// and "cgroup.procs"; the release agent run when a cgroup marked
// "notify_on_release" empties; renaming; and /proc/cgroups.
#include "cgroup-internal.h"

#include <zelvo/workqueue.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/sort.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/seq_file.h>
#include <zelvo/printk.h>
#include <zelvo/delay.h>
#include <zelvo/umh.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_parser.h>
#include <zelvo/dcache.h>
#include <zelvo/file.h>

// Supplies the callbacks through which the common cgroup core serves version-1 files, mounts and
// release notices. A read of a pid file collects the cgroup's pids into a sorted array cached on
// the cgroup; pidlist_mutex is held from seq start to seq stop, and stop arms the delayed work
// that frees the array on this queue. A mount gathers its options in a cgroup_mount_ctx, checks
// them together, then reuses or builds a cgroup_hierarchy under cgroup_config_mutex, and starts
// over if that hierarchy is dying. The agent path can be set by file, mount or remount and is
// copied out by the release work. The queue has to be allocated before the first pid list is read.
struct workqueue_struct *cgroup_pidlist_destroy_wq;

// Guards every hierarchy's release_agent_path.
static DEFINE_SPINLOCK(release_agent_path_lock);

// Both limits count the terminating zero: a name has at most 63 bytes, an agent path 4095.
#define CGROUP_ROOT_NAME_MAX 64
#define CGROUP_AGENT_MAX 4096
// A pid list outlives its last reader by this many ticks, for readers that continue.
#define CGROUP_PIDLIST_KEEP 100

// One bit per controller id: with id 3, bit 0x8 of the mask keeps the controller off version-1
// mounts.
bool cgroup1_controller_excluded(int ssid) { return cgroup_no_v1_mask & (1U << ssid); }

/* ---- Pid lists ---- */

enum cgroup_pidlist_type {
	CGROUP_FILE_PROCS,
	CGROUP_FILE_TASKS,
};

// A cached snapshot of the pids in one cgroup, one per list type and reader's pid namespace. It is
// linked on owner->pidlists and guarded by owner->pidlist_mutex, contents included.
struct legacy_pid_list {
	int type;
	// Holds a reference, dropped when the list is destroyed; the pids are numbered as this
	// namespace sees them.
	struct pid_namespace *ns;
	// Owned by the list, sorted ascending without duplicates or zeros; null between creation and
	// the first load.
	pid_t *list;
	int length;
	struct list_head links;
	struct cgroup *owner;
	// Armed by each seq stop, so a list in steady use keeps postponing its own end.
	struct delayed_work destroy_dwork;
};

// May already be waiting for the mutex when a reader's stop arms the work again. The pending test
// then leaves the list alone, and the later run frees it.
static void cgroup1_pidlist_destroy_work(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct legacy_pid_list *l = container_of(dwork, struct legacy_pid_list, destroy_dwork);
	struct legacy_pid_list *tofree = nullptr;

	mutex_lock(&l->owner->pidlist_mutex);
	// A reader that came back meanwhile pushed the destruction back.
	if (!delayed_work_pending(dwork)) {
		list_del(&l->links);
		kvfree(l->list);
		put_pid_ns(l->ns);
		// Freed after the unlock, because the unlock still reads l->owner.
		tofree = l;
	}
	mutex_unlock(&l->owner->pidlist_mutex);
	kfree(tofree);
}

// Empties the cgroup's pid lists at once and waits for that. No reader may still be active: its
// stop would arm a fresh delay, and the list would survive to hit the BUG_ON.
void legacy_pid_lists_destroy(struct cgroup *cgrp)
{
	struct legacy_pid_list *l, *tmp;

	mutex_lock(&cgrp->pidlist_mutex);
	// flush_workqueue waits for queued work but not for timers still running, so the delays are
	// first cut to 0.
	list_for_each_entry_safe(l, tmp, &cgrp->pidlists, links)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, 0);
	mutex_unlock(&cgrp->pidlist_mutex);
	// Has to follow the unlock: the work takes the same mutex, and flushing with it held would
	// deadlock.
	flush_workqueue(cgroup_pidlist_destroy_wq);
	BUG_ON(!list_empty(&cgrp->pidlists));
}

// The subtraction cannot overflow, since the loader stores positive pids and nothing else.
static int cgroup1_cmppid(const void *a, const void *b) { return *(const pid_t *)a - *(const pid_t *)b; }

// Squeezes adjacent duplicates out of a sorted array; returns the new length.
static int cgroup1_pidlist_uniq(pid_t *list, int length)
{
	int dest = 1;

	if (length < 2)
		return length;
	// dest is the length of the finished part, whose last entry is the one to compare with. For
	// {4,4,7,7,9}, 7 goes to slot 1 and 9 to slot 2, and 3 is returned.
	for (int src = 1; src < length; src++)
		if (list[src] != list[dest - 1])
			list[dest++] = list[src];
	return dest;
}

// Call with pidlist_mutex held. The namespace is part of the key because the same task has a
// different number in each one.
static struct legacy_pid_list *cgroup1_pidlist_find(struct cgroup *cgrp, int type)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct legacy_pid_list *l;

	list_for_each_entry(l, &cgrp->pidlists, links)
		if (l->type == type && l->ns == ns)
			return l;
	return nullptr;
}

// Call with pidlist_mutex held. A new list comes back linked but with no array, which the caller
// must install; its destruction is not armed until the reader's stop.
static struct legacy_pid_list *cgroup1_pidlist_find_create(struct cgroup *cgrp, int type)
{
	struct legacy_pid_list *l = cgroup1_pidlist_find(cgrp, type);
	if (l)
		return l;
	l = (struct legacy_pid_list *)kzalloc(sizeof(*l), GFP_KERNEL);
	if (!l)
		return nullptr;
	INIT_DELAYED_WORK(&l->destroy_dwork, cgroup1_pidlist_destroy_work);
	l->type = type;
	l->ns = get_pid_ns(task_active_pid_ns(current));
	l->owner = cgrp;
	list_add(&l->links, &cgrp->pidlists);
	return l;
}

// Takes a fresh snapshot and installs it in the cached list, replacing the array an earlier reader
// left. Needs pidlist_mutex, because that array is freed here. On failure *lp is not set and the
// cached list keeps its old array.
static int cgroup1_pidlist_load(struct cgroup *cgrp, int type, struct legacy_pid_list **lp)
{
	struct pid_namespace *ns = task_active_pid_ns(current);
	struct css_task_iterator it;
	struct task_struct *tsk;
	int length, n = 0;

	length = cgroup_task_total(cgrp);
	// With a 4-byte pid_t, 1 << 30 entries come to 4 GiB, the first size that no longer fits a
	// 32-bit size_t.
	if (length >= (1 << 30))
		return -ENOMEM;
	// An empty cgroup still gets room for one entry, so that a null result can mean nothing but
	// lack of memory.
	pid_t *array = (pid_t *)kvmalloc((size_t)(length ? length : 1) * sizeof(pid_t), GFP_KERNEL);
	if (!array)
		return -ENOMEM;
	css_task_iter_begin(&cgrp->self, 0, &it);
	while ((tsk = css_task_iter_next_task(&it))) {
		// Tasks can join between the count and this walk; the extra ones are left out rather than
		// written past the array.
		if (n == length)
			break;
		// For "cgroup.procs" each thread yields its group's id: threads 40, 41 and 42 of process
		// 40 give 40 three times, later squeezed to one. For "tasks" they give 40, 41 and 42. A
		// task that the reader's namespace cannot see yields 0 and is skipped.
		pid_t pid = __task_pid_nr_ns(tsk, type == CGROUP_FILE_PROCS ? PIDTYPE_TGID : PIDTYPE_PID, ns);
		if (pid > 0)
			array[n++] = pid;
	}
	css_task_iter_finish(&it);
	sort(array, (size_t)n, sizeof(pid_t), cgroup1_cmppid, nullptr);
	n = cgroup1_pidlist_uniq(array, n);

	struct legacy_pid_list *l = cgroup1_pidlist_find_create(cgrp, type);
	if (!l) {
		kvfree(array);
		return -ENOMEM;
	}
	// No other reader can be inside the old array, as the mutex is held from start to stop. In a
	// new list the pointer is null, which kvfree accepts.
	kvfree(l->list);
	l->list = array;
	l->length = n;
	*lp = l;
	return 0;
}

// The seq file leads to the open kernfs file, whose node is the pid file; the parent node is the
// directory, and its priv is the cgroup.
static struct kernfs_open_file *pidlist_of(struct seq_file *s) { return (struct kernfs_open_file *)s->private_; }
static struct cgroup *pidlist_cgroup(struct kernfs_open_file *of) { return (struct cgroup *)of->kn->parent->priv; }

// Begins each chunk of a read. The first read through an open file loads a fresh list; later ones
// reuse the cached one, or reload if it has been destroyed. Another opener may replace the array
// between chunks, so an index would not be a stable position, while a pid is.
static void *cgroup1_pidlist_seq_start(struct seq_file *s, loff_t *pos)
{
	struct kernfs_open_file *of = pidlist_of(s);
	struct cgroup_open_file_ctx *ctx = of_ctx(of);
	struct cgroup *cgrp = pidlist_cgroup(of);
	int type = (int)((struct cgroup_file_type *)of->kn->priv)->private_;
	struct legacy_pid_list *l;
	int index = 0;

	// Held until stop, errors included.
	mutex_lock(&cgrp->pidlist_mutex);
	// The remembered list may be gone: look it up again.
	if (ctx->pidlist)
		ctx->pidlist = cgroup1_pidlist_find(cgrp, type);
	if (!ctx->pidlist) {
		int ret = cgroup1_pidlist_load(cgrp, type, &l);
		// ctx->pidlist is still null here, so stop just releases the mutex.
		if (ret)
			return ERR_PTR(ret);
		ctx->pidlist = l;
	}
	l = (struct legacy_pid_list *)ctx->pidlist;

	// The position is a pid: resume at the first one at or above it.
	if (*pos) {
		// Binary search for the lower bound. In {3,7,12} with position 8, mid 1 holds 7 and moves
		// index to 2, then mid 2 holds 12 and moves end to 2; reading resumes at 12. Position 0
		// skips the search and means the beginning, since 0 is never stored.
		int end = l->length;
		while (index < end) {
			int mid = (index + end) / 2;
			if (l->list[mid] == *pos) {
				index = mid;
				break;
			}
			if (l->list[mid] < *pos)
				index = mid + 1;
			else
				end = mid;
		}
	}
	// True for an empty list, and for a position past the last pid.
	if (index >= l->length)
		return nullptr;
	*pos = l->list[index];
	return &l->list[index];
}

static void cgroup1_pidlist_seq_stop(struct seq_file *s, void *v)
{
	(void)v;
	struct kernfs_open_file *of = pidlist_of(s);
	struct legacy_pid_list *l = (struct legacy_pid_list *)of_ctx(of)->pidlist;

	// Null if the load in start failed. Otherwise the full delay starts again from this read.
	if (l)
		mod_delayed_work(cgroup_pidlist_destroy_wq, &l->destroy_dwork, CGROUP_PIDLIST_KEEP);
	mutex_unlock(&pidlist_cgroup(of)->pidlist_mutex);
}

static void *cgroup1_pidlist_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct legacy_pid_list *l = (struct legacy_pid_list *)of_ctx(pidlist_of(s))->pidlist;
	pid_t *p = (pid_t *)v + 1;

	if (p >= l->list + l->length) {
		// Steps past the last pid, so that the next start on the same list finds nothing: after 12
		// the position is 13.
		++*pos;
		return nullptr;
	}
	*pos = *p;
	return p;
}

static int cgroup1_pidlist_show(struct seq_file *s, struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)css;
	(void)cft;
	// This callback is not handed the seq element, so the pid is taken from the open file's
	// context.
	seq_printf(s, "%d\n", *(pid_t *)of_ctx(pidlist_of(s))->cur);
	return 0;
}

/* ---- The legacy files ---- */

static ssize_t legacy_attach_write(struct kernfs_open_file *of, char *buf, size_t nbytes, bool threadgroup)
{
	struct cgroup *cgrp;
	struct task_struct *task;
	bool locked;
	ssize_t ret;

	// Null ends the write without the unlock; the later exits go through out_unlock.
	cgrp = cgroup_node_lock(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	task = cgroup_procs_write_begin(buf, threadgroup, &locked);
	ret = PTR_ERR_OR_ZERO(task);
	// With no task there is nothing for cgroup_procs_write_end to finish, so that call is jumped
	// over.
	if (ret)
		goto out_unlock;
	{
		// Judged with the rights the file was opened with.
		const struct cred *cred = of->file->f_cred;
		// Takes a reference, so the credentials stay valid during the comparison even if the task
		// changes its own.
		const struct cred *tcred = get_task_cred(task);
		// Root may move any task; others need an effective uid equal to the task's real or saved
		// uid. An opener with euid 1000 can thus move a set-uid program started by uid 1000, whose
		// real uid is still 1000.
		if (!uid_eq(cred->euid, GLOBAL_ROOT_UID) && !uid_eq(cred->euid, tcred->uid) &&
		    !uid_eq(cred->euid, tcred->suid))
			ret = -EACCES;
		put_cred(tcred);
	}
	if (!ret)
		ret = cgroup_move_task_to(cgrp, task, threadgroup);
	cgroup_procs_write_end(task, locked);
out_unlock:
	cgroup_node_unlock(of->kn);
	// Success reports the whole buffer as consumed, so the writer does not send a remainder as a
	// second request.
	return ret ? ret : (ssize_t)nbytes;
}

// "cgroup.procs" moves the whole thread group of the pid written, "tasks" the single thread.
static ssize_t legacy_procs_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	return legacy_attach_write(of, buf, nbytes, true);
}

static ssize_t legacy_tasks_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	return legacy_attach_write(of, buf, nbytes, false);
}

// The capability is that of the file's opener, so handing the descriptor to a more privileged
// process gains nothing. The cgroup namespace must also belong to the initial user namespace.
static ssize_t cgroup1_release_agent_write(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t off)
{
	(void)off;
	struct cgroup_open_file_ctx *ctx = of_ctx(of);
	struct cgroup *cgrp;

	// Whoever sets the agent chooses what the kernel runs as root.
	if (ctx->ns->user_ns != &init_user_ns || !file_ns_capable(of->file, &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	cgrp = cgroup_node_lock(of->kn, false);
	if (!cgrp)
		return -ENODEV;
	spin_lock(&release_agent_path_lock);
	// strim drops the newline that echo adds: "/sbin/agent\n" is stored as "/sbin/agent". A blank
	// write stores an empty path, which turns the agent off.
	strscpy(cgrp->root->release_agent_path, strim(buf), CGROUP_AGENT_MAX);
	spin_unlock(&release_agent_path_lock);
	cgroup_node_unlock(of->kn);
	return (ssize_t)nbytes;
}

static int cgroup1_release_agent_show(struct seq_file *seq, struct cgroup_subsys_state *css,
				      struct cgroup_file_type *cft)
{
	(void)cft;
	spin_lock(&release_agent_path_lock);
	seq_puts(seq, css->cgroup->root->release_agent_path);
	spin_unlock(&release_agent_path_lock);
	seq_putc(seq, '\n');
	return 0;
}

static int cgroup1_sane_behavior_show(struct seq_file *seq, struct cgroup_subsys_state *css,
				      struct cgroup_file_type *cft)
{
	(void)css;
	(void)cft;
	seq_puts(seq, "0\n");
	return 0;
}

// private_ holds the flag's bit mask, so one reader serves both flag files and reduces the masked
// bit to 0 or 1.
static u64 cgroup1_flag_read(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	return (css->cgroup->flags & cft->private_) ? 1 : 0;
}

static int cgroup1_flag_write(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 val)
{
	unsigned long flags;
	// Other bits of the word change from any context.
	local_irq_save(flags);
	if (val)
		css->cgroup->flags |= cft->private_;
	else
		css->cgroup->flags &= ~cft->private_;
	local_irq_restore(flags);
	return 0;
}

// private_ means a list type in the two pid files and a flag mask in the two flag files. The
// agent's write limit leaves room for the terminating zero. The empty entry ends the table.
struct cgroup_file_type cgroup1_base_files[] = {
	{
		.name = "cgroup.procs",
		.private_ = CGROUP_FILE_PROCS,
		.seq_show = cgroup1_pidlist_show,
		.seq_start = cgroup1_pidlist_seq_start,
		.seq_next = cgroup1_pidlist_seq_next,
		.seq_stop = cgroup1_pidlist_seq_stop,
		.write = legacy_procs_write,
	},
	{
		.name = "cgroup.clone_children",
		.private_ = CGRP_FLAG_CLONE_CHILDREN,
		.read_u64 = cgroup1_flag_read,
		.write_u64 = cgroup1_flag_write,
	},
	{
		.name = "cgroup.sane_behavior",
		.flags = CGF_ONLY_ON_ROOT,
		.seq_show = cgroup1_sane_behavior_show,
	},
	{
		.name = "tasks",
		.private_ = CGROUP_FILE_TASKS,
		.seq_show = cgroup1_pidlist_show,
		.seq_start = cgroup1_pidlist_seq_start,
		.seq_next = cgroup1_pidlist_seq_next,
		.seq_stop = cgroup1_pidlist_seq_stop,
		.write = legacy_tasks_write,
	},
	{
		.name = "notify_on_release",
		.private_ = CGRP_FLAG_NOTIFY_ON_RELEASE,
		.read_u64 = cgroup1_flag_read,
		.write_u64 = cgroup1_flag_write,
	},
	{
		.name = "release_agent",
		.max_write_len = CGROUP_AGENT_MAX - 1,
		.flags = CGF_ONLY_ON_ROOT,
		.seq_show = cgroup1_release_agent_show,
		.write = cgroup1_release_agent_write,
	},
	{},
};

/* ---- The release agent ---- */

void cgroup1_queue_release_check(struct cgroup *cgrp)
{
	// A cgroup qualifies when it is marked, has neither tasks nor online children, and is not
	// already dead. The agent is left to a work item because starting it can sleep.
	if ((cgrp->flags & CGRP_FLAG_NOTIFY_ON_RELEASE) && !cgroup_is_populated(cgrp) &&
	    !css_has_online_children(&cgrp->self) && !cgroup_is_dead(cgrp))
		schedule_work(&cgrp->release_agent_work);
}

void cgroup1_release_agent_work(struct work_struct *work)
{
	struct cgroup *cgrp = container_of(work, struct cgroup, release_agent_work);
	char *pathbuf, *agentbuf;

	// An unlocked peek that spares the allocations when no agent is set. The path can still be
	// cleared afterwards, hence the second test on the locked copy.
	if (!READ_ONCE(cgrp->root->release_agent_path[0]))
		return;
	pathbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	agentbuf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!pathbuf || !agentbuf)
		goto out_free;
	// A private copy is needed because the helper call below sleeps, which is not allowed under a
	// spinlock.
	spin_lock(&release_agent_path_lock);
	strscpy(agentbuf, cgrp->root->release_agent_path, PATH_MAX);
	spin_unlock(&release_agent_path_lock);
	if (!agentbuf[0])
		goto out_free;
	// The agent runs in the initial namespaces, so it needs the path as seen from there.
	if (cgroup_path_ns(cgrp, pathbuf, PATH_MAX, &cgroup_ns_initial) < 0)
		goto out_free;
	{
		// UMH_WAIT_EXEC returns once the exec has succeeded or failed. These arrays and both
		// buffers must live until then and can be released right after.
		char *argv[] = {agentbuf, pathbuf, nullptr};
		char home[] = "HOME=/", path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
		char *envp[] = {home, path, nullptr};
		// An agent that cannot be run is skipped: nobody waits for it.
		call_usermodehelper(argv[0], argv, envp, UMH_WAIT_EXEC);
	}
out_free:
	// Also reached when one of the allocations failed; kfree accepts null.
	kfree(agentbuf);
	kfree(pathbuf);
}

/* ---- Mount options ---- */

enum cgroup1_param {
	Opt_all,
	Opt_clone_children,
	Opt_cpuset_v2_mode,
	Opt_name,
	Opt_none,
	Opt_noprefix,
	Opt_release_agent,
	Opt_xattr,
	Opt_favordynmods,
	Opt_nofavordynmods,
};

// Controller names are not listed: they come back as -ENOPARAM and are looked up by the parser
// itself. "name" and "release_agent" take a string, the others are bare flags.
static const struct fs_parameter_spec cgroup1_fs_parameters[] = {
	{"all", nullptr, Opt_all, 0, nullptr},
	{"clone_children", nullptr, Opt_clone_children, 0, nullptr},
	{"cpuset_v2_mode", nullptr, Opt_cpuset_v2_mode, 0, nullptr},
	{"name", fs_param_is_string, Opt_name, 0, nullptr},
	{"none", nullptr, Opt_none, 0, nullptr},
	{"noprefix", nullptr, Opt_noprefix, 0, nullptr},
	{"release_agent", fs_param_is_string, Opt_release_agent, 0, nullptr},
	{"xattr", nullptr, Opt_xattr, 0, nullptr},
	{"favordynmods", nullptr, Opt_favordynmods, 0, nullptr},
	{"nofavordynmods", nullptr, Opt_nofavordynmods, 0, nullptr},
	{},
};

static bool cgroup1_name_char_ok(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
	       c == '_';
}

// Called once per option and records it in the mount context. Conflicts between options are left
// to cgroup1_check_mount_options, which sees the complete set.
static int legacy_mount_parse_option(struct fs_context *fc, struct fs_parameter *param)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	struct fs_parse_result result;
	struct cgroup_subsys *ss;
	int opt, i;

	opt = __fs_parse(&fc->log, cgroup1_fs_parameters, param, &result);
	if (opt == -ENOPARAM) {
		// -ENOPARAM from here means the key is not "source" either, which leaves controller names.
		int ret = vfs_parse_fs_param_source(fc, param);
		if (ret != -ENOPARAM)
			return ret;
		for_each_subsys(ss, i) {
			if (strcmp(param->key, ss->legacy_name))
				continue;
			if (!cgroup_controller_enabled(i) || cgroup1_controller_excluded(i))
				return invalf(fc, "Disabled controller '%s'", param->key);
			// Controllers add up: ids 1 and 4 give the mask 0x12.
			ctx->subsys_mask |= (u16)(1U << i);
			return 0;
		}
		return invalf(fc, "Unknown subsys name '%s'", param->key);
	}
	if (opt < 0)
		return opt;

	switch (opt) {
	case Opt_none:
		ctx->none = true;
		break;
	case Opt_all:
		ctx->all_ss = true;
		break;
	case Opt_noprefix:
		ctx->flags |= CGRP_ROOT_NOPREFIX;
		break;
	case Opt_clone_children:
		ctx->cpuset_clone_children = true;
		break;
	case Opt_cpuset_v2_mode:
		ctx->flags |= CGRP_ROOT_CPUSET_V2_MODE;
		break;
	case Opt_xattr:
		ctx->flags |= CGRP_ROOT_XATTR;
		break;
	case Opt_favordynmods:
		ctx->flags |= CGRP_ROOT_FAVOR_DYNMODS;
		break;
	case Opt_nofavordynmods:
		// Options are applied in the order given, so the later of the two dynmods options wins.
		ctx->flags &= ~CGRP_ROOT_FAVOR_DYNMODS;
		break;
	case Opt_release_agent:
		if (ctx->release_agent)
			return invalf(fc, "release_agent respecified");
		// The agent runs with full rights in the initial namespaces.
		if (fc->user_ns != &init_user_ns || !capable(CAP_SYS_ADMIN))
			return invalf(fc, "Setting release_agent not allowed");
		// The context takes over the string; clearing the parameter keeps the caller from freeing
		// it too. "name" does the same.
		ctx->release_agent = param->string;
		param->string = nullptr;
		break;
	case Opt_name: {
		if (cgroup_no_v1_named)
			return -ENOENT;
		size_t len = strlen(param->string);
		if (!len)
			return invalf(fc, "Empty name");
		if (len >= CGROUP_ROOT_NAME_MAX)
			return invalf(fc, "Name too long");
		for (size_t k = 0; k < len; k++)
			if (!cgroup1_name_char_ok(param->string[k]))
				return invalf(fc, "Invalid name");
		if (ctx->name)
			return invalf(fc, "name respecified");
		ctx->name = param->string;
		param->string = nullptr;
		break;
	}
	}
	return 0;
}

// Settles defaults and rejects contradictions for both mount and remount. On success subsys_mask
// is final, and it is 0 only if a name was given.
static int cgroup1_check_mount_options(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	u16 enabled = 0;

	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		if (cgroup_controller_enabled(i) && !cgroup1_controller_excluded(i))
			enabled |= (u16)(1U << i);
	ctx->subsys_mask &= enabled;

	// A mount without controllers, "none" or a name means every enabled controller. A name alone
	// leaves the mask at 0, which can later match an existing hierarchy but not create one.
	if (!ctx->subsys_mask && !ctx->none && !ctx->name)
		ctx->all_ss = true;
	if (ctx->all_ss) {
		if (ctx->subsys_mask)
			return invalf(fc, "subsys name conflicts with all");
		ctx->subsys_mask = enabled;
	}
	// Catches "none" without a name, and "all" when no controller is enabled.
	if (!ctx->subsys_mask && !ctx->name)
		return invalf(fc, "Need name or subsystem set");
	// No controller of this build takes noprefix.
	if ((ctx->flags & CGRP_ROOT_NOPREFIX) && ctx->subsys_mask)
		return invalf(fc, "noprefix used incorrectly");
	if (ctx->subsys_mask && ctx->none)
		return invalf(fc, "none used incorrectly");
	return 0;
}

// Each option brings its own leading comma, as the text is appended to options already printed.
static int legacy_mount_show_options(struct seq_file *seq, struct kernfs_root *kf_root)
{
	struct cgroup_hierarchy *root = cgroup_hierarchy_of_kf(kf_root);
	struct cgroup_subsys *ss;
	int ssid;

	for_each_subsys(ss, ssid) {
		if (!(root->subsys_mask & (1U << ssid)))
			continue;
		seq_putc(seq, ',');
		// Separators inside a value would break the option list, so they are written in octal: a
		// space becomes \040.
		seq_escape_mem(seq, ss->legacy_name, strlen(ss->legacy_name), ESC_OCTAL, ",= \t\n\\");
	}
	if (root->flags & CGRP_ROOT_NOPREFIX)
		seq_puts(seq, ",noprefix");
	if (root->flags & CGRP_ROOT_XATTR)
		seq_puts(seq, ",xattr");
	if (root->flags & CGRP_ROOT_CPUSET_V2_MODE)
		seq_puts(seq, ",cpuset_v2_mode");
	if (root->flags & CGRP_ROOT_FAVOR_DYNMODS)
		seq_puts(seq, ",favordynmods");

	spin_lock(&release_agent_path_lock);
	if (root->release_agent_path[0]) {
		seq_puts(seq, ",release_agent=");
		seq_escape_mem(seq, root->release_agent_path, strlen(root->release_agent_path), ESC_OCTAL, ", \t\n\\");
	}
	spin_unlock(&release_agent_path_lock);

	if (root->cgrp.flags & CGRP_FLAG_CLONE_CHILDREN)
		seq_puts(seq, ",clone_children");
	if (root->name[0]) {
		seq_puts(seq, ",name=");
		seq_escape_mem(seq, root->name, strlen(root->name), ESC_OCTAL, ", \t\n\\");
	}
	return 0;
}

static int legacy_cgroup_rename(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name)
{
	int ret;

	// Cgroup paths are printed one to a line in /proc, and a newline in a name would forge a
	// second line.
	if (strchr(new_name, '\n'))
		return -EINVAL;
	if (kernfs_type(kn) != KERNFS_NODE_DIR)
		return -ENOTDIR;
	// Moving a cgroup would change what it inherits: only renaming in place.
	if (kn->parent != new_parent)
		return -EIO;

	// The active references would otherwise deadlock against removal under the mutex.
	kernfs_break_active_protection(new_parent);
	kernfs_break_active_protection(kn);
	mutex_lock(&cgroup_config_mutex);
	ret = kernfs_rename_ns(kn, new_parent, new_name, nullptr);
	mutex_unlock(&cgroup_config_mutex);
	kernfs_unbreak_active_protection(kn);
	kernfs_unbreak_active_protection(new_parent);
	return ret;
}

const struct kernfs_root_ops cgroup1_kf_syscall_ops = {
	.show_options = legacy_mount_show_options,
	.mkdir = cgroup_mkdir_op,
	.rmdir = cgroup_rmdir_op,
	.rename = legacy_cgroup_rename,
	.show_path = cgroup_show_mount_path,
};

/* ---- Mounting ---- */

static void cgroup1_root_init(struct cgroup_hierarchy *root, struct cgroup_mount_ctx *ctx)
{
	cgroup_hierarchy_init(root);
	// The dynmods bit is left out here and handed to cgroup_dynmods_mode_set once the set-up has
	// succeeded.
	root->flags = ctx->flags & ~CGRP_ROOT_FAVOR_DYNMODS;
	// No release_agent_path_lock is needed: the root has just been allocated and nobody else can
	// reach it.
	if (ctx->release_agent)
		strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
	if (ctx->name)
		strscpy(root->name, ctx->name, sizeof(root->name));
	if (ctx->cpuset_clone_children)
		root->cgrp.flags |= CGRP_FLAG_CLONE_CHILDREN;
}

static void cgroup1_root_free(struct cgroup_hierarchy *root)
{
	cgroup_rstat_teardown(&root->cgrp);
	kfree(root);
}

// Finds or makes the hierarchy the options name, cgroup_config_mutex held:
// 0 with ctx->root set, 1 when a root that must be used is dying, or an error.
static int cgroup1_find_or_create_root(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	struct cgroup_hierarchy *root;
	struct cgroup_subsys *ss;
	int i, ret;

	ret = cgroup1_check_mount_options(fc);
	if (ret)
		return ret;

	// A controller still held by a hierarchy being unmounted frees up shortly.
	for_each_subsys(ss, i) {
		// Controllers on the default hierarchy are free to take. For the others the reference is
		// merely a probe: it fails when the root is dying, and is dropped at once when it
		// succeeds.
		if (!(ctx->subsys_mask & (1U << i)) || ss->root == &cgrp_dfl_root)
			continue;
		if (!percpu_ref_tryget_live(&ss->root->cgrp.self.refcnt))
			return 1;
		cgroup_put(&ss->root->cgrp);
	}

	list_for_each_entry(root, &cgroup_hierarchy_list, root_list) {
		bool name_match = false;

		if (root == &cgrp_dfl_root)
			continue;
		if (ctx->name) {
			if (strcmp(ctx->name, root->name))
				continue;
			name_match = true;
		}
		// Take an existing hierarchy "x" with mask 0x2. "name=x" alone, or mask 0x2 alone, reuses
		// it; "name=x" with mask 0x4 is refused as busy; mask 0x4 without a name goes on to the
		// next hierarchy.
		if ((ctx->subsys_mask || ctx->none) && ctx->subsys_mask != root->subsys_mask) {
			if (!name_match)
				continue;
			return -EBUSY;
		}
		// The existing hierarchy keeps its own flags; the mount still succeeds.
		if (root->flags ^ ctx->flags)
			pr_warn("new mount options do not match the existing superblock, will be ignored\n");
		ctx->root = root;
		return 0;
	}

	// Reached by a name alone that matched nothing: a new hierarchy needs controllers or an
	// explicit "none".
	if (!ctx->subsys_mask && !ctx->none)
		return invalf(fc, "No subsys list or none specified");
	// New hierarchies are made only from the initial namespace.
	if (ctx->ns != &cgroup_ns_initial)
		return -EPERM;

	root = (struct cgroup_hierarchy *)kzalloc(sizeof(*root), GFP_KERNEL);
	if (!root)
		return -ENOMEM;
	cgroup1_root_init(root, ctx);
	ret = cgroup_setup_hierarchy(root, ctx->subsys_mask);
	if (ret) {
		cgroup1_root_free(root);
		return ret;
	}
	cgroup_dynmods_mode_set(root, ctx->flags & CGRP_ROOT_FAVOR_DYNMODS);
	ctx->root = root;
	return 0;
}

// The mount system call starts over once the dying hierarchy is gone.
static int cgroup1_restart_mount(void)
{
	// A short sleep gives the teardown time to advance, so that retries do not spin.
	msleep(10);
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	return -ERESTARTNOINTR;
}

// Uses ret 1 internally for a dying hierarchy, which is turned into a restart at the end and is
// not returned to the caller.
static int legacy_mount_get_tree(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	int ret;

	if (!ns_capable(ctx->ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;

	cgroup_lock_drain(&cgrp_dfl_root.cgrp);
	ret = cgroup1_find_or_create_root(fc);
	// Taken before the mutex is dropped, so the chosen root cannot be freed while the superblock
	// is set up.
	if (!ret && !percpu_ref_tryget_live(&ctx->root->cgrp.self.refcnt))
		ret = 1;
	mutex_unlock(&cgroup_config_mutex);

	if (!ret)
		ret = cgroup_mount_tree(fc);
	// The hierarchy may have begun to die after the mutex was dropped, so the finished mount is
	// undone. The superblock is remembered first, because the dentry leading to it is given up,
	// and fc->root is cleared so that it is not put again.
	if (!ret && percpu_ref_is_dying(&ctx->root->cgrp.self.refcnt)) {
		struct super_block *sb = fc->root->d_sb;
		dput(fc->root);
		fc->root = nullptr;
		deactivate_locked_super(sb);
		ret = 1;
	}
	if (ret == 1)
		return cgroup1_restart_mount();
	return ret;
}

// Can change the controllers and the agent of a mounted hierarchy, but not its flags or name. The
// checks come before the first rebind, so a refused remount leaves the hierarchy as it was.
static int legacy_mount_reconfigure(struct fs_context *fc)
{
	struct cgroup_mount_ctx *ctx = cgroup_fc2context(fc);
	struct kernfs_root *kf_root = kernfs_root_from_sb(fc->root->d_sb);
	struct cgroup_hierarchy *root = cgroup_hierarchy_of_kf(kf_root);
	u16 added, removed;
	int ret;

	cgroup_lock_drain(&cgrp_dfl_root.cgrp);
	ret = cgroup1_check_mount_options(fc);
	if (ret)
		goto out_unlock;

	if (ctx->subsys_mask != root->subsys_mask || ctx->release_agent)
		pr_warn("option changes via remount are deprecated (pid=%d comm=%s)\n", task_tgid_nr(current),
			current->command_name);
	// From mask 0x3 to 0x6, 0x4 is added and 0x1 removed.
	added = (u16)(ctx->subsys_mask & ~root->subsys_mask);
	removed = (u16)(root->subsys_mask & ~ctx->subsys_mask);

	if ((ctx->flags ^ root->flags) || (ctx->name && strcmp(ctx->name, root->name))) {
		errorf(fc, "option or name mismatch, new: 0x%x \"%s\", old: 0x%x \"%s\"", ctx->flags,
		       ctx->name ? ctx->name : "", root->flags, root->name);
		ret = -EINVAL;
		goto out_unlock;
	}
	// Controllers can be swapped only while the root has no child cgroups.
	if (!list_empty(&root->cgrp.self.children)) {
		ret = -EBUSY;
		goto out_unlock;
	}
	// The field holds the path and its terminating zero.
	if (ctx->release_agent && strlen(ctx->release_agent) >= CGROUP_AGENT_MAX) {
		ret = invalf(fc, "release_agent too long");
		goto out_unlock;
	}
	// Adding can fail and so goes first, with nothing to roll back. The removed controllers then
	// return to the default hierarchy, where failure is not expected.
	ret = cgroup_rebind(root, added);
	if (ret)
		goto out_unlock;
	WARN_ON(cgroup_rebind(&cgrp_dfl_root, removed));

	// Without the option the current agent stays.
	if (ctx->release_agent) {
		spin_lock(&release_agent_path_lock);
		strscpy(root->release_agent_path, ctx->release_agent, sizeof(root->release_agent_path));
		spin_unlock(&release_agent_path_lock);
	}
out_unlock:
	mutex_unlock(&cgroup_config_mutex);
	return ret;
}

const struct fs_context_operations cgroup1_fs_context_ops = {
	.free = cgroup_mount_ctx_free,
	.parse_param = legacy_mount_parse_option,
	.get_tree = legacy_mount_get_tree,
	.reconfigure = legacy_mount_reconfigure,
};

// FS_USERNS_MOUNT admits mounts from other user namespaces; legacy_mount_get_tree then asks for
// CAP_SYS_ADMIN in the one owning the cgroup namespace, and outside the initial cgroup namespace
// existing hierarchies alone can be mounted.
struct file_system_type cgroup_fs_type = {
	.name = "cgroup",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = cgroup_mount_ctx_init,
	.parameters = cgroup1_fs_parameters,
	.kill_sb = cgroup_sb_kill,
};

/* ---- Attaching to every hierarchy, and /proc/cgroups ---- */

int cgroup_attach_task_all(struct task_struct *from, struct task_struct *task)
{
	// Moves the single thread, not its group, into the cgroup that "from" occupies in each
	// hierarchy. The first failure ends the walk, and moves already made stay in place.
	struct cgroup_hierarchy *root;
	int retval = 0;

	mutex_lock(&cgroup_config_mutex);
	down_write(&cgroup_threadgroup_sem);
	list_for_each_entry(root, &cgroup_hierarchy_list, root_list) {
		// The spinlock covers just the lookup; it is released before the move.
		spin_lock_irq(&cgroup_cset_lock);
		struct cgroup *from_cgrp = cset_cgroup_from_root(from->cgroups, root);
		spin_unlock_irq(&cgroup_cset_lock);
		retval = cgroup_move_task_to(from_cgrp, task, false);
		if (retval)
			break;
	}
	up_write(&cgroup_threadgroup_sem);
	mutex_unlock(&cgroup_config_mutex);
	return retval;
}

int cgroup1_proc_stats_show(struct seq_file *seq, void *v)
{
	(void)v;
	struct cgroup_subsys *ss;
	int i;

	seq_puts(seq, "#subsys_name\thierarchy\tnum_cgroups\tenabled\n");
	// Disabled controllers are listed too, with 0 in the last column.
	for_each_subsys(ss, i)
		seq_printf(seq, "%s\t%d\t%d\t%d\n", ss->legacy_name, ss->root->hierarchy_id,
			   atomic_read(&ss->root->nr_cgrps), cgroup_controller_enabled(i) ? 1 : 0);
	return 0;
}

int cgroup1_workqueue_init(void)
{
	// One destruction at a time is plenty.
	cgroup_pidlist_destroy_wq = alloc_workqueue("cgroup_pidlist_destroy", 0, 1);
	BUG_ON(!cgroup_pidlist_destroy_wq);
	return 0;
}
core_initcall_at(cgroup1_workqueue_init, 007);
