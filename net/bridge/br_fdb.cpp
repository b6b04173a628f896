// The forwarding database: station addresses per (address, VLAN) behind a
// port or the bridge itself. Learning and lookups take no lock; writers
// hold fdb_lock, and deleted entries are freed after a grace period.
// Every change is announced on the neighbour group.
#include <zelvo/br_private.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/inet.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <uapi/if_bridge.h>
#include <uapi/neighbour.h>
#include <uapi/rtnetlink.h>

static const struct rhashtable_params br_fdb_rht_params = {
	.key_len = sizeof(struct net_bridge_fdb_key),
	.key_offset = offsetof(struct net_bridge_fdb_entry, key),
	.head_offset = offsetof(struct net_bridge_fdb_entry, hash_node),
	.automatic_shrinking = true,
};

static struct kmem_cache *br_fdb_cache;

int br_fdb_cache_init(void)
{
	br_fdb_cache = kmem_cache_create("bridge_fdb_cache", sizeof(struct net_bridge_fdb_entry), 0,
					 SLAB_HWCACHE_ALIGN, nullptr);
	return br_fdb_cache ? 0 : -ENOMEM;
}

void br_fdb_cache_fini(void)
{
	kmem_cache_destroy(br_fdb_cache);
	br_fdb_cache = nullptr;
}

int br_fdb_table_init(struct net_bridge *br) { return rhashtable_init(&br->fdb_table, &br_fdb_rht_params); }

void br_fdb_table_fini(struct net_bridge *br) { rhashtable_destroy(&br->fdb_table); }

bool br_fdb_expired(const struct net_bridge *br, const struct net_bridge_fdb_entry *fdb)
{
	return !test_bit(BR_FDB_FLAG_STATIC, &fdb->flags) && !test_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags) &&
	       !time_after(READ_ONCE(fdb->last_seen) + br_hold_time(br), jiffies);
}

static struct net_bridge_fdb_entry *br_fdb_find_rcu(struct rhashtable *tbl, const u8 *addr, u16 vid)
{
	struct net_bridge_fdb_key key;

	memcpy(key.addr, addr, sizeof(key.addr));
	key.vlan_id = vid;
	return (struct net_bridge_fdb_entry *)rhashtable_lookup(tbl, &key, br_fdb_rht_params);
}

struct net_bridge_fdb_entry *br_fdb_lookup_rcu(struct net_bridge *br, const u8 *addr, u16 vid)
{
	return br_fdb_find_rcu(&br->fdb_table, addr, vid);
}

struct net_bridge_fdb_entry *br_fdb_lookup(struct net_bridge *br, const u8 *addr, u16 vid)
{
	rcu_read_lock();
	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	rcu_read_unlock();
	return fdb;
}

/* ---- Notifications ---- */

static u8 br_fdb_nud_state(const struct net_bridge *br, const struct net_bridge_fdb_entry *fdb)
{
	if (test_bit(BR_FDB_FLAG_LOCAL, &fdb->flags))
		return NUD_PERMANENT;
	if (test_bit(BR_FDB_FLAG_STATIC, &fdb->flags))
		return NUD_NOARP;
	if (test_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags) || !br_fdb_expired(br, fdb))
		return NUD_REACHABLE;
	return NUD_STALE;
}

int br_fdb_entry_fill_msg(struct sk_buff *skb, const struct net_bridge *br, const struct net_bridge_fdb_entry *fdb,
			  u32 portid, u32 seq, int type, unsigned int flags)
{
	const struct net_bridge_port *dst = READ_ONCE(fdb->port);
	unsigned long now = jiffies;
	struct nlmsghdr *nlh = nlmsg_put(skb, portid, seq, type, sizeof(struct neigh_msghdr), (int)flags);
	if (!nlh)
		return -EMSGSIZE;

	struct neigh_msghdr *ndm = (struct neigh_msghdr *)nlmsg_data(nlh);
	ndm->ndm_family = RTNL_FAMILY_BRIDGE;
	ndm->ndm_pad1 = 0;
	ndm->ndm_pad2 = 0;
	ndm->ndm_flags = 0;
	ndm->ndm_type = 0;
	ndm->ndm_ifindex = dst ? dst->dev->ifindex : br->dev->ifindex;
	ndm->ndm_state = br_fdb_nud_state(br, fdb);
	if (test_bit(BR_FDB_FLAG_OFFLOADED, &fdb->flags))
		ndm->ndm_flags |= NTF_OFFLOADED;
	if (test_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags))
		ndm->ndm_flags |= NTF_EXT_LEARNED;
	if (test_bit(BR_FDB_FLAG_STICKY, &fdb->flags))
		ndm->ndm_flags |= NTF_STICKY;

	u32 ext_flags = test_bit(BR_FDB_FLAG_LOCKED, &fdb->flags) ? NTF_EXT_LOCKED : 0;
	struct neigh_cacheinfo ci = {};
	ci.ndm_used = (u32)jiffies_to_clock_t(now - fdb->last_used);
	ci.ndm_updated = (u32)jiffies_to_clock_t(now - fdb->last_seen);

	if (nla_put(skb, NA_LLADDR, ETH_ADDR_LEN, fdb->key.addr) || nla_put_u32(skb, NA_MASTER, br->dev->ifindex) ||
	    nla_put_u32(skb, NA_FLAGS_EXT, ext_flags) || nla_put(skb, NA_CACHEINFO, sizeof(ci), &ci))
		goto nla_put_failure;
	if (fdb->key.vlan_id && nla_put_u16(skb, NA_VLAN, fdb->key.vlan_id))
		goto nla_put_failure;
	if (test_bit(BR_FDB_FLAG_NOTIFY, &fdb->flags)) {
		struct nlattr *nest = nla_open_nest(skb, NA_FDB_EXT_ATTRS);
		u8 notify_bits = FDB_NOTIFY_BIT;
		if (!nest)
			goto nla_put_failure;
		if (test_bit(BR_FDB_FLAG_INACTIVE, &fdb->flags))
			notify_bits |= FDB_NOTIFY_INACTIVE_BIT;
		if (nla_put_u8(skb, FDB_NOTIFY_ATTR, notify_bits)) {
			nla_drop_nest(skb, nest);
			goto nla_put_failure;
		}
		nla_close_nest(skb, nest);
	}
	nlmsg_end(skb, nlh);
	return 0;

nla_put_failure:
	nlmsg_cancel(skb, nlh);
	return -EMSGSIZE;
}

// The largest message an entry makes: header, address, master, extended flags, times, VLAN, activity.
static size_t br_fdb_nlmsg_size(void)
{
	return NLMSG_ALIGN(sizeof(struct neigh_msghdr)) + nla_total_size(ETH_ADDR_LEN) + nla_total_size(sizeof(u32)) +
	       nla_total_size(sizeof(u32)) + nla_total_size(sizeof(u16)) +
	       nla_total_size(sizeof(struct neigh_cacheinfo)) + nla_total_size(0) + nla_total_size(sizeof(u8));
}

void br_fdb_entry_notify(struct net_bridge *br, const struct net_bridge_fdb_entry *fdb, int type, bool swdev_notify)
{
	struct net_namespace *net = dev_net(br->dev);
	int err = -ENOBUFS;

	if (swdev_notify)
		br_switchdev_fdb_notify(br, fdb, type);

	struct sk_buff *skb = nlmsg_new(br_fdb_nlmsg_size(), GFP_ATOMIC);
	if (!skb)
		goto errout;
	err = br_fdb_entry_fill_msg(skb, br, fdb, 0, 0, type, 0);
	if (err < 0) {
		WARN_ON(err == -EMSGSIZE);
		kfree_skb(skb);
		goto errout;
	}
	rtnl_notify(skb, net, 0, RTNL_GROUP_NEIGH, nullptr, GFP_ATOMIC);
	return;
errout:
	rtnl_set_sk_err(net, RTNL_GROUP_NEIGH, err);
}

/* ---- Unicast filters of non-promiscuous ports ---- */

static void br_fdb_add_hw_addr(struct net_bridge *br, const u8 *addr)
{
	struct net_bridge_port *p;

	ASSERT_RTNL();
	list_for_each_entry(p, &br->port_list, list) {
		if (br_promisc_port(p))
			continue;
		if (dev_uc_add(p->dev, addr)) {
			// Undo the ports done so far, newest first.
			for (p = list_prev_entry(p, list); !list_entry_is_head(p, &br->port_list, list);
			     p = list_prev_entry(p, list))
				if (!br_promisc_port(p))
					dev_uc_del(p->dev, addr);
			return;
		}
	}
}

static void br_fdb_del_hw_addr(struct net_bridge *br, const u8 *addr)
{
	struct net_bridge_port *p;

	ASSERT_RTNL();
	list_for_each_entry(p, &br->port_list, list)
		if (!br_promisc_port(p))
			dev_uc_del(p->dev, addr);
}

int br_fdb_static_to_filter(struct net_bridge *br, struct net_bridge_port *p)
{
	struct net_bridge_fdb_entry *f, *tmp;
	int err;

	ASSERT_RTNL();
	hlist_for_each_entry(f, &br->fdb_entries, list_node) {
		if (!test_bit(BR_FDB_FLAG_STATIC, &f->flags))
			continue;
		err = dev_uc_add(p->dev, f->key.addr);
		if (err)
			goto rollback;
	}
	return 0;

rollback:
	hlist_for_each_entry(tmp, &br->fdb_entries, list_node) {
		if (tmp == f)
			break;
		if (test_bit(BR_FDB_FLAG_STATIC, &tmp->flags))
			dev_uc_del(p->dev, tmp->key.addr);
	}
	return err;
}

void br_fdb_static_from_filter(struct net_bridge *br, struct net_bridge_port *p)
{
	struct net_bridge_fdb_entry *f;

	ASSERT_RTNL();
	hlist_for_each_entry(f, &br->fdb_entries, list_node)
		if (test_bit(BR_FDB_FLAG_STATIC, &f->flags))
			dev_uc_del(p->dev, f->key.addr);
}

/* ---- Creating and deleting ---- */

static void br_fdb_free_rcu(struct callback_head *head)
{
	kmem_cache_free(br_fdb_cache, container_of(head, struct net_bridge_fdb_entry, rcu));
}

static void br_fdb_entry_delete(struct net_bridge *br, struct net_bridge_fdb_entry *f, bool swdev_notify)
{
	if (test_bit(BR_FDB_FLAG_STATIC, &f->flags))
		br_fdb_del_hw_addr(br, f->key.addr);
	hlist_del_init_rcu(&f->list_node);
	rhashtable_remove_fast(&br->fdb_table, &f->hash_node, br_fdb_rht_params);
	br_fdb_entry_notify(br, f, RTM_DELNEIGH, swdev_notify);
	call_rcu(&f->rcu, br_fdb_free_rcu);
}

static struct net_bridge_fdb_entry *br_fdb_entry_create(struct net_bridge *br, struct net_bridge_port *source,
							const u8 *addr, u16 vid, unsigned long flags)
{
	struct net_bridge_fdb_entry *fdb = (struct net_bridge_fdb_entry *)kmem_cache_alloc(br_fdb_cache, GFP_ATOMIC);
	if (!fdb)
		return nullptr;
	memcpy(fdb->key.addr, addr, ETH_ADDR_LEN);
	WRITE_ONCE(fdb->port, source);
	fdb->key.vlan_id = vid;
	fdb->flags = flags;
	fdb->last_seen = fdb->last_used = jiffies;
	INIT_HLIST_NODE(&fdb->list_node);
	if (rhashtable_lookup_insert_fast(&br->fdb_table, &fdb->hash_node, br_fdb_rht_params)) {
		kmem_cache_free(br_fdb_cache, fdb);
		return nullptr;
	}
	hlist_add_head_rcu(&fdb->list_node, &br->fdb_entries);
	return fdb;
}

/* ---- Learning ---- */

void br_fdb_learn(struct net_bridge *br, struct net_bridge_port *source, const u8 *addr, u16 vid,
		  unsigned long flags)
{
	if (br_hold_time(br) == 0)
		return;

	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (likely(fdb)) {
		if (unlikely(test_bit(BR_FDB_FLAG_LOCAL, &fdb->flags))) {
			if (net_ratelimit())
				pr_warn("%s: received packet on %s with own address as source address (addr:%pM, vlan:%u)\n",
					br->dev->name, source->dev->name, addr, vid);
			return;
		}
		unsigned long now = jiffies;
		bool modified = false;

		// The common case writes one word and takes no lock.
		if (now != fdb->last_seen) {
			WRITE_ONCE(fdb->last_seen, now);
			if (test_and_clear_bit(BR_FDB_FLAG_INACTIVE, &fdb->flags))
				modified = true;
		}
		if (unlikely(source != READ_ONCE(fdb->port) && !test_bit(BR_FDB_FLAG_STICKY, &fdb->flags))) {
			br_switchdev_fdb_notify(br, fdb, RTM_DELNEIGH);
			WRITE_ONCE(fdb->port, source);
			clear_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags);
			clear_bit(BR_FDB_FLAG_LOCKED, &fdb->flags);
			modified = true;
		}
		if (unlikely(test_bit(BR_FDB_FLAG_USER, &flags)))
			set_bit(BR_FDB_FLAG_USER, &fdb->flags);
		if (unlikely(modified))
			br_fdb_entry_notify(br, fdb, RTM_NEWNEIGH, true);
		return;
	}

	spin_lock(&br->fdb_lock);
	fdb = br_fdb_entry_create(br, source, addr, vid, flags);
	if (fdb)
		br_fdb_entry_notify(br, fdb, RTM_NEWNEIGH, true);
	spin_unlock(&br->fdb_lock);
}

/* ---- Local entries ---- */

static int br_fdb_local_insert(struct net_bridge *br, struct net_bridge_port *source, const u8 *addr, u16 vid)
{
	if (!is_valid_ether_addr(addr))
		return -EINVAL;

	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (fdb) {
		// Ports may share an address: the first keeps the entry.
		if (test_bit(BR_FDB_FLAG_LOCAL, &fdb->flags))
			return 0;
		pr_warn("%s: adding interface %s with same address as a received packet (addr:%pM, vlan:%u)\n",
			br->dev->name, source ? source->dev->name : br->dev->name, addr, vid);
		br_fdb_entry_delete(br, fdb, true);
	}
	fdb = br_fdb_entry_create(br, source, addr, vid, (1UL << BR_FDB_FLAG_LOCAL) | (1UL << BR_FDB_FLAG_STATIC));
	if (!fdb)
		return -ENOMEM;
	br_fdb_add_hw_addr(br, addr);
	br_fdb_entry_notify(br, fdb, RTM_NEWNEIGH, true);
	return 0;
}

int br_fdb_local_add(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid)
{
	spin_lock_bh(&br->fdb_lock);
	int ret = br_fdb_local_insert(br, p, addr, vid);
	spin_unlock_bh(&br->fdb_lock);
	return ret;
}

// A local entry its owner gives up: another port with the address takes it, else the bridge, else it goes.
static void br_fdb_local_release(struct net_bridge *br, const struct net_bridge_port *p,
				 struct net_bridge_fdb_entry *f)
{
	const u8 *addr = f->key.addr;
	u16 vid = f->key.vlan_id;
	struct net_bridge_port *op;

	list_for_each_entry(op, &br->port_list, list) {
		if (op != p && ether_addr_equal(op->dev->dev_addr, addr) && (!vid || br_vlan_port_has_vid(op, vid))) {
			WRITE_ONCE(f->port, op);
			clear_bit(BR_FDB_FLAG_USER, &f->flags);
			return;
		}
	}
	if (p && ether_addr_equal(br->dev->dev_addr, addr) && (!vid || br_vlan_bridge_vid_usable(br, vid))) {
		WRITE_ONCE(f->port, nullptr);
		clear_bit(BR_FDB_FLAG_USER, &f->flags);
		return;
	}
	br_fdb_entry_delete(br, f, true);
}

void br_fdb_local_remove(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid)
{
	spin_lock_bh(&br->fdb_lock);
	struct net_bridge_fdb_entry *f = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (f && test_bit(BR_FDB_FLAG_LOCAL, &f->flags) && !test_bit(BR_FDB_FLAG_USER, &f->flags) && f->port == p)
		br_fdb_local_release(br, p, f);
	spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_port_addr_changed(struct net_bridge_port *p, const u8 *newaddr)
{
	struct net_bridge *br = p->br;
	struct net_bridge_fdb_entry *f;
	struct hlist_node *tmp;
	// Without VLAN filtering a port has one local entry (VLAN 0).
	bool has_vlans = p->vlgrp != nullptr;

	spin_lock_bh(&br->fdb_lock);
	hlist_for_each_entry_safe(f, tmp, &br->fdb_entries, list_node) {
		if (f->port == p && test_bit(BR_FDB_FLAG_LOCAL, &f->flags) && !test_bit(BR_FDB_FLAG_USER, &f->flags)) {
			br_fdb_local_release(br, p, f);
			if (!has_vlans)
				break;
		}
	}
	br_fdb_local_insert(br, p, newaddr, 0);
	spin_unlock_bh(&br->fdb_lock);
}

void br_fdb_bridge_addr_changed(struct net_bridge *br, const u8 *newaddr)
{
	spin_lock_bh(&br->fdb_lock);
	struct net_bridge_fdb_entry *f = br_fdb_find_rcu(&br->fdb_table, br->dev->dev_addr, 0);
	if (f && test_bit(BR_FDB_FLAG_LOCAL, &f->flags) && !f->port && !test_bit(BR_FDB_FLAG_USER, &f->flags))
		br_fdb_local_release(br, nullptr, f);
	br_fdb_local_insert(br, nullptr, newaddr, 0);
	spin_unlock_bh(&br->fdb_lock);
}

/* ---- Bulk removal and ageing ---- */

void br_fdb_remove_port_entries(struct net_bridge *br, const struct net_bridge_port *p, u16 vid, bool all)
{
	struct net_bridge_fdb_entry *f;
	struct hlist_node *tmp;

	spin_lock_bh(&br->fdb_lock);
	hlist_for_each_entry_safe(f, tmp, &br->fdb_entries, list_node) {
		if (f->port != p)
			continue;
		if (!all) {
			if (test_bit(BR_FDB_FLAG_STATIC, &f->flags) ||
			    (test_bit(BR_FDB_FLAG_HW_LEARNED, &f->flags) && !test_bit(BR_FDB_FLAG_OFFLOADED, &f->flags)) ||
			    (vid && f->key.vlan_id != vid))
				continue;
		}
		if (test_bit(BR_FDB_FLAG_LOCAL, &f->flags))
			br_fdb_local_release(br, p, f);
		else
			br_fdb_entry_delete(br, f, true);
	}
	spin_unlock_bh(&br->fdb_lock);
}

static bool br_fdb_flush_match(const struct net_bridge *br, const struct net_bridge_fdb_entry *f,
			       const struct br_fdb_flush_desc *desc)
{
	const struct net_bridge_port *dst = READ_ONCE(f->port);
	int ifindex = dst ? dst->dev->ifindex : br->dev->ifindex;

	if (desc->vlan_id && desc->vlan_id != f->key.vlan_id)
		return false;
	if (desc->port_ifindex && desc->port_ifindex != ifindex)
		return false;
	if (desc->flags_mask && (f->flags & desc->flags_mask) != desc->flags)
		return false;
	return true;
}

void br_fdb_flush_matching(struct net_bridge *br, const struct br_fdb_flush_desc *desc)
{
	struct net_bridge_fdb_entry *f;

	rcu_read_lock();
	hlist_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
		if (!br_fdb_flush_match(br, f, desc))
			continue;
		spin_lock_bh(&br->fdb_lock);
		if (!hlist_unhashed(&f->list_node))
			br_fdb_entry_delete(br, f, true);
		spin_unlock_bh(&br->fdb_lock);
	}
	rcu_read_unlock();
}

void br_fdb_ageing_work(struct work_struct *work)
{
	struct net_bridge *br = container_of(work, struct net_bridge, gc_work.work);
	unsigned long delay = br_hold_time(br);
	unsigned long work_delay = delay;
	unsigned long now = jiffies;
	struct net_bridge_fdb_entry *f;

	rcu_read_lock();
	hlist_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
		unsigned long this_timer = READ_ONCE(f->last_seen) + delay;

		if (test_bit(BR_FDB_FLAG_STATIC, &f->flags) || test_bit(BR_FDB_FLAG_HW_LEARNED, &f->flags)) {
			if (test_bit(BR_FDB_FLAG_NOTIFY, &f->flags)) {
				if (time_after(this_timer, now))
					work_delay = min(work_delay, this_timer - now);
				else if (!test_and_set_bit(BR_FDB_FLAG_INACTIVE, &f->flags))
					br_fdb_entry_notify(br, f, RTM_NEWNEIGH, false);
			}
			continue;
		}
		if (time_after(this_timer, now)) {
			work_delay = min(work_delay, this_timer - now);
		} else {
			spin_lock_bh(&br->fdb_lock);
			if (!hlist_unhashed(&f->list_node))
				br_fdb_entry_delete(br, f, true);
			spin_unlock_bh(&br->fdb_lock);
		}
	}
	rcu_read_unlock();

	// Never sooner than the next tick.
	work_delay = max(work_delay, 1UL);
	mod_delayed_work(system_long_wq, &br->gc_work, work_delay);
}

/* ---- Externally learned entries ---- */

int br_fdb_hw_learn_add(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid, bool locked,
			bool swdev_notify)
{
	struct net_bridge_fdb_entry *fdb;
	bool modified = false;
	int err = 0;

	if (locked && (!p || !(p->flags & BR_PORT_MAB)))
		return -EINVAL;

	spin_lock_bh(&br->fdb_lock);
	fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (!fdb) {
		unsigned long flags = 1UL << BR_FDB_FLAG_HW_LEARNED;
		if (swdev_notify)
			flags |= 1UL << BR_FDB_FLAG_USER;
		if (!p)
			flags |= 1UL << BR_FDB_FLAG_LOCAL;
		if (locked)
			flags |= 1UL << BR_FDB_FLAG_LOCKED;
		fdb = br_fdb_entry_create(br, p, addr, vid, flags);
		if (!fdb) {
			err = -ENOMEM;
			goto out;
		}
		br_fdb_entry_notify(br, fdb, RTM_NEWNEIGH, swdev_notify);
		goto out;
	}

	if (locked && (!test_bit(BR_FDB_FLAG_LOCKED, &fdb->flags) || READ_ONCE(fdb->port) != p)) {
		err = -EINVAL;
		goto out;
	}
	fdb->last_seen = jiffies;
	if (READ_ONCE(fdb->port) != p) {
		WRITE_ONCE(fdb->port, p);
		modified = true;
	}
	if (test_and_set_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags))
		fdb->last_used = jiffies;
	else
		modified = true;
	if (locked != test_bit(BR_FDB_FLAG_LOCKED, &fdb->flags)) {
		change_bit(BR_FDB_FLAG_LOCKED, &fdb->flags);
		modified = true;
	}
	if (swdev_notify)
		set_bit(BR_FDB_FLAG_USER, &fdb->flags);
	if (!p)
		set_bit(BR_FDB_FLAG_LOCAL, &fdb->flags);
	if (modified)
		br_fdb_entry_notify(br, fdb, RTM_NEWNEIGH, swdev_notify);
out:
	spin_unlock_bh(&br->fdb_lock);
	return err;
}

int br_fdb_hw_learn_del(struct net_bridge *br, struct net_bridge_port *, const u8 *addr, u16 vid,
			bool swdev_notify)
{
	int err = 0;

	spin_lock_bh(&br->fdb_lock);
	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (fdb && test_bit(BR_FDB_FLAG_HW_LEARNED, &fdb->flags))
		br_fdb_entry_delete(br, fdb, swdev_notify);
	else
		err = -ENOENT;
	spin_unlock_bh(&br->fdb_lock);
	return err;
}

void br_fdb_set_offloaded(struct net_bridge *br, struct net_bridge_port *, const u8 *addr, u16 vid,
			  bool offloaded)
{
	spin_lock_bh(&br->fdb_lock);
	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (fdb && offloaded != test_bit(BR_FDB_FLAG_OFFLOADED, &fdb->flags))
		change_bit(BR_FDB_FLAG_OFFLOADED, &fdb->flags);
	spin_unlock_bh(&br->fdb_lock);
}

struct net_device *br_fdb_find_port(const struct net_device *br_dev, const u8 *addr, u16 vid)
{
	struct net_device *dev = nullptr;

	ASSERT_RTNL();
	if (!netif_is_bridge_master(br_dev))
		return nullptr;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(br_dev);
	rcu_read_lock();
	struct net_bridge_fdb_entry *f = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (f && f->port)
		dev = f->port->dev;
	rcu_read_unlock();
	return dev;
}

void br_fdb_clear_offload(const struct net_device *dev, u16 vid)
{
	ASSERT_RTNL();
	struct net_bridge_port *p = br_port_get_rtnl(dev);
	if (!p)
		return;
	struct net_bridge *br = p->br;
	struct net_bridge_fdb_entry *f;

	spin_lock_bh(&br->fdb_lock);
	hlist_for_each_entry(f, &br->fdb_entries, list_node)
		if (f->port == p && f->key.vlan_id == vid)
			clear_bit(BR_FDB_FLAG_OFFLOADED, &f->flags);
	spin_unlock_bh(&br->fdb_lock);
}

/* ---- The "brforward" records ---- */

int br_fdb_fill_records(struct net_bridge *br, void *buf, unsigned long maxnum, unsigned long skip)
{
	struct br_forward_record *fe = (struct br_forward_record *)buf;
	struct net_bridge_fdb_entry *f;
	int num = 0;

	memset(buf, 0, maxnum * sizeof(struct br_forward_record));
	rcu_read_lock();
	hlist_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
		if ((unsigned long)num >= maxnum)
			break;
		if (br_fdb_expired(br, f))
			continue;
		const struct net_bridge_port *port = READ_ONCE(f->port);
		if (!port)
			continue;
		if (skip) {
			--skip;
			continue;
		}
		memcpy(fe->mac_addr, f->key.addr, ETH_ADDR_LEN);
		fe->port_no = (u8)port->port_no;
		fe->port_hi = (u8)(port->port_no >> 8);
		fe->is_local = test_bit(BR_FDB_FLAG_LOCAL, &f->flags);
		if (!test_bit(BR_FDB_FLAG_STATIC, &f->flags))
			fe->ageing_timer_value = (u32)jiffies_to_clock_t(jiffies - f->last_seen);
		++fe;
		++num;
	}
	rcu_read_unlock();
	return num;
}

/* ---- Neighbour requests of the bridge device ---- */

unsigned long br_fdb_ndm_flags_to_flags(u8 ndm_flags)
{
	unsigned long flags = 0;

	if (ndm_flags & NTF_USE)
		flags |= 1UL << BR_FDB_FLAG_USER;
	if (ndm_flags & NTF_EXT_LEARNED)
		flags |= 1UL << BR_FDB_FLAG_HW_LEARNED;
	if (ndm_flags & NTF_OFFLOADED)
		flags |= 1UL << BR_FDB_FLAG_OFFLOADED;
	if (ndm_flags & NTF_STICKY)
		flags |= 1UL << BR_FDB_FLAG_STICKY;
	return flags;
}

// The request's target: the bridge itself (p null) or one of its ports; false for anything else.
static bool br_fdb_request_target(struct net_device *dev, struct net_bridge **br, struct net_bridge_port **p)
{
	if (netif_is_bridge_master(dev)) {
		*br = (struct net_bridge *)netdev_priv(dev);
		*p = nullptr;
		return true;
	}
	*p = br_port_get_rtnl(dev);
	if (!*p)
		return false;
	*br = (*p)->br;
	return true;
}

static struct net_bridge_vlan_group *br_fdb_request_vlgrp(struct net_bridge *br, struct net_bridge_port *p)
{
	return p ? p->vlgrp : br->vlgrp;
}

static bool br_fdb_vlan_usable(const struct net_bridge_vlan *v, const struct net_bridge_port *p)
{
	return v && (p || br_vlan_should_use(v));
}

static const struct nla_policy br_fdb_ext_policy[FDB_NOTIFY_ATTR + 2] = {
	[0] = {},
	[1] = nla_pol(NLA_U8),
	[2] = nla_pol(NLA_FLAG),
};
#define BR_FDB_EXT_NOTIFY 1
#define BR_FDB_EXT_DONT_REFRESH 2

struct br_fdb_request {
	u16 state;
	u8 ndm_flags;
	u16 nlh_flags;
	u8 notify;
	bool has_notify;
	bool dont_refresh;
};

static int br_fdb_apply_one(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid,
			    const struct br_fdb_request *rq)
{
	bool is_sticky = rq->ndm_flags & NTF_STICKY;
	bool modified = false;
	unsigned long now = jiffies;

	// Without a learning state a port takes only static entries.
	if (p && !(p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) &&
	    !(rq->state & (NUD_PERMANENT | NUD_NOARP)))
		return -EPERM;
	if (!p && !(rq->state & NUD_PERMANENT)) {
		pr_info("bridge: RTM_NEWNEIGH %s without NUD_PERMANENT\n", br->dev->name);
		return -EINVAL;
	}
	if (is_sticky && (rq->state & NUD_PERMANENT))
		return -EINVAL;
	if (rq->has_notify && rq->notify != 0 && rq->notify != FDB_NOTIFY_BIT &&
	    rq->notify != (FDB_NOTIFY_BIT | FDB_NOTIFY_INACTIVE_BIT))
		return -EINVAL;

	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (!fdb) {
		if (!(rq->nlh_flags & NLM_F_CREATE))
			return -ENOENT;
		fdb = br_fdb_entry_create(br, p, addr, vid, 0);
		if (!fdb)
			return -ENOMEM;
		modified = true;
	} else {
		if (rq->nlh_flags & NLM_F_EXCL)
			return -EEXIST;
		if (READ_ONCE(fdb->port) != p) {
			WRITE_ONCE(fdb->port, p);
			modified = true;
		}
	}

	if (br_fdb_nud_state(br, fdb) != rq->state) {
		if (rq->state & NUD_PERMANENT) {
			set_bit(BR_FDB_FLAG_LOCAL, &fdb->flags);
			if (!test_and_set_bit(BR_FDB_FLAG_STATIC, &fdb->flags))
				br_fdb_add_hw_addr(br, addr);
		} else if (rq->state & NUD_NOARP) {
			clear_bit(BR_FDB_FLAG_LOCAL, &fdb->flags);
			if (!test_and_set_bit(BR_FDB_FLAG_STATIC, &fdb->flags))
				br_fdb_add_hw_addr(br, addr);
		} else {
			clear_bit(BR_FDB_FLAG_LOCAL, &fdb->flags);
			if (test_and_clear_bit(BR_FDB_FLAG_STATIC, &fdb->flags))
				br_fdb_del_hw_addr(br, addr);
		}
		modified = true;
	}
	if (is_sticky != test_bit(BR_FDB_FLAG_STICKY, &fdb->flags)) {
		change_bit(BR_FDB_FLAG_STICKY, &fdb->flags);
		modified = true;
	}
	if (test_and_clear_bit(BR_FDB_FLAG_LOCKED, &fdb->flags))
		modified = true;
	if (rq->has_notify) {
		if ((rq->notify & FDB_NOTIFY_INACTIVE_BIT) && !test_and_set_bit(BR_FDB_FLAG_INACTIVE, &fdb->flags))
			modified = true;
		if (rq->notify & FDB_NOTIFY_BIT) {
			if (!test_and_set_bit(BR_FDB_FLAG_NOTIFY, &fdb->flags))
				modified = true;
		} else if (test_and_clear_bit(BR_FDB_FLAG_NOTIFY, &fdb->flags)) {
			clear_bit(BR_FDB_FLAG_INACTIVE, &fdb->flags);
			modified = true;
		}
	}

	set_bit(BR_FDB_FLAG_USER, &fdb->flags);
	fdb->last_used = now;
	if (modified) {
		if (!rq->dont_refresh)
			fdb->last_seen = now;
		br_fdb_entry_notify(br, fdb, RTM_NEWNEIGH, true);
	}
	return 0;
}

static int br_fdb_netlink_add_one(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid,
				  const struct br_fdb_request *rq, struct netlink_ext_ack *extack)
{
	int err;

	if (rq->ndm_flags & NTF_USE) {
		if (!p) {
			pr_info("bridge: RTM_NEWNEIGH %s with NTF_USE is not supported\n", br->dev->name);
			return -EINVAL;
		}
		if (p->state == BR_STATE_LEARNING || p->state == BR_STATE_FORWARDING) {
			local_bh_disable();
			rcu_read_lock();
			br_fdb_learn(br, p, addr, vid, 1UL << BR_FDB_FLAG_USER);
			rcu_read_unlock();
			local_bh_enable();
		}
		return 0;
	}
	if (rq->ndm_flags & NTF_EXT_LEARNED) {
		if (!p && !(rq->state & NUD_PERMANENT)) {
			nl_set_err_msg(extack, "bridge: FDB entry towards bridge must be permanent");
			return -EINVAL;
		}
		return br_fdb_hw_learn_add(br, p, addr, vid, false, true);
	}
	spin_lock_bh(&br->fdb_lock);
	err = br_fdb_apply_one(br, p, addr, vid, rq);
	spin_unlock_bh(&br->fdb_lock);
	return err;
}

int br_fdb_netlink_add(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
		       u16 vid, u16 nlh_flags, struct netlink_ext_ack *extack)
{
	struct br_fdb_request rq = {ndm->ndm_state, ndm->ndm_flags, nlh_flags, 0, false, false};
	struct net_bridge_port *p;
	struct net_bridge *br;
	int err = 0;

	if (!(ndm->ndm_state & (NUD_PERMANENT | NUD_NOARP | NUD_REACHABLE))) {
		pr_info("bridge: RTM_NEWNEIGH with invalid state %#x\n", ndm->ndm_state);
		return -EINVAL;
	}
	if (is_zero_ether_addr(addr)) {
		pr_info("bridge: RTM_NEWNEIGH with invalid ether address\n");
		return -EINVAL;
	}
	if (!br_fdb_request_target(dev, &br, &p)) {
		pr_info("bridge: RTM_NEWNEIGH %s not a bridge port\n", dev->name);
		return -EINVAL;
	}
	if (tb[NA_FLAGS_EXT]) {
		u32 ext_flags;
		memcpy(&ext_flags, nla_data(tb[NA_FLAGS_EXT]), sizeof(ext_flags));
		if (ext_flags & NTF_EXT_LOCKED) {
			nl_set_err_msg(extack, "bridge: Cannot add FDB entry with \"locked\" flag set");
			return -EINVAL;
		}
	}
	if (tb[NA_FDB_EXT_ATTRS]) {
		struct nlattr *nfea[BR_FDB_EXT_DONT_REFRESH + 1];
		if (!(tb[NA_FDB_EXT_ATTRS]->nla_type & NLA_F_NESTED)) {
			nl_set_err_msg(extack, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		err = __nla_parse(nfea, BR_FDB_EXT_DONT_REFRESH, (struct nlattr *)nla_data(tb[NA_FDB_EXT_ATTRS]),
				  nla_len(tb[NA_FDB_EXT_ATTRS]), br_fdb_ext_policy, NL_VALIDATE_STRICT, extack);
		if (err)
			return err;
		if (nfea[BR_FDB_EXT_NOTIFY]) {
			rq.has_notify = true;
			rq.notify = *(const u8 *)nla_data(nfea[BR_FDB_EXT_NOTIFY]);
		}
		rq.dont_refresh = nfea[BR_FDB_EXT_DONT_REFRESH] != nullptr;
	}

	struct net_bridge_vlan_group *vg = br_fdb_request_vlgrp(br, p);
	if (vid) {
		if (!br_fdb_vlan_usable(vg ? br_vlan_find(vg, vid) : nullptr, p)) {
			pr_info("bridge: RTM_NEWNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
			return -EINVAL;
		}
		return br_fdb_netlink_add_one(br, p, addr, vid, &rq, extack);
	}
	err = br_fdb_netlink_add_one(br, p, addr, 0, &rq, extack);
	if (err || !vg || !vg->usable_count)
		return err;
	// Without a VLAN the entry goes into every VLAN the target may use.
	struct net_bridge_vlan *v;
	list_for_each_entry(v, &vg->sorted_list, list_node) {
		if (!br_fdb_vlan_usable(v, p))
			continue;
		err = br_fdb_netlink_add_one(br, p, addr, v->vid, &rq, extack);
		if (err)
			break;
	}
	return err;
}

static int br_fdb_netlink_delete_one(struct net_bridge *br, struct net_bridge_port *p, const u8 *addr, u16 vid)
{
	int err = -ENOENT;

	spin_lock_bh(&br->fdb_lock);
	struct net_bridge_fdb_entry *fdb = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (fdb && READ_ONCE(fdb->port) == p) {
		br_fdb_entry_delete(br, fdb, true);
		err = 0;
	}
	spin_unlock_bh(&br->fdb_lock);
	return err;
}

int br_fdb_netlink_delete(struct neigh_msghdr *, struct nlattr *[], struct net_device *dev, const unsigned char *addr,
			  u16 vid, struct netlink_ext_ack *)
{
	struct net_bridge_port *p;
	struct net_bridge *br;

	if (!br_fdb_request_target(dev, &br, &p)) {
		pr_info("bridge: RTM_DELNEIGH %s not a bridge port\n", dev->name);
		return -EINVAL;
	}
	struct net_bridge_vlan_group *vg = br_fdb_request_vlgrp(br, p);
	if (vid) {
		if (!vg || !br_vlan_find(vg, vid)) {
			pr_info("bridge: RTM_DELNEIGH with unconfigured vlan %d on %s\n", vid, dev->name);
			return -EINVAL;
		}
		return br_fdb_netlink_delete_one(br, p, addr, vid);
	}
	// Success when the key went from any VLAN.
	bool any = !br_fdb_netlink_delete_one(br, p, addr, 0);
	if (vg) {
		struct net_bridge_vlan *v;
		list_for_each_entry(v, &vg->sorted_list, list_node)
			if (br_fdb_vlan_usable(v, p) && !br_fdb_netlink_delete_one(br, p, addr, v->vid))
				any = true;
	}
	return any ? 0 : -ENOENT;
}

static unsigned long br_fdb_flush_bits(u16 state, u8 ndm_flags)
{
	unsigned long flags = 0;

	if (state & NUD_PERMANENT)
		flags |= 1UL << BR_FDB_FLAG_LOCAL;
	if (state & NUD_NOARP)
		flags |= 1UL << BR_FDB_FLAG_STATIC;
	return flags | br_fdb_ndm_flags_to_flags(ndm_flags);
}

#define BR_FDB_FLUSH_ALLOWED_FLAGS (NTF_USE | NTF_EXT_LEARNED | NTF_OFFLOADED | NTF_STICKY)
#define BR_FDB_FLUSH_ALLOWED_STATE (NUD_PERMANENT | NUD_NOARP)

int br_fdb_bulk_delete(struct neigh_msghdr *ndm, struct nlattr *tb[], struct net_device *dev, u16 vid,
		       struct netlink_ext_ack *extack)
{
	u8 ndm_flags = ndm->ndm_flags & ~(NTF_SELF | NTF_MASTER);
	struct br_fdb_flush_desc desc = {};
	struct net_bridge_port *p;
	struct net_bridge *br;

	if (!br_fdb_request_target(dev, &br, &p)) {
		nl_set_err_msg(extack, "bridge: Device is not a bridge port");
		return -EINVAL;
	}
	if (ndm_flags & ~BR_FDB_FLUSH_ALLOWED_FLAGS) {
		nl_set_err_msg(extack, "Unsupported fdb flush ndm flag bits set");
		return -EINVAL;
	}
	if (ndm->ndm_state & ~BR_FDB_FLUSH_ALLOWED_STATE) {
		nl_set_err_msg(extack, "Unsupported fdb flush ndm state bits set");
		return -EINVAL;
	}
	desc.flags = br_fdb_flush_bits(ndm->ndm_state, ndm_flags);
	if (tb[NA_STATE_MASK])
		desc.flags_mask |= br_fdb_flush_bits(nla_get_u16(tb[NA_STATE_MASK]), 0);
	if (tb[NA_FLAGS_MASK])
		desc.flags_mask |= br_fdb_flush_bits(0, *(const u8 *)nla_data(tb[NA_FLAGS_MASK]));
	desc.vlan_id = vid;

	if (tb[NA_IFINDEX]) {
		s32 ifindex;
		memcpy(&ifindex, nla_data(tb[NA_IFINDEX]), sizeof(ifindex));
		struct net_device *fdev = __dev_get_by_index(dev_net(dev), ifindex);
		if (!fdev) {
			nl_set_err_msg(extack, "bridge: Unknown flush device ifindex");
			return -ENODEV;
		}
		if (!netif_is_bridge_master(fdev) && !netif_is_bridge_port(fdev)) {
			nl_set_err_msg(extack, "bridge: Flush device is not a bridge or bridge port");
			return -EINVAL;
		}
		if (netif_is_bridge_master(fdev) && fdev != br->dev) {
			nl_set_err_msg(extack, "bridge: Flush bridge device does not match target bridge device");
			return -EINVAL;
		}
		if (netif_is_bridge_port(fdev) && br_port_get_rtnl(fdev)->br != br) {
			nl_set_err_msg(extack, "bridge: Port belongs to a different bridge device");
			return -EINVAL;
		}
		desc.port_ifindex = ifindex;
	} else if (p) {
		desc.port_ifindex = p->dev->ifindex;
	}
	br_fdb_flush_matching(br, &desc);
	return 0;
}

int br_fdb_netlink_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev,
			struct net_device *filter_dev, int *idx)
{
	struct net_bridge_fdb_entry *f;
	int err = 0;

	if (!netif_is_bridge_master(dev))
		return 0;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	if (!filter_dev) {
		err = ndo_dflt_fdb_dump(skb, cb, dev, nullptr, idx);
		if (err < 0)
			return err;
	}

	rcu_read_lock();
	hlist_for_each_entry_rcu(f, &br->fdb_entries, list_node) {
		const struct net_bridge_port *dst = READ_ONCE(f->port);
		if (*idx < (int)cb->words[2])
			goto skip;
		if (filter_dev && filter_dev != dev && (!dst || dst->dev != filter_dev))
			goto skip;
		// Without a filter, or filtered by the bridge itself: only the bridge's own entries.
		if ((!filter_dev || filter_dev == dev) && dst)
			goto skip;
		err = br_fdb_entry_fill_msg(skb, br, f, NL_CB(cb->request).portid, cb->request_hdr->nlmsg_seq,
					    RTM_NEWNEIGH, NLM_F_MULTI_MSG);
		if (err < 0)
			break;
skip:
		*idx += 1;
	}
	rcu_read_unlock();
	return err;
}

int br_fdb_netlink_get(struct sk_buff *skb, struct nlattr *[], struct net_device *dev, const unsigned char *addr,
		       u16 vid, u32 portid, u32 seq, struct netlink_ext_ack *extack)
{
	int err;

	if (!netif_is_bridge_master(dev))
		return -EINVAL;
	struct net_bridge *br = (struct net_bridge *)netdev_priv(dev);
	rcu_read_lock();
	struct net_bridge_fdb_entry *f = br_fdb_find_rcu(&br->fdb_table, addr, vid);
	if (!f) {
		nl_set_err_msg(extack, "Fdb entry not found");
		err = -ENOENT;
	} else {
		err = br_fdb_entry_fill_msg(skb, br, f, portid, seq, RTM_NEWNEIGH, 0);
	}
	rcu_read_unlock();
	return err;
}
