// Stacked devices: each device's direct upper and lower neighbours, at
// most one master among the uppers, the nesting depths, the replacement
// of a lower device in steps, the walkers over a stack and the directory
// links that show the stacking.
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <zelvo/list.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>
#include <net/net_namespace.h>

// The name of an "upper_"/"lower_" link: the prefix and a device name.
#define ADJ_LINK_NAME_LEN (16 + 7)

typedef int (*adj_walk_fn)(struct net_device *dev, void *data);

static struct list_head *adj_list(struct net_device *dev, bool upper)
{
	return upper ? &dev->upper_adjacent : &dev->lower_adjacent;
}

static struct adjacency *adj_find(struct net_device *adj_dev, struct list_head *list)
{
	struct adjacency *adj;

	list_for_each_entry(adj, list, adj_link)
		if (adj->adj_dev == adj_dev)
			return adj;
	return nullptr;
}

// Depth-first over the neighbours in one direction, each device when first
// entered, on an explicit stack: a stack has at most NEST_DEPTH_MAX levels.
static int adj_walk(struct net_device *dev, bool upper, bool skip_ignored, adj_walk_fn fn, void *data)
{
	struct {
		struct net_device *dev;
		struct list_head *pos;
	} stack[NEST_DEPTH_MAX + 1];
	int depth = 0;
	struct net_device *now = dev;
	struct list_head *pos = adj_list(dev, upper);

	for (;;) {
		struct list_head *head = adj_list(now, upper);
		struct adjacency *adj = nullptr;

		for (pos = READ_ONCE(pos->next); pos != head; pos = READ_ONCE(pos->next)) {
			adj = list_entry(pos, struct adjacency, adj_link);
			if (!skip_ignored || !adj->ignored)
				break;
		}
		if (pos == head) {
			if (!depth)
				return 0;
			depth--;
			now = stack[depth].dev;
			pos = stack[depth].pos;
			continue;
		}
		int ret = fn(adj->adj_dev, data);
		if (ret)
			return ret;
		if (WARN_ON(depth == NEST_DEPTH_MAX + 1))
			continue;
		stack[depth].dev = now;
		stack[depth].pos = pos;
		depth++;
		now = adj->adj_dev;
		pos = adj_list(now, upper);
	}
}

static int match_dev(struct net_device *dev, void *data) { return dev == data; }

int netdev_walk_all_upper_dev_rcu(struct net_device *dev, adj_walk_fn fn, void *data)
{
	return adj_walk(dev, true, false, fn, data);
}

int netdev_walk_all_lower_dev(struct net_device *dev, adj_walk_fn fn, void *data)
{
	return adj_walk(dev, false, false, fn, data);
}

int netdev_walk_all_lower_dev_rcu(struct net_device *dev, adj_walk_fn fn, void *data)
{
	return adj_walk(dev, false, false, fn, data);
}

bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	return adj_walk(dev, true, false, match_dev, upper_dev);
}

bool netdev_has_upper_dev_all_rcu(struct net_device *dev, struct net_device *upper_dev)
{
	return adj_walk(dev, true, false, match_dev, upper_dev);
}

// As netdev_has_upper_dev, but a link being replaced does not count.
static bool has_upper_dev_active(struct net_device *dev, struct net_device *upper_dev)
{
	return adj_walk(dev, true, true, match_dev, upper_dev);
}

bool netdev_has_any_upper_dev(struct net_device *dev)
{
	ASSERT_RTNL();
	return !list_empty(&dev->upper_adjacent);
}

struct net_device *netdev_master_upper_dev_get(struct net_device *dev)
{
	ASSERT_RTNL();
	return netdev_master_upper_dev_get_rcu(dev);
}

struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev)
{
	struct list_head *first = READ_ONCE(dev->upper_adjacent.next);

	if (first == &dev->upper_adjacent)
		return nullptr;
	struct adjacency *upper = list_entry(first, struct adjacency, adj_link);
	return upper->is_master ? upper->adj_dev : nullptr;
}

// Iterators that keep the entry last returned.
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->upper_adjacent)
		return nullptr;
	*iter = next;
	return list_entry(next, struct adjacency, adj_link)->adj_dev;
}

struct net_device *netdev_next_lower_dev_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->lower_adjacent)
		return nullptr;
	*iter = next;
	return list_entry(next, struct adjacency, adj_link)->adj_dev;
}

void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter)
{
	struct list_head *next = READ_ONCE((*iter)->next);

	if (next == &dev->lower_adjacent)
		return nullptr;
	*iter = next;
	return list_entry(next, struct adjacency, adj_link)->private_data;
}

// Iterators that keep the entry to return next.
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter)
{
	if (*iter == &dev->lower_adjacent)
		return nullptr;
	struct adjacency *lower = list_entry(*iter, struct adjacency, adj_link);
	*iter = lower->adj_link.next;
	return lower->adj_dev;
}

void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter)
{
	if (*iter == &dev->lower_adjacent)
		return nullptr;
	struct adjacency *lower = list_entry(*iter, struct adjacency, adj_link);
	*iter = lower->adj_link.next;
	return lower->private_data;
}

void *netdev_lower_get_first_private_rcu(struct net_device *dev)
{
	struct list_head *first = READ_ONCE(dev->lower_adjacent.next);

	if (first == &dev->lower_adjacent)
		return nullptr;
	return list_entry(first, struct adjacency, adj_link)->private_data;
}

void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev)
{
	struct adjacency *lower;

	if (!lower_dev)
		return nullptr;
	lower = adj_find(lower_dev, &dev->lower_adjacent);
	return lower ? lower->private_data : nullptr;
}

void *netdev_adjacent_get_private(struct list_head *adj_list_pos)
{
	return list_entry(adj_list_pos, struct adjacency, adj_link)->private_data;
}

// Links are shown only between devices of one namespace that are both in sysfs.
static bool adj_links_shown(struct net_device *dev, struct net_device *adj_dev)
{
	return net_eq(dev_net(dev), dev_net(adj_dev)) && dev->dev.kobj.sd && adj_dev->dev.kobj.sd;
}

static int adj_sysfs_link(struct net_device *dev, struct net_device *adj_dev, bool upper)
{
	char name[ADJ_LINK_NAME_LEN];

	snprintf(name, sizeof(name), upper ? "upper_%s" : "lower_%s", adj_dev->name);
	return sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, name);
}

static void adj_sysfs_unlink(struct net_device *dev, const char *adj_name, bool upper)
{
	char name[ADJ_LINK_NAME_LEN];

	snprintf(name, sizeof(name), upper ? "upper_%s" : "lower_%s", adj_name);
	sysfs_remove_link(&dev->dev.kobj, name);
}

static int adjacency_insert(struct net_device *dev, struct net_device *adj_dev, bool upper, void *private_data,
			    bool master)
{
	struct list_head *list = adj_list(dev, upper);
	struct adjacency *adj = adj_find(adj_dev, list);
	bool shown = adj_links_shown(dev, adj_dev);
	int ret;

	if (adj) {
		adj->use_count++;
		return 0;
	}
	adj = (struct adjacency *)kmalloc(sizeof(*adj), GFP_KERNEL);
	if (!adj)
		return -ENOMEM;
	adj->adj_dev = adj_dev;
	adj->is_master = master;
	adj->ignored = false;
	adj->use_count = 1;
	adj->private_data = private_data;
	netdev_ref_hold(adj_dev);

	if (shown) {
		ret = adj_sysfs_link(dev, adj_dev, upper);
		if (ret)
			goto free_adj;
	}
	if (master) {
		if (shown) {
			ret = sysfs_create_link(&dev->dev.kobj, &adj_dev->dev.kobj, "master");
			if (ret)
				goto remove_link;
		}
		list_add_rcu(&adj->adj_link, list);
	} else {
		list_add_tail_rcu(&adj->adj_link, list);
	}
	return 0;

remove_link:
	if (shown)
		adj_sysfs_unlink(dev, adj_dev->name, upper);
free_adj:
	netdev_ref_put(adj_dev);
	kfree(adj);
	return ret;
}

static void adjacency_remove(struct net_device *dev, struct net_device *adj_dev, bool upper)
{
	struct adjacency *adj = adj_find(adj_dev, adj_list(dev, upper));

	if (!adj) {
		pr_err("Adjacency does not exist for device %s from %s\n", dev->name, adj_dev->name);
		WARN_ON(1);
		return;
	}
	if (adj->use_count > 1) {
		adj->use_count--;
		return;
	}
	if (adj_links_shown(dev, adj_dev)) {
		if (adj->is_master)
			sysfs_remove_link(&dev->dev.kobj, "master");
		adj_sysfs_unlink(dev, adj_dev->name, upper);
	}
	list_del_rcu(&adj->adj_link);
	netdev_ref_put(adj_dev);
	kfree_rcu(adj, free_rcu);
}

static void adjacency_set_ignored(struct net_device *dev, struct net_device *lower, bool ignored)
{
	struct adjacency *adj;

	adj = adj_find(lower, &dev->lower_adjacent);
	if (adj)
		adj->ignored = ignored;
	adj = adj_find(dev, &lower->upper_adjacent);
	if (adj)
		adj->ignored = ignored;
}

static u8 max_depth_of(struct net_device *dev, bool upper)
{
	struct adjacency *adj;
	u8 max = 0;

	list_for_each_entry(adj, adj_list(dev, upper), adj_link) {
		u8 d = upper ? adj->adj_dev->upper_depth : adj->adj_dev->lower_depth;

		if (!adj->ignored && d > max)
			max = d;
	}
	return max + 1;
}

static int update_upper_depth(struct net_device *dev, void *data)
{
	(void)data;
	dev->upper_depth = max_depth_of(dev, true);
	return 0;
}

static int update_lower_depth(struct net_device *dev, void *data)
{
	(void)data;
	dev->lower_depth = max_depth_of(dev, false);
	return 0;
}

static void update_depths(struct net_device *dev, struct net_device *upper_dev)
{
	update_upper_depth(dev, nullptr);
	adj_walk(dev, false, true, update_upper_depth, nullptr);
	update_lower_depth(upper_dev, nullptr);
	adj_walk(upper_dev, true, true, update_lower_depth, nullptr);
}

static struct net_device *active_master(struct net_device *dev)
{
	struct list_head *first = dev->upper_adjacent.next;

	if (first == &dev->upper_adjacent)
		return nullptr;
	struct adjacency *adj = list_entry(first, struct adjacency, adj_link);
	return adj->is_master && !adj->ignored ? adj->adj_dev : nullptr;
}

static int __netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, bool master,
				   void *upper_priv, void *upper_info, struct netlink_ext_ack *extack)
{
	struct dev_notifier_upper_info info = {
		.info = {.dev = dev, .extack = extack},
		.upper_dev = upper_dev,
		.master = master,
		.linking = true,
		.upper_info = upper_info,
	};
	int ret;

	ASSERT_RTNL();
	if (dev == upper_dev)
		return -EBUSY;
	// A link from below to above would close a loop.
	if (has_upper_dev_active(upper_dev, dev))
		return -EBUSY;
	if (dev->lower_depth + upper_dev->upper_depth > NEST_DEPTH_MAX)
		return -EMLINK;
	if (!master) {
		if (has_upper_dev_active(dev, upper_dev))
			return -EEXIST;
	} else {
		struct net_device *cur = active_master(dev);

		if (cur)
			return cur == upper_dev ? -EEXIST : -EBUSY;
	}

	ret = notifier_to_errno(netdev_notify_info(NETDEV_PRECHANGEUPPER, &info.info));
	if (ret)
		return ret;

	ret = adjacency_insert(dev, upper_dev, true, upper_priv, master);
	if (ret)
		return ret;
	ret = adjacency_insert(upper_dev, dev, false, upper_priv, false);
	if (ret) {
		adjacency_remove(dev, upper_dev, true);
		return ret;
	}

	ret = notifier_to_errno(netdev_notify_info(NETDEV_CHANGEUPPER, &info.info));
	if (ret) {
		adjacency_remove(upper_dev, dev, false);
		adjacency_remove(dev, upper_dev, true);
		return ret;
	}
	update_depths(dev, upper_dev);
	return 0;
}

int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, struct netlink_ext_ack *extack)
{
	return __netdev_upper_dev_link(dev, upper_dev, false, nullptr, nullptr, extack);
}

int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev, void *upper_priv,
				 void *upper_info, struct netlink_ext_ack *extack)
{
	return __netdev_upper_dev_link(dev, upper_dev, true, upper_priv, upper_info, extack);
}

void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev)
{
	ASSERT_RTNL();
	struct dev_notifier_upper_info info = {
		.info = {.dev = dev, .extack = nullptr},
		.upper_dev = upper_dev,
		.master = netdev_master_upper_dev_get(dev) == upper_dev,
		.linking = false,
		.upper_info = nullptr,
	};

	netdev_notify_info(NETDEV_PRECHANGEUPPER, &info.info);
	adjacency_remove(dev, upper_dev, true);
	adjacency_remove(upper_dev, dev, false);
	netdev_notify_info(NETDEV_CHANGEUPPER, &info.info);
	update_depths(dev, upper_dev);
}

int netdev_adjacent_change_prepare(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev,
				   struct netlink_ext_ack *extack)
{
	bool mark = old_dev && old_dev != new_dev;
	int err;

	if (!new_dev)
		return 0;
	if (mark)
		adjacency_set_ignored(dev, old_dev, true);
	err = netdev_upper_dev_link(new_dev, dev, extack);
	if (err && mark)
		adjacency_set_ignored(dev, old_dev, false);
	return err;
}

void netdev_adjacent_change_commit(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev)
{
	if (!new_dev || !old_dev || new_dev == old_dev)
		return;
	adjacency_set_ignored(dev, old_dev, false);
	netdev_upper_dev_unlink(old_dev, dev);
}

void netdev_adjacent_change_abort(struct net_device *old_dev, struct net_device *new_dev, struct net_device *dev)
{
	if (!new_dev)
		return;
	if (old_dev && old_dev != new_dev)
		adjacency_set_ignored(dev, old_dev, false);
	netdev_upper_dev_unlink(new_dev, dev);
}

// The neighbours' links to dev follow its new name; its own keep theirs.
void adjacency_rename_links(struct net_device *dev, const char *oldname)
{
	struct adjacency *adj;

	list_for_each_entry(adj, &dev->upper_adjacent, adj_link) {
		if (!adj_links_shown(dev, adj->adj_dev))
			continue;
		adj_sysfs_unlink(adj->adj_dev, oldname, false);
		adj_sysfs_link(adj->adj_dev, dev, false);
	}
	list_for_each_entry(adj, &dev->lower_adjacent, adj_link) {
		if (!adj_links_shown(dev, adj->adj_dev))
			continue;
		adj_sysfs_unlink(adj->adj_dev, oldname, true);
		adj_sysfs_link(adj->adj_dev, dev, true);
	}
}

// Around a move between namespaces: the links within the old one go, those within the new one come.
void adjacency_links_del(struct net_device *dev)
{
	struct adjacency *adj;

	list_for_each_entry(adj, &dev->upper_adjacent, adj_link) {
		if (!adj_links_shown(dev, adj->adj_dev))
			continue;
		adj_sysfs_unlink(adj->adj_dev, dev->name, false);
		adj_sysfs_unlink(dev, adj->adj_dev->name, true);
	}
	list_for_each_entry(adj, &dev->lower_adjacent, adj_link) {
		if (!adj_links_shown(dev, adj->adj_dev))
			continue;
		adj_sysfs_unlink(adj->adj_dev, dev->name, true);
		adj_sysfs_unlink(dev, adj->adj_dev->name, false);
	}
}

void adjacency_links_add(struct net_device *dev)
{
	struct adjacency *adj;

	list_for_each_entry(adj, &dev->upper_adjacent, adj_link) {
		if (!adj_links_shown(dev, adj->adj_dev))
			continue;
		adj_sysfs_link(adj->adj_dev, dev, false);
		adj_sysfs_link(dev, adj->adj_dev, true);
	}
	list_for_each_entry(adj, &dev->lower_adjacent, adj_link) {
		if (!adj_links_shown(dev, adj->adj_dev))
			continue;
		adj_sysfs_link(adj->adj_dev, dev, true);
		adj_sysfs_link(dev, adj->adj_dev, false);
	}
}

struct net_device *netdev_get_xmit_slave(struct net_device *dev, struct sk_buff *skb, bool all_slaves)
{
	const struct net_device_ops *ops = dev->device_ops;

	if (!ops || !ops->ndo_get_xmit_slave)
		return nullptr;
	return ops->ndo_get_xmit_slave(dev, skb, all_slaves);
}

struct net_device *netdev_sk_get_lowest_dev(struct net_device *dev, struct sock *sk)
{
	for (;;) {
		const struct net_device_ops *ops = dev->device_ops;
		struct net_device *lower;

		if (!ops || !ops->ndo_sk_get_lower_dev)
			return dev;
		lower = ops->ndo_sk_get_lower_dev(dev, sk);
		if (!lower)
			return dev;
		dev = lower;
	}
}
