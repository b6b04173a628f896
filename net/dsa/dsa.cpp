// Switch trees: a switch driver registers each chip; the switches of a
// tree are gathered from the device tree or from platform data, and the
// registration that completes a tree sets it up with one tagger: the
// switches and their ports (the user devices appear), then the conduits.
#include "dsa_priv.h"

#include <net/dsa_stubs.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/init.h>
#include <zelvo/netdevice.h>
#include <zelvo/of.h>
#include <zelvo/of_mdio.h>
#include <zelvo/phy.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched/signal.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/workqueue.h>
#include <net/qdisc.h>
#include <net/switchdev.h>
#include <zelvo/etherdevice.h>
#include <zelvo/mii_bus.h>
#include <zelvo/of_net.h>

// Brings trees of switches up and takes them down. A registration joins or makes a tree, adds the
// switch's ports, parses their roles and then tries to set the tree up; while a link target is
// missing, that attempt ends without error and the switch waits. Setup goes through links, CPU
// port assignment, switches, ports, conduits and LAG ids, and teardown goes back in reverse. Ports
// hang on the tree's list and a switch is reached through its ports. The tree itself lives by a
// reference count.
LIST_HEAD(dsa_tree_list);
// Held around registration, removal and shutdown, and taken before the RTNL lock, which several
// setup and teardown steps acquire inside it. Taking this mutex with the RTNL lock already held
// would invert the order and could deadlock.
DEFINE_MUTEX(dsa_tree_lock);
// Bridge numbers in use across all trees; bit 0 stays clear.
u32 dsa_bridge_num_map;

static struct workqueue_struct *dsa_owq;

bool dev_is_switch_conduit(const struct net_device *dev)
{
	// Read once, because dsa_switch_shutdown can clear the pointer meanwhile and all three tests
	// must look at the same port.
	const struct dsa_port *cpu_dp = dev ? READ_ONCE(dev->dsa_port_data) : nullptr;
	return cpu_dp && cpu_dp->tag_ops && cpu_dp->tag_ops->rcv;
}

// Returns the tagger even if it has no rcv hook, a case in which dev_is_switch_conduit says false.
const struct dsa_device_ops *dev_switch_tagger(const struct net_device *dev)
{
	const struct dsa_port *cpu_dp = dev ? READ_ONCE(dev->dsa_port_data) : nullptr;
	return cpu_dp ? cpu_dp->tag_ops : nullptr;
}

// Filled in at start-up with the switch layer's own checks.
const struct dsa_stubs *dsa_stubs;

// Reached through dsa_stubs, which stays null until dsa_init has succeeded.
static const struct dsa_stubs dsa_stubs_table = {
	.conduit_hwtstamp_validate = __dsa_master_hwtstamp_validate,
};

bool dsa_schedule_work(struct work_struct *work) { return queue_work(dsa_owq, work); }

void dsa_flush_workqueue(void) { flush_workqueue(dsa_owq); }

// Walks the tree's port list for this switch. The result is null before the switch has joined a
// tree and for an index without a port, so a caller that cannot vouch for p has to check.
struct dsa_port *dsa_to_port(struct dsa_switch *ds, int p)
{
	struct dsa_port *dp;

	if (!ds->dst)
		return nullptr;
	dsa_switch_for_each_port (dp, ds)
		if ((int)dp->index == p)
			return dp;
	return nullptr;
}

// Bit n stands for port n: ports 0, 2 and 5 give 0x25. Port indexes must therefore stay below 32.
static u32 dsa_ports_of_type(struct dsa_switch *ds, enum dsa_port_type type)
{
	struct dsa_port *dp;
	u32 mask = 0;

	if (!ds->dst)
		return 0;
	dsa_switch_for_each_port (dp, ds)
		if (dp->type == type)
			mask |= 1u << dp->index;
	return mask;
}

u32 dsa_cpu_ports(struct dsa_switch *ds) { return dsa_ports_of_type(ds, DSA_PORT_TYPE_CPU); }
u32 dsa_user_ports(struct dsa_switch *ds) { return dsa_ports_of_type(ds, DSA_PORT_TYPE_USER); }

// Trees keep no list of switches, so the search goes through the ports, and a switch is found only
// once it has a port in the tree.
struct dsa_switch *dsa_switch_find(int tree_index, int sw_index)
{
	struct dsa_switch_tree *dst;
	struct dsa_port *dp;

	list_for_each_entry (dst, &dsa_tree_list, list) {
		if ((int)dst->index != tree_index)
			continue;
		dsa_tree_for_each_port (dp, dst)
			if ((int)dp->ds->index == sw_index)
				return dp->ds;
	}
	return nullptr;
}

// Failure is an error pointer and not null, so callers have to test with IS_ERR. A null netdev is
// accepted and gives -ENODEV.
struct dsa_port *dsa_port_from_netdev(struct net_device *netdev)
{
	if (!netdev || !dsa_slave_dev_check(netdev))
		return (struct dsa_port *)ERR_PTR(-ENODEV);
	return dsa_slave_to_port(netdev);
}

bool dsa_db_equal(const struct dsa_db *a, const struct dsa_db *b)
{
	if (a->type != b->type)
		return false;
	switch (a->type) {
	case DSA_DB_PORT:
		return a->dp == b->dp;
	case DSA_DB_LAG:
		return a->lag.dev == b->lag.dev;
	case DSA_DB_BRIDGE:
		// Bridges are compared by number alone, so two bridges that both have number 0, meaning
		// none was given, count as the same database.
		return a->bridge.num == b->bridge.num;
	}
	WARN_ON(1);
	return false;
}

// Whether addrs hold the address and VID for a database other than db.
static bool dsa_addr_present_in_other_db(const struct list_head *addrs, const unsigned char *addr, u16 vid,
					 const struct dsa_db *db)
{
	struct dsa_mac_addr *a;

	list_for_each_entry (a, addrs, list)
		if (ether_addr_equal(a->addr, addr) && a->vid == vid && !dsa_db_equal(&a->db, db))
			return true;
	return false;
}

// An unknown port gives false, since no address can be stored for it.
bool dsa_fdb_present_in_other_db(struct dsa_switch *ds, int port, const unsigned char *addr, u16 vid,
				 struct dsa_db db)
{
	struct dsa_port *dp = dsa_to_port(ds, port);
	return dp && dsa_addr_present_in_other_db(&dp->fdbs, addr, vid, &db);
}

bool dsa_mdb_present_in_other_db(struct dsa_switch *ds, int port, const struct switchdev_obj_port_mdb *mdb,
				 struct dsa_db db)
{
	struct dsa_port *dp = dsa_to_port(ds, port);
	return dp && dsa_addr_present_in_other_db(&dp->mdbs, mdb->addr, mdb->vid, &db);
}

// Bridges and LAGs are found through the ports that offload them.
struct dsa_bridge *dsa_tree_bridge_find(struct dsa_switch_tree *dst, const struct net_device *br)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dp->bridge && dp->bridge->dev == br)
			return dp->bridge;
	return nullptr;
}

// One bridge can have ports in several trees, so all of them are searched. A match with number 0
// is passed over, because another tree may hold a number for the same bridge.
static unsigned int dsa_bridge_num_find(const struct net_device *bridge_dev)
{
	struct dsa_switch_tree *dst;

	list_for_each_entry (dst, &dsa_tree_list, list) {
		struct dsa_bridge *bridge = dsa_tree_bridge_find(dst, bridge_dev);
		if (bridge && bridge->num)
			return bridge->num;
	}
	return 0;
}

// max is an exclusive limit: with max 4 the numbers 1 to 3 can be given, and with max 1 none can.
// A bridge that already has a number shares it; otherwise the lowest clear bit is taken, so with 1
// and 2 in use, a map of 0x6, the next bridge gets 3. The result 0 means no number.
unsigned int dsa_bridge_num_get(const struct net_device *bridge_dev, int max)
{
	unsigned int bridge_num;

	if (max <= 0)
		return 0;
	bridge_num = dsa_bridge_num_find(bridge_dev);
	if (bridge_num)
		return bridge_num;
	for (bridge_num = 1; bridge_num < 32; bridge_num++)
		if (!(dsa_bridge_num_map & (1u << bridge_num)))
			break;
	if (bridge_num >= 32 || bridge_num >= (unsigned int)max)
		return 0;
	dsa_bridge_num_map |= 1u << bridge_num;
	return bridge_num;
}

// No count of users is kept, so the caller must know that the bridge's last user is gone. Passing
// 0 changes nothing, as bit 0 is clear already.
void dsa_bridge_num_put(const struct net_device *, unsigned int bridge_num)
{
	if (bridge_num < 32)
		dsa_bridge_num_map &= ~(1u << bridge_num);
}

struct dsa_lag *dsa_tree_lag_find(struct dsa_switch_tree *dst, const struct net_device *lag_dev)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dp->lag && dp->lag->dev == lag_dev)
			return dp->lag;
	return nullptr;
}

// Ids start at 1 and sit in slot id - 1, which leaves 0 to mean no id. A tree without a LAG array
// has lags_len 0, so the loop finds nothing to give.
void dsa_lag_map(struct dsa_switch_tree *dst, struct dsa_lag *lag)
{
	for (u32 id = 1; id <= dst->lags_len; id++) {
		if (!dst->lags[id - 1]) {
			dst->lags[id - 1] = lag;
			lag->id = id;
			return;
		}
	}
	// No free id: the LAG keeps 0, and drivers that need one refuse it.
}

// The slot is cleared only if it still points to this LAG, so another LAG's entry survives. A LAG
// that never got an id passes through unchanged.
void dsa_lag_unmap(struct dsa_switch_tree *dst, struct dsa_lag *lag)
{
	if (lag->id && lag->id <= dst->lags_len && dst->lags[lag->id - 1] == lag)
		dst->lags[lag->id - 1] = nullptr;
	lag->id = 0;
}

struct net_device *dsa_tree_find_first_master(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst) {
		if (!dsa_port_is_cpu(dp))
			continue;
		struct device_node *ethernet = dp->dn ? of_parse_phandle(dp->dn, "ethernet", 0) : nullptr;
		struct net_device *master = ethernet ? of_find_net_device_by_node(ethernet) : dp->master;
		if (master)
			netdev_ref_hold(master);
		return master;
	}
	return nullptr;
}

// Trees.

static struct dsa_switch_tree *dsa_tree_find(u32 index)
{
	struct dsa_switch_tree *dst;

	list_for_each_entry (dst, &dsa_tree_list, list)
		if (dst->index == index)
			return dst;
	return nullptr;
}

// The first reference belongs to the caller. The tree is on the list from the start, so the next
// switch that names the same index joins it instead of making another.
static struct dsa_switch_tree *dsa_tree_alloc(u32 index)
{
	auto *dst = (struct dsa_switch_tree *)kzalloc(sizeof(struct dsa_switch_tree), GFP_KERNEL);
	if (!dst)
		return nullptr;
	dst->index = index;
	INIT_LIST_HEAD(&dst->ports);
	INIT_LIST_HEAD(&dst->links);
	RAW_INIT_NOTIFIER_HEAD(&dst->event_chain);
	refcount_set(&dst->refcount, 1);
	list_add_tail(&dst->list, &dsa_tree_list);
	return dst;
}

static struct dsa_switch_tree *dsa_tree_touch(u32 index)
{
	struct dsa_switch_tree *dst = dsa_tree_find(index);
	if (dst) {
		refcount_inc(&dst->refcount);
		return dst;
	}
	return dsa_tree_alloc(index);
}

static void dsa_tree_get(struct dsa_switch_tree *dst) { refcount_inc(&dst->refcount); }

// The last put also returns the tagger reference that dsa_port_parse_cpu left in the tree. Callers
// hold dsa_tree_lock, so dsa_tree_touch cannot pick up a tree whose count has just reached zero.
static void dsa_tree_put(struct dsa_switch_tree *dst)
{
	if (!refcount_dec_and_test(&dst->refcount))
		return;
	if (dst->tag_ops)
		dsa_tag_driver_put(dst->tag_ops);
	list_del(&dst->list);
	kfree(dst);
}

static struct dsa_port *dsa_tree_find_port_by_node(struct dsa_switch_tree *dst, const struct device_node *dn)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dp->dn == dn)
			return dp;
	return nullptr;
}

// An existing pair counts as success, because the links are walked again at each registration
// until the tree is complete. False means that memory ran out.
static bool dsa_link_touch(struct dsa_port *dp, struct dsa_port *link_dp)
{
	struct dsa_switch_tree *dst = dp->ds->dst;
	struct dsa_link *dl;

	list_for_each_entry (dl, &dst->links, list)
		if (dl->dp == dp && dl->link_dp == link_dp)
			return true;
	dl = (struct dsa_link *)kzalloc(sizeof(*dl), GFP_KERNEL);
	if (!dl)
		return false;
	dl->dp = dp;
	dl->link_dp = link_dp;
	list_add_tail(&dl->list, &dst->links);
	return true;
}

static void dsa_tree_free_links(struct dsa_switch_tree *dst)
{
	struct dsa_link *dl, *next;

	list_for_each_entry_safe (dl, next, &dst->links, list) {
		list_del(&dl->list);
		kfree(dl);
	}
}

// The routing table; false while a link target has not registered yet.
static bool dsa_tree_setup_routing_table(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst) {
		// Ports described by platform data have no node and so no links to resolve, which makes
		// such a tree complete at once.
		if (!dsa_port_is_dsa(dp) || !dp->dn)
			continue;
		// One port can list several link targets; the first index without a phandle ends the walk.
		for (int i = 0;; i++) {
			struct device_node *target = of_parse_phandle(dp->dn, "link", i);
			if (!target)
				break;
			struct dsa_port *link_dp = dsa_tree_find_port_by_node(dst, target);
			of_node_put(target);
			if (!link_dp || !dsa_link_touch(dp, link_dp))
				return false;
		}
	}
	return true;
}

static struct dsa_port *dsa_tree_find_first_cpu(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dsa_port_is_cpu(dp))
			return dp;
	return nullptr;
}

static bool dsa_port_needs_cpu(const struct dsa_port *dp) { return dsa_port_is_user(dp) || dsa_port_is_dsa(dp); }

// Works in two passes: user and DSA ports first take a CPU port of their own switch, then those
// still without one take the first CPU port of the tree. If only switch 0 has a CPU port, say port
// 5, the ports of switch 1 end up pointing to that port 5. A tree without any CPU port fails with
// -EINVAL.
static int dsa_tree_setup_cpu_ports(struct dsa_switch_tree *dst)
{
	struct dsa_port *cpu_dp, *dp;

	dsa_tree_for_each_port (cpu_dp, dst) {
		if (!dsa_port_is_cpu(cpu_dp))
			continue;
		struct dsa_switch *ds = cpu_dp->ds;
		// A driver's preference makes the other CPU ports of its switch stand back. An answer that
		// is no CPU port of this switch is warned about and ignored, so that the first CPU port in
		// list order wins.
		if (ds->ops->preferred_default_local_cpu_port) {
			struct dsa_port *preferred = ds->ops->preferred_default_local_cpu_port(ds);
			if (preferred && (preferred->ds != ds || !dsa_port_is_cpu(preferred)))
				dev_warn(ds->dev, "preferred default CPU port %d is not a local CPU port\n",
					 preferred->index);
			else if (preferred && preferred != cpu_dp)
				continue;
		}
		dsa_switch_for_each_port (dp, ds)
			if (dsa_port_needs_cpu(dp) && !dp->cpu_dp)
				dp->cpu_dp = cpu_dp;
	}

	cpu_dp = dsa_tree_find_first_cpu(dst);
	if (!cpu_dp) {
		pr_err("DSA: tree %d has no CPU port\n", dst->index);
		return -EINVAL;
	}
	dsa_tree_for_each_port (dp, dst)
		if (dsa_port_needs_cpu(dp) && !dp->cpu_dp)
			dp->cpu_dp = cpu_dp;
	return 0;
}

// Needed before another setup, because dsa_tree_setup_cpu_ports fills only empty pointers and
// would keep an old choice.
static void dsa_tree_teardown_cpu_ports(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dsa_port_needs_cpu(dp))
			dp->cpu_dp = nullptr;
}

// Ports.

int dsa_port_setup(struct dsa_port *dp)
{
	// This flag and dsa_port_enabled record how far a CPU or DSA port got, so that the error path
	// undoes just those steps, the newest first.
	bool dsa_port_link_registered = false;
	struct dsa_switch *ds = dp->ds;
	bool dsa_port_enabled = false;
	int err = 0;

	if (dp->setup)
		return 0;

	err = dsa_port_devlink_setup(dp);
	if (err)
		return err;

	switch (dp->type) {
	case DSA_PORT_TYPE_UNUSED:
		dsa_port_disable(dp);
		break;
	case DSA_PORT_TYPE_CPU:
	case DSA_PORT_TYPE_DSA:
		if (dp->dn) {
			err = dsa_shared_port_link_register_of(dp);
			if (err)
				break;
			dsa_port_link_registered = true;
		} else {
			dev_warn(ds->dev, dsa_port_is_cpu(dp) ? "skipping link registration for CPU port %d\n"
							      : "skipping link registration for DSA port %d\n",
				 dp->index);
		}
		err = dsa_port_enable(dp, nullptr);
		if (err)
			break;
		dsa_port_enabled = true;
		break;
	case DSA_PORT_TYPE_USER:
		if (dp->dn)
			of_get_mac_address(dp->dn, dp->mac);
		err = dsa_slave_create(dp);
		break;
	}

	if (err) {
		if (dsa_port_enabled)
			dsa_port_disable(dp);
		if (dsa_port_link_registered)
			dsa_shared_port_link_unregister_of(dp);
		dsa_port_devlink_teardown(dp);
		return err;
	}
	// Set only after full success. A port that failed has already undone its own steps, and
	// dsa_port_teardown then skips it.
	dp->setup = true;
	return 0;
}

// Chooses its steps by dp->type, so the type must not change while dp->setup is true.
void dsa_port_teardown(struct dsa_port *dp)
{
	if (!dp->setup)
		return;
	switch (dp->type) {
	case DSA_PORT_TYPE_UNUSED:
		break;
	case DSA_PORT_TYPE_CPU:
	case DSA_PORT_TYPE_DSA:
		dsa_port_disable(dp);
		if (dp->dn)
			dsa_shared_port_link_unregister_of(dp);
		break;
	case DSA_PORT_TYPE_USER:
		if (dp->slave) {
			dsa_slave_destroy(dp->slave);
			dp->slave = nullptr;
		}
		break;
	}
	dsa_port_devlink_teardown(dp);
	dp->setup = false;
}

// A user port that cannot be set up is left unused rather than failing the tree.
static int dsa_port_setup_as_unused(struct dsa_port *dp)
{
	// The type may change here because the failed attempt has cleaned up after itself and left
	// dp->setup false.
	dp->type = DSA_PORT_TYPE_UNUSED;
	return dsa_port_setup(dp);
}

// Switches.

static int dsa_slave_mii_read(struct mii_bus *bus, int addr, int reg)
{
	auto *ds = (struct dsa_switch *)bus->priv;
	if (ds->phys_mii_mask & (1u << addr))
		return ds->ops->phy_read(ds, addr, reg);
	// All ones is what an MDIO read gives when no PHY answers, so a scan takes the address as
	// empty.
	return 0xffff;
}

// A write outside the mask is dropped and reported as success. Inside the mask, a driver without
// phy_write gives -EOPNOTSUPP.
static int dsa_slave_mii_write(struct mii_bus *bus, int addr, int reg, u16 val)
{
	auto *ds = (struct dsa_switch *)bus->priv;
	if (ds->phys_mii_mask & (1u << addr))
		return ds->ops->phy_write ? ds->ops->phy_write(ds, addr, reg, val) : -EOPNOTSUPP;
	return 0;
}

// Prepares the switch's user MDIO bus: the driver's PHY accessors, for the
// addresses of the switch's PHY mask only.
void dsa_slave_mii_bus_init(struct dsa_switch *ds)
{
	struct mii_bus *bus = ds->user_mii_bus;

	bus->priv = ds;
	bus->name = "dsa slave smi";
	bus->read = dsa_slave_mii_read;
	bus->write = dsa_slave_mii_write;
	// Tree and switch index together keep the id distinct: switch 1 of tree 0 gets dsa-0.1.
	// ds->dst must therefore be set by now.
	snprintf(bus->id, MII_BUS_ID_SIZE, "dsa-%d.%d", ds->dst->index, ds->index);
	bus->parent = ds->dev;
	// A set bit in phy_mask tells the bus scan to skip that address. With user ports 0 to 3 the
	// switch's mask is 0xf and phy_mask becomes 0xfffffff0.
	bus->phy_mask = ~ds->phys_mii_mask;
}

// The bus through which the driver's PHY accessors reach the user ports' PHYs.
static int dsa_switch_setup_user_mii_bus(struct dsa_switch *ds)
{
	struct device_node *dn = ds->dev->of_node;
	struct mii_bus *bus = mdiobus_alloc();
	if (!bus)
		return -ENOMEM;
	ds->user_mii_bus = bus;
	dsa_slave_mii_bus_init(ds);
	struct device_node *mdio = dn ? of_get_child_by_name(dn, "mdio") : nullptr;
	// mdio is null when the switch has no such child node; the bus is then registered without a
	// node.
	int err = of_mdiobus_register(bus, mdio);
	of_node_put(mdio);
	if (err) {
		// The pointer is cleared along with the free, since dsa_switch_setup builds a bus only
		// when it finds none.
		mdiobus_free(bus);
		ds->user_mii_bus = nullptr;
	}
	return err;
}

// Brings switch and tagger together in a fixed order: the switch is moved to the tagger's protocol
// if that is not the tree's default, then the tagger connects, then the driver connects to the
// tagger and can rely on what the tagger's connect prepared.
static int dsa_switch_setup_tag_protocol(struct dsa_switch *ds)
{
	const struct dsa_device_ops *tag_ops = ds->dst->tag_ops;
	int err;

	if (tag_ops->proto != ds->dst->default_proto) {
		rtnl_lock();
		err = ds->ops->change_tag_protocol ? ds->ops->change_tag_protocol(ds, (int)tag_ops->proto) : -EOPNOTSUPP;
		rtnl_unlock();
		if (err) {
			dev_err(ds->dev, "Unable to use tag protocol \"%s\": %pe\n", tag_ops->name, ERR_PTR(err));
			return err;
		}
	}
	if (tag_ops->connect) {
		err = tag_ops->connect(ds);
		if (err)
			return err;
	}
	if (ds->ops->connect_tag_protocol) {
		err = ds->ops->connect_tag_protocol(ds, (int)tag_ops->proto);
		if (err) {
			dev_err(ds->dev, "Unable to connect to tag protocol \"%s\": %pe\n", tag_ops->name,
				ERR_PTR(err));
			// The tagger has connected already and must be undone here, because dsa_switch_setup
			// skips its own disconnect step when this function fails.
			if (tag_ops->disconnect)
				tag_ops->disconnect(ds);
			return err;
		}
	}
	return 0;
}

static int dsa_switch_setup(struct dsa_switch *ds)
{
	struct dsa_port *dp;
	int err;

	// The tree walks ports and not switches, so a switch with five ports arrives here five times;
	// the first call does the work.
	if (ds->setup)
		return 0;

	// Filled before the driver's setup hook, which may adjust it, and before
	// dsa_slave_mii_bus_init, which derives the bus's phy_mask from it.
	dsa_switch_for_each_port (dp, ds)
		if (dsa_port_is_user(dp))
			ds->phys_mii_mask |= 1u << dp->index;

	err = dsa_switch_devlink_alloc(ds);
	if (err)
		return err;
	err = dsa_switch_register_notifier(ds);
	if (err)
		goto devlink_free;
	// A default, set ahead of the setup hook so that a driver can override it there.
	ds->configure_vlan_while_not_filtering = true;

	if (ds->ops->setup) {
		err = ds->ops->setup(ds);
		// Only a negative result is a failure here, while the other steps treat every non-zero
		// value as one.
		if (err < 0)
			goto unregister_notifier;
	}

	err = dsa_switch_setup_tag_protocol(ds);
	if (err)
		goto teardown;

	// Tested after the setup hook, so a driver that has put its own bus there does not get a
	// second one.
	if (!ds->user_mii_bus && ds->ops->phy_read) {
		err = dsa_switch_setup_user_mii_bus(ds);
		if (err)
			goto disconnect_tagger;
	}

	dsa_switch_devlink_register(ds);
	ds->setup = true;
	return 0;

disconnect_tagger:
	// The tagger's data of the switch would be lost otherwise.
	if (ds->dst->tag_ops->disconnect)
		ds->dst->tag_ops->disconnect(ds);
teardown:
	if (ds->ops->teardown)
		ds->ops->teardown(ds);
unregister_notifier:
	dsa_switch_unregister_notifier(ds);
devlink_free:
	dsa_switch_devlink_free(ds);
	return err;
}

// Goes backwards through dsa_switch_setup: devlink leaves first, so that no user request meets a
// half-dismantled driver, and the tagger disconnects while the driver is still set up.
static void dsa_switch_teardown(struct dsa_switch *ds)
{
	if (!ds->setup)
		return;
	dsa_switch_devlink_unregister(ds);
	if (ds->user_mii_bus && ds->ops->phy_read) {
		mdiobus_unregister(ds->user_mii_bus);
		mdiobus_free(ds->user_mii_bus);
		ds->user_mii_bus = nullptr;
	}
	if (ds->dst->tag_ops->disconnect)
		ds->dst->tag_ops->disconnect(ds);
	if (ds->ops->teardown)
		ds->ops->teardown(ds);
	dsa_switch_unregister_notifier(ds);
	dsa_switch_devlink_free(ds);
	ds->setup = false;
}

// Meets a switch once per port, and ds->setup turns the repeats into no-ops. The same flag passes
// over switches that setup never reached, which is why dsa_tree_setup_switches can call this after
// a failure halfway.
static void dsa_tree_teardown_switches(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		dsa_switch_teardown(dp->ds);
}

static int dsa_tree_setup_switches(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;
	int err;

	dsa_tree_for_each_port (dp, dst) {
		err = dsa_switch_setup(dp->ds);
		if (err) {
			dsa_tree_teardown_switches(dst);
			return err;
		}
	}
	return 0;
}

// Also serves as the error path of dsa_tree_setup_ports, since dsa_port_teardown skips ports that
// are not set up.
static void dsa_tree_teardown_ports(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dsa_port_is_user(dp) || dsa_port_is_unused(dp))
			dsa_port_teardown(dp);
	// User ports queue work that must run before their CPU ports go.
	dsa_flush_workqueue();
	dsa_tree_for_each_port (dp, dst)
		if (dsa_port_is_dsa(dp) || dsa_port_is_cpu(dp))
			dsa_port_teardown(dp);
}

// CPU and DSA ports come up first, because the user ports' traffic passes through them. A failure
// there fails the tree, whereas a failing user port gets a second try as an unused one.
static int dsa_tree_setup_ports(struct dsa_switch_tree *dst)
{
	struct dsa_port *dp;
	int err = 0;

	dsa_tree_for_each_port (dp, dst) {
		if (dsa_port_is_dsa(dp) || dsa_port_is_cpu(dp)) {
			err = dsa_port_setup(dp);
			if (err)
				goto teardown;
		}
	}
	dsa_tree_for_each_port (dp, dst) {
		if (dsa_port_is_user(dp) || dsa_port_is_unused(dp)) {
			err = dsa_port_setup(dp);
			if (err) {
				err = dsa_port_setup_as_unused(dp);
				if (err)
					goto teardown;
			}
		}
	}
	return 0;

teardown:
	dsa_tree_teardown_ports(dst);
	return err;
}

// A conduit's state when the tree comes up: administratively up means
// open with a real queueing discipline; operationally up or unknown.
static bool dsa_master_admin_up(struct net_device *master)
{
	if (!(master->flags & IFFLAG_UP))
		return false;
	// The up flag alone is not enough, as the queues hold noop_qdisc until the device is
	// activated. One queue with another discipline settles it.
	for (unsigned int i = 0; i < master->num_tx_queues; i++)
		if (netdev_get_tx_queue(master, i)->qdisc != &noop_qdisc)
			return true;
	return false;
}

// Two CPU ports cabled to one conduit: the first one prepares it.
static bool dsa_master_prepared_before(struct dsa_switch_tree *dst, struct dsa_port *cpu_dp)
{
	struct dsa_port *dp;

	// List order decides: reaching cpu_dp before any other CPU port with the same conduit means
	// that it is the first.
	dsa_tree_for_each_port (dp, dst) {
		if (dp == cpu_dp)
			return false;
		if (dsa_port_is_cpu(dp) && dp->master == cpu_dp->master)
			return true;
	}
	return false;
}

// last is the CPU port whose setup failed; the walk stops there, so that only conduits prepared
// before it are undone. Null matches no port and so covers the whole tree.
static void dsa_tree_teardown_master(struct dsa_switch_tree *dst, struct dsa_port *last)
{
	struct dsa_port *cpu_dp;

	rtnl_lock();
	dsa_tree_for_each_port (cpu_dp, dst) {
		if (cpu_dp == last)
			break;
		if (!dsa_port_is_cpu(cpu_dp) || dsa_master_prepared_before(dst, cpu_dp))
			continue;
		struct net_device *master = cpu_dp->master;
		// Reported down first, so the switch forgets the conduit before the hooks go.
		dsa_tree_master_admin_state_change(dst, master, false);
		dsa_master_teardown(master);
	}
	rtnl_unlock();
}

static int dsa_tree_setup_master(struct dsa_switch_tree *dst)
{
	struct dsa_port *cpu_dp;
	int err = 0;

	rtnl_lock();
	dsa_tree_for_each_port (cpu_dp, dst) {
		if (!dsa_port_is_cpu(cpu_dp) || dsa_master_prepared_before(dst, cpu_dp))
			continue;
		struct net_device *master = cpu_dp->master;
		// Both states are sampled before the conduit is set up and reported afterwards. The RTNL
		// lock is held across all of it, so an open or close cannot slip in between.
		bool admin_up = dsa_master_admin_up(master);
		bool oper_up = master->operstate == OPER_UP || master->operstate == OPER_UNKNOWN;

		err = dsa_master_setup(master, cpu_dp);
		if (err) {
			// Released first, because dsa_tree_teardown_master takes the RTNL lock itself.
			rtnl_unlock();
			dsa_tree_teardown_master(dst, cpu_dp);
			return err;
		}
		// The switches have not heard of the conduit's earlier events, so its state is replayed.
		// On a fresh port with both states up, the first call changes nothing in the combined
		// state and the second sends the one notification.
		dsa_tree_master_admin_state_change(dst, master, admin_up);
		dsa_tree_master_oper_state_change(dst, master, oper_up);
	}
	rtnl_unlock();
	return 0;
}

// The array is sized for the switch with the most ids: switches with 8 and 16 ids share 16 slots,
// so an id can be higher than the smaller switch supports. If no switch has LAG ids, there is no
// array and that is a success.
static int dsa_tree_setup_lags(struct dsa_switch_tree *dst)
{
	u32 len = 0;
	struct dsa_port *dp;

	dsa_tree_for_each_port (dp, dst)
		if (dp->ds->num_lag_ids > len)
			len = dp->ds->num_lag_ids;
	if (!len)
		return 0;
	dst->lags = (struct dsa_lag **)kcalloc(len, sizeof(*dst->lags), GFP_KERNEL);
	if (!dst->lags)
		return -ENOMEM;
	dst->lags_len = len;
	return 0;
}

static void dsa_tree_teardown_lags(struct dsa_switch_tree *dst)
{
	kfree(dst->lags);
	dst->lags = nullptr;
	dst->lags_len = 0;
}

static int dsa_tree_setup(struct dsa_switch_tree *dst)
{
	int err;

	// A switch that joins after the tree was completed is refused: the links were resolved without
	// it, so no port in the tree refers to it.
	if (dst->setup) {
		pr_err("DSA: tree %d already setup! Disjoint trees?\n", dst->index);
		return -EEXIST;
	}

	// Not every switch of the tree is here yet: a later registration completes it.
	if (!dsa_tree_setup_routing_table(dst))
		return 0;

	err = dsa_tree_setup_cpu_ports(dst);
	if (err)
		goto free_links;
	err = dsa_tree_setup_switches(dst);
	if (err)
		goto teardown_cpu_ports;
	err = dsa_tree_setup_ports(dst);
	if (err)
		goto teardown_switches;
	err = dsa_tree_setup_master(dst);
	if (err)
		goto teardown_ports;
	err = dsa_tree_setup_lags(dst);
	if (err)
		goto teardown_master;

	// Set last, since dsa_tree_teardown does nothing without it. After a failure the labels below
	// have already undone the finished steps.
	dst->setup = true;
	pr_info("DSA: tree %d setup\n", dst->index);
	return 0;

teardown_master:
	dsa_tree_teardown_master(dst, nullptr);
teardown_ports:
	dsa_tree_teardown_ports(dst);
teardown_switches:
	dsa_tree_teardown_switches(dst);
teardown_cpu_ports:
	dsa_tree_teardown_cpu_ports(dst);
free_links:
	dsa_tree_free_links(dst);
	return err;
}

// Removing one switch brings the whole tree down, because dsa_switch_remove calls this before it
// releases that switch's ports. The other switches keep their ports in the tree, so a later
// registration can set it up again.
static void dsa_tree_teardown(struct dsa_switch_tree *dst)
{
	if (!dst->setup)
		return;
	dsa_tree_teardown_lags(dst);
	dsa_tree_teardown_master(dst, nullptr);
	dsa_tree_teardown_ports(dst);
	dsa_tree_teardown_switches(dst);
	dsa_tree_teardown_cpu_ports(dst);
	dsa_tree_free_links(dst);
	pr_info("DSA: tree %d torn down\n", dst->index);
	dst->setup = false;
}

// Conduit state.

static bool dsa_port_master_is_operational(const struct dsa_port *dp)
{
	return dsa_port_is_cpu(dp) && dp->master_admin_up && dp->master_oper_up;
}

static void dsa_tree_master_state_change(struct dsa_switch_tree *dst, struct net_device *master)
{
	struct dsa_notifier_master_state_info info;
	struct dsa_port *cpu_dp = master->dsa_port_data;

	info.master = master;
	info.operational = dsa_port_master_is_operational(cpu_dp);
	dsa_tree_notify(dst, DSA_NOTIFIER_MASTER_STATE_CHANGE, &info);
}

// Stores one of the two states and tells the tree when operational changed.
static void dsa_tree_master_set_state(struct dsa_switch_tree *dst, struct net_device *master, bool admin, bool up)
{
	struct dsa_port *cpu_dp = master->dsa_port_data;

	// Only the aggregating device is skipped: a bonding member carries the
	// bonding flag too, and is a conduit like any other.
	if (netif_is_lag_master(master) || !cpu_dp)
		return;
	// Switches hear only of changes in the combined state. If the conduit is opened while its link
	// is down, the result is false before and after, and no notification goes out.
	bool before = dsa_port_master_is_operational(cpu_dp);
	if (admin)
		cpu_dp->master_admin_up = up;
	else
		cpu_dp->master_oper_up = up;
	if (before != dsa_port_master_is_operational(cpu_dp))
		dsa_tree_master_state_change(dst, master);
}

void dsa_tree_master_admin_state_change(struct dsa_switch_tree *dst, struct net_device *master, bool up)
{
	dsa_tree_master_set_state(dst, master, true, up);
}

void dsa_tree_master_oper_state_change(struct dsa_switch_tree *dst, struct net_device *master, bool up)
{
	dsa_tree_master_set_state(dst, master, false, up);
}

// Changing the tagger of a set-up tree, while every user port and conduit is down.
int dsa_tree_change_tag_proto(struct dsa_switch_tree *dst, const struct dsa_device_ops *tag_ops,
			      const struct dsa_device_ops *old_tag_ops)
{
	struct dsa_notifier_tag_proto_info info;
	struct dsa_port *dp;
	int err = -EBUSY;

	// Waiting could deadlock if the lock's holder in turn waits for this caller to finish. Instead
	// the system call is restarted: the pending-signal flag makes the return path look at
	// -ERESTARTNOINTR.
	if (!rtnl_trylock()) {
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}

	dsa_tree_for_each_port (dp, dst) {
		if (!dsa_port_is_user(dp))
			continue;
		// With the conduit and the user device down, no frame tagged the old way can meet the new
		// tagger. One interface still up ends the change with -EBUSY.
		if ((dp->cpu_dp && dp->cpu_dp->master && (dp->cpu_dp->master->flags & IFFLAG_UP)) ||
		    (dp->slave && (dp->slave->flags & IFFLAG_UP)))
			goto out_unlock;
	}

	info.tag_ops = tag_ops;
	// The change has two stages: the switches first move to the new tag format, then they connect
	// to the new tagger.
	err = dsa_tree_notify(dst, DSA_NOTIFIER_TAG_PROTO, &info);
	if (err)
		goto out_unwind_tagger;

	dst->tag_ops = tag_ops;
	err = dsa_tree_notify(dst, DSA_NOTIFIER_TAG_PROTO_CONNECT, &info);
	// Connecting is optional, so -EOPNOTSUPP does not stop the change.
	if (err && err != -EOPNOTSUPP) {
		// Some switches may have connected before the failure, so the new tagger is disconnected
		// everywhere and the old one is put back in the tree before the format is rolled back.
		dsa_tree_notify(dst, DSA_NOTIFIER_TAG_PROTO_DISCONNECT, &info);
		dst->tag_ops = old_tag_ops;
		goto out_unwind_tagger;
	}

	// The old tagger is let go only once the new one is connected, because until then the change
	// can still be rolled back to it.
	info.tag_ops = old_tag_ops;
	dsa_tree_notify(dst, DSA_NOTIFIER_TAG_PROTO_DISCONNECT, &info);
	rtnl_unlock();
	return 0;

out_unwind_tagger:
	// Reached too when the first notification failed partway: switches that had already changed
	// are told to return to the old format.
	info.tag_ops = old_tag_ops;
	dsa_tree_notify(dst, DSA_NOTIFIER_TAG_PROTO, &info);
out_unlock:
	rtnl_unlock();
	return err;
}

// Parsing.

static int dsa_switch_upstream_port(struct dsa_switch *ds, struct dsa_port *dp)
{
	struct dsa_port *cpu_dp = dp->cpu_dp;
	struct dsa_link *dl;

	if (!cpu_dp)
		return (int)dp->index;
	if (cpu_dp->ds == ds)
		return (int)cpu_dp->index;
	// The CPU port is on another switch, so the answer is this switch's port that links to it. If
	// port 4 of switch 1 links to switch 0 and the CPU port is on switch 0, the result for switch
	// 1 is 4.
	list_for_each_entry (dl, &ds->dst->links, list)
		if (dl->dp->ds == ds && dl->link_dp->ds == cpu_dp->ds)
			return (int)dl->dp->index;
	// One past the last valid index, so it cannot be mistaken for a port: no link leads to the CPU
	// port's switch.
	return (int)ds->num_ports;
}

static int dsa_get_tag_protocol(struct dsa_port *dp, struct net_device *master)
{
	// Stays at this value unless the conduit belongs to a switch; otherwise the driver learns the
	// protocol of the switch above it and can choose a matching one.
	int mprot = DSA_TAG_PROTO_NONE;

	// Stacked switches: the conduit is itself a user device of another switch.
	if (dsa_slave_dev_check(master)) {
		struct dsa_port *mdp = dsa_slave_to_port(master);
		struct dsa_switch *mds = mdp->ds;
		mprot = mds->ops->get_tag_protocol(mds, dsa_switch_upstream_port(mds, mdp), DSA_TAG_PROTO_NONE);
	}
	return dp->ds->ops->get_tag_protocol(dp->ds, (int)dp->index, mprot);
}

// Takes the driver's default protocol, lets user_protocol replace it if a tagger of that name is
// found, and insists that the whole tree agrees on the result. The port becomes a CPU port only at
// the end, so a failure leaves its type as it was.
int dsa_port_parse_cpu(struct dsa_port *dp, struct net_device *master, const char *user_protocol)
{
	const struct dsa_device_ops *tag_ops = nullptr;
	struct dsa_switch *ds = dp->ds;
	struct dsa_switch_tree *dst = ds->dst;
	int default_proto;

	default_proto = dsa_get_tag_protocol(dp, master);
	// The first CPU port records the default for the tree and later ones must match it, even if a
	// user protocol replaces it. Zero means that none is recorded yet.
	if (dst->default_proto) {
		if ((u32)default_proto != dst->default_proto) {
			dev_err(ds->dev, "A DSA switch tree can have only one tagging protocol\n");
			return -EINVAL;
		}
	} else {
		dst->default_proto = (u32)default_proto;
	}

	if (user_protocol) {
		if (!ds->ops->change_tag_protocol) {
			dev_err(ds->dev, "Tag protocol cannot be modified\n");
			return -EINVAL;
		}
		tag_ops = dsa_tag_driver_get_by_name(user_protocol);
		if (IS_ERR(tag_ops)) {
			dev_warn(ds->dev, "Failed to find a tagging driver for protocol %s, using default\n",
				 user_protocol);
			tag_ops = nullptr;
		}
	}

	if (!tag_ops) {
		tag_ops = dsa_tag_driver_get_by_id(default_proto);
		if (IS_ERR(tag_ops)) {
			int err = (int)PTR_ERR(tag_ops);
			// The tagger is not registered, perhaps because its module is still to be loaded, so
			// the probe is put off instead of failed.
			if (err == -ENOPROTOOPT)
				return -EPROBE_DEFER;
			dev_warn(ds->dev, "No tagger for this switch\n");
			return err;
		}
	}

	if (dst->tag_ops) {
		if (dst->tag_ops != tag_ops) {
			dev_err(ds->dev, "A DSA switch tree can have only one tagging protocol\n");
			dsa_tag_driver_put(tag_ops);
			return -EINVAL;
		}
		// The tree holds one reference for all its CPU ports.
		dsa_tag_driver_put(tag_ops);
	} else {
		dst->tag_ops = tag_ops;
	}

	dp->master = master;
	dp->type = DSA_PORT_TYPE_CPU;
	// Copied into the port so that dev_is_switch_conduit and dev_switch_tagger reach the tagger
	// straight from the conduit's port.
	dp->tag_ops = dst->tag_ops;
	dp->rcv = dst->tag_ops->rcv;
	dp->dst = dst;
	return 0;
}

// The node's properties decide the role: an ethernet phandle makes a CPU port, a link makes a DSA
// port, and anything else is a user port. The ethernet property is tested first and so wins if
// both are present.
static int dsa_port_parse_of(struct dsa_port *dp, struct device_node *dn)
{
	struct device_node *ethernet = of_parse_phandle(dn, "ethernet", 0);
	const char *name = nullptr;

	dp->dn = dn;
	if (of_property_read_string(dn, "label", &name))
		name = nullptr;

	if (ethernet) {
		struct net_device *master = of_find_net_device_by_node(ethernet);
		of_node_put(ethernet);
		// The conduit's driver may not have probed yet, so the switch is to be tried again later.
		if (!master)
			return -EPROBE_DEFER;
		const char *user_protocol = nullptr;
		if (of_property_read_string(dn, "dsa-tag-protocol", &user_protocol))
			user_protocol = nullptr;
		put_device(&master->dev);
		return dsa_port_parse_cpu(dp, master, user_protocol);
	}
	if (of_property_read_bool(dn, "link")) {
		dp->type = DSA_PORT_TYPE_DSA;
		return 0;
	}
	dp->type = DSA_PORT_TYPE_USER;
	dp->name = name;
	return 0;
}

// New ports go to the tail of the list, and dsa_switch_touch_ports asks for them in rising order.
// The tree's first CPU port is therefore the lowest-numbered one of the earliest switch that has
// any.
static struct dsa_port *dsa_port_touch(struct dsa_switch *ds, unsigned int index)
{
	struct dsa_switch_tree *dst = ds->dst;
	struct dsa_port *dp;

	dsa_switch_for_each_port (dp, ds)
		if (dp->index == index)
			return dp;
	dp = (struct dsa_port *)kzalloc(sizeof(*dp), GFP_KERNEL);
	if (!dp)
		return nullptr;
	dp->ds = ds;
	dp->index = index;
	mutex_init(&dp->addr_lists_lock);
	mutex_init(&dp->vlans_lock);
	INIT_LIST_HEAD(&dp->fdbs);
	INIT_LIST_HEAD(&dp->mdbs);
	INIT_LIST_HEAD(&dp->vlans);
	list_add_tail(&dp->list, &dst->ports);
	return dp;
}

// Ports exist before parsing starts, because the parsers only look them up. If memory runs out
// halfway, dsa_switch_probe releases the ones already made.
static int dsa_switch_touch_ports(struct dsa_switch *ds)
{
	for (unsigned int port = 0; port < ds->num_ports; port++)
		if (!dsa_port_touch(ds, port))
			return -ENOMEM;
	return 0;
}

// The switch's tree, found or made, with a reference; its index must be new there.
static int dsa_switch_join_tree(struct dsa_switch *ds, u32 tree_index)
{
	struct dsa_port *dp;

	ds->dst = dsa_tree_touch(tree_index);
	if (!ds->dst)
		return -ENOMEM;
	// This has to run before dsa_switch_touch_ports: once the switch has ports in the tree, the
	// check would find the switch itself.
	dsa_tree_for_each_port (dp, ds->dst) {
		if (dp->ds->index == ds->index) {
			dev_err(ds->dev, "A DSA switch with index %d already exists in tree %d\n", ds->index,
				ds->dst->index);
			return -EEXIST;
		}
	}
	return 0;
}

static int dsa_switch_parse_member_of(struct dsa_switch *ds, struct device_node *dn)
{
	u32 m[2] = {0, 0};
	int sz;

	// A switch without the property is switch 0 of tree 0.
	sz = of_property_read_variable_u32_array(dn, "dsa,member", m, 2, 2);
	// -EINVAL stands for an absent property and keeps the zeros; other errors, such as a list that
	// is too short, are passed on.
	if (sz < 0 && sz != -EINVAL)
		return sz;

	// The tree comes first in the property and the switch second, so the pair 0 1 means switch 1
	// of tree 0.
	ds->index = m[1];
	int err = dsa_switch_join_tree(ds, m[0]);
	if (err)
		return err;
	if (ds->dst->last_switch < ds->index)
		ds->dst->last_switch = ds->index;
	return 0;
}

static int dsa_switch_parse_ports_of(struct dsa_switch *ds, struct device_node *dn)
{
	struct device_node *ports, *port;
	int err = 0;

	ports = of_get_child_by_name(dn, "ports");
	if (!ports)
		ports = of_get_child_by_name(dn, "ethernet-ports");
	if (!ports) {
		dev_err(ds->dev, "no ports child node found\n");
		return -EINVAL;
	}

	for_each_available_child_of_node(ports, port) {
		u32 reg;

		err = of_property_read_u32(port, "reg", &reg);
		if (err)
			break;
		// Ports 0 to num_ports - 1 were made earlier, so this check is what ensures that
		// dsa_to_port finds one. With num_ports 5, a reg of 4 passes and 5 is refused.
		if (reg >= ds->num_ports) {
			dev_err(ds->dev, "port %pOF index %u exceeds num_ports (%u)\n", port, reg, ds->num_ports);
			err = -EINVAL;
			break;
		}
		err = dsa_port_parse_of(dsa_to_port(ds, (int)reg), port);
		if (err)
			break;
	}
	of_node_put(ports);
	return err;
}

static int dsa_switch_parse_of(struct dsa_switch *ds, struct device_node *dn)
{
	int err = dsa_switch_parse_member_of(ds, dn);
	if (err)
		return err;
	err = dsa_switch_touch_ports(ds);
	if (err)
		return err;
	return dsa_switch_parse_ports_of(ds, dn);
}

// The unused second argument is there because device_find_child takes this function as its match
// callback.
static int dev_is_class_net(struct device *dev, const void *)
{
	return dev->dev_class && !strcmp(dev->dev_class->name, "net");
}

// The conduit named by platform data: the device itself or its first network child.
static struct net_device *dsa_dev_to_net_device(struct device *dev)
{
	if (dev_is_class_net(dev, nullptr))
		return container_of(dev, struct net_device, dev);
	struct device *d = device_find_child(dev, nullptr, dev_is_class_net);
	if (!d)
		return nullptr;
	put_device(d);
	return container_of(d, struct net_device, dev);
}

static int dsa_switch_parse_ports(struct dsa_switch *ds, struct dsa_chip_data *cd)
{
	bool valid_name_found = false;

	// Bounded by the size of the name table as well as by the switch, whichever is smaller. A null
	// name leaves the port as it was created.
	for (unsigned int i = 0; i < DSA_MAX_PORTS && i < ds->num_ports; i++) {
		const char *name = cd->port_names[i];
		if (!name)
			continue;
		struct dsa_port *dp = dsa_to_port(ds, (int)i);
		if (!strcmp(name, "cpu")) {
			struct net_device *master = cd->netdev[i] ? dsa_dev_to_net_device(cd->netdev[i]) : nullptr;
			// As in the device tree case, a conduit that does not exist yet puts the probe off.
			if (!master)
				return -EPROBE_DEFER;
			int err = dsa_port_parse_cpu(dp, master, nullptr);
			if (err)
				return err;
		} else if (!strcmp(name, "dsa")) {
			dp->type = DSA_PORT_TYPE_DSA;
		} else {
			dp->type = DSA_PORT_TYPE_USER;
			dp->name = name;
		}
		valid_name_found = true;
	}
	return valid_name_found ? 0 : -EINVAL;
}

// No tree number is taken from the platform data, so the switch becomes switch 0 of tree 0. A
// second one described this way is refused with -EEXIST while the first is still there.
static int dsa_switch_parse(struct dsa_switch *ds, struct dsa_chip_data *cd)
{
	ds->chip_data = cd;
	ds->index = 0;
	int err = dsa_switch_join_tree(ds, 0);
	if (err)
		return err;
	err = dsa_switch_touch_ports(ds);
	if (err)
		return err;
	return dsa_switch_parse_ports(ds, cd);
}

// An address still installed when its port goes: said and freed.
static void dsa_port_release_addrs(struct dsa_port *dp, struct list_head *addrs, const char *kind)
{
	struct dsa_mac_addr *a, *tmp;

	list_for_each_entry_safe (a, tmp, addrs, list) {
		dev_info(dp->ds->dev, "Cleaning up %s address %pM vid %u from port %d\n", kind, a->addr, a->vid,
			 dp->index);
		list_del(&a->list);
		kfree(a);
	}
}

// Picks this switch's ports out of the list shared by the tree, and needs the safe form of the
// walk because it frees them. It has to run after the teardown, which still uses the ports, and
// before the last tree reference goes, since the list head is in the tree.
static void dsa_switch_release_ports(struct dsa_switch *ds)
{
	struct dsa_vlan *v, *n;
	struct dsa_port *dp, *next;

	if (!ds->dst)
		return;
	list_for_each_entry_safe (dp, next, &ds->dst->ports, list) {
		if (dp->ds != ds)
			continue;
		mutex_lock(&dp->addr_lists_lock);
		dsa_port_release_addrs(dp, &dp->fdbs, "unicast");
		dsa_port_release_addrs(dp, &dp->mdbs, "multicast");
		mutex_unlock(&dp->addr_lists_lock);
		mutex_lock(&dp->vlans_lock);
		list_for_each_entry_safe (v, n, &dp->vlans, list) {
			dev_info(ds->dev, "Cleaning up vid %u from port %d\n", v->vid, dp->index);
			list_del(&v->list);
			kfree(v);
		}
		mutex_unlock(&dp->vlans_lock);
		list_del(&dp->list);
		kfree(dp);
	}
}

static int dsa_switch_probe(struct dsa_switch *ds)
{
	struct dsa_chip_data *pdata;
	struct device_node *np;
	int err;

	if (!ds->dev)
		return -ENODEV;
	pdata = (struct dsa_chip_data *)ds->dev->platform_data;
	np = ds->dev->of_node;
	if (!ds->num_ports)
		return -EINVAL;
	// A driver offers its link operations either in phylink_mac_ops or in its switch ops. Having
	// both would leave it unclear which set is in charge, so that is refused before anything is
	// allocated.
	if (ds->phylink_mac_ops) {
		const struct dsa_switch_ops *o = ds->ops;
		if (o->phylink_mac_select_pcs || o->phylink_mac_prepare || o->phylink_mac_config ||
		    o->phylink_mac_finish || o->phylink_mac_link_down || o->phylink_mac_link_up || o->adjust_link)
			return -EINVAL;
	}

	// The device tree takes precedence when a device has both a node and platform data.
	if (np)
		err = dsa_switch_parse_of(ds, np);
	else if (pdata)
		err = dsa_switch_parse(ds, pdata);
	else
		err = -ENODEV;
	if (err) {
		dsa_switch_release_ports(ds);
		return err;
	}

	// The second reference, kept by a registered switch. For the first switch of a tree the count
	// goes 1, 2 and back to 1 in dsa_register_switch; if setup fails, it drops to 0 there and the
	// tree is freed.
	dsa_tree_get(ds->dst);
	err = dsa_tree_setup(ds->dst);
	if (err) {
		dsa_switch_release_ports(ds);
		dsa_tree_put(ds->dst);
	}
	return err;
}

int dsa_register_switch(struct dsa_switch *ds)
{
	int err;

	mutex_lock(&dsa_tree_lock);
	err = dsa_switch_probe(ds);
	// The registration's own reference: a registered switch keeps the one taken above.
	if (ds->dst)
		dsa_tree_put(ds->dst);
	// Lets a later dsa_unregister_switch return at once for a switch that never got registered.
	if (err)
		ds->dst = nullptr;
	mutex_unlock(&dsa_tree_lock);
	return err;
}

static void dsa_switch_remove(struct dsa_switch *ds)
{
	struct dsa_switch_tree *dst = ds->dst;

	dsa_tree_teardown(dst);
	dsa_switch_release_ports(ds);
	dsa_tree_put(dst);
}

void dsa_unregister_switch(struct dsa_switch *ds)
{
	if (!ds->dst)
		return;
	mutex_lock(&dsa_tree_lock);
	dsa_switch_remove(ds);
	ds->dst = nullptr;
	mutex_unlock(&dsa_tree_lock);
}

// Does less than a removal: the user devices, the ports and the tree stay, and only the ties to
// the conduits are cut, so that the conduits are no longer held by user devices stacked on them. A
// switch that is not set up has no ties to cut.
void dsa_switch_shutdown(struct dsa_switch *ds)
{
	struct dsa_port *dp;

	mutex_lock(&dsa_tree_lock);
	if (!ds->dst || !ds->setup)
		goto out;
	rtnl_lock();
	dsa_switch_for_each_port (dp, ds) {
		if (!dsa_port_is_user(dp) || !dp->slave || !dp->cpu_dp)
			continue;
		struct net_device *master = dp->cpu_dp->master;
		// When the CPU port works through a LAG, the user device is stacked on the LAG device, so
		// the unlink has to name that one.
		if (dp->cpu_port_in_lag && dp->cpu_dp->lag && dp->cpu_dp->lag->dev)
			master = dp->cpu_dp->lag->dev;
		netdev_upper_dev_unlink(master, dp->slave);
	}
	// The conduits hand no more frames or events to the switch code.
	dsa_switch_for_each_port (dp, ds)
		if (dsa_port_is_cpu(dp) && dp->master)
			WRITE_ONCE(dp->master->dsa_port_data, nullptr);
	rtnl_unlock();
out:
	mutex_unlock(&dsa_tree_lock);
}

// Start-up.

static struct packet_type dsa_pack_type = {
	.type = cpu_to_be16(ETH_P_SWITCH_TAG),
	.handler = dsa_switch_rcv,
};

int __init dsa_init(void)
{
	int err;

	// Ordered, so that queued items run one at a time and in sequence. WQ_MEM_RECLAIM lets them go
	// on when memory is short. It is created first, because the notifiers registered below can
	// queue work.
	dsa_owq = alloc_ordered_workqueue("dsa_ordered", WQ_MEM_RECLAIM);
	if (!dsa_owq)
		return -ENOMEM;

	err = dsa_slave_register_notifier();
	if (err)
		goto register_notifier_fail;

	dev_add_pack(&dsa_pack_type);

	err = dsa_netlink_register();
	if (err)
		goto netlink_register_fail;

	// Published last, so that nobody calls through the table before the notifier, the packet
	// handler and the link kind are in place.
	WRITE_ONCE(dsa_stubs, &dsa_stubs_table);
	return 0;

netlink_register_fail:
	dsa_slave_unregister_notifier();
	dev_remove_pack(&dsa_pack_type);
register_notifier_fail:
	destroy_workqueue(dsa_owq);
	return err;
}
device_initcall(dsa_init);
