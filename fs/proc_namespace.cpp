// The mount listings of a process: /proc/PID/mounts, mountinfo and
// mountstats, one record per mount of the process's namespace as seen from
// the root the opener had. A cursor kept in the namespace's list lets a
// reader resume where it stopped while mounts come and go.
#include "mount.h"
#include "proc/internal.h"
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/nsproxy.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/seq_file.h>
#include <zelvo/splice.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/path.h>
#include <zelvo/poll.h>
#include <zelvo/kdev_t.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>

struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *m, struct vfsmount *mnt);
	/* Only its mnt_list and mnt_flags (MNT_CURSOR) are used. */
	struct mount cursor;
};

static inline struct proc_mounts *proc_mounts_of(struct seq_file *m) { return (struct proc_mounts *)m->private_; }

static __poll_t mounts_poll(struct file *file, poll_table *wait)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct mnt_namespace *ns = proc_mounts_of(m)->ns;
	__poll_t res = EPOLLIN | EPOLLRDNORM;

	poll_wait(file, &ns->poll, wait);
	int event = (int)(u32)READ_ONCE(ns->event);
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= EPOLLERR | EPOLLPRI;
	}
	return res;
}

/* ---- Walking the namespace's list ---- */

// The first mount after entry p of ns's list, skipping readers' cursors.
static struct mount *mnt_list_next(struct mnt_namespace *ns, struct list_head *p)
{
	struct mount *ret = nullptr;

	spin_lock(&ns->ns_lock);
	for (p = p->next; p != &ns->list; p = p->next) {
		struct mount *mnt = list_entry(p, struct mount, mnt_list);
		if (!(mnt->mnt.mnt_flags & MNT_CURSOR)) {
			ret = mnt;
			break;
		}
	}
	spin_unlock(&ns->ns_lock);
	return ret;
}

static void *m_start(struct seq_file *m, loff_t *pos)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct list_head *prev;

	down_read(&namespace_sem);
	if (!*pos) {
		prev = &p->ns->list;
	} else {
		prev = &p->cursor.mnt_list;
		// The last pass reached the end.
		if (list_empty(prev))
			return nullptr;
	}
	return mnt_list_next(p->ns, prev);
}

static void *m_next(struct seq_file *m, void *v, loff_t *pos)
{
	struct proc_mounts *p = proc_mounts_of(m);

	++*pos;
	return mnt_list_next(p->ns, &((struct mount *)v)->mnt_list);
}

static void m_stop(struct seq_file *m, void *v)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *mnt = (struct mount *)v;

	spin_lock(&p->ns->ns_lock);
	// The next start goes on with v.
	if (mnt)
		list_move_tail(&p->cursor.mnt_list, &mnt->mnt_list);
	else
		list_del_init(&p->cursor.mnt_list);
	spin_unlock(&p->ns->ns_lock);
	up_read(&namespace_sem);
}

static int m_show(struct seq_file *m, void *v)
{
	return proc_mounts_of(m)->show(m, &((struct mount *)v)->mnt);
}

static const struct seq_operations mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

static void mnt_cursor_del(struct mnt_namespace *ns, struct mount *cursor)
{
	down_read(&namespace_sem);
	spin_lock(&ns->ns_lock);
	list_del(&cursor->mnt_list);
	spin_unlock(&ns->ns_lock);
	up_read(&namespace_sem);
}

/* ---- Records ---- */

// Names of devices and types: the path escapes, and "#", which would start a comment.
static void mangle(struct seq_file *m, const char *s) { seq_escape_mem(m, s, strlen(s), ESC_OCTAL, " \t\n\\#"); }

#define PATH_ESCAPES " \t\n\\"

static void show_type(struct seq_file *m, struct super_block *sb)
{
	mangle(m, sb->s_type->name);
	if (sb->s_subtype) {
		seq_putc(m, '.');
		mangle(m, sb->s_subtype);
	}
}

struct proc_fs_opts {
	int flag;
	const char *str;
};

static int show_sb_opts(struct seq_file *m, struct super_block *sb)
{
	static const struct proc_fs_opts fs_opts[] = {
		{SB_SYNCHRONOUS, ",sync"},
		{SB_DIRSYNC, ",dirsync"},
		{SB_MANDLOCK, ",mand"},
		{SB_LAZYTIME, ",lazytime"},
	};
	for (const auto &o : fs_opts)
		if (sb->s_flags & (unsigned long)o.flag)
			seq_puts(m, o.str);
	return 0;
}

static void show_mnt_opts(struct seq_file *m, struct vfsmount *mnt)
{
	static const struct proc_fs_opts mnt_opts[] = {
		{MNT_NOSUID, ",nosuid"},	  {MNT_NODEV, ",nodev"},	 {MNT_NOEXEC, ",noexec"},
		{MNT_NOATIME, ",noatime"},	  {MNT_NODIRATIME, ",nodiratime"}, {MNT_RELATIME, ",relatime"},
		{MNT_NOSYMFOLLOW, ",nosymfollow"},
	};
	for (const auto &o : mnt_opts)
		if (mnt->mnt_flags & o.flag)
			seq_puts(m, o.str);
	if (mnt_idmap(mnt) != &nop_mnt_idmap)
		seq_puts(m, ",idmapped");
}

// The device field: the file system's own, or the name the mount was given.
static int show_devname(struct seq_file *m, struct vfsmount *mnt)
{
	struct super_block *sb = mnt->mnt_sb;

	if (sb->s_op->show_devname)
		return sb->s_op->show_devname(m, mnt->mnt_root);
	const char *name = real_mount(mnt)->mnt_devname;
	mangle(m, name ? name : "none");
	return 0;
}

static int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct path mnt_path = {mnt, mnt->mnt_root};
	struct super_block *sb = mnt->mnt_sb;
	int err;

	err = show_devname(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	// A mount the reader's root does not reach is left out.
	err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_puts(m, " 0 0\n");
	return err;
}

static int show_mountinfo(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct super_block *sb = mnt->mnt_sb;
	struct path mnt_path = {mnt, mnt->mnt_root};
	int err;

	seq_printf(m, "%i %i %u:%u ", r->mnt_id, r->mnt_parent->mnt_id, MAJOR(sb->s_dev), MINOR(sb->s_dev));
	if (sb->s_op->show_path) {
		err = sb->s_op->show_path(m, mnt->mnt_root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->mnt_root, PATH_ESCAPES);
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
	if (err)
		return err;
	seq_puts(m, mnt->mnt_flags & MNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);

	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%i", r->mnt_group_id);
	if (r->mnt_master) {
		int master = r->mnt_master->mnt_group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%i", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%i", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");

	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_devname(m, mnt);
	if (err)
		return err;
	seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
	show_sb_opts(m, sb);
	if (sb->s_op->show_options)
		err = sb->s_op->show_options(m, mnt->mnt_root);
	seq_putc(m, '\n');
	return err;
}

static int show_vfsstat(struct seq_file *m, struct vfsmount *mnt)
{
	struct proc_mounts *p = proc_mounts_of(m);
	struct mount *r = real_mount(mnt);
	struct path mnt_path = {mnt, mnt->mnt_root};
	struct super_block *sb = mnt->mnt_sb;
	int err = 0;

	if (sb->s_op->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_op->show_devname(m, mnt->mnt_root);
		if (err)
			return err;
	} else if (r->mnt_devname) {
		seq_puts(m, "device ");
		mangle(m, r->mnt_devname);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, PATH_ESCAPES);
	if (err)
		return err;
	seq_puts(m, " with fstype ");
	show_type(m, sb);
	if (sb->s_op->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_op->show_stats(m, mnt->mnt_root);
	}
	seq_putc(m, '\n');
	return err;
}

/* ---- Opening and closing ---- */

static int mounts_open_common(struct inode *inode, struct file *file, int (*show)(struct seq_file *, struct vfsmount *))
{
	struct task_struct *task = get_proc_task(inode);
	struct mnt_namespace *ns;
	struct path root;
	int ret;

	if (!task)
		return -EINVAL;
	// An exited task has no namespaces left.
	if (!task->nsproxy || !task->nsproxy->mnt_ns) {
		put_task_struct(task);
		return -EINVAL;
	}
	ns = task->nsproxy->mnt_ns;
	get_mnt_ns(ns);
	if (!task->fs) {
		put_task_struct(task);
		put_mnt_ns(ns);
		return -ENOENT;
	}
	get_fs_root(task->fs, &root);
	put_task_struct(task);

	ret = seq_open_private(file, &mounts_op, sizeof(struct proc_mounts));
	if (ret) {
		path_put(&root);
		put_mnt_ns(ns);
		return ret;
	}
	struct seq_file *m = (struct seq_file *)file->private_data;
	m->poll_event = (int)(u32)ns->event;
	struct proc_mounts *p = proc_mounts_of(m);
	p->ns = ns;
	p->root = root;
	p->show = show;
	INIT_LIST_HEAD(&p->cursor.mnt_list);
	p->cursor.mnt.mnt_flags = MNT_CURSOR;
	return 0;
}

static int mounts_release(struct inode *inode, struct file *file)
{
	struct seq_file *m = (struct seq_file *)file->private_data;
	struct proc_mounts *p = proc_mounts_of(m);

	path_put(&p->root);
	mnt_cursor_del(p->ns, &p->cursor);
	put_mnt_ns(p->ns);
	return seq_release_private(inode, file);
}

static int mounts_open(struct inode *inode, struct file *file) { return mounts_open_common(inode, file, show_vfsmnt); }
static int mountinfo_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_mountinfo);
}
static int mountstats_open(struct inode *inode, struct file *file)
{
	return mounts_open_common(inode, file, show_vfsstat);
}

const struct file_operations proc_mounts_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
	.splice_read = copy_splice_read,
};

const struct file_operations proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
	.splice_read = copy_splice_read,
};

const struct file_operations proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read_iter = seq_read_iter,
	.open = mountstats_open,
	.release = mounts_release,
	.splice_read = copy_splice_read,
};
