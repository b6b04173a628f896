// The net_cls controller: a class id per group, carried by the sockets of
// the group's tasks. Sockets take it when they are made; when the id of a
// group changes, or a task moves in, the sockets its tasks already hold are
// re-tagged.
#include <net/cls_cgroup.h>
#include <zelvo/sched.h>
#include <zelvo/fdtable.h>
#include <zelvo/file.h>
#include <zelvo/net.h>
#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

static inline struct cgroup_cls_state *css_cls_state(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cgroup_cls_state, css) : nullptr;
}

struct cgroup_cls_state *task_cls_state(struct task_struct *task)
{
	return css_cls_state(task_css(task, net_cls_cgrp_id));
}

void sock_update_classid(struct sock_cgroup_state *skcd)
{
	rcu_read_lock();
	struct cgroup_cls_state *cs = task_cls_state(current);
	u32 classid = cs ? READ_ONCE(cs->classid) : 0;
	rcu_read_unlock();

	if (classid != sock_cgroup_classid(skcd))
		sock_cgroup_set_classid(skcd, classid);
}

struct cgroup_subsys_state *net_cls_css_alloc(struct cgroup_subsys_state *parent_css)
{
	(void)parent_css;
	struct cgroup_cls_state *cs = (struct cgroup_cls_state *)kzalloc(sizeof(*cs), GFP_KERNEL);
	if (!cs)
		return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
	return &cs->css;
}

int net_cls_css_online(struct cgroup_subsys_state *css)
{
	struct cgroup_cls_state *cs = css_cls_state(css), *parent = css_cls_state(css->parent);

	if (parent)
		cs->classid = parent->classid;
	return 0;
}

void net_cls_css_free(struct cgroup_subsys_state *css) { kfree(css_cls_state(css)); }

/* ---- Re-tagging open sockets ---- */

// Descriptors visited under the table's lock at a time, so that a task
// holding many files does not keep others from its table for long.
#define UPDATE_CLASSID_BATCH 1000

struct update_classid_context {
	u32 classid;
	unsigned int batch;
};

static int update_classid_sock(const void *v, struct file *file, unsigned int n)
{
	struct update_classid_context *ctx = (struct update_classid_context *)v;
	struct socket *sock = sock_from_file(file);

	if (sock && sock->sk)
		sock_cgroup_set_classid(&sock->sk->sk_cgrp_data, ctx->classid);
	if (--ctx->batch == 0) {
		ctx->batch = UPDATE_CLASSID_BATCH;
		return (int)n + 1;
	}
	return 0;
}

// The task's table with a reference, so that the walk may yield between
// batches while the task exits; null once it has none.
static struct files_struct *task_files_get(struct task_struct *p)
{
	unsigned long flags;
	local_irq_save(flags);
	struct files_struct *files = p->files;
	if (files)
		atomic_inc(&files->count);
	local_irq_restore(flags);
	return files;
}

static void update_classid_task(struct task_struct *p, u32 classid)
{
	struct update_classid_context ctx = {.classid = classid, .batch = UPDATE_CLASSID_BATCH};
	struct files_struct *files = task_files_get(p);
	unsigned int fd = 0;

	if (!files)
		return;
	for (;;) {
		fd = (unsigned int)iterate_fd(files, fd, update_classid_sock, &ctx);
		if (!fd)
			break;
		cond_resched();
	}
	put_files_struct(files);
}

void net_cls_attach(struct cgroup_migrate_set *tset)
{
	struct cgroup_subsys_state *css;
	struct task_struct *p;

	for (p = cgroup_migrate_set_first(tset, &css); p; p = cgroup_migrate_set_next(tset, &css))
		update_classid_task(p, css_cls_state(css)->classid);
}

static u64 read_classid(struct cgroup_subsys_state *css, struct cgroup_file_type *cft)
{
	(void)cft;
	return css_cls_state(css)->classid;
}

static int write_classid(struct cgroup_subsys_state *css, struct cgroup_file_type *cft, u64 value)
{
	(void)cft;
	struct cgroup_cls_state *cs = css_cls_state(css);
	struct css_task_iterator it;
	struct task_struct *p;

	WRITE_ONCE(cs->classid, (u32)value);
	// Threads sharing a table walk it again: harmless, and simpler than telling them apart.
	css_task_iter_begin(css, 0, &it);
	while ((p = css_task_iter_next_task(&it)))
		update_classid_task(p, cs->classid);
	css_task_iter_finish(&it);
	return 0;
}

struct cgroup_file_type net_cls_files[] = {
	{.name = "classid", .read_u64 = read_classid, .write_u64 = write_classid},
	{},
};
