// Hardware-address lists of a device: its own addresses (the first is the
// primary one), and the secondary unicast and multicast addresses it must
// accept. Entries are reference counted; upper devices copy theirs into
// lower devices (syncing), and drivers mirror a list into their filters.
// An entry is in a tree by (address, type) for lookups and in a list in
// insertion order for walks; readers walk the list under RCU.
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/rbtree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>

// Tree order: the address bytewise, then the type.
static int hw_addr_cmp(const u8 *addr, u8 type, const struct netdev_hw_addr *ha, int addr_len)
{
	int diff = memcmp(addr, ha->addr, addr_len);

	return diff ? diff : (int)type - (int)ha->type;
}

// The entry of (addr, type), or null with *link and *parent at the place it would go.
static struct netdev_hw_addr *hw_addr_lookup(struct hw_addr_list *list, const u8 *addr, int addr_len, u8 type,
					     struct rb_node ***link, struct rb_node **parent)
{
	struct rb_node **ins = &list->tree.node;

	*parent = nullptr;
	*link = ins;
	while (*ins) {
		struct netdev_hw_addr *ha = rb_entry(*ins, struct netdev_hw_addr, node);
		int diff = hw_addr_cmp(addr, type, ha, addr_len);

		if (!diff)
			return ha;
		*parent = *ins;
		ins = diff < 0 ? &(*ins)->left : &(*ins)->right;
		*link = ins;
	}
	return nullptr;
}

static void hw_addr_unlink(struct hw_addr_list *list, struct netdev_hw_addr *ha)
{
	// The primary entry may sit outside the tree after a clashing change.
	if (!RB_EMPTY_NODE(&ha->node))
		rb_erase(&ha->node, &list->tree);
	list_del_rcu(&ha->list);
	kfree_rcu(ha, rcu);
	list->count--;
}

void __hw_addr_init(struct hw_addr_list *list)
{
	INIT_LIST_HEAD(&list->list);
	list->count = 0;
	list->tree.node = nullptr;
}

int hw_addr_add_entry(struct hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync,
		      int sync_count, bool exclusive)
{
	struct rb_node **link, *parent;

	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	struct netdev_hw_addr *ha = hw_addr_lookup(list, addr, addr_len, type, &link, &parent);
	if (ha) {
		if (exclusive)
			return -EEXIST;
		if (global) {
			// One global reference at most.
			if (ha->global_ref)
				return 0;
			ha->global_ref = true;
		}
		if (sync) {
			// This source already put its reference here.
			if (ha->synced && sync_count)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}

	// Callers hold the list lock with bottom halves off.
	ha = (struct netdev_hw_addr *)kzalloc(sizeof(*ha), GFP_ATOMIC);
	if (!ha)
		return -ENOMEM;
	memcpy(ha->addr, addr, addr_len);
	ha->type = type;
	ha->refcount = 1;
	ha->global_ref = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_count = 0;
	rb_link_node(&ha->node, parent, link);
	rb_insert_color(&ha->node, &list->tree);
	list_add_tail_rcu(&ha->list, &list->list);
	list->count++;
	return 0;
}

int hw_addr_release_entry(struct hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
	if (global && !ha->global_ref)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_ref = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	hw_addr_unlink(list, ha);
	return 0;
}

int hw_addr_remove(struct hw_addr_list *list, const u8 *addr, int addr_len, u8 type, bool global, bool sync)
{
	struct rb_node *node = list->tree.node;

	while (node) {
		struct netdev_hw_addr *ha = rb_entry(node, struct netdev_hw_addr, node);
		int diff = memcmp(addr, ha->addr, addr_len);

		// Type 0 takes the first entry of the address, whatever its type.
		if (!diff && type)
			diff = (int)type - (int)ha->type;
		if (!diff)
			return hw_addr_release_entry(list, ha, global, sync);
		node = diff < 0 ? node->left : node->right;
	}
	return -ENOENT;
}

void hw_addr_list_flush(struct hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;

	list->tree.node = nullptr;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del_rcu(&ha->list);
		kfree_rcu(ha, rcu);
	}
	list->count = 0;
}

// The source's reference that a sync took goes back once the copy is gone.
static void hw_addr_sync_undone(struct hw_addr_list *from_list, struct netdev_hw_addr *ha)
{
	ha->sync_count--;
	hw_addr_release_entry(from_list, ha, false, false);
}

int __hw_addr_sync(struct hw_addr_list *to_list, struct hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (!ha->sync_count) {
			int err = hw_addr_add_entry(to_list, ha->addr, addr_len, ha->type, false, true, 0, false);
			if (!err) {
				ha->sync_count++;
				ha->refcount++;
			} else if (err != -EEXIST) {
				return err;
			}
		} else if (ha->refcount == 1) {
			// Only the sync's own reference is left: the owner deleted it.
			if (!hw_addr_remove(to_list, ha->addr, addr_len, ha->type, false, true))
				hw_addr_sync_undone(from_list, ha);
		}
	}
	return 0;
}

int hw_addr_sync_multiple(struct hw_addr_list *to_list, struct hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (ha->sync_count == ha->refcount) {
			// Every reference left belongs to a sync.
			if (!hw_addr_remove(to_list, ha->addr, addr_len, ha->type, false, true))
				hw_addr_sync_undone(from_list, ha);
			continue;
		}
		int err = hw_addr_add_entry(to_list, ha->addr, addr_len, ha->type, false, true, ha->sync_count, false);
		if (!err) {
			ha->sync_count++;
			ha->refcount++;
		} else if (err != -EEXIST) {
			return err;
		}
	}
	return 0;
}

void __hw_addr_unsync(struct hw_addr_list *to_list, struct hw_addr_list *from_list, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &from_list->list, list) {
		if (ha->sync_count && !hw_addr_remove(to_list, ha->addr, addr_len, ha->type, false, true))
			hw_addr_sync_undone(from_list, ha);
	}
}

int __hw_addr_sync_dev(struct hw_addr_list *list, struct net_device *dev,
		       int (*sync)(struct net_device *dev, const unsigned char *addr),
		       int (*unsync)(struct net_device *dev, const unsigned char *addr))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_count || ha->refcount != 1)
			continue;
		// A driver that cannot drop the address now keeps it for the next walk.
		if (unsync && unsync(dev, ha->addr))
			continue;
		hw_addr_sync_undone(list, ha);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->sync_count)
			continue;
		int err = sync(dev, ha->addr);
		if (err)
			return err;
		ha->sync_count++;
		ha->refcount++;
	}
	return 0;
}

void __hw_addr_unsync_dev(struct hw_addr_list *list, struct net_device *dev,
			  int (*unsync)(struct net_device *dev, const unsigned char *addr))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_count)
			continue;
		if (unsync && unsync(dev, ha->addr))
			continue;
		hw_addr_sync_undone(list, ha);
	}
}

// Settled entries hold refcount == 2 * sync_count: one reference of the
// driver's for each user reference it was told about.
int __hw_addr_ref_sync_dev(struct hw_addr_list *list, struct net_device *dev,
			   int (*sync)(struct net_device *dev, const unsigned char *addr, int count),
			   int (*unsync)(struct net_device *dev, const unsigned char *addr, int count))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (ha->refcount >= 2 * ha->sync_count)
			continue;
		// Users let go of references since the last walk; n are left.
		int n = ha->refcount - ha->sync_count;
		if (unsync && unsync(dev, ha->addr, n))
			continue;
		ha->sync_count = n;
		ha->refcount = 2 * n + 1;
		hw_addr_release_entry(list, ha, false, false);
	}
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (2 * ha->sync_count >= ha->refcount)
			continue;
		int n = ha->refcount - ha->sync_count;
		int err = sync(dev, ha->addr, n);
		if (err)
			return err;
		ha->refcount = 2 * n;
		ha->sync_count = n;
	}
	return 0;
}

void __hw_addr_ref_unsync_dev(struct hw_addr_list *list, struct net_device *dev,
			      int (*unsync)(struct net_device *dev, const unsigned char *addr, int count))
{
	struct netdev_hw_addr *ha, *tmp;

	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		if (!ha->sync_count)
			continue;
		if (unsync && unsync(dev, ha->addr, ha->sync_count))
			continue;
		ha->refcount -= ha->sync_count - 1;
		ha->sync_count = 0;
		hw_addr_release_entry(list, ha, false, false);
	}
}

// The device's own addresses.

int dev_addr_list_init(struct net_device *dev)
{
	static const u8 zero_addr[MAX_ADDR_LEN] = {};
	struct hw_addr_list *list = &dev->own_addrs;

	__hw_addr_init(list);
	int err = hw_addr_add_entry(list, zero_addr, MAX_ADDR_LEN, HW_ADDR_T_LAN, false, false, 0, false);
	if (!err)
		dev->dev_addr = list_first_entry(&list->list, struct netdev_hw_addr, list)->addr;
	return err;
}

void dev_addr_list_flush(struct net_device *dev)
{
	if (!dev->dev_addr)
		return;
	dev_addr_verify(dev);
	hw_addr_list_flush(&dev->own_addrs);
	dev->dev_addr = nullptr;
}

void dev_addr_verify(const struct net_device *dev)
{
	if (!memcmp(dev->dev_addr, dev->dev_addr_shadow, MAX_ADDR_LEN))
		return;
	netdev_warn(dev, "Current addr:  %*ph\n", MAX_ADDR_LEN, dev->dev_addr);
	netdev_warn(dev, "Expected addr: %*ph\n", MAX_ADDR_LEN, dev->dev_addr_shadow);
	WARN(1, "netdevice: %s%s: Incorrect netdev->dev_addr\n", netdev_print_name(dev),
	     netdev_reg_state_suffix(dev));
}

void dev_addr_mod(struct net_device *dev, unsigned int offset, const void *addr, size_t len)
{
	struct hw_addr_list *list = &dev->own_addrs;
	struct rb_node **link, *parent;

	// A change past the longest address would write beyond the entry.
	if (WARN_ON(offset > MAX_ADDR_LEN || len > MAX_ADDR_LEN - offset))
		return;
	dev_addr_verify(dev);
	struct netdev_hw_addr *ha = container_of(const_cast<u8 *>(dev->dev_addr), struct netdev_hw_addr, addr[0]);
	if (!RB_EMPTY_NODE(&ha->node))
		rb_erase(&ha->node, &list->tree);
	RB_CLEAR_NODE(&ha->node);
	memcpy(ha->addr + offset, addr, len);
	memcpy(dev->dev_addr_shadow + offset, addr, len);
	if (hw_addr_lookup(list, ha->addr, dev->addr_len, ha->type, &link, &parent)) {
		// It stays first in the list and stays primary, out of lookups.
		WARN(1, "netdevice: %s%s: primary address clashes with another entry\n", netdev_print_name(dev),
		     netdev_reg_state_suffix(dev));
		return;
	}
	rb_link_node(&ha->node, parent, link);
	rb_insert_color(&ha->node, &list->tree);
}

int dev_addr_add(struct net_device *dev, const u8 *addr, u8 type)
{
	ASSERT_RTNL();
	int err = dev_pre_changeaddr_notify(dev, (const char *)addr, nullptr);
	if (err)
		return err;
	err = hw_addr_add_entry(&dev->own_addrs, addr, dev->addr_len, type, false, false, 0, false);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

int dev_addr_del(struct net_device *dev, const u8 *addr, u8 type)
{
	ASSERT_RTNL();
	// The primary address goes only with the device.
	struct netdev_hw_addr *ha = list_first_entry(&dev->own_addrs.list, struct netdev_hw_addr, list);
	if (!memcmp(ha->addr, addr, dev->addr_len) && ha->type == type && ha->refcount == 1)
		return -ENOENT;
	int err = hw_addr_remove(&dev->own_addrs, addr, dev->addr_len, type, false, false);
	if (!err)
		call_netdevice_notifiers(NETDEV_CHANGEADDR, dev);
	return err;
}

// Secondary unicast and multicast lists. A change the list took runs the
// receive-mode update before the lock is dropped.

static int dev_addr_list_change(struct net_device *dev, struct hw_addr_list *list, const u8 *addr, u8 type,
				bool global, bool exclusive, bool add)
{
	spin_lock_bh(&dev->addr_list_lock);
	int err = add ? hw_addr_add_entry(list, addr, dev->addr_len, type, global, false, 0, exclusive)
		      : hw_addr_remove(list, addr, dev->addr_len, type, global, false);
	if (!err)
		__dev_rx_mode_update(dev);
	spin_unlock_bh(&dev->addr_list_lock);
	return err;
}

int dev_uc_add(struct net_device *dev, const u8 *addr)
{
	return dev_addr_list_change(dev, &dev->unicast_addrs, addr, HW_ADDR_T_UNICAST, false, false, true);
}

int dev_uc_add_excl(struct net_device *dev, const u8 *addr)
{
	return dev_addr_list_change(dev, &dev->unicast_addrs, addr, HW_ADDR_T_UNICAST, true, true, true);
}

int dev_uc_del(struct net_device *dev, const u8 *addr)
{
	return dev_addr_list_change(dev, &dev->unicast_addrs, addr, HW_ADDR_T_UNICAST, false, false, false);
}

static int dev_mc_add_common(struct net_device *dev, const u8 *addr, bool global)
{
	return dev_addr_list_change(dev, &dev->multicast_addrs, addr, HW_ADDR_T_MULTICAST, global, false, true);
}

static int dev_mc_del_common(struct net_device *dev, const u8 *addr, bool global)
{
	return dev_addr_list_change(dev, &dev->multicast_addrs, addr, HW_ADDR_T_MULTICAST, global, false, false);
}

int dev_mc_add(struct net_device *dev, const u8 *addr) { return dev_mc_add_common(dev, addr, false); }

int dev_mc_add_global(struct net_device *dev, const u8 *addr) { return dev_mc_add_common(dev, addr, true); }

int dev_mc_add_excl(struct net_device *dev, const u8 *addr)
{
	return dev_addr_list_change(dev, &dev->multicast_addrs, addr, HW_ADDR_T_MULTICAST, true, true, true);
}

int dev_mc_del(struct net_device *dev, const u8 *addr) { return dev_mc_del_common(dev, addr, false); }

int dev_mc_del_global(struct net_device *dev, const u8 *addr) { return dev_mc_del_common(dev, addr, true); }

// Syncing: the caller holds the upper (from) device's lock with bottom
// halves off, as its receive-mode callback does; the lower device's lock
// nests inside.
static int dev_lists_sync(struct net_device *to, struct hw_addr_list *to_list, struct net_device *from,
			  struct hw_addr_list *from_list, bool multiple)
{
	if (to->addr_len != from->addr_len)
		return -EINVAL;
	spin_lock(&to->addr_list_lock);
	int err = multiple ? hw_addr_sync_multiple(to_list, from_list, to->addr_len)
			   : __hw_addr_sync(to_list, from_list, to->addr_len);
	if (!err)
		__dev_rx_mode_update(to);
	spin_unlock(&to->addr_list_lock);
	return err;
}

static void dev_lists_unsync(struct net_device *to, struct hw_addr_list *to_list, struct net_device *from,
			     struct hw_addr_list *from_list)
{
	if (to->addr_len != from->addr_len)
		return;
	spin_lock_bh(&from->addr_list_lock);
	spin_lock(&to->addr_list_lock);
	__hw_addr_unsync(to_list, from_list, to->addr_len);
	__dev_rx_mode_update(to);
	spin_unlock(&to->addr_list_lock);
	spin_unlock_bh(&from->addr_list_lock);
}

static void dev_list_flush(struct net_device *dev, struct hw_addr_list *list)
{
	spin_lock_bh(&dev->addr_list_lock);
	hw_addr_list_flush(list);
	spin_unlock_bh(&dev->addr_list_lock);
}

int dev_uc_sync(struct net_device *to, struct net_device *from)
{
	return dev_lists_sync(to, &to->unicast_addrs, from, &from->unicast_addrs, false);
}

int dev_uc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_lists_sync(to, &to->unicast_addrs, from, &from->unicast_addrs, true);
}

void dev_uc_unsync(struct net_device *to, struct net_device *from)
{
	dev_lists_unsync(to, &to->unicast_addrs, from, &from->unicast_addrs);
}

void dev_uc_flush(struct net_device *dev) { dev_list_flush(dev, &dev->unicast_addrs); }

void dev_uc_init(struct net_device *dev) { __hw_addr_init(&dev->unicast_addrs); }

int dev_mc_sync(struct net_device *to, struct net_device *from)
{
	return dev_lists_sync(to, &to->multicast_addrs, from, &from->multicast_addrs, false);
}

int dev_mc_sync_multiple(struct net_device *to, struct net_device *from)
{
	return dev_lists_sync(to, &to->multicast_addrs, from, &from->multicast_addrs, true);
}

void dev_mc_unsync(struct net_device *to, struct net_device *from)
{
	dev_lists_unsync(to, &to->multicast_addrs, from, &from->multicast_addrs);
}

void dev_mc_flush(struct net_device *dev) { dev_list_flush(dev, &dev->multicast_addrs); }

void dev_mc_init(struct net_device *dev) { __hw_addr_init(&dev->multicast_addrs); }
