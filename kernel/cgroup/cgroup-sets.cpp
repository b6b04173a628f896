// Css sets and what moves tasks between them: finding and sharing sets,
// migration with the controllers' approval, enabling controllers per
// subtree, the fork and exit hooks, task iteration, socket references and
// statistics marks.
#include "cgroup-internal.h"
#include <zelvo/percpu.h>

#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/nsproxy.h>
#include <zelvo/pid.h>
#include <zelvo/cred.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/kstrtox.h>
#include <zelvo/preempt.h>
#include <zelvo/mnt_idmapping.h>

/* ---- Sets ---- */

void cgroup_link_cset(struct cgroup_cset_link *link, struct css_set *cset, struct cgroup *cgrp)
{
	// The set's place in the default hierarchy is cached, which spares the link walk when it is
	// needed.
	if (cgroup_on_dfl(cgrp))
		cset->dfl_cgrp = cgrp;
	link->cset = cset;
	link->cgrp = cgrp;
	// Appended so that a set's links stay in hierarchy order, as their walk expects.
	list_move_tail(&link->cset_link, &cgrp->cset_links);
	list_add_tail(&link->cgrp_link, &cset->cgrp_links);
	// Root cgroups are not reference counted by their sets. cgroup_cset_put_locked makes the same
	// test before its put, so the two must stay alike.
	if (cgroup_parent(cgrp))
		cgroup_get_alive(cgrp);
}

// Finds the state that governs cgrp for a controller by climbing to the nearest cgroup that has it
// enabled. If /a has the controller and /a/b does not, /a/b gets the state of /a. Returns null
// when not even the root has it in its mask.
static struct cgroup_subsys_state *cgroup_effective_css(struct cgroup *cgrp, struct cgroup_subsys *ss)
{
	while (!(cgroup_ss_mask(cgrp) & (1U << ss->id))) {
		cgrp = cgroup_parent(cgrp);
		if (!cgrp)
			return nullptr;
	}
	return cgrp->subsys[ss->id];
}

// Tells whether cset is the set a task of old_cset would need after moving to new_cgrp: the same
// controller states, the same thread domain, new_cgrp in its hierarchy and the cgroups of old_cset
// in the others. Called with cgroup_cset_lock held.
static bool compare_css_sets(struct css_set *cset, struct css_set *old_cset, struct cgroup *new_cgrp,
			     struct cgroup_subsys_state *template_[])
{
	struct cgroup *new_dfl_cgrp;
	struct list_head *l1, *l2;

	// The cheap test goes first. It cannot decide alone: cgroups without a controller of their own
	// share the state of an ancestor, so different cgroups may give equal arrays. The size comes
	// from cset because template_ is only a pointer here.
	if (memcmp(template_, cset->subsys, sizeof(cset->subsys)))
		return false;
	if (cgroup_on_dfl(new_cgrp))
		new_dfl_cgrp = new_cgrp;
	else
		new_dfl_cgrp = old_cset->dfl_cgrp;
	// Sets with equal states can still belong to different thread domains. A move in another
	// hierarchy leaves the default cgroup as it was in old_cset, hence the choice above.
	if (new_dfl_cgrp->dom_cgrp != cset->dom_cset->dfl_cgrp)
		return false;

	// Both link lists are in hierarchy order and have one entry per hierarchy, so they can be
	// walked in step. A length or root mismatch means the lists are corrupt.
	l1 = &cset->cgrp_links;
	l2 = &old_cset->cgrp_links;
	while (true) {
		l1 = l1->next;
		l2 = l2->next;
		if (l1 == &cset->cgrp_links) {
			BUG_ON(l2 != &old_cset->cgrp_links);
			break;
		}
		BUG_ON(l2 == &old_cset->cgrp_links);
		struct cgroup_cset_link *link1 = list_entry(l1, struct cgroup_cset_link, cgrp_link);
		struct cgroup_cset_link *link2 = list_entry(l2, struct cgroup_cset_link, cgrp_link);
		struct cgroup *cgrp1 = link1->cgrp;
		struct cgroup *cgrp2 = link2->cgrp;
		BUG_ON(cgrp1->root != cgrp2->root);
		if (cgrp1->root == new_cgrp->root) {
			if (cgrp1 != new_cgrp)
				return false;
		} else if (cgrp1 != cgrp2) {
			return false;
		}
	}
	return true;
}

// Fills template_ with the states the wanted set must have and looks for such a set in the hash
// table. The caller holds cgroup_cset_lock and must take its own reference before letting go of
// it. On a miss template_ is still valid, and cgroup_find_cset builds the new set from it.
static struct css_set *find_existing_cset(struct css_set *old_cset, struct cgroup *cgrp,
					  struct cgroup_subsys_state *template_[])
{
	struct cgroup_hierarchy *root = cgrp->root;
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	// Only controllers bound to the hierarchy of cgrp can change; the others keep the state they
	// have in old_cset.
	for_each_subsys(ss, i) {
		if (root->subsys_mask & (1U << i))
			template_[i] = cgroup_effective_css(cgrp, ss);
		else
			template_[i] = old_cset->subsys[i];
	}
	hlist_for_each_entry(cset, &cgroup_cset_table[cgroup_cset_hash(template_)], hlist) {
		if (!compare_css_sets(cset, old_cset, cgrp, template_))
			continue;
		return cset;
	}
	return nullptr;
}

static void free_cgrp_cset_links(struct list_head *links_to_free)
{
	struct cgroup_cset_link *link, *tmp_link;
	// The links are freed as they are walked, so the safe form is needed. They are chained through
	// cset_link, the field that later puts them on a cgroup's list.
	list_for_each_entry_safe(link, tmp_link, links_to_free, cset_link) {
		list_del(&link->cset_link);
		kfree(link);
	}
}

// Allocates count links onto tmp_links, or none at all: on failure those already made are freed.
// Each cgroup_link_cset call then moves one off the list.
static int allocate_cgrp_cset_links(int count, struct list_head *tmp_links)
{
	INIT_LIST_HEAD(tmp_links);
	for (int i = 0; i < count; i++) {
		struct cgroup_cset_link *link = (struct cgroup_cset_link *)kzalloc(sizeof(*link), GFP_KERNEL);
		if (!link) {
			free_cgrp_cset_links(tmp_links);
			return -ENOMEM;
		}
		list_add(&link->cset_link, tmp_links);
	}
	return 0;
}

static void cgroup_cset_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct css_set, rcu_head));
}

// Drops a reference with cgroup_cset_lock held. The last one takes the set out of the controller
// lists, the hash table and the cgroups' lists, and returns the references it had on states and
// cgroups.
void cgroup_cset_put_locked(struct css_set *cset)
{
	struct cgroup_cset_link *link, *tmp_link;
	struct cgroup_subsys *ss;
	int ssid;

	if (!refcount_dec_and_test(&cset->refcount))
		return;
	// The boot set is part of the image and always has the boot task.
	if (WARN_ON_ONCE(cset == &cgroup_boot_cset))
		return;
	WARN_ON_ONCE(!list_empty(&cset->threaded_csets));
	for_each_subsys(ss, ssid) {
		list_del(&cset->e_cset_node[ssid]);
		css_put(cset->subsys[ssid]);
	}
	hlist_del(&cset->hlist);
	cgroup_cset_count--;
	list_for_each_entry_safe(link, tmp_link, &cset->cgrp_links, cgrp_link) {
		list_del(&link->cset_link);
		list_del(&link->cgrp_link);
		if (cgroup_parent(link->cgrp))
			cgroup_put(link->cgrp);
		kfree(link);
	}
	// The set held a reference on its domain's set since cgroup_find_cset joined them. The
	// recursion ends at a set that is its own domain.
	if (cset->dom_cset != cset) {
		list_del(&cset->threaded_csets_node);
		cgroup_cset_put_locked(cset->dom_cset);
	}
	// Readers such as cgroup_sock_alloc_ref follow current->cgroups under RCU alone, so the memory
	// has to outlast them.
	call_rcu(&cset->rcu_head, cgroup_cset_free_rcu);
}

void cgroup_cset_put(struct css_set *cset)
{
	unsigned long flags;

	// Only the last reference needs the lock.
	if (refcount_dec_not_one(&cset->refcount))
		return;
	// The count may reach zero only under the lock. Otherwise a lookup could find the set in the
	// hash table and take a reference on it after its last one was gone.
	spin_lock_irqsave(&cgroup_cset_lock, flags);
	cgroup_cset_put_locked(cset);
	spin_unlock_irqrestore(&cgroup_cset_lock, flags);
}

// Returns, with a reference for the caller, the set a task of old_cset needs once it is in cgrp,
// reusing an existing one where possible. Returns null when memory runs out. It allocates with
// GFP_KERNEL and takes cgroup_cset_lock itself, so no spinlock may be held by the caller.
struct css_set *cgroup_find_cset(struct css_set *old_cset, struct cgroup *cgrp)
{
	struct cgroup_subsys_state *template_[CGROUP_SUBSYS_COUNT] = {};
	struct css_set *cset;
	struct list_head tmp_links;
	struct cgroup_cset_link *link;
	struct cgroup_subsys *ss;
	u32 key;
	int ssid;

	spin_lock_irq(&cgroup_cset_lock);
	cset = find_existing_cset(old_cset, cgrp, template_);
	if (cset)
		get_css_set(cset);
	spin_unlock_irq(&cgroup_cset_lock);
	if (cset)
		return cset;

	cset = (struct css_set *)kzalloc(sizeof(*cset), GFP_KERNEL);
	if (!cset)
		return nullptr;
	// One link per hierarchy, allocated before the lock is taken because the allocation may sleep.
	if (allocate_cgrp_cset_links(cgroup_hierarchy_count, &tmp_links) < 0) {
		kfree(cset);
		return nullptr;
	}
	refcount_set(&cset->refcount, 1);
	// A set is its own domain until it turns out to be threaded.
	cset->dom_cset = cset;
	INIT_LIST_HEAD(&cset->tasks);
	INIT_LIST_HEAD(&cset->mg_tasks);
	INIT_LIST_HEAD(&cset->dying_tasks);
	INIT_LIST_HEAD(&cset->task_iters);
	INIT_LIST_HEAD(&cset->threaded_csets);
	INIT_HLIST_NODE(&cset->hlist);
	INIT_LIST_HEAD(&cset->cgrp_links);
	INIT_LIST_HEAD(&cset->mg_src_preload_node);
	INIT_LIST_HEAD(&cset->mg_dst_preload_node);
	INIT_LIST_HEAD(&cset->mg_node);
	INIT_LIST_HEAD(&cset->threaded_csets_node);
	memcpy(cset->subsys, template_, sizeof(cset->subsys));

	spin_lock_irq(&cgroup_cset_lock);
	// Copies the memberships of old_cset with cgrp put in for its own hierarchy. From /a in the
	// first hierarchy and /b in the second, a move to /c in the second gives /a and /c. Following
	// the old list keeps the hierarchy order that compare_css_sets relies on.
	list_for_each_entry(link, &old_cset->cgrp_links, cgrp_link) {
		struct cgroup *c = link->cgrp;
		if (c->root == cgrp->root)
			c = cgrp;
		struct cgroup_cset_link *new_link = list_first_entry(&tmp_links, struct cgroup_cset_link, cset_link);
		cgroup_link_cset(new_link, cset, c);
	}
	// A leftover link would mean that old_cset is not linked to a cgroup in each hierarchy.
	BUG_ON(!list_empty(&tmp_links));
	cgroup_cset_count++;
	key = cgroup_cset_hash(cset->subsys);
	hlist_add_head(&cset->hlist, &cgroup_cset_table[key]);
	for_each_subsys(ss, ssid) {
		struct cgroup_subsys_state *css = cset->subsys[ssid];
		// The state may belong to an ancestor of the set's cgroup, and the set is listed there.
		// This lets an iteration over one controller's state find the tasks of descendants without
		// a state of their own.
		list_add_tail(&cset->e_cset_node[ssid], &css->cgroup->e_csets[ssid]);
		css_get(css);
	}
	spin_unlock_irq(&cgroup_cset_lock);

	// A threaded set also points at its thread root's set.
	if (cgroup_is_threaded(cset->dfl_cgrp)) {
		// The new set serves as the starting point, so the domain's set differs from it only in
		// the default hierarchy. The reference returned here stays in dom_cset until the set is
		// freed.
		struct css_set *dcset = cgroup_find_cset(cset, cset->dfl_cgrp->dom_cgrp);
		if (!dcset) {
			cgroup_cset_put(cset);
			return nullptr;
		}
		spin_lock_irq(&cgroup_cset_lock);
		cset->dom_cset = dcset;
		list_add_tail(&cset->threaded_csets_node, &dcset->threaded_csets);
		spin_unlock_irq(&cgroup_cset_lock);
	}
	return cset;
}

/* ---- Populated counts and task moves ---- */

void cgroup_update_populated(struct cgroup *cgrp, bool populated)
{
	struct cgroup *child = nullptr;
	int adj = populated ? 1 : -1;

	do {
		bool was_populated = cgroup_is_populated(cgrp);
		// The first turn counts a set of the cgroup itself. Later turns count the child the climb
		// came from, with threaded and domain children kept apart because cgroup_attach_permission
		// asks about the domain ones alone.
		if (!child)
			cgrp->nr_populated_csets += adj;
		else if (cgroup_is_threaded(child))
			cgrp->nr_populated_threaded_children += adj;
		else
			cgrp->nr_populated_domain_children += adj;
		if (was_populated == cgroup_is_populated(cgrp))
			break;
		cgroup1_queue_release_check(cgrp);
		cgroup_file_notify(&cgrp->events_file);
		child = cgrp;
		cgrp = cgroup_parent(cgrp);
	} while (cgrp);
}

static void cset_update_populated(struct css_set *cset, bool populated)
{
	struct cgroup_cset_link *link;
	// A set has a link in each hierarchy, so the change is carried up each of those trees.
	list_for_each_entry(link, &cset->cgrp_links, cgrp_link)
		cgroup_update_populated(link->cgrp, populated);
}

// Tasks parked in mg_tasks during a migration still count. Those on dying_tasks do not, so a
// cgroup whose tasks have all exited reads as empty before they are released.
static bool css_set_populated(struct css_set *cset)
{
	return !list_empty(&cset->tasks) || !list_empty(&cset->mg_tasks);
}

// Moves an iterator off a task that is about to leave the list it stands on. The flag tells the
// next advance that the step has already been taken, so that it does not pass over a task.
static void css_task_iter_skip(struct css_task_iterator *it, struct task_struct *task)
{
	if (it->task_pos == &task->cg_list) {
		it->task_pos = it->task_pos->next;
		it->flags |= CSS_ITER_SKIPPED;
	}
}

// Moves a task between the lists of two sets; a null from is a new task and a null to an exiting
// one. The caller holds cgroup_cset_lock and looks after the set references and nr_tasks, neither
// of which is touched here.
void cgroup_task_move(struct task_struct *task, struct css_set *from, struct css_set *to, bool use_mg_tasks)
{
	// Tested before the task is added, while the set can still look empty. Marking the target
	// first and clearing the source afterwards also keeps a shared ancestor from briefly reading
	// as empty and sending false notifications.
	if (to && !css_set_populated(to))
		cset_update_populated(to, true);
	if (from) {
		struct css_task_iterator *it, *pos;
		WARN_ON_ONCE(list_empty(&task->cg_list));
		// Must come before the task is unlinked, since the step uses its next pointer. The safe
		// walk alone would not help, because the iterators here are not the ones doing the
		// unlinking.
		list_for_each_entry_safe(it, pos, &from->task_iters, iters_node)
			css_task_iter_skip(it, task);
		list_del_init(&task->cg_list);
		if (!css_set_populated(from))
			cset_update_populated(from, false);
	} else {
		WARN_ON_ONCE(!list_empty(&task->cg_list));
	}
	if (to) {
		WARN_ON_ONCE(task->flags & TASKF_EXITING);
		// Published with release ordering for readers that follow the pointer under RCU without
		// the lock.
		rcu_assign_pointer(task->cgroups, to);
		list_add_tail(&task->cg_list, use_mg_tasks ? &to->mg_tasks : &to->tasks);
	}
}

// Counts the tasks of the cgroup alone, without its descendants. A set is linked once per
// hierarchy, so nothing is counted twice. The caller holds cgroup_cset_lock.
int cgroup_own_task_count(struct cgroup *cgrp)
{
	struct cgroup_cset_link *link;
	int count = 0;

	list_for_each_entry(link, &cgrp->cset_links, cset_link)
		count += link->cset->nr_tasks;
	return count;
}

int cgroup_task_total(struct cgroup *cgrp)
{
	spin_lock_irq(&cgroup_cset_lock);
	int count = cgroup_own_task_count(cgrp);
	spin_unlock_irq(&cgroup_cset_lock);
	return count;
}

struct cgroup_subsys_state *task_css(struct task_struct *task, int ssid) { return task->cgroups->subsys[ssid]; }
struct cgroup *task_dfl_cgroup(struct task_struct *task) { return task->cgroups->dfl_cgrp; }

/* ---- Migration ---- */

void cgroup_mig_ctx_init(struct cgroup_migrate_ctx *mgctx)
{
	INIT_LIST_HEAD(&mgctx->preloaded_src_csets);
	INIT_LIST_HEAD(&mgctx->preloaded_dst_csets);
	INIT_LIST_HEAD(&mgctx->tset.src_csets);
	INIT_LIST_HEAD(&mgctx->tset.dst_csets);
	mgctx->tset.nr_tasks = 0;
	mgctx->tset.ssid = 0;
	// The iteration handed to controllers starts on the source sets; cgroup_mig_run switches it to
	// the destinations once the tasks have moved.
	mgctx->tset.csets = &mgctx->tset.src_csets;
	mgctx->tset.cur_cset = nullptr;
	mgctx->tset.cur_task = nullptr;
	mgctx->ss_mask = 0;
}

// Marks a set as a source of the migration to dst_cgrp and keeps it on the context's list. Called
// with cgroup_cset_lock held; dead sets are passed over.
void cgroup_mig_stage_source(struct css_set *src_cset, struct cgroup *dst_cgrp, struct cgroup_migrate_ctx *mgctx)
{
	if (src_cset->dead)
		return;
	// Threads of one process often share a set, so it may be offered many times; the first call
	// does the work.
	if (!list_empty(&src_cset->mg_src_preload_node))
		return;
	struct cgroup *src_cgrp = cset_cgroup_from_root(src_cset, dst_cgrp->root);
	WARN_ON(src_cset->mg_src_cgrp);
	WARN_ON(src_cset->mg_dst_cgrp);
	WARN_ON(!list_empty(&src_cset->mg_tasks));
	WARN_ON(!list_empty(&src_cset->mg_node));
	src_cset->mg_src_cgrp = src_cgrp;
	src_cset->mg_dst_cgrp = dst_cgrp;
	// Keeps the set through the migration, in which its last task may leave it.
	// cgroup_mig_prepare_targets drops this reference for a set that stays put, and
	// cgroup_mig_finish for the others.
	get_css_set(src_cset);
	list_add_tail(&src_cset->mg_src_preload_node, &mgctx->preloaded_src_csets);
}

// Finds the destination set of each staged source and gathers in ss_mask the controllers whose
// state changes. It may sleep, so it runs without the lock. After an error some sources have no
// destination yet; cgroup_mig_finish copes with both kinds.
int cgroup_mig_prepare_targets(struct cgroup_migrate_ctx *mgctx)
{
	struct css_set *src_cset, *tmp_cset;

	list_for_each_entry_safe(src_cset, tmp_cset, &mgctx->preloaded_src_csets, mg_src_preload_node) {
		struct css_set *dst_cset = cgroup_find_cset(src_cset, src_cset->mg_dst_cgrp);
		struct cgroup_subsys *ss;
		int ssid;

		if (!dst_cset)
			return -ENOMEM;
		WARN_ON_ONCE(src_cset->mg_dst_cset || dst_cset->mg_dst_cset);
		// Nothing moves between a set and itself.
		if (src_cset == dst_cset) {
			src_cset->mg_src_cgrp = nullptr;
			src_cset->mg_dst_cgrp = nullptr;
			list_del_init(&src_cset->mg_src_preload_node);
			// Two references go: the one from cgroup_mig_stage_source and the one cgroup_find_cset
			// has just returned.
			cgroup_cset_put(src_cset);
			cgroup_cset_put(dst_cset);
			continue;
		}
		src_cset->mg_dst_cset = dst_cset;
		// The list holds one reference per destination. When two sources lead to the same set, the
		// second lookup's reference is surplus and is returned.
		if (list_empty(&dst_cset->mg_dst_preload_node))
			list_add_tail(&dst_cset->mg_dst_preload_node, &mgctx->preloaded_dst_csets);
		else
			cgroup_cset_put(dst_cset);
		// Only controllers in this mask are asked and told about the move. One whose state is the
		// same in both sets sees no change.
		for_each_subsys(ss, ssid)
			if (src_cset->subsys[ssid] != dst_cset->subsys[ssid])
				mgctx->ss_mask |= (u16)(1U << ssid);
	}
	return 0;
}

// Parks a task of a staged set in mg_tasks, where cgroup_mig_run and the controllers' iteration
// find it. Called with cgroup_cset_lock held, after the destinations have been prepared.
void cgroup_mig_stage_task(struct task_struct *task, struct cgroup_migrate_ctx *mgctx)
{
	struct cgroup_migrate_set *tset = &mgctx->tset;
	struct css_set *cset = task->cgroups;

	// An exiting task may already be on its way to the dying list and is left where it is.
	if (task->flags & TASKF_EXITING)
		return;
	if (WARN_ON_ONCE(list_empty(&task->cg_list)))
		return;
	// The set was not staged, or its destination turned out to be the set itself.
	if (!cset->mg_src_cgrp)
		return;
	tset->nr_tasks++;
	list_move_tail(&task->cg_list, &cset->mg_tasks);
	// The node doubles as the mark that a set is already listed, so many tasks of one set add it
	// once. The destination is queued here too because the attach callbacks will walk that list.
	if (list_empty(&cset->mg_node))
		list_add_tail(&cset->mg_node, &tset->src_csets);
	if (list_empty(&cset->mg_dst_cset->mg_node))
		list_add_tail(&cset->mg_dst_cset->mg_node, &tset->dst_csets);
}

// Gives a controller the next task of the migration together with its destination state for
// tset->ssid. The position is kept in tset, so one walk can be under way at a time. Returns null
// at the end.
struct task_struct *cgroup_migrate_set_next(struct cgroup_migrate_set *tset, struct cgroup_subsys_state **dst_css)
{
	struct css_set *cset = tset->cur_cset;
	struct task_struct *task = tset->cur_task;

	while (&cset->mg_node != tset->csets) {
		if (!task)
			task = list_first_entry(&cset->mg_tasks, struct task_struct, cg_list);
		else
			task = list_next_entry(task, cg_list);
		// Reaching the list head means that this set is used up, or had no parked tasks, and the
		// walk goes on with the next set.
		if (&task->cg_list != &cset->mg_tasks) {
			tset->cur_cset = cset;
			tset->cur_task = task;
			// Before the move the sources carry their destination; after it the task's set is it.
			if (cset->mg_dst_cset)
				*dst_css = cset->mg_dst_cset->subsys[tset->ssid];
			else
				*dst_css = cset->subsys[tset->ssid];
			return task;
		}
		cset = list_next_entry(cset, mg_node);
		task = nullptr;
	}
	return nullptr;
}

struct task_struct *cgroup_migrate_set_first(struct cgroup_migrate_set *tset, struct cgroup_subsys_state **dst_css)
{
	tset->cur_cset = list_first_entry(tset->csets, struct css_set, mg_node);
	tset->cur_task = nullptr;
	return cgroup_migrate_set_next(tset, dst_css);
}

// Carries out the move in three phases: each affected controller may refuse in can_attach, then
// all tasks change sets under the lock, then attach tells the controllers. A refusal comes before
// any task has moved, so undoing it takes no more than cancel_attach. On either path the parked
// tasks go back to ordinary lists.
int cgroup_mig_run(struct cgroup_migrate_ctx *mgctx)
{
	struct cgroup_migrate_set *tset = &mgctx->tset;
	struct cgroup_subsys *ss;
	struct task_struct *task, *tmp_task;
	struct css_set *cset, *tmp_cset;
	int ssid, failed_ssid = -1, ret = 0;

	if (tset->nr_tasks) {
		for_each_subsys_which(mgctx->ss_mask, ss, ssid) {
			if (!ss->can_attach)
				continue;
			tset->ssid = ssid;
			ret = ss->can_attach(tset);
			if (ret) {
				failed_ssid = ssid;
				goto out_cancel_attach;
			}
		}
	}

	spin_lock_irq(&cgroup_cset_lock);
	list_for_each_entry(cset, &tset->src_csets, mg_node) {
		list_for_each_entry_safe(task, tmp_task, &cset->mg_tasks, cg_list) {
			struct css_set *from_cset = task->cgroups;
			struct css_set *to_cset = cset->mg_dst_cset;
			// The task owns a reference on its set. The new one is taken before the move, and the
			// old one is dropped at the end of the turn, when from_cset is no longer needed.
			get_css_set(to_cset);
			to_cset->nr_tasks++;
			// The task lands in mg_tasks of the destination rather than in tasks, so that the
			// attach callbacks can still tell the moved tasks from those already there.
			cgroup_task_move(task, from_cset, to_cset, true);
			from_cset->nr_tasks--;
			cgroup_freezer_task_moved(task, from_cset->dfl_cgrp, to_cset->dfl_cgrp);
			cgroup_cset_put_locked(from_cset);
		}
	}
	spin_unlock_irq(&cgroup_cset_lock);

	// The moved tasks now hang on the destination sets, so the controllers' walk must start from
	// those.
	tset->csets = &tset->dst_csets;
	if (tset->nr_tasks) {
		for_each_subsys_which(mgctx->ss_mask, ss, ssid) {
			if (!ss->attach)
				continue;
			tset->ssid = ssid;
			ss->attach(tset);
		}
	}
	ret = 0;
	goto out_release_tset;

out_cancel_attach:
	if (tset->nr_tasks) {
		for_each_subsys_which(mgctx->ss_mask, ss, ssid) {
			// Controllers before the failed one agreed and are told to undo it. With a mask of 0xb
			// and a refusal by id 3, ids 0 and 1 are called back and 3 is not.
			if (ssid == failed_ssid)
				break;
			if (ss->cancel_attach) {
				tset->ssid = ssid;
				ss->cancel_attach(tset);
			}
		}
	}
out_release_tset:
	spin_lock_irq(&cgroup_cset_lock);
	// Joins both lists so that one loop serves both outcomes: after success the parked tasks are
	// on the destinations, after a refusal still on the sources. The sets on the other list have
	// nothing parked and merely lose their node.
	list_splice_init(&tset->dst_csets, &tset->src_csets);
	list_for_each_entry_safe(cset, tmp_cset, &tset->src_csets, mg_node) {
		list_splice_tail_init(&cset->mg_tasks, &cset->tasks);
		list_del_init(&cset->mg_node);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	tset->nr_tasks = 0;
	tset->csets = &tset->src_csets;
	return ret;
}

// Clears the marks of all staged sets and drops the references held by the two lists. Needed after
// success and failure alike, since a mark left behind would make a later cgroup_mig_stage_source
// ignore the set.
void cgroup_mig_finish(struct cgroup_migrate_ctx *mgctx)
{
	struct css_set *cset, *tmp_cset;

	spin_lock_irq(&cgroup_cset_lock);
	list_for_each_entry_safe(cset, tmp_cset, &mgctx->preloaded_src_csets, mg_src_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_src_preload_node);
		cgroup_cset_put_locked(cset);
	}
	list_for_each_entry_safe(cset, tmp_cset, &mgctx->preloaded_dst_csets, mg_dst_preload_node) {
		cset->mg_src_cgrp = nullptr;
		cset->mg_dst_cgrp = nullptr;
		cset->mg_dst_cset = nullptr;
		list_del_init(&cset->mg_dst_preload_node);
		cgroup_cset_put_locked(cset);
	}
	spin_unlock_irq(&cgroup_cset_lock);
}

// Parks one task or its whole thread group and runs the migration. The sources and destinations
// must have been prepared for the sets of these tasks.
int cgroup_mig_group(struct task_struct *leader, bool threadgroup, struct cgroup_migrate_ctx *mgctx)
{
	struct task_struct *task;

	spin_lock_irq(&cgroup_cset_lock);
	if (threadgroup) {
		for_each_thread(leader, task)
			cgroup_mig_stage_task(task, mgctx);
	} else {
		cgroup_mig_stage_task(leader, mgctx);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	return cgroup_mig_run(mgctx);
}

// Runs a whole migration of one task or thread group. The thread group must hold still from the
// staging of its sets to the end, because a set that turned up in between would have no
// destination; cgroup_procs_store sees to that through cgroup_procs_write_begin.
int cgroup_move_task_to(struct cgroup *dst_cgrp, struct task_struct *leader, bool threadgroup)
{
	struct cgroup_migrate_ctx mgctx;
	struct task_struct *task;
	int ret;

	cgroup_mig_ctx_init(&mgctx);
	spin_lock_irq(&cgroup_cset_lock);
	if (threadgroup) {
		for_each_thread(leader, task)
			cgroup_mig_stage_source(task->cgroups, dst_cgrp, &mgctx);
	} else {
		// Needs the lock because the task's set pointer may otherwise change while it is being
		// staged.
		cgroup_mig_stage_source(leader->cgroups, dst_cgrp, &mgctx);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	ret = cgroup_mig_prepare_targets(&mgctx);
	if (!ret)
		ret = cgroup_mig_group(leader, threadgroup, &mgctx);
	cgroup_mig_finish(&mgctx);
	return ret;
}

/* ---- Enabling and disabling controllers ---- */

void cgroup_control_save(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		dsct->old_subtree_control = dsct->subtree_control;
		dsct->old_subtree_ss_mask = dsct->subtree_ss_mask;
		dsct->old_dom_cgrp = dsct->dom_cgrp;
	}
}

// Puts back what cgroup_control_save stored. Only the fields are restored; cgroup_control_finish
// then brings the controller states into line with them.
void cgroup_control_restore(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		dsct->subtree_control = dsct->old_subtree_control;
		dsct->subtree_ss_mask = dsct->old_subtree_ss_mask;
		dsct->dom_cgrp = dsct->old_dom_cgrp;
	}
}

// Recomputes the masks of the subtree from the top down, so a parent's values are settled before
// those of its children are worked out. A controller that a cgroup may no longer hand on is cut
// from its subtree_control.
void cgroup_control_propagate(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		dsct->subtree_control &= cgroup_control_mask(dsct);
		dsct->subtree_ss_mask = cgroup_calc_subtree_ss_mask(dsct->subtree_control, cgroup_ss_mask(dsct));
	}
}

// Decides whether a state shows its control files. A state can exist without being asked for, as
// when another controller depends on it; then it stays hidden, except for controllers that are
// implicit on the default hierarchy.
static bool css_visible(struct cgroup_subsys_state *css)
{
	struct cgroup_subsys *ss = css->ss;
	struct cgroup *cgrp = css->cgroup;

	if (cgroup_control_mask(cgrp) & (1U << ss->id))
		return true;
	if (!(cgroup_ss_mask(cgrp) & (1U << ss->id)))
		return false;
	return cgroup_on_dfl(cgrp) && (ss->flags & CGROUP_SS_IMPLICIT_ON_DFL);
}

// Creates the states the masks now call for and shows their files. An error leaves those already
// made in place; cgroup_control_finish restores the masks and lets cgroup_control_disable take
// them down.
int cgroup_control_enable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid, ret;

	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			if (!(cgroup_ss_mask(dsct) & (1U << ssid)))
				continue;
			struct cgroup_subsys_state *css = dsct->subsys[ssid];
			if (!css) {
				ret = css_create_state(dsct, ss);
				if (ret)
					return ret;
				css = dsct->subsys[ssid];
			}
			WARN_ON_ONCE(percpu_ref_is_dying(&css->refcnt) && !(css->flags & CSS_STATE_NOREF));
			if (css_visible(css)) {
				ret = css_show_files(css);
				if (ret)
					return ret;
			}
		}
	}
	return 0;
}

// Removes the states that the masks no longer call for, with children before parents so that a
// state goes after those below it. It returns nothing, which is why it comes last, when the
// outcome is settled.
static void cgroup_control_disable(struct cgroup *cgrp)
{
	struct cgroup *dsct;
	struct cgroup_subsys_state *d_css;
	struct cgroup_subsys *ss;
	int ssid;

	cgroup_for_each_live_descendant_post(dsct, d_css, cgrp) {
		for_each_subsys(ss, ssid) {
			struct cgroup_subsys_state *css = dsct->subsys[ssid];
			if (!css)
				continue;
			WARN_ON_ONCE(percpu_ref_is_dying(&css->refcnt) && !(css->flags & CSS_STATE_NOREF));
			// A state without a parent sits at the top of its tree and stays. One that is still
			// needed but no longer visible keeps running with its files gone, so it is reset:
			// limits that nobody can see would otherwise stay in force.
			if (css->parent && !(cgroup_ss_mask(dsct) & (1U << ssid))) {
				css_kill(css);
			} else if (!css_visible(css)) {
				css_hide_files(css);
				if (ss->css_reset)
					ss->css_reset(css);
			}
		}
	}
}

// Moves the tasks below cgrp to sets that match the new controller states. Each task stays in its
// cgroup, so source and destination cgroup are the same; cgroup_find_cset gives another set only
// because the effective states have changed.
static int cgroup_update_dfl_csses(struct cgroup *cgrp)
{
	struct cgroup_migrate_ctx mgctx;
	struct cgroup_subsys_state *d_css;
	struct cgroup *dsct;
	struct css_set *src_cset;
	bool has_tasks;
	int ret;

	cgroup_mig_ctx_init(&mgctx);
	spin_lock_irq(&cgroup_cset_lock);
	cgroup_for_each_live_descendant_pre(dsct, d_css, cgrp) {
		struct cgroup_cset_link *link;
		// The change concerns what cgrp hands to its children, so its own sets are left out.
		if (dsct == cgrp)
			continue;
		list_for_each_entry(link, &dsct->cset_links, cset_link)
			cgroup_mig_stage_source(link->cset, dsct, &mgctx);
	}
	spin_unlock_irq(&cgroup_cset_lock);

	// Nothing can move: the thread groups need not be held still.
	has_tasks = !list_empty(&mgctx.preloaded_src_csets);
	if (has_tasks)
		down_write(&cgroup_threadgroup_sem);
	ret = cgroup_mig_prepare_targets(&mgctx);
	if (ret)
		goto out_finish;
	spin_lock_irq(&cgroup_cset_lock);
	list_for_each_entry(src_cset, &mgctx.preloaded_src_csets, mg_src_preload_node) {
		struct task_struct *task, *ntask;
		// Staging a task takes it off this very list and puts it on mg_tasks, hence the safe walk.
		list_for_each_entry_safe(task, ntask, &src_cset->tasks, cg_list)
			cgroup_mig_stage_task(task, &mgctx);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	ret = cgroup_mig_run(&mgctx);
out_finish:
	cgroup_mig_finish(&mgctx);
	if (has_tasks)
		up_write(&cgroup_threadgroup_sem);
	return ret;
}

// Brings the subtree into line with changed masks: missing states are created first, because the
// tasks' new sets need them. On any result the caller goes on to cgroup_control_finish, which
// removes what is not wanted.
int cgroup_control_apply(struct cgroup *cgrp)
{
	int ret;

	cgroup_control_propagate(cgrp);
	ret = cgroup_control_enable(cgrp);
	if (ret)
		return ret;
	return cgroup_update_dfl_csses(cgrp);
}

// Settles a change begun with cgroup_control_save, where ret is the result of applying it. States
// are killed only here, after the tasks have moved off them, or after an error has brought back
// the old masks.
void cgroup_control_finish(struct cgroup *cgrp, int ret)
{
	if (ret) {
		cgroup_control_restore(cgrp);
		cgroup_control_propagate(cgrp);
	}
	cgroup_control_disable(cgrp);
}

/* ---- Writing cgroup.procs and cgroup.threads ---- */

static int cgroup_may_write_procs(struct cgroup *cgrp, struct super_block *sb)
{
	struct kernfs_node *kn = kernfs_find_and_get_ns(cgrp->kn, "cgroup.procs", nullptr);
	if (!kn)
		return -ENOMEM;
	struct inode *inode = kernfs_get_inode(sb, kn);
	kernfs_put(kn);
	if (!inode)
		return -ENOMEM;
	int ret = inode_permission(&nop_mnt_idmap, inode, PERM_WRITE);
	iput(inode);
	return ret;
}

// Decides whether a task may go from src to dst; returns 0 or an error. The mover needs write
// access to cgroup.procs of the nearest common ancestor, stays inside its namespace if delegation
// is on, and must respect the rules on threaded cgroups.
int cgroup_attach_permission(struct cgroup *src, struct cgroup *dst, struct super_block *sb, bool threadgroup,
			     struct cgroup_namespace *ns)
{
	struct cgroup *com = src;
	int ret;

	// Climbs from src until dst lies below. From /a/b to /a/c it stops at /a; for a move down from
	// /a to /a/b it stays at /a. Both must be in one hierarchy, or the climb would run past the
	// root.
	while (!cgroup_is_descendant(dst, com))
		com = cgroup_parent(com);
	ret = cgroup_may_write_procs(com, sb);
	if (ret)
		return ret;
	if ((cgrp_dfl_root.flags & CGRP_ROOT_NS_DELEGATE) && cgroup_on_dfl(dst)) {
		struct cgroup *root_cgrp;
		spin_lock_irq(&cgroup_cset_lock);
		root_cgrp = cset_cgroup_from_root(ns->root_cset, &cgrp_dfl_root);
		spin_unlock_irq(&cgroup_cset_lock);
		// Both ends have to lie under the namespace's root, so a task can be neither pushed out
		// nor pulled in.
		if (!cgroup_is_descendant(src, root_cgrp) || !cgroup_is_descendant(dst, root_cgrp))
			return -ENOENT;
	}
	if (cgroup_on_dfl(dst)) {
		if (!cgroup_is_valid_domain(dst->dom_cgrp))
			return -EOPNOTSUPP;
		// No tasks beside enabled domain controllers.
		if (cgroup_parent(dst) && !cgroup_is_threaded(dst)) {
			// With populated domain children any enabled controller bars new tasks. Without them
			// dst could still become the root of a threaded subtree, so only controllers that
			// cannot work on threads stand in the way.
			if (dst->nr_populated_domain_children) {
				if (dst->subtree_control)
					return -EBUSY;
			} else if (dst->subtree_control & ~cgroup_dfl_threaded_mask) {
				return -EBUSY;
			}
		}
	}
	// A single thread may move only within its thread domain; a process can cross to another one
	// as a whole.
	if (!threadgroup && src->dom_cgrp != dst->dom_cgrp)
		return -EOPNOTSUPP;
	return 0;
}

// Zero stands for the writing task itself. The returned task carries a reference for
// cgroup_procs_write_end to drop. For text that is not a number, or a negative one, locked is left
// unset, so it may be read only after success.
struct task_struct *cgroup_procs_write_begin(char *buf, bool threadgroup, bool *locked)
{
	struct task_struct *tsk;
	int pid;

	if (kstrtoint(strim(buf), 0, &pid) || pid < 0)
		return (struct task_struct *)ERR_PTR(-EINVAL);
	*locked = pid || threadgroup;
	// A fork holds this semaphore for reading from cgroup_fork_prepare until its commit or cancel,
	// so taking it for writing stops thread groups from growing during the move. A thread that
	// moves just itself can do without it.
	if (*locked)
		down_write(&cgroup_threadgroup_sem);
	rcu_read_lock();
	if (pid) {
		// The lookup is protected by RCU alone, so the reference must be taken before the read
		// section ends.
		tsk = pid_task(find_vpid(pid), PIDTYPE_PID);
		if (!tsk) {
			tsk = (struct task_struct *)ERR_PTR(-ESRCH);
			goto out_unlock_rcu;
		}
	} else {
		tsk = current;
	}
	if (threadgroup)
		tsk = tsk->group_leader;
	// Tasks bound to their place by the kernel are refused. The test follows the switch to the
	// leader, so for a process it is the leader that is judged.
	if (tsk->no_cgroup_migration || (tsk->flags & TASKF_NO_SETAFFINITY)) {
		tsk = (struct task_struct *)ERR_PTR(-EINVAL);
		goto out_unlock_rcu;
	}
	get_task_struct(tsk);
out_unlock_rcu:
	rcu_read_unlock();
	if (IS_ERR(tsk) && *locked) {
		up_write(&cgroup_threadgroup_sem);
		*locked = false;
	}
	return tsk;
}

void cgroup_procs_write_end(struct task_struct *task, bool locked)
{
	put_task_struct(task);
	if (locked)
		up_write(&cgroup_threadgroup_sem);
}

// Handles a write to cgroup.procs, or to cgroup.threads without threadgroup. It locks the cgroup,
// finds the task, checks the permission and moves it. Returns 0 or an error, so the caller has to
// supply the byte count.
ssize_t cgroup_procs_store(struct kernfs_open_file *of, char *buf, bool threadgroup)
{
	struct cgroup_open_file_ctx *ctx = of_ctx(of);
	struct cgroup *src_cgrp, *dst_cgrp;
	struct task_struct *task;
	const struct cred *saved_cred;
	struct cgroup_subsys *ss;
	bool locked;
	ssize_t ret;
	int ssid;

	dst_cgrp = cgroup_node_lock(of->kn, false);
	if (!dst_cgrp)
		return -ENODEV;
	task = cgroup_procs_write_begin(buf, threadgroup, &locked);
	ret = PTR_ERR_OR_ZERO(task);
	if (ret)
		goto out_unlock;

	spin_lock_irq(&cgroup_cset_lock);
	// Read under the lock so that the set cannot be replaced and freed between the two loads.
	src_cgrp = task->cgroups->dfl_cgrp;
	spin_unlock_irq(&cgroup_cset_lock);

	// Judged with the opener's rights, not the writer's.
	saved_cred = override_creds(of->file->f_cred);
	ret = cgroup_attach_permission(src_cgrp, dst_cgrp, of->file->f_path.dentry->d_sb, threadgroup, ctx->ns);
	revert_creds(saved_cred);
	if (!ret)
		ret = cgroup_move_task_to(dst_cgrp, task, threadgroup);
	cgroup_procs_write_end(task, locked);
out_unlock:
	// Reached on failure too, so a post_attach callback must cope with nothing having moved. It
	// runs after the thread group lock is released but with the cgroup still locked.
	for_each_subsys(ss, ssid)
		if (ss->post_attach)
			ss->post_attach();
	cgroup_node_unlock(of->kn);
	return ret;
}

/* ---- Fork and exit ---- */

void cgroup_fork_init(struct task_struct *child)
{
	// The child points at the boot set without a reference until cgroup_fork_commit gives it its
	// own set, so a fork that fails early has nothing to return.
	RCU_INIT_POINTER(child->cgroups, &cgroup_boot_cset);
	INIT_LIST_HEAD(&child->cg_list);
}

// Releases what cgroup_fork_prepare took, after a refusal, a cancel or a commit. The pointers are
// cleared so that no reference can be returned twice. The configuration mutex was taken first and
// is released after the semaphore.
static void cgroup_fork_unwind(struct clone_request *args)
{
	up_read(&cgroup_threadgroup_sem);
	if (args->target_css_set) {
		cgroup_cset_put(args->target_css_set);
		args->target_css_set = nullptr;
	}
	if (args->flags & DUP_INTO_CGROUP) {
		mutex_unlock(&cgroup_config_mutex);
		if (args->target_cgroup) {
			cgroup_put(args->target_cgroup);
			args->target_cgroup = nullptr;
		}
	}
}

// Finds the set for a child that starts in the cgroup named by args->cgroup_fd. On success it uses
// up the caller's reference on cset and leaves a new set and a cgroup reference in args. On
// failure cset still belongs to the caller and both fields are unset.
static int cgroup_fork_into(struct clone_request *args, struct css_set *cset)
{
	struct file *f;
	struct cgroup_subsys_state *css;
	struct cgroup *dst_cgrp;
	struct super_block *sb;
	int ret;

	f = fget_raw((unsigned int)args->cgroup_fd);
	if (!f)
		return -EBADF;
	// Comes with a reference, which either moves to args->target_cgroup or is returned on the
	// error path.
	css = css_get_from_cgroup_dir(f->f_path.dentry, nullptr);
	if (IS_ERR(css)) {
		fput(f);
		// No live state of its own: the cgroup was removed.
		return PTR_ERR(css) == -ENOENT ? -ENODEV : (int)PTR_ERR(css);
	}
	dst_cgrp = css->cgroup;
	if (!cgroup_on_dfl(dst_cgrp)) {
		ret = -EBADF;
		goto err;
	}
	if (cgroup_is_dead(dst_cgrp)) {
		ret = -ENODEV;
		goto err;
	}
	sb = f->f_path.dentry->d_sb;
	ret = cgroup_may_write_procs(dst_cgrp, sb);
	if (ret)
		goto err;
	// A thread shares its process, so unlike a new process it may only go to a cgroup of the same
	// thread domain.
	ret = cgroup_attach_permission(cset->dfl_cgrp, dst_cgrp, sb, !(args->flags & DUP_THREAD),
				       current->nsproxy->cgroup_ns);
	if (ret)
		goto err;
	args->target_css_set = cgroup_find_cset(cset, dst_cgrp);
	if (!args->target_css_set) {
		ret = -ENOMEM;
		goto err;
	}
	cgroup_cset_put(cset);
	fput(f);
	args->target_cgroup = dst_cgrp;
	spin_lock_irq(&cgroup_cset_lock);
	// Replaces the number taken from the parent's cgroup, because the child will be killed
	// together with the target.
	args->kill_sequence = dst_cgrp->kill_seq;
	spin_unlock_irq(&cgroup_cset_lock);
	return 0;

err:
	cgroup_put(dst_cgrp);
	fput(f);
	return ret;
}

// Picks the child's set and lets the controllers refuse the fork. On success the semaphore, and
// with DUP_INTO_CGROUP the configuration mutex, stay held until cgroup_fork_commit or
// cgroup_fork_cancel. On an error everything is released and neither may be called.
int cgroup_fork_prepare(struct task_struct *child, struct clone_request *args)
{
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i, j, ret;

	if (args->flags & DUP_INTO_CGROUP)
		mutex_lock(&cgroup_config_mutex);
	// Keeps the parent from being migrated while the child is made, so that the set chosen now is
	// still the right one at the commit.
	down_read(&cgroup_threadgroup_sem);
	spin_lock_irq(&cgroup_cset_lock);
	cset = current->cgroups;
	get_css_set(cset);
	// Remembered so that cgroup_fork_commit can see whether a kill came in between.
	args->kill_sequence = cset->dfl_cgrp->kill_seq;
	spin_unlock_irq(&cgroup_cset_lock);

	if (!(args->flags & DUP_INTO_CGROUP)) {
		args->target_css_set = cset;
	} else {
		ret = cgroup_fork_into(args, cset);
		if (ret) {
			cgroup_cset_put(cset);
			cgroup_fork_unwind(args);
			return ret;
		}
	}

	for_each_subsys_which(cgroup_canfork_cb_mask, ss, i) {
		if (!ss->can_fork)
			continue;
		ret = ss->can_fork(child, args->target_css_set);
		if (ret) {
			// Undoes the controllers before the one that refused, which has to clean up after
			// itself.
			for (j = 0; j < i; j++) {
				struct cgroup_subsys *prev = &cgroup_subsys_records[j];
				if (prev->cancel_fork)
					prev->cancel_fork(child, args->target_css_set);
			}
			cgroup_fork_unwind(args);
			return ret;
		}
	}
	return 0;
}

void cgroup_fork_cancel(struct task_struct *child, struct clone_request *args)
{
	struct cgroup_subsys *ss;
	int i;

	// Only controllers whose fork check ran have anything to undo.
	for_each_subsys_which(cgroup_canfork_cb_mask, ss, i)
		if (ss->cancel_fork)
			ss->cancel_fork(child, args->target_css_set);
	cgroup_fork_unwind(args);
}

// Makes the child a member of its set, after which it can be found and migrated. There is no way
// to fail here, so all checks belong in cgroup_fork_prepare.
void cgroup_fork_commit(struct task_struct *child, struct clone_request *args)
{
	struct css_set *cset = args->target_css_set;
	unsigned long cgrp_flags = 0;
	bool kill = false;
	struct cgroup_subsys *ss;
	int i;

	// The reference now belongs to the child, and cgroup_task_free returns it. Clearing the field
	// keeps cgroup_fork_unwind from dropping it too.
	args->target_css_set = nullptr;
	spin_lock_irq(&cgroup_cset_lock);
	// Idle tasks built at start-up stay out of the lists.
	if (child->pid) {
		struct cgroup *cgrp = args->target_cgroup ? args->target_cgroup : cset->dfl_cgrp;
		cgrp_flags = cgrp->flags;
		// If the number was 4 at the start of the fork and is 5 now, a kill has passed over the
		// cgroup. Comparing under the lock in which the child joins the lists leaves no gap
		// between being missed and being seen.
		kill = args->kill_sequence != cgrp->kill_seq;
		WARN_ON_ONCE(!list_empty(&child->cg_list));
		cset->nr_tasks++;
		cgroup_task_move(child, nullptr, cset, false);
	} else {
		cgroup_cset_put_locked(cset);
	}
	spin_unlock_irq(&cgroup_cset_lock);

	if (child->flags & TASKF_KTHREAD) {
		// Kernel threads are spared both the kill and the freeze.
		kill = false;
	} else if (cgrp_flags & CGRP_FLAG_FREEZE) {
		// It stops on its way to user space.
		spin_lock_irq(&child->sighand->siglock);
		WARN_ON_ONCE(child->state & TASK_FROZEN);
		child->job_control |= JC_TRAP_FREEZE;
		spin_unlock_irq(&child->sighand->siglock);
	}

	for_each_subsys_which(cgroup_fork_cb_mask, ss, i)
		if (ss->fork)
			ss->fork(child);

	if (args->flags & DUP_NEWCGROUP) {
		struct cgroup_namespace *ns = child->nsproxy->cgroup_ns;
		if (ns != &cgroup_ns_initial) {
			// The child's new namespace is rooted at the set the child starts in, which may differ
			// from its parent's. The namespace needs a reference of its own, and the one on its
			// former root is dropped.
			get_css_set(cset);
			struct css_set *old = ns->root_cset;
			ns->root_cset = cset;
			cgroup_cset_put(old);
		}
	}
	// A cgroup.kill ran while the child was being made: it missed the child.
	if (kill)
		task_send_signal(SIGKILL, SEND_SIG_NOINFO, child, PIDTYPE_TGID);
	// Comes last, so that no migration can touch the child before the controllers have seen it.
	cgroup_fork_unwind(args);
}

// Takes an exiting task out of the count of live ones. It keeps its set pointer and reference, so
// the exit callbacks and later users can still ask where it belonged.
void cgroup_task_exit(struct task_struct *tsk)
{
	struct cgroup_subsys *ss;
	struct css_set *cset;
	int i;

	spin_lock_irq(&cgroup_cset_lock);
	WARN_ON_ONCE(list_empty(&tsk->cg_list));
	cset = tsk->cgroups;
	cgroup_task_move(tsk, cset, nullptr, false);
	// A process is still listed through its exited leader while other threads run, so the task
	// remains findable until cgroup_task_release.
	list_add_tail(&tsk->cg_list, &cset->dying_tasks);
	cset->nr_tasks--;
	WARN_ON_ONCE(tsk->state & TASK_FROZEN);
	// With one task fewer, those left may all be frozen already, and the cgroup's state has to be
	// worked out anew.
	if (!(tsk->flags & TASKF_KTHREAD) && (cset->dfl_cgrp->flags & CGRP_FLAG_FREEZE))
		cgroup_freezer_update_state(cset->dfl_cgrp);
	spin_unlock_irq(&cgroup_cset_lock);

	for_each_subsys_which(cgroup_exit_cb_mask, ss, i)
		if (ss->exit)
			ss->exit(tsk);
}

void cgroup_task_release(struct task_struct *tsk)
{
	struct cgroup_subsys *ss;
	int ssid;

	for_each_subsys_which(cgroup_release_cb_mask, ss, ssid)
		if (ss->release)
			ss->release(tsk);

	spin_lock_irq(&cgroup_cset_lock);
	if (!list_empty(&tsk->cg_list)) {
		struct css_task_iterator *it, *pos;
		// An iterator may be standing on this dying task, as it can for a leader, and has to step
		// off before the unlink.
		list_for_each_entry_safe(it, pos, &tsk->cgroups->task_iters, iters_node)
			css_task_iter_skip(it, tsk);
		list_del_init(&tsk->cg_list);
	}
	spin_unlock_irq(&cgroup_cset_lock);
}

// Drops the reference handed over at the fork or by the last migration.
void cgroup_task_free(struct task_struct *tsk) { cgroup_cset_put(tsk->cgroups); }

/* ---- Task iteration ---- */

static struct css_set *css_task_iter_next_cset(struct css_task_iterator *it)
{
	struct list_head *l;
	struct cgroup_cset_link *link;
	struct css_set *cset;

	if (it->tcset_pos) {
		l = it->tcset_pos->next;
		if (l != it->tcset_head) {
			it->tcset_pos = l;
			return container_of(l, struct css_set, threaded_csets_node);
		}
		it->tcset_pos = nullptr;
	}
	l = it->cset_pos;
	l = l->next;
	if (l == it->cset_head) {
		it->cset_pos = nullptr;
		return nullptr;
	}
	if (it->ss) {
		cset = cgroup_cset_of_e_node(l, it->ss->id);
	} else {
		link = list_entry(l, struct cgroup_cset_link, cset_link);
		cset = link->cset;
	}
	it->cset_pos = l;
	if (it->flags & CSS_ITER_THREADED) {
		// The lock is dropped between tasks, so this reference keeps the set whose threaded list
		// is being walked. It is separate from cur_cset, which may by then be one of the threaded
		// sets.
		if (it->cur_dcset)
			cgroup_cset_put_locked(it->cur_dcset);
		it->cur_dcset = cset;
		get_css_set(cset);
		it->tcset_head = &cset->threaded_csets;
		it->tcset_pos = &cset->threaded_csets;
	}
	return cset;
}

// Goes to the first task of the next set that has one, passing over empty sets. At the end
// task_pos becomes null, which is how the callers see that nothing is left.
static void css_task_iter_advance_cset(struct css_task_iterator *it)
{
	struct css_set *cset;

	do {
		cset = css_task_iter_next_cset(it);
		if (!cset) {
			it->task_pos = nullptr;
			return;
		}
		if (!list_empty(&cset->tasks)) {
			it->task_pos = cset->tasks.next;
			it->cur_tasks_head = &cset->tasks;
		} else if (!list_empty(&cset->mg_tasks)) {
			it->task_pos = cset->mg_tasks.next;
			it->cur_tasks_head = &cset->mg_tasks;
		} else if (!list_empty(&cset->dying_tasks)) {
			it->task_pos = cset->dying_tasks.next;
			it->cur_tasks_head = &cset->dying_tasks;
		} else {
			continue;
		}
		break;
	} while (true);

	// The iterator's reference keeps the set alive while it is positioned in it.
	if (it->cur_cset) {
		list_del(&it->iters_node);
		cgroup_cset_put_locked(it->cur_cset);
	}
	get_css_set(cset);
	it->cur_cset = cset;
	// Being listed here is what lets cgroup_task_move and cgroup_task_release push the iterator
	// off a task that leaves.
	list_add(&it->iters_node, &cset->task_iters);
}

static bool css_task_on_dying(struct css_task_iterator *it)
{
	return it->cur_tasks_head == &it->cur_cset->dying_tasks;
}

// Steps to the next task that the flags ask for, through the lists tasks, mg_tasks and dying_tasks
// of a set and then on to the next set. Runs with cgroup_cset_lock held.
void css_task_iter_advance_pos(struct css_task_iterator *it)
{
	struct task_struct *task;

repeat:
	if (it->task_pos) {
		if (it->flags & CSS_ITER_SKIPPED)
			it->flags &= ~CSS_ITER_SKIPPED;
		else
			it->task_pos = it->task_pos->next;
		// Each test may fall through to the next: a list head reached here leads to the first
		// entry of the following list, which for an empty list is its own head again and is caught
		// by the test after it.
		if (it->task_pos == &it->cur_cset->tasks) {
			it->cur_tasks_head = &it->cur_cset->mg_tasks;
			it->task_pos = it->cur_tasks_head->next;
		}
		if (it->task_pos == &it->cur_cset->mg_tasks) {
			it->cur_tasks_head = &it->cur_cset->dying_tasks;
			it->task_pos = it->cur_tasks_head->next;
		}
		if (it->task_pos == &it->cur_cset->dying_tasks)
			css_task_iter_advance_cset(it);
	} else {
		css_task_iter_advance_cset(it);
	}
	if (!it->task_pos)
		return;
	task = list_entry(it->task_pos, struct task_struct, cg_list);
	if (it->flags & CSS_ITER_PROCS) {
		if (!thread_group_leader(task))
			goto repeat;
		// A dying leader still lists its process while threads of it run.
		if (css_task_on_dying(it) && !atomic_read(&task->signal->live_threads))
			goto repeat;
	} else if (css_task_on_dying(it)) {
		goto repeat;
	}
}

// Prepares a walk over the tasks of css and stands on the first one. A state of a controller is
// walked through e_csets, which covers descendants that use it; a cgroup's own state, with no
// controller, through the sets linked to the cgroup.
void css_task_iter_begin(struct cgroup_subsys_state *css, unsigned int flags, struct css_task_iterator *it)
{
	memset(it, 0, sizeof(*it));
	spin_lock_irq(&cgroup_cset_lock);
	it->ss = css->ss;
	it->flags = flags;
	if (css->ss)
		it->cset_pos = &css->cgroup->e_csets[css->ss->id];
	else
		it->cset_pos = &css->cgroup->cset_links;
	it->cset_head = it->cset_pos;
	INIT_LIST_HEAD(&it->iters_node);
	css_task_iter_advance_pos(it);
	spin_unlock_irq(&cgroup_cset_lock);
}

// Returns the next task or null. The iterator holds the reference, which lasts until the next call
// or css_task_iter_finish, so a caller that keeps the task longer must take its own.
struct task_struct *css_task_iter_next_task(struct css_task_iterator *it)
{
	if (it->cur_task) {
		put_task_struct(it->cur_task);
		it->cur_task = nullptr;
	}
	spin_lock_irq(&cgroup_cset_lock);
	// A task left the list since the last call and the position was only pushed on. It may now be
	// a list head or a task the flags exclude, so the step is completed first.
	if (it->flags & CSS_ITER_SKIPPED)
		css_task_iter_advance_pos(it);
	if (it->task_pos) {
		it->cur_task = list_entry(it->task_pos, struct task_struct, cg_list);
		get_task_struct(it->cur_task);
		// Advances past the task being returned, so the caller is free to move it without
		// upsetting the walk.
		css_task_iter_advance_pos(it);
	}
	spin_unlock_irq(&cgroup_cset_lock);
	return it->cur_task;
}

// Drops the set and task references that are still held. Needed also when a walk is given up
// early, since the iterator would otherwise stay listed on its set.
void css_task_iter_finish(struct css_task_iterator *it)
{
	if (it->cur_cset) {
		spin_lock_irq(&cgroup_cset_lock);
		list_del(&it->iters_node);
		cgroup_cset_put_locked(it->cur_cset);
		spin_unlock_irq(&cgroup_cset_lock);
	}
	// Put outside the lock, because cgroup_cset_put takes it itself.
	if (it->cur_dcset)
		cgroup_cset_put(it->cur_dcset);
	if (it->cur_task)
		put_task_struct(it->cur_task);
}

/* ---- Sockets ---- */

void cgroup_sock_alloc_ref(struct sock_cgroup_data *skcd)
{
	struct cgroup *cgroup;

	rcu_read_lock();
	// No task is behind a socket made in interrupt context.
	if (in_interrupt()) {
		cgroup = &cgrp_dfl_root.cgrp;
		cgroup_get(cgroup);
		goto out;
	}
	while (true) {
		struct css_set *cset = rcu_dereference(current->cgroups);
		// The task can be migrated and its old cgroup removed between the load and this call. The
		// attempt then fails, and the next turn reads the set pointer afresh. RCU keeps the old
		// set readable meanwhile.
		if (likely(cgroup_tryget(cset->dfl_cgrp))) {
			cgroup = cset->dfl_cgrp;
			break;
		}
		cpu_relax();
	}
out:
	skcd->cgroup = cgroup;
	percpu_ref_get(&cgroup->bpf.refcnt);
	rcu_read_unlock();
}

// The copied data already names the cgroup, so only the references for the second holder are
// missing. The original socket's own references make plain gets sufficient.
void cgroup_sock_clone_refs(struct sock_cgroup_data *skcd)
{
	struct cgroup *cgrp = skcd->cgroup;
	// A cloned socket may belong to a removed cgroup.
	cgroup_get(cgrp);
	percpu_ref_get(&cgrp->bpf.refcnt);
}

void cgroup_sock_release_refs(struct sock_cgroup_data *skcd)
{
	struct cgroup *cgrp = skcd->cgroup;
	// The BPF reference goes first, since the cgroup that contains it may vanish with the last
	// put.
	percpu_ref_put(&cgrp->bpf.refcnt);
	cgroup_put(cgrp);
}

/* ---- Statistics marks ---- */

// A cgroup with pending updates sits on its parent's list, and so does every
// ancestor up to the root: flushes rely on it to find all the work.
void cgroup_rstat_mark_updated(struct cgroup *cgrp, int cpu)
{
	unsigned long flags;

	if (!cgrp->rstat_cpu)
		return;
	struct cgroup_stat_percpu *rs = per_cpu_ptr(cgrp->rstat_cpu, cpu);
	// The common case of frequent updates: a cgroup already marked on this CPU costs one unlocked
	// read.
	if (READ_ONCE(rs->updated_next))
		return;
	local_irq_save(flags);
	// Marks cgrp and climbs until it meets a cgroup that is marked. Its ancestors are marked as
	// well, so the rest of the way can be spared: if /a is on its parent's list and /a/b is not,
	// /a/b joins the list of /a and the climb ends there.
	while (true) {
		struct cgroup *parent = cgroup_parent(cgrp);
		rs = per_cpu_ptr(cgrp->rstat_cpu, cpu);
		if (rs->updated_next)
			break;
		// The root marks itself busy rather than joining a list.
		if (!parent) {
			rs->updated_next = cgrp;
			break;
		}
		struct cgroup_stat_percpu *prs = per_cpu_ptr(parent->rstat_cpu, cpu);
		// Pushes the cgroup at the head of its parent's list for this CPU. A non-null updated_next
		// is also the mark for being listed.
		rs->updated_next = prs->updated_children;
		prs->updated_children = cgrp;
		cgrp = parent;
	}
	local_irq_restore(flags);
}
