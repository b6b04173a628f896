/*
 * Task groups for host tests, made as the control-group core will make
 * them: the controller allocates a state under a parent, the core links the
 * parent and brings it online; tasks move through a css set that carries
 * the group's state, checked by can_attach and applied by attach.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/cgroup.h>
#include <zelvo/err.h>
#include <zelvo/seq_file.h>
#include <zelvo/rcupdate.h>
#include <zelvo/kernfs.h>

inline struct cgroup_subsys_state *css_create(struct cgroup_subsys *ss, struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *css = ss->css_alloc(parent);
	if (IS_ERR_OR_NULL(css))
		return css;
	css->parent = parent;
	css->ss = ss;
	css->cgroup = &cgrp_dfl_root.cgrp;
	if (ss->css_online)
		EXPECT_EQ(ss->css_online(css), 0);
	return css;
}

inline struct task_group *group_create(struct task_group *parent = &root_task_group)
{
	struct cgroup_subsys_state *css = css_create(&cpu_cgrp_subsys, &parent->css);
	EXPECT_FALSE(IS_ERR_OR_NULL(css));
	return css_tg(css);
}

inline void css_destroy(struct cgroup_subsys *ss, struct cgroup_subsys_state *css)
{
	if (ss->css_released)
		ss->css_released(css);
	// Freed after a grace period.
	ss->css_free(css);
}

/* A css set like the boot set but with css for its controller; kept for the program's life. */
inline struct css_set *cset_with(struct cgroup_subsys_state *css)
{
	// Kept reachable: tasks that moved may hold it until the program ends.
	static auto *kept = new std::vector<struct css_set *>;
	auto *c = new css_set();
	kept->push_back(c);
	refcount_set(&c->refcount, 1);
	c->dom_cset = c;
	for (struct list_head *l : {&c->tasks, &c->mg_tasks, &c->dying_tasks, &c->task_iters, &c->threaded_csets,
				    &c->threaded_csets_node, &c->cgrp_links, &c->mg_src_preload_node,
				    &c->mg_dst_preload_node, &c->mg_node})
		INIT_LIST_HEAD(l);
	for (auto &node : c->e_cset_node)
		INIT_LIST_HEAD(&node);
	c->dfl_cgrp = &cgrp_dfl_root.cgrp;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		c->subsys[i] = cgroup_boot_cset.subsys[i];
	c->subsys[css->ss->id] = css;
	return c;
}

/* Moves p into to as a migration does: can_attach, the set change, attach. */
inline int task_attach(struct task_struct *p, struct css_set *to, enum cgroup_subsys_id ssid = cpu_cgrp_id)
{
	struct cgroup_subsys *ss = &cgroup_subsys_records[ssid];
	struct css_set *from = p->cgroups;
	struct cgroup_migrate_set ts = {};
	int err = 0;

	INIT_LIST_HEAD(&ts.src_csets);
	INIT_LIST_HEAD(&ts.dst_csets);
	ts.nr_tasks = 1;
	ts.ssid = ssid;
	ts.csets = &ts.src_csets;
	spin_lock_irq(&cgroup_cset_lock);
	from->mg_dst_cset = to;
	list_add_tail(&from->mg_node, &ts.src_csets);
	list_move_tail(&p->cg_list, &from->mg_tasks);
	spin_unlock_irq(&cgroup_cset_lock);
	if (ss->can_attach)
		err = ss->can_attach(&ts);
	spin_lock_irq(&cgroup_cset_lock);
	if (!err) {
		get_css_set(to);
		to->nr_tasks++;
		cgroup_task_move(p, from, to, true);
		from->nr_tasks--;
		cgroup_cset_put_locked(from);
		list_add_tail(&to->mg_node, &ts.dst_csets);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	if (!err && ss->attach) {
		ts.csets = &ts.dst_csets;
		ss->attach(&ts);
	}
	spin_lock_irq(&cgroup_cset_lock);
	from->mg_dst_cset = nullptr;
	for (struct css_set *c : {from, to}) {
		list_splice_tail_init(&c->mg_tasks, &c->tasks);
		list_del_init(&c->mg_node);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	return err;
}

inline struct cgroup_file_type *cg_file(struct cgroup_file_type *files, const char *name)
{
	for (; files->name[0]; files++)
		if (std::string(files->name) == name)
			return files;
	ADD_FAILURE() << "no file " << name;
	return nullptr;
}

/* The text a file's show function gives. */
inline std::string cg_show(struct cgroup_file_type *files, const char *name, struct cgroup_subsys_state *css)
{
	char buf[512];
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	EXPECT_EQ(cg_file(files, name)->seq_show(&m, css, cg_file(files, name)), 0);
	return std::string(buf, m.count);
}

/* A write through the file's text write handler: the bytes written or an error. */
inline long cg_write(struct cgroup_file_type *files, const char *name, struct cgroup_subsys_state *css,
		     const char *text)
{
	std::string buf = text;
	struct cgroup_file_type *cft = cg_file(files, name);
	// An open file of a cgroup that has css as its state.
	static struct cgroup cg;
	cg.subsys[css->ss->id] = css;
	struct kernfs_node dir = {}, file = {};
	dir.priv = &cg;
	file.parent = &dir;
	file.priv = cft;
	struct kernfs_open_file of = {};
	of.kn = &file;
	struct cgroup_subsys *saved = cft->ss;
	cft->ss = css->ss;
	long ret = (long)cft->write(&of, buf.data(), buf.size(), 0);
	cft->ss = saved;
	return ret;
}
