// Layer-3 master devices over fixture devices: a master with a table and
// a link-scope route, its slaves (the loopback device among them), a plain
// device and a stack through a non-layer-3 master; the lookups, the flow
// adjustments and the one table-lookup slot.
#include "ktest.h"
#include "support/kboot.h"
#include <net/l3mdev.h>
#include <net/flow.h>
#include <net/fib_rules.h>
#include <net/net_namespace.h>
#include <zelvo/user_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/string.h>

namespace {

// What the master's link-scope lookup hands back.
int master_route;

// The answer is the same for every device, so a table of 1001 in a test shows that the lookup
// reached a master with this operation, and 0 that it did not.
u32 master_table(const struct net_device *dev) { return 1001; }
// The address of a plain int is passed off as a route, so it may only be compared, never read or
// reference-counted.
struct dst_entry *master_link_scope(const struct net_device *dev, struct flowi6 *fl6)
{
	return (struct dst_entry *)&master_route;
}
// The initialisers go by position: the table operation is first and the link-scope lookup fourth,
// with the two between left null.
const struct l3mdev_master_ops master_ops = {master_table, nullptr, nullptr, master_link_scope};
const struct l3mdev_master_ops bare_ops = {};

// A device with the link to its upper device beside it. The list heads point into the object
// itself, so it must not be copied or moved once add() has run.
struct fixture_dev {
	struct net_device dev = {};
	struct adjacency up = {};
};

struct l3mdev_test : ::testing::Test {
	struct net_namespace *net = nullptr;
	// 1 loopback (a slave), 10 master, 11 slave, 12 plain, 13 slave without master,
	// 14 under 15, a master that is not a layer-3 one, itself under 10.
	fixture_dev lo, master, slave, plain, orphan, low, mid;

	// Fills in one device and lists it in net, so net must be set and the RTNL lock held. Only the
	// upward link is made; the upper device's own lower list stays empty.
	void add(fixture_dev &f, const char *name, int ifindex, u64 priv, fixture_dev *upper = nullptr)
	{
		strscpy(f.dev.name, name, sizeof(f.dev.name));
		f.dev.ifindex = ifindex;
		f.dev.priv_flags = priv;
		f.dev.nd_net = net;
		INIT_LIST_HEAD(&f.dev.upper_adjacent);
		INIT_LIST_HEAD(&f.dev.lower_adjacent);
		if (priv & PRIV_L3MDEV_MASTER)
			f.dev.l3_master_ops = &master_ops;
		if (upper) {
			f.up.adj_dev = &upper->dev;
			// Set for br0 too: eth3 has a master, just not a layer-3 one, and a walk up has to go
			// on past it.
			f.up.is_master = true;
			list_add(&f.up.adj_link, &f.dev.upper_adjacent);
		}
		// The name entry comes before the listing, and TearDown undoes the two in reverse.
		ASSERT_EQ(netdev_name_entry_alloc(&f.dev), 0);
		list_netdevice(&f.dev);
	}
	void SetUp() override
	{
		ktest_netdev_boot();
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(net));
		rtnl_lock();
		add(master, "vrf0", 10, PRIV_L3MDEV_MASTER);
		add(lo, "lo", 1, PRIV_L3MDEV_SLAVE, &master);
		add(slave, "eth0", 11, PRIV_L3MDEV_SLAVE, &master);
		add(plain, "eth1", 12, 0);
		// Flagged as a slave but given no upper device: the flag alone must not yield a master.
		add(orphan, "eth2", 13, PRIV_L3MDEV_SLAVE);
		// Sits under vrf0 without the slave flag, so asking about br0 itself gives 0.
		add(mid, "br0", 15, 0, &master);
		add(low, "eth3", 14, 0, &mid);
		rtnl_unlock();
	}
	void TearDown() override
	{
		rtnl_lock();
		// All devices leave the lists before their name entries are freed, and the namespace they
		// point to through nd_net is released last.
		for (fixture_dev *f : {&lo, &master, &slave, &plain, &orphan, &low, &mid})
			unlist_netdevice(&f->dev);
		rtnl_unlock();
		for (fixture_dev *f : {&lo, &master, &slave, &plain, &orphan, &low, &mid})
			netdev_name_entry_free(&f->dev);
		net_release(net);
	}
};

} // namespace

TEST_F(l3mdev_test, masters_slaves_and_their_tables)
{
	rcu_read_lock();
	struct {
		const struct net_device *dev;
		int master;
		u32 table;
	} cases[] = {{&master.dev, 10, 1001}, {&slave.dev, 10, 1001}, {&plain.dev, 0, 0},
		     {&orphan.dev, 0, 0},      {&mid.dev, 0, 0},	  {nullptr, 0, 0}};
	for (auto &c : cases) {
		EXPECT_EQ(l3mdev_master_ifindex_rcu(c.dev), c.master) << (c.dev ? c.dev->name : "null");
		EXPECT_EQ(l3mdev_fib_table_rcu(c.dev), c.table) << (c.dev ? c.dev->name : "null");
	}
	// The walk goes 14, 15, 10. It passes br0, for which the direct lookup above gave 0, and stops
	// at the first layer-3 master.
	EXPECT_EQ(l3mdev_master_upper_ifindex_by_index_rcu(net, 14), 10) << "up through a non-layer-3 master";
	EXPECT_EQ(l3mdev_master_upper_ifindex_by_index_rcu(net, 10), 10);
	EXPECT_EQ(l3mdev_master_upper_ifindex_by_index_rcu(net, 12), 0);
	EXPECT_EQ(l3mdev_master_upper_ifindex_by_index_rcu(net, 99), 0);
	rcu_read_unlock();
	EXPECT_EQ(l3mdev_fib_table_by_index(net, 11), 1001u);
	EXPECT_EQ(l3mdev_fib_table_by_index(net, 0), 0u);
	EXPECT_EQ(l3mdev_fib_table_by_index(net, 99), 0u);
	EXPECT_EQ(l3mdev_fib_table_by_index(&init_net, 11), 0u) << "another namespace's index";

	// A master without a table operation has no table.
	master.dev.l3_master_ops = &bare_ops;
	// Device 11 is still enslaved to 10, so the 0 comes from the missing operation and not from a
	// missing master.
	EXPECT_EQ(l3mdev_fib_table_by_index(net, 11), 0u);
	master.dev.l3_master_ops = &master_ops;
}

TEST_F(l3mdev_test, flows_before_route_and_rule_lookups)
{
	// Each row gives the flow before and after. With oif 10 the master's index moves into
	// l3_master and oif becomes 0; with oif 11 l3_master becomes 10 and oif stays.
	struct {
		int oif, iif, l3_master;
		int want_oif, want_master;
		const char *what;
	} cases[] = {
		{10, 0, 0, 0, 10, "a master's output interface: its index, the interface cleared"},
		{11, 0, 0, 11, 10, "a slave's: the master's index, the interface kept"},
		{11, 0, 5, 11, 5, "a master index already set stays"},
		{12, 0, 0, 12, 0, "a plain device"},
		{99, 11, 0, 99, 10, "no such output device: the input interface decides"},
		{0, 11, 0, 0, 10, "input from a slave"},
		{0, 1, 0, 0, 0, "loopback input keeps 0, though it is enslaved"},
		{0, 12, 0, 0, 0, "input from a plain device"},
	};
	for (auto &c : cases) {
		struct flowi_common fl = {};
		fl.oif = c.oif;
		fl.iif = c.iif;
		fl.l3_master = c.l3_master;
		l3mdev_update_flow(net, &fl);
		EXPECT_EQ(fl.oif, c.want_oif) << c.what;
		EXPECT_EQ(fl.l3_master, c.want_master) << c.what;
	}

	struct rule_lookup_arg arg = {};
	struct flowi_common fl = {};
	fl.l3_master = 10;
	// The match takes the table from the flow's master: 10 leads to 1001, which is handed back
	// through arg.
	EXPECT_EQ(l3mdev_rule_match(net, &fl, &arg), 1);
	EXPECT_EQ(arg.table, 1001u);
	// Cleared so that the 1001 of the first match cannot pass for a result of the second, which
	// must leave arg alone.
	arg.table = 0;
	fl.l3_master = 12;
	EXPECT_EQ(l3mdev_rule_match(net, &fl, &arg), 0);
	EXPECT_EQ(arg.table, 0u);

	struct flowi6 fl6 = {};
	// Interface 11 leads to master 10, whose operation returns the address of master_route. A
	// plain device or interface 0 has no master to ask.
	fl6.common.oif = 11;
	EXPECT_EQ(l3mdev_link_scope_lookup(net, &fl6), (struct dst_entry *)&master_route) << "through the slave's master";
	fl6.common.oif = 12;
	EXPECT_EQ(l3mdev_link_scope_lookup(net, &fl6), nullptr);
	fl6.common.oif = 0;
	EXPECT_EQ(l3mdev_link_scope_lookup(net, &fl6), nullptr);
}

namespace {
// Answers 10 where lookup_b answers 0, so the result tells which of the two holds the slot.
int lookup_a(struct net_namespace *net, u32 table) { return table == 1001 ? 10 : -ENODEV; }
int lookup_b(struct net_namespace *net, u32 table) { return 0; }
} // namespace

// The slot does not belong to the fixture and outlives it. The test expects it empty at the start
// and has to leave it empty at the end.
TEST_F(l3mdev_test, one_table_lookup_per_master_type)
{
	EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_ROUTE_DOMAIN, net, 1001), -EINVAL) << "none yet";
	ASSERT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_ROUTE_DOMAIN, lookup_a), 0);
	EXPECT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_ROUTE_DOMAIN, lookup_b), -EBUSY);
	EXPECT_EQ(l3mdev_table_lookup_register(L3MDEV_TYPE_UNSPEC, lookup_b), -EINVAL);
	EXPECT_EQ(l3mdev_table_lookup_register((enum l3mdev_type)2, lookup_b), -EINVAL);
	// Still 10 and not 0: the refused registrations did not replace lookup_a.
	EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_ROUTE_DOMAIN, net, 1001), 10);
	EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id((enum l3mdev_type)2, net, 1001), -EINVAL);
	// Unregistering takes effect only when the function given is the one registered.
	l3mdev_table_lookup_unregister(L3MDEV_TYPE_ROUTE_DOMAIN, lookup_b);
	EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_ROUTE_DOMAIN, net, 1001), 10) << "not b's slot";
	l3mdev_table_lookup_unregister(L3MDEV_TYPE_ROUTE_DOMAIN, lookup_a);
	EXPECT_EQ(l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_ROUTE_DOMAIN, net, 1001), -EINVAL);
}
