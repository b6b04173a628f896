// Host tracking on fast-leave ports: per port group, one set per source
// with an entry per interested host, and one record per host. A source, or
// the whole membership, goes as soon as its last host leaves it.
#include <zelvo/br_private.h>
#include <zelvo/br_private_mcast_eht.h>
#include <zelvo/igmp.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/ethertype.h>

static void br_multicast_eht_set_entry_expired(struct timer_list *t);
static void br_multicast_eht_set_expired(struct timer_list *t);

static int br_eht_cmp(const union net_bridge_eht_addr *a, const union net_bridge_eht_addr *b)
{
	return memcmp(a, b, sizeof(*a));
}

static bool br_eht_is_zero(const union net_bridge_eht_addr *a)
{
	static const union net_bridge_eht_addr zero = {};
	return !br_eht_cmp(a, &zero);
}

struct net_bridge_group_eht_host *br_multicast_eht_host_lookup(struct net_bridge_port_group *pg,
								 const union net_bridge_eht_addr *h_addr)
{
	struct rb_node *node = pg->eht_host_tree.node;
	while (node) {
		auto *this_ = rb_entry(node, struct net_bridge_group_eht_host, rb_node);
		int res = br_eht_cmp(h_addr, &this_->h_addr);
		if (res < 0)
			node = node->left;
		else if (res > 0)
			node = node->right;
		else
			return this_;
	}
	return nullptr;
}

struct net_bridge_group_eht_set *br_multicast_eht_set_lookup(struct net_bridge_port_group *pg,
							       const union net_bridge_eht_addr *src_addr)
{
	struct rb_node *node = pg->eht_set_tree.node;
	while (node) {
		auto *this_ = rb_entry(node, struct net_bridge_group_eht_set, rb_node);
		int res = br_eht_cmp(src_addr, &this_->src_addr);
		if (res < 0)
			node = node->left;
		else if (res > 0)
			node = node->right;
		else
			return this_;
	}
	return nullptr;
}

static struct net_bridge_group_eht_set_entry *br_multicast_eht_set_entry_lookup(struct net_bridge_group_eht_set *set,
										 const union net_bridge_eht_addr *h_addr)
{
	struct rb_node *node = set->entry_tree.node;
	while (node) {
		auto *this_ = rb_entry(node, struct net_bridge_group_eht_set_entry, rb_node);
		int res = br_eht_cmp(h_addr, &this_->h_addr);
		if (res < 0)
			node = node->left;
		else if (res > 0)
			node = node->right;
		else
			return this_;
	}
	return nullptr;
}

static u8 br_multicast_eht_host_filter_mode(struct net_bridge_port_group *pg, const union net_bridge_eht_addr *h_addr)
{
	struct net_bridge_group_eht_host *h = br_multicast_eht_host_lookup(pg, h_addr);
	return h ? h->filter_mode : MCAST_INCLUDE;
}

/* ---- Destruction ---- */

static void br_multicast_destroy_eht_set_entry(struct net_bridge_mcast_gc *gc)
{
	auto *se = container_of(gc, struct net_bridge_group_eht_set_entry, mcast_gc);
	WARN_ON(!RB_EMPTY_NODE(&se->rb_node));
	timer_shutdown_sync(&se->timer);
	kfree(se);
}

static void br_multicast_destroy_eht_set(struct net_bridge_mcast_gc *gc)
{
	auto *set = container_of(gc, struct net_bridge_group_eht_set, mcast_gc);
	WARN_ON(!RB_EMPTY_NODE(&set->rb_node));
	WARN_ON(!RB_EMPTY_ROOT(&set->entry_tree));
	timer_shutdown_sync(&set->timer);
	kfree(set);
}

static void __eht_destroy_host(struct net_bridge_group_eht_host *h)
{
	WARN_ON(!hlist_empty(&h->set_entries));
	if (h->pg->key.port->multicast_eht_hosts_cnt)
		h->pg->key.port->multicast_eht_hosts_cnt--;
	rb_erase(&h->rb_node, &h->pg->eht_host_tree);
	RB_CLEAR_NODE(&h->rb_node);
	kfree(h);
}

// Unlinks one entry from its set and host; the caller decides about the set.
static void __eht_del_set_entry(struct net_bridge_group_eht_set_entry *se)
{
	struct net_bridge_group_eht_host *h = se->h_parent;
	struct net_bridge_group_eht_set *set = se->eht_set;

	rb_erase(&se->rb_node, &set->entry_tree);
	RB_CLEAR_NODE(&se->rb_node);
	hlist_del_init(&se->host_list);
	// The all-sources entry was never counted.
	if (!br_eht_is_zero(&set->src_addr) && h->num_entries)
		h->num_entries--;
	br_multicast_queue_gc(se->br, &se->mcast_gc);
	if (hlist_empty(&h->set_entries))
		__eht_destroy_host(h);
}

static void br_multicast_del_eht_set(struct net_bridge_group_eht_set *set)
{
	struct rb_node *node;

	while ((node = rb_first(&set->entry_tree)))
		__eht_del_set_entry(rb_entry(node, struct net_bridge_group_eht_set_entry, rb_node));
	rb_erase(&set->rb_node, &set->pg->eht_set_tree);
	RB_CLEAR_NODE(&set->rb_node);
	br_multicast_queue_gc(set->br, &set->mcast_gc);
}

// Whether the source's set went with the entry.
static bool br_multicast_del_eht_set_entry(struct net_bridge_port_group *pg,
					   const union net_bridge_eht_addr *src_addr,
					   const union net_bridge_eht_addr *h_addr)
{
	struct net_bridge_group_eht_set *set = br_multicast_eht_set_lookup(pg, src_addr);
	if (!set)
		return false;
	struct net_bridge_group_eht_set_entry *se = br_multicast_eht_set_entry_lookup(set, h_addr);
	if (!se)
		return false;
	__eht_del_set_entry(se);
	if (RB_EMPTY_ROOT(&set->entry_tree)) {
		br_multicast_del_eht_set(set);
		return true;
	}
	return false;
}

static void br_multicast_del_eht_host(struct net_bridge_port_group *pg, const union net_bridge_eht_addr *h_addr)
{
	struct net_bridge_group_eht_host *h = br_multicast_eht_host_lookup(pg, h_addr);
	if (!h)
		return;
	// Deleting the last entry frees the host: stop before touching it again.
	while (h) {
		struct hlist_node *first = h->set_entries.first;
		if (!first)
			break;
		auto *se = hlist_entry(first, struct net_bridge_group_eht_set_entry, host_list);
		bool last = !first->next;
		br_multicast_del_eht_set_entry(pg, &se->eht_set->src_addr, &se->h_addr);
		if (last)
			break;
	}
}

void br_multicast_eht_clean_sets(struct net_bridge_port_group *pg)
{
	struct rb_node *node;

	while ((node = rb_first(&pg->eht_set_tree)))
		br_multicast_del_eht_set(rb_entry(node, struct net_bridge_group_eht_set, rb_node));
}

/* ---- Timers ---- */

static void br_multicast_eht_set_entry_expired(struct timer_list *t)
{
	struct net_bridge_group_eht_set_entry *se = from_timer(se, t, timer);
	struct net_bridge *br = se->br;

	spin_lock(&br->multicast_lock);
	if (RB_EMPTY_NODE(&se->rb_node) || timer_pending(&se->timer))
		goto out;
	br_multicast_del_eht_set_entry(se->eht_set->pg, &se->eht_set->src_addr, &se->h_addr);
out:
	spin_unlock(&br->multicast_lock);
}

static void br_multicast_eht_set_expired(struct timer_list *t)
{
	struct net_bridge_group_eht_set *set = from_timer(set, t, timer);
	struct net_bridge *br = set->br;

	spin_lock(&br->multicast_lock);
	if (RB_EMPTY_NODE(&set->rb_node) || timer_pending(&set->timer))
		goto out;
	br_multicast_del_eht_set(set);
out:
	spin_unlock(&br->multicast_lock);
}

/* ---- Creation ---- */

static struct net_bridge_group_eht_host *__eht_lookup_create_host(struct net_bridge_port_group *pg,
								    const union net_bridge_eht_addr *h_addr,
								    unsigned char filter_mode)
{
	struct rb_node **link = &pg->eht_host_tree.node, *parent = nullptr;
	struct net_bridge_port *port = pg->key.port;

	while (*link) {
		auto *this_ = rb_entry(*link, struct net_bridge_group_eht_host, rb_node);
		int res = br_eht_cmp(h_addr, &this_->h_addr);
		parent = *link;
		if (res < 0)
			link = &((*link)->left);
		else if (res > 0)
			link = &((*link)->right);
		else
			return this_;
	}
	if (port->multicast_eht_hosts_cnt >= port->multicast_eht_hosts_limit)
		return nullptr;
	auto *h = (struct net_bridge_group_eht_host *)kzalloc(sizeof(struct net_bridge_group_eht_host), GFP_ATOMIC);
	if (!h)
		return nullptr;
	h->h_addr = *h_addr;
	h->pg = pg;
	h->filter_mode = filter_mode;
	INIT_HLIST_HEAD(&h->set_entries);
	rb_link_node(&h->rb_node, parent, link);
	rb_insert_color(&h->rb_node, &pg->eht_host_tree);
	port->multicast_eht_hosts_cnt++;
	return h;
}

static struct net_bridge_group_eht_set *__eht_lookup_create_set(struct net_bridge_port_group *pg,
								  const union net_bridge_eht_addr *src_addr)
{
	struct rb_node **link = &pg->eht_set_tree.node, *parent = nullptr;

	while (*link) {
		auto *this_ = rb_entry(*link, struct net_bridge_group_eht_set, rb_node);
		int res = br_eht_cmp(src_addr, &this_->src_addr);
		parent = *link;
		if (res < 0)
			link = &((*link)->left);
		else if (res > 0)
			link = &((*link)->right);
		else
			return this_;
	}
	auto *set = (struct net_bridge_group_eht_set *)kzalloc(sizeof(struct net_bridge_group_eht_set), GFP_ATOMIC);
	if (!set)
		return nullptr;
	set->src_addr = *src_addr;
	set->pg = pg;
	set->br = pg->key.port->br;
	set->entry_tree = RB_ROOT;
	set->mcast_gc.destroy = br_multicast_destroy_eht_set;
	timer_setup(&set->timer, br_multicast_eht_set_expired, 0);
	rb_link_node(&set->rb_node, parent, link);
	rb_insert_color(&set->rb_node, &pg->eht_set_tree);
	return set;
}

static struct net_bridge_group_eht_set_entry *__eht_lookup_create_set_entry(struct net_bridge *br,
									     struct net_bridge_group_eht_set *set,
									     struct net_bridge_group_eht_host *h,
									     bool allow_zero_src)
{
	struct rb_node **link = &set->entry_tree.node, *parent = nullptr;

	while (*link) {
		auto *this_ = rb_entry(*link, struct net_bridge_group_eht_set_entry, rb_node);
		int res = br_eht_cmp(&h->h_addr, &this_->h_addr);
		parent = *link;
		if (res < 0)
			link = &((*link)->left);
		else if (res > 0)
			link = &((*link)->right);
		else
			return this_;
	}
	if (!allow_zero_src && h->num_entries >= PG_SRC_EHT_LIMIT)
		return nullptr;
	auto *se = (struct net_bridge_group_eht_set_entry *)kzalloc(sizeof(struct net_bridge_group_eht_set_entry),
								      GFP_ATOMIC);
	if (!se)
		return nullptr;
	se->br = br;
	se->eht_set = set;
	se->h_parent = h;
	se->h_addr = h->h_addr;
	se->mcast_gc.destroy = br_multicast_destroy_eht_set_entry;
	timer_setup(&se->timer, br_multicast_eht_set_entry_expired, 0);
	rb_link_node(&se->rb_node, parent, link);
	rb_insert_color(&se->rb_node, &set->entry_tree);
	hlist_add_head(&se->host_list, &h->set_entries);
	if (!allow_zero_src)
		h->num_entries++;
	return se;
}

static void br_multicast_create_eht_set_entry(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
					      const union net_bridge_eht_addr *src_addr,
					      const union net_bridge_eht_addr *h_addr, unsigned char filter_mode,
					      bool allow_zero_src)
{
	struct net_bridge *br = pg->key.port->br;
	struct net_bridge_group_eht_set_entry *set_h;
	struct net_bridge_group_eht_host *eht_host;
	struct net_bridge_group_eht_set *eht_set;

	if (!allow_zero_src && br_eht_is_zero(src_addr))
		return;
	eht_set = __eht_lookup_create_set(pg, src_addr);
	if (!eht_set)
		return;
	eht_host = __eht_lookup_create_host(pg, h_addr, filter_mode);
	if (!eht_host)
		goto fail_host;
	set_h = __eht_lookup_create_set_entry(br, eht_set, eht_host, allow_zero_src);
	if (!set_h)
		goto fail_set_entry;
	mod_timer(&set_h->timer, jiffies + brmctx->multicast_membership_interval);
	mod_timer(&eht_set->timer, jiffies + brmctx->multicast_membership_interval);
	return;

fail_set_entry:
	if (hlist_empty(&eht_host->set_entries))
		__eht_destroy_host(eht_host);
fail_host:
	if (RB_EMPTY_ROOT(&eht_set->entry_tree))
		br_multicast_del_eht_set(eht_set);
}

/* ---- Record handling ---- */

static void br_eht_src_at(union net_bridge_eht_addr *a, const void *srcs, u32 i, size_t addr_size)
{
	memset(a, 0, sizeof(*a));
	memcpy(a, (const u8 *)srcs + i * addr_size, addr_size);
}

// The port group's source of an address: deleted with fast leave once no host wants it.
static bool br_multicast_eht_del_pg_src(struct net_bridge_port_group *pg, const union net_bridge_eht_addr *src_addr,
					size_t addr_size)
{
	struct br_ip src_ip;
	memset(&src_ip, 0, sizeof(src_ip));
	src_ip.proto = pg->key.addr.proto;
	memcpy(&src_ip.src, src_addr, addr_size);
	struct net_bridge_group_src *src_ent = br_multicast_find_group_src(pg, &src_ip);
	if (!src_ent)
		return false;
	br_multicast_del_group_src(src_ent, true);
	return true;
}

static void br_multicast_create_eht_set_entries(const struct net_bridge_mcast *brmctx,
						struct net_bridge_port_group *pg,
						const union net_bridge_eht_addr *h_addr, void *srcs, u32 nsrcs,
						size_t addr_size, unsigned char filter_mode)
{
	union net_bridge_eht_addr eht_src_addr;
	for (u32 i = 0; i < nsrcs; i++) {
		br_eht_src_at(&eht_src_addr, srcs, i, addr_size);
		br_multicast_create_eht_set_entry(brmctx, pg, &eht_src_addr, h_addr, filter_mode, false);
	}
}

static bool br_multicast_del_eht_set_entries(struct net_bridge_port_group *pg, const union net_bridge_eht_addr *h_addr,
					     void *srcs, u32 nsrcs, size_t addr_size)
{
	union net_bridge_eht_addr eht_src_addr;
	bool changed = false;
	for (u32 i = 0; i < nsrcs; i++) {
		br_eht_src_at(&eht_src_addr, srcs, i, addr_size);
		if (!br_multicast_del_eht_set_entry(pg, &eht_src_addr, h_addr))
			continue;
		if (br_multicast_eht_del_pg_src(pg, &eht_src_addr, addr_size))
			changed = true;
	}
	return changed;
}

static bool br_multicast_eht_allow(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
				   const union net_bridge_eht_addr *h_addr, void *srcs, u32 nsrcs, size_t addr_size)
{
	if (br_multicast_eht_host_filter_mode(pg, h_addr) == MCAST_INCLUDE) {
		br_multicast_create_eht_set_entries(brmctx, pg, h_addr, srcs, nsrcs, addr_size, MCAST_INCLUDE);
		return false;
	}
	return br_multicast_del_eht_set_entries(pg, h_addr, srcs, nsrcs, addr_size);
}

static bool br_multicast_eht_block(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
				   const union net_bridge_eht_addr *h_addr, void *srcs, u32 nsrcs, size_t addr_size)
{
	if (br_multicast_eht_host_filter_mode(pg, h_addr) == MCAST_INCLUDE)
		return br_multicast_del_eht_set_entries(pg, h_addr, srcs, nsrcs, addr_size);
	br_multicast_create_eht_set_entries(brmctx, pg, h_addr, srcs, nsrcs, addr_size, MCAST_EXCLUDE);
	return false;
}

static void br_eht_convert_host_filter_mode(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
					    const union net_bridge_eht_addr *h_addr, unsigned char filter_mode)
{
	static const union net_bridge_eht_addr zero_addr = {};
	struct net_bridge_group_eht_host *h = br_multicast_eht_host_lookup(pg, h_addr);
	if (h)
		h->filter_mode = filter_mode;
	if (filter_mode == MCAST_INCLUDE)
		br_multicast_del_eht_set_entry(pg, &zero_addr, h_addr);
	else
		br_multicast_create_eht_set_entry(brmctx, pg, &zero_addr, h_addr, MCAST_EXCLUDE, true);
}

static bool __eht_inc_exc(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg,
			  const union net_bridge_eht_addr *h_addr, void *srcs, u32 nsrcs, size_t addr_size,
			  unsigned char filter_mode, bool to_report)
{
	bool changed = false, flush_entries = to_report;
	union net_bridge_eht_addr eht_src_addr;

	if (br_multicast_eht_host_filter_mode(pg, h_addr) != filter_mode)
		flush_entries = true;
	if (flush_entries)
		br_multicast_del_eht_host(pg, h_addr);
	br_multicast_create_eht_set_entries(brmctx, pg, h_addr, srcs, nsrcs, addr_size, filter_mode);
	if (flush_entries) {
		struct net_bridge_group_src *src_ent;
		struct hlist_node *tmp;
		unsigned long lmqt = jiffies + brmctx->multicast_last_member_interval * brmctx->multicast_last_member_count;
		hlist_for_each_entry_safe(src_ent, tmp, &pg->src_list, node) {
			memset(&eht_src_addr, 0, sizeof(eht_src_addr));
			memcpy(&eht_src_addr, &src_ent->addr.src, addr_size);
			struct net_bridge_group_eht_set *set = br_multicast_eht_set_lookup(pg, &eht_src_addr);
			if (!set) {
				br_multicast_del_group_src(src_ent, true);
				changed = true;
				continue;
			}
			// A pending group-and-source query for it: the set lives only as long as the query's answer window.
			if (to_report && filter_mode == MCAST_INCLUDE && (src_ent->flags & BR_SGRP_F_SEND))
				mod_timer(&set->timer, lmqt);
		}
	}
	br_eht_convert_host_filter_mode(brmctx, pg, h_addr, filter_mode);
	return changed;
}

bool br_multicast_eht_handle(const struct net_bridge_mcast *brmctx, struct net_bridge_port_group *pg, void *h_addr,
			     void *srcs, u32 nsrcs, size_t addr_size, int grec_type)
{
	union net_bridge_eht_addr eht_host_addr;

	if (!(pg->key.port->flags & BR_MULTICAST_FAST_LEAVE))
		return false;
	memset(&eht_host_addr, 0, sizeof(eht_host_addr));
	memcpy(&eht_host_addr, h_addr, addr_size);
	switch (grec_type) {
	case IGMPV3_ALLOW_NEW_SOURCES:
		return br_multicast_eht_allow(brmctx, pg, &eht_host_addr, srcs, nsrcs, addr_size);
	case IGMPV3_BLOCK_OLD_SOURCES:
		return br_multicast_eht_block(brmctx, pg, &eht_host_addr, srcs, nsrcs, addr_size);
	case IGMPV3_MODE_IS_INCLUDE:
		return __eht_inc_exc(brmctx, pg, &eht_host_addr, srcs, nsrcs, addr_size, MCAST_INCLUDE, false);
	case IGMPV3_CHANGE_TO_INCLUDE:
		return __eht_inc_exc(brmctx, pg, &eht_host_addr, srcs, nsrcs, addr_size, MCAST_INCLUDE, true);
	case IGMPV3_MODE_IS_EXCLUDE:
		return __eht_inc_exc(brmctx, pg, &eht_host_addr, srcs, nsrcs, addr_size, MCAST_EXCLUDE, false);
	case IGMPV3_CHANGE_TO_EXCLUDE:
		return __eht_inc_exc(brmctx, pg, &eht_host_addr, srcs, nsrcs, addr_size, MCAST_EXCLUDE, true);
	}
	return false;
}

int br_multicast_eht_set_hosts_limit(struct net_bridge_port *p, u32 eht_hosts_limit)
{
	struct net_bridge *br = p->br;

	if (!eht_hosts_limit)
		return -EINVAL;
	spin_lock_bh(&br->multicast_lock);
	p->multicast_eht_hosts_limit = eht_hosts_limit;
	spin_unlock_bh(&br->multicast_lock);
	return 0;
}
