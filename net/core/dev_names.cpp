// Device names, interface indexes and lookups. Each namespace keeps its
// devices in registration order, in a hash by name (primary and
// alternative names) and in a hash by index, with an index map that
// reserves indexes before their devices are listed. Writers hold RTNL;
// readers hold RTNL or an RCU read section.
#include <zelvo/netdevice.h>
#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/ctype.h>
#include <zelvo/dcache.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/rwsem.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/xarray.h>
#include <net/net_namespace.h>

#define NETDEV_HASHBITS 8
#define NETDEV_HASHENTRIES (1 << NETDEV_HASHBITS)
// Units a name pattern numbers: 0 to 32767.
#define NAME_UNITS 32768

// Renames hold it for writing, so a reader never sees half a name.
DECLARE_RWSEM(name_change_sem);
// User address changes hold it for writing.
DECLARE_RWSEM(addr_change_sem);

static struct hlist_head *dev_name_head(struct net_namespace *net, const char *name)
{
	u32 hash = full_name_hash(net, name, strnlen(name, IFNAMSIZ));

	return &net->dev_name_hash[(u32)(hash * 0x61C88647u) >> (32 - NETDEV_HASHBITS)];
}

static struct hlist_head *dev_index_head(struct net_namespace *net, int ifindex)
{
	return &net->dev_index_hash[ifindex & (NETDEV_HASHENTRIES - 1)];
}

static struct dev_name_entry *netdev_name_entry_lookup(struct net_namespace *net, const char *name)
{
	struct dev_name_entry *entry;

	hlist_for_each_entry_rcu(entry, dev_name_head(net, name), hash_link)
		if (!strcmp(entry->name, name))
			return entry;
	return nullptr;
}

int netdev_name_entry_alloc(struct net_device *dev)
{
	struct dev_name_entry *entry = (struct dev_name_entry *)kmalloc(sizeof(*entry), GFP_KERNEL);

	if (!entry)
		return -ENOMEM;
	INIT_HLIST_NODE(&entry->hash_link);
	INIT_LIST_HEAD(&entry->alt_link);
	entry->dev = dev;
	entry->name = dev->name;
	dev->name_entry = entry;
	return 0;
}

void netdev_name_entry_free(struct net_device *dev)
{
	kfree(dev->name_entry);
	dev->name_entry = nullptr;
}

void netdev_name_entry_rehash(struct net_device *dev)
{
	hlist_add_head_rcu(&dev->name_entry->hash_link, dev_name_head(dev_net(dev), dev->name));
}

bool netdev_name_in_use(struct net_namespace *net, const char *name) { return netdev_name_entry_lookup(net, name); }

bool dev_valid_name(const char *name)
{
	if (*name == '\0' || strnlen(name, IFNAMSIZ) == IFNAMSIZ)
		return false;
	if (!strcmp(name, ".") || !strcmp(name, ".."))
		return false;
	for (; *name; name++)
		if (*name == '/' || *name == ':' || isspace(*name))
			return false;
	return true;
}

// Marks unit i when name is what the pattern prints for i.
static void name_pattern_mark(const char *pattern, const char *name, unsigned long *inuse)
{
	char buf[IFNAMSIZ];
	int i;

	if (sscanf(name, pattern, &i) != 1 || i < 0 || i >= NAME_UNITS)
		return;
	snprintf(buf, IFNAMSIZ, pattern, i);
	if (!strncmp(buf, name, IFNAMSIZ))
		__set_bit(i, inuse);
}

// The unit a pattern gets in the namespace, its name printed into buf; or -22, -12, -23.
static int name_pattern_alloc(struct net_namespace *net, const char *pattern, char *buf)
{
	int unit = 0;

	if (!dev_valid_name(pattern))
		return -EINVAL;
	const char *p = strchr(pattern, '%');
	if (p) {
		if (p[1] != 'd' || strchr(p + 2, '%'))
			return -EINVAL;
		unsigned long *inuse = bitmap_zalloc(NAME_UNITS, GFP_ATOMIC);
		if (!inuse)
			return -ENOMEM;
		struct net_device *dev;
		list_for_each_entry(dev, &net->dev_list, ns_link) {
			struct dev_name_entry *alt;

			list_for_each_entry(alt, &dev->name_entry->alt_link, alt_link)
				name_pattern_mark(pattern, alt->name, inuse);
			name_pattern_mark(pattern, dev->name, inuse);
		}
		unit = (int)find_first_zero_bit(inuse, NAME_UNITS);
		bitmap_free(inuse);
	}
	snprintf(buf, IFNAMSIZ, pattern, unit);
	if (netdev_name_in_use(net, buf))
		return -ENFILE;
	return unit;
}

int dev_alloc_name(struct net_device *dev, const char *pattern)
{
	char buf[IFNAMSIZ];

	BUG_ON(!dev_net(dev));
	int ret = name_pattern_alloc(dev_net(dev), pattern, buf);
	if (ret >= 0)
		memcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}

int name_prepare(struct net_namespace *net, const char *want, char *buf)
{
	if (!dev_valid_name(want))
		return -EINVAL;
	if (strchr(want, '%')) {
		int ret = name_pattern_alloc(net, want, buf);
		return ret < 0 ? ret : 0;
	}
	if (netdev_name_in_use(net, want))
		return -EEXIST;
	if (want != buf)
		strscpy(buf, want, IFNAMSIZ);
	return 0;
}

int name_assign(struct net_namespace *net, struct net_device *dev, const char *want)
{
	char buf[IFNAMSIZ];

	int ret = name_prepare(net, want, buf);
	if (!ret)
		memcpy(dev->name, buf, IFNAMSIZ);
	return ret;
}

int netdev_name_node_alt_create(struct net_device *dev, const char *name)
{
	struct net_namespace *net = dev_net(dev);

	if (netdev_name_in_use(net, name))
		return -EEXIST;
	struct dev_name_entry *entry = (struct dev_name_entry *)kmalloc(sizeof(*entry), GFP_KERNEL);
	if (!entry)
		return -ENOMEM;
	INIT_HLIST_NODE(&entry->hash_link);
	entry->dev = dev;
	entry->name = name;
	hlist_add_head_rcu(&entry->hash_link, dev_name_head(net, name));
	list_add_tail(&entry->alt_link, &dev->name_entry->alt_link);
	return 0;
}

int netdev_name_node_alt_destroy(struct net_device *dev, const char *name)
{
	struct dev_name_entry *entry = netdev_name_entry_lookup(dev_net(dev), name);

	if (!entry)
		return -ENOENT;
	// Neither the primary name nor another device's goes this way.
	if (entry == dev->name_entry || entry->dev != dev)
		return -EINVAL;
	hlist_del_init_rcu(&entry->hash_link);
	synchronize_net();
	list_del(&entry->alt_link);
	kfree(entry->name);
	kfree(entry);
	return 0;
}

int ifindex_reserve(struct net_namespace *net, int ifindex)
{
	if (ifindex < 0)
		return -EINVAL;
	if (!ifindex) {
		u32 id;
		int err = xa_alloc_cyclic(&net->dev_by_ifindex, &id, nullptr, XA_ID_RANGE(1, INT_MAX), &net->ifindex_cursor,
					  GFP_KERNEL);
		return err < 0 ? err : (int)id;
	}
	int err = xa_insert(&net->dev_by_ifindex, ifindex, nullptr, GFP_KERNEL);
	return err ? err : ifindex;
}

void ifindex_release(struct net_namespace *net, int ifindex) { WARN_ON(xa_erase(&net->dev_by_ifindex, ifindex)); }

// The change sequence is never 0, so that 0 can mean "not read yet".
static void dev_list_seq_advance(struct net_namespace *net)
{
	if (++net->dev_list_seq == 0)
		net->dev_list_seq = 1;
}

void list_netdevice(struct net_device *dev)
{
	struct net_namespace *net = dev_net(dev);
	struct dev_name_entry *alt;

	ASSERT_RTNL();
	list_add_tail_rcu(&dev->ns_link, &net->dev_list);
	hlist_add_head_rcu(&dev->name_entry->hash_link, dev_name_head(net, dev->name));
	hlist_add_head_rcu(&dev->index_link, dev_index_head(net, dev->ifindex));
	list_for_each_entry(alt, &dev->name_entry->alt_link, alt_link)
		hlist_add_head_rcu(&alt->hash_link, dev_name_head(net, alt->name));
	// The index was reserved, so this cannot need memory.
	WARN_ON(xa_is_err(xa_store(&net->dev_by_ifindex, dev->ifindex, dev, GFP_KERNEL)));
	dev_list_seq_advance(net);
}

void unlist_netdevice(struct net_device *dev, bool lock)
{
	struct net_namespace *net = dev_net(dev);
	struct dev_name_entry *alt;

	// The device-list write lock does no work on one processor.
	(void)lock;
	ASSERT_RTNL();
	xa_erase(&net->dev_by_ifindex, dev->ifindex);
	list_for_each_entry(alt, &dev->name_entry->alt_link, alt_link)
		hlist_del_init_rcu(&alt->hash_link);
	list_del_rcu(&dev->ns_link);
	hlist_del_init_rcu(&dev->name_entry->hash_link);
	hlist_del_init_rcu(&dev->index_link);
	dev_list_seq_advance(net);
}

struct net_device *__dev_get_by_name(struct net_namespace *net, const char *name)
{
	struct dev_name_entry *entry = netdev_name_entry_lookup(net, name);

	return entry ? entry->dev : nullptr;
}

struct net_device *dev_get_by_name_rcu(struct net_namespace *net, const char *name)
{
	return __dev_get_by_name(net, name);
}

struct net_device *dev_get_by_name(struct net_namespace *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	if (dev)
		netdev_ref_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *netdev_get_by_name(struct net_namespace *net, const char *name, void *tracker, gfp_t gfp)
{
	(void)tracker, (void)gfp;
	return dev_get_by_name(net, name);
}

struct net_device *__dev_get_by_index(struct net_namespace *net, int ifindex)
{
	struct net_device *dev;

	hlist_for_each_entry_rcu(dev, dev_index_head(net, ifindex), index_link)
		if (dev->ifindex == ifindex)
			return dev;
	return nullptr;
}

struct net_device *dev_get_by_index_rcu(struct net_namespace *net, int ifindex)
{
	return __dev_get_by_index(net, ifindex);
}

struct net_device *dev_get_by_index(struct net_namespace *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		netdev_ref_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *netdev_get_by_index(struct net_namespace *net, int ifindex, void *tracker, gfp_t gfp)
{
	(void)tracker, (void)gfp;
	return dev_get_by_index(net, ifindex);
}

struct net_device *dev_getbyhwaddr_rcu(struct net_namespace *net, unsigned short type, const char *ha)
{
	struct net_device *dev;

	list_for_each_entry_rcu(dev, &net->dev_list, ns_link)
		if (dev->type == type && !memcmp(dev->dev_addr, ha, dev->addr_len))
			return dev;
	return nullptr;
}

struct net_device *dev_getbyhwaddr(struct net_namespace *net, unsigned short type, const char *ha)
{
	ASSERT_RTNL();
	return dev_getbyhwaddr_rcu(net, type, ha);
}

struct net_device *dev_getfirstbyhwtype(struct net_namespace *net, unsigned short type)
{
	struct net_device *dev, *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(dev, &net->dev_list, ns_link)
		if (dev->type == type) {
			netdev_ref_hold(dev);
			found = dev;
			break;
		}
	rcu_read_unlock();
	return found;
}

struct net_device *__dev_get_by_flags(struct net_namespace *net, unsigned short flags, unsigned short mask)
{
	struct net_device *dev;

	ASSERT_RTNL();
	list_for_each_entry(dev, &net->dev_list, ns_link)
		if (((dev->flags ^ flags) & mask) == 0)
			return dev;
	return nullptr;
}

int dev_get_mac_address(struct sockaddr *sa, struct net_namespace *net, char *dev_name)
{
	int ret = 0;

	down_read(&addr_change_sem);
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, dev_name);
	if (!dev) {
		ret = -ENODEV;
	} else {
		size_t size = sizeof(sa->sa_data);

		memset(sa->sa_data, 0, size);
		if (dev->addr_len)
			memcpy(sa->sa_data, dev->dev_addr, dev->addr_len < size ? dev->addr_len : size);
		sa->sa_family = dev->type;
	}
	rcu_read_unlock();
	up_read(&addr_change_sem);
	return ret;
}

int netdev_get_name(struct net_namespace *net, char *name, int ifindex)
{
	int ret = 0;

	down_read(&name_change_sem);
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, ifindex);
	if (dev)
		strscpy(name, dev->name, IFNAMSIZ);
	else
		ret = -ENODEV;
	rcu_read_unlock();
	up_read(&name_change_sem);
	return ret;
}

int dev_get_iflink(const struct net_device *dev)
{
	if (dev->device_ops && dev->device_ops->ndo_get_iflink)
		return dev->device_ops->ndo_get_iflink(dev);
	return dev->ifindex;
}

void synchronize_net(void) { synchronize_rcu(); }

int netdev_ns_init(struct net_namespace *net)
{
	INIT_LIST_HEAD(&net->dev_list);
	net->dev_name_hash = (struct hlist_head *)kzalloc(NETDEV_HASHENTRIES * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->dev_name_hash)
		return -ENOMEM;
	net->dev_index_hash = (struct hlist_head *)kzalloc(NETDEV_HASHENTRIES * sizeof(struct hlist_head), GFP_KERNEL);
	if (!net->dev_index_hash) {
		kfree(net->dev_name_hash);
		net->dev_name_hash = nullptr;
		return -ENOMEM;
	}
	xa_init_flags(&net->dev_by_ifindex, XA_FLAGS_ALLOC1);
	return 0;
}

void netdev_ns_exit(struct net_namespace *net)
{
	kfree(net->dev_name_hash);
	kfree(net->dev_index_hash);
	net->dev_name_hash = net->dev_index_hash = nullptr;
	xa_destroy(&net->dev_by_ifindex);
	if (net != &init_net)
		WARN_ON_ONCE(!list_empty(&net->dev_list));
}
