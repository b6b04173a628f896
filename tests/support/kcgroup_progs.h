/*
 * Control-group programs for tests of the network stack's hooks: program
 * records without instructions, whose entries are functions of the test,
 * become a group's effective array at one attach point, and the point's
 * enable counter is raised while the object lives. Enough for a hook to
 * reach the entry points without bpf(), links or a program checker.
 */
#pragma once

#include <initializer_list>
#include <vector>
#include <zelvo/bpf.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/cgroup.h>
#include <zelvo/slab.h>
#include <net/sock.h>

struct kcgroup_progs {
	struct cgroup *cg;
	enum cgroup_bpf_attach_type atype;
	struct bpf_prog_array *saved;
	struct bpf_prog_array *array;
	std::vector<struct bpf_prog *> progs;

	kcgroup_progs(struct cgroup *group, enum cgroup_bpf_attach_type at, std::initializer_list<bpf_func_t> entries)
		: cg(group), atype(at), saved(group->bpf.effective[at])
	{
		array = bpf_prog_array_alloc((u32)entries.size(), GFP_KERNEL);
		u32 i = 0;
		for (bpf_func_t e : entries) {
			auto *p = (struct bpf_prog *)kzalloc(sizeof(struct bpf_prog), GFP_KERNEL);
			p->entry = e;
			progs.push_back(p);
			array->items[i++].prog = p;
		}
		cg->bpf.effective[atype] = array;
		static_key_fast_inc_not_disabled(&cgroup_bpf_enabled_key[atype]);
	}
	// The programs of the group the socket was created in.
	kcgroup_progs(struct sock *sk, enum cgroup_bpf_attach_type at, std::initializer_list<bpf_func_t> entries)
		: kcgroup_progs(sk->sk_cgrp_data.cgroup.cgroup, at, entries)
	{
	}
	~kcgroup_progs()
	{
		static_key_slow_dec(&cgroup_bpf_enabled_key[atype]);
		cg->bpf.effective[atype] = saved;
		kfree(array);
		for (auto *p : progs)
			kfree(p);
	}
	kcgroup_progs(const kcgroup_progs &) = delete;
	kcgroup_progs &operator=(const kcgroup_progs &) = delete;
};
