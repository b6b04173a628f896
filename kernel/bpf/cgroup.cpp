// Control-group programs: attachment per group and attach point, the
// effective arrays the hooks run (inheritance and override flattened at
// attach time), cgroup links, and the hook entry points with the device,
// sysctl and socket-option program types.
#include <zelvo/bpf-cgroup.h>
#include <zelvo/filter.h>
#include <net/filter_skb.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/cgroup.h>
#include <zelvo/kernfs.h>
#include <zelvo/percpu.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/uaccess.h>
#include <zelvo/bpfptr.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/workqueue.h>
#include <zelvo/panic.h>
#include <zelvo/init.h>
#include <zelvo/skbuff.h>
#include <net/sock.h>
#include <net/qdisc.h>
#include <net/net_namespace.h>
#include <uapi/bpf_ctx.h>
#include <net/bpf_sk_storage.h>
#include <net/bpf_sock_helpers.h>

// Keeps, for each group and attach point, a list of attached programs, and flattens the lists from
// the group up to the root into one array that the hooks run under RCU. The bpf() commands, the
// link operations and the release work take cgroup_config_mutex before they touch lists, flags or
// arrays. While an array runs, current->bpf_ctx points to a record with the current item and the
// return value; the storage and retval helpers, and the rewritten loads of the socket-option
// context, reach it from there. The tables at the end tell the verifier which helpers and context
// fields each of the three program types may use.
struct static_key cgroup_bpf_enabled_key[MAX_CGROUP_BPF_ATTACH_TYPE];

// bpf() attach types 0-34 to attach points; -1: not a control-group type.
static constexpr s8 cgroup_attach_index[35] = {
	cg_ingress, cg_egress, cg_sock_create, cg_sock_ops, -1, -1, cg_device, -1,
	cg_bind4, cg_bind6, cg_connect4, cg_connect6, cg_post_bind4, cg_post_bind6, cg_sendmsg4, cg_sendmsg6,
	-1, -1, cg_sysctl, cg_recvmsg4, cg_recvmsg6, cg_getsockopt, cg_setsockopt, -1,
	-1, -1, -1, -1, -1, cg_getpeername4, cg_getpeername6, cg_getsockname4,
	cg_getsockname6, -1, cg_sock_release,
};

// Security-hook programs per group: known to the query only.
#define BPF_LSM_CGROUP 43

// Entries are one byte wide, so sizeof is also the entry count: 34 is looked up, 35 and above are
// invalid. Unused slots hold -1, and callers reject both cases with one test for a negative
// result.
enum cgroup_bpf_attach_type to_cgroup_bpf_attach_type(u32 attach_type)
{
	if (attach_type >= sizeof(cgroup_attach_index))
		return CGROUP_BPF_ATTACH_TYPE_INVALID;
	return (enum cgroup_bpf_attach_type)cgroup_attach_index[attach_type];
}

static u64 cgroup_id(const struct cgroup *cgrp) { return cgrp->kn ? cgrp->kn->id : 0; }

static struct cgroup *css_cgroup(struct cgroup_subsys_state *css) { return container_of(css, struct cgroup, self); }

// Walks the subtree parents first, starting with root itself. The comma expression sets pos and
// then yields true, so the loop ends only when the iterator returns null. The body may use
// continue and goto.
#define for_each_descendant_pre(pos, root)                                                                   \
	for (struct cgroup_subsys_state *__css = css_next_descendant_pre(nullptr, &(root)->self);            \
	     __css && ((pos) = css_cgroup(__css), true); __css = css_next_descendant_pre(__css, &(root)->self))

/* ---- Effective arrays ---- */

// The program an entry runs now: its own or its link's; null while it is being detached.
static struct bpf_prog *prog_list_prog(const struct cgroup_prog_entry *pl)
{
	// An entry holds a program or a link, not both. Detach clears both pointers before it
	// recomputes the arrays, which makes the entry count as absent while it is still in the list.
	if (pl->prog)
		return pl->prog;
	if (pl->link)
		return READ_ONCE(pl->link->link.prog);
	return nullptr;
}

// Counts live entries only. preorder_cnt is added to and not reset, so a caller can sum it over
// several levels; null means the caller doesn't need it.
static u32 prog_list_length(struct hlist_head *head, int *preorder_cnt)
{
	struct cgroup_prog_entry *pl;
	u32 cnt = 0;

	hlist_for_each_entry(pl, head, node) {
		if (!prog_list_prog(pl))
			continue;
		if (preorder_cnt && (pl->flags & BPF_F_PREORDER))
			(*preorder_cnt)++;
		cnt++;
	}
	return cnt;
}

// Once anything is placed, a level without multi adds nothing: nearer programs displace it.
static bool level_skipped(u32 placed, const struct cgroup *p, enum cgroup_bpf_attach_type atype)
{
	// Example: the group has one program and its parent holds one attached with override. The
	// group's program is placed first, so the parent's level is skipped. If the group had none,
	// placed would still be 0 and the parent's program would run.
	return placed > 0 && !(p->bpf.flags[atype] & BPF_F_ALLOW_MULTI);
}

// Builds in two passes over the same path to the root: the first sizes the array, the second fills
// it. Both must skip the same levels, so cnt restarts at 0 and grows by live entries in each. The
// result goes to *array unpublished; on failure *array is not written.
static int compute_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype,
				   struct bpf_prog_array **array)
{
	struct cgroup *p = cgrp;
	int preorder_cnt = 0;
	u32 cnt = 0;

	do {
		if (!level_skipped(cnt, p, atype))
			cnt += prog_list_length(&p->bpf.progs[atype], &preorder_cnt);
	} while ((p = cgroup_parent(p)));

	struct bpf_prog_array *progs = bpf_prog_array_alloc(cnt, GFP_KERNEL);
	if (!progs)
		return -ENOMEM;

	// Pre-order items fill the front from index preorder_cnt - 1 downwards, the others follow from
	// preorder_cnt upwards. Example: the group has A, then B and C pre-order; its parent has D
	// pre-order and E. With preorder_cnt 3, A goes to 3, B to 2, C to 1, then B and C are swapped;
	// D goes to 0 and E to 4. The run order is D, B, C, A, E.
	int fstart = preorder_cnt, bstart = preorder_cnt - 1;
	cnt = 0;
	p = cgrp;
	do {
		// In a do-while loop, continue jumps to the condition, so the step to the parent still
		// happens.
		if (level_skipped(cnt, p, atype))
			continue;
		int init_bstart = bstart;
		struct cgroup_prog_entry *pl;
		hlist_for_each_entry(pl, &p->bpf.progs[atype], node) {
			struct bpf_prog *prog = prog_list_prog(pl);
			if (!prog)
				continue;
			struct bpf_prog_array_item *item =
				pl->flags & BPF_F_PREORDER ? &progs->items[bstart--] : &progs->items[fstart++];
			item->prog = prog;
			item->cgroup_storage[0] = pl->storage[0];
			item->cgroup_storage[1] = pl->storage[1];
			cnt++;
		}
		// Pre-order items went in backwards; the level keeps its attach order.
		for (int i = bstart + 1, j = init_bstart; i < j; i++, j--) {
			struct bpf_prog_array_item t = progs->items[i];
			progs->items[i] = progs->items[j];
			progs->items[j] = t;
		}
	} while ((p = cgroup_parent(p)));

	*array = progs;
	return 0;
}

static void activate_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype,
				     struct bpf_prog_array *old_array)
{
	// The parameter carries the new array in and, after the exchange, the old one out. A hook that
	// starts from now on sees the new array.
	old_array = __atomic_exchange_n(&cgrp->bpf.effective[atype], old_array, __ATOMIC_SEQ_CST);
	// Readers of the old array finish before it goes.
	bpf_prog_array_free(old_array);
}

// Every array of the subtree is computed before any is published.
static int update_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype)
{
	// Works in two walks so that a failed allocation leaves the published arrays as they were. The
	// first walk parks each result in inactive, the second swaps them in, and the cleanup walk
	// drops whatever was parked. A caller can therefore undo its list change on error and stay
	// consistent with what the hooks run.
	struct cgroup *desc;
	int err = 0;

	for_each_descendant_pre(desc, cgrp) {
		// A group whose count has reached zero is waiting for its release work, which drops its
		// arrays, so it needs no new ones.
		if (percpu_ref_is_zero(&desc->bpf.refcnt))
			continue;
		err = compute_effective_progs(desc, atype, &desc->bpf.inactive);
		if (err)
			goto cleanup;
	}
	for_each_descendant_pre(desc, cgrp) {
		if (percpu_ref_is_zero(&desc->bpf.refcnt)) {
			// The count may have dropped to zero between the two walks; the array computed for
			// that group is then discarded rather than published.
			if (unlikely(desc->bpf.inactive)) {
				bpf_prog_array_free(desc->bpf.inactive);
				desc->bpf.inactive = nullptr;
			}
			continue;
		}
		activate_effective_progs(desc, atype, desc->bpf.inactive);
		desc->bpf.inactive = nullptr;
	}
	return 0;

cleanup:
	for_each_descendant_pre(desc, cgrp) {
		bpf_prog_array_free(desc->bpf.inactive);
		desc->bpf.inactive = nullptr;
	}
	return err;
}

/* ---- Attach and detach ---- */

// The nearest ancestor that decides: multi allows, one live entry allows only with override.
static bool hierarchy_allows_attach(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype)
{
	// Ancestors with no live entry and no multi flag decide nothing, and the search goes on
	// upwards. Example: the parent is empty and the grandparent holds one program attached with
	// flags 0, so the attach is refused. With no deciding ancestor it is allowed.
	for (struct cgroup *p = cgroup_parent(cgrp); p; p = cgroup_parent(p)) {
		u32 flags = p->bpf.flags[atype];
		if (flags & BPF_F_ALLOW_MULTI)
			return true;
		u32 cnt = prog_list_length(&p->bpf.progs[atype], nullptr);
		WARN_ON_ONCE(cnt > 1);
		if (cnt == 1)
			return !!(flags & BPF_F_ALLOW_OVERRIDE);
	}
	return true;
}

// Chooses what an attach does: an entry means reuse it, null means add a new one, an error pointer
// means refuse. Without multi the list holds at most one entry, and that one is reused whatever
// program it has.
static struct cgroup_prog_entry *find_attach_entry(struct hlist_head *progs, struct bpf_prog *prog,
						   struct bpf_cgroup_link *link, struct bpf_prog *replace_prog,
						   bool allow_multi)
{
	struct cgroup_prog_entry *pl;

	if (!allow_multi) {
		if (hlist_empty(progs))
			return nullptr;
		return hlist_entry(progs->first, struct cgroup_prog_entry, node);
	}
	// The same program or link may not be attached twice at one point, since detach finds entries
	// by that pointer. Naming the same program as both new and replaced is let through, and
	// replaces the entry with itself.
	hlist_for_each_entry(pl, progs, node) {
		if (prog && pl->prog == prog && prog != replace_prog)
			return (struct cgroup_prog_entry *)ERR_PTR(-EINVAL);
		if (link && pl->link == link)
			return (struct cgroup_prog_entry *)ERR_PTR(-EINVAL);
	}
	if (replace_prog) {
		hlist_for_each_entry(pl, progs, node)
			if (pl->prog == replace_prog)
				return pl;
		return (struct cgroup_prog_entry *)ERR_PTR(-ENOENT);
	}
	return nullptr;
}

static void bpf_cgroup_storages_free(struct bpf_cgroup_storage *storages[MAX_BPF_CGROUP_STORAGE_TYPE])
{
	for (int i = 0; i < MAX_BPF_CGROUP_STORAGE_TYPE; i++)
		bpf_cgroup_storage_free(storages[i]);
}

// The existing storage of (group, attach type) in each map the program uses, else a new one.
static int bpf_cgroup_storages_alloc(struct bpf_cgroup_storage *storages[MAX_BPF_CGROUP_STORAGE_TYPE],
				     struct bpf_cgroup_storage *new_storages[MAX_BPF_CGROUP_STORAGE_TYPE],
				     u32 type, struct bpf_prog *prog, struct cgroup *cgrp)
{
	// storages receives what the entry will use, while new_storages receives only those created
	// here. The split matters on failure: a storage found in the map belongs to an earlier attach
	// and must not be freed.
	for (int i = 0; i < MAX_BPF_CGROUP_STORAGE_TYPE; i++) {
		struct bpf_map *map = prog->aux->cgroup_storage[i];
		if (!map)
			continue;
		struct bpf_cgroup_storage *s = bpf_cgroup_storage_find(map, cgroup_id(cgrp), type);
		if (!s) {
			s = bpf_cgroup_storage_alloc(prog, i);
			if (IS_ERR(s)) {
				bpf_cgroup_storages_free(new_storages);
				return -ENOMEM;
			}
			new_storages[i] = s;
		}
		storages[i] = s;
	}
	return 0;
}

static void bpf_cgroup_storages_link(struct bpf_cgroup_storage *storages[MAX_BPF_CGROUP_STORAGE_TYPE],
				     struct cgroup *cgrp, u32 type)
{
	for (int i = 0; i < MAX_BPF_CGROUP_STORAGE_TYPE; i++)
		bpf_cgroup_storage_link(storages[i], cgrp, type);
}

// Checks flags and hierarchy first, then picks the entry and storage, changes the list, and
// rebuilds the subtree's arrays last. The caller holds cgroup_config_mutex. No reference is taken
// on prog here: on success the entry keeps the caller's, which detach or release later drops.
// Either prog or link is given; a link's program stays owned by the link.
int __cgroup_bpf_attach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_prog *replace_prog,
			struct bpf_cgroup_link *link, u32 type, u32 flags)
{
	// Only override and multi are remembered per attach point. Pre-order and replace concern a
	// single entry and stay out of the comparison below.
	u32 saved_flags = flags & (BPF_F_ALLOW_OVERRIDE | BPF_F_ALLOW_MULTI);
	struct bpf_prog *old_prog = nullptr;
	struct bpf_cgroup_storage *storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	struct bpf_cgroup_storage *new_storage[MAX_BPF_CGROUP_STORAGE_TYPE] = {};
	struct cgroup_prog_entry *pl;
	bool reused = false;
	int err;

	if ((flags & BPF_F_ALLOW_OVERRIDE) && (flags & BPF_F_ALLOW_MULTI))
		return -EINVAL;
	if ((flags & BPF_F_REPLACE) && !(flags & BPF_F_ALLOW_MULTI))
		return -EINVAL;
	if (link && (prog || replace_prog))
		return -EINVAL;
	// The replace flag and a program to replace must come together. A caller that sets the flag
	// without multi has already been refused above.
	if (!!replace_prog != !!(flags & BPF_F_REPLACE))
		return -EINVAL;
	enum cgroup_bpf_attach_type atype = to_cgroup_bpf_attach_type(type);
	if (atype < 0)
		return -EINVAL;
	struct hlist_head *progs = &cgrp->bpf.progs[atype];

	if (!hierarchy_allows_attach(cgrp, atype))
		return -EPERM;
	// All entries at one point share one mode. Once something is attached, a different override or
	// multi setting is refused until the list is empty again, when detach resets the flags to 0.
	if (!hlist_empty(progs) && cgrp->bpf.flags[atype] != saved_flags)
		return -EPERM;
	if (prog_list_length(progs, nullptr) >= BPF_CGROUP_MAX_PROGS)
		return -E2BIG;

	pl = find_attach_entry(progs, prog, link, replace_prog, flags & BPF_F_ALLOW_MULTI);
	if (IS_ERR(pl))
		return (int)PTR_ERR(pl);

	err = bpf_cgroup_storages_alloc(storage, new_storage, type, prog ? prog : link->link.prog, cgrp);
	if (err)
		return err;

	if (pl) {
		old_prog = pl->prog;
		reused = true;
	} else {
		pl = (struct cgroup_prog_entry *)kmalloc(sizeof(*pl), GFP_KERNEL);
		if (!pl) {
			bpf_cgroup_storages_free(new_storage);
			return -ENOMEM;
		}
		// Attach order is list order.
		struct hlist_node *last = nullptr;
		// The list head has no tail pointer, so the last node is found by walking. The length
		// limit checked above keeps this walk short.
		for (struct hlist_node *n = progs->first; n; n = n->next)
			last = n;
		if (last)
			hlist_add_behind(&pl->node, last);
		else
			hlist_add_head(&pl->node, progs);
	}
	pl->prog = prog;
	pl->link = link;
	pl->flags = flags;
	pl->storage[0] = storage[0];
	pl->storage[1] = storage[1];
	cgrp->bpf.flags[atype] = (u8)saved_flags;

	err = update_effective_progs(cgrp, atype);
	if (err)
		goto cleanup;

	// The key counts attached entries. A replacement drops the old program's reference and leaves
	// the count alone; a new entry raises it by one, matched by the decrement in detach or
	// release.
	if (old_prog)
		bpf_prog_put(old_prog);
	else
		atomic_inc(&cgroup_bpf_enabled_key[atype].enabled);
	// Storage is linked to the group only after the arrays are published, because a failure before
	// this point frees new_storage. Storage found in the map was linked by the attach that created
	// it.
	bpf_cgroup_storages_link(new_storage, cgrp, type);
	return 0;

cleanup:
	if (reused) {
		pl->prog = old_prog;
		pl->link = nullptr;
	} else {
		hlist_del(&pl->node);
		kfree(pl);
	}
	bpf_cgroup_storages_free(new_storage);
	if (hlist_empty(progs))
		cgrp->bpf.flags[atype] = 0;
	return err;
}

// The slot of entry target in desc's published array, found as the
// computation places entries; -1 when desc does not run it.
static int entry_slot(struct cgroup *desc, enum cgroup_bpf_attach_type atype, const struct cgroup_prog_entry *target)
{
	// Repeats the level skipping and counting of compute_effective_progs without building an
	// array. The two must be changed together, or a replace or purge would hit another program's
	// slot. The target must be live, since entries without a program are passed over.
	int preorder_cnt = 0;
	u32 cnt = 0;
	struct cgroup *p = desc;

	do {
		if (!level_skipped(cnt, p, atype))
			cnt += prog_list_length(&p->bpf.progs[atype], &preorder_cnt);
	} while ((p = cgroup_parent(p)));

	int fstart = preorder_cnt, bstart = preorder_cnt - 1;
	cnt = 0;
	p = desc;
	do {
		if (level_skipped(cnt, p, atype))
			continue;
		int level_pre = 0, n_pre = 0;
		struct cgroup_prog_entry *pl;
		hlist_for_each_entry(pl, &p->bpf.progs[atype], node)
			if (prog_list_prog(pl) && (pl->flags & BPF_F_PREORDER))
				n_pre++;
		// This level's pre-order entries fill (bstart - n_pre, bstart] in attach order.
		hlist_for_each_entry(pl, &p->bpf.progs[atype], node) {
			if (!prog_list_prog(pl))
				continue;
			if (pl->flags & BPF_F_PREORDER) {
				// Example: bstart is 2 and the level has two pre-order entries. The first in
				// attach order gets 2 - 2 + 1 + 0 = 1 and the second gets 2, the same places the
				// fill and swap in compute_effective_progs give them.
				if (pl == target)
					return bstart - n_pre + 1 + level_pre;
				level_pre++;
			} else {
				if (pl == target)
					return fstart;
				fstart++;
			}
			cnt++;
		}
		bstart -= n_pre;
	} while ((p = cgroup_parent(p)));
	return -1;
}

// When new arrays cannot be had, every descendant runs the placeholder in the entry's slot instead.
static void purge_effective_progs(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype,
				  const struct cgroup_prog_entry *pl)
{
	struct cgroup *desc;

	for_each_descendant_pre(desc, cgrp) {
		// Groups awaiting release are left out, as in update_effective_progs. A result of -1 means
		// a nearer level displaced the entry, so that group's array doesn't hold it.
		if (percpu_ref_is_zero(&desc->bpf.refcnt))
			continue;
		int pos = entry_slot(desc, atype, pl);
		if (pos < 0)
			continue;
		struct bpf_prog_array *progs = desc->bpf.effective[atype];
		if (bpf_prog_array_delete_safe_at(progs, pos))
			WARN_ONCE(1, "Failed to purge a prog from array at index %d", pos);
	}
}

static struct cgroup_prog_entry *find_detach_entry(struct hlist_head *progs, struct bpf_prog *prog,
						   struct bpf_cgroup_link *link, bool allow_multi)
{
	struct cgroup_prog_entry *pl;

	if (!allow_multi) {
		if (hlist_empty(progs))
			return (struct cgroup_prog_entry *)ERR_PTR(-ENOENT);
		// Whatever program was named: the one attached goes.
		return hlist_entry(progs->first, struct cgroup_prog_entry, node);
	}
	// In multi mode the target must be named, and the entry must match both pointers. A program
	// attached through a link is therefore not found by a plain detach of that program, where link
	// is null.
	if (!prog && !link)
		return (struct cgroup_prog_entry *)ERR_PTR(-EINVAL);
	hlist_for_each_entry(pl, progs, node)
		if (pl->prog == prog && pl->link == link)
			return pl;
	return (struct cgroup_prog_entry *)ERR_PTR(-ENOENT);
}

// Cannot fail for lack of memory once the entry is found: if new arrays can't be built, the
// entry's slots are overwritten in place and the detach still succeeds. The caller holds
// cgroup_config_mutex.
int __cgroup_bpf_detach(struct cgroup *cgrp, struct bpf_prog *prog, struct bpf_cgroup_link *link, u32 type)
{
	enum cgroup_bpf_attach_type atype = to_cgroup_bpf_attach_type(type);
	if (atype < 0)
		return -EINVAL;
	if (prog && link)
		return -EINVAL;
	struct hlist_head *progs = &cgrp->bpf.progs[atype];
	struct cgroup_prog_entry *pl =
		find_detach_entry(progs, prog, link, cgrp->bpf.flags[atype] & BPF_F_ALLOW_MULTI);
	if (IS_ERR(pl))
		return (int)PTR_ERR(pl);

	struct bpf_prog *old_prog = pl->prog;
	struct bpf_cgroup_link *old_link = pl->link;
	// With both pointers cleared the computation passes the entry over, yet it keeps its place in
	// the list. The failure path relies on that: it restores the pointers because entry_slot finds
	// only live entries, and frees the entry after the purge.
	pl->prog = nullptr;
	pl->link = nullptr;
	if (update_effective_progs(cgrp, atype)) {
		pl->prog = old_prog;
		pl->link = old_link;
		purge_effective_progs(cgrp, atype, pl);
	}
	hlist_del(&pl->node);
	kfree(pl);
	if (hlist_empty(progs))
		cgrp->bpf.flags[atype] = 0;
	// Only a directly attached program has a reference to drop here. For a link the program
	// belongs to the link, and the link itself is left untouched. Storage also stays with the
	// group, so a later attach can find it again.
	if (old_prog)
		bpf_prog_put(old_prog);
	static_key_slow_dec(&cgroup_bpf_enabled_key[atype]);
	return 0;
}

/* ---- Links ---- */

static struct bpf_cgroup_link *to_cgroup_link(struct bpf_link *link)
{
	return container_of(link, struct bpf_cgroup_link, link);
}

static struct cgroup_prog_entry *find_link_entry(struct cgroup *cgrp, enum cgroup_bpf_attach_type atype,
						 struct bpf_cgroup_link *link)
{
	struct cgroup_prog_entry *pl;
	hlist_for_each_entry(pl, &cgrp->bpf.progs[atype], node)
		if (pl->link == link)
			return pl;
	return nullptr;
}

// Swaps a link's program without allocating. On success the link takes over the caller's reference
// to new_prog. The old reference is dropped last, after the published arrays have stopped naming
// that program.
static int __cgroup_bpf_replace(struct cgroup *cgrp, struct bpf_cgroup_link *link, struct bpf_prog *new_prog)
{
	enum cgroup_bpf_attach_type atype = to_cgroup_bpf_attach_type(link->type);
	if (atype < 0)
		return -EINVAL;
	if (link->link.prog->type != new_prog->type)
		return -EINVAL;
	struct cgroup_prog_entry *pl = find_link_entry(cgrp, atype, link);
	if (!pl)
		return -ENOENT;

	struct bpf_prog *old_prog = __atomic_exchange_n(&link->link.prog, new_prog, __ATOMIC_SEQ_CST);
	struct cgroup *desc;
	// The arrays keep their shape: only this link's slot changes.
	for_each_descendant_pre(desc, cgrp) {
		if (percpu_ref_is_zero(&desc->bpf.refcnt))
			continue;
		int pos = entry_slot(desc, atype, pl);
		if (pos >= 0)
			WARN_ON_ONCE(bpf_prog_array_update_at(desc->bpf.effective[atype], pos, new_prog));
	}
	bpf_prog_put(old_prog);
	return 0;
}

// A link whose group was released answers -ENOLINK. With old_prog given, the update goes through
// only if the link still runs that program, so two competing updaters cannot silently overwrite
// each other.
int cgroup_bpf_replace(struct bpf_link *link, struct bpf_prog *new_prog, struct bpf_prog *old_prog)
{
	struct bpf_cgroup_link *cg_link = to_cgroup_link(link);
	int ret;

	mutex_lock(&cgroup_config_mutex);
	struct cgroup *cgrp = cg_link->cgroup;
	if (!cgrp) {
		ret = -ENOLINK;
		goto out_unlock;
	}
	if (old_prog && link->prog != old_prog) {
		ret = -EPERM;
		goto out_unlock;
	}
	ret = __cgroup_bpf_replace(cgrp, cg_link, new_prog);
out_unlock:
	mutex_unlock(&cgroup_config_mutex);
	return ret;
}

// Detaches once, however often it is called: clearing cgroup under the mutex turns later calls
// into no-ops. It also gives back the group reference taken when the link was created.
static void bpf_cgroup_link_release(struct bpf_link *link)
{
	struct bpf_cgroup_link *cg_link = to_cgroup_link(link);

	// A group's release may have detached it already.
	if (!cg_link->cgroup)
		return;
	mutex_lock(&cgroup_config_mutex);
	struct cgroup *cg = cg_link->cgroup;
	// Checked again under the mutex, because the group's release may have cleared it between the
	// first look and the lock.
	if (!cg) {
		mutex_unlock(&cgroup_config_mutex);
		return;
	}
	WARN_ON(__cgroup_bpf_detach(cg, nullptr, cg_link, cg_link->type));
	cg_link->cgroup = nullptr;
	mutex_unlock(&cgroup_config_mutex);
	cgroup_put(cg);
}

static void bpf_cgroup_link_dealloc(struct bpf_link *link) { kfree(to_cgroup_link(link)); }

static int bpf_cgroup_link_detach(struct bpf_link *link)
{
	bpf_cgroup_link_release(link);
	return 0;
}

// A detached link reports group id 0. The mutex keeps the group pointer from being cleared between
// the test and the read of its id.
static void bpf_cgroup_link_show_fdinfo(const struct bpf_link *link, struct seq_file *seq)
{
	const struct bpf_cgroup_link *cg_link = container_of(link, struct bpf_cgroup_link, link);
	u64 cg_id = 0;

	mutex_lock(&cgroup_config_mutex);
	if (cg_link->cgroup)
		cg_id = cgroup_id(cg_link->cgroup);
	mutex_unlock(&cgroup_config_mutex);
	seq_printf(seq, "cgroup_id:\t%llu\nattach_type:\t%d\n", (unsigned long long)cg_id, (int)cg_link->type);
}

static int bpf_cgroup_link_fill_link_info(const struct bpf_link *link, struct bpf_link_info *info)
{
	const struct bpf_cgroup_link *cg_link = container_of(link, struct bpf_cgroup_link, link);
	u64 cg_id = 0;

	mutex_lock(&cgroup_config_mutex);
	if (cg_link->cgroup)
		cg_id = cgroup_id(cg_link->cgroup);
	mutex_unlock(&cgroup_config_mutex);
	info->cgroup.cgroup_id = cg_id;
	info->cgroup.attach_type = cg_link->type;
	return 0;
}

// Detach and release share one routine, so a link that was detached explicitly can still be
// released afterwards.
const struct bpf_link_ops bpf_cgroup_link_lops = {
	.release = bpf_cgroup_link_release,
	.dealloc = bpf_cgroup_link_dealloc,
	.dealloc_deferred = nullptr,
	.detach = bpf_cgroup_link_detach,
	.update_prog = cgroup_bpf_replace,
	.show_fdinfo = bpf_cgroup_link_show_fdinfo,
	.fill_link_info = bpf_cgroup_link_fill_link_info,
	.update_map = nullptr,
};

/* ---- Group life ---- */

// Releasing a dead group's programs sleeps; one release at a time keeps
// the order in which groups went.
static struct workqueue_struct *cgroup_bpf_destroy_wq;

// Runs once the group's own count is zero. It empties the lists, drops the arrays and frees the
// storage under the mutex, then returns the references that cgroup_bpf_inherit took on each
// ancestor. The final cgroup_put matches the get in cgroup_bpf_offline and comes last because
// everything before it still uses the group.
static void cgroup_bpf_release(struct work_struct *work)
{
	struct cgroup *p, *cgrp = container_of(work, struct cgroup, bpf.release_work);
	struct bpf_cgroup_storage *storage, *stmp;

	mutex_lock(&cgroup_config_mutex);
	for (int atype = 0; atype < MAX_CGROUP_BPF_ATTACH_TYPE; atype++) {
		struct hlist_head *progs = &cgrp->bpf.progs[atype];
		struct cgroup_prog_entry *pl;
		struct hlist_node *pltmp;

		hlist_for_each_entry_safe(pl, pltmp, progs, node) {
			hlist_del(&pl->node);
			if (pl->prog)
				bpf_prog_put(pl->prog);
			// The link held one group reference. Since its own release will now see a null group
			// and return early, that reference is dropped here.
			if (pl->link) {
				// The link lives on, detached: its release and update see no group.
				pl->link->cgroup = nullptr;
				cgroup_put(cgrp);
			}
			kfree(pl);
			static_key_slow_dec(&cgroup_bpf_enabled_key[atype]);
		}
		struct bpf_prog_array *old_array = cgrp->bpf.effective[atype];
		cgrp->bpf.effective[atype] = nullptr;
		bpf_prog_array_free(old_array);
	}
	list_for_each_entry_safe(storage, stmp, &cgrp->bpf.storages, list_cg) {
		bpf_cgroup_storage_unlink(storage);
		bpf_cgroup_storage_free(storage);
	}
	mutex_unlock(&cgroup_config_mutex);

	for (p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_put(&p->bpf.refcnt);
	percpu_ref_exit(&cgrp->bpf.refcnt);
	cgroup_put(cgrp);
}

// Only queues the work, because the release takes a mutex and may sleep, which a reference count's
// callback must not do.
static void cgroup_bpf_release_fn(struct percpu_ref *ref)
{
	struct cgroup *cgrp = container_of(ref, struct cgroup, bpf.refcnt);

	INIT_WORK(&cgrp->bpf.release_work, cgroup_bpf_release);
	queue_work(cgroup_bpf_destroy_wq, &cgrp->bpf.release_work);
}

// Gives a new group its own empty lists and the arrays it inherits from its ancestors. The
// reference on each ancestor keeps that ancestor's lists from being released while this group
// exists, as later computations walk them.
int cgroup_bpf_inherit(struct cgroup *cgrp)
{
	struct bpf_prog_array *arrays[MAX_CGROUP_BPF_ATTACH_TYPE] = {};
	struct cgroup *p;
	int ret, i;

	ret = percpu_ref_init(&cgrp->bpf.refcnt, cgroup_bpf_release_fn, 0, GFP_KERNEL);
	if (ret)
		return ret;
	for (p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_get(&p->bpf.refcnt);
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		INIT_HLIST_HEAD(&cgrp->bpf.progs[i]);
	INIT_LIST_HEAD(&cgrp->bpf.storages);
	// All arrays are computed before any is published. A failure halfway thus only has to free the
	// local ones, drop the ancestor references and undo the count, and it reports -ENOMEM.
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		if (compute_effective_progs(cgrp, (enum cgroup_bpf_attach_type)i, &arrays[i]))
			goto cleanup;
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		activate_effective_progs(cgrp, (enum cgroup_bpf_attach_type)i, arrays[i]);
	return 0;

cleanup:
	for (i = 0; i < MAX_CGROUP_BPF_ATTACH_TYPE; i++)
		bpf_prog_array_free(arrays[i]);
	for (p = cgroup_parent(cgrp); p; p = cgroup_parent(p))
		percpu_ref_put(&p->bpf.refcnt);
	percpu_ref_exit(&cgrp->bpf.refcnt);
	return -ENOMEM;
}

// Starts the group's teardown. The extra reference keeps the group's memory until
// cgroup_bpf_release has finished; killing the count drops its initial reference, and the release
// is queued once the last user is gone.
void cgroup_bpf_offline(struct cgroup *cgrp)
{
	cgroup_get(cgrp);
	percpu_ref_kill(&cgrp->bpf.refcnt);
}

int cgroup_bpf_destroy_wq_init(void)
{
	// A second call finds the queue already there and does nothing. There is no way to release
	// groups without it, hence the panic.
	if (cgroup_bpf_destroy_wq)
		return 0;
	cgroup_bpf_destroy_wq = alloc_workqueue("cgroup_bpf_destroy", 0, 1);
	if (!cgroup_bpf_destroy_wq)
		panic("Failed to alloc workqueue for cgroup bpf destroy.\n");
	return 0;
}
core_initcall(cgroup_bpf_destroy_wq_init);

/* ---- bpf() commands ---- */

int cgroup_bpf_prog_attach(const union bpf_attr *attr, u32 ptype, struct bpf_prog *prog)
{
	struct bpf_prog *replace_prog = nullptr;
	struct cgroup *cgrp = cgroup_get_from_fd((int)(u32)attr->target_fd);
	int ret;

	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	// The program to replace is looked up only when both flags are set. With the replace flag
	// alone, replace_prog stays null and __cgroup_bpf_attach refuses the request.
	if ((attr->attach_flags & BPF_F_ALLOW_MULTI) && (attr->attach_flags & BPF_F_REPLACE)) {
		replace_prog = bpf_prog_get_type_dev(attr->replace_bpf_fd, (int)ptype, false);
		if (IS_ERR(replace_prog)) {
			cgroup_put(cgrp);
			return (int)PTR_ERR(replace_prog);
		}
	}
	mutex_lock(&cgroup_config_mutex);
	ret = __cgroup_bpf_attach(cgrp, prog, replace_prog, nullptr, attr->attach_type, attr->attach_flags);
	mutex_unlock(&cgroup_config_mutex);
	// This reference served only for the lookup. The one the replaced entry held is dropped
	// separately by __cgroup_bpf_attach.
	if (replace_prog)
		bpf_prog_put(replace_prog);
	cgroup_put(cgrp);
	return ret;
}

int cgroup_bpf_prog_detach(const union bpf_attr *attr, u32 ptype)
{
	struct cgroup *cgrp = cgroup_get_from_fd((int)(u32)attr->target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	// A descriptor that names no program of the type names none.
	struct bpf_prog *prog = bpf_prog_get_type_dev(attr->attach_bpf_fd, (int)ptype, false);
	// A null program is enough where multi is off, as the single entry goes anyway. In multi mode
	// find_detach_entry answers it with -EINVAL.
	if (IS_ERR(prog))
		prog = nullptr;
	mutex_lock(&cgroup_config_mutex);
	int ret = __cgroup_bpf_detach(cgrp, prog, nullptr, attr->attach_type);
	mutex_unlock(&cgroup_config_mutex);
	if (prog)
		bpf_prog_put(prog);
	cgroup_put(cgrp);
	return ret;
}

// A link is always attached in multi mode, so it is refused with -EPERM at a point that already
// holds programs attached in another mode.
int cgroup_bpf_link_attach(const union bpf_attr *attr, struct bpf_prog *prog)
{
	struct bpf_link_primer link_primer;
	int err;

	if (attr->link_create.flags)
		return -EINVAL;
	struct cgroup *cgrp = cgroup_get_from_fd((int)(u32)attr->link_create.target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	auto *link = (struct bpf_cgroup_link *)kzalloc(sizeof(struct bpf_cgroup_link), GFP_USER);
	if (!link) {
		err = -ENOMEM;
		goto out_put_cgroup;
	}
	bpf_link_init(&link->link, BPF_LINK_TYPE_CGROUP, &bpf_cgroup_link_lops, prog);
	link->cgroup = cgrp;
	link->type = attr->link_create.attach_type;
	err = bpf_link_prime(&link->link, &link_primer);
	// Before priming succeeds the link can simply be freed. After it, the primer must be cleaned
	// up instead, which goes through the link's own release.
	if (err) {
		kfree(link);
		goto out_put_cgroup;
	}
	mutex_lock(&cgroup_config_mutex);
	err = __cgroup_bpf_attach(cgrp, nullptr, nullptr, link, link->type, BPF_F_ALLOW_MULTI);
	mutex_unlock(&cgroup_config_mutex);
	if (err) {
		// Never attached: its release must not detach or drop the group.
		link->cgroup = nullptr;
		bpf_link_cleanup(&link_primer);
		goto out_put_cgroup;
	}
	// The group reference is the link's from here.
	return bpf_link_settle(&link_primer);

out_put_cgroup:
	cgroup_put(cgrp);
	return err;
}

// Writes the flags and the full count first, then as many ids as fit. Example: three programs
// attached and room for two gives a count of 3, two ids and -ENOSPC for the attached list. A
// caller can pass prog_cnt 0 to learn the size before it asks for the ids.
static int __cgroup_bpf_query(struct cgroup *cgrp, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	u32 __user *prog_attach_flags = (u32 __user *)u64_to_uptr(attr->query.prog_attach_flags);
	bool effective_query = attr->query.query_flags & BPF_F_QUERY_EFFECTIVE;
	u32 __user *prog_ids = (u32 __user *)u64_to_uptr(attr->query.prog_ids);
	u32 type = attr->query.attach_type;
	int from_atype, to_atype, total_cnt = 0, ret = 0;
	u32 flags, cnt;

	if (effective_query && prog_attach_flags)
		return -EINVAL;
	if (type == BPF_LSM_CGROUP) {
		if (!effective_query && attr->query.prog_cnt && prog_ids && !prog_attach_flags)
			return -EINVAL;
		// No security hooks run per group: an empty range.
		from_atype = 0;
		to_atype = -1;
		flags = 0;
	} else {
		enum cgroup_bpf_attach_type atype = to_cgroup_bpf_attach_type(type);
		if (atype < 0)
			return -EINVAL;
		from_atype = to_atype = atype;
		flags = cgrp->bpf.flags[atype];
	}
	for (int atype = from_atype; atype <= to_atype; atype++) {
		if (effective_query)
			total_cnt += bpf_prog_array_length(cgrp->bpf.effective[atype]);
		else
			total_cnt += (int)prog_list_length(&cgrp->bpf.progs[atype], nullptr);
	}
	// An effective array mixes programs from several levels with their own modes, so no single
	// flag value would describe it; 0 is reported.
	if (effective_query)
		flags = 0;
	// The record's words keep the record's byte order.
	bpf_be32 word;
	word = flags;
	if (copy_to_user(&uattr->query.attach_flags, &word, sizeof(word)))
		return -EFAULT;
	word = (u32)total_cnt;
	if (copy_to_user(&uattr->query.prog_cnt, &word, sizeof(word)))
		return -EFAULT;
	if (attr->query.prog_cnt == 0 || !prog_ids || !total_cnt)
		return 0;
	if ((int)attr->query.prog_cnt < total_cnt) {
		total_cnt = (int)attr->query.prog_cnt;
		ret = -ENOSPC;
	}
	for (int atype = from_atype; atype <= to_atype && total_cnt; atype++) {
		if (effective_query) {
			const struct bpf_prog_array *effective = cgrp->bpf.effective[atype];
			cnt = min((u32)total_cnt, (u32)bpf_prog_array_length(effective));
			ret = bpf_prog_array_copy_to_user(effective, prog_ids, cnt);
		} else {
			struct cgroup_prog_entry *pl;
			u32 id, i = 0;
			cnt = min((u32)total_cnt, prog_list_length(&cgrp->bpf.progs[atype], nullptr));
			// i advances only for live entries, matching how prog_list_length counted them, so the
			// ids are written without gaps.
			hlist_for_each_entry(pl, &cgrp->bpf.progs[atype], node) {
				if (i == cnt)
					break;
				struct bpf_prog *prog = prog_list_prog(pl);
				if (!prog)
					continue;
				id = prog->aux->id;
				if (copy_to_user(prog_ids + i, &id, sizeof(id)))
					return -EFAULT;
				i++;
			}
			if (prog_attach_flags) {
				for (i = 0; i < cnt; i++)
					if (copy_to_user(prog_attach_flags + i, &flags, sizeof(flags)))
						return -EFAULT;
				prog_attach_flags += cnt;
			}
		}
		prog_ids += cnt;
		total_cnt -= (int)cnt;
	}
	return ret;
}

int cgroup_bpf_prog_query(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct cgroup *cgrp = cgroup_get_from_fd((int)(u32)attr->query.target_fd);
	if (IS_ERR(cgrp))
		return (int)PTR_ERR(cgrp);
	mutex_lock(&cgroup_config_mutex);
	int ret = __cgroup_bpf_query(cgrp, attr, uattr);
	mutex_unlock(&cgroup_config_mutex);
	cgroup_put(cgrp);
	return ret;
}

/* ---- Running the effective programs ---- */

typedef u32 (*cgroup_prog_run_t)(const struct bpf_prog *prog, const void *ctx);

// Accepts -MAX_ERRNO to -1. Zero and positive values are not errors, and neither is anything below
// that range.
static bool retval_is_error(int retval) { return retval < 0 && retval >= -MAX_ERRNO; }

// Every program runs, also after a refusal: a later one may allow again or choose the error.
static int bpf_prog_run_array_cg(const struct cgroup_bpf *cgrp, enum cgroup_bpf_attach_type atype, const void *ctx,
				 cgroup_prog_run_t run_prog, int retval, u32 *ret_flags)
{
	struct cgroup_run_ctx run_ctx;

	// The read lock covers the whole loop, not just the fetch: update and detach free an old array
	// only after its readers are done.
	rcu_read_lock();
	const struct bpf_prog_array *array = rcu_dereference(cgrp->effective[atype]);
	run_ctx.retval = retval;
	// Programs can nest when one run triggers another hook on the same task. Saving and restoring
	// the pointer gives the outer program its own record back.
	void *saved = current->bpf_ctx;
	current->bpf_ctx = &run_ctx;
	if (array) {
		for (const struct bpf_prog_array_item *item = array->items; item->prog; item++) {
			run_ctx.item = item;
			u32 func_ret = run_prog(item->prog, ctx);
			// For hooks that pass ret_flags, bit 0 is the verdict and the higher bits are flags
			// gathered over all programs. Example: a return of 3 allows and adds flag 1; a return
			// of 2 refuses and adds flag 1.
			if (ret_flags) {
				*ret_flags |= func_ret >> 1;
				func_ret &= 1;
			}
			// A refusal becomes -EPERM only if no error is set yet, so an error chosen earlier
			// through bpf_set_retval is kept.
			if (!func_ret && !retval_is_error(run_ctx.retval))
				run_ctx.retval = -EPERM;
		}
	}
	current->bpf_ctx = saved;
	rcu_read_unlock();
	return run_ctx.retval;
}

static struct cgroup_run_ctx *cgroup_run_ctx_now(void) { return (struct cgroup_run_ctx *)current->bpf_ctx; }

static struct cgroup *sock_cgroup(const struct sock *sk) { return sk->sk_cgrp_data.cgroup.cgroup; }

/* ---- Packets ---- */

#define BPF_SKB_CB_LEN 20
#define NET_XMIT_SUCCESS 0
#define NET_XMIT_DROP 1
#define NET_XMIT_CN 2

// Where direct packet access finds the packet's end: after the queueing part of the control block.
struct cgroup_skb_cb {
	struct qdisc_skb_cb qdisc_cb;
	void *data_meta;
	void *data_end;
};
static_assert(sizeof(struct cgroup_skb_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

// The 20 program bytes of the control block belong to the program only while it runs.
static u32 bpf_prog_run_save_cb(const struct bpf_prog *prog, const void *ctx)
{
	struct sk_buff *skb = (struct sk_buff *)ctx;
	u8 *cb_data = qdisc_skb_cb(skb)->data;
	u8 saved[BPF_SKB_CB_LEN];

	// Programs that use the control block start with 20 zero bytes, not with another layer's data,
	// and that layer's bytes are put back afterwards. Programs without the flag skip both copies.
	if (unlikely(prog->flags & bpf_prog::cb_access)) {
		memcpy(saved, cb_data, sizeof(saved));
		memset(cb_data, 0, sizeof(saved));
	}
	u32 res = bpf_prog_run(prog, skb);
	if (unlikely(prog->flags & bpf_prog::cb_access))
		memcpy(cb_data, saved, sizeof(saved));
	return res;
}

// Shows the programs the packet from its network header on, with sk as its socket. Length, data
// pointer, socket and the stored data_end are changed for the run and put back in full before
// returning, whatever the verdict. Request and other partial sockets, and families other than IPv4
// and IPv6, pass without a run.
int __cgroup_bpf_run_filter_skb(struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type atype)
{
	if (!sk || !sk_fullsock(sk))
		return 0;
	if (sk->skc_family != AF_INET && sk->skc_family != AF_INET6)
		return 0;
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;

	// The distance from the network header to the current data pointer. Example: with data 20
	// bytes past the header, data moves back by 20 and len grows by 20; the restore below reverses
	// exactly that.
	unsigned int offset = (unsigned int)(skb->data - skb_network_header(skb));
	struct sock *save_sk = skb->sk;
	struct cgroup_skb_cb *cb = (struct cgroup_skb_cb *)skb->cb;
	void *saved_data_end = cb->data_end;
	int ret;

	skb->sk = sk;
	skb->data -= offset;
	skb->len += offset;
	cb->data_end = skb->data + skb_headlen(skb);

	// Egress programs return two bits, the verdict and a congestion mark. With no error set by a
	// program, 1 gives NET_XMIT_SUCCESS, 3 gives NET_XMIT_CN, 2 gives NET_XMIT_DROP and 0 gives
	// -EPERM.
	if (atype == cg_egress) {
		u32 flags = 0;
		ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, skb, bpf_prog_run_save_cb, 0, &flags);
		bool cn = flags & 1;
		// A positive value left as the result would be mistaken for one of the transmit codes, so
		// it is turned into -EFAULT before the mapping.
		if (ret && !retval_is_error(ret))
			ret = -EFAULT;
		if (!ret)
			ret = cn ? NET_XMIT_CN : NET_XMIT_SUCCESS;
		else
			ret = cn ? NET_XMIT_DROP : ret;
	} else {
		ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, skb, bpf_prog_run_save_cb, 0, nullptr);
		if (ret && !retval_is_error(ret))
			ret = -EFAULT;
	}
	skb->data += offset;
	skb->len -= offset;
	skb->sk = save_sk;
	cb->data_end = saved_data_end;
	return ret;
}

/* ---- Sockets, addresses, socket operations ---- */

int __cgroup_bpf_run_filter_sk(struct sock *sk, enum cgroup_bpf_attach_type atype)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	return bpf_prog_run_array_cg(&cgrp->bpf, atype, sk, bpf_prog_run, 0, nullptr);
}

int __cgroup_bpf_run_filter_sock_addr(struct sock *sk, struct sockaddr *uaddr, int *uaddrlen,
				      enum cgroup_bpf_attach_type atype, void *t_ctx, u32 *flags)
{
	struct bpf_sock_addr_kern ctx = {.sk = sk, .uaddr = uaddr, .tmp_reg = 0, .t_ctx = t_ctx, .uaddrlen = 0};
	struct sockaddr_storage unspec;

	// Addresses of other families never reach these programs.
	if (sk->skc_family != AF_INET && sk->skc_family != AF_INET6)
		return 0;
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	// Some callers have no address to offer. The programs then get a zeroed one of length 0, and
	// nothing is written back, as uaddrlen may only be used together with uaddr.
	if (!ctx.uaddr) {
		memset(&unspec, 0, sizeof(unspec));
		ctx.uaddr = (struct sockaddr *)&unspec;
	} else {
		ctx.uaddrlen = (u32)*uaddrlen;
	}
	int ret = bpf_prog_run_array_cg(&cgrp->bpf, atype, &ctx, bpf_prog_run, 0, flags);
	// A program may change the address length; the new length reaches the caller only when the
	// result is 0.
	if (!ret && uaddr)
		*uaddrlen = (int)ctx.uaddrlen;
	return ret;
}

int cgroup_bpf_run_sock_addr_locked(struct sock *sk, struct sockaddr *uaddr, int *uaddrlen,
				    enum cgroup_bpf_attach_type atype, void *t_ctx, u32 *flags)
{
	// Tested before the lock, so a system with nothing attached at this point doesn't pay for
	// locking the socket.
	if (!cgroup_bpf_enabled(atype))
		return 0;
	lock_sock(sk);
	int ret = __cgroup_bpf_run_filter_sock_addr(sk, uaddr, uaddrlen, atype, t_ctx, flags);
	release_sock(sk);
	return ret;
}

int __cgroup_bpf_run_filter_sock_ops(struct sock *sk, struct bpf_sock_ops_kern *sock_ops,
				     enum cgroup_bpf_attach_type atype)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	if (!cgrp)
		return 0;
	return bpf_prog_run_array_cg(&cgrp->bpf, atype, sock_ops, bpf_prog_run, 0, nullptr);
}

// Socket creation keeps the caller's protocol: no program rewrites it.
int sock_create_protocol_hook(int, int, int protocol) { return protocol; }

/* ---- Devices ---- */

int __cgroup_bpf_check_dev_permission(short dev_type, u32 major, u32 minor, short access,
				      enum cgroup_bpf_attach_type atype)
{
	// The access bits go into the high half and the device type into the low half: access 2 on
	// type 1 gives 0x00020001. The casts to u16 keep a negative short from spreading ones over the
	// other half.
	struct cgroup_dev_ctx ctx = {
		.access_type = ((u32)(u16)access << 16) | (u16)dev_type,
		.major = major,
		.minor = minor,
	};

	// Taken here as well because the group is looked up from the current task; the nested lock in
	// the run itself would start too late to protect that lookup.
	rcu_read_lock();
	int ret = bpf_prog_run_array_cg(&task_dfl_cgroup(current)->bpf, atype, &ctx, bpf_prog_run, 0, nullptr);
	rcu_read_unlock();
	return ret;
}

/* ---- Sysctls ---- */

#define SYSCTL_VALUE_MAX 4096U

// Gives the programs a copy of the current value and, for writes, a copy of the new one. The
// buffers are allocated and the handler called before the RCU section starts, because both may
// sleep. On a result of 0 the caller goes on with *buf, which may by then be another buffer.
int __cgroup_bpf_run_filter_sysctl(struct ctl_table_header *head, const struct ctl_table *table, int write,
				   char **buf, size_t *pcount, loff_t *ppos, enum cgroup_bpf_attach_type atype)
{
	struct sysctl_kern_ctx ctx = {
		.head = head,
		.table = table,
		.cur_val = nullptr,
		.cur_len = SYSCTL_VALUE_MAX,
		.new_val = nullptr,
		.new_len = 0,
		.new_updated = 0,
		.write = (u32)write,
		.ppos = ppos,
		.tmp_reg = 0,
	};
	// A position of its own lets the handler read the value from the start without moving the
	// caller's file position.
	loff_t pos = 0;

	// The programs see empty values when these cannot be had.
	ctx.cur_val = kmalloc(ctx.cur_len, GFP_KERNEL);
	if (!ctx.cur_val || table->proc_handler(table, 0, ctx.cur_val, &ctx.cur_len, &pos))
		ctx.cur_len = 0;
	if (write && *buf && *pcount) {
		ctx.new_val = kzalloc(SYSCTL_VALUE_MAX, GFP_KERNEL);
		// The programs see at most 4096 bytes. A longer write still reaches the handler whole,
		// unless a program replaces the value.
		ctx.new_len = min((size_t)SYSCTL_VALUE_MAX, *pcount);
		if (ctx.new_val)
			memcpy(ctx.new_val, *buf, ctx.new_len);
		else
			ctx.new_len = 0;
	}

	rcu_read_lock();
	int ret = bpf_prog_run_array_cg(&task_dfl_cgroup(current)->bpf, atype, &ctx, bpf_prog_run, 0, nullptr);
	rcu_read_unlock();

	kfree(ctx.cur_val);
	// Ownership moves: the caller's buffer is freed and new_val takes its place, to be freed by
	// the caller. In every other case, including a refusal after a program set a value, new_val is
	// freed here and *buf stays as it was.
	if (ret == 0 && ctx.new_updated) {
		kvfree(*buf);
		*buf = (char *)ctx.new_val;
		*pcount = ctx.new_len;
	} else {
		kfree(ctx.new_val);
	}
	return ret;
}

/* ---- Socket options ---- */

struct bpf_sockopt_buf {
	u8 data[32];
};

// Returns the usable size, which can be less than was asked for, or a negative error. Example with
// 4096-byte pages: 32 uses the buffer in the caller's frame, 33 is allocated, and 5000 is cut to
// 4096. The memory is zeroed in both cases, so a program never sees stale bytes.
static int sockopt_alloc_buf(struct sockopt_kern_ctx *ctx, int max_optlen, struct bpf_sockopt_buf *buf)
{
	if (unlikely(max_optlen < 0))
		return -EINVAL;
	if (unlikely(max_optlen > (int)PAGE_SIZE))
		max_optlen = (int)PAGE_SIZE;
	if (max_optlen <= (int)sizeof(buf->data)) {
		// Small values never touch the allocator.
		ctx->optval = buf->data;
		ctx->optval_end = ctx->optval + max_optlen;
		return max_optlen;
	}
	ctx->optval = (u8 *)kzalloc((size_t)max_optlen, GFP_USER);
	if (!ctx->optval)
		return -ENOMEM;
	ctx->optval_end = ctx->optval + max_optlen;
	return max_optlen;
}

static bool sockopt_buf_allocated(const struct sockopt_kern_ctx *ctx, const struct bpf_sockopt_buf *buf)
{
	return ctx->optval != buf->data;
}

static void sockopt_free_buf(struct sockopt_kern_ctx *ctx, struct bpf_sockopt_buf *buf)
{
	if (ctx->optval == buf->data)
		return;
	kfree(ctx->optval);
}

// Returns 1 when a program handled the option, 0 when the kernel's handler should go on, or a
// negative error. On 0, level, optname and optlen may have been rewritten, and a non-null
// *kernel_optval is a heap copy of the value that the caller must use and free.
int __cgroup_bpf_run_filter_setsockopt(struct sock *sk, int *level, int *optname, struct sockopt_ptr optval,
				       int *optlen, char **kernel_optval)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	struct bpf_sockopt_buf buf = {};
	struct sockopt_kern_ctx ctx = {};
	int ret, max_optlen;

	*kernel_optval = nullptr;
	if (!cgrp)
		return 0;
	ctx.sk = sk;
	ctx.level = *level;
	ctx.optname = *optname;
	ctx.current_task = current;

	// A program may grow a short value up to 16 bytes.
	max_optlen = sockopt_alloc_buf(&ctx, max(16, *optlen), &buf);
	if (max_optlen < 0)
		return max_optlen;
	ctx.optlen = *optlen;
	if (copy_from_sockopt(ctx.optval, optval, (size_t)min(*optlen, max_optlen))) {
		ret = -EFAULT;
		goto out;
	}

	lock_sock(sk);
	ret = bpf_prog_run_array_cg(&cgrp->bpf, cg_setsockopt, &ctx, bpf_prog_run, 0, nullptr);
	release_sock(sk);
	if (ret)
		goto out;

	if (ctx.optlen == -1) {
		// Handled: the kernel's own handler is skipped.
		ret = 1;
	} else if (ctx.optlen > max_optlen || ctx.optlen < -1) {
		// A value larger than a page was shown only in part. If the program left the length alone,
		// it still exceeds max_optlen, and the user's own value goes to the handler unchanged.
		// Example: 6000 bytes with 4096 shown returns 0. For shorter values the same length is a
		// program error, -EFAULT.
		if ((unsigned int)*optlen > PAGE_SIZE && ctx.optlen > max_optlen) {
			pr_info_once("bpf setsockopt: ignoring program buffer with optlen=%d (max_optlen=%d)\n",
				     ctx.optlen, max_optlen);
			ret = 0;
			goto out;
		}
		ret = -EFAULT;
	} else {
		*level = ctx.level;
		*optname = ctx.optname;
		// A length of 0 means the program has no new value: the changed level and optname are
		// taken, but the handler still reads the user's value.
		if (ctx.optlen != 0) {
			*optlen = ctx.optlen;
			// The small buffer lives in this frame and would be gone on return, so its content is
			// copied to the heap. An allocated buffer is handed over as it is.
			if (!sockopt_buf_allocated(&ctx, &buf)) {
				void *p = kmalloc((size_t)ctx.optlen, GFP_USER);
				if (!p) {
					ret = -ENOMEM;
					goto out;
				}
				memcpy(p, ctx.optval, (size_t)ctx.optlen);
				*kernel_optval = (char *)p;
			} else {
				*kernel_optval = (char *)ctx.optval;
				// The caller frees it now.
				ctx.optval = buf.data;
			}
		}
	}
out:
	sockopt_free_buf(&ctx, &buf);
	return ret;
}

// Runs after the kernel's handler, whose result comes in as retval. If that was 0, the programs
// see the value the handler wrote to the user; if it was an error, they see a zeroed buffer with
// the caller's length, and may replace the error through retval.
int __cgroup_bpf_run_filter_getsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval,
				       struct sockopt_ptr optlen, int max_optlen, int retval)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	struct bpf_sockopt_buf buf = {};
	struct sockopt_kern_ctx ctx = {};
	int orig_optlen, ret;

	if (!cgrp)
		return retval;
	ctx.sk = sk;
	ctx.level = level;
	ctx.optname = optname;
	ctx.current_task = current;

	orig_optlen = max_optlen;
	ctx.optlen = max_optlen;
	max_optlen = sockopt_alloc_buf(&ctx, max_optlen, &buf);
	if (max_optlen < 0)
		return max_optlen;

	if (!retval) {
		// The kernel's handler set the length it returns.
		if (copy_from_sockopt(&ctx.optlen, optlen, sizeof(int)) || ctx.optlen < 0) {
			ret = -EFAULT;
			goto out;
		}
		// The length to judge by is now what the handler returned. It may exceed a page, in which
		// case the programs see only the first max_optlen bytes.
		orig_optlen = ctx.optlen;
		if (copy_from_sockopt(ctx.optval, optval, (size_t)min(ctx.optlen, max_optlen))) {
			ret = -EFAULT;
			goto out;
		}
	}

	lock_sock(sk);
	ret = bpf_prog_run_array_cg(&cgrp->bpf, cg_getsockopt, &ctx, bpf_prog_run, retval, nullptr);
	release_sock(sk);
	if (ret < 0)
		goto out;

	if (optval.p && (ctx.optlen > max_optlen || ctx.optlen < 0)) {
		// The programs saw only part of the large value, so their buffer is not copied back: the
		// user keeps what the handler wrote, along with its result. For values within a page, an
		// excessive length is -EFAULT.
		if ((unsigned int)orig_optlen > PAGE_SIZE && ctx.optlen >= 0) {
			pr_info_once("bpf getsockopt: ignoring program buffer with optlen=%d (max_optlen=%d)\n",
				     ctx.optlen, max_optlen);
			ret = retval;
			goto out;
		}
		ret = -EFAULT;
		goto out;
	}
	// With a length of 0 neither the value nor the length at the user is touched. The value is
	// written before the length.
	if (ctx.optlen != 0) {
		if ((optval.p && copy_to_sockopt(optval, ctx.optval, (size_t)ctx.optlen)) ||
		    copy_to_sockopt(optlen, &ctx.optlen, sizeof(int))) {
			ret = -EFAULT;
			goto out;
		}
	}
out:
	sockopt_free_buf(&ctx, &buf);
	return ret;
}

// Variant for a value already in kernel memory: the programs work directly on the caller's buffer,
// so nothing is copied or allocated. A program may shorten the value but not grow it past *optlen,
// and a length of 0 leaves *optlen as it was.
int __cgroup_bpf_run_filter_getsockopt_kern(struct sock *sk, int level, int optname, void *optval, int *optlen,
					    int retval)
{
	struct cgroup *cgrp = sock_cgroup(sk);
	struct sockopt_kern_ctx ctx = {};

	if (!cgrp)
		return retval;
	ctx.sk = sk;
	ctx.level = level;
	ctx.optname = optname;
	ctx.optlen = *optlen;
	ctx.optval = (u8 *)optval;
	ctx.optval_end = (u8 *)optval + *optlen;
	ctx.current_task = current;

	// The caller holds the socket.
	int ret = bpf_prog_run_array_cg(&cgrp->bpf, cg_getsockopt, &ctx, bpf_prog_run, retval, nullptr);
	if (ret < 0)
		return ret;
	if (ctx.optlen > *optlen)
		return -EFAULT;
	if (ctx.optlen != 0)
		*optlen = ctx.optlen;
	return ret;
}

/* ---- Helpers ---- */

BPF_HELPER(bpf_get_local_storage)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	const struct bpf_map *map = (const struct bpf_map *)(unsigned long)r1;
	const struct cgroup_run_ctx *ctx = cgroup_run_ctx_now();
	// The map only selects which of the two slots to use. The storage itself comes from the
	// running array item, so one program attached to two groups gets each group's own data.
	int stype = map->map_type == BPF_MAP_TYPE_PERCPU_CGROUP_STORAGE ? BPF_CGROUP_STORAGE_PERCPU
									 : BPF_CGROUP_STORAGE_SHARED;
	auto *storage = (struct bpf_cgroup_storage *)ctx->item->cgroup_storage[stype];
	if (stype == BPF_CGROUP_STORAGE_SHARED)
		return (unsigned long)&READ_ONCE(storage->buf)->data[0];
	return (unsigned long)this_cpu_ptr(storage->percpu_buf);
}

BPF_HELPER(bpf_get_retval)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// Widened through s64 to keep the sign: -1 reaches the program as a 64-bit -1 and not as
	// 4294967295.
	return (u64)(s64)cgroup_run_ctx_now()->retval;
}

BPF_HELPER(bpf_set_retval)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	// The next program in the array sees this value, and after the last one the hook returns it.
	cgroup_run_ctx_now()->retval = (int)r1;
	return 0;
}

// Copies a value as a terminated string and returns its length, or -E2BIG when cut. A source of 5
// bytes in a buffer of 8 gives 5 bytes, three zeros and a return of 5. In a buffer of 5 there is
// no room for the terminator, so 4 bytes and a zero are kept and -E2BIG is returned.
int copy_sysctl_value(char *dst, size_t buf_len, const char *src, size_t src_len)
{
	if (!dst)
		return -EINVAL;
	if (!buf_len)
		return -E2BIG;
	if (!src || !src_len) {
		memset(dst, 0, buf_len);
		return -EINVAL;
	}
	memcpy(dst, src, min(buf_len, src_len));
	if (buf_len > src_len) {
		memset(dst + src_len, '\0', buf_len - src_len);
		return (int)src_len;
	}
	dst[buf_len - 1] = '\0';
	return -E2BIG;
}

// The directories above the entry, root first, each followed by "/".
static int sysctl_cpy_dir(const struct ctl_table_header *head, char **bufp, size_t *lenp)
{
	if (!head)
		return -EINVAL;
	const struct sysctl_dir *dirs[32];
	int n = 0;
	// Collected from the entry upwards, then written in reverse. The topmost directory has no
	// parent and is left out of the name. The array bounds the walk at 32 levels.
	for (const struct sysctl_dir *d = head->parent; d && d->header.parent && n < 32; d = d->header.parent)
		dirs[n++] = d;
	while (n-- > 0) {
		const char *name = dirs[n]->header.ctl_table[0].procname;
		// The caller's pointer and remaining length advance together, each time onto the
		// terminator, which the next piece overwrites. For net/ipv4 both move by 9, the length of
		// "net/ipv4/".
		ssize_t ret = strscpy(*bufp, name, *lenp);
		if (ret < 0)
			return (int)ret;
		*bufp += ret;
		*lenp -= (size_t)ret;
		ret = strscpy(*bufp, "/", *lenp);
		if (ret < 0)
			return (int)ret;
		*bufp += ret;
		*lenp -= (size_t)ret;
	}
	return 0;
}

#define BPF_F_SYSCTL_BASE_NAME 0x1ULL

BPF_HELPER(bpf_sysctl_get_name)
{
	(void)r5;
	const struct sysctl_kern_ctx *ctx = (const struct sysctl_kern_ctx *)(unsigned long)r1;
	char *start = (char *)(unsigned long)r2, *buf = start;
	size_t buf_len = (size_t)r3;

	if (!buf)
		return (u64)(s64)-EINVAL;
	if (!(r4 & BPF_F_SYSCTL_BASE_NAME)) {
		int err = sysctl_cpy_dir(ctx->head, &buf, &buf_len);
		if (err < 0)
			return (u64)(s64)err;
	}
	ssize_t ret = strscpy(buf, ctx->table->procname, buf_len);
	if (ret < 0)
		return (u64)(s64)ret;
	// The length of the whole name without its terminator: 9 for "net/ipv4/" plus 7 for "tcp_mem"
	// gives 16.
	return (u64)(s64)((buf - start) + ret);
}

BPF_HELPER(bpf_sysctl_get_current_value)
{
	(void)r4, (void)r5;
	const struct sysctl_kern_ctx *ctx = (const struct sysctl_kern_ctx *)(unsigned long)r1;
	return (u64)(s64)copy_sysctl_value((char *)(unsigned long)r2, (size_t)r3, (const char *)ctx->cur_val,
					   ctx->cur_len);
}

BPF_HELPER(bpf_sysctl_get_new_value)
{
	(void)r4, (void)r5;
	const struct sysctl_kern_ctx *ctx = (const struct sysctl_kern_ctx *)(unsigned long)r1;
	char *buf = (char *)(unsigned long)r2;
	size_t buf_len = (size_t)r3;

	// A read has no new value. The buffer is zeroed even so, because the prototype lets programs
	// pass uninitialised memory and read it after the call.
	if (!ctx->write) {
		if (buf && buf_len)
			memset(buf, '\0', buf_len);
		return (u64)(s64)-EINVAL;
	}
	return (u64)(s64)copy_sysctl_value(buf, buf_len, (const char *)ctx->new_val, ctx->new_len);
}

BPF_HELPER(bpf_sysctl_set_new_value)
{
	(void)r4, (void)r5;
	struct sysctl_kern_ctx *ctx = (struct sysctl_kern_ctx *)(unsigned long)r1;
	const char *buf = (const char *)(unsigned long)r2;
	size_t buf_len = (size_t)r3;

	// Can replace a value but not invent one: it needs a write that brought data and a buffer the
	// hook managed to allocate. new_updated is what makes the hook pass that buffer on to the
	// caller.
	if (!ctx->write || !ctx->new_val || !ctx->new_len || !buf || !buf_len)
		return (u64)(s64)-EINVAL;
	if (buf_len > SYSCTL_VALUE_MAX - 1)
		return (u64)(s64)-E2BIG;
	memcpy(ctx->new_val, buf, buf_len);
	ctx->new_len = buf_len;
	ctx->new_updated = 1;
	return 0;
}

BPF_HELPER(bpf_get_netns_cookie_sockopt)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	const struct sockopt_kern_ctx *ctx = (const struct sockopt_kern_ctx *)(unsigned long)r1;
	// A null context is allowed by the prototype and stands for the initial network namespace.
	const struct net_namespace *net = ctx ? sock_net(ctx->sk) : &init_net;
	return net->cookie;
}

// Builds the prototype that the verifier checks calls against; an argument type of 0 marks an
// unused argument. None of these helpers may sleep, as programs run inside an RCU read section.
#define CG_PROTO(fn, ret, a1, a2, a3, a4)                                                                     \
	static const struct bpf_func_proto fn##_proto = {                                                    \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = (ret),                    \
		.arg1_type = (a1), .arg2_type = (a2), .arg3_type = (a3), .arg4_type = (a4), .arg5_type = 0,  \
		.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, \
		.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,                           \
	}

#define MEM_RO_ARG ((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY)
// Accepts uninitialised memory because the value helpers fill the entire buffer, even when they
// return an error. bpf_sysctl_get_name writes only as far as the name goes, so its prototype
// spells out the flags without MEM_UNINIT.
#define MEM_WR_ARG ((u32)ARG_PTR_TO_MEM | (u32)MEM_UNINIT | ARG_MEM_WRITE)

CG_PROTO(bpf_get_local_storage, RET_PTR_TO_MAP_VALUE, ARG_CONST_MAP_PTR, ARG_ANYTHING, 0, 0);
CG_PROTO(bpf_get_retval, RET_INTEGER, 0, 0, 0, 0);
CG_PROTO(bpf_set_retval, RET_INTEGER, ARG_ANYTHING, 0, 0, 0);
CG_PROTO(bpf_sysctl_get_name, RET_INTEGER, ARG_PTR_TO_CTX, (u32)ARG_PTR_TO_MEM | ARG_MEM_WRITE, ARG_CONST_SIZE,
	 ARG_ANYTHING);
CG_PROTO(bpf_sysctl_get_current_value, RET_INTEGER, ARG_PTR_TO_CTX, MEM_WR_ARG, ARG_CONST_SIZE, 0);
CG_PROTO(bpf_sysctl_get_new_value, RET_INTEGER, ARG_PTR_TO_CTX, MEM_WR_ARG, ARG_CONST_SIZE, 0);
CG_PROTO(bpf_sysctl_set_new_value, RET_INTEGER, ARG_PTR_TO_CTX, MEM_RO_ARG, ARG_CONST_SIZE, 0);
CG_PROTO(bpf_get_netns_cookie_sockopt, RET_INTEGER, (u32)ARG_PTR_TO_CTX | (u32)PTR_MAYBE_NULL, 0, 0, 0);

// These numbers are encoded in the call instructions of programs, so they are fixed and can't be
// renumbered.
enum {
	FN_get_current_pid_tgid = 14,
	FN_get_current_uid_gid = 15,
	FN_get_current_comm = 16,
	FN_get_cgroup_classid = 17,
	FN_perf_event_output = 25,
	FN_setsockopt = 49,
	FN_getsockopt = 57,
	FN_get_local_storage = 81,
	FN_tcp_sock = 96,
	FN_sysctl_get_name = 101,
	FN_sysctl_get_current_value = 102,
	FN_sysctl_get_new_value = 103,
	FN_sysctl_set_new_value = 104,
	FN_sk_storage_get = 107,
	FN_sk_storage_delete = 108,
	FN_get_netns_cookie = 122,
	FN_ktime_get_coarse_ns = 160,
	FN_get_retval = 186,
	FN_set_retval = 187,
};

// Attach types whose programs answer through their return value alone.
static bool attach_type_has_no_retval(u32 eat)
{
	switch (eat) {
	// By the table at the top these are ingress, egress, socket operations, both recvmsg points
	// and the getpeername and getsockname points. The retval helpers are withheld from them.
	case 0: case 1: case 3: case 19: case 20: case 29: case 30: case 31: case 32:
		return true;
	}
	return false;
}

// Null means not offered here, and the caller goes on to its next table. The per-type functions
// below form a chain: the shared helpers, then their own, then the base set, with the first match
// winning.
const struct bpf_func_proto *cgroup_common_func_proto(int func_id, const struct bpf_prog *prog)
{
	switch (func_id) {
	case FN_get_local_storage:
		return &bpf_get_local_storage_proto;
	case FN_get_retval:
		return attach_type_has_no_retval(prog->expected_attach_type) ? nullptr : &bpf_get_retval_proto;
	case FN_set_retval:
		return attach_type_has_no_retval(prog->expected_attach_type) ? nullptr : &bpf_set_retval_proto;
	}
	return nullptr;
}

const struct bpf_func_proto *cgroup_current_func_proto(int func_id, const struct bpf_prog *)
{
	switch (func_id) {
	case FN_get_current_pid_tgid:
		return &bpf_get_current_pid_tgid_proto;
	case FN_get_current_uid_gid:
		return &bpf_get_current_uid_gid_proto;
	case FN_get_current_comm:
		return &bpf_get_current_comm_proto;
	case FN_get_cgroup_classid:
		return &bpf_get_cgroup_classid_curr_proto;
	}
	return nullptr;
}

const struct bpf_func_proto *cgroup_shared_func_proto(int func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_common_func_proto(func_id, prog);
	if (func_proto)
		return func_proto;
	return cgroup_current_func_proto(func_id, prog);
}

const struct bpf_func_proto *cgroup_dev_func_proto(int func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_shared_func_proto(func_id, prog);
	if (func_proto)
		return func_proto;
	if (func_id == FN_perf_event_output)
		return &bpf_perf_event_output_proto;
	return bpf_base_func_proto(func_id);
}

const struct bpf_func_proto *sysctl_func_proto(int func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_shared_func_proto(func_id, prog);
	if (func_proto)
		return func_proto;
	switch (func_id) {
	case FN_sysctl_get_name:
		return &bpf_sysctl_get_name_proto;
	case FN_sysctl_get_current_value:
		return &bpf_sysctl_get_current_value_proto;
	case FN_sysctl_get_new_value:
		return &bpf_sysctl_get_new_value_proto;
	case FN_sysctl_set_new_value:
		return &bpf_sysctl_set_new_value_proto;
	case FN_ktime_get_coarse_ns:
		return &bpf_ktime_get_coarse_ns_proto;
	case FN_perf_event_output:
		return &bpf_perf_event_output_proto;
	}
	return bpf_base_func_proto(func_id);
}

#define CG_SETSOCKOPT_ATTACH 22
const struct bpf_func_proto *cg_sockopt_func_proto(int func_id, const struct bpf_prog *prog)
{
	const struct bpf_func_proto *func_proto = cgroup_shared_func_proto(func_id, prog);
	if (func_proto)
		return func_proto;
	switch (func_id) {
	case FN_get_netns_cookie:
		return &bpf_get_netns_cookie_sockopt_proto;
	case FN_perf_event_output:
		return &bpf_perf_event_output_proto;
	case FN_sk_storage_get:
		return &bpf_sk_storage_get_proto;
	case FN_sk_storage_delete:
		return &bpf_sk_storage_delete_proto;
	// The socket-locked option helpers only where the socket is locked: the setsockopt hook.
	case FN_setsockopt:
		return prog->expected_attach_type == CG_SETSOCKOPT_ATTACH ? &bpf_sk_setsockopt_proto : nullptr;
	case FN_getsockopt:
		return prog->expected_attach_type == CG_SETSOCKOPT_ATTACH ? &bpf_sk_getsockopt_proto : nullptr;
	case FN_tcp_sock:
		return &bpf_tcp_sock_proto;
	}
	return bpf_base_func_proto(func_id);
}

/* ---- Context access ---- */

enum { ACCESS_WRITE = 2 };

// Programs may only read. The first word packs two halves and can be read in aligned pieces: 2
// bytes at offset 2 give the access bits on a big-endian machine. Major and minor can only be read
// whole, so 2 bytes at offset 4 are refused.
bool cgroup_dev_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *)
{
	if (type == ACCESS_WRITE)
		return false;
	if (off < 0 || off + size > (int)sizeof(struct cgroup_dev_ctx) || off % size)
		return false;
	if (off < 4)
		return size == 1 || size == 2 || size == 4;
	return size == 4;
}

// The first word, which tells reads from writes, is read-only; the file position after it can also
// be stored, but only as a full word. Setting ctx_field_size lets the verifier turn a narrower
// load into a load of the whole 4-byte field.
bool sysctl_is_valid_access(int off, int size, int type, const struct bpf_prog *, struct bpf_insn_access_aux *info)
{
	if (off < 0 || off + size > (int)sizeof(struct sysctl_ctx) || off % size)
		return false;
	if (off < 4) {
		if (type == ACCESS_WRITE)
			return false;
		info->ctx_field_size = 4;
		return size == 1 || size == 2 || size == 4;
	}
	if (type == ACCESS_WRITE)
		return size == 4;
	info->ctx_field_size = 4;
	return size == 1 || size == 2 || size == 4;
}

#define EAT_GETSOCKOPT 21U
#define EAT_SETSOCKOPT 22U

bool cg_sockopt_is_valid_access(int off, int size, int type, const struct bpf_prog *prog,
				struct bpf_insn_access_aux *info)
{
	if (off < 0 || off >= (int)sizeof(struct sockopt_ctx) || off % size)
		return false;
	// What can be changed follows from the hook: retval only after the kernel's handler, level and
	// optname only before it, and optlen in both.
	if (type == ACCESS_WRITE) {
		switch (off) {
		case __builtin_offsetof(struct sockopt_ctx, retval):
			return size == 4 && prog->expected_attach_type == EAT_GETSOCKOPT;
		case __builtin_offsetof(struct sockopt_ctx, level):
		case __builtin_offsetof(struct sockopt_ctx, optname):
			return size == 4 && prog->expected_attach_type == EAT_SETSOCKOPT;
		case __builtin_offsetof(struct sockopt_ctx, optlen):
			return size == 4;
		}
		return false;
	}
	switch (off) {
	case __builtin_offsetof(struct sockopt_ctx, sk):
		info->reg_type = PTR_TO_SOCKET;
		return size == 8;
	case __builtin_offsetof(struct sockopt_ctx, optval):
		// Typing the value as a packet makes the verifier demand a comparison with optval_end
		// before each access, as it does for packet data.
		info->reg_type = PTR_TO_PACKET;
		return size == 8;
	case __builtin_offsetof(struct sockopt_ctx, optval_end):
		info->reg_type = PTR_TO_PACKET_END;
		return size == 8;
	case __builtin_offsetof(struct sockopt_ctx, retval):
		return size == 4 && prog->expected_attach_type == EAT_GETSOCKOPT;
	}
	return size == 4;
}

static constexpr struct bpf_insn mk_insn(u8 code, u8 dst, u8 src, s16 off, s32 imm)
{
	// The destination register takes the high four bits and the source the low four: destination 3
	// and source 1 give 0x31.
	return {code, (u8)((dst << 4) | (src & 0xf)), off, imm};
}
static constexpr u8 BPF_PTR = sizeof(void *) == 8 ? BPF_DW : BPF_W;
// The low 32 bits of a 64-bit field.
static constexpr s16 LOW_HALF = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;

static struct bpf_insn ldx_insn(u8 size, u8 dst, u8 src, s16 off) { return mk_insn(BPF_LDX | BPF_MEM | size, dst, src, off, 0); }

// A scratch register the instruction does not use.
static u8 scratch_reg(const struct bpf_insn *si)
{
	// An instruction names at most two registers, so two steps down are enough. Example: with 9
	// and 8 in use, the first test moves to 8 and the second to 7.
	u8 treg = BPF_REG_9;
	if (si->src_reg() == treg || si->dst_reg() == treg)
		treg--;
	if (si->src_reg() == treg || si->dst_reg() == treg)
		treg--;
	return treg;
}

// The original store (register or immediate) of 32 bits, through base+off.
static struct bpf_insn store32(const struct bpf_insn *si, u8 base, s16 off)
{
	if (BPF_CLASS(si->code) == BPF_STX)
		return mk_insn(BPF_STX | BPF_MEM | BPF_W, base, si->src_reg(), off, 0);
	return mk_insn(BPF_ST | BPF_MEM | BPF_W, base, 0, off, si->imm);
}

// Replaces one access to the program's view of the context with loads and stores on
// sysctl_kern_ctx, and returns the number of instructions written. The file position lies behind a
// pointer, so it takes more than one instruction.
u32 sysctl_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
			      u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	const s16 ppos_off = __builtin_offsetof(struct sysctl_kern_ctx, ppos);
	const s16 tmp_off = __builtin_offsetof(struct sysctl_kern_ctx, tmp_reg);

	switch ((int)si->off) {
	case __builtin_offsetof(struct sysctl_ctx, write):
		*insn++ = ldx_insn(BPF_SIZE(si->code), si->dst_reg(), si->src_reg(),
				   __builtin_offsetof(struct sysctl_kern_ctx, write));
		*target_size = 4;
		break;
	case __builtin_offsetof(struct sysctl_ctx, file_pos):
		if (type == ACCESS_WRITE) {
			// In a store, the destination register holds the context and must survive, so the
			// pointer needs another register. That register is saved in tmp_reg, used for the
			// store and loaded back. Only the low 32 bits of the position change. A load needs
			// none of this, since its own destination can hold the pointer.
			u8 treg = scratch_reg(si);
			*insn++ = mk_insn(BPF_STX | BPF_MEM | BPF_DW, si->dst_reg(), treg, tmp_off, 0);
			*insn++ = ldx_insn(BPF_PTR, treg, si->dst_reg(), ppos_off);
			*insn++ = store32(si, treg, LOW_HALF);
			*insn++ = ldx_insn(BPF_DW, treg, si->dst_reg(), tmp_off);
		} else {
			*insn++ = ldx_insn(BPF_PTR, si->dst_reg(), si->src_reg(), ppos_off);
			*insn++ = ldx_insn(BPF_W, si->dst_reg(), si->dst_reg(), LOW_HALF);
		}
		*target_size = 4;
		break;
	}
	return (u32)(insn - insn_buf);
}

// Loads of offsets too large for an instruction go through an added register.
static struct bpf_insn *load_far(struct bpf_insn *insn, u8 size, u8 dst, u8 src, u32 off)
{
	// Offsets in an instruction are signed 16-bit: 0x7fff still fits, 0x8000 takes the route
	// through an addition. src keeps its value unless it is also dst.
	if (off <= 0x7fff) {
		*insn++ = ldx_insn(size, dst, src, (s16)off);
		return insn;
	}
	if (dst != src)
		*insn++ = mk_insn(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
	*insn++ = mk_insn(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, (s32)off);
	*insn++ = ldx_insn(size, dst, dst, 0);
	return insn;
}

// Most fields map to one load or store in sockopt_kern_ctx. The exception is retval, which lives
// in the run record and not in the context.
u32 cg_sockopt_convert_ctx_access(int type, const struct bpf_insn *si, struct bpf_insn *insn_buf, struct bpf_prog *,
				  u32 *target_size)
{
	struct bpf_insn *insn = insn_buf;
	const u32 task_off = __builtin_offsetof(struct sockopt_kern_ctx, current_task);
	const u32 run_ctx_off = __builtin_offsetof(struct task_struct, bpf_ctx);
	const s16 retval_off = __builtin_offsetof(struct cgroup_run_ctx, retval);
	const s16 tmp_off = __builtin_offsetof(struct sockopt_kern_ctx, tmp_reg);

	switch ((int)si->off) {
	case __builtin_offsetof(struct sockopt_ctx, sk):
		*insn++ = ldx_insn(BPF_PTR, si->dst_reg(), si->src_reg(), __builtin_offsetof(struct sockopt_kern_ctx, sk));
		*target_size = 8;
		break;
	case __builtin_offsetof(struct sockopt_ctx, optval):
		*insn++ = ldx_insn(BPF_PTR, si->dst_reg(), si->src_reg(),
				   __builtin_offsetof(struct sockopt_kern_ctx, optval));
		*target_size = 8;
		break;
	case __builtin_offsetof(struct sockopt_ctx, optval_end):
		*insn++ = ldx_insn(BPF_PTR, si->dst_reg(), si->src_reg(),
				   __builtin_offsetof(struct sockopt_kern_ctx, optval_end));
		*target_size = 8;
		break;
	case __builtin_offsetof(struct sockopt_ctx, level):
	case __builtin_offsetof(struct sockopt_ctx, optname):
	case __builtin_offsetof(struct sockopt_ctx, optlen): {
		s16 off = si->off == __builtin_offsetof(struct sockopt_ctx, level)
				  ? __builtin_offsetof(struct sockopt_kern_ctx, level)
			  : si->off == __builtin_offsetof(struct sockopt_ctx, optname)
				  ? __builtin_offsetof(struct sockopt_kern_ctx, optname)
				  : __builtin_offsetof(struct sockopt_kern_ctx, optlen);
		if (type == ACCESS_WRITE)
			*insn++ = store32(si, si->dst_reg(), off);
		else
			*insn++ = ldx_insn(BPF_W, si->dst_reg(), si->src_reg(), off);
		*target_size = 4;
		break;
	}
	case __builtin_offsetof(struct sockopt_ctx, retval):
		if (type == ACCESS_WRITE) {
			// Follows current_task to bpf_ctx to retval, the same field that bpf_set_retval
			// changes and the hook returns. It works because the hooks store current in the
			// context before the run. As in the sysctl case, the scratch register is parked in
			// tmp_reg and restored at the end.
			u8 treg = scratch_reg(si);
			*insn++ = mk_insn(BPF_STX | BPF_MEM | BPF_DW, si->dst_reg(), treg, tmp_off, 0);
			*insn++ = ldx_insn(BPF_PTR, treg, si->dst_reg(), (s16)task_off);
			insn = load_far(insn, BPF_PTR, treg, treg, run_ctx_off);
			*insn++ = store32(si, treg, retval_off);
			*insn++ = ldx_insn(BPF_DW, treg, si->dst_reg(), tmp_off);
		} else {
			*insn++ = ldx_insn(BPF_PTR, si->dst_reg(), si->src_reg(), (s16)task_off);
			// The offset of bpf_ctx within the task structure may be too large for one
			// instruction, so load_far chooses the form.
			insn = load_far(insn, BPF_PTR, si->dst_reg(), si->dst_reg(), run_ctx_off);
			*insn++ = ldx_insn(BPF_W, si->dst_reg(), si->dst_reg(), retval_off);
		}
		*target_size = 4;
		break;
	}
	return (u32)(insn - insn_buf);
}

// Returning 0 says that no instructions are put in front of the program.
int cg_sockopt_get_prologue(struct bpf_insn *, bool, const struct bpf_prog *) { return 0; }

// Has no access conversion, because the hook hands programs the very structure they are checked
// against, cgroup_dev_ctx.
const struct bpf_verifier_ops cg_dev_verifier_ops = {
	.get_func_proto = cgroup_dev_func_proto,
	.is_valid_access = cgroup_dev_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = nullptr,
	.btf_struct_access = nullptr,
};

const struct bpf_verifier_ops cg_sysctl_verifier_ops = {
	.get_func_proto = sysctl_func_proto,
	.is_valid_access = sysctl_is_valid_access,
	.gen_prologue = nullptr,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = sysctl_convert_ctx_access,
	.btf_struct_access = nullptr,
};

const struct bpf_verifier_ops cg_sockopt_verifier_ops = {
	.get_func_proto = cg_sockopt_func_proto,
	.is_valid_access = cg_sockopt_is_valid_access,
	.gen_prologue = cg_sockopt_get_prologue,
	.gen_ld_abs = nullptr,
	.convert_ctx_access = cg_sockopt_convert_ctx_access,
	.btf_struct_access = nullptr,
};

const struct bpf_prog_ops cg_dev_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops cg_sysctl_prog_ops = {.test_run = nullptr};
const struct bpf_prog_ops cg_sockopt_prog_ops = {.test_run = nullptr};
