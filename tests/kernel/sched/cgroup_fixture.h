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

inline struct cgroup_subsys_state *css_create(struct cgroup_subsys *ss, struct cgroup_subsys_state *parent)
{
	struct cgroup_subsys_state *css = ss->css_alloc(parent);
	if (IS_ERR_OR_NULL(css))
		return css;
	css->parent = parent;
	css->ss = ss;
	css->cgroup = &cgroup_root_default;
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
	INIT_LIST_HEAD(&c->tasks);
	INIT_LIST_HEAD(&c->mg_tasks);
	INIT_LIST_HEAD(&c->dying_tasks);
	c->dfl_cgrp = &cgroup_root_default;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++)
		c->subsys[i] = cgroup_boot_cset.subsys[i];
	c->subsys[css->ss->id] = css;
	return c;
}

/* Moves p into to as a migration does: can_attach, the set change, attach. */
inline int task_attach(struct task_struct *p, struct css_set *to, enum cgroup_subsys_id ssid = cpu_cgrp_id)
{
	struct task_struct *tasks[1] = {p};
	struct cgroup_taskset ts = {tasks, 1, to, ssid, 0};
	struct cgroup_subsys *ss = &cgroup_subsys_records[ssid];
	if (ss->can_attach) {
		int err = ss->can_attach(&ts);
		if (err)
			return err;
	}
	cgroup_task_move(p, p->cgroups, to, false);
	if (ss->attach)
		ss->attach(&ts);
	return 0;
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
	return (long)cg_file(files, name)->write(css, buf.data(), buf.size(), 0);
}
