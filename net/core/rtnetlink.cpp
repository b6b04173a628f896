// The routing-netlink lock. Buffers whose freeing is asked for under it
// wait on one chain and are freed once it is released, outside the mutex,
// with a reschedule point between them.
#include <zelvo/rtnetlink.h>
#include <zelvo/netdevice.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/capability.h>
#include <zelvo/module_ref.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/device.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/qdisc.h>
#include <net/devlink.h>
#include <zelvo/kmod.h>
#include <zelvo/inet.h>
#include <zelvo/wait.h>
#include <zelvo/rwsem.h>
#include <zelvo/sprintf.h>
// Deferred buffers are freed with a reason code.
#include <net/drop_reasons.h>
#include <net/neighbour.h>
#include <zelvo/module.h>
#include <zelvo/etherdevice.h>
#include <uapi/neighbour.h>
#include <uapi/if_bridge.h>
#include <uapi/netlink_numbers.h>

// Besides guarding this file's registries, the mutex is handed to each namespace's routing socket
// as its callback mutex in rtnl_net_init, which is how the dump functions come to run under it and
// pass their ASSERT_RTNL checks.
static DEFINE_MUTEX(rtnl_mutex);
// Linked through next; written only by the holder of the lock.
static struct sk_buff *rtnl_deferred_skbs;

// Sleeps until the mutex is free. The usual partner is rtnl_unlock; __rtnl_unlock is for places
// here that drop the lock only to wait or to load a module and then take it again.
void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

// A nonzero return means a fatal signal ended the wait: the lock is not held and must not be
// released.
int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }

// Follows the mutex convention: 1 when the lock was taken, 0 when somebody else has it. It never
// sleeps for the lock.
int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

// Tells that somebody holds the lock, not that the caller does, so it suits assertions and not
// decisions about who may proceed.
int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

// Drops one reference and returns true with the lock held only if that was the last one. On false
// the lock is not held, so the caller unlocks only on the true branch.
bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }

// Puts a whole chain on the deferred list in constant time. The caller holds the lock and has
// already linked head to tail through next; only tail's link is rewritten here, so a tail that is
// not the chain's real end would lose buffers.
void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
	// A null end means an empty chain and leaves the list as it was.
	if (head && tail) {
		tail->next = rtnl_deferred_skbs;
		rtnl_deferred_skbs = head;
	}
}

// Releases the mutex directly and then frees the buffers queued under it. The list is taken over
// while the lock is still held, so the next holder starts with an empty one and no buffer is freed
// twice.
void __rtnl_unlock(void)
{
	struct sk_buff *head = rtnl_deferred_skbs;

	// Must come before the unlock: afterwards another holder may already be queueing its own
	// buffers here.
	rtnl_deferred_skbs = nullptr;
	mutex_unlock(&rtnl_mutex);
	while (head) {
		// Read before the free, since the buffer's memory is gone afterwards.
		struct sk_buff *next = head->next;

		kfree_skb_reason(head, DROP_REASON_NOT_SPECIFIED);
		cond_resched();
		head = next;
	}
}

// The normal release leaves the unlocking to netdev_run_todo, so that device work put off until
// the end of the locked section is done on the way out. Callers must therefore expect more than a
// plain mutex release.
void rtnl_unlock(void) { netdev_run_todo(); }


/* ---- Attribute writers of this file ---- */

static struct nlattr *rt_nest_start(struct sk_buff *skb, int type)
{
	// Taken before the put, so it points at the header about to be written; rt_nest_end measures
	// from here and rt_nest_cancel cuts back to here.
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);

	// A zero-length attribute is just the 4-byte header; its length is corrected once the contents
	// are known. The type is written as given, so a caller that wants the nested flag must add it
	// itself.
	if (nla_put(skb, type, 0, nullptr))
		return nullptr;
	return start;
}

static int rt_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	// The length counts the nest's own header. With one u8 attribute inside it is 4 + 8 = 12,
	// because the inner 5 bytes are padded to 8. The field has 16 bits, so a nest has to stay
	// under 64 KiB.
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return skb->len;
}

// Cuts the message back to where the nest's header began, which removes the header together with
// everything written after it, inner nests included.
static void rt_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

static int rt_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static int rt_put_s32(struct sk_buff *skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
// A 64-bit payload starts 8-byte aligned: a padding attribute goes first when it would not.
static int rt_put_64bit(struct sk_buff *skb, int type, int len, const void *data, int padattr)
{
	// The payload will start 4 bytes past the tail. With the tail at offset 16 that is 20, not a
	// multiple of 8, so an empty 4-byte attribute moves the tail to 20 and the payload to 24. With
	// the tail already at 20 nothing is added.
	if (((unsigned long)skb_tail_pointer(skb) + NLA_HDRLEN) & 7) {
		if (nla_put(skb, padattr, 0, nullptr))
			return -EMSGSIZE;
	}
	return nla_put(skb, type, len, data);
}
// Copied bytewise, so the payload's alignment does not matter. It neither tests for a null
// attribute nor checks the length: the caller has tested the table slot and the policy has vouched
// for four bytes.
static u32 rt_get_u32(const struct nlattr *nla) { u32 v; memcpy(&v, nla_data(nla), 4); return v; }
static s32 rt_get_s32(const struct nlattr *nla) { return (s32)rt_get_u32(nla); }

/* ---- Handler registry ---- */

static struct rtnl_handler_entry **rtnl_handler_table[RTNL_FAMILY_MAX + 1];

// The raw dereference does no checking of its own, so callers must be in an RCU read section or
// hold RTNL; otherwise rtnl_unregister_all could free the table under them.
static struct rtnl_handler_entry **rtnl_family_table(int family)
{
	return rcu_dereference_raw(rtnl_handler_table[family]);
}

// Finds the entry for a family and message type. Family 0 stands in only when the family has no
// table at all; a family with a table but an empty slot gives null, and rtnl_dispatch then retries
// with family 0 itself.
static struct rtnl_handler_entry *rtnl_entry_lookup(int family, int type)
{
	struct rtnl_handler_entry **tab = rtnl_family_table(family);

	if (!tab)
		tab = rtnl_family_table(RTNL_FAMILY_UNSPEC);
	if (!tab)
		return nullptr;
	// Slots are numbered from RTM_TYPE_BASE, so type must lie between that and RTM_TYPE_MAX.
	return rcu_dereference_raw(tab[type - RTM_TYPE_BASE]);
}

// Adds handlers to one (family, type) slot by replacing its entry with an extended copy, so that
// RCU readers see either the old entry or the complete new one. Two calls for the same slot merge:
// a null doit or dumpit leaves the one already there. Returns 0 or -ENOBUFS and takes RTNL itself,
// so the caller must not hold it.
int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags)
{
	// The arguments index fixed tables, and a wrong one is a programming error rather than a
	// condition to report.
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_TYPE_BASE || msgtype > RTM_TYPE_MAX);

	rtnl_lock();
	struct rtnl_handler_entry **tab = rtnl_handler_table[protocol];
	if (!tab) {
		// Zeroed, so it can be published before any slot is filled: readers just find empty slots.
		// It stays in place even if the entry's allocation then fails, and the next registration
		// uses it.
		tab = (struct rtnl_handler_entry **)kcalloc(RTM_NR_TYPES, sizeof(*tab), GFP_KERNEL);
		if (!tab)
			goto nobufs;
		rcu_assign_pointer(rtnl_handler_table[protocol], tab);
	}
	{
		struct rtnl_handler_entry *old = tab[msgtype - RTM_TYPE_BASE];
		struct rtnl_handler_entry *entry;

		// Starting from a copy keeps the handler and the flags an earlier call registered; a live
		// entry is never edited in place.
		if (old)
			entry = (struct rtnl_handler_entry *)kmemdup(old, sizeof(*old), GFP_KERNEL);
		else
			entry = (struct rtnl_handler_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
		if (!entry)
			goto nobufs;
		// A clash of owners or handlers only warns. The later registration still takes effect.
		WARN_ON(entry->owner && entry->owner != owner);
		entry->owner = owner;
		if (doit) {
			WARN_ON(entry->doit && entry->doit != doit);
			entry->doit = doit;
		}
		if (dumpit) {
			WARN_ON(entry->dumpit && entry->dumpit != dumpit);
			entry->dumpit = dumpit;
		}
		// Bulk deletion means something only for delete messages, the only kind for which
		// rtnl_dispatch tests this flag.
		WARN_ON((flags & RTNL_BULK_DEL_SUPPORTED) && RTM_KIND(msgtype) != RTM_KIND_DEL);
		// Flags accumulate over registrations; they apply to the slot, not to one of its two
		// handlers.
		entry->flags |= flags;
		// Published last, after the fields are set. The replaced entry is freed only after a grace
		// period, since a dispatcher may still be reading it.
		rcu_assign_pointer(tab[msgtype - RTM_TYPE_BASE], entry);
		if (old)
			kfree_rcu(old, rcu);
	}
	rtnl_unlock();
	return 0;
nobufs:
	rtnl_unlock();
	return -ENOBUFS;
}

// For callers with no module to name as owner and no way to handle failure: an error is only
// logged, and the message type then stays unsupported.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
	if (rtnl_register_module(nullptr, protocol, msgtype, doit, dumpit, flags))
		pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
		       msgtype);
}

// Empties one slot, dropping doit and dumpit together. Returns -ENOENT only if the family has no
// table; a slot that was already empty counts as success. A dispatcher that found the entry just
// before can go on reading it until the grace period ends.
int rtnl_unregister(int protocol, int msgtype)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_TYPE_BASE || msgtype > RTM_TYPE_MAX);

	rtnl_lock();
	struct rtnl_handler_entry **tab = rtnl_handler_table[protocol];
	if (!tab) {
		rtnl_unlock();
		return -ENOENT;
	}
	struct rtnl_handler_entry *entry = tab[msgtype - RTM_TYPE_BASE];
	rcu_assign_pointer(tab[msgtype - RTM_TYPE_BASE], nullptr);
	rtnl_unlock();
	if (entry)
		kfree_rcu(entry, rcu);
	return 0;
}

// Removes a family's whole table. It sleeps for a grace period, so it cannot be called from atomic
// context, nor with RTNL held since it takes the lock itself.
void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);

	rtnl_lock();
	struct rtnl_handler_entry **tab = rtnl_handler_table[protocol];
	if (!tab) {
		rtnl_unlock();
		return;
	}
	// Unpublished before the slots are emptied, so that new lookups no longer reach this table and
	// use family 0's instead.
	rcu_assign_pointer(rtnl_handler_table[protocol], nullptr);
	for (int i = 0; i < RTM_NR_TYPES; i++) {
		struct rtnl_handler_entry *entry = tab[i];

		rcu_assign_pointer(tab[i], nullptr);
		if (entry)
			kfree_rcu(entry, rcu);
	}
	rtnl_unlock();
	// Lookups that fetched the table pointer earlier may still be indexing it; the wait lets them
	// finish before the array is freed. The entries have their own deferred free.
	synchronize_net();
	kfree(tab);
}

// Registers all or nothing. If entry i fails, the i entries before it are removed again: with
// three handlers and a failure on the second, only handlers[0] is undone.
int __rtnl_register_many(const struct rtnl_handler_desc *handlers, int n)
{
	for (int i = 0; i < n; i++) {
		const struct rtnl_handler_desc *h = &handlers[i];
		int err = rtnl_register_module(h->owner, h->protocol, h->msgtype, h->doit, h->dumpit, h->flags);

		if (err) {
			__rtnl_unregister_many(handlers, i);
			return err;
		}
	}
	return 0;
}

// Goes backwards, undoing registrations in the reverse of their order. A count of 0 does nothing,
// which is what a failure on the very first entry passes.
void __rtnl_unregister_many(const struct rtnl_handler_desc *handlers, int n)
{
	while (n-- > 0)
		rtnl_unregister(handlers[n].protocol, handlers[n].msgtype);
}

/* ---- Dispatch ---- */

int rtnl_dispatch(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	// Handles one message of a received buffer. A get with the dump flag starts a dump from the
	// entry's dumpit; anything else goes to its doit, under RTNL unless the entry opted out.
	// Entries are read under RCU and the owner module is pinned before that section ends, so the
	// handler's code stays loaded while it runs.
	struct net_namespace *net = sock_net(skb->sk);
	int type = nlh->nlmsg_type;

	if (type > RTM_TYPE_MAX)
		return -EOPNOTSUPP;
	// A bare netlink header has no payload, hence no family byte to read below; it is accepted and
	// does nothing.
	if (nlh->nlmsg_len == (u32)NLMSG_HDRLEN)
		return 0;
	// The payload headers used by these requests begin with the address family. A number beyond
	// the tables is treated as family 0 rather than refused.
	int family = ((u8 *)nlmsg_data(nlh))[0];
	if (family > RTNL_FAMILY_MAX)
		family = RTNL_FAMILY_UNSPEC;
	int kind = RTM_KIND(type);

	if (kind == RTM_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP_REQ)) {
		rcu_read_lock();
		struct rtnl_handler_entry *entry = rtnl_entry_lookup(family, type);
		if (!entry || !entry->dumpit) {
			// The family may have a table and even an entry but no dump handler, which the lookup
			// does not fall back from; family 0 gets a second chance here.
			family = RTNL_FAMILY_UNSPEC;
			entry = rtnl_entry_lookup(family, type);
		}
		if (!entry || !entry->dumpit) {
			rcu_read_unlock();
			return -EOPNOTSUPP;
		}
		// Link messages can outgrow the usual dump buffer when extended information is asked for,
		// so only that type computes a minimum size.
		u32 min_alloc = type == RTM_LINK_GET ? rtnl_link_dump_min_alloc(skb->sk, nlh) : 0;
		// Copied out while RCU still protects the entry; it may be freed soon after the read
		// section ends.
		struct module *owner = entry->owner;
		rtnl_dumpit_func dumpit = entry->dumpit;
		u32 flags = entry->flags;
		// Fails when the owner is being unloaded. After this point the pinned module, and no
		// longer RCU, keeps the handler callable.
		if (!try_module_get(owner)) {
			rcu_read_unlock();
			return -EPROTONOSUPPORT;
		}
		rcu_read_unlock();

		struct netlink_dump_ctl c = {};
		c.dump = dumpit;
		c.module = owner;
		c.min_alloc = min_alloc;
		c.flags = (int)flags;
		c.extack = extack;
		int err = __netlink_dump_start(net->rtnl_sock, skb, nlh, &c);
		// This reference covers the start of the dump only; the owner was also passed in the
		// control block for the part that continues later.
		module_put(owner);
		return err;
	}

	// Reading is open to everybody; changing anything needs CAP_NET_ADMIN. Handlers that act on
	// another namespace make their own check for that one.
	if (kind != RTM_KIND_GET && !netlink_net_capable(skb, CAP_NET_ADMIN))
		return -EPERM;

	rcu_read_lock();
	struct rtnl_handler_entry *entry = rtnl_entry_lookup(family, type);
	if (!entry || !entry->doit) {
		family = RTNL_FAMILY_UNSPEC;
		entry = rtnl_entry_lookup(family, type);
	}
	if (!entry || !entry->doit) {
		rcu_read_unlock();
		return -EOPNOTSUPP;
	}
	struct module *owner = entry->owner;
	if (!try_module_get(owner)) {
		rcu_read_unlock();
		return -EPROTONOSUPPORT;
	}
	// A delete by criteria must not reach a handler that would ignore the flag and treat it as an
	// ordinary delete, so the slot has to have declared support.
	if (kind == RTM_KIND_DEL && (nlh->nlmsg_flags & NLM_F_MATCHING) && !(entry->flags & RTNL_BULK_DEL_SUPPORTED)) {
		rcu_read_unlock();
		module_put(owner);
		nl_set_err_msg(extack, "Bulk delete is not supported");
		return -EOPNOTSUPP;
	}
	int err;
	if (entry->flags & RTNL_DOIT_UNLOCKED) {
		// The pointer is saved because the entry may be replaced as soon as the read section ends;
		// the module reference keeps the function itself in place.
		rtnl_doit_func doit = entry->doit;

		rcu_read_unlock();
		err = doit(skb, nlh, extack);
	} else {
		// The read section has to end first: taking the mutex may sleep.
		rcu_read_unlock();
		rtnl_lock();
		// The entry may have been replaced while the lock was being taken.
		entry = rtnl_entry_lookup(family, type);
		// Uses whatever is registered now, with family already set to 0 if the fallback was taken.
		// An entry that vanished in between makes the request unsupported.
		err = entry && entry->doit ? entry->doit(skb, nlh, extack) : -EOPNOTSUPP;
		rtnl_unlock();
	}
	module_put(owner);
	return err;
}

// The family-0 dump for types that each protocol dumps itself: it runs the families' own dump
// handlers one after another over as many calls as the buffers need. cb->family records the family
// in progress and cb->words belongs to that family's handler.
int rtnl_dump_all_families(struct sk_buff *skb, struct netlink_callback *cb)
{
	int type = cb->request_hdr->nlmsg_type;
	// A first call has 0 here and starts at family 1. Family 0 must be left out, because for these
	// types its own dump handler is this very function.
	int saved = cb->family ? cb->family : 1;
	int ret = 0;
	int idx;

	for (idx = saved; idx <= RTNL_FAMILY_MAX; idx++) {
		if (idx == RTNL_FAMILY_SKIP_ALL)
			continue;
		struct rtnl_handler_entry **tab = rtnl_family_table(idx);
		if (!tab)
			continue;
		struct rtnl_handler_entry *entry = rcu_dereference_raw(tab[type - RTM_TYPE_BASE]);
		if (!entry || !entry->dumpit)
			continue;
		// Only the family being resumed may keep its position; a later one would misread the
		// leftovers. Resuming in family 2, that handler continues from its words, and family 10
		// after it starts from zeros.
		if (idx > saved) {
			memset(cb->words, 0, sizeof(cb->words));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		ret = entry->dumpit(skb, cb);
		// Nonzero means a full buffer or an error. The index stays on this family, so the next
		// call continues with it.
		if (ret)
			break;
	}
	// After a complete walk this is RTNL_FAMILY_MAX + 1, so the next call finds nothing to do and
	// its 0 ends the dump.
	cb->family = (u16)idx;
	// Data already written has to be delivered first, so an error is returned only when the buffer
	// is empty.
	return skb->len ? (int)skb->len : ret;
}

/* ---- Sending ---- */

int rtnl_unicast(struct sk_buff *skb, struct net_namespace *net, u32 pid)
{
	// The buffer is given away here, whatever the result; callers do not free it after this.
	return nlmsg_unicast(net->rtnl_sock, skb, pid);
}

void rtnl_notify(struct sk_buff *skb, struct net_namespace *net, u32 pid, u32 group, const struct nlmsghdr *nlh,
		 gfp_t flags)
{
	// The sender gets a copy of the notification only if its request asked for an echo. Without a
	// request there is nobody to echo to.
	int report = nlh && (nlh->nlmsg_flags & NLM_F_WANT_ECHO);

	// Before routing netlink starts there is nobody to tell.
	if (!net->rtnl_sock) {
		consume_skb(skb);
		return;
	}
	nlmsg_notify(net->rtnl_sock, skb, pid, group, report, flags);
}

int rtnetlink_send(struct sk_buff *skb, struct net_namespace *net, u32 pid, unsigned int group, int echo)
{
	struct sock *rtnl = net->rtnl_sock;

	// Allocates with GFP_KERNEL and so may sleep; rtnl_notify is the variant that lets the caller
	// choose. Here the caller also decides about the echo directly.
	return nlmsg_notify(rtnl, skb, pid, group, echo, GFP_KERNEL);
}

void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error)
{
	// Puts an error on the sockets listening to the group, so that a listener learns it missed an
	// event and can read the state afresh. Without a socket there are no listeners.
	if (net->rtnl_sock)
		netlink_set_err(net->rtnl_sock, 0, group, error);
}

/* ---- Link kinds and families ---- */

LIST_HEAD(rtnl_link_kinds);
// Changed under RTNL but also walked by readers holding only RCU, hence the _rcu list calls here
// and the grace period in rtnl_af_unregister. The list of link kinds has no such readers.
LIST_HEAD(rtnl_af_families);

// Walks a plain list, so the caller must hold RTNL, and the result is good only until the lock is
// dropped. __rtnl_new_link starts over after loading a module for this reason.
const struct rtnl_link_ops *rtnl_link_kind_find(const char *kind)
{
	const struct rtnl_link_ops *ops;

	list_for_each_entry(ops, &rtnl_link_kinds, list) {
		if (!strcmp(ops->kind, kind))
			return ops;
	}
	return nullptr;
}

/* ---- Link attributes' policy ---- */

// Segmentation limits below the largest headers plus one byte make no sense.
#define LA_GSO_SIZE_MIN 321
#define LA_PHYS_ID_LEN 32
// Counts the terminating NUL, so an alternative name has at most 127 characters; the policy below
// states the limit without it.
#define LA_ALTNAME_SIZE 128
#define LA_ALIAS_SIZE 256
// A longer kind name is cut to 59 characters by the copies into buffers of this size, and then
// matches only if a kind is registered under the shortened name.
#define LA_KIND_LEN 60
// A dump buffer's size when the request asks for nothing large.
#define RTNL_DUMP_DEFAULT_ALLOC 3840
// The namespace's index hash (net/core/dev_names.cpp).
#define NETDEV_INDEX_BUCKETS 256

// A policy with a lower bound and no upper one. The bound is an s16, so it can't express a minimum
// above 32767.
static constexpr struct nla_policy la_pol_min(u8 type, s16 min)
{
	struct nla_policy p = {};
	p.type = type;
	p.validation_type = NLA_VALIDATE_MIN;
	p.min = min;
	p.max = 0;
	return p;
}

// Filled by assignment at compile time, so each rule stands next to its attribute's name whatever
// the numbering. Attributes not mentioned keep an all-zero entry.
static constexpr auto rtnl_link_policy_table = [] {
	struct {
		struct nla_policy p[LA_MAX + 1];
	} t = {};
	t.p[LA_ADDRESS] = nla_pol(NLA_BINARY, MAX_ADDR_LEN);
	t.p[LA_BROADCAST] = nla_pol(NLA_BINARY, MAX_ADDR_LEN);
	// One less than the buffer, leaving room for the NUL that nla_strscpy adds in the callers.
	t.p[LA_IFNAME] = nla_pol(NLA_STRING, IFNAMSIZ - 1);
	t.p[LA_MTU] = nla_pol(NLA_U32);
	t.p[LA_LINK] = nla_pol(NLA_U32);
	t.p[LA_MASTER] = nla_pol(NLA_U32);
	t.p[LA_TXQLEN] = nla_pol(NLA_U32);
	// The length matters: rtnl_do_setlink copies a whole structure out of this attribute without
	// measuring it again.
	t.p[LA_MAP] = nla_pol(NLA_UNSPEC, sizeof(struct rtnl_link_ifmap));
	t.p[LA_WEIGHT] = nla_pol(NLA_U32);
	t.p[LA_OPERSTATE] = nla_pol(NLA_U8);
	t.p[LA_LINKMODE] = nla_pol(NLA_U8);
	t.p[LA_LINKINFO] = nla_pol(NLA_NESTED);
	t.p[LA_NETNS_PID] = nla_pol(NLA_U32);
	t.p[LA_IFALIAS] = nla_pol(NLA_BINARY, 255);
	t.p[LA_VFINFO_LIST] = nla_pol(NLA_NESTED);
	t.p[LA_VF_PORTS] = nla_pol(NLA_NESTED);
	t.p[LA_PORT_SELF] = nla_pol(NLA_NESTED);
	t.p[LA_AF_SPEC] = nla_pol(NLA_NESTED);
	t.p[LA_GROUP] = nla_pol(NLA_U32);
	t.p[LA_NETNS_FD] = nla_pol(NLA_U32);
	t.p[LA_EXT_MASK] = nla_pol(NLA_U32);
	t.p[LA_PROMISCUITY] = nla_pol(NLA_U32);
	t.p[LA_NUM_TX_QUEUES] = nla_pol(NLA_U32);
	t.p[LA_NUM_RX_QUEUES] = nla_pol(NLA_U32);
	t.p[LA_CARRIER] = nla_pol(NLA_U8);
	t.p[LA_PHYS_PORT_ID] = nla_pol(NLA_BINARY, LA_PHYS_ID_LEN);
	t.p[LA_CARRIER_CHANGES] = nla_pol(NLA_U32);
	t.p[LA_PHYS_SWITCH_ID] = nla_pol(NLA_BINARY, LA_PHYS_ID_LEN);
	t.p[LA_LINK_NETNSID] = nla_pol(NLA_S32);
	t.p[LA_PROTO_DOWN] = nla_pol(NLA_U8);
	t.p[LA_GSO_MAX_SEGS] = nla_pol(NLA_U32);
	t.p[LA_GSO_MAX_SIZE] = la_pol_min(NLA_U32, LA_GSO_SIZE_MIN);
	t.p[LA_XDP] = nla_pol(NLA_NESTED);
	t.p[LA_EVENT] = nla_pol(NLA_U32);
	t.p[LA_TARGET_NETNSID] = nla_pol(NLA_S32);
	t.p[LA_CARRIER_UP_COUNT] = nla_pol(NLA_U32);
	t.p[LA_CARRIER_DOWN_COUNT] = nla_pol(NLA_U32);
	// Zero is excluded because rtnl_do_setlink uses 0 for "no particular index wanted".
	t.p[LA_NEW_IFINDEX] = la_pol_min(NLA_S32, 1);
	t.p[LA_MIN_MTU] = nla_pol(NLA_U32);
	t.p[LA_MAX_MTU] = nla_pol(NLA_U32);
	t.p[LA_PROP_LIST] = nla_pol(NLA_NESTED);
	t.p[LA_ALT_IFNAME] = nla_pol(NLA_STRING, LA_ALTNAME_SIZE - 1);
	// Reported by rtnl_fill_link but not settable; a request that carries it is refused instead of
	// having it ignored. The same goes for the other rejected entries below.
	t.p[LA_PERM_ADDRESS] = nla_pol(NLA_REJECT);
	t.p[LA_PROTO_DOWN_REASON] = nla_pol(NLA_NESTED);
	t.p[LA_PARENT_DEV_NAME] = nla_pol(NLA_NUL_STRING);
	t.p[LA_GRO_MAX_SIZE] = nla_pol(NLA_U32);
	t.p[LA_TSO_MAX_SIZE] = nla_pol(NLA_REJECT);
	t.p[LA_TSO_MAX_SEGS] = nla_pol(NLA_REJECT);
	t.p[LA_ALLMULTI] = nla_pol(NLA_REJECT);
	t.p[LA_GSO_IPV4_MAX_SIZE] = la_pol_min(NLA_U32, LA_GSO_SIZE_MIN);
	t.p[LA_GRO_IPV4_MAX_SIZE] = nla_pol(NLA_U32);
	return t;
}();
static_assert(rtnl_link_policy_table.p[LA_PERM_ADDRESS].type == NLA_REJECT);
static_assert(rtnl_link_policy_table.p[LA_GSO_MAX_SIZE].min == 321);

// The table that other code sees as a plain array. The expansion spells out indices 0 to 63 in
// eights and then 64, so a new attribute beyond that needs another term here, or its policy stays
// zero without any warning.
const struct nla_policy rtnl_link_policy[LA_MAX + 1] = {
#define LA_P(i) rtnl_link_policy_table.p[i]
#define LA_P8(i) LA_P(i), LA_P(i + 1), LA_P(i + 2), LA_P(i + 3), LA_P(i + 4), LA_P(i + 5), LA_P(i + 6), LA_P(i + 7)
	LA_P8(0), LA_P8(8), LA_P8(16), LA_P8(24), LA_P8(32), LA_P8(40), LA_P8(48), LA_P8(56), LA_P(64),
#undef LA_P8
#undef LA_P
};

// Positional, so the order has to follow the LI_ numbers: nothing, kind, data, then the unchecked
// statistics, and the kind and data for the port side.
static const struct nla_policy rtnl_linkinfo_policy[LI_MAX + 1] = {
	nla_pol(NLA_UNSPEC), nla_pol(NLA_STRING), nla_pol(NLA_NESTED),
	nla_pol(NLA_UNSPEC), nla_pol(NLA_STRING), nla_pol(NLA_NESTED),
};

/* ---- Writing a link message ---- */

static int rtnl_fill_link_stats64(struct sk_buff *skb, struct net_device *dev)
{
	// Writes the counters twice, in full 64-bit form and in the older 32-bit form, from one
	// reading so that both describe the same moment.
	struct rtnl_link_stats64 stats;
	struct rtnl_link_stats legacy;

	dev_get_stats(dev, &stats);
	if (rt_put_64bit(skb, LA_STATS64, sizeof(stats), &stats, LA_PAD))
		return -EMSGSIZE;
	// The structure is walked as an array of u64 starting at its first counter, which works only
	// while both structures list the counters in the same order. Each keeps its low 32 bits: a
	// count of 4294967301 shows as 5 in the old form.
	const u64 *c = &stats.rx_packets;
	for (int i = 0; i < LA_STATS_COUNTERS; i++)
		legacy.counter[i] = (u32)c[i];
	return nla_put(skb, LA_STATS, sizeof(legacy), &legacy);
}

// Asks for the port's id, its name and the id of the switch it belongs to. -EOPNOTSUPP just means
// the device has no such thing and the attribute is left out; another error fails the whole link
// message.
static int rtnl_fill_phys_ids(struct sk_buff *skb, struct net_device *dev)
{
	struct netdev_phys_item_id ppid = {};
	char name[IFNAMSIZ];

	int err = dev_phys_port_id_read(dev, &ppid);
	if (!err && nla_put(skb, LA_PHYS_PORT_ID, ppid.id_len, ppid.id))
		return -EMSGSIZE;
	if (err && err != -EOPNOTSUPP)
		return err;
	err = dev_get_phys_port_name(dev, name, sizeof(name));
	if (!err && nla_put_string(skb, LA_PHYS_PORT_NAME, name))
		return -EMSGSIZE;
	if (err && err != -EOPNOTSUPP)
		return err;
	struct netdev_phys_item_id psid = {};
	err = dev_get_port_parent_id(dev, &psid, false);
	if (!err && nla_put(skb, LA_PHYS_SWITCH_ID, psid.id_len, psid.id))
		return -EMSGSIZE;
	if (err && err != -EOPNOTSUPP)
		return err;
	return 0;
}

// Reports the attached XDP programs: one id per mode in use, then a summary. The nest is written
// even without a program, with the mode saying none.
static int rtnl_fill_xdp(struct sk_buff *skb, struct net_device *dev)
{
	static const struct {
		enum xdp_attach_mode index;
		int mode;
		int attr;
	} modes[] = {{XDP_MODE_GENERIC, LX_MODE_SKB, LX_SKB_PROG_ID},
		     {XDP_MODE_DRIVER, LX_MODE_DRV, LX_DRV_PROG_ID},
		     {XDP_MODE_HARDWARE, LX_MODE_HW, LX_HW_PROG_ID}};
	struct nlattr *xdp = rt_nest_start(skb, LA_XDP);
	u32 prog_id = 0;
	u8 mode = LX_MODE_NONE;

	if (!xdp)
		return -EMSGSIZE;
	ASSERT_RTNL();
	for (const auto &m : modes) {
		u32 id = xdp_attached_prog_id(dev, m.index);

		if (!id)
			continue;
		// The first program found sets the mode and any further one turns it into the "multi"
		// value. With programs in generic and driver mode the value goes from none to LX_MODE_SKB
		// and then to LX_MODE_MULTI.
		mode = mode == LX_MODE_NONE ? (u8)m.mode : (u8)LX_MODE_MULTI;
		prog_id = id;
		if (nla_put_u32(skb, m.attr, id))
			goto cancel;
	}
	if (rt_put_u8(skb, LX_ATTACHED, mode))
		goto cancel;
	// The single-id attribute makes sense only if exactly one mode is in use; with several, the
	// reader has the per-mode ids above.
	if (mode != LX_MODE_NONE && mode != LX_MODE_MULTI && nla_put_u32(skb, LX_PROG_ID, prog_id))
		goto cancel;
	rt_nest_end(skb, xdp);
	return 0;
cancel:
	rt_nest_cancel(skb, xdp);
	return -EMSGSIZE;
}

// Describes the device by its own kind and, if it is attached to a master, by the master's kind as
// a port. Either half can be missing; with neither no nest is written. rtnl_linkinfo_size has to
// allow for everything added here.
static int rtnl_fill_linkinfo(struct sk_buff *skb, struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	struct net_device *master = netdev_master_upper_dev_get(dev);
	const struct rtnl_link_ops *mops = master ? master->rtnl_link_ops : nullptr;
	int err = -EMSGSIZE;

	if (!ops && !mops)
		return 0;
	struct nlattr *info = rt_nest_start(skb, LA_LINKINFO);
	if (!info)
		return -EMSGSIZE;
	if (ops) {
		if (nla_put_string(skb, LI_KIND, ops->kind))
			goto cancel;
		// The hook's result lands in err, so a success leaves 0 there. That is why err is set
		// again before each later step that can only run out of room.
		if (ops->fill_xstats && (err = ops->fill_xstats(skb, dev)) < 0)
			goto cancel;
		if (ops->fill_info) {
			struct nlattr *data = rt_nest_start(skb, LI_DATA);

			err = -EMSGSIZE;
			if (!data)
				goto cancel;
			err = ops->fill_info(skb, dev);
			if (err < 0)
				goto cancel;
			rt_nest_end(skb, data);
		}
	}
	if (mops) {
		err = -EMSGSIZE;
		if (nla_put_string(skb, LI_SLAVE_KIND, mops->kind))
			goto cancel;
		if (mops->fill_slave_info) {
			struct nlattr *data = rt_nest_start(skb, LI_SLAVE_DATA);

			if (!data)
				goto cancel;
			err = mops->fill_slave_info(skb, master, dev);
			if (err < 0)
				goto cancel;
			rt_nest_end(skb, data);
		}
	}
	rt_nest_end(skb, info);
	return 0;
// Cutting back to the outer nest also removes a data nest that was left open, so the inner
// failures need no cleanup of their own.
cancel:
	rt_nest_cancel(skb, info);
	// Some jumps arrive after a hook has left a non-negative value in err; those mean the buffer
	// was full.
	return err < 0 ? err : -EMSGSIZE;
}

// Reports the lower link the device is tied to and, when that lives in another namespace, an id
// for the namespace as src_net numbers it.
static int rtnl_fill_link_netns(struct sk_buff *skb, struct net_device *dev, struct net_namespace *src_net, gfp_t gfp)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;

	if (ops && ops->get_link_net) {
		struct net_namespace *link_net = ops->get_link_net(dev);

		if (!net_eq(dev_net(dev), link_net)) {
			// May have to create an id for the pair of namespaces, hence the allocation flags from
			// the caller.
			int id = peernet2id_alloc(src_net, link_net, gfp);

			if (rt_put_s32(skb, LA_LINK_NETNSID, id))
				return -EMSGSIZE;
			// Written even when it equals the device's own index: indices are counted per
			// namespace, so equal numbers here can mean two different devices.
			return nla_put_u32(skb, LA_LINK, (u32)dev_get_iflink(dev));
		}
	}
	int iflink = dev_get_iflink(dev);
	// Within one namespace a link index equal to the device's own means there is no separate lower
	// device, and the attribute is left out.
	if (iflink != dev->ifindex && nla_put_u32(skb, LA_LINK, (u32)iflink))
		return -EMSGSIZE;
	return 0;
}

// One nest per address family that has something to say about the link. The caller holds the RCU
// read lock for the whole walk, so the families' hooks must not sleep.
static int rtnl_fill_af_spec(struct sk_buff *skb, struct net_device *dev, u32 ext_filter_mask)
{
	struct nlattr *spec = rt_nest_start(skb, LA_AF_SPEC);
	const struct rtnl_af_ops *af;

	if (!spec)
		return -EMSGSIZE;
	list_for_each_entry_rcu(af, &rtnl_af_families, list) {
		if (!af->fill_link_af)
			continue;
		struct nlattr *fam = rt_nest_start(skb, af->family);
		if (!fam)
			goto cancel;
		int err = af->fill_link_af(skb, dev, ext_filter_mask);
		// The family has nothing for this device: only its own nest is withdrawn and the walk goes
		// on. Any other error gives up the whole attribute.
		if (err == -ENODATA) {
			rt_nest_cancel(skb, fam);
			continue;
		}
		if (err < 0) {
			rt_nest_cancel(skb, spec);
			return err;
		}
		rt_nest_end(skb, fam);
	}
	rt_nest_end(skb, spec);
	return 0;
cancel:
	rt_nest_cancel(skb, spec);
	return -EMSGSIZE;
}

// Lists the alternative names. The nested flag is added by hand since rt_nest_start doesn't.
static int rtnl_fill_prop_list(struct sk_buff *skb, struct net_device *dev)
{
	struct nlattr *list = rt_nest_start(skb, LA_PROP_LIST | NLA_F_NESTED);
	struct dev_name_entry *alt;
	int n = 0;

	if (!list)
		return -EMSGSIZE;
	if (dev->name_entry) {
		list_for_each_entry(alt, &dev->name_entry->alt_link, alt_link) {
			if (nla_put_string(skb, LA_ALT_IFNAME, alt->name)) {
				rt_nest_cancel(skb, list);
				return -EMSGSIZE;
			}
			n++;
		}
	}
	// The nest was opened before it was known whether there are names; an empty one is taken back,
	// so a reader sees either no list or a list with entries.
	if (!n)
		rt_nest_cancel(skb, list);
	else
		rt_nest_end(skb, list);
	return 0;
}

// Appends one complete link message to skb, or leaves skb as it was and returns a negative error,
// so in a dump the messages before it stay intact. src_net is the namespace whose ids the reader
// understands. A negative tgt_netnsid, a null new_nsid, a zero new_ifindex or a zero event leaves
// out its attribute. Whatever is added here must also be counted in rtnl_link_msg_size.
int rtnl_fill_link(struct sk_buff *skb, struct net_device *dev, struct net_namespace *src_net, int type, u32 pid,
		   u32 seq, u32 change, unsigned int flags, u32 ext_filter_mask, u32 event, int *new_nsid,
		   int new_ifindex, int tgt_netnsid, gfp_t gfp)
{
	ASSERT_RTNL();
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, type, sizeof(struct ifinfomsg), (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = 0;
	ifm->ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = change;

	int err = -EMSGSIZE;
	struct net_device *master;
	char alias[LA_ALIAS_SIZE];

	if (tgt_netnsid >= 0 && rt_put_s32(skb, LA_TARGET_NETNSID, tgt_netnsid))
		goto fail;
	// These attributes are written for every device. The operational state is reported as down
	// while the device is not running, whatever value is stored.
	if (nla_put_string(skb, LA_IFNAME, dev->name) || nla_put_u32(skb, LA_TXQLEN, dev->tx_queue_len) ||
	    rt_put_u8(skb, LA_OPERSTATE, netif_running(dev) ? dev->operstate : (u8)OPER_DOWN) ||
	    rt_put_u8(skb, LA_LINKMODE, dev->link_mode) || nla_put_u32(skb, LA_MTU, dev->mtu) ||
	    nla_put_u32(skb, LA_MIN_MTU, dev->mtu_min) || nla_put_u32(skb, LA_MAX_MTU, dev->mtu_max) ||
	    nla_put_u32(skb, LA_GROUP, (u32)dev->group) || nla_put_u32(skb, LA_PROMISCUITY, dev->promiscuity) ||
	    nla_put_u32(skb, LA_ALLMULTI, dev->allmulti) || nla_put_u32(skb, LA_NUM_TX_QUEUES, dev->num_tx_queues) ||
	    nla_put_u32(skb, LA_GSO_MAX_SEGS, dev->gso_max_segs) ||
	    nla_put_u32(skb, LA_GSO_MAX_SIZE, dev->gso_max_size) ||
	    nla_put_u32(skb, LA_GRO_MAX_SIZE, dev->gro_max_size) ||
	    nla_put_u32(skb, LA_GSO_IPV4_MAX_SIZE, dev->gso_ipv4_max_size) ||
	    nla_put_u32(skb, LA_GRO_IPV4_MAX_SIZE, dev->gro_ipv4_max_size) ||
	    nla_put_u32(skb, LA_TSO_MAX_SIZE, dev->tso_max_size) || nla_put_u32(skb, LA_TSO_MAX_SEGS, dev->tso_max_segs))
		goto fail;
	master = netdev_master_upper_dev_get(dev);
	if (master && nla_put_u32(skb, LA_MASTER, (u32)master->ifindex))
		goto fail;
	if (rt_put_u8(skb, LA_CARRIER, netif_carrier_ok(dev)))
		goto fail;
	if (dev->qdisc && dev->qdisc->ops && nla_put_string(skb, LA_QDISC, dev->qdisc->ops->id))
		goto fail;
	// Copied to a local buffer first; a result of 0 means there is no alias and a negative one
	// that it could not be read, and both leave the attribute out.
	if (dev_alias_read(dev, alias, sizeof(alias)) > 0 && nla_put_string(skb, LA_IFALIAS, alias))
		goto fail;
	{
		// Each counter is read once, so the total agrees with its parts in the same message: 3 ups
		// and 2 downs give 5 changes.
		u32 up = (u32)atomic_read(&dev->carrier_up_count), down = (u32)atomic_read(&dev->carrier_down_count);

		if (nla_put_u32(skb, LA_CARRIER_CHANGES, up + down) || nla_put_u32(skb, LA_CARRIER_UP_COUNT, up) ||
		    nla_put_u32(skb, LA_CARRIER_DOWN_COUNT, down) || rt_put_u8(skb, LA_PROTO_DOWN, dev->proto_down))
			goto fail;
	}
	// An error inside this nest needs no separate cancel, since the failure path removes the whole
	// message.
	if (dev->proto_down_reason) {
		struct nlattr *r = rt_nest_start(skb, LA_PROTO_DOWN_REASON | NLA_F_NESTED);

		if (!r || nla_put_u32(skb, PDR_VALUE, dev->proto_down_reason))
			goto fail;
		rt_nest_end(skb, r);
	}
	if (event && nla_put_u32(skb, LA_EVENT, event))
		goto fail;
	{
		// The structure goes out as raw bytes, so it is cleared first rather than carrying stack
		// contents to the reader.
		struct rtnl_link_ifmap map = {};

		map.mem_start = dev->io_mem_start;
		map.mem_end = dev->io_mem_end;
		map.base_addr = dev->io_base;
		map.irq = (u16)dev->irq;
		map.dma = dev->dma_channel;
		map.port = dev->port_type;
		if (rt_put_64bit(skb, LA_MAP, sizeof(map), &map, LA_PAD))
			goto fail;
	}
	// A device with no address length has neither address; writing them would only add empty
	// attributes.
	if (dev->addr_len && (nla_put(skb, LA_ADDRESS, dev->addr_len, dev->dev_addr) ||
			      nla_put(skb, LA_BROADCAST, dev->addr_len, dev->broadcast)))
		goto fail;
	// Runs the larger parts in order until one fails, and that part's error becomes the result.
	// All of them returning 0 leaves err at 0, hence the reset right after.
	if ((err = rtnl_fill_phys_ids(skb, dev)) || (err = rtnl_fill_link_stats64(skb, dev)) ||
	    (err = rtnl_fill_xdp(skb, dev)) || (err = rtnl_fill_linkinfo(skb, dev)) ||
	    (err = rtnl_fill_link_netns(skb, dev, src_net, gfp)))
		goto fail;
	err = -EMSGSIZE;
	if (new_nsid && rt_put_s32(skb, LA_NEW_NETNSID, *new_nsid))
		goto fail;
	if (new_ifindex && rt_put_s32(skb, LA_NEW_IFINDEX, new_ifindex))
		goto fail;
	// An all-zero permanent address means none was recorded.
	if (dev->addr_len && memchr_inv(dev->perm_addr, 0, dev->addr_len) &&
	    nla_put(skb, LA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
		goto fail;
	// The family list can be read under RCU alone, and the family hooks are written for that
	// context; the section covers only this call.
	rcu_read_lock();
	err = rtnl_fill_af_spec(skb, dev, ext_filter_mask);
	rcu_read_unlock();
	if (err || (err = rtnl_fill_prop_list(skb, dev)))
		goto fail;
	err = -EMSGSIZE;
	if (dev->dev.parent) {
		if (nla_put_string(skb, LA_PARENT_DEV_NAME, dev_name(dev->dev.parent)))
			goto fail;
		if (dev->dev.parent->bus && nla_put_string(skb, LA_PARENT_DEV_BUS_NAME, dev->dev.parent->bus->name))
			goto fail;
	}
	{
		// Written for every device, even when it stays empty for lack of a devlink port; the size
		// estimate counts its header unconditionally too.
		struct nlattr *port = rt_nest_start(skb, LA_DEVLINK_PORT | NLA_F_NESTED);

		if (!port)
			goto fail;
		if (dev->devlink_port && (err = devlink_port_handle_fill(skb, dev->devlink_port)) < 0)
			goto fail;
		rt_nest_end(skb, port);
	}
	nlmsg_end(skb, nlh);
	return 0;
fail:
	// Drops the unfinished message only, along with any nest still open in it.
	nlmsg_cancel(skb, nlh);
	return err < 0 ? err : -EMSGSIZE;
}

// Upper bound for what rtnl_fill_linkinfo writes, term by term. The two must change together: a
// kind whose get_size reports too little makes the link message overflow its buffer.
static size_t rtnl_linkinfo_size(const struct net_device *dev)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	// Link dumps size their buffers before RTNL is taken, hence the RCU lookup.
	rcu_read_lock();
	struct net_device *master = netdev_master_upper_dev_get_rcu((struct net_device *)dev);
	const struct rtnl_link_ops *mops = master ? master->rtnl_link_ops : nullptr;
	rcu_read_unlock();
	size_t size = 0;

	if (!ops && !mops)
		return 0;
	size = nla_total_size(0);
	if (ops) {
		// The NUL is part of the payload: a four-letter kind takes 4 + 5 bytes, padded to 12.
		size += nla_total_size((int)strlen(ops->kind) + 1);
		// The zero-length term is the header of the nest around the kind's data.
		if (ops->get_size)
			size += nla_total_size(0) + ops->get_size(dev);
		if (ops->get_xstats_size)
			size += nla_total_size((int)ops->get_xstats_size(dev));
	}
	if (mops) {
		size += nla_total_size((int)strlen(mops->kind) + 1);
		if (mops->get_slave_size)
			size += nla_total_size(0) + mops->get_slave_size(master, dev);
	}
	return size;
}

// Estimates the largest message rtnl_fill_link can produce for the device. An estimate that is too
// high only wastes memory; one that is too low makes the fill return -EMSGSIZE, for which the
// single-device paths raise a warning.
size_t rtnl_link_msg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	const struct rtnl_af_ops *af;
	struct dev_name_entry *alt;
	// Both come to 8 bytes: a 4-byte header plus the payload padded to 4.
	size_t u32a = nla_total_size(4), u8a = nla_total_size(1);
	size_t size = NLMSG_ALIGN(sizeof(struct ifinfomsg));

	size += u32a;					  /* LA_TARGET_NETNSID */
	// The unconditional chain in the fill writes 15 u32 attributes, so sixteen times 8 = 128 bytes
	// leaves one to spare.
	size += nla_total_size(IFNAMSIZ) + 16 * u32a + 2 * u8a; /* name, the fixed u32s, operstate, linkmode */
	size += u32a + u8a;				  /* master, carrier */
	size += nla_total_size(IFNAMSIZ);		  /* qdisc identifier */
	size += nla_total_size(LA_ALIAS_SIZE);
	size += 3 * u32a + u8a;				  /* carrier counts, proto down */
	if (dev->proto_down_reason)
		size += nla_total_size(0) + u32a;
	size += u32a;					  /* event */
	// The extra empty attribute is the padding rt_put_64bit may put in front; the 64-bit
	// statistics below get the same allowance.
	size += nla_total_size(sizeof(struct rtnl_link_ifmap)) + nla_total_size(0);
	size += 2 * nla_total_size(MAX_ADDR_LEN);	  /* address, broadcast */
	size += 2 * nla_total_size(LA_PHYS_ID_LEN) + nla_total_size(IFNAMSIZ);
	size += nla_total_size(sizeof(struct rtnl_link_stats64)) + nla_total_size(0);
	size += nla_total_size(sizeof(struct rtnl_link_stats));
	// 4 for the nest, 8 for the mode and 32 for the ids: up to three per-mode ones, and the single
	// one that appears only when one mode is in use.
	size += nla_total_size(0) + u8a + 4 * u32a;	  /* XDP: mode and up to four ids */
	size += rtnl_linkinfo_size(dev);
	size += 2 * u32a;				  /* link namespace id, link */
	size += 2 * u32a;				  /* new namespace id, new index */
	size += nla_total_size(MAX_ADDR_LEN);		  /* permanent address */
	size += nla_total_size(0);			  /* LA_AF_SPEC */
	rcu_read_lock();
	list_for_each_entry_rcu(af, &rtnl_af_families, list) {
		// A family without a size hook adds nothing here, so one that does write link data has to
		// provide it.
		if (af->get_link_af_size)
			size += nla_total_size(0) + af->get_link_af_size(dev, ext_filter_mask);
	}
	rcu_read_unlock();
	// Counts each name at its full 128 bytes, whatever its real length: 132 with the header.
	if (dev->name_entry && !list_empty(&dev->name_entry->alt_link)) {
		size += nla_total_size(0);
		list_for_each_entry(alt, &dev->name_entry->alt_link, alt_link)
			size += nla_total_size(LA_ALTNAME_SIZE);
	}
	if (dev->dev.parent) {
		size += nla_total_size((int)strlen(dev_name(dev->dev.parent)) + 1);
		if (dev->dev.parent->bus)
			size += nla_total_size((int)strlen(dev->dev.parent->bus->name) + 1);
	}
	size += nla_total_size(0) + (dev->devlink_port ? devlink_port_handle_size(dev->devlink_port) : 0);
	return size;
}

/* ---- Requests ---- */

struct net_namespace *rtnl_get_net_ns_capable(struct sock *sk, int netnsid)
{
	// Turns a namespace id as the socket's own namespace knows it into a referenced namespace. The
	// caller must hand a successful result to net_release. An unknown id gives ERR_PTR(-EINVAL).
	struct net_namespace *net = get_net_ns_by_id(sock_net(sk), netnsid);

	if (!net)
		return (struct net_namespace *)ERR_PTR(-EINVAL);
	// The right is checked against the owner of the target namespace, so being administrator at
	// home is not enough to look into another one.
	if (!sk_ns_capable(sk, net->owner_user_ns, CAP_NET_ADMIN)) {
		net_release(net);
		return (struct net_namespace *)ERR_PTR(-EACCES);
	}
	return net;
}

// Resolves the namespace a request names by process or by file descriptor, the process winning if
// both are present. Without either it returns src_net with an extra reference, so the caller can
// release the result the same way in all cases. It makes no permission check;
// rtnl_get_dest_net_capable adds that.
struct net_namespace *rtnl_link_get_net(struct net_namespace *src_net, struct nlattr *tb[])
{
	if (tb[LA_NETNS_PID])
		return get_net_ns_by_pid((pid_t)rt_get_u32(tb[LA_NETNS_PID]));
	if (tb[LA_NETNS_FD])
		return get_net_ns_by_fd((int)rt_get_u32(tb[LA_NETNS_FD]));
	return get_net(src_net);
}

// Looks a device up by its name or, failing that attribute, by an alternative name. Null covers
// both "no name given" and "no such device", so callers that must tell them apart test the
// attributes first. No reference is taken: the result is good while RTNL is held.
struct net_device *rtnl_find_dev_by_name(struct net_namespace *net, struct nlattr *tb[])
{
	char name[LA_ALTNAME_SIZE];

	if (tb[LA_IFNAME])
		nla_strscpy(name, tb[LA_IFNAME], IFNAMSIZ);
	else if (tb[LA_ALT_IFNAME])
		nla_strscpy(name, tb[LA_ALT_IFNAME], LA_ALTNAME_SIZE);
	else
		return nullptr;
	return __dev_get_by_name(net, name);
}

// Parses a link description embedded in an attribute, such as the one for a peer: a link header
// followed by ordinary link attributes. tb needs LA_MAX + 1 slots.
int rtnl_nla_parse_ifinfomsg(struct nlattr **tb, const struct nlattr *nla_peer, struct netlink_ext_ack *exterr)
{
	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nla_data(nla_peer);

	if (ifm->ifi_index < 0) {
		nl_set_err_msg_attr(exterr, nla_peer, nullptr, "ifindex can't be negative");
		return -EINVAL;
	}
	// Nothing after the embedded header is legal and is parsed as an empty list, which still
	// clears the table.
	int len = nla_len(nla_peer) - (int)sizeof(*ifm);
	const struct nlattr *attrs = (const struct nlattr *)((const u8 *)ifm + sizeof(*ifm));
	return __nla_parse(tb, LA_MAX, len > 0 ? attrs : nullptr, len > 0 ? len : 0, rtnl_link_policy,
			   NL_VALIDATE_LIBERAL, exterr);
}

// The link header's length a request really carries: 16, or 1 for old programs that send only a family byte.
static int rtnl_link_hdrlen(const struct nlmsghdr *nlh)
{
	return nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg) ? 1 : (int)sizeof(struct ifinfomsg);
}

static int rtnl_parse_link_attrs(struct nlattr **tb, const struct nlmsghdr *nlh, int hdrlen, unsigned int validate,
				 struct netlink_ext_ack *extack)
{
	// The message must hold at least the header length in use. For old requests with a single
	// family byte hdrlen is 1, and the attributes then start after it is padded to 4.
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_parse(tb, LA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rtnl_link_policy,
			   validate, extack);
}

// Finds the buffer size a link dump needs, so that the largest device still fits in one buffer.
// Without a usable mask, including when the request can't be parsed, the default size is returned
// and the dump itself deals with the request.
u32 rtnl_link_dump_min_alloc(struct sock *sk, struct nlmsghdr *nlh)
{
	struct net_namespace *net = sock_net(sk);
	struct nlattr *tb[LA_MAX + 1];
	struct net_device *dev;
	size_t min_ifinfo_dump_size = 0;
	int hdrlen = rtnl_link_hdrlen(nlh);

	if (rtnl_parse_link_attrs(tb, nlh, hdrlen, NL_VALIDATE_LIBERAL, nullptr) || !tb[LA_EXT_MASK])
		return RTNL_DUMP_DEFAULT_ALLOC;
	u32 ext_filter_mask = rt_get_u32(tb[LA_EXT_MASK]);
	if (!ext_filter_mask)
		return RTNL_DUMP_DEFAULT_ALLOC;
	// The dispatcher calls this before taking RTNL, so the device list is read under RCU.
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link)
		min_ifinfo_dump_size = max_t(size_t, min_ifinfo_dump_size, rtnl_link_msg_size(dev, ext_filter_mask));
	rcu_read_unlock();
	// Adds the netlink header. A namespace without devices still gets room for one bare link
	// header.
	return (u32)nlmsg_total_size((int)(min_ifinfo_dump_size ? min_ifinfo_dump_size : sizeof(struct ifinfomsg)));
}

static int rtnl_valid_get_link_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				   struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
		nl_set_err_msg(extack, "Invalid header for get link");
		return -EINVAL;
	}
	// A socket that didn't ask for strict checking is held to the header's length and the
	// attribute policies only.
	if (!netlink_strict_get_check(skb))
		return rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_LIBERAL, extack);

	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	// In strict mode the header may carry just the family and the index; other fields would be
	// ignored, and refusing them tells the program so.
	if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
		nl_set_err_msg(extack, "Invalid values in header for get link request");
		return -EINVAL;
	}
	int err = rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
	// The policy accepts every settable attribute, so the few a get can honour are picked out
	// here.
	for (int i = 0; i <= LA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case LA_IFNAME:
		case LA_ALT_IFNAME:
		case LA_EXT_MASK:
		case LA_TARGET_NETNSID:
			break;
		default:
			nl_set_err_msg(extack, "Unsupported attribute in get link request");
			return -EINVAL;
		}
	}
	return 0;
}

// Answers a request for one link with one unicast message. The device may be in another namespace
// given by id, while the reply always goes to the requester's own and is worded in that one's ids.
int rtnl_get_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *tgt_net = net;
	struct nlattr *tb[LA_MAX + 1];
	struct net_device *dev = nullptr;
	// Negative means no other namespace was named; the exit path uses it to decide whether there
	// is a reference to drop.
	int netnsid = -1;
	u32 ext_filter_mask = 0;

	int err = rtnl_valid_get_link_req(skb, nlh, tb, extack);
	if (err < 0)
		return err;
	if (tb[LA_NETNS_PID] || tb[LA_NETNS_FD]) {
		nl_set_err_msg(extack, "specified netns attribute not supported");
		return -EOPNOTSUPP;
	}
	if (tb[LA_TARGET_NETNSID]) {
		netnsid = rt_get_s32(tb[LA_TARGET_NETNSID]);
		tgt_net = rtnl_get_net_ns_capable(NL_CB(skb).sk, netnsid);
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}
	if (tb[LA_EXT_MASK])
		ext_filter_mask = rt_get_u32(tb[LA_EXT_MASK]);

	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	err = -EINVAL;
	// A positive index wins over a name. With neither the request is malformed (-EINVAL), which
	// differs from naming a device that doesn't exist (-ENODEV).
	if (ifm->ifi_index > 0)
		dev = __dev_get_by_index(tgt_net, ifm->ifi_index);
	else if (tb[LA_IFNAME] || tb[LA_ALT_IFNAME])
		dev = rtnl_find_dev_by_name(tgt_net, tb);
	else
		goto out;
	err = -ENODEV;
	if (!dev)
		goto out;
	{
		err = -ENOBUFS;
		struct sk_buff *nskb = nlmsg_new(rtnl_link_msg_size(dev, ext_filter_mask), GFP_KERNEL);
		if (!nskb)
			goto out;
		// The device belongs to tgt_net but net is passed as the viewpoint, and netnsid is echoed
		// so the reader can tell where the index applies.
		err = rtnl_fill_link(nskb, dev, net, RTM_LINK_NEW, NL_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
				     ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
		if (err < 0) {
			// The size estimate fell short of what the fill writes.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(nskb);
		} else {
			// Sending gives the buffer away, so only the failed fill above frees it.
			err = rtnl_unicast(nskb, net, NL_CB(skb).portid);
		}
	}
out:
	if (netnsid >= 0)
		net_release(tgt_net);
	return err;
}

// What a link dump is narrowed to; a zeroed filter lets every device through.
struct rtnl_link_filter {
	bool by_master;
	// Meaningful only with by_master set. -1 asks for devices that have no master.
	int master_idx;
	// Null when no kind was named or the name is not registered; both mean that kinds are not
	// filtered.
	const struct rtnl_link_ops *kind;
};

// Returns true for devices to leave out. With master_idx 5, a device under master 5 passes, while
// one under 7 or without a master is dropped; with -1 only those without one pass. When both
// filters are set a device has to satisfy both.
static bool rtnl_link_filtered(struct net_device *dev, const struct rtnl_link_filter *f)
{
	if (f->by_master) {
		struct net_device *master = netdev_master_upper_dev_get(dev);

		if (f->master_idx == -1 ? master != nullptr : (!master || master->ifindex != f->master_idx))
			return true;
	}
	return f->kind && dev->rtnl_link_ops != f->kind;
}

static int rtnl_valid_dump_links_req(const struct nlmsghdr *nlh, bool strict, struct nlattr **tb,
				     struct netlink_ext_ack *extack)
{
	if (!strict) {
		// Old programs send anything here; an unparsable filter is no filter.
		if (rtnl_parse_link_attrs(tb, nlh, rtnl_link_hdrlen(nlh), NL_VALIDATE_LIBERAL, extack))
			memset(tb, 0, sizeof(struct nlattr *) * (LA_MAX + 1));
		return 0;
	}
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
		nl_set_err_msg(extack, "Invalid header for link dump");
		return -EINVAL;
	}
	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
		nl_set_err_msg(extack, "Invalid values in header for link dump request");
		return -EINVAL;
	}
	// A dump covers all devices, so an index would be ignored silently; strict callers are told
	// instead.
	if (ifm->ifi_index) {
		nl_set_err_msg(extack, "Filter by device index not supported for link dumps");
		return -EINVAL;
	}
	return rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_STRICT, extack);
}

// Dumps the links of a namespace over as many calls as it takes. The request is parsed again on
// each call; only the position in the index hash is kept, in words[0] for the bucket and words[1]
// for the place within it.
int rtnl_dump_links(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *tgt_net = net;
	struct nlattr *tb[LA_MAX + 1];
	struct rtnl_link_filter filter = {};
	u32 ext_filter_mask = 0;
	int netnsid = -1;
	unsigned int flags = NLM_F_MULTI_MSG;

	int err = rtnl_valid_dump_links_req(nlh, cb->strict_check, tb, extack);
	if (err < 0)
		return cb->strict_check ? err : 0;

	for (int i = 0; i <= LA_MAX; i++) {
		if (!tb[i])
			continue;
		switch (i) {
		case LA_TARGET_NETNSID:
			netnsid = rt_get_s32(tb[i]);
			// From here on a reference to tgt_net is held, so later exits have to go through the
			// label at the end.
			tgt_net = rtnl_get_net_ns_capable(NL_CB(cb->request).sk, netnsid);
			if (IS_ERR(tgt_net)) {
				nl_set_err_msg(extack, "Invalid target network namespace id");
				return (int)PTR_ERR(tgt_net);
			}
			break;
		case LA_EXT_MASK:
			ext_filter_mask = rt_get_u32(tb[i]);
			break;
		case LA_MASTER:
			filter.by_master = true;
			filter.master_idx = (int)rt_get_u32(tb[i]);
			break;
		case LA_LINKINFO: {
			struct nlattr *li[LI_MAX + 1];
			char kind[LA_KIND_LEN];

			// A malformed or unknown kind does not fail the dump: it leaves the filter unset and
			// the user gets all kinds.
			if (!__nla_parse(li, LI_MAX, (struct nlattr *)nla_data(tb[i]), nla_len(tb[i]),
					 rtnl_linkinfo_policy, NL_VALIDATE_LIBERAL, nullptr) &&
			    li[LI_KIND]) {
				nla_strscpy(kind, li[LI_KIND], sizeof(kind));
				filter.kind = rtnl_link_kind_find(kind);
			}
			break;
		}
		default:
			if (cb->strict_check) {
				nl_set_err_msg(extack, "Unsupported attribute in link dump request");
				err = -EINVAL;
				goto out;
			}
		}
	}
	// Tells the reader that the list was narrowed by the kernel, so it need not filter again and
	// must not take the list for complete.
	if (filter.by_master || filter.kind)
		flags |= NLM_F_DUMP_FILTERED;

	{
		long s_h = cb->words[0], s_idx = cb->words[1];
		struct nlmsghdr *last = nullptr;
		long h, idx = 0;

		err = 0;
		// The saved place applies only to the bucket being resumed; each bucket after it starts at
		// 0.
		for (h = s_h; h < NETDEV_INDEX_BUCKETS; h++, s_idx = 0) {
			struct net_device *dev;

			idx = 0;
			hlist_for_each_entry(dev, &tgt_net->dev_index_hash[h], index_link) {
				// A filtered device still counts, so that positions mean the same on the next
				// call.
				if (idx < s_idx || rtnl_link_filtered(dev, &filter)) {
					idx++;
					continue;
				}
				// Where the next message will begin, kept to find its header again once it has
				// been written.
				struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
				err = rtnl_fill_link(skb, dev, net, RTM_LINK_NEW, NL_CB(cb->request).portid,
						     nlh->nlmsg_seq, 0, flags, ext_filter_mask, 0, nullptr, 0, netnsid,
						     GFP_KERNEL);
				// Usually the buffer is full. idx is not advanced, so the next call starts with
				// this same device.
				if (err < 0)
					goto done;
				last = mark;
				idx++;
			}
		}
done:
		// If some messages fit, their length is returned and the dump goes on. An error with an
		// empty buffer means that not even one device fitted, and is passed up. A finished walk
		// returns 0.
		if (err < 0 && skb->len)
			err = (int)skb->len;
		cb->words[0] = h;
		cb->words[1] = idx;
		// The version of the device list this buffer was built from. The check for a change
		// between calls is made once per buffer, on the last message in it.
		cb->seq = tgt_net->dev_list_seq;
		if (last)
			nl_dump_mark_changed(cb, last);
	}
out:
	if (netnsid >= 0)
		net_release(tgt_net);
	return err;
}

/* ---- Link notifications ---- */

struct sk_buff *rtmsg_ifinfo_build_skb(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
				       int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
	struct net_namespace *net = dev_net(dev);
	u32 pid = 0, seq = 0;

	// Without a socket nobody could receive the message, so building it would be wasted.
	if (!net->rtnl_sock)
		return nullptr;
	struct sk_buff *skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
	if (!skb) {
		rtnl_set_sk_err(net, RTNL_GROUP_LINK, -ENOBUFS);
		return nullptr;
	}
	// Only a requester that wants the echo gets its own port and sequence number in the message,
	// so it can match it to its request; for other listeners both are 0.
	if (nlh && (nlh->nlmsg_flags & NLM_F_WANT_ECHO)) {
		pid = portid;
		seq = nlh->nlmsg_seq;
	}
	// Sizing above used a mask of 0 and the fill uses the same one; asking for more here would
	// break the estimate. The -1 leaves out the target namespace id.
	int err = rtnl_fill_link(skb, dev, net, type, pid, seq, change, 0, 0, event, new_nsid, new_ifindex, -1, flags);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		// The change itself has happened, so listeners are told that they missed its announcement.
		rtnl_set_sk_err(net, RTNL_GROUP_LINK, err);
		return nullptr;
	}
	return skb;
}

void rtnl_link_notify_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
			   const struct nlmsghdr *nlh)
{
	// Separate from the building step so that a message can be prepared while the device still
	// exists and sent later. The buffer is given away.
	rtnl_notify(skb, dev_net(dev), portid, RTNL_GROUP_LINK, nlh, flags);
}

static void rtmsg_ifinfo_send_event(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
				    int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
	// A device that is not fully registered, or no longer is, is not announced from here; its
	// appearance and removal have their own paths.
	if (dev->reg_state != REG_REGISTERED || !dev_net(dev)->rtnl_sock)
		return;
	struct sk_buff *skb = rtmsg_ifinfo_build_skb(type, dev, change, event, flags, new_nsid, new_ifindex, portid, nlh);
	if (skb)
		rtnl_link_notify_send(skb, dev, flags, portid, nlh);
}

void rtmsg_ifinfo_event(int type, struct net_device *dev, unsigned int change, gfp_t flags, u32 portid,
			const struct nlmsghdr *nlh)
{
	rtmsg_ifinfo_send_event(type, dev, change, 0, flags, nullptr, 0, portid, nlh);
}

// The announcement for a device that is moving: it carries the id of the new namespace and the
// index the device will have there, so listeners in the old one can follow it.
void rtnl_link_notify_newnet(int type, struct net_device *dev, unsigned int change, gfp_t flags, int *new_nsid,
			     int new_ifindex)
{
	rtmsg_ifinfo_send_event(type, dev, change, 0, flags, new_nsid, new_ifindex, 0, nullptr);
}

// The link event code of a device event, for the events that announce a link message; -1 for the others.
static int rtnl_link_event_code(unsigned long event)
{
	switch (event) {
	case NETDEV_REBOOT:
		return LA_EVENT_REBOOT;
	case NETDEV_FEAT_CHANGE:
		return LA_EVENT_FEATURES;
	case NETDEV_BONDING_FAILOVER:
		return LA_EVENT_BONDING_FAILOVER;
	case NETDEV_NOTIFY_PEERS:
		return LA_EVENT_NOTIFY_PEERS;
	case NETDEV_RESEND_IGMP:
		return LA_EVENT_IGMP_RESEND;
	case NETDEV_CHANGEINFODATA:
		return LA_EVENT_BONDING_OPTIONS;
	// These have no event code of their own but still announce the link: the caller sends for any
	// code that isn't negative.
	case NETDEV_CHANGEMTU:
	case NETDEV_CHANGEADDR:
	case NETDEV_CHANGENAME:
	case NETDEV_CHANGEUPPER:
	case NETDEV_CHANGELOWERSTATE:
	case NETDEV_CHANGE_TX_QUEUE_LEN:
		return LA_EVENT_NONE;
	default:
		return -1;
	}
}

static int rtnl_netdev_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	int code = rtnl_link_event_code(event);

	(void)nb;
	// Sleeping allocations are used, so the notifier chain has to be called from process context.
	if (code >= 0)
		rtmsg_ifinfo_send_event(RTM_LINK_NEW, dev, 0, (u32)code, GFP_KERNEL, nullptr, 0, 0, nullptr);
	// Only an observer: it lets the other notifiers run and never vetoes an event.
	return NOTIFY_DONE;
}

static struct notifier_block rtnl_dev_notifier = {
	.notifier_call = rtnl_netdev_event,
};

/* ---- Link change requests ---- */

// Every hook of a device without operations is absent.
static const struct net_device_ops rtnl_no_dev_ops = {};

// Never returns null, so callers can test a hook directly without first testing the table.
static const struct net_device_ops *rtnl_dev_ops(const struct net_device *dev)
{
	return dev->device_ops ? dev->device_ops : &rtnl_no_dev_ops;
}

// Needs RCU or RTNL held by the caller, and the result is valid only as long as that lasts.
static const struct rtnl_af_ops *rtnl_af_lookup(int family)
{
	const struct rtnl_af_ops *ops;

	list_for_each_entry_rcu(ops, &rtnl_af_families, list) {
		if (ops->family == family)
			return ops;
	}
	return nullptr;
}

// A link request's attributes after its 16-byte header; a shorter message is refused with its text.
static int rtnl_parse_link_req(struct nlattr **tb, const struct nlmsghdr *nlh, unsigned int validate,
			       struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	return rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), validate, extack);
}

// The device a request names: by a positive index, else by name; null when neither finds one.
static struct net_device *rtnl_request_dev(struct net_namespace *net, const struct ifinfomsg *ifm, struct nlattr **tb)
{
	// Neither lookup takes a reference; RTNL keeps the device in place for the rest of the
	// request.
	if (ifm->ifi_index > 0)
		return __dev_get_by_index(net, ifm->ifi_index);
	return rtnl_find_dev_by_name(net, tb);
}

int rtnl_check_single_netns_attr(struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	// Each !! turns a pointer into 0 or 1, so the sum counts the attributes present. More than one
	// could name different namespaces, and there is no rule for which would win.
	if (!!tb[LA_NETNS_PID] + !!tb[LA_NETNS_FD] + !!tb[LA_TARGET_NETNSID] > 1) {
		nl_set_err_msg(extack, "multiple netns identifying attributes specified");
		return -EINVAL;
	}
	return 0;
}

// The namespace a request wants a device to end up in, with a reference the caller must release.
// The right to administer is checked against that namespace, even when no attribute is given and
// the answer is src_net itself.
struct net_namespace *rtnl_get_dest_net_capable(const struct sk_buff *skb, struct net_namespace *src_net,
						struct nlattr *tb[])
{
	struct net_namespace *net;

	if (tb[LA_NETNS_PID] || tb[LA_NETNS_FD]) {
		net = rtnl_link_get_net(src_net, tb);
	} else if (tb[LA_TARGET_NETNSID]) {
		// The id lookup reports failure as null while the other branches give an error pointer; it
		// is converted so the common test below works for all three.
		net = get_net_ns_by_id(src_net, rt_get_s32(tb[LA_TARGET_NETNSID]));
		if (!net)
			return (struct net_namespace *)ERR_PTR(-EINVAL);
	} else {
		net = get_net(src_net);
	}
	if (IS_ERR(net))
		return net;
	if (!netlink_ns_capable(skb, net->owner_user_ns, CAP_NET_ADMIN)) {
		net_release(net);
		return (struct net_namespace *)ERR_PTR(-EPERM);
	}
	return net;
}

// Applies a requested operational state only where the transition is allowed. Up is reached from
// dormant, testing or unknown, and not while a dormant or testing bit is set; dormant and testing
// are reached from up or unknown. A request for up on a device that is down changes nothing, and
// no error is reported.
void rtnl_set_operstate(struct net_device *dev, unsigned char requested)
{
	unsigned char state = dev->operstate;

	switch (requested) {
	case OPER_UP:
		if ((state == OPER_DORMANT || state == OPER_TESTING || state == OPER_UNKNOWN) &&
		    !test_bit(STATE_DORMANT, &dev->state_bits) && !test_bit(STATE_TESTING, &dev->state_bits))
			state = OPER_UP;
		break;
	case OPER_TESTING:
	case OPER_DORMANT:
		if (state == OPER_UP || state == OPER_UNKNOWN)
			state = requested;
		break;
	}
	if (dev->operstate != state) {
		// The state is also read without RTNL, so it is stored in one piece. Listeners are told
		// only about a real change.
		WRITE_ONCE(dev->operstate, state);
		netdev_state_change(dev);
	}
}

// Moves the device under another master, or under none when ifindex is 0. A device already under
// the wanted master is left alone, which makes repeated requests harmless. The caller holds RTNL.
int rtnl_set_master(struct net_device *dev, int ifindex, struct netlink_ext_ack *extack)
{
	struct net_device *upper = netdev_master_upper_dev_get(dev);

	if (upper) {
		if (upper->ifindex == ifindex)
			return 0;
		const struct net_device_ops *ops = rtnl_dev_ops(upper);
		if (!ops->ndo_del_slave)
			return -EOPNOTSUPP;
		// The old master has to let go first, since a device has one master at a time.
		int err = ops->ndo_del_slave(upper, dev);
		if (err)
			return err;
	}
	if (!ifindex)
		return 0;
	// By now the old master is gone, so an error from here on leaves the device without one. The
	// index is looked up in the device's own namespace.
	upper = __dev_get_by_index(dev_net(dev), ifindex);
	if (!upper)
		return -EINVAL;
	const struct net_device_ops *ops = rtnl_dev_ops(upper);
	if (!ops->ndo_add_slave)
		return -EOPNOTSUPP;
	return ops->ndo_add_slave(upper, dev, extack);
}

// Works out the full flag word to set. The change mask says which bits the request speaks about;
// the others keep their present values.
unsigned int rtnl_combine_flags(const struct net_device *dev, const struct ifinfomsg *ifm)
{
	// Older programs leave the mask at 0 and send the complete flag word.
	if (!ifm->ifi_change)
		return ifm->ifi_flags;
	unsigned int wished = IFFLAG_PROMISC | IFFLAG_ALLMULTI;
	// These two can be on because some part of the kernel needs them, so the user's own wish is
	// read from user_flags. Otherwise an unrelated change, say flags 1 with mask 1, would turn
	// such a temporary setting into a lasting one.
	unsigned int now = (dev->flags & ~wished) | (dev->user_flags & wished);
	return (ifm->ifi_flags & ifm->ifi_change) | (now & ~ifm->ifi_change);
}

// The legacy limit below which the IPv4 segmentation limits follow the general ones.
#define RTNL_LEGACY_GSO_MAX 65536
#define RTNL_GRO_MAX_SIZE 524280
// The device keeps this limit in 16 bits, so 65535 is the largest value that survives the cast in
// rtnl_set_segment_limits.
#define RTNL_GSO_MAX_SEGS 65535

// Checks everything that can be checked before a request starts changing things, because
// rtnl_do_setlink does not roll back. With a null dev only the per-family part is checked.
int rtnl_validate_link_msg(const struct net_device *dev, struct nlattr *tb[], struct netlink_ext_ack *extack)
{
	if (dev) {
		// The address is later copied with the device's own length, so a shorter attribute would
		// be read past its end. A longer one is allowed and its tail ignored.
		if (tb[LA_ADDRESS] && nla_len(tb[LA_ADDRESS]) < dev->addr_len)
			return -EINVAL;
		if (tb[LA_BROADCAST] && nla_len(tb[LA_BROADCAST]) < dev->addr_len)
			return -EINVAL;
		// The general limits can't exceed what the driver announced it can segment.
		if (tb[LA_GSO_MAX_SIZE] && rt_get_u32(tb[LA_GSO_MAX_SIZE]) > dev->tso_max_size) {
			nl_set_err_msg_attr(extack, tb[LA_GSO_MAX_SIZE], nullptr, "too big gso_max_size");
			return -EINVAL;
		}
		// Both bounds count: the driver's limit and the width of the field it is stored in.
		if (tb[LA_GSO_MAX_SEGS] && (rt_get_u32(tb[LA_GSO_MAX_SEGS]) > RTNL_GSO_MAX_SEGS ||
					    rt_get_u32(tb[LA_GSO_MAX_SEGS]) > dev->tso_max_segs)) {
			nl_set_err_msg_attr(extack, tb[LA_GSO_MAX_SEGS], nullptr, "too big gso_max_segs");
			return -EINVAL;
		}
		if (tb[LA_GRO_MAX_SIZE] && rt_get_u32(tb[LA_GRO_MAX_SIZE]) > RTNL_GRO_MAX_SIZE) {
			nl_set_err_msg_attr(extack, tb[LA_GRO_MAX_SIZE], nullptr, "too big gro_max_size");
			return -EINVAL;
		}
		if (tb[LA_GSO_IPV4_MAX_SIZE] && rt_get_u32(tb[LA_GSO_IPV4_MAX_SIZE]) > dev->tso_max_size) {
			nl_set_err_msg_attr(extack, tb[LA_GSO_IPV4_MAX_SIZE], nullptr, "too big gso_ipv4_max_size");
			return -EINVAL;
		}
		if (tb[LA_GRO_IPV4_MAX_SIZE] && rt_get_u32(tb[LA_GRO_IPV4_MAX_SIZE]) > RTNL_GRO_MAX_SIZE) {
			nl_set_err_msg_attr(extack, tb[LA_GRO_IPV4_MAX_SIZE], nullptr, "too big gro_ipv4_max_size");
			return -EINVAL;
		}
	}
	if (tb[LA_AF_SPEC]) {
		struct nlattr *af;
		int rem, err = 0;

		// Every family named must be registered and able to set something. rtnl_do_setlink relies
		// on this and calls the hook without a test.
		rcu_read_lock();
		nla_for_each_nested(af, tb[LA_AF_SPEC], rem) {
			const struct rtnl_af_ops *ops = rtnl_af_lookup(nla_type(af));

			if (!ops)
				err = -EAFNOSUPPORT;
			else if (!ops->set_link_af)
				err = -EOPNOTSUPP;
			else if (ops->validate_link_af)
				err = ops->validate_link_af(dev, af, extack);
			// Stops at the first family that objects; its error is returned after the read section
			// is closed.
			if (err < 0)
				break;
		}
		rcu_read_unlock();
		if (err < 0)
			return err;
	}
	return 0;
}

// The lengths make sure each attribute holds its whole structure, which is what lets rtnl_set_vf
// cast the payload directly. Statistics and broadcast address are output only.
static constexpr auto rtnl_vf_policy = [] {
	struct {
		struct nla_policy p[LV_MAX + 1];
	} t = {};
	t.p[LV_MAC] = nla_pol(NLA_UNSPEC, sizeof(struct lv_mac));
	t.p[LV_VLAN] = nla_pol(NLA_UNSPEC, sizeof(struct lv_vlan));
	t.p[LV_VLAN_LIST] = nla_pol(NLA_NESTED);
	t.p[LV_TX_RATE] = nla_pol(NLA_UNSPEC, sizeof(struct lv_vf_u32));
	t.p[LV_SPOOFCHK] = nla_pol(NLA_UNSPEC, sizeof(struct lv_vf_u32));
	t.p[LV_RATE] = nla_pol(NLA_UNSPEC, sizeof(struct lv_rate));
	t.p[LV_LINK_STATE] = nla_pol(NLA_UNSPEC, sizeof(struct lv_vf_u32));
	t.p[LV_RSS_QUERY_EN] = nla_pol(NLA_UNSPEC, sizeof(struct lv_vf_u32));
	t.p[LV_STATS] = nla_pol(NLA_REJECT);
	t.p[LV_TRUST] = nla_pol(NLA_UNSPEC, sizeof(struct lv_vf_u32));
	t.p[LV_IB_NODE_GUID] = nla_pol(NLA_UNSPEC, sizeof(struct lv_guid));
	t.p[LV_IB_PORT_GUID] = nla_pol(NLA_UNSPEC, sizeof(struct lv_guid));
	t.p[LV_BROADCAST] = nla_pol(NLA_REJECT);
	return t;
}();

// Checks the contents of one port-profile nest, used both for the functions' nests and for the
// device's own.
static constexpr auto rtnl_port_policy = [] {
	struct {
		struct nla_policy p[LP_MAX + 1];
	} t = {};
	t.p[LP_VF] = nla_pol(NLA_U32);
	t.p[LP_PROFILE] = nla_pol(NLA_STRING, 40);
	t.p[LP_VSI_TYPE] = nla_pol(NLA_BINARY, 3);
	t.p[LP_INSTANCE_UUID] = nla_pol(NLA_BINARY, 16);
	t.p[LP_HOST_UUID] = nla_pol(NLA_STRING, 16);
	t.p[LP_REQUEST] = nla_pol(NLA_U8);
	return t;
}();

// Positional, in the order of the PDR_ numbers: unused, then the mask and the value as u32.
static const struct nla_policy rtnl_proto_down_reason_policy[PDR_MAX + 1] = {
	nla_pol(NLA_UNSPEC), nla_pol(NLA_U32), nla_pol(NLA_U32),
};

// The per-mode program ids are missing here on purpose of the numbering: only what a request may
// name has a typed rule, and the result attributes that do are refused in rtnl_set_xdp.
static constexpr auto rtnl_xdp_policy = [] {
	struct {
		struct nla_policy p[LX_MAX + 1];
	} t = {};
	t.p[LX_FD] = nla_pol(NLA_S32);
	t.p[LX_EXPECTED_FD] = nla_pol(NLA_S32);
	t.p[LX_ATTACHED] = nla_pol(NLA_U8);
	t.p[LX_FLAGS] = nla_pol(NLA_U32);
	t.p[LX_PROG_ID] = nla_pol(NLA_U32);
	return t;
}();

// A virtual function's number as the drivers take it.
static bool rtnl_vf_ok(u32 vf) { return vf < 2147483647u; }

// Passes one simple setting to its driver hook, or -EOPNOTSUPP without one. The last case is a
// default, so attr must come from the list in rtnl_set_vf; anything else would be taken for the
// trust switch.
static int rtnl_set_vf_switch(const struct net_device_ops *ops, struct net_device *dev, int attr, int vf, u32 setting)
{
	switch (attr) {
	case LV_SPOOFCHK:
		return ops->ndo_set_vf_spoof_check ? ops->ndo_set_vf_spoof_check(dev, vf, setting != 0) : -EOPNOTSUPP;
	case LV_LINK_STATE:
		return ops->ndo_set_vf_link_state ? ops->ndo_set_vf_link_state(dev, vf, (int)setting) : -EOPNOTSUPP;
	case LV_RSS_QUERY_EN:
		return ops->ndo_set_vf_rss_query ? ops->ndo_set_vf_rss_query(dev, vf, setting != 0) : -EOPNOTSUPP;
	default:
		return ops->ndo_set_vf_trust ? ops->ndo_set_vf_trust(dev, vf, setting != 0) : -EOPNOTSUPP;
	}
}

// One virtual function's settings, in their fixed order; the last applied gives the result.
static int rtnl_set_vf(struct net_device *dev, struct nlattr **tb)
{
	const struct net_device_ops *ops = rtnl_dev_ops(dev);
	// Stays in place if no known attribute is present, so an empty description of a function is
	// refused rather than silently accepted.
	int err = -EINVAL;

	if (tb[LV_MAC]) {
		struct lv_mac *p = (struct lv_mac *)nla_data(tb[LV_MAC]);
		// The drivers take the number as an int. rtnl_vf_ok keeps it under 2147483647, so the cast
		// can't make it negative.
		if (!rtnl_vf_ok(p->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_mac ? ops->ndo_set_vf_mac(dev, (int)p->vf, p->mac) : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[LV_VLAN]) {
		struct lv_vlan *p = (struct lv_vlan *)nla_data(tb[LV_VLAN]);
		if (!rtnl_vf_ok(p->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_vlan ? ops->ndo_set_vf_vlan(dev, (int)p->vf, (u16)p->vlan, (u8)p->qos, 0x8100)
					   : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	if (tb[LV_VLAN_LIST]) {
		struct lv_vlan_info *info = nullptr;
		struct nlattr *attr;
		int rem, n = 0;

		// Tested once here because the call below is made directly.
		if (!ops->ndo_set_vf_vlan)
			return -EOPNOTSUPP;
		nla_for_each_nested(attr, tb[LV_VLAN_LIST], rem) {
			if (nla_type(attr) != LV_VLAN_INFO || nla_len(attr) < (int)sizeof(struct lv_vlan_info))
				return -EINVAL;
			// The list form exists for stacked tags, but the driver hook takes a single one, so a
			// second entry is unsupported. An empty list is an error, caught after the loop.
			if (++n > 1)
				return -EOPNOTSUPP;
			info = (struct lv_vlan_info *)nla_data(attr);
		}
		if (!info)
			return -EINVAL;
		if (!rtnl_vf_ok(info->vf))
			return -EINVAL;
		err = ops->ndo_set_vf_vlan(dev, (int)info->vf, (u16)info->vlan, (u8)info->qos, info->vlan_proto);
		if (err < 0)
			return err;
	}
	if (tb[LV_TX_RATE]) {
		struct lv_vf_u32 *p = (struct lv_vf_u32 *)nla_data(tb[LV_TX_RATE]);
		struct ifla_vf_info ivf = {};
		if (!rtnl_vf_ok(p->vf))
			return -EINVAL;
		if (!ops->ndo_get_vf_config || !ops->ndo_set_vf_rate)
			return -EOPNOTSUPP;
		// This older attribute carries only a maximum, while the hook sets both limits at once.
		// The present minimum is read first and passed back, or it would be lost.
		err = ops->ndo_get_vf_config(dev, (int)p->vf, &ivf);
		if (err < 0)
			return err;
		err = ops->ndo_set_vf_rate(dev, (int)p->vf, (int)ivf.min_tx_rate, (int)p->setting);
		if (err < 0)
			return err;
	}
	if (tb[LV_RATE]) {
		struct lv_rate *p = (struct lv_rate *)nla_data(tb[LV_RATE]);
		if (!rtnl_vf_ok(p->vf))
			return -EINVAL;
		// A maximum of 0 is exempt from the comparison: minimum 100 with maximum 50 is refused,
		// minimum 100 with maximum 0 is passed on.
		if (p->max_tx_rate && p->max_tx_rate < p->min_tx_rate)
			return -EINVAL;
		err = ops->ndo_set_vf_rate ? ops->ndo_set_vf_rate(dev, (int)p->vf, (int)p->min_tx_rate, (int)p->max_tx_rate)
					   : -EOPNOTSUPP;
		if (err < 0)
			return err;
	}
	// The per-function switches, each a (function, setting) pair.
	static const int switches[] = {LV_SPOOFCHK, LV_LINK_STATE, LV_RSS_QUERY_EN, LV_TRUST};
	for (int attr : switches) {
		if (!tb[attr])
			continue;
		struct lv_vf_u32 *p = (struct lv_vf_u32 *)nla_data(tb[attr]);
		if (!rtnl_vf_ok(p->vf))
			return -EINVAL;
		err = rtnl_set_vf_switch(ops, dev, attr, (int)p->vf, p->setting);
		if (err < 0)
			return err;
	}
	// One GUID per request: if both kinds are present, the node's is the one set.
	struct nlattr *guid = tb[LV_IB_NODE_GUID] ? tb[LV_IB_NODE_GUID] : tb[LV_IB_PORT_GUID];
	if (guid) {
		struct lv_guid *g = (struct lv_guid *)nla_data(guid);
		// Only InfiniBand devices have GUIDs.
		if (dev->type != 32)
			return -EOPNOTSUPP;
		if (!rtnl_vf_ok(g->vf))
			return -EINVAL;
		if (!ops->ndo_set_vf_guid)
			return -EOPNOTSUPP;
		return ops->ndo_set_vf_guid(dev, (int)g->vf, g->guid, guid == tb[LV_IB_NODE_GUID] ? 10 : 11);
	}
	return err;
}

// Sets the reasons for holding the link down and the held-down state itself. Reasons come first,
// so one request can clear the last reason and release the link; in the other order the release
// would be refused.
static int rtnl_set_proto_down(struct net_device *dev, struct nlattr **tb, struct netlink_ext_ack *extack)
{
	if (!(dev->priv_flags & PRIV_CHANGE_PROTO_DOWN)) {
		nl_set_err_msg(extack, "Protodown not supported by device");
		return -EOPNOTSUPP;
	}
	if (tb[LA_PROTO_DOWN_REASON]) {
		struct nlattr *pdr[PDR_MAX + 1];
		int err = __nla_parse(pdr, PDR_MAX, (struct nlattr *)nla_data(tb[LA_PROTO_DOWN_REASON]),
				      nla_len(tb[LA_PROTO_DOWN_REASON]), rtnl_proto_down_reason_policy,
				      NL_VALIDATE_STRICT, extack);
		if (err < 0)
			return err;
		// A mask alone says which bits to change but not to what.
		if (!pdr[PDR_VALUE]) {
			nl_set_err_msg(extack, "Invalid protodown reason value");
			return -EINVAL;
		}
		dev_proto_down_reason_set(dev, pdr[PDR_MASK] ? rt_get_u32(pdr[PDR_MASK]) : 0, rt_get_u32(pdr[PDR_VALUE]));
	}
	if (tb[LA_PROTO_DOWN]) {
		bool down = *(u8 *)nla_data(tb[LA_PROTO_DOWN]) != 0;

		// Other parties may still have a reason to keep the link down, and releasing it would
		// override them.
		if (!down && dev->proto_down_reason) {
			nl_set_err_msg(extack, "Cannot clear protodown, active reasons");
			return -EBUSY;
		}
		return dev_proto_down_set(dev, down);
	}
	return 0;
}

// XDP flags: the replace bit and the three mode bits, of which one at most.
#define RTNL_XDP_FLAGS_MASK 0x1fu
// Bits 1 to 3. Together with bit 0 and the replace bit 0x10 they make up the full mask 0x1f.
#define RTNL_XDP_FLAGS_MODES 0xeu
#define RTNL_XDP_FLAGS_REPLACE 0x10u

static int rtnl_set_xdp(struct net_device *dev, struct nlattr *nla, int *status, struct netlink_ext_ack *extack)
{
	struct nlattr *xdp[LX_MAX + 1];
	u32 flags = 0;

	int err = __nla_parse(xdp, LX_MAX, (struct nlattr *)nla_data(nla), nla_len(nla), rtnl_xdp_policy.p,
			      NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	// These only report state; in a request they are refused rather than ignored.
	if (xdp[LX_ATTACHED] || xdp[LX_PROG_ID])
		return -EINVAL;
	if (xdp[LX_FLAGS]) {
		flags = rt_get_u32(xdp[LX_FLAGS]);
		// Unknown bits are refused, and so are two modes at once: 0x6 has bits 1 and 2 set and
		// fails, 0x2 passes.
		if ((flags & ~RTNL_XDP_FLAGS_MASK) || __builtin_popcount(flags & RTNL_XDP_FLAGS_MODES) > 1)
			return -EINVAL;
	}
	// Without a descriptor there is no program to change; the flags alone have no effect.
	if (!xdp[LX_FD])
		return 0;
	// Used when no check of the current program is asked for. With the replace flag the request
	// must say which program it expects to find, so a program attached by somebody else in the
	// meantime is not displaced.
	int expected = -1;
	if (flags & RTNL_XDP_FLAGS_REPLACE) {
		if (!xdp[LX_EXPECTED_FD])
			return -EINVAL;
		expected = rt_get_s32(xdp[LX_EXPECTED_FD]);
	}
	err = dev_change_xdp_fd(dev, extack, rt_get_s32(xdp[LX_FD]), expected, flags);
	if (err)
		return err;
	*status |= SETLINK_NOTIFY;
	return 0;
}

// The port-profile nests: each hands a function number (or the device itself) to the driver.
static int rtnl_set_ports(struct net_device *dev, struct nlattr **tb, int *status)
{
	const struct net_device_ops *ops = rtnl_dev_ops(dev);
	struct nlattr *port[LP_MAX + 1];
	int err;

	if (tb[LA_VF_PORTS]) {
		struct nlattr *attr;
		int rem;

		if (!ops->ndo_set_vf_port)
			return -EOPNOTSUPP;
		nla_for_each_nested(attr, tb[LA_VF_PORTS], rem) {
			// Each entry must hold at least one attribute header, 4 bytes, to be worth parsing.
			if (nla_type(attr) != LA_VF_PORT || nla_len(attr) < 4)
				return -EINVAL;
			err = __nla_parse(port, LP_MAX, (struct nlattr *)nla_data(attr), nla_len(attr), rtnl_port_policy.p,
					  NL_VALIDATE_LIBERAL, nullptr);
			if (err < 0)
				return err;
			// The function's number comes from inside the nest, so an entry without it has no
			// addressee.
			if (!port[LP_VF])
				return -EOPNOTSUPP;
			err = ops->ndo_set_vf_port(dev, (int)rt_get_u32(port[LP_VF]), port);
			if (err < 0)
				return err;
			*status |= SETLINK_NOTIFY;
		}
	}
	if (tb[LA_PORT_SELF]) {
		err = __nla_parse(port, LP_MAX, (struct nlattr *)nla_data(tb[LA_PORT_SELF]), nla_len(tb[LA_PORT_SELF]),
				  rtnl_port_policy.p, NL_VALIDATE_LIBERAL, nullptr);
		if (err < 0)
			return err;
		if (!ops->ndo_set_vf_port)
			return -EOPNOTSUPP;
		// The device's own profile uses the same hook, with a reserved number in place of a
		// function's.
		err = ops->ndo_set_vf_port(dev, LP_SELF_VF, port);
		if (err < 0)
			return err;
		*status |= SETLINK_NOTIFY;
	}
	return 0;
}

// A new device (force) takes the limits as given; an existing one only those that differ.
static void rtnl_set_segment_limits(struct net_device *dev, struct nlattr **tb, int *status, bool force = false)
{
	u32 v;

	// v is assigned only when the attribute is present, and the comparison uses it at once. With
	// force an equal value is written too, which matters for the coupled IPv4 limit.
	if (tb[LA_GSO_MAX_SIZE] && ((v = rt_get_u32(tb[LA_GSO_MAX_SIZE])) != dev->gso_max_size || force)) {
		WRITE_ONCE(dev->gso_max_size, v);
		// Up to 65536 the IPv4 limit follows the general one: 65536 sets both, 200000 sets only
		// the general. The explicit IPv4 attributes are handled further down, so a value given
		// there has the last word.
		if (v <= RTNL_LEGACY_GSO_MAX)
			WRITE_ONCE(dev->gso_ipv4_max_size, v);
		*status |= SETLINK_MODIFIED;
	}
	if (tb[LA_GSO_MAX_SEGS] && ((v = rt_get_u32(tb[LA_GSO_MAX_SEGS])) != dev->gso_max_segs || force)) {
		WRITE_ONCE(dev->gso_max_segs, (u16)v);
		*status |= SETLINK_MODIFIED;
	}
	if (tb[LA_GRO_MAX_SIZE] && ((v = rt_get_u32(tb[LA_GRO_MAX_SIZE])) != dev->gro_max_size || force)) {
		// These limits are read on the data path without RTNL, so each is stored with a single
		// write.
		WRITE_ONCE(dev->gro_max_size, v);
		if (v <= RTNL_LEGACY_GSO_MAX)
			WRITE_ONCE(dev->gro_ipv4_max_size, v);
		*status |= SETLINK_MODIFIED;
	}
	if (tb[LA_GSO_IPV4_MAX_SIZE] && ((v = rt_get_u32(tb[LA_GSO_IPV4_MAX_SIZE])) != dev->gso_ipv4_max_size || force)) {
		WRITE_ONCE(dev->gso_ipv4_max_size, v);
		*status |= SETLINK_MODIFIED;
	}
	if (tb[LA_GRO_IPV4_MAX_SIZE] && ((v = rt_get_u32(tb[LA_GRO_IPV4_MAX_SIZE])) != dev->gro_ipv4_max_size || force)) {
		WRITE_ONCE(dev->gro_ipv4_max_size, v);
		*status |= SETLINK_MODIFIED;
	}
}

int rtnl_do_setlink(const struct sk_buff *skb, struct net_device *dev, struct ifinfomsg *ifm,
		    struct netlink_ext_ack *extack, struct nlattr **tb, int status)
{
	// Applies the changes a request asks for, one kind after another in a fixed order. There is no
	// undo: on an error the earlier changes stay, and status records them so they are still
	// announced. The caller has already run rtnl_validate_link_msg and passes in status for
	// changes of its own.
	const struct net_device_ops *ops = rtnl_dev_ops(dev);
	char ifname[IFNAMSIZ];
	int err = 0;

	if (tb[LA_IFNAME])
		nla_strscpy(ifname, tb[LA_IFNAME], IFNAMSIZ);
	else
		ifname[0] = '\0';

	// The move comes first, so what follows happens in the new namespace; a master index, for
	// example, is looked up there.
	if (tb[LA_NETNS_PID] || tb[LA_NETNS_FD] || tb[LA_TARGET_NETNSID]) {
		int new_ifindex = tb[LA_NEW_IFINDEX] ? rt_get_s32(tb[LA_NEW_IFINDEX]) : 0;
		struct net_namespace *net = rtnl_get_dest_net_capable(skb, dev_net(dev), tb);

		if (IS_ERR(net)) {
			err = (int)PTR_ERR(net);
			goto errout;
		}
		// The requested name is applied as part of the move, since the old one may be taken on the
		// other side.
		err = __dev_change_net_namespace(dev, net, ifname[0] ? ifname : nullptr, new_ifindex);
		net_release(net);
		if (err)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	if (tb[LA_MAP]) {
		struct rtnl_link_ifmap m;
		struct ifmap map = {};

		err = -EOPNOTSUPP;
		if (!ops->ndo_set_config)
			goto errout;
		err = -ENODEV;
		// The configuration hook talks to the hardware, which may have been detached.
		if (!test_bit(STATE_PRESENT, &dev->state_bits))
			goto errout;
		// Copied out, as the structure has 64-bit fields while attributes are only 4-byte aligned.
		memcpy(&m, nla_data(tb[LA_MAP]), sizeof(m));
		// The driver's structure has narrower fields than the message, so the upper bits are
		// dropped in these casts.
		map.mem_start = (u32)m.mem_start;
		map.mem_end = (u32)m.mem_end;
		map.base_addr = (u16)m.base_addr;
		map.irq = (u8)m.irq;
		map.dma = m.dma;
		map.port = m.port;
		err = ops->ndo_set_config(dev, &map);
		if (err < 0)
			goto errout;
		status |= SETLINK_NOTIFY;
	}
	if (tb[LA_ADDRESS]) {
		// Allocated because hardware addresses can be longer than the 14 bytes in a plain
		// sockaddr: with an address length of 6 this is 2 + 16 = 18, with 20 it is 22.
		size_t len = sizeof(sa_family_t) + max_t(size_t, dev->addr_len, 16);
		struct sockaddr *sa = (struct sockaddr *)kzalloc(len, GFP_KERNEL);

		err = -ENOMEM;
		if (!sa)
			goto errout;
		sa->sa_family = dev->type;
		// Reads addr_len bytes from the attribute, whose length validation has compared with it.
		memcpy(sa->sa_data, nla_data(tb[LA_ADDRESS]), dev->addr_len);
		err = dev_set_mac_address_user(dev, sa, extack);
		kfree(sa);
		if (err)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	if (tb[LA_MTU]) {
		err = dev_set_mtu_ext(dev, (int)rt_get_u32(tb[LA_MTU]), extack);
		if (err < 0)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	if (tb[LA_GROUP]) {
		dev_set_group(dev, (int)rt_get_u32(tb[LA_GROUP]));
		status |= SETLINK_NOTIFY;
	}
	// Only a device named by its index can be renamed: otherwise the name found it.
	if (ifm->ifi_index > 0 && ifname[0]) {
		err = dev_change_name(dev, ifname);
		if (err < 0)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	if (tb[LA_IFALIAS]) {
		err = dev_set_alias(dev, (const char *)nla_data(tb[LA_IFALIAS]), nla_len(tb[LA_IFALIAS]));
		if (err < 0)
			goto errout;
		status |= SETLINK_NOTIFY;
	}
	if (tb[LA_BROADCAST]) {
		memcpy(dev->broadcast, nla_data(tb[LA_BROADCAST]), dev->addr_len);
		// Nothing else announces the copied address, so the notifier chain is called directly. It
		// leads to a link message through rtnl_netdev_event, so no status bit is needed.
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	}
	// Either field being set counts as a flag request; see rtnl_combine_flags for how the two
	// combine.
	if (ifm->ifi_flags || ifm->ifi_change) {
		err = dev_change_flags(dev, rtnl_combine_flags(dev, ifm), extack);
		if (err < 0)
			goto errout;
	}
	if (tb[LA_MASTER]) {
		err = rtnl_set_master(dev, (int)rt_get_u32(tb[LA_MASTER]), extack);
		if (err)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	if (tb[LA_CARRIER]) {
		// Any nonzero byte switches the carrier on.
		err = dev_carrier_force(dev, *(u8 *)nla_data(tb[LA_CARRIER]) != 0);
		if (err)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	if (tb[LA_TXQLEN]) {
		err = dev_change_tx_queue_len(dev, rt_get_u32(tb[LA_TXQLEN]));
		if (err)
			goto errout;
		status |= SETLINK_MODIFIED;
	}
	rtnl_set_segment_limits(dev, tb, &status);
	if (tb[LA_OPERSTATE])
		rtnl_set_operstate(dev, *(u8 *)nla_data(tb[LA_OPERSTATE]));
	if (tb[LA_LINKMODE]) {
		u8 mode = *(u8 *)nla_data(tb[LA_LINKMODE]);

		if (dev->link_mode != mode) {
			WRITE_ONCE(dev->link_mode, mode);
			status |= SETLINK_NOTIFY;
		}
	}
	if (tb[LA_VFINFO_LIST]) {
		struct nlattr *vfinfo[LV_MAX + 1];
		struct nlattr *attr;
		int rem;

		nla_for_each_nested(attr, tb[LA_VFINFO_LIST], rem) {
			// Set again for each entry, because the calls below leave 0 or a positive value in it.
			err = -EINVAL;
			if (nla_type(attr) != LV_INFO || nla_len(attr) < 4)
				goto errout;
			err = __nla_parse(vfinfo, LV_MAX, (struct nlattr *)nla_data(attr), nla_len(attr), rtnl_vf_policy.p,
					  NL_VALIDATE_LIBERAL, nullptr);
			if (err < 0)
				goto errout;
			err = rtnl_set_vf(dev, vfinfo);
			if (err < 0)
				goto errout;
			status |= SETLINK_NOTIFY;
		}
	}
	err = rtnl_set_ports(dev, tb, &status);
	if (err < 0)
		goto errout;
	if (tb[LA_AF_SPEC]) {
		struct nlattr *af;
		int rem;

		// RTNL is held from validation to here, so the families checked there are still
		// registered.
		nla_for_each_nested(af, tb[LA_AF_SPEC], rem) {
			const struct rtnl_af_ops *af_ops = rtnl_af_lookup(nla_type(af));

			// Validation let only registered families with a set hook through.
			BUG_ON(!af_ops);
			err = af_ops->set_link_af(dev, af, extack);
			if (err < 0)
				goto errout;
			status |= SETLINK_NOTIFY;
		}
	}
	if (tb[LA_PROTO_DOWN] || tb[LA_PROTO_DOWN_REASON]) {
		err = rtnl_set_proto_down(dev, tb, extack);
		if (err)
			goto errout;
		status |= SETLINK_NOTIFY;
	}
	if (tb[LA_XDP])
		err = rtnl_set_xdp(dev, tb[LA_XDP], &status, extack);
// Success comes here too. Whatever was changed is announced, even if a later step failed.
errout:
	if (status & SETLINK_MODIFIED) {
		// The whole mask has to be present in status: a step that only marked the link as modified
		// sent its own announcement and doesn't need another.
		if ((status & SETLINK_NOTIFY) == SETLINK_NOTIFY)
			netdev_state_change(dev);
		if (err < 0 && net_ratelimit())
			pr_warn("A link change request failed with some changes committed already. Interface %s may have been left with an inconsistent configuration, please check.\n",
				dev->name);
	}
	return err;
}

// Changes an existing link. The order is parse, find, validate, apply, so that a request wrong in
// form is turned away before it has touched the device.
int rtnl_set_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[LA_MAX + 1];

	int err = rtnl_parse_link_req(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	err = rtnl_check_single_netns_attr(tb, extack);
	if (err < 0)
		return err;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	// Tells a request that names no device (-EINVAL) from one naming an unknown device (-ENODEV);
	// the lookup returns null for both.
	if (ifm->ifi_index <= 0 && !tb[LA_IFNAME] && !tb[LA_ALT_IFNAME])
		return -EINVAL;
	struct net_device *dev = rtnl_request_dev(net, ifm, tb);
	if (!dev)
		return -ENODEV;
	err = rtnl_validate_link_msg(dev, tb, extack);
	if (err < 0)
		return err;
	return rtnl_do_setlink(skb, dev, ifm, extack, tb, 0);
}

/* ---- Link kinds, creation and deletion ---- */

int __rtnl_link_register(struct rtnl_link_ops *ops)
{
	// Adds a kind to the list. ops itself is linked in, so it must stay valid until it is
	// unregistered. Names are unique: a second registration gets -EEXIST and changes nothing.
	ASSERT_RTNL();
	if (rtnl_link_kind_find(ops->kind))
		return -EEXIST;
	// A kind the core allocates for is removed the plain way unless it says otherwise.
	if ((ops->alloc || ops->setup) && !ops->dellink)
		ops->dellink = unregister_netdevice_queue;
	list_add_tail(&ops->list, &rtnl_link_kinds);
	return 0;
}

int rtnl_link_register(struct rtnl_link_ops *ops)
{
	// The attribute tables of a create request have fixed sizes; a kind with more attributes would
	// overrun them.
	if (WARN_ON(ops->maxtype > RTNL_KIND_MAXTYPE || ops->slave_maxtype > RTNL_SLAVE_MAXTYPE))
		return -EINVAL;
	rtnl_lock();
	int err = __rtnl_link_register(ops);
	rtnl_unlock();
	return err;
}

// Removes every device of the kind in every namespace, and then the kind. The caller holds RTNL
// and keeps the namespace list from changing, as rtnl_link_unregister does.
void __rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	struct net_namespace *net;

	ASSERT_RTNL();
	list_for_each_entry(net, &net_namespace_list, ns_list_link) {
		struct net_device *dev;
		LIST_HEAD(kill);

		list_for_each_entry(dev, &net->dev_list, ns_link) {
			if (dev->rtnl_link_ops == ops)
				ops->dellink(dev, &kill);
		}
		// One batch per namespace. dellink only queues the devices, which also keeps the list
		// stable while it is being walked.
		unregister_netdevice_many(&kill);
	}
	// Last, since the devices use the kind's hooks while they go.
	list_del(&ops->list);
}

// Whether some namespace still has devices on their way out; the namespace list cannot change meanwhile.
static bool rtnl_devices_unregistering(void)
{
	struct net_namespace *net;

	list_for_each_entry(net, &net_namespace_list, ns_list_link) {
		if (atomic_read(&net->unregistering_devices) > 0)
			return true;
	}
	return false;
}

void rtnl_link_unregister(struct rtnl_link_ops *ops)
{
	// No namespace comes or goes while the kind's devices are removed.
	down_write(&pernet_ops_rwsem);
	for (;;) {
		// The loop is left with RTNL held. If devices are still on their way out the lock is
		// dropped for the wait, and the check is made again under it, because more may have
		// started leaving in between.
		rtnl_lock();
		if (!rtnl_devices_unregistering())
			break;
		// The direct unlock, as this is only a pause in the locked section.
		__rtnl_unlock();
		wait_event(unreg_wait_queue, !rtnl_devices_unregistering());
	}
	__rtnl_link_unregister(ops);
	rtnl_unlock();
	up_write(&pernet_ops_rwsem);
}

// The family becomes visible to RCU readers at once, so its hooks must be ready before this call.
void rtnl_af_register(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_add_tail_rcu(&ops->list, &rtnl_af_families);
	rtnl_unlock();
}

// After it returns no reader can still be using ops, and the caller may free it or unload its
// code.
void rtnl_af_unregister(struct rtnl_af_ops *ops)
{
	rtnl_lock();
	list_del_rcu(&ops->list);
	rtnl_unlock();
	// Fills may still be walking past it.
	synchronize_rcu();
}

#define RTNL_MAX_QUEUES 4096

// Allocates a device of the given kind and applies the attributes that can be set directly on a
// device nobody sees yet. It is not registered here: the caller does that, or frees it. Failure is
// an ERR_PTR, never null.
struct net_device *rtnl_create_link(struct net_namespace *net, const char *ifname, unsigned char name_assign_type,
				    const struct rtnl_link_ops *ops, struct nlattr *tb[],
				    struct netlink_ext_ack *extack)
{
	// An explicit attribute wins, then the kind's own default, then 1.
	unsigned int num_tx = 1, num_rx = 1;

	if (tb[LA_NUM_TX_QUEUES])
		num_tx = rt_get_u32(tb[LA_NUM_TX_QUEUES]);
	else if (ops->get_num_tx_queues)
		num_tx = ops->get_num_tx_queues();
	if (tb[LA_NUM_RX_QUEUES])
		num_rx = rt_get_u32(tb[LA_NUM_RX_QUEUES]);
	else if (ops->get_num_rx_queues)
		num_rx = ops->get_num_rx_queues();
	if (num_tx < 1 || num_tx > RTNL_MAX_QUEUES) {
		nl_set_err_msg(extack, "Invalid number of transmit queues");
		return (struct net_device *)ERR_PTR(-EINVAL);
	}
	if (num_rx < 1 || num_rx > RTNL_MAX_QUEUES) {
		nl_set_err_msg(extack, "Invalid number of receive queues");
		return (struct net_device *)ERR_PTR(-EINVAL);
	}

	struct net_device *dev;
	// Kinds that build the device themselves may report a particular error or null; the plain
	// allocation reports null. Both nulls are handled together below.
	if (ops->alloc) {
		dev = ops->alloc(tb, ifname, name_assign_type, num_tx, num_rx);
		if (IS_ERR(dev))
			return dev;
	} else {
		dev = alloc_netdev_mqs((int)ops->priv_size, ifname, name_assign_type, ops->setup, num_tx, num_rx);
	}
	if (!dev)
		return (struct net_device *)ERR_PTR(-ENOMEM);

	// Can be done only now, because the address length and the limits to check against come with
	// the new device.
	int err = rtnl_validate_link_msg(dev, tb, extack);
	if (err < 0)
		goto fail;
	dev->nd_net = net;
	dev->rtnl_link_ops = ops;
	// Tells rtnl_configure_link that the device hasn't been announced yet.
	dev->link_init_state = 1;
	if (tb[LA_MTU]) {
		u32 mtu = rt_get_u32(tb[LA_MTU]);

		// Checked but not applied through the usual path, as there is no driver state or listener
		// to inform before registration.
		err = dev_validate_mtu(dev, (int)mtu, extack);
		if (err)
			goto fail;
		dev->mtu = mtu;
	}
	if (tb[LA_ADDRESS]) {
		dev_addr_set(dev, (const u8 *)nla_data(tb[LA_ADDRESS]));
		dev->addr_assign_type = ADDR_SET;
	}
	// Copies the attribute's own length; the policy caps it at MAX_ADDR_LEN.
	if (tb[LA_BROADCAST])
		memcpy(dev->broadcast, nla_data(tb[LA_BROADCAST]), nla_len(tb[LA_BROADCAST]));
	if (tb[LA_TXQLEN])
		dev->tx_queue_len = rt_get_u32(tb[LA_TXQLEN]);
	if (tb[LA_OPERSTATE])
		rtnl_set_operstate(dev, *(u8 *)nla_data(tb[LA_OPERSTATE]));
	if (tb[LA_LINKMODE])
		dev->link_mode = *(u8 *)nla_data(tb[LA_LINKMODE]);
	if (tb[LA_GROUP])
		dev_set_group(dev, (int)rt_get_u32(tb[LA_GROUP]));
	{
		int ignored = 0;

		// Forced, so that a given value is stored and carried over to the IPv4 limit even if it
		// equals the default. There is nothing to announce yet, so the status is thrown away.
		rtnl_set_segment_limits(dev, tb, &ignored, true);
	}
	return dev;
fail:
	free_netdev(dev);
	return (struct net_device *)ERR_PTR(err);
}

// Finishes a newly registered link: applies the requested flags and sends the first announcement.
// A null ifm leaves the flags alone. If the flags can't be set, link_init_state is untouched and
// nothing is announced.
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm, u32 portid,
			const struct nlmsghdr *nlh)
{
	// Saved before the change, so the notification can tell what differs.
	unsigned int old_flags = dev->flags;

	if (ifm && (ifm->ifi_flags || ifm->ifi_change)) {
		int err = __dev_change_flags(dev, rtnl_combine_flags(dev, ifm), nullptr);
		if (err < 0)
			return err;
	}
	if (dev->link_init_state == 1) {
		dev->link_init_state = 0;
		// The first announcement of a new link reports every flag as changed.
		__dev_notify_flags(dev, old_flags, ~0u, portid, nlh);
	} else {
		// Already announced once: only the bits that differ are reported, so going from 0x2 to 0x3
		// reports 0x1.
		__dev_notify_flags(dev, old_flags, dev->flags ^ old_flags, portid, nlh);
	}
	return 0;
}

// Deletes one link through its kind. Devices that have no kind, or whose kind has no delete hook,
// can't be removed this way. dellink may queue more than one device, and the batch takes them all,
// passing the requester on for the echo.
int rtnl_delete_link(struct net_device *dev, u32 portid, const struct nlmsghdr *nlh)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;
	LIST_HEAD(kill);

	if (!ops || !ops->dellink)
		return -EOPNOTSUPP;
	ops->dellink(dev, &kill);
	unregister_netdevice_many_notify(&kill, portid, nlh);
	return 0;
}

// The attribute tables of one create-or-change request, kept off the stack.
struct rtnl_newlink_tables {
	// Filled again on each pass through __rtnl_new_link.
	struct nlattr *tb[LA_MAX + 1];
	// The kind's own attributes, parsed by the kind's policy; handed to hooks only when the
	// request carried some.
	struct nlattr *data[RTNL_KIND_MAXTYPE + 1];
	// The same for the attributes of a port, parsed by the policy of the master's kind.
	struct nlattr *slave_data[RTNL_SLAVE_MAXTYPE + 1];
};
// 81 pointers of 8 bytes. A change in one of the limits shows up here and calls for another look
// at the allocation.
static_assert(sizeof(struct rtnl_newlink_tables) == 648);

// Applies one request to each member of a group. The first failure ends it, and members handled
// before that keep their changes.
static int rtnl_group_changelink(const struct sk_buff *skb, struct net_namespace *net, int group,
				 struct ifinfomsg *ifm, struct netlink_ext_ack *extack, struct nlattr **tb)
{
	struct net_device *dev, *aux;

	// The safe form of the walk is needed because a change can move the current device to another
	// namespace and so off this list.
	list_for_each_entry_safe(dev, aux, &net->dev_list, ns_link) {
		if (dev->group != group)
			continue;
		int err = rtnl_validate_link_msg(dev, tb, extack);
		if (err < 0)
			return err;
		err = rtnl_do_setlink(skb, dev, ifm, extack, tb, 0);
		if (err < 0)
			return err;
	}
	return 0;
}

// Creates, registers and announces a link. Until registration succeeds the device is simply freed
// on error; after that it must be unregistered. Both namespace references are dropped on the
// common way out.
static int rtnl_newlink_create(struct sk_buff *skb, struct ifinfomsg *ifm, const struct rtnl_link_ops *ops,
			       const struct nlmsghdr *nlh, struct nlattr **tb, struct nlattr **data,
			       struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *link_net = nullptr;
	unsigned char name_assign_type = NAME_USER;
	u32 portid = NL_CB(skb).portid;
	char ifname[IFNAMSIZ];
	int err;

	if (!ops->alloc && !ops->setup)
		return -EOPNOTSUPP;
	if (tb[LA_IFNAME]) {
		nla_strscpy(ifname, tb[LA_IFNAME], IFNAMSIZ);
	} else {
		// The format yields the kind's name followed by %d, \"dummy%d\" for a kind called dummy,
		// and the number is filled in when the name is allocated.
		snprintf(ifname, IFNAMSIZ, "%s%%d", ops->kind);
		name_assign_type = NAME_ENUM;
	}
	// Where the device will end up, with the right to administer it checked.
	struct net_namespace *dest_net = rtnl_get_dest_net_capable(skb, net, tb);
	if (IS_ERR(dest_net))
		return (int)PTR_ERR(dest_net);
	// The device may be built in one namespace and live in another. Its id is looked up as
	// dest_net knows it, and the requester needs administrator rights there as well.
	if (tb[LA_LINK_NETNSID]) {
		link_net = get_net_ns_by_id(dest_net, rt_get_s32(tb[LA_LINK_NETNSID]));
		if (!link_net) {
			nl_set_err_msg(extack, "Unknown network namespace id");
			err = -EINVAL;
			goto out;
		}
		err = -EPERM;
		if (!netlink_ns_capable(skb, link_net->owner_user_ns, CAP_NET_ADMIN))
			goto out;
	}
	{
		struct net_device *dev =
			rtnl_create_link(link_net ? link_net : dest_net, ifname, name_assign_type, ops, tb, extack);
		if (IS_ERR(dev)) {
			err = (int)PTR_ERR(dev);
			goto out;
		}
		// Zero leaves the choice of index to registration; negative values were refused earlier.
		dev->ifindex = ifm->ifi_index;
		// A kind with its own hook registers the device itself; for the rest the plain
		// registration is enough.
		if (ops->newlink)
			err = ops->newlink(link_net ? link_net : net, dev, tb, data, extack);
		else
			err = register_netdevice(dev);
		if (err < 0) {
			// Registration failed, so nobody else knows the device and it can be freed directly.
			free_netdev(dev);
			goto out;
		}
		err = rtnl_configure_link(dev, ifm, portid, nlh);
		if (err < 0)
			goto unregister;
		if (link_net) {
			// The name is passed again so the device arrives under the requested one.
			err = __dev_change_net_namespace(dev, dest_net, ifname, 0);
			if (err < 0)
				goto unregister;
		}
		// After the move, because the master's index refers to the destination namespace.
		if (tb[LA_MASTER]) {
			err = rtnl_set_master(dev, (int)rt_get_u32(tb[LA_MASTER]), extack);
			if (err)
				goto unregister;
		}
		goto out;
unregister:
		// A kind that set the device up through newlink must also take it down, since it may have
		// state or further devices attached to it.
		if (ops->newlink) {
			LIST_HEAD(kill);

			ops->dellink(dev, &kill);
			unregister_netdevice_many(&kill);
		} else {
			unregister_netdevice(dev);
		}
	}
out:
	if (link_net)
		net_release(link_net);
	net_release(dest_net);
	return err;
}

// Decides what a create request means: change an existing device, change a group, or create a new
// one. Parsing and the kinds' own validation come before any of these. tbs is scratch space that
// the caller owns.
static int __rtnl_new_link(struct sk_buff *skb, struct nlmsghdr *nlh, struct rtnl_newlink_tables *tbs,
			   struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr **tb = tbs->tb;
	struct nlattr *linkinfo[LI_MAX + 1];
	char kind[LA_KIND_LEN];
	int err;

// Reached again after a module was loaded. RTNL was dropped for that, so devices and kinds found
// earlier may be gone, and everything is derived from the message once more.
replay:
	err = rtnl_parse_link_req(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	err = rtnl_check_single_netns_attr(tb, extack);
	if (err < 0)
		return err;

	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	struct net_device *dev = nullptr;
	// Remembers that a device was named even if it wasn't found, which separates a missing device
	// from a request aimed at a group.
	bool link_specified = false;
	if (ifm->ifi_index < 0) {
		nl_set_err_msg(extack, "ifindex can't be negative");
		return -EINVAL;
	}
	if (ifm->ifi_index > 0 || tb[LA_IFNAME] || tb[LA_ALT_IFNAME]) {
		link_specified = true;
		dev = rtnl_request_dev(net, ifm, tb);
	}
	// The port-side attributes are understood by the kind of the master, not of the device itself.
	struct net_device *master = dev ? netdev_master_upper_dev_get(dev) : nullptr;
	const struct rtnl_link_ops *m_ops = master ? master->rtnl_link_ops : nullptr;

	// The later tests look at this table even when the request has no link information at all.
	memset(linkinfo, 0, sizeof(linkinfo));
	if (tb[LA_LINKINFO]) {
		err = __nla_parse(linkinfo, LI_MAX, (struct nlattr *)nla_data(tb[LA_LINKINFO]), nla_len(tb[LA_LINKINFO]),
				  rtnl_linkinfo_policy, NL_VALIDATE_LIBERAL, nullptr);
		if (err < 0)
			return err;
	}
	const struct rtnl_link_ops *ops = nullptr;
	kind[0] = '\0';
	if (linkinfo[LI_KIND]) {
		// An unknown name leaves ops null; that matters only if a device has to be created.
		nla_strscpy(kind, linkinfo[LI_KIND], sizeof(kind));
		ops = rtnl_link_kind_find(kind);
	}

	struct nlattr **data = nullptr;
	if (ops) {
		if (ops->maxtype > RTNL_KIND_MAXTYPE)
			return -EINVAL;
		// data stays null when the kind takes no attributes or the request has none, so hooks must
		// be prepared for null.
		if (ops->maxtype && linkinfo[LI_DATA]) {
			err = __nla_parse(tbs->data, (int)ops->maxtype, (struct nlattr *)nla_data(linkinfo[LI_DATA]),
					  nla_len(linkinfo[LI_DATA]), ops->policy, NL_VALIDATE_LIBERAL, extack);
			if (err < 0)
				return err;
			data = tbs->data;
		}
		// Runs without kind attributes too, so the kind can object to the general ones.
		if (ops->validate) {
			err = ops->validate(tb, data, extack);
			if (err < 0)
				return err;
		}
	}
	struct nlattr **slave_data = nullptr;
	if (m_ops) {
		if (m_ops->slave_maxtype > RTNL_SLAVE_MAXTYPE)
			return -EINVAL;
		if (m_ops->slave_maxtype && linkinfo[LI_SLAVE_DATA]) {
			err = __nla_parse(tbs->slave_data, (int)m_ops->slave_maxtype,
					  (struct nlattr *)nla_data(linkinfo[LI_SLAVE_DATA]),
					  nla_len(linkinfo[LI_SLAVE_DATA]), m_ops->slave_policy, NL_VALIDATE_LIBERAL,
					  extack);
			if (err < 0)
				return err;
			slave_data = tbs->slave_data;
		}
	}

	if (dev) {
		int status = 0;

		// The device exists: an exclusive create fails, and replacing one device by another is not
		// supported.
		if (nlh->nlmsg_flags & NLM_F_EXCL)
			return -EEXIST;
		if (nlh->nlmsg_flags & NLM_F_REPLACE)
			return -EOPNOTSUPP;
		err = rtnl_validate_link_msg(dev, tb, extack);
		if (err < 0)
			return err;
		if (linkinfo[LI_DATA]) {
			// A device can't change its kind, so the data must be meant for the one it already
			// has.
			if (!ops || ops != dev->rtnl_link_ops || !ops->changelink)
				return -EOPNOTSUPP;
			err = ops->changelink(dev, tb, data, extack);
			if (err < 0)
				return err;
			status |= SETLINK_NOTIFY;
		}
		if (linkinfo[LI_SLAVE_DATA]) {
			if (!m_ops || !m_ops->slave_changelink)
				return -EOPNOTSUPP;
			err = m_ops->slave_changelink(master, dev, tb, slave_data, extack);
			if (err < 0)
				return err;
			status |= SETLINK_NOTIFY;
		}
		// The status carries the kind-specific changes made above, so they are announced even if
		// nothing else changes or a later step fails.
		return rtnl_do_setlink(skb, dev, ifm, extack, tb, status);
	}

	if (!(nlh->nlmsg_flags & NLM_F_CREATE)) {
		// Without a device to change, only a group can be.
		if (link_specified || !tb[LA_GROUP])
			return -ENODEV;
		// The group number selects the devices; the other attributes are applied to each of them.
		return rtnl_group_changelink(skb, net, (int)rt_get_u32(tb[LA_GROUP]), ifm, extack, tb);
	}
	// These can be applied to an existing device only.
	if (tb[LA_MAP] || tb[LA_PROTINFO])
		return -EOPNOTSUPP;
	if (!ops) {
		if (kind[0]) {
			// The kind's module may register it; the request starts over either way.
			__rtnl_unlock();
			request_module("rtnl-link-%s", kind);
			rtnl_lock();
			// Starts over only if the kind really appeared. Otherwise loading failed, and trying
			// again would loop forever.
			if (rtnl_link_kind_find(kind))
				goto replay;
		}
		nl_set_err_msg(extack, "Unknown device type");
		return -EOPNOTSUPP;
	}
	return rtnl_newlink_create(skb, ifm, ops, nlh, tb, data, extack);
}

// Owns the attribute tables for the duration of the request; every exit from the inner function
// comes back here to free them.
int rtnl_new_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct rtnl_newlink_tables *tbs = (struct rtnl_newlink_tables *)kmalloc(sizeof(*tbs), GFP_KERNEL);

	if (!tbs)
		return -ENOMEM;
	int err = __rtnl_new_link(skb, nlh, tbs, extack);
	kfree(tbs);
	return err;
}

// Deletes all members of a group in one batch. The first pass only checks, and RTNL keeps the list
// from changing before the second.
static int rtnl_group_dellink(struct net_namespace *net, int group)
{
	struct net_device *dev, *aux;
	bool found = false;
	LIST_HEAD(kill);

	// Group 0 can't be deleted as a whole.
	if (!group)
		return -EPERM;
	// Either every member of the group goes or none does.
	list_for_each_entry(dev, &net->dev_list, ns_link) {
		if (dev->group != group)
			continue;
		if (!dev->rtnl_link_ops || !dev->rtnl_link_ops->dellink)
			return -EOPNOTSUPP;
		found = true;
	}
	if (!found)
		return -ENODEV;
	// dellink only queues, but it may also take the device off the list being walked, so the next
	// one is fetched in advance.
	list_for_each_entry_safe(dev, aux, &net->dev_list, ns_link) {
		if (dev->group == group)
			dev->rtnl_link_ops->dellink(dev, &kill);
	}
	unregister_netdevice_many(&kill);
	return 0;
}

// Deletes one named link or, if none is named, a whole group; a name therefore wins over a group.
// The target may be in another namespace the requester may administer.
int rtnl_del_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *tgt_net = sock_net(skb->sk);
	struct nlattr *tb[LA_MAX + 1];
	int netnsid = -1;

	int err = rtnl_parse_link_req(tb, nlh, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (tb[LA_NETNS_PID] || tb[LA_NETNS_FD]) {
		nl_set_err_msg(extack, "specified netns attribute not supported");
		return -EOPNOTSUPP;
	}
	if (tb[LA_TARGET_NETNSID]) {
		netnsid = rt_get_s32(tb[LA_TARGET_NETNSID]);
		tgt_net = rtnl_get_net_ns_capable(NL_CB(skb).sk, netnsid);
		if (IS_ERR(tgt_net))
			return (int)PTR_ERR(tgt_net);
	}
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index > 0 || tb[LA_IFNAME] || tb[LA_ALT_IFNAME]) {
		struct net_device *dev = rtnl_request_dev(tgt_net, ifm, tb);

		// No device found is reported here rather than returned at once, so the reference to the
		// namespace is still dropped below.
		err = dev ? rtnl_delete_link(dev, NL_CB(skb).portid, nlh) : -ENODEV;
	} else if (tb[LA_GROUP]) {
		err = rtnl_group_dellink(tgt_net, (int)rt_get_u32(tb[LA_GROUP]));
	} else {
		err = -EINVAL;
	}
	if (netnsid >= 0)
		net_release(tgt_net);
	return err;
}

// The alternative-name list's size in a link message: a nest of 128-byte names.
#define RTNL_PROP_LIST_MAX 65534

// Zero without alternative names; otherwise 132 bytes for each plus 4 for the nest, so two names
// make 268.
static size_t rtnl_prop_list_size(const struct net_device *dev)
{
	struct dev_name_entry *alt;
	size_t size = 0;

	if (!dev->name_entry)
		return 0;
	list_for_each_entry(alt, &dev->name_entry->alt_link, alt_link)
		size += nla_total_size(LA_ALTNAME_SIZE);
	return size ? size + nla_total_size(0) : 0;
}

// Adds or removes alternative names, depending on the message type. Names are handled one at a
// time and an error stops the loop, leaving the earlier ones in effect.
int rtnl_linkprop_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	bool add = nlh->nlmsg_type == RTM_LINKPROP_NEW;
	struct nlattr *tb[LA_MAX + 1];
	bool changed = false;
	struct nlattr *attr;
	int rem;

	int err = rtnl_parse_link_req(tb, nlh, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	if (tb[LA_NETNS_PID] || tb[LA_NETNS_FD]) {
		nl_set_err_msg(extack, "specified netns attribute not supported");
		return -EOPNOTSUPP;
	}
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_index <= 0 && !tb[LA_IFNAME] && !tb[LA_ALT_IFNAME])
		return -EINVAL;
	struct net_device *dev = rtnl_request_dev(net, ifm, tb);
	if (!dev)
		return -ENODEV;
	if (!tb[LA_PROP_LIST])
		return 0;
	nla_for_each_nested(attr, tb[LA_PROP_LIST], rem) {
		if (nla_type(attr) != LA_ALT_IFNAME)
			continue;
		// The outer parse doesn't look inside the nest, so each name is checked here against the
		// link policy for its length.
		err = __nla_validate(attr, attr->nla_len, LA_MAX, rtnl_link_policy, NL_VALIDATE_STRICT, extack);
		if (err)
			return err;
		char *name = nla_strdup(attr, GFP_KERNEL);
		if (!name)
			return -ENOMEM;
		if (add) {
			size_t size = rtnl_prop_list_size(dev);

			// The nest's length has to fit in 16 bits. 496 names make 496 × 132 + 4 = 65476 and
			// still fit; the 497th would make 65608 and is refused.
			if (size && size + nla_total_size(LA_ALTNAME_SIZE) > RTNL_PROP_LIST_MAX) {
				nl_set_err_msg_attr(extack, attr, nullptr, "effective property list too long");
				kfree(name);
				return -EINVAL;
			}
			// The name entry keeps the copy.
			err = netdev_name_node_alt_create(dev, name);
			if (err) {
				kfree(name);
				return err;
			}
		} else {
			// Removal only compares the copy, so it is freed here whether or not the name was
			// found.
			err = netdev_name_node_alt_destroy(dev, name);
			kfree(name);
			if (err)
				return err;
		}
		changed = true;
	}
	if (changed)
		netdev_state_change(dev);
	return 0;
}

/* ---- Link statistics messages ---- */

static constexpr auto rtnl_stats_req_policy = [] {
	// The checks for the attributes of a statistics request. The switch for hardware counters is a
	// byte that may be just 0 or 1.
	struct {
		struct nla_policy p[STATS_REQ_MAX + 1];
	} t = {};
	t.p[STATS_GET_FILTERS] = nla_pol(NLA_NESTED);
	t.p[STATS_SET_L3_STATS] = nla_pol(NLA_U8);
	t.p[STATS_SET_L3_STATS].validation_type = NLA_VALIDATE_MAX;
	t.p[STATS_SET_L3_STATS].min = 0;
	t.p[STATS_SET_L3_STATS].max = 1;
	return t;
}();

// Only the offload statistics take a sub-mask, of their three attributes.
static constexpr auto rtnl_stats_filter_policy = [] {
	struct {
		struct nla_policy p[SA_MAX + 1];
	} t = {};
	// Starts by refusing every attribute, so a new one takes no sub-mask until it is given a rule
	// here.
	for (int i = 1; i <= SA_MAX; i++)
		t.p[i] = nla_pol(NLA_REJECT);
	t.p[SA_LINK_OFFLOAD_XSTATS] = nla_pol(NLA_U32);
	t.p[SA_LINK_OFFLOAD_XSTATS].validation_type = NLA_VALIDATE_MASK;
	t.p[SA_LINK_OFFLOAD_XSTATS].mask = 0xf;
	return t;
}();

#define RTNL_STATS_HDRLEN ((int)sizeof(struct if_stats_msg))

// Checks the header shared by the get, dump and set requests. The length is checked for everybody;
// the contents only for sockets that asked for strictness.
static int rtnl_valid_stats_req(const struct nlmsghdr *nlh, bool strict, bool is_dump, struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(RTNL_STATS_HDRLEN)) {
		nl_set_err_msg(extack, "Invalid header for stats dump");
		return -EINVAL;
	}
	if (!strict)
		return 0;
	const struct if_stats_msg *ifsm = (const struct if_stats_msg *)nlmsg_data(nlh);
	// A get names its device by index, while a dump covers all of them and must leave it 0.
	if (ifsm->pad1 || ifsm->pad2 || (is_dump && ifsm->ifindex)) {
		nl_set_err_msg(extack, "Invalid values in header for stats dump request");
		return -EINVAL;
	}
	// Bits above the last known attribute ask for statistics that don't exist.
	if (ifsm->filter_mask >= SA_FILTER_BIT(SA_MAX + 1)) {
		nl_set_err_msg(extack, "Invalid stats requested through filter mask");
		return -EINVAL;
	}
	return 0;
}

// Prepares the masks for a statistics message: slot 0 holds the attributes wanted, and slot n the
// parts wanted of attribute n.
static int rtnl_stats_parse_filters(const struct nlmsghdr *nlh, u32 filter_mask,
				    struct rtnl_stats_filters *filters, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[STATS_REQ_MAX + 1];
	struct nlattr *fa[SA_MAX + 1];

	filters->mask[0] = filter_mask;
	// Everything of an attribute is wanted unless the request narrows it.
	for (int i = 1; i <= SA_MAX; i++)
		filters->mask[i] = ~0u;
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(RTNL_STATS_HDRLEN)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = __nla_parse(tb, STATS_REQ_MAX, nlmsg_attrdata(nlh, RTNL_STATS_HDRLEN),
			      nlmsg_attrlen(nlh, RTNL_STATS_HDRLEN), rtnl_stats_req_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	struct nlattr *nest = tb[STATS_GET_FILTERS];
	if (!nest)
		return 0;
	if (!(nest->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, nest, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	err = __nla_parse(fa, SA_MAX, (struct nlattr *)nla_data(nest), nla_len(nest), rtnl_stats_filter_policy.p,
			  NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	for (int at = 1; at <= SA_MAX; at++) {
		if (!fa[at])
			continue;
		// Narrowing an attribute that wasn't asked for is most likely a mistake in the request, so
		// it is reported.
		if (!(filter_mask & SA_FILTER_BIT(at))) {
			nl_set_err_msg_attr(extack, fa[at], nullptr, "Filtered attribute not enabled in filter_mask");
			return -EINVAL;
		}
		filters->mask[at] = rt_get_u32(fa[at]);
	}
	return 0;
}

// The driver must have both hooks and say yes for this particular set. rtnl_offload_xstats_fill
// calls the second hook untested after this.
static bool rtnl_offload_cpu_hit_supported(const struct net_device *dev)
{
	const struct net_device_ops *ops = rtnl_dev_ops(dev);

	return ops->ndo_offload_stats_supported &&
	       ops->ndo_get_offload_stats && ops->ndo_offload_stats_supported(dev, OX_CPU_HIT);
}

// The size of the offload part, mirroring rtnl_offload_xstats_fill. A selected set that the device
// can't supply is still allowed 4 bytes.
static size_t rtnl_offload_xstats_size(const struct net_device *dev, u32 off_mask)
{
	size_t size = 0;

	if (off_mask & SA_FILTER_BIT(OX_CPU_HIT))
		size += rtnl_offload_cpu_hit_supported(dev) ? 204 : 4;
	// Two nest headers of 4 bytes and two u8 attributes of 8 each: 24.
	if (off_mask & SA_FILTER_BIT(OX_HW_S_INFO))
		size += 24;
	if (off_mask & SA_FILTER_BIT(OX_L3_STATS))
		size += netdev_offload_xstats_enabled(dev, OFFLOAD_XSTATS_L3) ? 76 : 4;
	// The last 4 bytes are the header of the nest around everything; with nothing selected there
	// is none.
	return size ? size + 4 : 0;
}

// Must cover whatever rtnl_fill_stats writes for the same filters, part by part. A single-device
// request that overflows its buffer triggers a warning there.
static size_t rtnl_stats_msg_size(const struct net_device *dev, const struct rtnl_stats_filters *filters)
{
	u32 mask = filters->mask[0];
	size_t size = NLMSG_ALIGN(RTNL_STATS_HDRLEN);

	if (mask & SA_FILTER_BIT(SA_LINK_64))
		size += 204;
	if (mask & SA_FILTER_BIT(SA_LINK_XSTATS)) {
		const struct rtnl_link_ops *ops = dev->rtnl_link_ops;

		if (ops && ops->get_linkxstats_size)
			size += ops->get_linkxstats_size(dev, SA_LINK_XSTATS) + 8;
	}
	if (mask & SA_FILTER_BIT(SA_LINK_XSTATS_SLAVE)) {
		// Port statistics come from the master's kind, so a device without a master needs no room
		// for them.
		struct net_device *master = netdev_master_upper_dev_get((struct net_device *)dev);
		const struct rtnl_link_ops *ops = master ? master->rtnl_link_ops : nullptr;

		if (ops && ops->get_linkxstats_size)
			size += ops->get_linkxstats_size(dev, SA_LINK_XSTATS_SLAVE) + 8;
	}
	if (mask & SA_FILTER_BIT(SA_LINK_OFFLOAD_XSTATS))
		size += rtnl_offload_xstats_size(dev, filters->mask[SA_LINK_OFFLOAD_XSTATS]);
	if (mask & SA_FILTER_BIT(SA_AF_SPEC)) {
		const struct rtnl_af_ops *af;

		size += 4;
		rcu_read_lock();
		list_for_each_entry_rcu(af, &rtnl_af_families, list) {
			if (af->get_stats_af_size)
				size += af->get_stats_af_size(dev) + 8;
		}
		rcu_read_unlock();
	}
	return size;
}

// The offload statistics the sub-mask selects; *prividx is the attribute in progress. -ENODATA: nothing written.
static int rtnl_offload_xstats_fill(struct sk_buff *skb, struct net_device *dev, int *prividx, u32 off_mask,
				    struct netlink_ext_ack *extack)
{
	bool have_data = false;
	int err;

	// A set is skipped when its number lies below the saved position, because an earlier buffer
	// already carried it. The position is advanced before writing, so running out of room in a set
	// brings the next call back to that set.
	if ((off_mask & SA_FILTER_BIT(OX_CPU_HIT)) && *prividx <= OX_CPU_HIT && rtnl_offload_cpu_hit_supported(dev)) {
		*prividx = OX_CPU_HIT;
		struct nlattr *attr = nla_reserve_64bit(skb, OX_CPU_HIT, sizeof(struct rtnl_link_stats64), OX_UNSPEC);
		if (!attr)
			return -EMSGSIZE;
		// The driver fills the reserved space in place and may not know every counter; those it
		// leaves alone read as 0.
		memset(nla_data(attr), 0, sizeof(struct rtnl_link_stats64));
		err = dev->device_ops->ndo_get_offload_stats(OX_CPU_HIT, dev, nla_data(attr));
		// The driver had nothing after all: the reserved attribute is cut off again and the other
		// sets still get their turn.
		if (err == -ENODATA)
			nlmsg_trim(skb, attr);
		else if (err)
			return err;
		else
			have_data = true;
	}
	if ((off_mask & SA_FILTER_BIT(OX_HW_S_INFO)) && *prividx <= OX_HW_S_INFO) {
		bool used = false;

		*prividx = OX_HW_S_INFO;
		struct nlattr *info = nla_open_nest(skb, OX_HW_S_INFO);
		if (!info)
			return -EMSGSIZE;
		struct nlattr *l3 = nla_open_nest(skb, OX_L3_STATS);
		if (!l3)
			goto info_full;
		{
			bool enabled = netdev_offload_xstats_enabled(dev, OFFLOAD_XSTATS_L3);

			if (enabled) {
				// With no place for counters this only asks whether hardware is really counting,
				// which is then reported next to whether counting was requested.
				err = netdev_offload_xstats_get(dev, OFFLOAD_XSTATS_L3, nullptr, &used, extack);
				if (err) {
					nla_drop_nest(skb, info);
					return err;
				}
			}
			if (nla_put_u8(skb, OX_INFO_REQUEST, enabled) || nla_put_u8(skb, OX_INFO_USED, used))
				goto info_full;
		}
		nla_close_nest(skb, l3);
		nla_close_nest(skb, info);
		have_data = true;
		// Jumps over the cleanup, which shares this block.
		goto info_done;
info_full:
		nla_drop_nest(skb, info);
		return -EMSGSIZE;
	}
info_done:
	if ((off_mask & SA_FILTER_BIT(OX_L3_STATS)) && *prividx <= OX_L3_STATS) {
		*prividx = OX_L3_STATS;
		if (netdev_offload_xstats_enabled(dev, OFFLOAD_XSTATS_L3)) {
			struct hw_stats64 stats;
			bool used = false;

			// Left out altogether while counting is off, so a reader doesn't mistake zeros for a
			// measurement.
			err = netdev_offload_xstats_get(dev, OFFLOAD_XSTATS_L3, &stats, &used, extack);
			if (err)
				return err;
			if (nla_put_64bit(skb, OX_L3_STATS, sizeof(stats), &stats, OX_UNSPEC))
				return -EMSGSIZE;
			have_data = true;
		}
	}
	if (!have_data)
		return -ENODATA;
	*prividx = 0;
	return 0;
}

// A kind's extended statistics (the device's own, or its master's for the port) in an unflagged nest.
static int rtnl_fill_linkxstats(struct sk_buff *skb, struct net_device *dev, const struct rtnl_link_ops *ops,
				int attr, int *idxattr, int *prividx)
{
	// A kind without such statistics is no error; the attribute is just missing and the cursor
	// stays put.
	if (!ops || !ops->fill_linkxstats)
		return 0;
	*idxattr = attr;
	struct nlattr *nest = nla_open_plain_nest(skb, attr);
	if (!nest)
		return -EMSGSIZE;
	// The hook keeps its own position in *prividx and continues from there when it is called again
	// after a full buffer.
	int err = ops->fill_linkxstats(skb, dev, prividx, attr);
	// Closed even on failure: a dump keeps what was written and resumes inside.
	nla_close_nest(skb, nest);
	if (err)
		return err;
	*idxattr = 0;
	return 0;
}

// Writes one device's statistics. *idxattr and *prividx form a cursor: the attribute in progress
// and the place within it, both 0 at the start of a device. On a full buffer they are left where
// the writing stopped, and a dump passes them in again to continue. The caller holds RTNL.
int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev, u32 pid, u32 seq, unsigned int flags,
		    const struct rtnl_stats_filters *filters, int *idxattr, int *prividx,
		    struct netlink_ext_ack *extack)
{
	u32 mask = filters->mask[0];
	// Compared at the end to see whether this call made any progress inside an attribute.
	int s_prividx = *prividx;
	int err = -EMSGSIZE;

	ASSERT_RTNL();
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_STATS_NEW, RTNL_STATS_HDRLEN, (int)flags);
	if (!nlh)
		return -EMSGSIZE;
	struct if_stats_msg *ifsm = (struct if_stats_msg *)nlmsg_data(nlh);
	ifsm->family = 0;
	ifsm->pad1 = 0;
	ifsm->pad2 = 0;
	ifsm->ifindex = (u32)dev->ifindex;
	ifsm->filter_mask = mask;

	// The attribute a dump resumes in comes first; those before it were sent already.
	auto wanted = [&](int attr) { return (mask & SA_FILTER_BIT(attr)) && (!*idxattr || *idxattr == attr); };

	if (wanted(SA_LINK_64)) {
		struct nlattr *attr = nla_reserve_64bit(skb, SA_LINK_64, sizeof(struct rtnl_link_stats64), SA_UNSPEC);
		if (!attr)
			goto fail;
		struct rtnl_link_stats64 stats;
		dev_get_stats(dev, &stats);
		memcpy(nla_data(attr), &stats, sizeof(stats));
	}
	if (wanted(SA_LINK_XSTATS)) {
		err = rtnl_fill_linkxstats(skb, dev, dev->rtnl_link_ops, SA_LINK_XSTATS, idxattr, prividx);
		if (err)
			goto fail;
	}
	if (wanted(SA_LINK_XSTATS_SLAVE)) {
		struct net_device *master = netdev_master_upper_dev_get(dev);

		err = rtnl_fill_linkxstats(skb, dev, master ? master->rtnl_link_ops : nullptr, SA_LINK_XSTATS_SLAVE,
					   idxattr, prividx);
		if (err)
			goto fail;
	}
	if (wanted(SA_LINK_OFFLOAD_XSTATS)) {
		*idxattr = SA_LINK_OFFLOAD_XSTATS;
		struct nlattr *nest = nla_open_plain_nest(skb, SA_LINK_OFFLOAD_XSTATS);
		err = -EMSGSIZE;
		if (!nest)
			goto fail;
		err = rtnl_offload_xstats_fill(skb, dev, prividx, filters->mask[SA_LINK_OFFLOAD_XSTATS], extack);
		// Nothing to report is not a failure: the empty nest goes and the message continues.
		if (err == -ENODATA) {
			nla_drop_nest(skb, nest);
		} else {
			// Closed even if the fill stopped halfway, so that the part already written is a valid
			// nest in a message that is kept.
			nla_close_nest(skb, nest);
			if (err)
				goto fail;
		}
		*idxattr = 0;
	}
	if (wanted(SA_AF_SPEC)) {
		const struct rtnl_af_ops *af;

		*idxattr = SA_AF_SPEC;
		struct nlattr *nest = nla_open_plain_nest(skb, SA_AF_SPEC);
		err = -EMSGSIZE;
		if (!nest)
			goto fail;
		rcu_read_lock();
		list_for_each_entry_rcu(af, &rtnl_af_families, list) {
			if (!af->fill_stats_af)
				continue;
			struct nlattr *fam = nla_open_plain_nest(skb, af->family);
			// Also the result when the family's nest could not be opened.
			err = -EMSGSIZE;
			if (fam)
				err = af->fill_stats_af(skb, dev);
			if (err == -ENODATA) {
				nla_drop_nest(skb, fam);
				continue;
			}
			// Families have no saved position: if the buffer is full, a dump does this whole
			// attribute again in the next one.
			if (err) {
				rcu_read_unlock();
				goto fail;
			}
			nla_close_nest(skb, fam);
		}
		rcu_read_unlock();
		nla_close_nest(skb, nest);
		*idxattr = 0;
	}
	nlmsg_end(skb, nlh);
	return 0;
fail:
	// A dump keeps a message that got partway into an attribute: it resumes there.
	if (flags && s_prividx != *prividx)
		nlmsg_end(skb, nlh);
	else
		nlmsg_cancel(skb, nlh);
	return err;
}

// Answers a request for one device's statistics. The reply has to fit in a single message, so the
// cursor is thrown away afterwards.
int rtnl_stats_get_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct rtnl_stats_filters filters;

	int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
	if (err)
		return err;
	const struct if_stats_msg *ifsm = (const struct if_stats_msg *)nlmsg_data(nlh);
	if (!ifsm->ifindex)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	if (!dev)
		return -ENODEV;
	// An empty selection would give an empty answer, so it is taken as a mistake.
	if (!ifsm->filter_mask) {
		nl_set_err_msg(extack, "Filter mask must be set for stats get");
		return -EINVAL;
	}
	err = rtnl_stats_parse_filters(nlh, ifsm->filter_mask, &filters, extack);
	if (err)
		return err;
	struct sk_buff *nskb = nlmsg_new(rtnl_stats_msg_size(dev, &filters), GFP_KERNEL);
	if (!nskb)
		return -ENOBUFS;
	int idxattr = 0, prividx = 0;
	// Flags of 0 mark this as not being a dump, so a partial message is removed and not kept.
	err = rtnl_fill_stats(nskb, dev, NL_CB(skb).portid, nlh->nlmsg_seq, 0, &filters, &idxattr, &prividx, extack);
	if (err < 0) {
		// The size estimate fell short of what the fill writes.
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(nskb);
		return err;
	}
	return rtnl_unicast(nskb, net, NL_CB(skb).portid);
}

// Dumps the statistics of all devices. words[0] and words[1] hold the bucket and the place in it,
// as in the link dump; words[2] and words[3] hold the cursor inside the device where the last
// buffer ended.
int rtnl_stats_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct netlink_ext_ack *extack = cb->extack;
	const struct nlmsghdr *req = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	struct rtnl_stats_filters filters;
	long h = cb->words[0], s_idx = cb->words[1], idx = 0;
	int idxattr = (int)cb->words[2], prividx = (int)cb->words[3];

	int err = rtnl_valid_stats_req(req, cb->strict_check, true, extack);
	if (err)
		return err;
	const struct if_stats_msg *ifsm = (const struct if_stats_msg *)nlmsg_data(req);
	if (!ifsm->filter_mask) {
		nl_set_err_msg(extack, "Filter mask must be set for stats dump");
		return -EINVAL;
	}
	err = rtnl_stats_parse_filters(req, ifsm->filter_mask, &filters, extack);
	if (err)
		return err;
	// Set before the walk, because each message is checked against it as soon as it is written.
	cb->seq = net->dev_list_seq;
	for (; h < NETDEV_INDEX_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry(dev, &net->dev_index_hash[h], index_link) {
			if (idx < s_idx) {
				idx++;
				continue;
			}
			struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
			err = rtnl_fill_stats(skb, dev, NL_CB(cb->request).portid, req->nlmsg_seq, NLM_F_MULTI_MSG,
					      &filters, &idxattr, &prividx, extack);
			// A device whose statistics fit no buffer at all.
			WARN_ON(err == -EMSGSIZE && !skb->len);
			// The place still points at this device and the cursor into it, so the next call
			// continues exactly there.
			if (err)
				goto out;
			// The cursor belonged to the resumed device only; the next one is written from its
			// beginning.
			idxattr = prividx = 0;
			nl_dump_mark_changed(cb, mark);
			idx++;
		}
	}
out:
	cb->words[0] = h;
	cb->words[1] = idx;
	cb->words[2] = idxattr;
	cb->words[3] = prividx;
	// Once the walk is complete the next call adds nothing, and the resulting 0 ends the dump.
	return (int)skb->len;
}

// Switches the hardware's layer-3 counters on or off for one device. The filter mask has no
// meaning here and must be 0.
int rtnl_stats_set_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[STATS_REQ_MAX + 1];

	int err = rtnl_valid_stats_req(nlh, netlink_strict_get_check(skb), false, extack);
	if (err)
		return err;
	const struct if_stats_msg *ifsm = (const struct if_stats_msg *)nlmsg_data(nlh);
	if (ifsm->family) {
		nl_set_err_msg(extack, "Address family should be AF_UNSPEC");
		return -EINVAL;
	}
	if (!ifsm->ifindex)
		return -EINVAL;
	struct net_device *dev = __dev_get_by_index(net, (int)ifsm->ifindex);
	if (!dev)
		return -ENODEV;
	if (ifsm->filter_mask) {
		nl_set_err_msg(extack, "Filter mask must be 0 for stats set");
		return -EINVAL;
	}
	err = __nla_parse(tb, STATS_REQ_MAX, nlmsg_attrdata(nlh, RTNL_STATS_HDRLEN), nlmsg_attrlen(nlh, RTNL_STATS_HDRLEN),
			  rtnl_stats_req_policy.p, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	// The policy has already limited the byte to 0 or 1.
	if (tb[STATS_SET_L3_STATS]) {
		if (*(u8 *)nla_data(tb[STATS_SET_L3_STATS]))
			err = netdev_offload_xstats_enable(dev, OFFLOAD_XSTATS_L3, extack);
		else
			err = netdev_offload_xstats_disable(dev, OFFLOAD_XSTATS_L3);
		// Already in that state: nothing changed, nobody is told.
		if (err == -EALREADY)
			return 0;
		if (err)
			return err;
		// Sent only after a real change.
		rtnl_offload_xstats_notify(dev);
	}
	return 0;
}

// Tells the statistics group whether layer-3 counting is now requested and in use. Only that part
// is selected, not the counters themselves. The caller holds RTNL, as the fill demands.
void rtnl_offload_xstats_notify(struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct rtnl_stats_filters filters = {};
	int idxattr = 0, prividx = 0;
	int err = -ENOBUFS;

	ASSERT_RTNL();
	filters.mask[0] = SA_FILTER_BIT(SA_LINK_OFFLOAD_XSTATS);
	// Narrows the attribute to the status set; a zeroed sub-mask would select nothing at all.
	filters.mask[SA_LINK_OFFLOAD_XSTATS] = SA_FILTER_BIT(OX_HW_S_INFO);
	struct sk_buff *skb = nlmsg_new(rtnl_stats_msg_size(dev, &filters), GFP_KERNEL);
	if (!skb)
		goto errout;
	err = rtnl_fill_stats(skb, dev, 0, 0, 0, &filters, &idxattr, &prividx, nullptr);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_STATS, nullptr, GFP_KERNEL);
	return;
// A lost notification is reported to the listeners as an error on their sockets, as nobody else
// would hear of it.
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_STATS, err);
}

/* ---- The per-namespace routing socket ---- */

static void rtnetlink_rcv(struct sk_buff *skb) { netlink_rcv_skb(skb, rtnl_dispatch); }

// The two highest routing groups carry data only administrators may see.
static int rtnl_bind_check(struct net_namespace *net, int group)
{
	if ((group == 30 || group == 31) && !ns_capable(net->owner_user_ns, CAP_NET_ADMIN))
		return -EPERM;
	return 0;
}

static int rtnl_net_init(struct net_namespace *net)
{
	// One socket per namespace, so requests and notifications stay within it. Notifications may be
	// received without privilege; the groups that need it are singled out in rtnl_bind_check.
	struct netlink_kernel_cfg cfg = {};

	cfg.groups = RTNL_GROUPS;
	cfg.flags = NL_CFG_UNPRIV_RECV;
	cfg.input = rtnetlink_rcv;
	// Sharing the mutex makes dumps exclude configuration changes, and the fill functions assert
	// it.
	cfg.cb_mutex = &rtnl_mutex;
	cfg.bind = rtnl_bind_check;
	struct sock *sk = netlink_kernel_create(net, NETLINK_ROUTE_PROTO, &cfg);
	if (!sk)
		return -ENOMEM;
	net->rtnl_sock = sk;
	return 0;
}

static void rtnl_net_exit(struct net_namespace *net)
{
	netlink_kernel_release(net->rtnl_sock);
	// Cleared so that a late notification finds no socket and drops its message, as rtnl_notify
	// and rtnl_set_sk_err test for.
	net->rtnl_sock = nullptr;
}

// Forwarding-database messages (family 7): to a port's bridge master and/or
// the device itself, with the default for plain Ethernet devices over their
// address lists.

// Enough for the neighbour header, the address and a VLAN attribute.
#define FDB_MSG_PAYLOAD (NLMSG_ALIGN(sizeof(struct neigh_msghdr)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(2))
#define FDB_ETHER_TYPE 1

// For a delete by criteria only the criteria are allowed: VLAN, port index and the two masks. An
// address, which belongs to an ordinary delete, is refused.
static constexpr auto fdb_bulk_del_policy_table = [] {
	struct {
		struct nla_policy p[NA_MAX + 1];
	} t = {};
	for (auto &p : t.p)
		p.type = NLA_REJECT;
	t.p[NA_UNSPEC].type = NLA_UNSPEC;
	t.p[NA_VLAN] = nla_pol(NLA_U16);
	t.p[NA_IFINDEX] = la_pol_min(NLA_S32, 1);
	t.p[NA_STATE_MASK] = nla_pol(NLA_U16);
	t.p[NA_FLAGS_MASK] = nla_pol(NLA_U8);
	return t;
}();
// A plain copy of the table, spelled out for indices 0 to 17; it has to be extended when the
// attributes grow.
static const struct nla_policy fdb_bulk_del_policy[NA_MAX + 1] = {
#define FP(i) fdb_bulk_del_policy_table.p[i]
	FP(0), FP(1), FP(2), FP(3), FP(4), FP(5), FP(6), FP(7), FP(8),
	FP(9), FP(10), FP(11), FP(12), FP(13), FP(14), FP(15), FP(16), FP(17),
#undef FP
};

// Accepts null, so a lookup's result can be passed in directly.
static bool netif_is_bridge_port(const struct net_device *dev)
{
	return dev && (dev->priv_flags & PRIV_BRIDGE_PORT);
}

// 01:80:c2:00:00:0X: link-local group addresses, kept on the unicast list.
static bool fdb_link_local(const u8 *addr)
{
	static const u8 base[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
	// The first five bytes must match and the upper half of the sixth be zero: 01:80:c2:00:00:0e
	// qualifies, 01:80:c2:00:00:10 doesn't.
	return !memcmp(addr, base, 5) && (addr[5] & 0xf0) == 0;
}

// Appends one forwarding entry as a neighbour message, or leaves skb unchanged and returns
// -EMSGSIZE. The address must have dev->addr_len bytes. A vid of 0 means no VLAN, and the
// attribute is left out.
int rtnl_fdb_fill(struct sk_buff *skb, struct net_device *dev, const u8 *addr, u16 vid, u32 portid, u32 seq,
		  int type, unsigned int flags, int nlflags, u16 ndm_state)
{
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct neigh_msghdr), nlflags);

	if (!nlh)
		return -EMSGSIZE;
	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	ndm->ndm_family = RTNL_FAMILY_BRIDGE;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = (u8)flags;
	ndm->ndm_type = 0;
	ndm->ndm_ifindex = dev->ifindex;
	ndm->ndm_state = ndm_state;
	if (nla_put(skb, NA_LLADDR, dev->addr_len, addr) || (vid && nla_put_u16(skb, NA_VLAN, vid))) {
		nlmsg_cancel(skb, nlh);
		return -EMSGSIZE;
	}
	nlmsg_end(skb, nlh);
	return 0;
}

// Announces an entry added to or removed from the device's own table. It allocates atomically, so
// it can be called where sleeping is forbidden.
void rtnl_fdb_entry_notify(struct net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state)
{
	struct net_namespace *net = dev_net(dev);
	struct sk_buff *skb = nlmsg_new(FDB_MSG_PAYLOAD, GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
	// The self flag tells listeners that the entry belongs to the device rather than to a bridge
	// above it.
	err = rtnl_fdb_fill(skb, dev, addr, vid, 0, 0, type, NTF_SELF, 0, ndm_state);
	if (err < 0) {
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_NEIGH, err);
}

// Adds an address to the device's own unicast or multicast filter, for drivers without a
// forwarding table. A state of 0 is accepted as well as a permanent one; VLANs and extended flags
// are not.
int ndo_dflt_fdb_add(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid, u16 flags)
{
	int err = -EINVAL;

	// Only static local addresses: they go on the device's own lists.
	if (ndm->ndm_state && !(ndm->ndm_state & NUD_PERMANENT)) {
		netdev_info(dev, "default FDB implementation only supports local addresses\n");
		return err;
	}
	if (tb[NA_FLAGS_EXT]) {
		netdev_info(dev, "invalid flags given to default FDB implementation\n");
		return err;
	}
	if (vid) {
		netdev_info(dev, "vlans aren't supported yet for dev_uc|mc_add()\n");
		return err;
	}
	// Link-local group addresses are multicast by their first bit but are kept with the unicast
	// ones; ndo_dflt_fdb_del makes the same choice, or it would look in the wrong list.
	if (!is_multicast_ether_addr(addr) || fdb_link_local(addr))
		err = dev_uc_add_excl(dev, addr);
	else
		err = dev_mc_add_excl(dev, addr);
	// An address already there is no error unless the request wanted a new one.
	if (err == -EEXIST && !(flags & NLM_F_EXCL))
		err = 0;
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_add);

int ndo_dflt_fdb_del(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid)
{
	(void)tb;
	(void)vid;
	// Stricter than adding: the permanent bit has to be set, and a state of 0 is refused.
	if (!(ndm->ndm_state & NUD_PERMANENT)) {
		netdev_info(dev, "default FDB implementation only supports local addresses\n");
		return -EINVAL;
	}
	if (!is_multicast_ether_addr(addr) || fdb_link_local(addr))
		return dev_uc_del(dev, addr);
	return dev_mc_del(dev, addr);
}
EXPORT_SYMBOL(ndo_dflt_fdb_del);

// Gives the VLAN of a request, or 0 if it names none. Valid numbers are 1 to 4094; on an error
// *p_vid is not written.
static int fdb_vid_parse(struct nlattr *vlan_attr, u16 *p_vid, struct netlink_ext_ack *extack)
{
	u16 vid = 0;

	if (vlan_attr) {
		if (nla_len(vlan_attr) != sizeof(u16)) {
			nl_set_err_msg(extack, "invalid vlan attribute size");
			return -EINVAL;
		}
		vid = nla_get_u16(vlan_attr);
		if (!vid || vid >= 4095) {
			nl_set_err_msg(extack, "invalid vlan id");
			return -EINVAL;
		}
	}
	*p_vid = vid;
	return 0;
}

// Adds a forwarding entry in the port's bridge, in the device itself, or in both, as the flags
// say. Flags of 0 mean the bridge. Each flag is cleared in the request once its part is done.
int rtnl_fdb_add_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct nlattr *tb[NA_MAX + 1];
	struct net_device *dev;
	u16 vid;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	// No policy is given, so the lengths of the attributes used here are checked by hand.
	err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(struct neigh_msghdr)),
			  nlmsg_attrlen(nlh, sizeof(struct neigh_msghdr)), nullptr, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex == 0) {
		nl_set_err_msg(extack, "invalid ifindex");
		return -EINVAL;
	}
	dev = __dev_get_by_index(net, ndm->ndm_ifindex);
	if (!dev) {
		nl_set_err_msg(extack, "unknown ifindex");
		return -ENODEV;
	}
	if (!tb[NA_LLADDR] || nla_len(tb[NA_LLADDR]) != ETH_ADDR_LEN) {
		nl_set_err_msg(extack, "invalid address");
		return -EINVAL;
	}
	if (dev->type != FDB_ETHER_TYPE) {
		nl_set_err_msg(extack, "FDB add only supported for Ethernet devices");
		return -EINVAL;
	}
	const u8 *addr = (const u8 *)nla_data(tb[NA_LLADDR]);
	err = fdb_vid_parse(tb[NA_VLAN], &vid, extack);
	if (err)
		return err;

	// The answer when neither branch applies, for example with flags 0 on a device that isn't a
	// bridge port.
	err = -EOPNOTSUPP;
	// The master first: flags 0 or the master flag, on a bridge port.
	if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev ? br_dev->device_ops : nullptr;

		// Without a hook the error above stands and ends the request, even if the device itself
		// was to be tried too.
		if (ops && ops->ndo_fdb_add)
			err = ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, extack);
		if (err)
			return err;
		ndm->ndm_flags &= ~NTF_MASTER;
	}
	if (ndm->ndm_flags & NTF_SELF) {
		if (dev->device_ops && dev->device_ops->ndo_fdb_add)
			err = dev->device_ops->ndo_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags, extack);
		else
			err = ndo_dflt_fdb_add(ndm, tb, dev, addr, vid, nlh->nlmsg_flags);
		if (!err) {
			// This announcement is for the device's own entry; the branch for the master sends
			// none.
			rtnl_fdb_entry_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

// The counterpart of adding, with the same choice of bridge and device. With the matching flag it
// deletes by criteria: no address is needed, and the bulk hooks are called instead.
int rtnl_fdb_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	bool del_bulk = !!(nlh->nlmsg_flags & NLM_F_MATCHING);
	struct nlattr *tb[NA_MAX + 1];
	const u8 *addr = nullptr;
	struct net_device *dev;
	u16 vid = 0;
	int err;

	// Asks for the capability again, with the check that isn't relative to the socket's namespace.
	if (!netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	// The bulk form is new enough to be parsed strictly; ordinary deletes stay lenient.
	err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(struct neigh_msghdr)),
			  nlmsg_attrlen(nlh, sizeof(struct neigh_msghdr)), del_bulk ? fdb_bulk_del_policy : nullptr,
			  del_bulk ? NL_VALIDATE_STRICT : NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	if (ndm->ndm_ifindex == 0) {
		nl_set_err_msg(extack, "invalid ifindex");
		return -EINVAL;
	}
	dev = __dev_get_by_index(net, ndm->ndm_ifindex);
	if (!dev) {
		nl_set_err_msg(extack, "unknown ifindex");
		return -ENODEV;
	}
	if (!del_bulk) {
		if (!tb[NA_LLADDR] || nla_len(tb[NA_LLADDR]) != ETH_ADDR_LEN) {
			nl_set_err_msg(extack, "invalid address");
			return -EINVAL;
		}
		addr = (const u8 *)nla_data(tb[NA_LLADDR]);
	}
	if (dev->type != FDB_ETHER_TYPE) {
		nl_set_err_msg(extack, "FDB delete only supported for Ethernet devices");
		return -EINVAL;
	}
	err = fdb_vid_parse(tb[NA_VLAN], &vid, extack);
	if (err)
		return err;

	err = -EOPNOTSUPP;
	if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev ? br_dev->device_ops : nullptr;

		if (ops && !del_bulk && ops->ndo_fdb_del)
			err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, extack);
		else if (ops && del_bulk && ops->ndo_fdb_del_bulk)
			err = ops->ndo_fdb_del_bulk(ndm, tb, dev, vid, extack);
		if (err)
			return err;
		ndm->ndm_flags &= ~NTF_MASTER;
	}
	if (ndm->ndm_flags & NTF_SELF) {
		const struct net_device_ops *ops = dev->device_ops;

		if (!del_bulk) {
			if (ops && ops->ndo_fdb_del)
				err = ops->ndo_fdb_del(ndm, tb, dev, addr, vid, extack);
			else
				err = ndo_dflt_fdb_del(ndm, tb, dev, addr, vid);
		} else {
			// The address lists have no bulk deletion, so there is no default to fall back on.
			err = ops && ops->ndo_fdb_del_bulk ? ops->ndo_fdb_del_bulk(ndm, tb, dev, vid, extack)
							   : -EOPNOTSUPP;
		}
		if (!err) {
			// A bulk delete has no single address to announce.
			if (!del_bulk)
				rtnl_fdb_entry_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

// Writes one address list of a device. *idx counts entries across both of its lists, so one number
// is enough to resume; entries below the saved words[2] are counted but not written.
static int fdb_dump_list(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int *idx,
			 struct hw_addr_list *list)
{
	u32 portid = NL_CB(cb->request).portid;
	u32 seq = cb->request_hdr->nlmsg_seq;
	struct netdev_hw_addr *ha;

	netdev_hw_addr_list_for_each(ha, list) {
		if (*idx < (int)cb->words[2])
			goto skip;
		{
			int err = rtnl_fdb_fill(skb, dev, ha->addr, 0, portid, seq, RTM_NEWNEIGH, NTF_SELF,
						NLM_F_MULTI_MSG, NUD_PERMANENT);
			// *idx is not advanced, so it points at the entry to begin with next time.
			if (err < 0)
				return err;
		}
skip:
		*idx += 1;
	}
	return 0;
}

// The dump for devices without a hook: their unicast and then their multicast addresses, each
// reported as a permanent entry.
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx)
{
	(void)filter_dev;
	int err;

	// rtnl_fdb_dump stops only for a full buffer, so other device types are just passed over.
	if (dev->type != FDB_ETHER_TYPE)
		return -EINVAL;
	// The address lists have a lock of their own and can change without RTNL. It is a spinlock, so
	// nothing inside may sleep.
	spin_lock_bh(&dev->addr_list_lock);
	err = fdb_dump_list(skb, cb, dev, idx, &dev->unicast_addrs);
	if (!err)
		err = fdb_dump_list(skb, cb, dev, idx, &dev->multicast_addrs);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

// Reads the filters of a strict dump request: a bridge, a port, or neither. Outputs that have no
// attribute keep the value the caller set.
static int fdb_valid_dump_req(const struct nlmsghdr *nlh, int *br_idx, int *brport_idx,
			      struct netlink_ext_ack *extack)
{
	struct nlattr *tb[NA_MAX + 1];
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header for fdb dump request");
		return -EINVAL;
	}
	const struct neigh_msghdr *ndm = (const struct neigh_msghdr *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_flags || ndm->ndm_type) {
		nl_set_err_msg(extack, "Invalid values in header for fdb dump request");
		return -EINVAL;
	}
	*brport_idx = ndm->ndm_ifindex;
	// The header's index is the first choice for the port; an index attribute, if present,
	// replaces it below.
	err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(*ndm)), nlmsg_attrlen(nlh, sizeof(*ndm)), nullptr,
			  NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NA_IFINDEX:
			if (nla_len(tb[i]) != sizeof(u32)) {
				nl_set_err_msg(extack, "Invalid IFINDEX attribute in fdb dump request");
				return -EINVAL;
			}
			*brport_idx = (int)nla_get_u32(tb[NA_IFINDEX]);
			break;
		case NA_MASTER:
			if (nla_len(tb[i]) != sizeof(u32)) {
				nl_set_err_msg(extack, "Invalid MASTER attribute in fdb dump request");
				return -EINVAL;
			}
			*br_idx = (int)nla_get_u32(tb[NA_MASTER]);
			break;
		default:
			nl_set_err_msg(extack, "Unsupported attribute in fdb dump request");
			return -EINVAL;
		}
	}
	return 0;
}

// Reads the filters in the older form, where programs sent a link header instead of a neighbour
// header, told apart by length alone.
static int fdb_valid_dump_req_compat(const struct nlmsghdr *nlh, int *br_idx, int *brport_idx,
				     struct netlink_ext_ack *extack)
{
	struct nlattr *tb[LA_MAX + 1];
	int err;

	// A neighbour header, with or without one 4-byte attribute: no filters.
	if (nlmsg_len(nlh) == (int)sizeof(struct neigh_msghdr) ||
	    nlmsg_len(nlh) == (int)sizeof(struct neigh_msghdr) + nla_total_size(4))
		return 0;
	// The neighbour header has 12 bytes, so lengths of 12 and 20 were taken above; whatever
	// remains is read as a 16-byte link header.
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	err = __nla_parse(tb, LA_MAX, nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)),
			  nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)), rtnl_link_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return -EINVAL;
	if (tb[LA_MASTER])
		*br_idx = (int)nla_get_u32(tb[LA_MASTER]);
	*brport_idx = ((const struct ifinfomsg *)nlmsg_data(nlh))->ifi_index;
	return 0;
}

// Dumps forwarding entries device by device, from the master's table for a port and then from the
// device's own. words[0] and words[1] give the bucket and device to resume at, words[2] the entry
// within it.
int rtnl_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_device *br_dev = nullptr;
	int brport_idx = 0, br_idx = 0;
	int h, s_h, idx = 0, s_idx, fidx = 0;
	int err;

	if (cb->strict_check)
		err = fdb_valid_dump_req(cb->request_hdr, &br_idx, &brport_idx, cb->extack);
	else
		err = fdb_valid_dump_req_compat(cb->request_hdr, &br_idx, &brport_idx, cb->extack);
	if (err < 0)
		return err;
	if (br_idx) {
		br_dev = __dev_get_by_index(net, br_idx);
		if (!br_dev)
			return -ENODEV;
	}

	s_h = (int)cb->words[0];
	s_idx = (int)cb->words[1];
	for (h = s_h; h < NETDEV_INDEX_BUCKETS; h++, s_idx = 0) {
		struct net_device *dev;

		idx = 0;
		hlist_for_each_entry(dev, &net->dev_index_hash[h], index_link) {
			const struct net_device_ops *cops = nullptr;

			// Skipped without being counted. The filters are the same on each call, so positions
			// still match.
			if (brport_idx && dev->ifindex != brport_idx)
				continue;
			if (!br_idx) {
				if (netif_is_bridge_port(dev)) {
					struct net_device *master = netdev_master_upper_dev_get(dev);
					cops = master ? master->device_ops : nullptr;
				}
			} else {
				if (dev != br_dev && !netif_is_bridge_port(dev))
					continue;
				// With a bridge given, only its own ports and bridge devices are of interest.
				if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->priv_flags & PRIV_BRIDGE_MASTER))
					continue;
				cops = br_dev->device_ops;
			}
			if (idx < s_idx)
				goto cont;
			if (netif_is_bridge_port(dev) && cops && cops->ndo_fdb_dump) {
				// The hook and the device's own dump below share fidx, so the entry number runs
				// through both and the resumed call skips the right amount.
				err = cops->ndo_fdb_dump(skb, cb, br_dev ? br_dev : netdev_master_upper_dev_get(dev), dev,
							 &fidx);
				if (err == -EMSGSIZE)
					goto out;
			}
			if (dev->device_ops && dev->device_ops->ndo_fdb_dump)
				err = dev->device_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
			else
				err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
			// Only a full buffer ends the walk; a device that can't be dumped doesn't stop the
			// others.
			if (err == -EMSGSIZE)
				goto out;
			cops = nullptr;
			// The next device starts at its first entry.
			cb->words[2] = 0;
			fidx = 0;
cont:
			idx++;
		}
	}
out:
	// Saved as they stand: the unfinished device and the entry in it, or the end of the hash,
	// after which the next call returns an empty buffer and ends the dump.
	cb->words[0] = h;
	cb->words[1] = idx;
	cb->words[2] = fidx;
	return (int)skb->len;
}

// Looks up one address. The table to search is chosen by a device index plus flags, or by a bridge
// index alone; giving both is an error.
int rtnl_fdb_get_request(struct sk_buff *in_skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(in_skb->sk);
	struct net_device *dev = nullptr, *br_dev = nullptr;
	const struct net_device_ops *ops = nullptr;
	struct nlattr *tb[NA_MAX + 1];
	const u8 *addr = nullptr;
	int br_idx = 0;
	u16 vid = 0;
	int err;

	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header for fdb get request");
		return -EINVAL;
	}
	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	if (ndm->ndm_pad1 || ndm->ndm_pad2 || ndm->ndm_state || ndm->ndm_type) {
		nl_set_err_msg(extack, "Invalid values in header for fdb get request");
		return -EINVAL;
	}
	if (ndm->ndm_flags & ~(NTF_MASTER | NTF_SELF)) {
		nl_set_err_msg(extack, "Invalid flags in header for fdb get request");
		return -EINVAL;
	}
	err = __nla_parse(tb, NA_MAX, nlmsg_attrdata(nlh, sizeof(*ndm)), nlmsg_attrlen(nlh, sizeof(*ndm)),
			  neigh_msg_policy, NL_VALIDATE_STRICT, extack);
	if (err < 0)
		return err;
	for (int i = 0; i <= NA_MAX; ++i) {
		if (!tb[i])
			continue;
		switch (i) {
		case NA_MASTER:
			br_idx = (int)nla_get_u32(tb[i]);
			break;
		case NA_LLADDR:
			if (nla_len(tb[i]) != ETH_ADDR_LEN) {
				nl_set_err_msg(extack, "Invalid address in fdb get request");
				return -EINVAL;
			}
			addr = (const u8 *)nla_data(tb[i]);
			break;
		case NA_VLAN:
			err = fdb_vid_parse(tb[i], &vid, extack);
			if (err)
				return err;
			break;
		// Accepted without a check here and left for the device's hook, which gets the whole
		// attribute table.
		case NA_VNI:
			break;
		default:
			nl_set_err_msg(extack, "Unsupported attribute in fdb get request");
			return -EINVAL;
		}
	}
	if (!addr) {
		nl_set_err_msg(extack, "Missing lookup address for fdb get request");
		return -EINVAL;
	}

	if (ndm->ndm_ifindex) {
		dev = __dev_get_by_index(net, ndm->ndm_ifindex);
		if (!dev) {
			nl_set_err_msg(extack, "Unknown device ifindex");
			return -ENODEV;
		}
		if (br_idx) {
			nl_set_err_msg(extack, "Master and device are mutually exclusive");
			return -EINVAL;
		}
		// Flags of 0 or the master flag search the bridge above the port; otherwise the self flag
		// searches the device.
		if (!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) {
			if (!netif_is_bridge_port(dev)) {
				nl_set_err_msg(extack, "Device is not a bridge port");
				return -EINVAL;
			}
			br_dev = netdev_master_upper_dev_get(dev);
			if (!br_dev) {
				nl_set_err_msg(extack, "Master of device not found");
				return -EINVAL;
			}
			ops = br_dev->device_ops;
		} else {
			if (!(ndm->ndm_flags & NTF_SELF)) {
				nl_set_err_msg(extack, "Missing NTF_SELF");
				return -EINVAL;
			}
			ops = dev->device_ops;
		}
	} else if (br_idx) {
		br_dev = __dev_get_by_index(net, br_idx);
		if (!br_dev) {
			nl_set_err_msg(extack, "Invalid master ifindex");
			return -EINVAL;
		}
		ops = br_dev->device_ops;
	} else {
		nl_set_err_msg(extack, "No device specified");
		return -ENODEV;
	}
	if (!ops || !ops->ndo_fdb_get) {
		nl_set_err_msg(extack, "Fdb get operation not supported by device");
		return -EOPNOTSUPP;
	}
	// The hook writes the complete reply, whose size isn't known here, so a generous fixed buffer
	// is used.
	struct sk_buff *skb = nlmsg_new(RTNL_DUMP_DEFAULT_ALLOC, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	// br_dev is null when the device's own table is searched, so the hook is given the device
	// whose table is meant.
	err = ops->ndo_fdb_get(skb, tb, br_dev ? br_dev : dev, addr, vid, NL_CB(in_skb).portid, nlh->nlmsg_seq,
			       extack);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

// Runs for each namespace as it comes and goes, which gives it its routing socket and takes it
// away again.
static struct pernet_operations rtnetlink_net_ops = {
	.init = rtnl_net_init,
	.exit = rtnl_net_exit,
};

/* ---- Multicast-database requests (the bridge keeps the database) ---- */

int rtnl_validate_mdb_entry(const struct nlattr *attr, struct netlink_ext_ack *extack)
{
	// Checks one multicast entry before the bridge sees it. It is used as a policy function, so it
	// runs during parsing. The length must match exactly, as the payload is copied as a whole.
	if (nla_len(attr) != (int)sizeof(struct br_mdb_entry)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "Invalid attribute length");
		return -EINVAL;
	}
	struct br_mdb_entry entry;
	memcpy(&entry, nla_data(attr), sizeof(entry));
	if (entry.ifindex == 0) {
		nl_set_err_msg(extack, "Zero entry ifindex is not allowed");
		return -EINVAL;
	}
	// The protocol field tells how to read the group: IPv4, IPv6, or 0 for a plain Ethernet
	// address.
	switch (ntohs(entry.proto)) {
	case 0x0800: {
		__be32 group;
		memcpy(&group, entry.group, 4);
		if ((group & htonl(0xf0000000)) != htonl(0xe0000000) && group != 0) {
			nl_set_err_msg(extack, "IPv4 entry group address is not multicast or 0.0.0.0");
			return -EINVAL;
		}
		// 224.0.0.0/24 is link-local control traffic, never snooped.
		if ((group & htonl(0xffffff00)) == htonl(0xe0000000)) {
			nl_set_err_msg(extack, "IPv4 entry group address is local multicast");
			return -EINVAL;
		}
		break;
	}
	case 0x86dd: {
		// ff02::1, the group every IPv6 node belongs to, so restricting it to some ports would cut
		// nodes off.
		static const u8 all_nodes[16] = {0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
		if (!memcmp(entry.group, all_nodes, 16)) {
			nl_set_err_msg(extack, "IPv6 entry group address is link-local all nodes");
			return -EINVAL;
		}
		break;
	}
	case 0:
		if (!is_multicast_ether_addr(entry.group)) {
			nl_set_err_msg(extack, "L2 entry group is not multicast");
			return -EINVAL;
		}
		break;
	default:
		nl_set_err_msg(extack, "Unknown entry protocol");
		return -EINVAL;
	}
	if (entry.state > 1) {
		nl_set_err_msg(extack, "Unknown entry state");
		return -EINVAL;
	}
	// The largest number accepted is 4094; 0 is allowed and means that no VLAN is given.
	if (entry.vid >= 4095) {
		nl_set_err_msg(extack, "Invalid entry VLAN id");
		return -EINVAL;
	}
	return 0;
}

static const struct nla_policy mdba_policy[MDBA_SET_ENTRY_MAX + 1] = {
	[MDBA_SET_ENTRY_UNSPEC] = {.strict_start_type = MDBA_SET_ENTRY_ATTRS + 1},
	[MDBA_SET_ENTRY] = {.type = NLA_BINARY, .validation_type = NLA_VALIDATE_FUNCTION, .len = 0,
			    .validate = rtnl_validate_mdb_entry},
	[MDBA_SET_ENTRY_ATTRS] = {.type = NLA_NESTED},
};

// The common steps of add and delete: the device and the parsed attributes, or an error.
static int rtnl_mdb_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
			    struct nlattr **tb, struct net_device **devp)
{
	// Writes *devp only after parsing and the index test have succeeded, and callers use it only
	// on a return of 0. The device is looked up in the sender's namespace.
	if (nlmsg_len(nlh) < (int)sizeof(struct br_port_msg)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
	int err = __nla_parse(tb, MDBA_SET_ENTRY_MAX, nlmsg_attrdata(nlh, sizeof(struct br_port_msg)),
			      nlmsg_attrlen(nlh, sizeof(struct br_port_msg)), mdba_policy, NL_VALIDATE_LIBERAL, extack);
	if (err)
		return err;
	const auto *bpm = (const struct br_port_msg *)nlmsg_data(nlh);
	if (!bpm->ifindex) {
		nl_set_err_msg(extack, "Invalid ifindex");
		return -EINVAL;
	}
	*devp = __dev_get_by_index(sock_net(skb->sk), (int)bpm->ifindex);
	if (!*devp) {
		nl_set_err_msg(extack, "Device doesn't exist");
		return -ENODEV;
	}
	if (!tb[MDBA_SET_ENTRY]) {
		nl_set_err_msg(extack, "Missing MDBA_SET_ENTRY attribute");
		// Names the missing attribute in a form programs can read, at the top level of the message
		// since the nest is null.
		extack->miss_type = MDBA_SET_ENTRY;
		extack->miss_nest = nullptr;
		return -EINVAL;
	}
	return 0;
}

// Leaves the work to the device, which gets the parsed attributes and the request's create and
// exclusive flags.
int rtnl_mdb_add_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[MDBA_SET_ENTRY_MAX + 1];
	struct net_device *dev;
	int err = rtnl_mdb_request(skb, nlh, extack, tb, &dev);

	if (err)
		return err;
	if (!dev->device_ops || !dev->device_ops->ndo_mdb_add) {
		nl_set_err_msg(extack, "Device does not support MDB operations");
		return -EOPNOTSUPP;
	}
	return dev->device_ops->ndo_mdb_add(dev, tb, nlh->nlmsg_flags, extack);
}

int rtnl_mdb_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[MDBA_SET_ENTRY_MAX + 1];
	struct net_device *dev;
	int err = rtnl_mdb_request(skb, nlh, extack, tb, &dev);

	if (err)
		return err;
	if (!dev->device_ops || !dev->device_ops->ndo_mdb_del) {
		nl_set_err_msg(extack, "Device does not support MDB operations");
		return -EOPNOTSUPP;
	}
	return dev->device_ops->ndo_mdb_del(dev, tb, extack);
}

// Calls each device's own dump in turn. A strict request may carry no filter, since none is
// supported.
int rtnl_mdb_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	struct net_namespace *net = sock_net(skb->sk);

	if (cb->strict_check) {
		const struct nlmsghdr *nlh = cb->request_hdr;
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct br_port_msg))) {
			nl_set_err_msg(cb->extack, "Invalid header for mdb dump request");
			return -EINVAL;
		}
		const auto *bpm = (const struct br_port_msg *)nlmsg_data(nlh);
		if (bpm->ifindex) {
			nl_set_err_msg(cb->extack, "Filtering by device index is not supported for mdb dump request");
			return -EINVAL;
		}
		if (nlmsg_attrlen(nlh, sizeof(*bpm))) {
			nl_set_err_msg(cb->extack, "Invalid data after header in mdb dump request");
			return -EINVAL;
		}
	}
	// The position is argument 0; the devices' markers share the context area and start afresh each.
	long s_idx = cb->words[0], idx = 0;
	struct net_device *dev;
	list_for_each_entry(dev, &net->dev_list, ns_link) {
		// Devices without a database are counted as well, so the saved position is simply a place
		// in the device list.
		if (idx >= s_idx && dev->device_ops && dev->device_ops->ndo_mdb_dump) {
			// The count stays on this device, so the next call resumes in it with the markers it
			// left.
			if (dev->device_ops->ndo_mdb_dump(dev, skb, cb) == -EMSGSIZE)
				break;
			memset(cb->ctx, 0, sizeof(cb->ctx));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		idx++;
	}
	cb->words[0] = idx;
	return (int)skb->len;
}

/* ---- Bridge port link messages (family 7) ---- */

// Port flag bits and the LA_PROTINFO attribute carrying each, in the order they are written.
static const struct {
	// The bit in the flags and mask arguments of ndo_dflt_bridge_getlink.
	u32 flag;
	u16 type;
} bridge_port_flag_attrs[] = {
	{1u << 0, 4},  {1u << 1, 5},  {1u << 3, 7},   {1u << 2, 6},	 {1u << 5, 8},	 {1u << 9, 11},
	{1u << 6, 9},  {1u << 8, 10}, {1u << 11, 27}, {1u << 14, 30}, {1u << 24, 45},
};

// Builds the bridge-family link message for a driver that has no format of its own. mask selects
// the port flags to report and flags gives their values: with mask 0x3 and flags 0x1, attribute 4
// is written as 1 and attribute 5 as 0. vlan_fill may be null.
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode, u32 flags,
			    u32 mask, int nlflags, u32 filter_mask,
			    int (*vlan_fill)(struct sk_buff *skb, struct net_device *dev, u32 filter_mask))
{
	struct nlmsghdr *nlh = nlmsg_put(skb, pid, seq, RTM_LINK_NEW, sizeof(struct ifinfomsg), nlflags);
	struct nlattr *spec, *protinfo;
	struct net_device *master;
	int err;

	if (!nlh)
		return -EMSGSIZE;
	struct ifinfomsg *ifm = (struct ifinfomsg *)nlmsg_data(nlh);
	ifm->ifi_family = RTNL_FAMILY_BRIDGE;
	ifm->ifi_pad = 0;
	ifm->ifi_type = dev->type;
	ifm->ifi_index = dev->ifindex;
	ifm->ifi_flags = dev_get_flags(dev);
	ifm->ifi_change = 0;

	master = netdev_master_upper_dev_get(dev);
	if (nla_put_string(skb, LA_IFNAME, dev->name) || nla_put_u32(skb, LA_MTU, dev->mtu) ||
	    rt_put_u8(skb, LA_OPERSTATE, netif_running(dev) ? dev->operstate : (u8)OPER_DOWN) ||
	    (master && nla_put_u32(skb, LA_MASTER, (u32)master->ifindex)) ||
	    (dev->addr_len && nla_put(skb, LA_ADDRESS, dev->addr_len, dev->dev_addr)) ||
	    (dev->ifindex != dev_get_iflink(dev) && nla_put_u32(skb, LA_LINK, (u32)dev_get_iflink(dev))))
		goto fail;

	// Says that the device itself is speaking, adds the mode if one is defined, and lets the
	// driver append its VLANs.
	spec = nla_open_plain_nest(skb, LA_AF_SPEC);
	if (!spec)
		goto fail;
	{
		u16 self = BRIDGE_FLAGS_SELF;
		if (nla_put(skb, BRIDGE_SPEC_FLAGS, 2, &self) ||
		    (mode != BRIDGE_MODE_UNDEF && nla_put(skb, BRIDGE_SPEC_MODE, 2, &mode)))
			goto fail;
	}
	if (vlan_fill) {
		// Cancelling the message takes the open nest with it.
		err = vlan_fill(skb, dev, filter_mask);
		if (err) {
			nlmsg_cancel(skb, nlh);
			return err;
		}
	}
	nla_close_nest(skb, spec);

	protinfo = nla_open_nest(skb, LA_PROTINFO);
	if (!protinfo)
		goto fail;
	for (const auto &f : bridge_port_flag_attrs) {
		// A flag outside the mask is left out, which tells the reader \"unknown\" rather than
		// \"off\".
		if (!(mask & f.flag))
			continue;
		if (rt_put_u8(skb, f.type, (flags & f.flag) ? 1 : 0))
			goto fail;
	}
	nla_close_nest(skb, protinfo);
	nlmsg_end(skb, nlh);
	return 0;
fail:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The filter mask of a family-7 link dump request: 0, or -EINVAL with the reason.
static int rtnl_valid_bridge_dump_req(const struct nlmsghdr *nlh, bool strict, u32 *filter_mask,
				      struct netlink_ext_ack *extack)
{
	struct nlattr *tb[LA_MAX + 1];
	int err;

	// Both forms need a full link header. Strict requests must also leave its fields empty and may
	// carry only the filter mask, while in the lenient form other attributes are ignored.
	if (strict) {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
			nl_set_err_msg(extack, "Invalid header for bridge link dump");
			return -EINVAL;
		}
		const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
		if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change || ifm->ifi_index) {
			nl_set_err_msg(extack, "Invalid values in header for bridge link dump request");
			return -EINVAL;
		}
		err = rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_STRICT, extack);
	} else {
		if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
			nl_set_err_msg(extack, "Invalid header length");
			return -EINVAL;
		}
		err = rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_LIBERAL, extack);
	}
	if (err < 0)
		return err;
	for (int i = 0; i <= LA_MAX; i++) {
		if (!tb[i])
			continue;
		if (i == LA_EXT_MASK) {
			*filter_mask = rt_get_u32(tb[i]);
		} else if (strict) {
			nl_set_err_msg(extack, "Unsupported attribute in bridge link dump request");
			return -EINVAL;
		}
	}
	return 0;
}

// Reports the bridge view of all devices. One device can yield two messages, from its master and
// from itself, and the saved position counts messages rather than devices.
int rtnl_bridge_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	const struct nlmsghdr *nlh = cb->request_hdr;
	struct net_namespace *net = sock_net(skb->sk);
	u32 portid = NL_CB(cb->request).portid, seq = nlh->nlmsg_seq, filter_mask = 0;
	long s_idx = cb->words[0], idx = 0;
	struct net_device *dev;
	int err = rtnl_valid_bridge_dump_req(nlh, cb->strict_check, &filter_mask, cb->extack);

	if (err < 0) {
		if (cb->strict_check)
			return err;
		// A lenient request that can't be parsed is treated as one without a filter.
		filter_mask = 0;
	}
	err = 0;
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link) {
		const struct net_device_ops *ops = dev->device_ops;
		struct net_device *master = netdev_master_upper_dev_get(dev);

		// The master's view of the port first, then the device's own: each a position.
		if (master && master->device_ops && master->device_ops->ndo_bridge_getlink) {
			// A message sent earlier is only counted. The count depends on which hooks exist, not
			// on their results, so it stays the same from call to call.
			if (idx >= s_idx) {
				err = master->device_ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask,
									     NLM_F_MULTI_MSG);
				// A hook that doesn't support the query is passed over; another error, normally a
				// full buffer, ends this call with the position still on that message.
				if (err < 0 && err != -EOPNOTSUPP)
					break;
			}
			idx++;
		}
		if (ops && ops->ndo_bridge_getlink) {
			if (idx >= s_idx) {
				err = ops->ndo_bridge_getlink(skb, portid, seq, dev, filter_mask, NLM_F_MULTI_MSG);
				if (err < 0 && err != -EOPNOTSUPP)
					break;
			}
			idx++;
		}
		err = 0;
	}
	rcu_read_unlock();
	cb->words[0] = idx;
	// If anything was written it is sent first; an error on an empty buffer goes to the caller.
	if (err < 0)
		return skb->len ? (int)skb->len : err;
	return (int)skb->len;
}

// What a family-7 notification is allocated with; a port reporting more warns.
#define BRIDGE_NOTIFY_SIZE 152

// Tells listeners about the present bridge settings of a device. A device that can't report them
// is no error. Failures are returned and also put on the listeners' sockets.
int rtnl_bridge_port_notify(struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct sk_buff *skb;
	int err = -EOPNOTSUPP;

	if (!dev->device_ops || !dev->device_ops->ndo_bridge_getlink)
		return 0;
	skb = nlmsg_new(BRIDGE_NOTIFY_SIZE, GFP_ATOMIC);
	if (!skb) {
		err = -ENOMEM;
		goto errout;
	}
	// Asked for with a filter mask of 0, which keeps the answer small enough for the fixed buffer.
	err = dev->device_ops->ndo_bridge_getlink(skb, 0, 0, dev, 0, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	// A bridge itself reports nothing.
	if (!skb->len) {
		kfree_skb(skb);
		return 0;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_LINK, nullptr, GFP_ATOMIC);
	return 0;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_LINK, err);
	return err;
}

// The device of a family-7 set or delete request, or an error.
static struct net_device *rtnl_bridge_request_dev(struct sk_buff *skb, struct nlmsghdr *nlh,
						  struct netlink_ext_ack *extack)
{
	// These messages must carry the full link header, and its family must be the bridge one. The
	// dispatcher can get here for that family only, but the header is checked all the same before
	// its index is used.
	if (nlmsg_len(nlh) < (int)sizeof(struct ifinfomsg))
		return (struct net_device *)ERR_PTR(-EINVAL);
	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_family != RTNL_FAMILY_BRIDGE)
		return (struct net_device *)ERR_PTR(-EPFNOSUPPORT);
	struct net_device *dev = __dev_get_by_index(sock_net(skb->sk), ifm->ifi_index);
	if (!dev) {
		nl_set_err_msg(extack, "unknown ifindex");
		return (struct net_device *)ERR_PTR(-ENODEV);
	}
	return dev;
}

// One test for both directions, which also accepts a null table.
static bool bridge_has_op(const struct net_device_ops *ops, bool set)
{
	return ops && (set ? ops->ndo_bridge_setlink != nullptr : ops->ndo_bridge_dellink != nullptr);
}

// Hands a request to the master and/or the device as its flags ask; the
// flags attribute, when there was one, gets back what nobody handled.
static int rtnl_bridge_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack,
			       bool set)
{
	struct net_device *dev = rtnl_bridge_request_dev(skb, nlh, extack);
	struct nlattr *spec, *attr, *flags_attr = nullptr;
	u16 flags = 0;
	int rem, err;

	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	// Only this one nest is needed here; the hooks get the whole message and parse the rest
	// themselves.
	spec = nla_find(nlmsg_attrdata(nlh, sizeof(struct ifinfomsg)), nlmsg_attrlen(nlh, sizeof(struct ifinfomsg)),
			LA_AF_SPEC);
	if (spec) {
		nla_for_each_nested(attr, spec, rem) {
			if (nla_type(attr) == BRIDGE_SPEC_FLAGS && !flags_attr) {
				if (nla_len(attr) < 2)
					return -EINVAL;
				flags_attr = attr;
				memcpy(&flags, nla_data(attr), 2);
				// A delete needs nothing beyond the flags. A set goes on to check the length of a
				// mode attribute, which its hook will read.
				if (!set)
					break;
			} else if (set && nla_type(attr) == BRIDGE_SPEC_MODE) {
				if (nla_len(attr) < 2)
					return -EINVAL;
			}
		}
	}

	err = 0;
	// Flags of 0 mean the master, which is what a request without the attribute gets.
	if (!flags || (flags & BRIDGE_FLAGS_MASTER)) {
		struct net_device *br = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *bops = br ? br->device_ops : nullptr;

		if (!bridge_has_op(bops, set))
			return -EOPNOTSUPP;
		err = set ? bops->ndo_bridge_setlink(dev, nlh, flags, extack) : bops->ndo_bridge_dellink(dev, nlh, flags);
		if (err)
			return err;
		// A finished part clears its bit, so the flags that remain are the ones nobody has dealt
		// with.
		flags &= (u16)~BRIDGE_FLAGS_MASTER;
	} else {
		err = -EOPNOTSUPP;
	}

	if (flags & BRIDGE_FLAGS_SELF) {
		const struct net_device_ops *ops = dev->device_ops;

		if (!bridge_has_op(ops, set)) {
			err = -EOPNOTSUPP;
		} else {
			err = set ? ops->ndo_bridge_setlink(dev, nlh, flags, extack) : ops->ndo_bridge_dellink(dev, nlh, flags);
			// The notification goes out only after the device accepted the change, and its result
			// becomes the result of the request.
			if (!err) {
				flags &= (u16)~BRIDGE_FLAGS_SELF;
				err = rtnl_bridge_port_notify(dev);
			}
		}
	}

	// The answer travels in the request buffer itself: if master and self were both asked for and
	// both succeeded, the requester finds neither bit left.
	if (flags_attr)
		memcpy(nla_data(flags_attr), &flags, 2);
	return err;
}

int rtnl_bridge_set_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return rtnl_bridge_request(skb, nlh, extack, true);
}

int rtnl_bridge_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	return rtnl_bridge_request(skb, nlh, extack, false);
}

// Sets up the sockets first, then the device notifier, then the handlers. Messages that arrive
// before their handler is registered are answered as unsupported.
int rtnetlink_init(void)
{
	// Nothing in user space could configure the network without this socket, so start-up does not
	// go on.
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnl_dev_notifier);

	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_LINK_GET, rtnl_get_link_request, rtnl_dump_links, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_SETLINK, rtnl_set_link_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_LINK_NEW, rtnl_new_link_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_LINK_DEL, rtnl_del_link_request, nullptr, 0);
	// Addresses, routes and network settings are kept by the protocols. For an unspecified family
	// this dump goes through all the families that registered one.
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_ADDR_GET, nullptr, rtnl_dump_all_families, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_ROUTE_GET, nullptr, rtnl_dump_all_families, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NETCONF_GET, nullptr, rtnl_dump_all_families, 0);

	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add_request, nullptr, 0);
	// The only slot here that accepts a delete by criteria.
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del_request, nullptr, RTNL_BULK_DEL_SUPPORTED);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_NEIGH_GET, rtnl_fdb_get_request, rtnl_fdb_dump, 0);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_MDB_NEW, rtnl_mdb_add_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_MDB_DEL, rtnl_mdb_del_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_MDB_GET, nullptr, rtnl_mdb_dump, 0);
	// Only the dump is special to this family. A get for a single link finds no doit here, and
	// rtnl_dispatch falls back to the handler of family 0.
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_LINK_GET, nullptr, rtnl_bridge_dump, 0);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_SETLINK, rtnl_bridge_set_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_LINK_DEL, rtnl_bridge_del_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_LINKPROP_NEW, rtnl_linkprop_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_LINKPROP_DEL, rtnl_linkprop_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_STATS_GET, rtnl_stats_get_request, rtnl_stats_dump, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_STATS_SET, rtnl_stats_set_request, nullptr, 0);
	return 0;
}
// Kernel sockets need the socket file system, which the core level's own calls mount.
core_initcall_sync(rtnetlink_init);

/* ---- Route metrics in messages ---- */

#include <net/dst.h>
#include <zelvo/jiffies.h>
#include <net/tcp_cong.h>

// Writes a route's metrics as one nest. metrics[i] belongs to attribute i + 1, because attribute
// numbers start at 1. Zero means unset and is left out.
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics)
{
	struct nlattr *mx;
	int i, valid = 0;

	// Nothing to say about the shared all-zero block.
	if (metrics == dst_default_metrics.metrics)
		return 0;

	mx = nla_open_plain_nest(skb, RTA_METRICS);
	if (!mx)
		return -ENOBUFS;

	for (i = 0; i < RTAX_MAX; i++) {
		if (metrics[i]) {
			if (i == RTAX_CC_ALGO - 1) {
				char tmp[TCP_CA_NAME_MAX], *name;

				// Stored as a number that means something only inside the running kernel, so the
				// algorithm's name is sent. If the algorithm is no longer known the metric is
				// skipped.
				name = tcp_ca_key_to_name(metrics[i], tmp);
				if (!name)
					continue;
				if (nla_put_string(skb, i + 1, name))
					goto nla_put_failure;
			} else if (i == RTAX_FEATURES - 1) {
				// The upper bits are for the kernel's own use; if nothing else is set there is
				// nothing to show.
				u32 user_features = metrics[i] & RTAX_FEATURE_MASK;

				if (!user_features)
					continue;
				if (nla_put_u32(skb, i + 1, user_features))
					goto nla_put_failure;
			} else {
				if (nla_put_u32(skb, i + 1, metrics[i]))
					goto nla_put_failure;
			}
			valid++;
		}
	}

	// Metrics may have been present and still all been skipped, so the count of what was written
	// decides, and an empty nest is taken back.
	if (!valid) {
		nla_drop_nest(skb, mx);
		return 0;
	}
	return nla_close_nest(skb, mx);

nla_put_failure:
	nla_drop_nest(skb, mx);
	return -EMSGSIZE;
}

// Writes the cache information of a route. dst may be null, in which case the usage fields are 0;
// expires is in jiffies, relative to now, with 0 for no expiry.
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error)
{
	struct rta_cacheinfo ci = {};

	ci.rta_error = error;
	ci.rta_id = id;
	if (dst) {
		// The signed difference stays right when the jiffies counter wraps around.
		long since = (long)(jiffies - dst->last_use);
		// A use stamped in the future reads as just now.
		ci.rta_lastuse = since > 0 ? (u32)jiffies_to_clock_t((unsigned long)since) : 0;
		ci.rta_used = (u32)dst->use;
		ci.rta_clntref = rcuref_read(&dst->refcnt);
	}
	if (expires) {
		// Converted as a magnitude and given its sign back afterwards, because the conversion
		// takes an unsigned value. A negative result tells the reader that the entry has already
		// expired.
		unsigned long magnitude = expires > 0 ? (unsigned long)expires : (unsigned long)-expires;
		unsigned long clock = jiffies_to_clock_t(magnitude);
		// The field is a signed 32-bit one: a converted value of 3000000000 is stored as
		// 2147483647 and not as a negative number.
		if (clock > 2147483647UL)
			clock = 2147483647UL;
		ci.rta_expires = expires > 0 ? (s32)clock : -(s32)clock;
	}
	return nla_put(skb, RTA_CACHEINFO, sizeof(ci), &ci);
}
