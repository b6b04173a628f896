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
// Deferred buffers are freed with a reason code.
#include <net/drop_reasons.h>
#include <net/neighbour.h>
#include <zelvo/module.h>
#include <zelvo/etherdevice.h>
#include <uapi/neighbour.h>
#include <uapi/netlink_numbers.h>

static DEFINE_MUTEX(rtnl_mutex);
// Linked through next; written only by the holder of the lock.
static struct sk_buff *rtnl_deferred_skbs;

void rtnl_lock(void) { mutex_lock(&rtnl_mutex); }

int rtnl_lock_killable(void) { return mutex_lock_killable(&rtnl_mutex); }

int rtnl_trylock(void) { return mutex_trylock(&rtnl_mutex); }

int rtnl_is_locked(void) { return mutex_is_locked(&rtnl_mutex); }

bool refcount_dec_and_rtnl_lock(refcount_t *r) { return refcount_dec_and_mutex_lock(r, &rtnl_mutex); }

void rtnl_kfree_skbs(struct sk_buff *head, struct sk_buff *tail)
{
	if (head && tail) {
		tail->next = rtnl_deferred_skbs;
		rtnl_deferred_skbs = head;
	}
}

void __rtnl_unlock(void)
{
	struct sk_buff *head = rtnl_deferred_skbs;

	rtnl_deferred_skbs = nullptr;
	mutex_unlock(&rtnl_mutex);
	while (head) {
		struct sk_buff *next = head->next;

		kfree_skb_reason(head, DROP_REASON_NOT_SPECIFIED);
		cond_resched();
		head = next;
	}
}

void rtnl_unlock(void) { netdev_run_todo(); }


/* ---- Attribute writers of this file ---- */

static struct nlattr *rt_nest_start(struct sk_buff *skb, int type)
{
	struct nlattr *start = (struct nlattr *)skb_tail_pointer(skb);

	if (nla_put(skb, type, 0, nullptr))
		return nullptr;
	return start;
}

static int rt_nest_end(struct sk_buff *skb, struct nlattr *start)
{
	start->nla_len = (u16)(skb_tail_pointer(skb) - (unsigned char *)start);
	return skb->len;
}

static void rt_nest_cancel(struct sk_buff *skb, struct nlattr *start) { nlmsg_trim(skb, start); }

static int rt_put_u8(struct sk_buff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
static int rt_put_s32(struct sk_buff *skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
// A 64-bit payload starts 8-byte aligned: a padding attribute goes first when it would not.
static int rt_put_64bit(struct sk_buff *skb, int type, int len, const void *data, int padattr)
{
	if (((unsigned long)skb_tail_pointer(skb) + NLA_HDRLEN) & 7) {
		if (nla_put(skb, padattr, 0, nullptr))
			return -EMSGSIZE;
	}
	return nla_put(skb, type, len, data);
}
static u32 rt_get_u32(const struct nlattr *nla) { u32 v; memcpy(&v, nla_data(nla), 4); return v; }
static s32 rt_get_s32(const struct nlattr *nla) { return (s32)rt_get_u32(nla); }

/* ---- Handler registry ---- */

static struct rtnl_handler_entry **rtnl_handler_table[RTNL_FAMILY_MAX + 1];

static struct rtnl_handler_entry **rtnl_family_table(int family)
{
	return rcu_dereference_raw(rtnl_handler_table[family]);
}

static struct rtnl_handler_entry *rtnl_entry_lookup(int family, int type)
{
	struct rtnl_handler_entry **tab = rtnl_family_table(family);

	if (!tab)
		tab = rtnl_family_table(RTNL_FAMILY_UNSPEC);
	if (!tab)
		return nullptr;
	return rcu_dereference_raw(tab[type - RTM_TYPE_BASE]);
}

int rtnl_register_module(struct module *owner, int protocol, int msgtype, rtnl_doit_func doit,
			 rtnl_dumpit_func dumpit, unsigned int flags)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);
	BUG_ON(msgtype < RTM_TYPE_BASE || msgtype > RTM_TYPE_MAX);

	rtnl_lock();
	struct rtnl_handler_entry **tab = rtnl_handler_table[protocol];
	if (!tab) {
		tab = (struct rtnl_handler_entry **)kcalloc(RTM_NR_TYPES, sizeof(*tab), GFP_KERNEL);
		if (!tab)
			goto nobufs;
		rcu_assign_pointer(rtnl_handler_table[protocol], tab);
	}
	{
		struct rtnl_handler_entry *old = tab[msgtype - RTM_TYPE_BASE];
		struct rtnl_handler_entry *entry;

		if (old)
			entry = (struct rtnl_handler_entry *)kmemdup(old, sizeof(*old), GFP_KERNEL);
		else
			entry = (struct rtnl_handler_entry *)kzalloc(sizeof(*entry), GFP_KERNEL);
		if (!entry)
			goto nobufs;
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
		WARN_ON((flags & RTNL_BULK_DEL_SUPPORTED) && RTM_KIND(msgtype) != RTM_KIND_DEL);
		entry->flags |= flags;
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

void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit, unsigned int flags)
{
	if (rtnl_register_module(nullptr, protocol, msgtype, doit, dumpit, flags))
		pr_err("Unable to register rtnetlink message handler, protocol = %d, message type = %d\n", protocol,
		       msgtype);
}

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

void rtnl_unregister_all(int protocol)
{
	BUG_ON(protocol < 0 || protocol > RTNL_FAMILY_MAX);

	rtnl_lock();
	struct rtnl_handler_entry **tab = rtnl_handler_table[protocol];
	if (!tab) {
		rtnl_unlock();
		return;
	}
	rcu_assign_pointer(rtnl_handler_table[protocol], nullptr);
	for (int i = 0; i < RTM_NR_TYPES; i++) {
		struct rtnl_handler_entry *entry = tab[i];

		rcu_assign_pointer(tab[i], nullptr);
		if (entry)
			kfree_rcu(entry, rcu);
	}
	rtnl_unlock();
	synchronize_net();
	kfree(tab);
}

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

void __rtnl_unregister_many(const struct rtnl_handler_desc *handlers, int n)
{
	while (n-- > 0)
		rtnl_unregister(handlers[n].protocol, handlers[n].msgtype);
}

/* ---- Dispatch ---- */

int rtnl_dispatch(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	int type = nlh->nlmsg_type;

	if (type > RTM_TYPE_MAX)
		return -EOPNOTSUPP;
	if (nlh->nlmsg_len == (u32)NLMSG_HDRLEN)
		return 0;
	int family = ((u8 *)nlmsg_data(nlh))[0];
	if (family > RTNL_FAMILY_MAX)
		family = RTNL_FAMILY_UNSPEC;
	int kind = RTM_KIND(type);

	if (kind == RTM_KIND_GET && (nlh->nlmsg_flags & NLM_F_DUMP_REQ)) {
		rcu_read_lock();
		struct rtnl_handler_entry *entry = rtnl_entry_lookup(family, type);
		if (!entry || !entry->dumpit) {
			family = RTNL_FAMILY_UNSPEC;
			entry = rtnl_entry_lookup(family, type);
		}
		if (!entry || !entry->dumpit) {
			rcu_read_unlock();
			return -EOPNOTSUPP;
		}
		u32 min_alloc = type == RTM_LINK_GET ? rtnl_link_dump_min_alloc(skb->sk, nlh) : 0;
		struct module *owner = entry->owner;
		rtnl_dumpit_func dumpit = entry->dumpit;
		u32 flags = entry->flags;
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
		module_put(owner);
		return err;
	}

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
	if (kind == RTM_KIND_DEL && (nlh->nlmsg_flags & NLM_F_MATCHING) && !(entry->flags & RTNL_BULK_DEL_SUPPORTED)) {
		rcu_read_unlock();
		module_put(owner);
		nl_set_err_msg(extack, "Bulk delete is not supported");
		return -EOPNOTSUPP;
	}
	int err;
	if (entry->flags & RTNL_DOIT_UNLOCKED) {
		rtnl_doit_func doit = entry->doit;

		rcu_read_unlock();
		err = doit(skb, nlh, extack);
	} else {
		rcu_read_unlock();
		rtnl_lock();
		// The entry may have been replaced while the lock was being taken.
		entry = rtnl_entry_lookup(family, type);
		err = entry && entry->doit ? entry->doit(skb, nlh, extack) : -EOPNOTSUPP;
		rtnl_unlock();
	}
	module_put(owner);
	return err;
}

int rtnl_dump_all_families(struct sk_buff *skb, struct netlink_callback *cb)
{
	int type = cb->request_hdr->nlmsg_type;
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
		if (idx > saved) {
			memset(cb->words, 0, sizeof(cb->words));
			cb->prev_seq = 0;
			cb->seq = 0;
		}
		ret = entry->dumpit(skb, cb);
		if (ret)
			break;
	}
	cb->family = (u16)idx;
	return skb->len ? (int)skb->len : ret;
}

/* ---- Sending ---- */

int rtnl_unicast(struct sk_buff *skb, struct net_namespace *net, u32 pid)
{
	return nlmsg_unicast(net->rtnl_sock, skb, pid);
}

void rtnl_notify(struct sk_buff *skb, struct net_namespace *net, u32 pid, u32 group, const struct nlmsghdr *nlh,
		 gfp_t flags)
{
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

	return nlmsg_notify(rtnl, skb, pid, group, echo, GFP_KERNEL);
}

void rtnl_set_sk_err(struct net_namespace *net, u32 group, int error)
{
	if (net->rtnl_sock)
		netlink_set_err(net->rtnl_sock, 0, group, error);
}

/* ---- Link kinds and families ---- */

LIST_HEAD(rtnl_link_kinds);
LIST_HEAD(rtnl_af_families);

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
#define LA_ALTNAME_SIZE 128
#define LA_ALIAS_SIZE 256
#define LA_KIND_LEN 60
// A dump buffer's size when the request asks for nothing large.
#define RTNL_DUMP_DEFAULT_ALLOC 3840
// The namespace's index hash (net/core/dev_names.cpp).
#define NETDEV_INDEX_BUCKETS 256

static constexpr struct nla_policy la_pol(u8 type, u16 len = 0)
{
	struct nla_policy p = {};
	p.type = type;
	p.len = len;
	return p;
}

static constexpr struct nla_policy la_pol_min(u8 type, s16 min)
{
	struct nla_policy p = {};
	p.type = type;
	p.validation_type = NLA_VALIDATE_MIN;
	p.min = min;
	p.max = 0;
	return p;
}

static constexpr auto rtnl_link_policy_table = [] {
	struct {
		struct nla_policy p[LA_MAX + 1];
	} t = {};
	t.p[LA_ADDRESS] = la_pol(NLA_BINARY, MAX_ADDR_LEN);
	t.p[LA_BROADCAST] = la_pol(NLA_BINARY, MAX_ADDR_LEN);
	t.p[LA_IFNAME] = la_pol(NLA_STRING, IFNAMSIZ - 1);
	t.p[LA_MTU] = la_pol(NLA_U32);
	t.p[LA_LINK] = la_pol(NLA_U32);
	t.p[LA_MASTER] = la_pol(NLA_U32);
	t.p[LA_TXQLEN] = la_pol(NLA_U32);
	t.p[LA_MAP] = la_pol(NLA_UNSPEC, sizeof(struct rtnl_link_ifmap));
	t.p[LA_WEIGHT] = la_pol(NLA_U32);
	t.p[LA_OPERSTATE] = la_pol(NLA_U8);
	t.p[LA_LINKMODE] = la_pol(NLA_U8);
	t.p[LA_LINKINFO] = la_pol(NLA_NESTED);
	t.p[LA_NETNS_PID] = la_pol(NLA_U32);
	t.p[LA_IFALIAS] = la_pol(NLA_BINARY, 255);
	t.p[LA_VFINFO_LIST] = la_pol(NLA_NESTED);
	t.p[LA_VF_PORTS] = la_pol(NLA_NESTED);
	t.p[LA_PORT_SELF] = la_pol(NLA_NESTED);
	t.p[LA_AF_SPEC] = la_pol(NLA_NESTED);
	t.p[LA_GROUP] = la_pol(NLA_U32);
	t.p[LA_NETNS_FD] = la_pol(NLA_U32);
	t.p[LA_EXT_MASK] = la_pol(NLA_U32);
	t.p[LA_PROMISCUITY] = la_pol(NLA_U32);
	t.p[LA_NUM_TX_QUEUES] = la_pol(NLA_U32);
	t.p[LA_NUM_RX_QUEUES] = la_pol(NLA_U32);
	t.p[LA_CARRIER] = la_pol(NLA_U8);
	t.p[LA_PHYS_PORT_ID] = la_pol(NLA_BINARY, LA_PHYS_ID_LEN);
	t.p[LA_CARRIER_CHANGES] = la_pol(NLA_U32);
	t.p[LA_PHYS_SWITCH_ID] = la_pol(NLA_BINARY, LA_PHYS_ID_LEN);
	t.p[LA_LINK_NETNSID] = la_pol(NLA_S32);
	t.p[LA_PROTO_DOWN] = la_pol(NLA_U8);
	t.p[LA_GSO_MAX_SEGS] = la_pol(NLA_U32);
	t.p[LA_GSO_MAX_SIZE] = la_pol_min(NLA_U32, LA_GSO_SIZE_MIN);
	t.p[LA_XDP] = la_pol(NLA_NESTED);
	t.p[LA_EVENT] = la_pol(NLA_U32);
	t.p[LA_TARGET_NETNSID] = la_pol(NLA_S32);
	t.p[LA_CARRIER_UP_COUNT] = la_pol(NLA_U32);
	t.p[LA_CARRIER_DOWN_COUNT] = la_pol(NLA_U32);
	t.p[LA_NEW_IFINDEX] = la_pol_min(NLA_S32, 1);
	t.p[LA_MIN_MTU] = la_pol(NLA_U32);
	t.p[LA_MAX_MTU] = la_pol(NLA_U32);
	t.p[LA_PROP_LIST] = la_pol(NLA_NESTED);
	t.p[LA_ALT_IFNAME] = la_pol(NLA_STRING, LA_ALTNAME_SIZE - 1);
	t.p[LA_PERM_ADDRESS] = la_pol(NLA_REJECT);
	t.p[LA_PROTO_DOWN_REASON] = la_pol(NLA_NESTED);
	t.p[LA_PARENT_DEV_NAME] = la_pol(NLA_NUL_STRING);
	t.p[LA_GRO_MAX_SIZE] = la_pol(NLA_U32);
	t.p[LA_TSO_MAX_SIZE] = la_pol(NLA_REJECT);
	t.p[LA_TSO_MAX_SEGS] = la_pol(NLA_REJECT);
	t.p[LA_ALLMULTI] = la_pol(NLA_REJECT);
	t.p[LA_GSO_IPV4_MAX_SIZE] = la_pol_min(NLA_U32, LA_GSO_SIZE_MIN);
	t.p[LA_GRO_IPV4_MAX_SIZE] = la_pol(NLA_U32);
	return t;
}();
static_assert(rtnl_link_policy_table.p[LA_PERM_ADDRESS].type == NLA_REJECT);
static_assert(rtnl_link_policy_table.p[LA_GSO_MAX_SIZE].min == 321);

const struct nla_policy rtnl_link_policy[LA_MAX + 1] = {
#define LA_P(i) rtnl_link_policy_table.p[i]
#define LA_P8(i) LA_P(i), LA_P(i + 1), LA_P(i + 2), LA_P(i + 3), LA_P(i + 4), LA_P(i + 5), LA_P(i + 6), LA_P(i + 7)
	LA_P8(0), LA_P8(8), LA_P8(16), LA_P8(24), LA_P8(32), LA_P8(40), LA_P8(48), LA_P8(56), LA_P(64),
#undef LA_P8
#undef LA_P
};

static const struct nla_policy rtnl_linkinfo_policy[LI_MAX + 1] = {
	la_pol(NLA_UNSPEC), la_pol(NLA_STRING), la_pol(NLA_NESTED),
	la_pol(NLA_UNSPEC), la_pol(NLA_STRING), la_pol(NLA_NESTED),
};

/* ---- Writing a link message ---- */

static int rtnl_fill_stats(struct sk_buff *skb, struct net_device *dev)
{
	struct rtnl_link_stats64 stats;
	struct rtnl_link_stats legacy;

	dev_get_stats(dev, &stats);
	if (rt_put_64bit(skb, LA_STATS64, sizeof(stats), &stats, LA_PAD))
		return -EMSGSIZE;
	const u64 *c = &stats.rx_packets;
	for (int i = 0; i < LA_STATS_COUNTERS; i++)
		legacy.counter[i] = (u32)c[i];
	return nla_put(skb, LA_STATS, sizeof(legacy), &legacy);
}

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

static int rtnl_fill_xdp(struct sk_buff *skb, struct net_device *dev)
{
	static const struct {
		int mode;
		int attr;
	} modes[] = {{LX_MODE_SKB, LX_SKB_PROG_ID}, {LX_MODE_DRV, LX_DRV_PROG_ID}, {LX_MODE_HW, LX_HW_PROG_ID}};
	struct nlattr *xdp = rt_nest_start(skb, LA_XDP);
	u32 prog_id = 0;
	u8 mode = LX_MODE_NONE;

	if (!xdp)
		return -EMSGSIZE;
	ASSERT_RTNL();
	for (const auto &m : modes) {
		u32 id = xdp_attached_prog_id(dev, m.mode);

		if (!id)
			continue;
		mode = mode == LX_MODE_NONE ? (u8)m.mode : (u8)LX_MODE_MULTI;
		prog_id = id;
		if (nla_put_u32(skb, m.attr, id))
			goto cancel;
	}
	if (rt_put_u8(skb, LX_ATTACHED, mode))
		goto cancel;
	if (mode != LX_MODE_NONE && mode != LX_MODE_MULTI && nla_put_u32(skb, LX_PROG_ID, prog_id))
		goto cancel;
	rt_nest_end(skb, xdp);
	return 0;
cancel:
	rt_nest_cancel(skb, xdp);
	return -EMSGSIZE;
}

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
cancel:
	rt_nest_cancel(skb, info);
	return err < 0 ? err : -EMSGSIZE;
}

static int rtnl_fill_link_netns(struct sk_buff *skb, struct net_device *dev, struct net_namespace *src_net, gfp_t gfp)
{
	const struct rtnl_link_ops *ops = dev->rtnl_link_ops;

	if (ops && ops->get_link_net) {
		struct net_namespace *link_net = ops->get_link_net(dev);

		if (!net_eq(dev_net(dev), link_net)) {
			int id = peernet2id_alloc(src_net, link_net, gfp);

			if (rt_put_s32(skb, LA_LINK_NETNSID, id))
				return -EMSGSIZE;
			return nla_put_u32(skb, LA_LINK, (u32)dev_get_iflink(dev));
		}
	}
	int iflink = dev_get_iflink(dev);
	if (iflink != dev->ifindex && nla_put_u32(skb, LA_LINK, (u32)iflink))
		return -EMSGSIZE;
	return 0;
}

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
	if (!n)
		rt_nest_cancel(skb, list);
	else
		rt_nest_end(skb, list);
	return 0;
}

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
	if (dev_alias_read(dev, alias, sizeof(alias)) > 0 && nla_put_string(skb, LA_IFALIAS, alias))
		goto fail;
	{
		u32 up = (u32)atomic_read(&dev->carrier_up_count), down = (u32)atomic_read(&dev->carrier_down_count);

		if (nla_put_u32(skb, LA_CARRIER_CHANGES, up + down) || nla_put_u32(skb, LA_CARRIER_UP_COUNT, up) ||
		    nla_put_u32(skb, LA_CARRIER_DOWN_COUNT, down) || rt_put_u8(skb, LA_PROTO_DOWN, dev->proto_down))
			goto fail;
	}
	if (dev->proto_down_reason) {
		struct nlattr *r = rt_nest_start(skb, LA_PROTO_DOWN_REASON | NLA_F_NESTED);

		if (!r || nla_put_u32(skb, PDR_VALUE, dev->proto_down_reason))
			goto fail;
		rt_nest_end(skb, r);
	}
	if (event && nla_put_u32(skb, LA_EVENT, event))
		goto fail;
	{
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
	if (dev->addr_len && (nla_put(skb, LA_ADDRESS, dev->addr_len, dev->dev_addr) ||
			      nla_put(skb, LA_BROADCAST, dev->addr_len, dev->broadcast)))
		goto fail;
	if ((err = rtnl_fill_phys_ids(skb, dev)) || (err = rtnl_fill_stats(skb, dev)) ||
	    (err = rtnl_fill_xdp(skb, dev)) || (err = rtnl_fill_linkinfo(skb, dev)) ||
	    (err = rtnl_fill_link_netns(skb, dev, src_net, gfp)))
		goto fail;
	err = -EMSGSIZE;
	if (new_nsid && rt_put_s32(skb, LA_NEW_NETNSID, *new_nsid))
		goto fail;
	if (new_ifindex && rt_put_s32(skb, LA_NEW_IFINDEX, new_ifindex))
		goto fail;
	if (dev->addr_len && memchr_inv(dev->perm_addr, 0, dev->addr_len) &&
	    nla_put(skb, LA_PERM_ADDRESS, dev->addr_len, dev->perm_addr))
		goto fail;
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
	nlmsg_cancel(skb, nlh);
	return err < 0 ? err : -EMSGSIZE;
}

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
		size += nla_total_size((int)strlen(ops->kind) + 1);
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

size_t rtnl_link_msg_size(const struct net_device *dev, u32 ext_filter_mask)
{
	const struct rtnl_af_ops *af;
	struct dev_name_entry *alt;
	size_t u32a = nla_total_size(4), u8a = nla_total_size(1);
	size_t size = NLMSG_ALIGN(sizeof(struct ifinfomsg));

	size += u32a;					  /* LA_TARGET_NETNSID */
	size += nla_total_size(IFNAMSIZ) + 16 * u32a + 2 * u8a; /* name, the fixed u32s, operstate, linkmode */
	size += u32a + u8a;				  /* master, carrier */
	size += nla_total_size(IFNAMSIZ);		  /* qdisc identifier */
	size += nla_total_size(LA_ALIAS_SIZE);
	size += 3 * u32a + u8a;				  /* carrier counts, proto down */
	if (dev->proto_down_reason)
		size += nla_total_size(0) + u32a;
	size += u32a;					  /* event */
	size += nla_total_size(sizeof(struct rtnl_link_ifmap)) + nla_total_size(0);
	size += 2 * nla_total_size(MAX_ADDR_LEN);	  /* address, broadcast */
	size += 2 * nla_total_size(LA_PHYS_ID_LEN) + nla_total_size(IFNAMSIZ);
	size += nla_total_size(sizeof(struct rtnl_link_stats64)) + nla_total_size(0);
	size += nla_total_size(sizeof(struct rtnl_link_stats));
	size += nla_total_size(0) + u8a + 4 * u32a;	  /* XDP: mode and up to four ids */
	size += rtnl_linkinfo_size(dev);
	size += 2 * u32a;				  /* link namespace id, link */
	size += 2 * u32a;				  /* new namespace id, new index */
	size += nla_total_size(MAX_ADDR_LEN);		  /* permanent address */
	size += nla_total_size(0);			  /* LA_AF_SPEC */
	rcu_read_lock();
	list_for_each_entry_rcu(af, &rtnl_af_families, list) {
		if (af->get_link_af_size)
			size += nla_total_size(0) + af->get_link_af_size(dev, ext_filter_mask);
	}
	rcu_read_unlock();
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
	struct net_namespace *net = get_net_ns_by_id(sock_net(sk), netnsid);

	if (!net)
		return (struct net_namespace *)ERR_PTR(-EINVAL);
	if (!sk_ns_capable(sk, net->owner_user_ns, CAP_NET_ADMIN)) {
		net_release(net);
		return (struct net_namespace *)ERR_PTR(-EACCES);
	}
	return net;
}

struct net_namespace *rtnl_link_get_net(struct net_namespace *src_net, struct nlattr *tb[])
{
	if (tb[LA_NETNS_PID])
		return get_net_ns_by_pid((pid_t)rt_get_u32(tb[LA_NETNS_PID]));
	if (tb[LA_NETNS_FD])
		return get_net_ns_by_fd((int)rt_get_u32(tb[LA_NETNS_FD]));
	return get_net(src_net);
}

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

int rtnl_nla_parse_ifinfomsg(struct nlattr **tb, const struct nlattr *nla_peer, struct netlink_ext_ack *exterr)
{
	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nla_data(nla_peer);

	if (ifm->ifi_index < 0) {
		nl_set_err_msg_attr(exterr, nla_peer, nullptr, "ifindex can't be negative");
		return -EINVAL;
	}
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
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(hdrlen))
		return -EINVAL;
	return __nla_parse(tb, LA_MAX, nlmsg_attrdata(nlh, hdrlen), nlmsg_attrlen(nlh, hdrlen), rtnl_link_policy,
			   validate, extack);
}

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
	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link)
		min_ifinfo_dump_size = max_t(size_t, min_ifinfo_dump_size, rtnl_link_msg_size(dev, ext_filter_mask));
	rcu_read_unlock();
	return (u32)nlmsg_total_size((int)(min_ifinfo_dump_size ? min_ifinfo_dump_size : sizeof(struct ifinfomsg)));
}

static int rtnl_valid_get_link_req(struct sk_buff *skb, const struct nlmsghdr *nlh, struct nlattr **tb,
				   struct netlink_ext_ack *extack)
{
	if (nlh->nlmsg_len < (u32)nlmsg_msg_size(sizeof(struct ifinfomsg))) {
		nl_set_err_msg(extack, "Invalid header for get link");
		return -EINVAL;
	}
	if (!netlink_strict_get_check(skb))
		return rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_LIBERAL, extack);

	const struct ifinfomsg *ifm = (const struct ifinfomsg *)nlmsg_data(nlh);
	if (ifm->ifi_pad || ifm->ifi_type || ifm->ifi_flags || ifm->ifi_change) {
		nl_set_err_msg(extack, "Invalid values in header for get link request");
		return -EINVAL;
	}
	int err = rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_STRICT, extack);
	if (err)
		return err;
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

int rtnl_get_link_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	struct net_namespace *tgt_net = net;
	struct nlattr *tb[LA_MAX + 1];
	struct net_device *dev = nullptr;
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
		err = rtnl_fill_link(nskb, dev, net, RTM_LINK_NEW, NL_CB(skb).portid, nlh->nlmsg_seq, 0, 0,
				     ext_filter_mask, 0, nullptr, 0, netnsid, GFP_KERNEL);
		if (err < 0) {
			// The size estimate fell short of what the fill writes.
			WARN_ON(err == -EMSGSIZE);
			kfree_skb(nskb);
		} else {
			err = rtnl_unicast(nskb, net, NL_CB(skb).portid);
		}
	}
out:
	if (netnsid >= 0)
		net_release(tgt_net);
	return err;
}

struct rtnl_link_filter {
	bool by_master;
	int master_idx;
	const struct rtnl_link_ops *kind;
};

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
	if (ifm->ifi_index) {
		nl_set_err_msg(extack, "Filter by device index not supported for link dumps");
		return -EINVAL;
	}
	return rtnl_parse_link_attrs(tb, nlh, sizeof(struct ifinfomsg), NL_VALIDATE_STRICT, extack);
}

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
	if (filter.by_master || filter.kind)
		flags |= NLM_F_DUMP_FILTERED;

	{
		long s_h = cb->words[0], s_idx = cb->words[1];
		struct nlmsghdr *last = nullptr;
		long h, idx = 0;

		err = 0;
		for (h = s_h; h < NETDEV_INDEX_BUCKETS; h++, s_idx = 0) {
			struct net_device *dev;

			idx = 0;
			hlist_for_each_entry(dev, &tgt_net->dev_index_hash[h], index_link) {
				if (idx < s_idx || rtnl_link_filtered(dev, &filter)) {
					idx++;
					continue;
				}
				struct nlmsghdr *mark = (struct nlmsghdr *)skb_tail_pointer(skb);
				err = rtnl_fill_link(skb, dev, net, RTM_LINK_NEW, NL_CB(cb->request).portid,
						     nlh->nlmsg_seq, 0, flags, ext_filter_mask, 0, nullptr, 0, netnsid,
						     GFP_KERNEL);
				if (err < 0)
					goto done;
				last = mark;
				idx++;
			}
		}
done:
		if (err < 0 && skb->len)
			err = (int)skb->len;
		cb->words[0] = h;
		cb->words[1] = idx;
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

	if (!net->rtnl_sock)
		return nullptr;
	struct sk_buff *skb = nlmsg_new(rtnl_link_msg_size(dev, 0), flags);
	if (!skb) {
		rtnl_set_sk_err(net, RTNL_GROUP_LINK, -ENOBUFS);
		return nullptr;
	}
	if (nlh && (nlh->nlmsg_flags & NLM_F_WANT_ECHO)) {
		pid = portid;
		seq = nlh->nlmsg_seq;
	}
	int err = rtnl_fill_link(skb, dev, net, type, pid, seq, change, 0, 0, event, new_nsid, new_ifindex, -1, flags);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		rtnl_set_sk_err(net, RTNL_GROUP_LINK, err);
		return nullptr;
	}
	return skb;
}

void rtnl_link_notify_send(struct sk_buff *skb, struct net_device *dev, gfp_t flags, u32 portid,
			   const struct nlmsghdr *nlh)
{
	rtnl_notify(skb, dev_net(dev), portid, RTNL_GROUP_LINK, nlh, flags);
}

static void rtmsg_ifinfo_send_event(int type, struct net_device *dev, unsigned int change, u32 event, gfp_t flags,
				    int *new_nsid, int new_ifindex, u32 portid, const struct nlmsghdr *nlh)
{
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
	if (code >= 0)
		rtmsg_ifinfo_send_event(RTM_LINK_NEW, dev, 0, (u32)code, GFP_KERNEL, nullptr, 0, 0, nullptr);
	return NOTIFY_DONE;
}

static struct notifier_block rtnl_dev_notifier = {
	.notifier_call = rtnl_netdev_event,
};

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
	struct netlink_kernel_cfg cfg = {};

	cfg.groups = RTNL_GROUPS;
	cfg.flags = NL_CFG_UNPRIV_RECV;
	cfg.input = rtnetlink_rcv;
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
	net->rtnl_sock = nullptr;
}

// Forwarding-database messages (family 7): to a port's bridge master and/or
// the device itself, with the default for plain Ethernet devices over their
// address lists.

// Enough for the neighbour header, the address and a VLAN attribute.
#define FDB_MSG_PAYLOAD (NLMSG_ALIGN(sizeof(struct neigh_msghdr)) + nla_total_size(MAX_ADDR_LEN) + nla_total_size(2))
#define FDB_ETHER_TYPE 1

static constexpr auto fdb_bulk_del_policy_table = [] {
	struct {
		struct nla_policy p[NA_MAX + 1];
	} t = {};
	for (auto &p : t.p)
		p.type = NLA_REJECT;
	t.p[NA_UNSPEC].type = NLA_UNSPEC;
	t.p[NA_VLAN] = la_pol(NLA_U16);
	t.p[NA_IFINDEX] = la_pol_min(NLA_S32, 1);
	t.p[NA_STATE_MASK] = la_pol(NLA_U16);
	t.p[NA_FLAGS_MASK] = la_pol(NLA_U8);
	return t;
}();
static const struct nla_policy fdb_bulk_del_policy[NA_MAX + 1] = {
#define FP(i) fdb_bulk_del_policy_table.p[i]
	FP(0), FP(1), FP(2), FP(3), FP(4), FP(5), FP(6), FP(7), FP(8),
	FP(9), FP(10), FP(11), FP(12), FP(13), FP(14), FP(15), FP(16), FP(17),
#undef FP
};

static bool netif_is_bridge_port(const struct net_device *dev)
{
	return dev && (dev->priv_flags & PRIV_BRIDGE_PORT);
}

// 01:80:c2:00:00:0X: link-local group addresses, kept on the unicast list.
static bool fdb_link_local(const u8 *addr)
{
	static const u8 base[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};
	return !memcmp(addr, base, 5) && (addr[5] & 0xf0) == 0;
}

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

void rtnl_fdb_entry_notify(struct net_device *dev, const u8 *addr, u16 vid, int type, u16 ndm_state)
{
	struct net_namespace *net = dev_net(dev);
	struct sk_buff *skb = nlmsg_new(FDB_MSG_PAYLOAD, GFP_ATOMIC);
	int err = -ENOBUFS;

	if (!skb)
		goto errout;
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
	if (!is_multicast_ether_addr(addr) || fdb_link_local(addr))
		err = dev_uc_add_excl(dev, addr);
	else
		err = dev_mc_add_excl(dev, addr);
	// An address already there is no error unless the request wanted a new one.
	if (err == -EEXIST && !(flags & NLM_F_EXCLUSIVE))
		err = 0;
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_add);

int ndo_dflt_fdb_del(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		     u16 vid)
{
	(void)tb;
	(void)vid;
	if (!(ndm->ndm_state & NUD_PERMANENT)) {
		netdev_info(dev, "default FDB implementation only supports local addresses\n");
		return -EINVAL;
	}
	if (!is_multicast_ether_addr(addr) || fdb_link_local(addr))
		return dev_uc_del(dev, addr);
	return dev_mc_del(dev, addr);
}
EXPORT_SYMBOL(ndo_dflt_fdb_del);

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

	err = -EOPNOTSUPP;
	// The master first: flags 0 or the master flag, on a bridge port.
	if ((!ndm->ndm_flags || (ndm->ndm_flags & NTF_MASTER)) && netif_is_bridge_port(dev)) {
		struct net_device *br_dev = netdev_master_upper_dev_get(dev);
		const struct net_device_ops *ops = br_dev ? br_dev->device_ops : nullptr;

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
			rtnl_fdb_entry_notify(dev, addr, vid, RTM_NEWNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

int rtnl_fdb_del_request(struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *extack)
{
	struct net_namespace *net = sock_net(skb->sk);
	bool del_bulk = !!(nlh->nlmsg_flags & NLM_F_MATCHING);
	struct nlattr *tb[NA_MAX + 1];
	const u8 *addr = nullptr;
	struct net_device *dev;
	u16 vid = 0;
	int err;

	if (!netlink_capable(skb, CAP_NET_ADMIN))
		return -EPERM;
	if (nlmsg_len(nlh) < (int)sizeof(struct neigh_msghdr)) {
		nl_set_err_msg(extack, "Invalid header length");
		return -EINVAL;
	}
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
			err = ops && ops->ndo_fdb_del_bulk ? ops->ndo_fdb_del_bulk(ndm, tb, dev, vid, extack)
							   : -EOPNOTSUPP;
		}
		if (!err) {
			if (!del_bulk)
				rtnl_fdb_entry_notify(dev, addr, vid, RTM_DELNEIGH, ndm->ndm_state);
			ndm->ndm_flags &= ~NTF_SELF;
		}
	}
	return err;
}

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
			if (err < 0)
				return err;
		}
skip:
		*idx += 1;
	}
	return 0;
}

int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
		      struct net_device *filter_dev, int *idx)
{
	(void)filter_dev;
	int err;

	if (dev->type != FDB_ETHER_TYPE)
		return -EINVAL;
	spin_lock_bh(&dev->addr_list_lock);
	err = fdb_dump_list(skb, cb, dev, idx, &dev->unicast_addrs);
	if (!err)
		err = fdb_dump_list(skb, cb, dev, idx, &dev->multicast_addrs);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}
EXPORT_SYMBOL(ndo_dflt_fdb_dump);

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

static int fdb_valid_dump_req_compat(const struct nlmsghdr *nlh, int *br_idx, int *brport_idx,
				     struct netlink_ext_ack *extack)
{
	struct nlattr *tb[LA_MAX + 1];
	int err;

	// A neighbour header, with or without one 4-byte attribute: no filters.
	if (nlmsg_len(nlh) == (int)sizeof(struct neigh_msghdr) ||
	    nlmsg_len(nlh) == (int)sizeof(struct neigh_msghdr) + nla_total_size(4))
		return 0;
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
				if (br_dev != netdev_master_upper_dev_get(dev) && !(dev->priv_flags & PRIV_BRIDGE_MASTER))
					continue;
				cops = br_dev->device_ops;
			}
			if (idx < s_idx)
				goto cont;
			if (netif_is_bridge_port(dev) && cops && cops->ndo_fdb_dump) {
				err = cops->ndo_fdb_dump(skb, cb, br_dev ? br_dev : netdev_master_upper_dev_get(dev), dev,
							 &fidx);
				if (err == -EMSGSIZE)
					goto out;
			}
			if (dev->device_ops && dev->device_ops->ndo_fdb_dump)
				err = dev->device_ops->ndo_fdb_dump(skb, cb, dev, nullptr, &fidx);
			else
				err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, &fidx);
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
	cb->words[0] = h;
	cb->words[1] = idx;
	cb->words[2] = fidx;
	return (int)skb->len;
}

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
	struct sk_buff *skb = nlmsg_new(RTNL_DUMP_DEFAULT_ALLOC, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	err = ops->ndo_fdb_get(skb, tb, br_dev ? br_dev : dev, addr, vid, NL_CB(in_skb).portid, nlh->nlmsg_seq,
			       extack);
	if (err) {
		kfree_skb(skb);
		return err;
	}
	return rtnl_unicast(skb, net, NL_CB(in_skb).portid);
}

static struct pernet_operations rtnetlink_net_ops = {
	.init = rtnl_net_init,
	.exit = rtnl_net_exit,
};

int rtnetlink_init(void)
{
	if (register_pernet_subsys(&rtnetlink_net_ops))
		panic("rtnetlink_init: cannot initialize rtnetlink\n");
	register_netdevice_notifier(&rtnl_dev_notifier);

	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_LINK_GET, rtnl_get_link_request, rtnl_dump_links, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_ADDR_GET, nullptr, rtnl_dump_all_families, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_ROUTE_GET, nullptr, rtnl_dump_all_families, 0);
	rtnl_register(RTNL_FAMILY_UNSPEC, RTM_NETCONF_GET, nullptr, rtnl_dump_all_families, 0);

	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_NEWNEIGH, rtnl_fdb_add_request, nullptr, 0);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_DELNEIGH, rtnl_fdb_del_request, nullptr, RTNL_BULK_DEL_SUPPORTED);
	rtnl_register(RTNL_FAMILY_BRIDGE, RTM_NEIGH_GET, rtnl_fdb_get_request, rtnl_fdb_dump, 0);
	return 0;
}
// Kernel sockets need the socket file system, which the core level's own calls mount.
core_initcall_sync(rtnetlink_init);
