/*
 * Generic netlink: numbered message families multiplexed over netlink
 * protocol 16. The registry hands out family ids and runs of global
 * multicast group numbers; requests are dispatched by id and command
 * after the header checks; and the controller family "nlctrl" resolves
 * names, lists families and describes their attribute policies.
 */
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/find.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rwsem.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <zelvo/netlink.h>
#include <net/genetlink.h>
#include <net/net_namespace.h>
#include <net/sock.h>

// Unregistering a family sleeps on genl_closing_wait until this count is zero, so whoever brings
// it down to zero has to wake that queue, or the unregistration does not return.
atomic_t genl_closing_count = ATOMIC_INIT(0);
DECLARE_WAIT_QUEUE_HEAD(genl_closing_wait);

// Lock order is genl_families_lock first, then genl_mutex. Registering and unregistering change
// the id table with both held, so a reader is protected by either one: genl_join_check holds just
// the rwsem, and the controller's family dump relies on the mutex.
static DEFINE_MUTEX(genl_mutex);
static DECLARE_RWSEM(genl_families_lock);
static DEFINE_IDR(genl_family_ids);

/* Every family in id order. */
#define genl_for_each_family(f, id) \
	for (id = 0; ((f) = (const struct genl_family *)idr_get_next(&genl_family_ids, &(id))) != nullptr; id++)

void genl_lock(void) { mutex_lock(&genl_mutex); }
void genl_unlock(void) { mutex_unlock(&genl_mutex); }
void genl_families_read_lock(void) { down_read(&genl_families_lock); }
void genl_families_read_unlock(void) { up_read(&genl_families_lock); }

/*
 * Global group numbers in use. Numbers 0 and 1 and the fixed groups 16,
 * 17 and 18 are taken from the start; the bitmap grows a word at a time.
 */
static unsigned long genl_group_first_word = 0x70003;
static unsigned long *genl_group_bitmap = &genl_group_first_word;
static unsigned int genl_group_words = 1;

/* Every attribute rejected: for commands with strict checks and no policy. */
static const struct nla_policy genl_reject_all_policy[] = {
	{ .type = NLA_REJECT },
	{ .type = NLA_REJECT },
};

// Returns null for an unknown id. The pointer stays good only as long as the caller keeps the
// family registered, usually by holding one of the two locks.
const struct genl_family *genl_family_by_id(unsigned int id)
{
	return (const struct genl_family *)idr_find(&genl_family_ids, id);
}

const struct genl_family *genl_family_by_name(const char *name)
{
	const struct genl_family *family;
	int id;

	genl_for_each_family(family, id) {
		if (strcmp(family->name, name) == 0)
			return family;
	}
	return nullptr;
}

// Both input and output: the search starts at *id itself and stores the id it found there, so a
// caller has to add one before asking for the next family.
const struct genl_family *genl_family_next(int *id) { return (const struct genl_family *)idr_get_next(&genl_family_ids, id); }

/* ---- Operations in their three forms ---- */

/* A full or small operation's form as a split operation: -ENOENT when the form is missing. */
static int genl_op_to_split(const struct genl_family *family, const struct genl_full_op *op, bool small, u8 form,
			    struct genl_split_ops *split)
{
	// The result is cleared first, so callbacks that do not belong to the requested form stay
	// null.
	memset(split, 0, sizeof(*split));
	if (form == GENL_OP_DO) {
		if (!op->doit)
			return -ENOENT;
		split->pre_do = family->pre_do;
		split->doit = op->doit;
		split->post_do = family->post_do;
	} else {
		if (!op->dumpit)
			return -ENOENT;
		split->start = small ? nullptr : op->start;
		split->dumpit = op->dumpit;
		split->done = small ? nullptr : op->done;
	}
	// Policy and maxattr fall back to the family independently. An operation with its own policy
	// but maxattr 0, in a family whose maxattr is 5, ends up with its own policy and maxattr 5, so
	// that policy must cover types 0 to 5.
	split->policy = (!small && op->policy) ? op->policy : family->policy;
	split->maxattr = (!small && op->maxattr) ? op->maxattr : family->maxattr;
	// Without a policy, unexpected attributes would go unnoticed, so strict commands get a table
	// that rejects them. Its two entries match maxattr 1, as the parser indexes types 0 to
	// maxattr. A strict_start_cmd of 0 makes all full and small operations of the family strict.
	if (!split->policy && op->cmd >= family->strict_start_cmd) {
		split->policy = genl_reject_all_policy;
		split->maxattr = 1;
	}
	// This has to come after the reject-all fallback, because it also takes that policy away
	// again: genl_dump_begin does not parse attributes for such a dump.
	if (form == GENL_OP_DUMP && (op->validate & GENL_NO_VALIDATE_DUMP)) {
		split->policy = nullptr;
		split->maxattr = 0;
	}
	split->cmd = op->cmd;
	split->internal_flags = op->internal_flags;
	// The form bit is added here because full and small operations show their forms through their
	// callbacks, while the walker and genl_check_ops look at flags.
	split->flags = op->flags | form;
	split->validate = op->validate;
	return 0;
}

static void genl_small_as_full(const struct genl_small_op *s, struct genl_full_op *f)
{
	// Small operations have no start, done, policy or maxattr of their own. Clearing the whole
	// structure leaves these null, which genl_op_to_split takes as "use the family's".
	memset(f, 0, sizeof(*f));
	f->doit = s->doit;
	f->dumpit = s->dumpit;
	f->cmd = s->cmd;
	f->internal_flags = s->internal_flags;
	f->flags = s->flags;
	f->validate = s->validate;
}

/* The form of a command that dispatch runs: 0, or -ENOENT when there is none. */
static int genl_find_form(u32 cmd, u8 form, const struct genl_family *family, struct genl_split_ops *op)
{
	struct genl_full_op full;

	// A match that lacks the wanted form ends the search with -ENOENT at once. Nothing is lost by
	// that, because genl_check_ops refuses a family that lists the same command in two places.
	for (unsigned int i = 0; i < family->full_op_count; i++) {
		if (family->full_ops[i].cmd == cmd)
			return genl_op_to_split(family, &family->full_ops[i], false, form, op);
	}
	for (unsigned int i = 0; i < family->small_op_count; i++) {
		if (family->small_op_array[i].cmd == cmd) {
			genl_small_as_full(&family->small_op_array[i], &full);
			return genl_op_to_split(family, &full, true, form, op);
		}
	}
	for (unsigned int i = 0; i < family->split_op_count; i++) {
		if (family->split_op_array[i].cmd == cmd && (family->split_op_array[i].flags & form)) {
			*op = family->split_op_array[i];
			return 0;
		}
	}
	return -ENOENT;
}

int genl_find_both_forms(u32 cmd, const struct genl_family *family, struct genl_split_ops *doit,
		      struct genl_split_ops *dumpit)
{
	// Both forms are looked up before either result is judged, since a command with just one form
	// is valid. The missing form is zeroed, so callers can read its null policy and zero flags as
	// "absent".
	int err1 = genl_find_form(cmd, GENL_OP_DO, family, doit);
	int err2 = genl_find_form(cmd, GENL_OP_DUMP, family, dumpit);

	if (err1)
		memset(doit, 0, sizeof(*doit));
	if (err2)
		memset(dumpit, 0, sizeof(*dumpit));
	return err1 && err2 ? -ENOENT : 0;
}

void genl_cmd_walker_init(const struct genl_family *family, struct genl_cmd_walker *w)
{
	memset(w, 0, sizeof(*w));
	w->family = family;
}

bool genl_cmd_walker_next(struct genl_cmd_walker *w)
{
	const struct genl_family *f = w->family;
	// entry_idx counts through the full, small and split arrays as if they were one. With 2 full,
	// 1 small and 3 split operations, entry 3 is split operation 0. It can run ahead of cmd_idx,
	// because a do and dump pair in the split array uses two entries but counts as one command.
	unsigned int i = (unsigned int)w->entry_idx;
	struct genl_full_op full;

	if (i < f->full_op_count) {
		if (genl_op_to_split(f, &f->full_ops[i], false, GENL_OP_DO, &w->doit))
			memset(&w->doit, 0, sizeof(w->doit));
		if (genl_op_to_split(f, &f->full_ops[i], false, GENL_OP_DUMP, &w->dumpit))
			memset(&w->dumpit, 0, sizeof(w->dumpit));
		w->cmd = f->full_ops[i].cmd;
		w->entry_idx++;
	} else if (i < (unsigned int)f->full_op_count + f->small_op_count) {
		genl_small_as_full(&f->small_op_array[i - f->full_op_count], &full);
		if (genl_op_to_split(f, &full, true, GENL_OP_DO, &w->doit))
			memset(&w->doit, 0, sizeof(w->doit));
		if (genl_op_to_split(f, &full, true, GENL_OP_DUMP, &w->dumpit))
			memset(&w->dumpit, 0, sizeof(w->dumpit));
		w->cmd = full.cmd;
		w->entry_idx++;
	} else if (i < (unsigned int)f->full_op_count + f->small_op_count + f->split_op_count) {
		unsigned int s = i - f->full_op_count - f->small_op_count;
		const struct genl_split_ops *op = &f->split_op_array[s];

		memset(&w->doit, 0, sizeof(w->doit));
		memset(&w->dumpit, 0, sizeof(w->dumpit));
		w->cmd = op->cmd;
		if (op->flags & GENL_OP_DO) {
			w->doit = *op;
			w->entry_idx++;
			// A do form followed by the dump form of its command is one command.
			if (s + 1 < f->split_op_count && f->split_op_array[s + 1].cmd == op->cmd &&
			    (f->split_op_array[s + 1].flags & GENL_OP_DUMP)) {
				w->dumpit = f->split_op_array[s + 1];
				w->entry_idx++;
			}
		} else {
			w->dumpit = *op;
			w->entry_idx++;
		}
	} else {
		return false;
	}
	w->cmd_idx++;
	// The union of both forms' flags. An entry with neither doit nor dumpit yields no form bit
	// here, which is how genl_check_ops detects it.
	w->flags = w->doit.flags | w->dumpit.flags;
	return true;
}

static int genl_check_ops(const struct genl_family *family)
{
	// One bit for each command number from 0 to 255, the range of the one-byte command in the
	// message header.
	unsigned long seen[256 / BITS_PER_LONG] = {};
	struct genl_cmd_walker w;

	if (WARN_ON(family->full_op_count && !family->full_ops) || WARN_ON(family->small_op_count && !family->small_op_array) ||
	    WARN_ON(family->split_op_count && !family->split_op_array))
		return -EINVAL;

	for (genl_cmd_walker_init(family, &w); genl_cmd_walker_next(&w);) {
		if (!(w.flags & (GENL_OP_DO | GENL_OP_DUMP)))
			return -EINVAL;
		// The validate bits relax checking for older commands, so a command in the strict range
		// may not carry them.
		if (WARN_ON(w.cmd >= family->strict_start_cmd && (w.doit.validate || w.dumpit.validate)))
			return -EINVAL;
		// The walker has already merged an adjacent do and dump pair into one step, so meeting a
		// number twice means a real duplicate, within one array or across two.
		if (test_bit(w.cmd, seen))
			return -EINVAL;
		__set_bit(w.cmd, seen);
	}

	for (unsigned int i = 0; i < family->split_op_count; i++) {
		const struct genl_split_ops *a = &family->split_op_array[i];
		u8 form = a->flags & (GENL_OP_DO | GENL_OP_DUMP);

		// A split entry is exactly one form: having both bits is refused just like having neither.
		if (WARN_ON(form != GENL_OP_DO && form != GENL_OP_DUMP))
			return -EINVAL;
		if (i == 0)
			continue;
		const struct genl_split_ops *prev = &family->split_op_array[i - 1];
		// Ascending order puts the two forms of a command next to each other, and the walker looks
		// no further than the following entry when it pairs them.
		if (WARN_ON(a->cmd < prev->cmd))
			return -EINVAL;
		// Two neighbours with the same command must be do, then dump, and agree in all other
		// flags. If the do form has GENL_OP_ADMIN and the dump form does not, the exclusive or
		// leaves that bit standing after the form bits are masked out, and the family is refused.
		if (a->cmd == prev->cmd &&
		    WARN_ON(!(prev->flags & GENL_OP_DO) || !(a->flags & GENL_OP_DUMP) ||
			    prev->internal_flags != a->internal_flags ||
			    ((prev->flags ^ a->flags) & ~(GENL_OP_DO | GENL_OP_DUMP))))
			return -EINVAL;
	}
	return 0;
}

/* ---- Group numbers ---- */

static int genl_group_bitmap_grow(unsigned int words)
{
	// Zeroed memory makes the added numbers free. The old map is left in place if the allocation
	// fails, so a failed growth changes nothing.
	unsigned long *grown = (unsigned long *)kcalloc(genl_group_words + words, sizeof(unsigned long), GFP_KERNEL);

	if (!grown)
		return -ENOMEM;
	memcpy(grown, genl_group_bitmap, genl_group_words * sizeof(unsigned long));
	// The first word is a static variable rather than heap memory, so it must not be freed when
	// the map grows for the first time.
	if (genl_group_bitmap != &genl_group_first_word)
		kfree(genl_group_bitmap);
	genl_group_bitmap = grown;
	genl_group_words += words;
	return 0;
}

/* The first number of a free run of n groups, marked used; or -ENOMEM. */
static int genl_allocate_group_run(unsigned int n)
{
	unsigned long start = 0;

	for (;;) {
		unsigned long nbits = genl_group_words * BITS_PER_LONG;
		// With 64-bit words and the starting map 0x70003, a run of 3 gets 2 to 4. A run of 20
		// first tries 2, hits the used bit 16, restarts at 17 and gets 19 to 38. A run of 50 also
		// reaches 19, but 19 + 50 is past 64, so the map grows to 128 bits and the retry returns
		// 19.
		unsigned long first = find_next_zero_bit(genl_group_bitmap, nbits, start);

		// When no zero bit is left the search returns nbits, so a full map also ends up here.
		// After growing, the loop searches again from the same start, which lets a run begin in
		// the old words and continue in the new ones.
		if (first + n > nbits) {
			int err = genl_group_bitmap_grow(DIV_ROUND_UP(n, BITS_PER_LONG));
			if (err)
				return err;
			continue;
		}
		unsigned long used = find_next_bit(genl_group_bitmap, first + n, first);
		if (used < first + n) {
			// No run of n can begin before the used bit just found, so the search resumes behind
			// it instead of advancing one bit at a time.
			start = used + 1;
			continue;
		}
		for (unsigned long b = first; b < first + n; b++)
			__set_bit(b, genl_group_bitmap);
		return (int)first;
	}
}

static void genl_release_group_run(unsigned int first, unsigned int n)
{
	for (unsigned int b = first; b < first + n; b++) {
		if (b != 1)
			__clear_bit(b, genl_group_bitmap);
	}
}

static int genl_assign_groups(struct genl_family *family)
{
	unsigned int n = family->group_count;
	bool allocated = false;
	int first, err = 0;

	if (!n)
		return 0;
	for (unsigned int i = 0; i < n; i++) {
		const struct genl_mcast_group *grp = &family->group_array[i];

		// Group names are later sent as strings, so each must be non-empty and have its terminator
		// within GENL_NAME_SIZE bytes.
		if (WARN_ON(!grp->name[0] || !memchr(grp->name, '\0', GENL_NAME_SIZE)))
			return -EINVAL;
	}

	// These families have fixed numbers that are already marked in the starting map, so they
	// bypass the allocator and may have one group only. The "allocated" flag stays false for them,
	// which keeps the error path below from releasing their numbers.
	if (family->id == GENL_CTRL_ID) {
		BUG_ON(n != 1);
		first = GENL_CTRL_ID;
	} else if (strcmp(family->name, "NET_DM") == 0) {
		BUG_ON(n != 1);
		first = 1;
	} else if (family->id == GENL_DQUOT_ID) {
		BUG_ON(n != 1);
		first = GENL_DQUOT_ID;
	} else if (family->id == GENL_PMCRAID_ID) {
		BUG_ON(n != 1);
		first = GENL_PMCRAID_ID;
	} else {
		first = genl_allocate_group_run(n);
		if (first < 0)
			return first;
		allocated = true;
	}
	// The family's groups are consecutive: group i is number first_group + i. The multicast, join
	// and unregister code all rely on this.
	family->first_group = (u32)first;

	// Families registered after start-up make the protocol's sockets know the new numbers.
	if (!init_net.genetlink_sock)
		return 0;
	if (family->ns_aware) {
		struct net_namespace *net;

		down_read(&net_rwsem);
		nl_table_write_begin();
		list_for_each_entry(net, &net_namespace_list, ns_list_link) {
			if (!net->genetlink_sock)
				continue;
			// The size passed is the capacity of the whole map, not the highest number in use: two
			// 64-bit words give 128 groups. The first failure ends the loop, and tables already
			// enlarged are not shrunk again.
			err = __nl_table_set_groups(net->genetlink_sock, genl_group_words * BITS_PER_LONG);
			if (err)
				break;
		}
		nl_table_write_end();
		up_read(&net_rwsem);
	} else {
		err = nl_table_set_groups(init_net.genetlink_sock, genl_group_words * BITS_PER_LONG);
	}
	if (err && allocated)
		genl_release_group_run((unsigned int)first, n);
	return err;
}

static void genl_unregister_groups(const struct genl_family *family)
{
	struct net_namespace *net;

	// Memberships are cleared in the namespaces' sockets before the numbers go back to the map.
	// Otherwise a later family given the same numbers would inherit the old listeners.
	down_read(&net_rwsem);
	nl_table_write_begin();
	list_for_each_entry(net, &net_namespace_list, ns_list_link) {
		if (!net->genetlink_sock)
			continue;
		for (unsigned int i = 0; i < family->group_count; i++)
			nl_table_clear_group(net->genetlink_sock, family->first_group + i);
	}
	nl_table_write_end();
	up_read(&net_rwsem);

	for (unsigned int i = 0; i < family->group_count; i++) {
		unsigned int grp_id = family->first_group + i;

		if (grp_id != 1)
			__clear_bit(grp_id, genl_group_bitmap);
		nlctrl_event(NLCTRL_CMD_DELGROUP, family, &family->group_array[i], (int)grp_id);
	}
}

/* ---- Registration ---- */

int genl_register_family(struct genl_family *family)
{
	int start = GENL_FIRST_FREE_ID, end = GENL_LAST_ID;
	int err;

	// Done before taking the locks because it reads only the family's own tables, which the caller
	// must not change from here on.
	err = genl_check_ops(family);
	if (err)
		return err;

	down_write(&genl_families_lock);
	genl_lock();
	// Names must be unique, as genl_family_by_name returns the first match and user space finds
	// families by name.
	if (genl_family_by_name(family->name)) {
		err = -EEXIST;
		goto errout_locked;
	}
	if (family == &nlctrl_family || strcmp(family->name, "nlctrl") == 0)
		start = end = GENL_CTRL_ID;
	else if (strcmp(family->name, "pmcraid") == 0)
		start = end = GENL_PMCRAID_ID;
	else if (strcmp(family->name, "VFS_DQUOT") == 0)
		start = end = GENL_DQUOT_ID;

	// The upper bound is exclusive, hence end + 1. For a fixed family start equals end, which
	// leaves a single possible id. The cyclic search avoids handing a freshly freed id straight to
	// another family. On failure the negative error is left in family->id, and
	// genl_unregister_family turns such a value away.
	family->id = idr_alloc_cyclic(&genl_family_ids, family, start, end + 1, GFP_KERNEL);
	if (family->id < 0) {
		err = family->id;
		goto errout_locked;
	}
	err = genl_assign_groups(family);
	if (err)
		goto errout_remove;
	genl_unlock();
	up_write(&genl_families_lock);

	// Announced only after registration has succeeded and both locks are dropped, so a failed
	// attempt is not seen by listeners. The family comes before its groups. Requests for it may
	// already arrive before these events do.
	nlctrl_event(NLCTRL_CMD_NEWFAMILY, family, nullptr, 0);
	for (unsigned int i = 0; i < family->group_count; i++)
		nlctrl_event(NLCTRL_CMD_NEWGROUP, family, &family->group_array[i], (int)(family->first_group + i));
	return 0;

errout_remove:
	// Takes the id back out, so that a family whose groups could not be set up is no longer found
	// by id or name.
	idr_remove(&genl_family_ids, (unsigned long)family->id);
errout_locked:
	genl_unlock();
	up_write(&genl_families_lock);
	return err;
}

int genl_unregister_family(const struct genl_family *family)
{
	down_write(&genl_families_lock);
	genl_lock();
	// Comparing the pointer as well as the id catches a family that was never registered or has
	// already been removed, even if its old id now belongs to another one.
	if (family->id <= 0 || genl_family_by_id((unsigned int)family->id) != family) {
		genl_unlock();
		up_write(&genl_families_lock);
		return -ENOENT;
	}
	genl_unregister_groups(family);
	idr_remove(&genl_family_ids, (unsigned long)family->id);
	// The rwsem is released before the wait, so requests and joins for other families are not shut
	// out by it. genl_mutex stays held, which still keeps out the handlers of families that are
	// not parallel.
	up_write(&genl_families_lock);
	// No release of a protocol-16 socket may still be calling this family's hooks.
	wait_event(genl_closing_wait, atomic_read(&genl_closing_count) == 0);
	genl_unlock();
	// The id is no longer in the table, but family->id still holds it for the message. The
	// family's memory must therefore stay valid until this function returns.
	nlctrl_event(NLCTRL_CMD_DELFAMILY, family, nullptr, 0);
	return 0;
}

// Returns the address just after the generic header, where the family's own header begins, or the
// attributes if header_size is 0. Callers give the same pointer to genlmsg_end or genlmsg_cancel.
// Null means that the headers did not fit.
void *genlmsg_put(struct sk_buff *skb, u32 portid, u32 seq, const struct genl_family *family, int flags, u8 cmd)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, family->id, GENL_HEADER_LEN + (int)family->header_size, flags);
	struct genlmsghdr *hdr;

	if (!nlh)
		return nullptr;
	hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	hdr->cmd = cmd;
	hdr->version = (u8)family->version;
	hdr->reserved = 0;
	return (char *)hdr + GENL_HEADER_LEN;
}


/* ---- Multicast ---- */

int genlmsg_multicast_allns(const struct genl_family *family, struct sk_buff *skb, u32 portid, unsigned int group)
{
	// Sending lags one namespace behind the walk: when another socket is found, the previous one
	// gets a clone, and the last one gets the original. Three namespaces thus need two clones. The
	// buffer is used up on all paths, including errors, so the caller must not touch it
	// afterwards.
	struct net_namespace *net, *prev = nullptr;
	bool delivered = false;
	int err;

	if (WARN_ON_ONCE(group >= family->group_count)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	group += family->first_group;

	rcu_read_lock();
	list_for_each_entry_rcu(net, &net_namespace_list, ns_list_link) {
		if (!net->genetlink_sock)
			continue;
		if (prev) {
			// The list is walked inside an RCU read section, which must not sleep, so the clone
			// and the sends use GFP_ATOMIC.
			struct sk_buff *copy = skb_clone(skb, GFP_ATOMIC);

			if (!copy) {
				err = -ENOMEM;
				goto error;
			}
			// -ESRCH only says that nobody in that namespace listens, so the walk goes on. Other
			// errors stop it, and the original is freed at the label because it has not been sent
			// yet.
			err = nlmsg_multicast(prev->genetlink_sock, copy, portid, group, GFP_ATOMIC);
			if (!err)
				delivered = true;
			else if (err != -ESRCH)
				goto error;
		}
		prev = net;
	}
	if (!prev) {
		rcu_read_unlock();
		kfree_skb(skb);
		return -ESRCH;
	}
	err = nlmsg_multicast(prev->genetlink_sock, skb, portid, group, GFP_ATOMIC);
	rcu_read_unlock();
	// The original has been handed over by now, so an error here returns directly instead of going
	// through the label that frees it. One successful delivery is enough for a result of 0.
	if (!err)
		delivered = true;
	else if (err != -ESRCH)
		return err;
	return delivered ? 0 : -ESRCH;
error:
	rcu_read_unlock();
	kfree_skb(skb);
	return err;
}

int genl_multicast_netns(const struct genl_family *family, struct net_namespace *net, struct sk_buff *skb, u32 portid,
			unsigned int group, gfp_t flags)
{
	// The group argument is an index into the family's own groups and becomes a global number only
	// when first_group is added. The buffer is freed on the early returns, so the caller gives it
	// up whatever the result.
	if (WARN_ON_ONCE(group >= family->group_count)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	// A namespace being made or taken down has no socket to send from.
	if (!net->genetlink_sock) {
		kfree_skb(skb);
		return -ESRCH;
	}
	return nlmsg_multicast(net->genetlink_sock, skb, portid, family->first_group + group, flags);
}

void genl_notify(const struct genl_family *family, struct sk_buff *skb, struct genl_info *info, u32 group,
		 gfp_t flags)
{
	struct sock *sk = genl_request_net(info)->genetlink_sock;
	// The requester gets its own copy only if it asked for an echo. Without a request header to
	// look at, no echo is sent.
	int report = info->nlh ? (info->nlh->nlmsg_flags & NLM_F_WANT_ECHO) : 0;

	if (WARN_ON_ONCE(group >= family->group_count)) {
		kfree_skb(skb);
		return;
	}
	nlmsg_notify(sk, skb, info->portid, family->first_group + group, report, flags);
}

/* ---- Requests ---- */

/* What a dump's start needs of the request that started it. */
struct genl_dump_start_ctx {
	// This lives on the stack of genl_start_dump and is reachable through cb->data only while the
	// dump is being started. genl_dump_begin replaces it with a heap structure that lasts for the
	// rest of the dump.
	const struct genl_family *family;
	const struct nlmsghdr *nlh;
	struct netlink_ext_ack *extack;
	const struct genl_split_ops *ops;
	int hdrlen;
};

static struct nlattr **genl_parse_request(const struct genl_split_ops *op, const struct nlmsghdr *nlh,
					struct netlink_ext_ack *extack, int hdrlen, u8 no_strict_flag)
{
	// no_strict_flag is the relaxing bit of the form being run, so one command can be lenient for
	// do and strict for dump.
	unsigned int validate = (op->validate & no_strict_flag) ? NL_VALIDATE_LIBERAL : NL_VALIDATE_STRICT;
	struct nlattr **attrs;
	int err;

	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen)) {
		nl_set_err_msg(extack, "Invalid header length");
		return (struct nlattr **)ERR_PTR(-EINVAL);
	}
	// Null means that there is nothing to parse and is not an error: callers test with IS_ERR, and
	// freeing null does nothing. Handlers of such operations must not index the attributes.
	if (!op->maxattr)
		return nullptr;
	// Attributes are stored by type, from 0 to maxattr, so the array needs one more slot than
	// maxattr. A maxattr of 10 takes 11 pointers.
	attrs = (struct nlattr **)kmalloc_array(op->maxattr + 1, sizeof(struct nlattr *), GFP_KERNEL);
	if (!attrs)
		return (struct nlattr **)ERR_PTR(-ENOMEM);
	err = __nla_parse(attrs, (int)op->maxattr, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), op->policy,
			  validate, extack);
	if (err) {
		kfree(attrs);
		return (struct nlattr **)ERR_PTR(err);
	}
	return attrs;
}

static int genl_dump_begin(struct netlink_callback *cb)
{
	struct genl_dump_start_ctx *ctx = (struct genl_dump_start_ctx *)cb->data;
	const struct genl_split_ops *ops = ctx->ops;
	struct nlattr **attrs = nullptr;
	struct genl_dump_info *info;
	int rc = 0;

	if (!(ops->validate & GENL_NO_VALIDATE_DUMP)) {
		attrs = genl_parse_request(ops, ctx->nlh, ctx->extack, ctx->hdrlen, GENL_NO_STRICT_DUMP);
		if (IS_ERR(attrs))
			return (int)PTR_ERR(attrs);
	}
	info = (struct genl_dump_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info) {
		kfree(attrs);
		return -ENOMEM;
	}
	// Copied by value because the operation sits on the stack of genl_dispatch_family, which is
	// gone by the time later steps run.
	info->op = *ops;
	info->info.seq = ctx->nlh->nlmsg_seq;
	info->info.portid = NL_CB(cb->request).portid;
	info->info.family = ctx->family;
	info->info.nlh = ctx->nlh;
	info->info.ghdr = (struct genlmsghdr *)nlmsg_data(ctx->nlh);
	info->info.attrs = attrs;
	info->info.net = sock_net(NL_CB(cb->request).sk);
	info->info.extack = cb->extack;
	cb->data = info;
	if (ops->start) {
		if (!ctx->family->parallel)
			genl_lock();
		rc = ops->start(cb);
		if (!ctx->family->parallel)
			genl_unlock();
	}
	// A failed start has to release everything here. cb->data is cleared as well, because
	// genl_dump_end returns at once on null and so cannot free the same memory again.
	if (rc) {
		kfree(attrs);
		kfree(info);
		cb->data = nullptr;
	}
	return rc;
}

static int genl_dump_step(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct genl_dump_info *info = genl_dump_info_of(cb);
	bool locked = !info->info.family->parallel;
	int rc;

	// Refreshed at each step, because later steps run from other calls than the one that started
	// the dump.
	info->info.extack = cb->extack;
	if (locked)
		genl_lock();
	// The mutex covers a single step. Families can come and go between two steps, so a dumpit that
	// continues must take its position from the callback state.
	rc = info->op.dumpit(skb, cb);
	if (locked)
		genl_unlock();
	return rc;
}

static int genl_dump_end(struct netlink_callback *cb)
{
	struct genl_dump_info *info = genl_dump_info_of(cb);
	int rc = 0;

	if (!info)
		return 0;
	info->info.extack = cb->extack;
	if (info->op.done) {
		bool locked = !info->info.family->parallel;

		if (locked)
			genl_lock();
		rc = info->op.done(cb);
		if (locked)
			genl_unlock();
	}
	kfree(info->info.attrs);
	kfree(info);
	cb->data = nullptr;
	return rc;
}

static int genl_start_dump(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
			 struct netlink_ext_ack *extack, const struct genl_split_ops *ops, int hdrlen,
			 struct net_namespace *net)
{
	struct genl_dump_start_ctx ctx = { family, nlh, extack, ops, hdrlen };
	struct netlink_dump_ctl c = {};
	int err;

	c.start = genl_dump_begin;
	c.dump = genl_dump_step;
	c.done = genl_dump_end;
	c.extack = extack;
	c.data = &ctx;
	c.module = family->module;
	// The dump's own calls take the mutex: starting one must not hold it.
	if (!family->parallel)
		genl_unlock();
	// While the mutex is released, the read hold on genl_families_lock taken in genl_input keeps
	// the family registered. The mutex is taken back afterwards because genl_dispatch is going to
	// unlock it.
	err = __netlink_dump_start(net->genetlink_sock, skb, nlh, &c);
	if (!family->parallel)
		genl_lock();
	return err;
}

static int genl_run_do(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
		       struct netlink_ext_ack *extack, const struct genl_split_ops *ops, int hdrlen,
		       struct net_namespace *net)
{
	struct nlattr **attrs = genl_parse_request(ops, nlh, extack, hdrlen, GENL_NO_STRICT_DO);
	struct genl_info info = {};
	int err;

	if (IS_ERR(attrs))
		return (int)PTR_ERR(attrs);
	info.seq = nlh->nlmsg_seq;
	info.portid = NL_CB(skb).portid;
	info.family = family;
	info.nlh = nlh;
	info.ghdr = (struct genlmsghdr *)nlmsg_data(nlh);
	info.attrs = attrs;
	info.net = net;
	info.extack = extack;

	// A failing pre_do skips both doit and post_do, so it must undo its own partial work. Once
	// pre_do has succeeded, post_do runs even if doit fails, and doit's result is the one
	// returned.
	if (ops->pre_do) {
		err = ops->pre_do(ops, skb, &info);
		if (err)
			goto out;
	}
	err = ops->doit(skb, &info);
	if (ops->post_do)
		ops->post_do(ops, skb, &info);
out:
	kfree(attrs);
	return err;
}

static int genl_dispatch_family(const struct genl_family *family, struct sk_buff *skb, struct nlmsghdr *nlh,
			       struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	int hdrlen = GENL_HEADER_LEN + (int)family->header_size;
	struct genl_split_ops op;
	struct genlmsghdr *hdr;
	u8 form;

	// A family without namespace support is reported as nonexistent outside the initial namespace.
	if (!family->ns_aware && net != &init_net)
		return -ENOENT;
	// Checked before the command byte is read, and it covers the family's own header as well as
	// the generic one.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	hdr = (struct genlmsghdr *)nlmsg_data(nlh);
	if (hdr->cmd >= family->strict_start_cmd) {
		unsigned int allowed = NLM_F_IS_REQUEST | NLM_F_WANT_ACK | NLM_F_WANT_ECHO;

		if (hdr->reserved) {
			nl_set_err_msg(extack, "genlmsghdr.reserved field is not 0");
			return -EINVAL;
		}
		// Only the complete NLM_F_DUMP_REQ mask counts as a dump. With just part of it set, a
		// strict command is refused, while an older command is run in its do form.
		if ((nlh->nlmsg_flags & NLM_F_DUMP_REQ) == NLM_F_DUMP_REQ)
			allowed |= NLM_F_DUMP_REQ;
		if (nlh->nlmsg_flags & ~allowed) {
			nl_set_err_msg(extack, "ambiguous or reserved bits set in nlmsg_flags");
			return -EINVAL;
		}
	}
	form = (nlh->nlmsg_flags & NLM_F_DUMP_REQ) == NLM_F_DUMP_REQ ? GENL_OP_DUMP : GENL_OP_DO;
	if (genl_find_form(hdr->cmd, form, family, &op))
		return -EOPNOTSUPP;
	// GENL_OP_ADMIN asks for the capability in the initial user namespace, GENL_OP_NS_ADMIN only
	// in the one that owns the socket's network namespace.
	if ((op.flags & GENL_OP_ADMIN) && !netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if ((op.flags & GENL_OP_NS_ADMIN) && !netlink_ns_capable(skb, net->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (form == GENL_OP_DUMP)
		return genl_start_dump(family, skb, nlh, extack, &op, hdrlen, net);
	return genl_run_do(family, skb, nlh, extack, &op, hdrlen, net);
}

static int genl_dispatch(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	// The netlink message type is the family id. Parallel families run without genl_mutex, so
	// their handlers can run at the same time and need locking of their own.
	const struct genl_family *family = genl_family_by_id(nlh->nlmsg_type);
	int err;

	if (!family)
		return -ENOENT;
	if (!family->parallel)
		genl_lock();
	err = genl_dispatch_family(family, skb, nlh, extack);
	if (!family->parallel)
		genl_unlock();
	return err;
}

static void genl_input(struct sk_buff *skb)
{
	// Held for reading over all messages in the buffer, so a family cannot disappear under its
	// handler. A handler must not register or unregister a family while this is held, since that
	// takes the same lock for writing.
	down_read(&genl_families_lock);
	netlink_rcv_skb(skb, genl_dispatch);
	up_read(&genl_families_lock);
}

/* Joining a group: the family that owns the number decides who may. */
static int genl_join_check(struct net_namespace *net, int group)
{
	const struct genl_family *family;
	int id, ret = 0;

	down_read(&genl_families_lock);
	genl_for_each_family(family, id) {
		const struct genl_mcast_group *grp;

		// A family with first_group 19 and 3 groups owns 19 to 21. A family without groups never
		// matches. A number that no family owns leaves ret at 0, so the join is allowed.
		if ((u32)group < family->first_group || (u32)group >= family->first_group + family->group_count)
			continue;
		grp = &family->group_array[(u32)group - family->first_group];
		if ((grp->flags & GENL_GRP_NS_ADMIN) && !ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
			ret = -EPERM;
		if (grp->cap_sys_admin && !ns_capable(net->owner_user_ns, CAP_SYS_ADMIN))
			ret = -EPERM;
		break;
	}
	up_read(&genl_families_lock);
	return ret;
}

static int genl_pernet_init(struct net_namespace *net)
{
	struct netlink_kernel_cfg cfg = {};

	// Unprivileged sockets may receive from this protocol, which leaves the restriction of single
	// groups to the bind hook.
	cfg.flags = NL_CFG_UNPRIV_RECV;
	cfg.input = genl_input;
	cfg.bind = genl_join_check;
	net->genetlink_sock = netlink_kernel_create(net, NETLINK_GENERIC, &cfg);
	// The system cannot run without the initial namespace's socket, while for a later namespace a
	// failure only stops that namespace from being created.
	if (!net->genetlink_sock && net == &init_net)
		panic("GENL: Cannot initialize generic netlink\n");
	if (!net->genetlink_sock)
		return -ENOMEM;
	return 0;
}

static void genl_pernet_exit(struct net_namespace *net)
{
	netlink_kernel_release(net->genetlink_sock);
	// Cleared because the multicast and group code skips namespaces whose socket is null while
	// they are still on the list.
	net->genetlink_sock = nullptr;
}

static struct pernet_operations genl_pernet_ops = {
	.init = genl_pernet_init,
	.exit = genl_pernet_exit,
};

/* ---- The controller family ---- */

#define NLCTRL_REPLY_SIZE 3840

static const struct nla_policy nlctrl_family_request_policy[] = {
	{},
	{ .type = NLA_U16 },
	{ .type = NLA_NUL_STRING, .len = GENL_NAME_SIZE - 1 },
};

static const struct nla_policy nlctrl_policy_request_policy[] = {
	{},
	{ .type = NLA_U16 },
	{ .type = NLA_NUL_STRING, .len = GENL_NAME_SIZE - 1 },
	{}, {}, {}, {}, {}, {}, {},
	{ .type = NLA_U32 },
};
// The table is indexed by attribute type, so it needs an entry for every type up to
// NLCTRL_ATTR_OP. Its 11 entries put the u32 rule at index 10.
static_assert(sizeof(nlctrl_policy_request_policy) / sizeof(nlctrl_policy_request_policy[0]) == NLCTRL_ATTR_OP + 1);

static int nlctrl_put_family(const struct genl_family *family, u32 portid, u32 seq, int flags, struct sk_buff *skb,
			  u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &nlctrl_family, flags, cmd);

	if (!hdr)
		return -1;
	if (nla_put_string(skb, NLCTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, NLCTRL_ATTR_FAMILY_ID, (u16)family->id) ||
	    nla_put_u32(skb, NLCTRL_ATTR_VERSION, family->version) ||
	    nla_put_u32(skb, NLCTRL_ATTR_HDRSIZE, family->header_size) ||
	    nla_put_u32(skb, NLCTRL_ATTR_MAXATTR, family->maxattr))
		goto nla_put_failure;

	if (genl_family_has_ops(family)) {
		struct nlattr *nla_ops = nla_open_plain_nest(skb, NLCTRL_ATTR_OPS);
		struct genl_cmd_walker w;
		int idx = 1;

		if (!nla_ops)
			goto nla_put_failure;
		for (genl_cmd_walker_init(family, &w); genl_cmd_walker_next(&w);) {
			u32 op_flags = w.flags;
			struct nlattr *nest;

			// A strict command without a policy of its own also gets this flag, because the walker
			// reports the reject-all policy for it.
			if (w.doit.policy || w.dumpit.policy)
				op_flags |= GENL_OP_HAS_POLICY;
			nest = nla_open_plain_nest(skb, idx++);
			if (!nest || nla_put_u32(skb, NLCTRL_NEST_OP_COMMAND, w.cmd) ||
			    nla_put_u32(skb, NLCTRL_NEST_OP_FLAGS, op_flags))
				goto nla_put_failure;
			nla_close_nest(skb, nest);
		}
		nla_close_nest(skb, nla_ops);
	}

	if (family->group_count) {
		struct nlattr *nla_grps = nla_open_plain_nest(skb, NLCTRL_ATTR_MCAST_GROUPS);

		if (!nla_grps)
			goto nla_put_failure;
		for (unsigned int i = 0; i < family->group_count; i++) {
			struct nlattr *nest = nla_open_plain_nest(skb, (int)i + 1);

			if (!nest || nla_put_u32(skb, NLCTRL_NEST_GROUP_NUMBER, family->first_group + i) ||
			    nla_put_string(skb, NLCTRL_NEST_GROUP_NAME, family->group_array[i].name))
				goto nla_put_failure;
			nla_close_nest(skb, nest);
		}
		nla_close_nest(skb, nla_grps);
	}
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	// Cuts the message back to where it began, so a reader never sees half a family. A dump can
	// then send the same family again in its next buffer.
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

static int nlctrl_put_group(const struct genl_family *family, const struct genl_mcast_group *grp, int grp_id,
				u32 portid, u32 seq, int flags, struct sk_buff *skb, u8 cmd)
{
	void *hdr = genlmsg_put(skb, portid, seq, &nlctrl_family, flags, cmd);
	struct nlattr *nla_grps, *nest;

	if (!hdr)
		return -1;
	if (nla_put_string(skb, NLCTRL_ATTR_FAMILY_NAME, family->name) ||
	    nla_put_u16(skb, NLCTRL_ATTR_FAMILY_ID, (u16)family->id))
		goto nla_put_failure;
	nla_grps = nla_open_plain_nest(skb, NLCTRL_ATTR_MCAST_GROUPS);
	if (!nla_grps)
		goto nla_put_failure;
	// The one group is still wrapped as entry 1 of a list, so listeners can parse it like the
	// group list of a family message.
	nest = nla_open_plain_nest(skb, 1);
	if (!nest || nla_put_u32(skb, NLCTRL_NEST_GROUP_NUMBER, (u32)grp_id) ||
	    nla_put_string(skb, NLCTRL_NEST_GROUP_NAME, grp->name))
		goto nla_put_failure;
	nla_close_nest(skb, nest);
	nla_close_nest(skb, nla_grps);
	genlmsg_end(skb, hdr);
	return 0;

nla_put_failure:
	genlmsg_cancel(skb, hdr);
	return -EMSGSIZE;
}

static int nlctrl_get_family(struct sk_buff *skb, struct genl_info *info)
{
	const struct genl_family *res = nullptr;
	struct sk_buff *msg;
	int err = -EINVAL;

	if (info->attrs[NLCTRL_ATTR_FAMILY_ID]) {
		err = -ENOENT;
		res = genl_family_by_id(nla_get_u16(info->attrs[NLCTRL_ATTR_FAMILY_ID]));
	}
	// Looked at after the id, so the name decides when a request carries both. With neither, the
	// result is -EINVAL.
	if (info->attrs[NLCTRL_ATTR_FAMILY_NAME]) {
		const char *name = (const char *)nla_data(info->attrs[NLCTRL_ATTR_FAMILY_NAME]);

		err = -ENOENT;
		res = genl_family_by_name(name);
		if (!res) {
			// The loader may run a program that registers the family: drop both locks meanwhile.
			genl_unlock();
			up_read(&genl_families_lock);
			request_module("net-pf-%d-proto-%d-family-%s", AF_NETLINK, NETLINK_GENERIC, name);
			// Retaken in the registry's order, rwsem before mutex. The lookup has to be repeated,
			// as the table may have changed while no lock was held.
			down_read(&genl_families_lock);
			genl_lock();
			res = genl_family_by_name(name);
		}
	}
	if (!res)
		return err;
	if (!res->ns_aware && genl_request_net(info) != &init_net)
		return -ENOENT;

	msg = alloc_skb(NLCTRL_REPLY_SIZE, GFP_KERNEL);
	if (!msg)
		return -ENOBUFS;
	err = nlctrl_put_family(res, info->portid, info->seq, 0, msg, NLCTRL_CMD_NEWFAMILY);
	if (err < 0) {
		nlmsg_free(msg);
		return err;
	}
	return nlmsg_unicast(genl_request_net(info)->genetlink_sock, msg, info->portid);
}

static int nlctrl_dump_families(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = genl_dump_request(cb)->net;
	// The saved word counts the visible families already sent. If five fit and the sixth does not,
	// n goes to 6 and back to 5, and the next call skips five and starts with the sixth. Once all
	// are sent nothing is added, and a length of 0 ends the dump.
	long skip = cb->words[0], n = 0;
	const struct genl_family *rt;
	int id;

	genl_for_each_family(rt, id) {
		if (!rt->ns_aware && net != &init_net)
			continue;
		if (n++ < skip)
			continue;
		if (nlctrl_put_family(rt, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, NLM_F_MULTI_MSG, skb,
				   NLCTRL_CMD_NEWFAMILY) < 0) {
			n--;
			break;
		}
	}
	cb->words[0] = n;
	return (int)skb->len;
}

void nlctrl_event(int event, const struct genl_family *family, const struct genl_mcast_group *grp, int grp_id)
{
	struct sk_buff *msg;
	int err;

	// Nothing listens before the first namespace's socket exists.
	if (!init_net.genetlink_sock)
		return;
	switch (event) {
	case NLCTRL_CMD_NEWFAMILY:
	case NLCTRL_CMD_DELFAMILY:
		WARN_ON(grp);
		msg = alloc_skb(NLCTRL_REPLY_SIZE, GFP_KERNEL);
		if (!msg)
			return;
		err = nlctrl_put_family(family, 0, 0, 0, msg, (u8)event);
		break;
	case NLCTRL_CMD_NEWGROUP:
	case NLCTRL_CMD_DELGROUP:
		BUG_ON(!grp);
		msg = alloc_skb(NLCTRL_REPLY_SIZE, GFP_KERNEL);
		if (!msg)
			return;
		err = nlctrl_put_group(family, grp, grp_id, 0, 0, 0, msg, (u8)event);
		break;
	default:
		return;
	}
	if (err < 0) {
		nlmsg_free(msg);
		return;
	}
	// Goes only where the family can be used: a family without namespace support is announced just
	// in the initial namespace. The two calls number the group differently, the first by its
	// global number, the second by index 0 within the controller.
	if (!family->ns_aware)
		nlmsg_multicast(init_net.genetlink_sock, msg, 0, nlctrl_family.first_group, GFP_KERNEL);
	else
		genlmsg_multicast_allns(&nlctrl_family, msg, 0, 0);
}

/* The state of one policy dump, in the dump's context area. */
struct nlctrl_policy_ctx {
	// Stays null until a first policy has been added, which nlctrl_policy_begin uses to tell that
	// there is nothing to dump.
	struct nl_policy_dump_state *state;
	const struct genl_family *rt;
	struct genl_cmd_walker *op_iter;
	u32 op;
	u16 fam_id;
	// Set while messages that map commands to policies are still to be sent. The policies
	// themselves follow once it is clear.
	u8 dump_map : 1;
	u8 single_op : 1;
};
static_assert(sizeof(struct nlctrl_policy_ctx) <= sizeof(((struct netlink_callback *)nullptr)->ctx));

static int nlctrl_policy_begin(struct netlink_callback *cb)
{
	struct nlctrl_policy_ctx *ctx = (struct nlctrl_policy_ctx *)cb->ctx;
	struct nlattr **tb = genl_dump_request(cb)->attrs;
	struct genl_split_ops doit, dumpit;
	const struct genl_family *rt;
	struct genl_cmd_walker w;
	int err;

	// The attribute array is present here because the GETPOLICY operation has a maxattr and does
	// not turn off dump validation. Unlike in nlctrl_get_family, the id wins if both are given.
	if (!tb[NLCTRL_ATTR_FAMILY_ID] && !tb[NLCTRL_ATTR_FAMILY_NAME])
		return -EINVAL;
	if (tb[NLCTRL_ATTR_FAMILY_ID]) {
		ctx->fam_id = nla_get_u16(tb[NLCTRL_ATTR_FAMILY_ID]);
	} else {
		rt = genl_family_by_name((const char *)nla_data(tb[NLCTRL_ATTR_FAMILY_NAME]));
		if (!rt)
			return -ENOENT;
		ctx->fam_id = (u16)rt->id;
	}
	rt = genl_family_by_id(ctx->fam_id);
	if (!rt)
		return -ENOENT;
	ctx->rt = rt;

	if (tb[NLCTRL_ATTR_OP]) {
		ctx->op = nla_get_u32(tb[NLCTRL_ATTR_OP]);
		if (genl_find_both_forms(ctx->op, rt, &doit, &dumpit)) {
			nl_set_bad_attr(cb->extack, tb[NLCTRL_ATTR_OP], nullptr);
			return -ENOENT;
		}
		err = nl_policy_dump_add(&ctx->state, doit.policy, doit.maxattr);
		if (!err)
			err = nl_policy_dump_add(&ctx->state, dumpit.policy, dumpit.maxattr);
		if (err)
			goto err_free_state;
		if (!ctx->state)
			return -ENODATA;
		ctx->single_op = 1;
		ctx->dump_map = 1;
		return 0;
	}

	ctx->op_iter = (struct genl_cmd_walker *)kmalloc(sizeof(*ctx->op_iter), GFP_KERNEL);
	if (!ctx->op_iter)
		return -ENOMEM;
	genl_cmd_walker_init(rt, ctx->op_iter);
	// This iterator is left standing on the first command for nlctrl_policy_step, so the
	// collecting loop below needs a walker of its own.
	ctx->dump_map = genl_cmd_walker_next(ctx->op_iter);
	for (genl_cmd_walker_init(rt, &w); genl_cmd_walker_next(&w);) {
		err = nl_policy_dump_add(&ctx->state, w.doit.policy, w.doit.maxattr);
		if (!err)
			err = nl_policy_dump_add(&ctx->state, w.dumpit.policy, w.dumpit.maxattr);
		if (err)
			goto err_free_op_iter;
	}
	// No command of the family has a policy, so the request fails instead of giving an empty dump.
	if (!ctx->state) {
		err = -ENODATA;
		goto err_free_op_iter;
	}
	return 0;

err_free_op_iter:
	kfree(ctx->op_iter);
	ctx->op_iter = nullptr;
err_free_state:
	nl_policy_dump_free(ctx->state);
	ctx->state = nullptr;
	return err;
}

static void *nlctrl_policy_msg_open(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct nlctrl_policy_ctx *ctx = (struct nlctrl_policy_ctx *)cb->ctx;
	void *hdr = genlmsg_put(skb, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq, &nlctrl_family,
				NLM_F_MULTI_MSG, NLCTRL_CMD_GETPOLICY);

	if (!hdr)
		return nullptr;
	if (nla_put_u16(skb, NLCTRL_ATTR_FAMILY_ID, ctx->fam_id)) {
		genlmsg_cancel(skb, hdr);
		return nullptr;
	}
	return hdr;
}

/* One command's message: which policy each form uses. 0 also when skipped; -ENOBUFS when full. */
static int nlctrl_policy_put_command(struct sk_buff *skb, struct netlink_callback *cb, u32 cmd,
				  const struct genl_split_ops *doit, const struct genl_split_ops *dumpit)
{
	struct nlctrl_policy_ctx *ctx = (struct nlctrl_policy_ctx *)cb->ctx;
	struct nlattr *nest_pol, *nest_op;
	void *hdr;

	if (!doit->policy && !dumpit->policy)
		return 0;
	hdr = nlctrl_policy_msg_open(skb, cb);
	if (!hdr)
		return -ENOBUFS;
	nest_pol = nla_open_nest(skb, NLCTRL_ATTR_OP_POLICY);
	if (!nest_pol)
		goto err;
	// The nest's attribute type is the command number itself.
	nest_op = nla_open_nest(skb, (int)cmd);
	if (!nest_op)
		goto err;
	// The index refers to the policies collected in ctx->state, and the policy messages sent
	// afterwards use the same numbering. That lets the reader match a command with its policy.
	if (doit->policy && nla_put_u32(skb, NLCTRL_NEST_DO_POLICY,
					nl_policy_dump_index(ctx->state, doit->policy, doit->maxattr)))
		goto err;
	if (dumpit->policy && nla_put_u32(skb, NLCTRL_NEST_DUMP_POLICY,
					  nl_policy_dump_index(ctx->state, dumpit->policy, dumpit->maxattr)))
		goto err;
	nla_close_nest(skb, nest_op);
	nla_close_nest(skb, nest_pol);
	genlmsg_end(skb, hdr);
	return 0;
err:
	genlmsg_cancel(skb, hdr);
	return -ENOBUFS;
}

static int nlctrl_policy_step(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct nlctrl_policy_ctx *ctx = (struct nlctrl_policy_ctx *)cb->ctx;

	// The position moves on only after a command's message is complete. When the buffer is full,
	// the step returns with the state untouched and the next call tries the same command again.
	while (ctx->dump_map) {
		if (ctx->single_op) {
			struct genl_split_ops doit, dumpit;

			if (WARN_ON(genl_find_both_forms(ctx->op, ctx->rt, &doit, &dumpit)))
				return -ENOENT;
			if (nlctrl_policy_put_command(skb, cb, ctx->op, &doit, &dumpit))
				return (int)skb->len;
			ctx->dump_map = 0;
		} else {
			struct genl_cmd_walker *w = ctx->op_iter;

			if (nlctrl_policy_put_command(skb, cb, w->cmd, &w->doit, &w->dumpit))
				return (int)skb->len;
			ctx->dump_map = genl_cmd_walker_next(w);
		}
	}

	while (nl_policy_dump_more(ctx->state)) {
		struct nlattr *nest_pol, *nest_idx;
		void *hdr = nlctrl_policy_msg_open(skb, cb);
		int err;

		if (!hdr)
			return (int)skb->len;
		nest_pol = nla_open_nest(skb, NLCTRL_ATTR_POLICY);
		// The index 0 is a placeholder, overwritten once the real policy index is known.
		nest_idx = nest_pol ? nla_open_nest(skb, 0) : nullptr;
		if (!nest_idx) {
			genlmsg_cancel(skb, hdr);
			return (int)skb->len;
		}
		err = nl_policy_dump_next(skb, ctx->state);
		// Nothing was left to describe, so the message opened in advance is withdrawn and the dump
		// ends.
		if (err == -ENODATA) {
			genlmsg_cancel(skb, hdr);
			break;
		}
		if (err) {
			genlmsg_cancel(skb, hdr);
			return (int)skb->len;
		}
		// The description went to the policy the walk stood on, which skipping may have moved.
		nest_idx->nla_type = (u16)(nl_policy_dump_last_index(ctx->state) | NLA_F_NESTED);
		nla_close_nest(skb, nest_idx);
		nla_close_nest(skb, nest_pol);
		genlmsg_end(skb, hdr);
	}
	return (int)skb->len;
}

static int nlctrl_policy_end(struct netlink_callback *cb)
{
	struct nlctrl_policy_ctx *ctx = (struct nlctrl_policy_ctx *)cb->ctx;

	// Null when a single command was asked for, which kfree accepts.
	kfree(ctx->op_iter);
	nl_policy_dump_free(ctx->state);
	return 0;
}

static struct genl_split_ops nlctrl_op(u8 cmd, u8 flags, u8 validate, const struct nla_policy *policy,
					  u32 maxattr)
{
	struct genl_split_ops op = {};

	op.cmd = cmd;
	op.flags = flags;
	op.validate = validate;
	op.policy = policy;
	op.maxattr = maxattr;
	return op;
}

// Filled in by nlctrl_ops_fill, which must run before the family is registered: genl_check_ops
// would refuse the zeroed entries because they have no form bit.
static struct genl_split_ops nlctrl_ops[3];

static const struct genl_mcast_group nlctrl_groups[] = {
	{ "notify", 0, 0 },
};

struct genl_family nlctrl_family = {
	.header_size = 0,
	.name = "nlctrl",
	.version = 2,
	.maxattr = 0,
	.ns_aware = 1,
	.parallel = 0,
	.full_op_count = 0,
	.small_op_count = 0,
	.split_op_count = 3,
	.group_count = 1,
	.strict_start_cmd = NLCTRL_CMD_GETPOLICY + 1,
	.policy = nullptr,
	.pre_do = nullptr,
	.post_do = nullptr,
	.full_ops = nullptr,
	.small_op_array = nullptr,
	.split_op_array = nlctrl_ops,
	.group_array = nlctrl_groups,
	.module = nullptr,
	.id = GENL_CTRL_ID,
	.first_group = 0,
};

static void nlctrl_ops_fill(void)
{
	// The order matters to genl_check_ops: ascending commands, with the do form of GETFAMILY
	// directly before its dump form.
	nlctrl_ops[0] = nlctrl_op(NLCTRL_CMD_GETFAMILY, GENL_OP_DO, GENL_NO_STRICT_DO, nlctrl_family_request_policy,
					NLCTRL_ATTR_FAMILY_NAME);
	nlctrl_ops[0].doit = nlctrl_get_family;
	nlctrl_ops[1] = nlctrl_op(NLCTRL_CMD_GETFAMILY, GENL_OP_DUMP, GENL_NO_VALIDATE_DUMP, nlctrl_family_request_policy,
					NLCTRL_ATTR_FAMILY_NAME);
	nlctrl_ops[1].dumpit = nlctrl_dump_families;
	nlctrl_ops[2] =
		nlctrl_op(NLCTRL_CMD_GETPOLICY, GENL_OP_DUMP, 0, nlctrl_policy_request_policy, NLCTRL_ATTR_OP);
	nlctrl_ops[2].start = nlctrl_policy_begin;
	nlctrl_ops[2].dumpit = nlctrl_policy_step;
	nlctrl_ops[2].done = nlctrl_policy_end;
}

int genl_init(void)
{
	int err;

	nlctrl_ops_fill();
	// Registered before any socket exists, so the group setup returns early and the controller's
	// own events are dropped. When the sockets appear in the next step, the controller is already
	// there to answer requests.
	err = genl_register_family(&nlctrl_family);
	if (err < 0)
		goto problem;
	err = register_pernet_subsys(&genl_pernet_ops);
	if (err)
		goto problem;
	return 0;

problem:
	panic("GENL: Cannot register controller: %d\n", err);
}
// After the socket layer: the controller's kernel sockets need its file system.
core_initcall_sync(genl_init);
