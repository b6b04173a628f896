// The per-process side of /proc: the names the process directories own,
// and the "self" and "thread-self" links every mount gets.
#include "internal.h"
#include <zelvo/init.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/dcache.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/printk.h>
#include <zelvo/delayed_call.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// Whether /proc/<pid>/mem may write over protections ("proc_mem.force_override").
const char *proc_mem_force_override_text;

static int proc_mem_force_override_text_setup(char *str)
{
	proc_mem_force_override_text = str;
	return str ? 0 : -EINVAL;
}
boot_switch(proc_mem_force_override, proc_mem_force_override_text_setup);

unsigned int proc_parse_number(const char *name, unsigned int len)
{
	unsigned int n = 0;

	// A leading zero is not a process number: "0" and "042" are names.
	if (len == 0 || len > 10 || name[0] < '1' || name[0] > '9')
		return ~0U;
	for (unsigned int i = 0; i < len; i++) {
		unsigned int c = (unsigned char)name[i] - '0';

		if (c > 9 || n > (~0U - c) / 10)
			return ~0U;
		n = n * 10 + c;
	}
	return n;
}

/* ---- "self" and "thread-self" ---- */

static unsigned int self_inum, thread_self_inum;

static const char *proc_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_super)->pid_ns;
	pid_t tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
	char *name;

	if (!tgid)
		return (const char *)ERR_PTR(-ENOENT);
	// A lockless walk may not sleep for the buffer.
	name = (char *)kmalloc(11, dentry ? GFP_KERNEL : GFP_ATOMIC);
	if (!name)
		return (const char *)(dentry ? ERR_PTR(-ENOMEM) : ERR_PTR(-ECHILD));
	snprintf(name, 11, "%u", (unsigned int)tgid);
	set_delayed_call(done, kfree_link, name);
	return name;
}

static const char *proc_thread_self_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	struct pid_namespace *ns = proc_sb_info(inode->i_super)->pid_ns;
	pid_t tgid = __task_pid_nr_ns(current, PIDTYPE_TGID, ns);
	pid_t pid = __task_pid_nr_ns(current, PIDTYPE_PID, ns);
	char *name;

	if (!pid)
		return (const char *)ERR_PTR(-ENOENT);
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

static struct dentry *proc_setup_link(struct super_block *s, const char *name, unsigned int inum,
				      const struct inode_operations *iops)
{
	struct inode *root_inode = d_inode(s->s_root);
	struct dentry *link;

	inode_lock(root_inode);
	link = d_alloc_name(s->s_root, name);
	if (link) {
		struct inode *inode = new_inode(s);

		if (inode) {
			inode->i_number = inum;
			inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts = current_time(inode);
			inode->i_mode = S_IFLNK | S_IRWXUGO;
			inode->i_owner_uid = GLOBAL_ROOT_UID;
			inode->i_owner_gid = GLOBAL_ROOT_GID;
			inode->i_op = iops;
			d_add(link, inode);
		} else {
			dput(link);
			link = nullptr;
		}
	}
	inode_unlock(root_inode);
	return link;
}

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

void proc_self_init(void) { proc_alloc_inum(&self_inum); }

void proc_thread_self_init(void) { proc_alloc_inum(&thread_self_inum); }
