// Least form of the statistics flush until the updated tree is walked:
// every cgroup of the subtree is folded, children before parents, which
// gives the same totals at a higher cost.
#include <zelvo/cgroup.h>
#include <zelvo/irqflags.h>
#include <zelvo/rcupdate.h>

void cgroup_rstat_flush(struct cgroup *cgrp)
{
	unsigned long flags;
	struct cgroup_subsys_state *pos = nullptr;

	local_irq_save(flags);
	rcu_read_lock();
	while ((pos = css_next_descendant_post(pos, &cgrp->self))) {
		struct cgroup *c = pos->cgroup;
		struct cgroup_subsys_state *css;
		cgroup_rstat_flush_hook(c, cgroup_parent(c), 0);
		list_for_each_entry_rcu(css, &c->rstat_css_list, rstat_css_node)
			css->ss->css_rstat_flush(css, 0);
	}
	rcu_read_unlock();
	local_irq_restore(flags);
}
