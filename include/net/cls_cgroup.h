/*
 * The net_cls control-group controller (net/core/net_cls.cpp): each of its
 * groups holds a class id that the sockets of its tasks carry, for traffic
 * control and packet filters to read.
 */
#pragma once

#include <zelvo/cgroup.h>
#include <zelvo/compiler.h>
#include <net/sock.h>

struct cgroup_cls_state {
	struct cgroup_subsys_state css;
	u32 classid;
};
static_assert(offsetof(struct cgroup_cls_state, classid) == sizeof(struct cgroup_subsys_state));
static_assert(sizeof(struct cgroup_cls_state) ==
	      (sizeof(struct cgroup_subsys_state) + 4 + alignof(struct cgroup_subsys_state) - 1) /
		      alignof(struct cgroup_subsys_state) * alignof(struct cgroup_subsys_state));
#ifndef ZELVO_HOST_BUILD
static_assert(sizeof(struct cgroup_cls_state) == 120);
#endif

inline struct cgroup_subsys &net_cls_cgrp_subsys = cgroup_subsys_records[net_cls_cgrp_id];

/* The net_cls state of the task's group; the caller holds RCU or the bottom-half read side. */
struct cgroup_cls_state *task_cls_state(struct task_struct *task);

static inline u32 sock_cgroup_classid(const struct sock_cgroup_state *skcd) { return READ_ONCE(skcd->classid); }

static inline void sock_cgroup_set_classid(struct sock_cgroup_state *skcd, u32 classid)
{
	// Readers take it without a lock: one 32-bit store.
	WRITE_ONCE(skcd->classid, classid);
}

/* Gives a socket the class id of the current task's group (at creation, or when it is received). */
void sock_update_classid(struct sock_cgroup_state *skcd);
