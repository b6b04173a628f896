// User ports and their conduit: names and addresses, transmit, the MTU
// rules, the user MDIO bus, the conduit's "tagging" attribute, promiscuity
// and ethtool hooks, the links of CPU ports, and devlink ports.
#include "drivers/of/of_test.h"
#include "../../drivers/net/phy/phy_test.h"
#include "support/dsa_rec_switch.h"
#include "support/fake_netdev.h"

#include <net/dsa.h>
#include <net/if_vlan.h>
#include <net/switchdev.h>
#include <net/net_namespace.h>
#include <net/netlink.h>
#include <uapi/ethtool.h>
#include <uapi/neighbour.h>
#include <uapi/netlink.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/fault_inject.h>
#include <zelvo/ethertype.h>
#include <zelvo/ethtool.h>
#include <zelvo/mii_bus.h>
#include <zelvo/net_tstamp.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sysfs.h>
#include <zelvo/workqueue.h>

#include "../../../net/dsa/dsa_priv.h"
#include "../../../net/devlink/core.h"

using namespace phytest;

namespace {

// Two test taggers, a head and a tail tag of two bytes; each records the
// length of the frames it gets.
std::vector<unsigned int> tagger_saw, tagger_room;
struct sk_buff *head_xmit(struct sk_buff *skb, struct net_device *)
{
	tagger_saw.push_back(skb->len);
	tagger_room.push_back(skb_tailroom(skb));
	skb_push(skb, 2);
	return skb;
}
struct sk_buff *tail_xmit(struct sk_buff *skb, struct net_device *)
{
	tagger_saw.push_back(skb->len);
	skb_put_zero(skb, 2);
	return skb;
}
struct sk_buff *test_rcv(struct sk_buff *skb, struct net_device *) { return skb; }
const struct dsa_device_ops head_ops = {
	.xmit = head_xmit, .rcv = test_rcv, .needed_headroom = 2, .name = "phead", .proto = 98};
const struct dsa_device_ops tail_ops = {
	.xmit = tail_xmit, .rcv = test_rcv, .needed_tailroom = 2, .name = "ptail", .proto = 99};
struct dsa_tag_driver head_driver = {.ops = &head_ops};
struct dsa_tag_driver tail_driver = {.ops = &tail_ops};
struct dsa_tag_driver *test_drivers[] = {&head_driver, &tail_driver};

// MTU changes the driver was asked for, "port mtu"; one port may refuse one value.
int refuse_port = -1, refuse_mtu = -1;
int rec_change_mtu(struct dsa_switch *ds, int port, int mtu)
{
	rec_switch::of(ds)->calls.push_back("mtu " + std::to_string(port) + " " + std::to_string(mtu));
	return port == refuse_port && mtu == refuse_mtu ? -EIO : 0;
}

class dsa_ports_test : public PhyTest {
protected:
	static inline oftest::Blob *blob;
	struct fake_netdev *conduit = nullptr;

	static void SetUpTestSuite()
	{
		PhyTest::SetUpTestSuite();
		fake_netdev_boot();
		if (!blob) {
			blob = new oftest::Blob(oftest::load(DTB_DSA_PORTS));
			ASSERT_EQ(dsa_init(), 0);
			ASSERT_EQ(qca_tag_driver_init(), 0);
			dsa_tag_drivers_register(test_drivers, 2, nullptr);
		}
	}
	void SetUp() override
	{
		PhyTest::SetUp();
		ASSERT_NE(oftest::unflatten_live(*blob), nullptr);
		refuse_port = refuse_mtu = -1;
		tagger_saw.clear();
		tagger_room.clear();
		conduit = fake_netdev_create("pcond");
		conduit->dev->dev.of_node = oftest::node_at("/pconduit");
		conduit->dev->mtu_max = 1600;
	}
	void TearDown() override
	{
		fake_netdev_destroy(conduit);
		EXPECT_TRUE(list_empty(&dsa_tree_list));
	}
	static int reg(rec_switch &r)
	{
		int ret = 0;
		run_as_task([&] { ret = dsa_register_switch(&r.ds); });
		return ret;
	}
	static void unreg(rec_switch &r)
	{
		run_as_task([&] { dsa_unregister_switch(&r.ds); });
	}
	static struct net_device *netdev(const char *name) { return __dev_get_by_name(&init_net, name); }
	static int set_mtu(struct net_device *dev, int mtu)
	{
		int ret = 0;
		run_as_task([&] {
			rtnl_lock();
			ret = dev_set_mtu(dev, mtu);
			rtnl_unlock();
		});
		return ret;
	}
	static int open(struct net_device *dev)
	{
		int ret = 0;
		run_as_task([&] {
			rtnl_lock();
			ret = dev_open(dev, nullptr);
			rtnl_unlock();
		});
		return ret;
	}
	static void close(struct net_device *dev)
	{
		run_as_task([&] {
			rtnl_lock();
			dev_close(dev);
			rtnl_unlock();
		});
	}
	// The conduit's "dsa/tagging" file.
	static inline const struct device_attribute *tagging_attr = &dsa_master_tagging_attr;
	ssize_t store_tagging(const char *text)
	{
		ssize_t ret = 0;
		run_as_task([&] { ret = tagging_attr->store(&conduit->dev->dev, nullptr, text, strlen(text)); });
		return ret;
	}
	std::string show_tagging()
	{
		alignas(4096) static char buf[4096];
		memset(buf, 0, sizeof(buf));
		tagging_attr->show(&conduit->dev->dev, nullptr, buf);
		return buf;
	}
	static struct sk_buff *frame(unsigned int len)
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put_zero(skb, len);
		p[0] = 0x02;
		p[12] = 0x88;
		p[13] = 0xb5;
		return skb;
	}
	static u64 tx_packets(struct net_device *dev, u64 *bytes)
	{
		struct rtnl_link_stats64 s = {};
		dev_get_tstats64(dev, &s);
		*bytes = s.tx_bytes;
		return s.tx_packets;
	}
};

} // namespace

TEST_F(dsa_ports_test, user_ports_are_named_and_addressed_and_get_devlink_ports)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.no_phy = 1u << 3;
	ASSERT_EQ(reg(r), 0) << log.joined();
	struct net_device *lan1 = netdev("plan1");
	ASSERT_NE(lan1, nullptr);
	struct net_device *other = dsa_to_port(&r.ds, 2)->slave;
	ASSERT_NE(other, nullptr);
	// The unlabelled port is named from the pattern.
	EXPECT_EQ(std::string(other->name).rfind("eth", 0), 0u) << other->name;
	EXPECT_EQ(other->name_assign_type, NAME_ENUM);
	EXPECT_EQ(lan1->name_assign_type, NAME_PREDICTABLE);
	// Its own address, or the conduit's.
	const u8 own[6] = {0x02, 0, 0, 0, 0, 0x11};
	EXPECT_EQ(memcmp(lan1->dev_addr, own, 6), 0);
	EXPECT_EQ(memcmp(other->dev_addr, conduit->dev->dev_addr, 6), 0);
	EXPECT_STREQ(lan1->dev.type->name, "dsa");
	EXPECT_EQ(dev_get_iflink(lan1), conduit->dev->ifindex);
	// Port 3 has no PHY on the user bus: it is given up.
	EXPECT_TRUE(logged("no phy at 3")) << log.joined();
	EXPECT_TRUE(logged("error -19 setting up PHY for tree 1, switch 0, port 3")) << log.joined();
	EXPECT_EQ(netdev("plan3"), nullptr);
	EXPECT_EQ(dsa_to_port(&r.ds, 3)->type, DSA_PORT_TYPE_UNUSED);

	// Devlink: one port per switch port, the switch id the tree's index.
	ASSERT_NE(r.ds.devlink, nullptr);
	struct {
		int port;
		enum devlink_port_flavour flavour;
	} flavours[] = {{0, DEVLINK_PORT_FLAVOUR_CPU},
			{1, DEVLINK_PORT_FLAVOUR_PHYSICAL},
			{3, DEVLINK_PORT_FLAVOUR_UNUSED}};
	for (auto &f : flavours) {
		struct devlink_port *dlp = &dsa_to_port(&r.ds, f.port)->devlink_port;
		EXPECT_EQ(dlp->attrs.flavour, f.flavour) << f.port;
		EXPECT_EQ(dlp->index, (u32)f.port);
		EXPECT_EQ(dlp->attrs.phys.port_number, (u32)f.port);
		ASSERT_EQ(dlp->attrs.switch_id.id_len, 4u);
		const u8 id[4] = {0, 0, 0, 1};
		EXPECT_EQ(memcmp(dlp->attrs.switch_id.id, id, 4), 0) << f.port;
	}
	EXPECT_EQ(DEVLINK_PORT_FLAVOUR_PHYSICAL, 0);
	EXPECT_EQ(DEVLINK_PORT_FLAVOUR_CPU, 1);
	EXPECT_EQ(DEVLINK_PORT_FLAVOUR_DSA, 2);
	EXPECT_EQ(DEVLINK_PORT_FLAVOUR_UNUSED, 6);

	// The "dsa" link kind names the conduit, or the LAG standing for it.
	EXPECT_STREQ(lan1->rtnl_link_ops->kind, "dsa");
	EXPECT_EQ(lan1->rtnl_link_ops->get_size(lan1), 8u);
	struct fake_netdev *bond = fake_netdev_create("pbond");
	struct dsa_port *cpu = dsa_to_port(&r.ds, 0);
	struct dsa_lag lag = {};
	lag.dev = bond->dev;
	for (bool in_lag : {false, true}) {
		// The port was given the LAG its CPU port is in.
		dsa_slave_to_port(lan1)->cpu_port_in_lag = in_lag;
		cpu->lag = in_lag ? &lag : nullptr;
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_EQ(lan1->rtnl_link_ops->fill_info(skb, lan1), 0);
		ASSERT_EQ(skb->len, 8u);
		u16 type;
		u32 index;
		memcpy(&type, skb->data + 2, 2);
		memcpy(&index, skb->data + 4, 4);
		EXPECT_EQ(type, 1);
		EXPECT_EQ((int)index, in_lag ? bond->dev->ifindex : conduit->dev->ifindex);
		kfree_skb(skb);
		// No room for the attribute.
		skb = alloc_skb(64, GFP_KERNEL);
		skb_reserve(skb, skb_tailroom(skb) - 4);
		EXPECT_EQ(lan1->rtnl_link_ops->fill_info(skb, lan1), -EMSGSIZE);
		kfree_skb(skb);
	}
	dsa_slave_to_port(lan1)->cpu_port_in_lag = false;
	cpu->lag = nullptr;
	unreg(r);
	fake_netdev_destroy(bond);
}

TEST_F(dsa_ports_test, a_failing_devlink_port_is_torn_down_by_the_driver)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.port_setup = [](struct dsa_switch *ds, int port) {
		rec_switch::of(ds)->calls.push_back("port_setup " + std::to_string(port));
		return 0;
	};
	r.ops.port_teardown = [](struct dsa_switch *ds, int port) {
		rec_switch::of(ds)->calls.push_back("port_teardown " + std::to_string(port));
	};
	ASSERT_EQ(dsa_switch_devlink_alloc(&r.ds), 0);
	struct dsa_switch_tree dst = {};
	dst.index = 1;
	r.ds.dst = &dst;
	struct dsa_port dp = {};
	dp.ds = &r.ds;
	dp.index = 2;
	dp.type = DSA_PORT_TYPE_USER;
	// Index 2 is taken already: the registration fails.
	struct devlink_port taken = {};
	run_as_task([&] {
		devlink_port_init(r.ds.devlink, &taken);
		ASSERT_EQ(devlink_port_register_with_ops(r.ds.devlink, &taken, 2, nullptr), 0);
		EXPECT_EQ(dsa_port_devlink_setup(&dp), -EBUSY);
		devlink_port_unregister(&taken);
		devlink_port_fini(&taken);
	});
	EXPECT_EQ(r.calls, (std::vector<std::string>{"port_setup 2", "port_teardown 2"}));
	dsa_switch_devlink_free(&r.ds);
}

TEST_F(dsa_ports_test, transmit_counts_first_pads_only_for_a_tail_tag_and_always_reports_sent)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	struct dsa_port *cpu = dsa_to_port(&r.ds, 0);
	ASSERT_EQ(fake_netdev_open(conduit), 0);
	// A busy conduit: the frame waits in its queue, and the user port still sent it.
	fake_netdev_stop_queue(conduit, 0);

	const struct dsa_device_ops *qca = cpu->tag_ops;
	u64 bytes = 0, packets = 0;
	for (const struct dsa_device_ops *ops : {&head_ops, &tail_ops}) {
		cpu->tag_ops = ops;
		run_as_task([&] { dsa_slave_setup_tagger(lan1); });
		EXPECT_EQ(lan1->extra_headroom, ops->needed_headroom);
		EXPECT_EQ(lan1->extra_tailroom, ops->needed_tailroom);
		// A tail tag needs linear frames.
		if (ops->needed_tailroom)
			EXPECT_FALSE(lan1->features & (NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_SG_FRAGLIST)));
		EXPECT_TRUE(lan1->features & NETDEV_FEAT(TX_LOCKLESS));
		EXPECT_TRUE(lan1->features & NETDEV_FEAT(HW_TC_OFFLOAD));
		struct sk_buff *skb = frame(40);
		memset(skb->cb, 0x5a, sizeof(skb->cb));
		netdev_tx_t ret = NETDEV_TX_BUSY;
		run_as_task([&] {
			local_bh_disable();
			ret = lan1->device_ops->ndo_start_xmit(skb, lan1);
			local_bh_enable();
		});
		EXPECT_EQ(ret, NETDEV_TX_OK);
		packets++;
		bytes += 40;
		u64 b;
		EXPECT_EQ(tx_packets(lan1, &b), packets);
		// Counted as it came, before any padding or tag.
		EXPECT_EQ(b, bytes);
	}
	// Padded to 60 only for the tail tag.
	EXPECT_EQ(tagger_saw, (std::vector<unsigned int>{40, 60}));
	cpu->tag_ops = qca;
	run_as_task([&] { dsa_slave_setup_tagger(lan1); });
	fake_netdev_wake_queue(conduit, 0);
	unreg(r);
}

// Only a frame that asked for a hardware stamp goes to the driver's stamp
// hook, and a driver without one still sends it. A short frame under a
// head tag needs no tail room: it reaches the tagger where it was.
TEST_F(dsa_ports_test, transmit_stamps_only_on_request_and_pads_no_head_tagged_frame)
{
	static int stamped;
	stamped = 0;
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	struct dsa_port *cpu = dsa_to_port(&r.ds, 0);
	ASSERT_EQ(fake_netdev_open(conduit), 0);
	fake_netdev_stop_queue(conduit, 0);
	const struct dsa_device_ops *qca = cpu->tag_ops;
	cpu->tag_ops = &head_ops;
	run_as_task([&] { dsa_slave_setup_tagger(lan1); });
	auto send = [&](bool stamp) {
		// 40 bytes with no room behind them.
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, skb_tailroom(skb) - 40);
		skb_put_zero(skb, 40);
		if (stamp)
			skb_shinfo(skb)->tx_flags |= SKB_TSTAMP_HW;
		netdev_tx_t ret = NETDEV_TX_BUSY;
		run_as_task([&] {
			local_bh_disable();
			ret = lan1->device_ops->ndo_start_xmit(skb, lan1);
			local_bh_enable();
		});
		EXPECT_EQ(ret, NETDEV_TX_OK);
	};
	send(true);
	r.ops.port_txtstamp = [](struct dsa_switch *, int port, struct sk_buff *) { stamped += port; };
	send(false);
	EXPECT_EQ(stamped, 0);
	send(true);
	EXPECT_EQ(stamped, 1);
	EXPECT_EQ(tagger_saw, (std::vector<unsigned int>{40, 40, 40}));
	EXPECT_EQ(tagger_room, (std::vector<unsigned int>{0, 0, 0}));
	r.ops.port_txtstamp = nullptr;
	cpu->tag_ops = qca;
	run_as_task([&] { dsa_slave_setup_tagger(lan1); });
	fake_netdev_wake_queue(conduit, 0);
	unreg(r);
}

TEST_F(dsa_ports_test, the_mtu_follows_the_largest_user_port_with_the_tag_around_it)
{
	// Without the driver's operation: refused, and creation said nothing.
	{
		rec_switch plain(4, oftest::node_at("/sw-ports"));
		ASSERT_EQ(reg(plain), 0);
		EXPECT_FALSE(logged("nonfatal error")) << log.joined();
		EXPECT_EQ(set_mtu(netdev("plan1"), 1400), -EOPNOTSUPP);
		unreg(plain);
	}
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.port_change_mtu = rec_change_mtu;
	r.ops.port_max_mtu = [](struct dsa_switch *, int) { return 9000; };
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	struct net_device *lan2 = dsa_to_port(&r.ds, 2)->slave;
	EXPECT_EQ(lan1->mtu_max, 9000u);
	EXPECT_EQ(conduit->dev->mtu, 1502u);
	r.calls.clear();

	// The conduit first, then the CPU port, then the port itself.
	EXPECT_EQ(set_mtu(lan1, 1520), 0);
	EXPECT_EQ(conduit->dev->mtu, 1522u);
	EXPECT_EQ(r.calls, (std::vector<std::string>{"mtu 0 1520", "mtu 1 1520"}));
	// Lowering a port that is not the largest leaves the conduit alone.
	r.calls.clear();
	EXPECT_EQ(set_mtu(lan2, 1400), 0);
	EXPECT_EQ(conduit->dev->mtu, 1522u);
	EXPECT_EQ(r.calls, (std::vector<std::string>{"mtu 2 1400"}));

	// The conduit's maximum bounds the sum: 1598 + 2 is the last accepted.
	r.calls.clear();
	EXPECT_EQ(set_mtu(lan1, 1599), -ERANGE);
	EXPECT_TRUE(r.calls.empty());
	EXPECT_EQ(conduit->dev->mtu, 1522u);
	EXPECT_EQ(lan1->mtu, 1520u);
	EXPECT_EQ(set_mtu(lan1, 1598), 0);
	EXPECT_EQ(conduit->dev->mtu, 1600u);

	// The port refuses: the CPU port and the conduit go back.
	r.calls.clear();
	refuse_port = 1;
	refuse_mtu = 1550;
	EXPECT_EQ(set_mtu(lan1, 1550), -EIO);
	EXPECT_EQ(r.calls, (std::vector<std::string>{"mtu 0 1550", "mtu 1 1550", "mtu 0 1598"}));
	EXPECT_EQ(conduit->dev->mtu, 1600u);
	EXPECT_EQ(lan1->mtu, 1598u);
	unreg(r);
}

TEST_F(dsa_ports_test, ports_of_one_bridge_share_the_mtu_when_the_switch_checks_it_on_ingress)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.port_change_mtu = rec_change_mtu;
	r.no_phy = 0;
	ASSERT_EQ(reg(r), 0);
	r.ds.mtu_enforcement_ingress = true;
	struct dsa_bridge br = {};
	struct dsa_port *p1 = dsa_to_port(&r.ds, 1), *p2 = dsa_to_port(&r.ds, 2), *p3 = dsa_to_port(&r.ds, 3);
	p1->bridge = p2->bridge = p3->bridge = &br;

	EXPECT_EQ(set_mtu(p2->slave, 1400), 0);
	EXPECT_EQ(p1->slave->mtu, 1400u);
	EXPECT_EQ(p3->slave->mtu, 1400u);

	// Port 3 refuses 1450: the others go back, then all take the smallest MTU.
	refuse_port = 3;
	refuse_mtu = 1450;
	EXPECT_EQ(set_mtu(p1->slave, 1450), 0);
	EXPECT_EQ(p1->slave->mtu, 1400u);
	EXPECT_EQ(p2->slave->mtu, 1400u);
	EXPECT_EQ(p3->slave->mtu, 1400u);

	// The new MTU is already the smallest and port 3 refuses it: port 2
	// goes back to what it had, and nothing is left half changed.
	refuse_mtu = 1300;
	EXPECT_EQ(set_mtu(p2->slave, 1500), 0);
	EXPECT_EQ(p1->slave->mtu, 1500u);
	EXPECT_EQ(set_mtu(p2->slave, 1300), 0);
	EXPECT_EQ(p2->slave->mtu, 1300u);
	EXPECT_EQ(p1->slave->mtu, 1500u);
	EXPECT_EQ(p3->slave->mtu, 1500u);
	EXPECT_FALSE(logged("Failed to restore MTU")) << log.joined();

	// A port of another bridge keeps its own MTU.
	refuse_port = -1;
	struct dsa_bridge other = {};
	p3->bridge = &other;
	EXPECT_EQ(set_mtu(p1->slave, 1450), 0);
	EXPECT_EQ(p2->slave->mtu, 1450u);
	EXPECT_EQ(p3->slave->mtu, 1500u);
	p1->bridge = p2->bridge = p3->bridge = nullptr;
	unreg(r);
}

// Polling a user port polls its conduit; when that cannot be set up the
// port reports it and the conduit is left as it was.
TEST_F(dsa_ports_test, netpoll_goes_through_the_conduit)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	auto setup = [&](bool fail) {
		int ret = 0;
		run_as_task([&] {
			rtnl_lock();
			if (fail)
				alloc_fault_inject_nth(1);
			ret = lan1->device_ops->ndo_netpoll_setup(lan1, nullptr);
			alloc_fault_inject_reset();
			rtnl_unlock();
		});
		return ret;
	};
	EXPECT_EQ(setup(true), -ENOMEM);
	EXPECT_EQ(conduit->dev->netpoll_info, nullptr);
	ASSERT_EQ(setup(false), 0);
	EXPECT_NE(conduit->dev->netpoll_info, nullptr);
	run_as_task([&] {
		rtnl_lock();
		lan1->device_ops->ndo_netpoll_cleanup(lan1);
		rtnl_unlock();
	});
	EXPECT_EQ(conduit->dev->netpoll_info, nullptr);
	unreg(r);
}

TEST_F(dsa_ports_test, addresses_and_the_user_mdio_bus)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	struct sockaddr sa = {};
	const u8 group[6] = {0x03, 0, 0, 0, 0, 1}, zero[6] = {}, fine[6] = {0x02, 0, 0, 0, 0, 0x22};
	for (const u8 *bad : {group, zero}) {
		memcpy(sa.sa_data, bad, 6);
		EXPECT_EQ(lan1->device_ops->ndo_set_mac_address(lan1, &sa), -EADDRNOTAVAIL);
		const u8 own[6] = {0x02, 0, 0, 0, 0, 0x11};
		EXPECT_EQ(memcmp(lan1->dev_addr, own, 6), 0);
	}
	memcpy(sa.sa_data, fine, 6);
	EXPECT_EQ(lan1->device_ops->ndo_set_mac_address(lan1, &sa), 0);
	EXPECT_EQ(memcmp(lan1->dev_addr, fine, 6), 0);

	// The bus answers for the user ports' addresses only.
	struct mii_bus *bus = r.ds.user_mii_bus;
	ASSERT_NE(bus, nullptr);
	EXPECT_STREQ(bus->name, "dsa slave smi");
	EXPECT_STREQ(bus->id, "dsa-1.0");
	EXPECT_EQ(bus->read(bus, 0, 2), 0xffff);
	EXPECT_EQ(bus->read(bus, 1, 2), 0x5a5a);
	EXPECT_EQ(bus->write(bus, 0, 0, 0x8000), 0);
	unreg(r);
}

namespace {

// The conduit's own ethtool statistics: one counter, "rx_frames".
int cond_sset_count(struct net_device *, int sset) { return sset == ETH_SS_STATS ? 1 : -EOPNOTSUPP; }
void cond_strings(struct net_device *, u32, u8 *data) { strscpy((char *)data, "rx_frames", ETH_GSTRING_LEN); }
void cond_stats(struct net_device *, struct ethtool_stats *, u64 *data) { data[0] = 7; }
int cond_regs_len(struct net_device *) { return 8; }
const struct ethtool_ops cond_ethtool = {
	.get_regs_len = cond_regs_len,
	.get_strings = cond_strings,
	.get_ethtool_stats = cond_stats,
	.get_sset_count = cond_sset_count,
};

// The CPU port's: two counters, the second with a name of 31 characters.
int sw_sset_count(struct dsa_switch *, int, int sset) { return sset == ETH_SS_STATS ? 2 : 0; }
void sw_strings(struct dsa_switch *, int, u32, u8 *data)
{
	strscpy((char *)data, "in_good", ETH_GSTRING_LEN);
	strscpy((char *)data + ETH_GSTRING_LEN, "abcdefghijklmnopqrstuvwxyz01234", ETH_GSTRING_LEN);
}
void sw_stats(struct dsa_switch *, int, u64 *data)
{
	data[0] = 11;
	data[1] = 12;
}

} // namespace

TEST_F(dsa_ports_test, the_conduit_shows_and_keeps_its_tagger)
{
	conduit->dev->ethtool_handlers = &cond_ethtool;
	conduit->dev->priv_flags |= PRIV_UNICAST_FLT;
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.get_strings = sw_strings;
	r.ops.get_sset_count = sw_sset_count;
	r.ops.get_ethtool_stats = sw_stats;
	ASSERT_EQ(reg(r), 0);
	// "qca" wants promiscuity even on a conduit that filters unicast.
	EXPECT_EQ(conduit->dev->promiscuity, 1u);
	EXPECT_EQ(conduit->dev->mtu, 1502u);
	EXPECT_EQ(show_tagging(), "qca\n");

	// The tagger in use: accepted whole, nothing changes.
	EXPECT_EQ(store_tagging("qca\n"), 4);
	EXPECT_EQ(store_tagging("qca"), 3);
	EXPECT_EQ(store_tagging("\n"), -ENOPROTOOPT);
	EXPECT_EQ(store_tagging(""), -ENOPROTOOPT);
	EXPECT_EQ(store_tagging("nosuch\n"), -ENOPROTOOPT);
	// Another tagger while a user port is up.
	ASSERT_EQ(open(netdev("plan1")), 0);
	EXPECT_EQ(store_tagging("ptail\n"), -EBUSY);
	close(netdev("plan1"));
	close(conduit->dev);
	EXPECT_EQ(show_tagging(), "qca\n");

	// Ethtool: the conduit's counters, then the CPU port's with "p00_".
	const struct ethtool_ops *ops = conduit->dev->ethtool_handlers;
	ASSERT_NE(ops, &cond_ethtool);
	EXPECT_EQ(ops->get_sset_count(conduit->dev, ETH_SS_STATS), 3);
	u8 names[3][ETH_GSTRING_LEN] = {};
	ops->get_strings(conduit->dev, ETH_SS_STATS, &names[0][0]);
	EXPECT_STREQ((char *)names[0], "rx_frames");
	EXPECT_STREQ((char *)names[1], "p00_in_good");
	// The prefix pushes the last bytes out; the entry stays terminated.
	EXPECT_EQ(std::string((char *)names[2], 31), "p00_abcdefghijklmnopqrstuvwxyz0");
	u64 values[3] = {};
	ops->get_ethtool_stats(conduit->dev, nullptr, values);
	EXPECT_EQ(values[0], 7u);
	EXPECT_EQ(values[1], 11u);
	EXPECT_EQ(values[2], 12u);
	// A driver-information record and a dump header follow the conduit's 8 bytes.
	EXPECT_EQ(ops->get_regs_len(conduit->dev), 8 + 208);

	unreg(r);
	// Teardown gives the conduit back as it was.
	EXPECT_EQ(conduit->dev->ethtool_handlers, &cond_ethtool);
	EXPECT_EQ(conduit->dev->promiscuity, 0u);
	EXPECT_EQ(conduit->dev->mtu, 1500u);
	EXPECT_EQ(conduit->dev->dsa_port_data, nullptr);
	conduit->dev->ethtool_handlers = nullptr;
}

TEST_F(dsa_ports_test, a_preferred_cpu_port_that_is_a_user_port_is_ignored_with_a_warning)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.preferred_default_local_cpu_port = [](struct dsa_switch *ds) { return dsa_to_port(ds, 1); };
	ASSERT_EQ(reg(r), 0) << log.joined();
	EXPECT_TRUE(logged("preferred default CPU port 1 is not a local CPU port")) << log.joined();
	EXPECT_EQ(dsa_to_port(&r.ds, 2)->cpu_dp, dsa_to_port(&r.ds, 0));
	unreg(r);
}

TEST_F(dsa_ports_test, shared_buffer_requests_to_a_driver_without_them_are_not_supported)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct devlink *dl = r.ds.devlink;
	const struct devlink_ops *ops = dl->ops;
	struct devlink_port *dlp = &dsa_to_port(&r.ds, 1)->devlink_port;
	struct devlink_sb_pool_info info = {};
	u32 a = 7, b = 7;
	u16 pool = 7;
	const auto ingress = DEVLINK_SB_POOL_INGRESS;
	EXPECT_EQ(ops->sb_pool_get(dl, 0, 0, &info), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_pool_set(dl, 0, 0, 1, DEVLINK_SB_THRESHOLD_STATIC, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_port_pool_get(dlp, 0, 0, &a), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_port_pool_set(dlp, 0, 0, 1, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_tc_pool_bind_get(dlp, 0, 0, ingress, &pool, &a), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_tc_pool_bind_set(dlp, 0, 0, ingress, 0, 1, nullptr), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_occ_snapshot(dl, 0), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_occ_max_clear(dl, 0), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_occ_port_pool_get(dlp, 0, 0, &a, &b), -EOPNOTSUPP);
	EXPECT_EQ(ops->sb_occ_tc_port_bind_get(dlp, 0, 0, ingress, &a, &b), -EOPNOTSUPP);
	unreg(r);
}

TEST_F(dsa_ports_test, the_conduit_refuses_time_stamping_while_a_switch_port_can_stamp)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct kernel_hwtstamp_config cfg = {};
	struct netlink_ext_ack extack = {};
	// No port answers the query, or every port says it cannot: the conduit may stamp.
	EXPECT_EQ(__dsa_master_hwtstamp_validate(conduit->dev, &cfg, &extack), 0);
	r.ops.port_hwtstamp_get = [](struct dsa_switch *, int, struct ifreq *) { return -EOPNOTSUPP; };
	EXPECT_EQ(__dsa_master_hwtstamp_validate(conduit->dev, &cfg, &extack), 0);
	r.ops.port_hwtstamp_get = [](struct dsa_switch *, int port, struct ifreq *) {
		return port == 2 ? 0 : -EOPNOTSUPP;
	};
	EXPECT_EQ(__dsa_master_hwtstamp_validate(conduit->dev, &cfg, &extack), -EBUSY);
	EXPECT_STREQ(extack._msg, "HW timestamping not allowed on DSA master when switch supports the operation");

	// A port's ioctl: the query reaches the driver's get, the setting its set, each alone.
	static std::vector<std::string> calls;
	calls.clear();
	r.ops.port_hwtstamp_get = [](struct dsa_switch *, int port, struct ifreq *) {
		calls.push_back("get " + std::to_string(port));
		return 0;
	};
	r.ops.port_hwtstamp_set = [](struct dsa_switch *, int port, struct ifreq *) {
		calls.push_back("set " + std::to_string(port));
		return 0;
	};
	struct net_device *user = dsa_to_port(&r.ds, 2)->slave;
	ASSERT_NE(user, nullptr);
	struct ifreq ifr = {};
	EXPECT_EQ(user->device_ops->ndo_eth_ioctl(user, &ifr, 0x89b0), 0);
	EXPECT_EQ(user->device_ops->ndo_eth_ioctl(user, &ifr, 0x89b1), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"set 2", "get 2"}));
	r.ops.port_hwtstamp_get = nullptr;
	r.ops.port_hwtstamp_set = nullptr;
	unreg(r);
}

TEST_F(dsa_ports_test, a_filtering_conduit_stays_out_of_promiscuity_for_a_tagger_that_does_not_need_it)
{
	conduit->dev->priv_flags |= PRIV_UNICAST_FLT;
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.proto = 98;
	ASSERT_EQ(reg(r), 0);
	EXPECT_EQ(show_tagging(), "phead\n");
	EXPECT_EQ(conduit->dev->promiscuity, 0u);
	unreg(r);
	EXPECT_EQ(conduit->dev->promiscuity, 0u);
}

namespace {

// The link-down calls of the MAC before and after phylink exists.
std::vector<std::string> link_calls;
void rec_link_down(struct dsa_switch *ds, int port, unsigned int mode, enum phy_interface_t iface)
{
	link_calls.push_back("down " + std::to_string(port) + " " + std::to_string(mode) + " " +
			     std::to_string((int)iface) + (dsa_to_port(ds, port)->pl ? " pl" : " nopl"));
}

} // namespace

TEST_F(dsa_ports_test, shared_port_links)
{
	// A fixed link: forced down before phylink is made.
	link_calls.clear();
	{
		rec_switch r(4, oftest::node_at("/sw-ports"));
		r.ops.phylink_mac_link_down = rec_link_down;
		ASSERT_EQ(reg(r), 0);
		ASSERT_FALSE(link_calls.empty());
		EXPECT_EQ(link_calls[0], "down 0 1 0 nopl");
		EXPECT_NE(dsa_to_port(&r.ds, 0)->pl, nullptr);
		// The driver's MAC link reports: a drop takes the link down once
		// (it comes back), a rise while up changes nothing, an unknown
		// index is ignored.
		auto report = [&](int port, bool up) {
			link_calls.clear();
			run_as_task([&] {
				dsa_port_phylink_mac_change(&r.ds, port, up);
				flush_workqueue(system_power_efficient_wq);
			});
			return link_calls;
		};
		EXPECT_EQ(report(0, true), std::vector<std::string>{});
		EXPECT_EQ(report(0, false), std::vector<std::string>{"down 0 1 9 pl"});
		EXPECT_EQ(report(9, false), std::vector<std::string>{});
		unreg(r);
	}
	// No link at all on a switch without an exemption: both messages, then -22.
	{
		rec_switch r(2, oftest::node_at("/sw-nolink"));
		EXPECT_EQ(reg(r), -EINVAL);
		EXPECT_TRUE(logged("OF node /sw-nolink/ports/port@0 of CPU port 0 lacks the required \"phy-mode\" property"))
			<< log.joined();
		EXPECT_TRUE(logged("OF node /sw-nolink/ports/port@0 of CPU port 0 lacks the required \"phy-handle\", "
				   "\"fixed-link\" or \"managed\" properties"))
			<< log.joined();
	}
	// The same on an exempted switch: no phylink, and the tree works.
	{
		rec_switch r(2, oftest::node_at("/sw-listed"));
		ASSERT_EQ(reg(r), 0);
		EXPECT_TRUE(logged("Skipping phylink registration for CPU port 0")) << log.joined();
		EXPECT_EQ(dsa_to_port(&r.ds, 0)->pl, nullptr);
		EXPECT_NE(netdev("llan1"), nullptr);
		// A MAC report for the port without phylink is ignored.
		run_as_task([&] { dsa_port_phylink_mac_change(&r.ds, 0, false); });
		unreg(r);
	}
	// The legacy path with a PHY nobody probed: deferred.
	{
		rec_switch r(2, oftest::node_at("/sw-legacy"));
		r.ops.adjust_link = [](struct dsa_switch *, int, struct phy_device *) {};
		EXPECT_EQ(reg(r), -EPROBE_DEFER);
		EXPECT_TRUE(logged("Using legacy PHYLIB callbacks. Please migrate to PHYLINK!")) << log.joined();
	}
}

namespace {

// A switch with forwarding entries and the filtering operations.
std::vector<std::string> db_calls;
int rec_fdb_add(struct dsa_switch *, int port, const unsigned char *addr, u16 vid, struct dsa_db db)
{
	db_calls.push_back("fdb_add " + std::to_string(port) + " " + std::to_string(addr[5]) + " " +
			   std::to_string(vid) + " " + std::to_string((int)db.type));
	return 0;
}
int rec_fdb_del(struct dsa_switch *, int port, const unsigned char *addr, u16 vid, struct dsa_db)
{
	db_calls.push_back("fdb_del " + std::to_string(port) + " " + std::to_string(addr[5]) + " " + std::to_string(vid));
	return 0;
}
int rec_vlan(struct dsa_switch *, int, const struct switchdev_obj_port_vlan *, struct netlink_ext_ack *) { return 0; }
int rec_vlan_del(struct dsa_switch *, int, const struct switchdev_obj_port_vlan *) { return 0; }
int rec_fdb_dump(struct dsa_switch *, int, dsa_fdb_dump_cb_t *cb, void *data)
{
	const u8 a[6] = {0x02, 0, 0, 0, 0, 0xa1}, b[6] = {0x02, 0, 0, 0, 0, 0xb2};
	int err = cb(a, 0, true, data);
	return err ? err : cb(b, 7, false, data);
}
void rec_host_flood(struct dsa_switch *, int port, bool uc, bool mc)
{
	db_calls.push_back("flood " + std::to_string(port) + " " + std::to_string(uc) + " " + std::to_string(mc));
}
int rec_mdb(struct dsa_switch *, int, const struct switchdev_obj_port_mdb *, struct dsa_db) { return 0; }

} // namespace

TEST_F(dsa_ports_test, vlan_ids_addresses_and_the_forwarding_dump)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.port_fdb_add = rec_fdb_add;
	r.ops.port_fdb_del = rec_fdb_del;
	r.ops.port_vlan_add = rec_vlan;
	r.ops.port_vlan_del = rec_vlan_del;
	r.ops.port_fdb_dump = rec_fdb_dump;
	r.ds.fdb_isolation = true;
	db_calls.clear();
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	EXPECT_TRUE(lan1->priv_flags & PRIV_UNICAST_FLT);

	// Opening installs the port's own address for the host, VLAN 0, in the port's database.
	ASSERT_EQ(open(lan1), 0);
	EXPECT_EQ(db_calls, (std::vector<std::string>{"fdb_add 0 17 0 0"}));

	const struct net_device_ops *ops = lan1->device_ops;
	int ret = 0;
	run_as_task([&] {
		rtnl_lock();
		ret = ops->ndo_vlan_del_vid(lan1, 0x8100, 10);
		rtnl_unlock();
	});
	EXPECT_EQ(ret, -ENOENT);
	// A unicast address of the device goes to the host for VLAN 0 and each VLAN id.
	db_calls.clear();
	const u8 extra[6] = {0x02, 0, 0, 0, 0, 0x33};
	run_as_task([&] {
		rtnl_lock();
		EXPECT_EQ(ops->ndo_vlan_add_vid(lan1, 0x8100, 10), 0);
		EXPECT_EQ(dev_uc_add(lan1, extra), 0);
		rtnl_unlock();
		dsa_flush_workqueue();
	});
	EXPECT_EQ(db_calls, (std::vector<std::string>{"fdb_add 0 51 0 0", "fdb_add 0 51 10 0"}));
	db_calls.clear();
	run_as_task([&] {
		rtnl_lock();
		EXPECT_EQ(ops->ndo_vlan_del_vid(lan1, 0x8100, 10), 0);
		ret = ops->ndo_vlan_del_vid(lan1, 0x8100, 10);
		rtnl_unlock();
	});
	EXPECT_EQ(ret, -ENOENT);
	EXPECT_EQ(db_calls, (std::vector<std::string>{"fdb_del 0 51 10"}));

	// The hardware forwarding dump: one message per entry, from the start index on.
	struct sk_buff *req = alloc_skb(64, GFP_KERNEL);
	struct nlmsghdr reqh = {};
	reqh.nlmsg_seq = 9;
	for (int start : {0, 1}) {
		struct netlink_callback cb = {};
		cb.request = req;
		cb.request_hdr = &reqh;
		cb.words[2] = start;
		struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
		int idx = 0;
		EXPECT_EQ(ops->ndo_fdb_dump(skb, &cb, lan1, nullptr, &idx), 0);
		EXPECT_EQ(idx, 2);
		std::vector<std::vector<u8>> msgs;
		for (unsigned int off = 0; off < skb->len;) {
			auto *h = (struct nlmsghdr *)(skb->data + off);
			msgs.emplace_back((u8 *)h, (u8 *)h + h->nlmsg_len);
			off += NLMSG_ALIGN(h->nlmsg_len);
		}
		ASSERT_EQ(msgs.size(), start ? 1u : 2u);
		for (size_t i = 0; i < msgs.size(); i++) {
			auto *h = (struct nlmsghdr *)msgs[i].data();
			bool learned = start || i == 1;
			EXPECT_EQ(h->nlmsg_type, 28);
			EXPECT_EQ(h->nlmsg_flags, 2);
			EXPECT_EQ(h->nlmsg_seq, 9u);
			auto *ndm = (struct neigh_msghdr *)(msgs[i].data() + sizeof(struct nlmsghdr));
			EXPECT_EQ(ndm->ndm_family, 7);
			EXPECT_EQ(ndm->ndm_flags, 2);
			EXPECT_EQ(ndm->ndm_state, learned ? 2 : 0x40);
			EXPECT_EQ(ndm->ndm_ifindex, lan1->ifindex);
			// Attribute 2, the address; attribute 5, the VLAN id, only when not 0.
			size_t attrs = sizeof(struct nlmsghdr) + sizeof(struct neigh_msghdr);
			EXPECT_EQ(msgs[i].size(), attrs + 12 + (learned ? 8 : 0));
			u16 len, type;
			memcpy(&len, &msgs[i][attrs], 2);
			memcpy(&type, &msgs[i][attrs + 2], 2);
			EXPECT_EQ(len, 10);
			EXPECT_EQ(type, 2);
			EXPECT_EQ(msgs[i][attrs + 9], learned ? 0xb2 : 0xa1);
			if (learned) {
				u16 vid;
				memcpy(&type, &msgs[i][attrs + 14], 2);
				memcpy(&vid, &msgs[i][attrs + 16], 2);
				EXPECT_EQ(type, 5);
				EXPECT_EQ(vid, 7);
			}
		}
		kfree_skb(skb);
	}
	// No room: the dump stops with -90.
	struct netlink_callback cb = {};
	cb.request = req;
	cb.request_hdr = &reqh;
	struct sk_buff *small = alloc_skb(64, GFP_KERNEL);
	skb_reserve(small, skb_tailroom(small) - 16);
	int idx = 0;
	EXPECT_EQ(ops->ndo_fdb_dump(small, &cb, lan1, nullptr, &idx), -EMSGSIZE);
	EXPECT_EQ(small->len, 0u);
	kfree_skb(small);
	kfree_skb(req);

	// Host flooding follows promiscuity and all-multicast, but only on a
	// switch that filters multicast as well as unicast addresses.
	r.ops.port_set_host_flood = rec_host_flood;
	auto rx_flags = [&](int promisc, int allmulti) {
		db_calls.clear();
		run_as_task([&] {
			rtnl_lock();
			if (promisc)
				dev_set_promiscuity(lan1, promisc);
			if (allmulti)
				dev_set_allmulti(lan1, allmulti);
			rtnl_unlock();
		});
		return db_calls;
	};
	using calls = std::vector<std::string>;
	EXPECT_EQ(rx_flags(1, 0), calls{}) << "unicast filtering alone";
	EXPECT_EQ(rx_flags(-1, 0), calls{});
	r.ops.port_mdb_add = rec_mdb;
	r.ops.port_mdb_del = rec_mdb;
	EXPECT_EQ(rx_flags(1, 0), calls{"flood 1 1 1"});
	EXPECT_EQ(rx_flags(-1, 0), calls{"flood 1 0 0"});
	EXPECT_EQ(rx_flags(0, 1), calls{"flood 1 0 1"});
	EXPECT_EQ(rx_flags(0, -1), calls{"flood 1 0 0"});

	run_as_task([&] {
		rtnl_lock();
		dev_uc_del(lan1, extra);
		rtnl_unlock();
	});
	close(lan1);
	unreg(r);
}

TEST_F(dsa_ports_test, the_forward_path_leaves_through_the_conduit_with_the_port_tag)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	struct dsa_port *cpu = dsa_to_port(&r.ds, 0);
	const struct dsa_device_ops *qca = cpu->tag_ops;
	struct fake_netdev *bond = fake_netdev_create("pbond");
	struct dsa_lag lag = {};
	lag.dev = bond->dev;
	const u8 daddr[6] = {0x02, 0, 0, 0, 0, 0x44};
	// The step names the user port, the CPU port's tagger and the port index;
	// the path goes on at the conduit, or the LAG standing for it.
	for (bool in_lag : {false, true}) {
		cpu->tag_ops = in_lag ? &tail_ops : &head_ops;
		// The port was given the LAG its CPU port is in.
		dsa_slave_to_port(lan1)->cpu_port_in_lag = in_lag;
		cpu->lag = in_lag ? &lag : nullptr;
		struct net_device_path_stack stack = {};
		ASSERT_EQ(dev_fill_forward_path(lan1, daddr, &stack), 0);
		ASSERT_EQ(stack.num_paths, 2);
		EXPECT_EQ(stack.path[0].type, 4u);
		EXPECT_EQ(stack.path[0].dev, lan1);
		EXPECT_EQ(dsa_path(&stack.path[0])->proto, in_lag ? 99 : 98);
		EXPECT_EQ(dsa_path(&stack.path[0])->port, 1);
		EXPECT_EQ(stack.path[1].type, (u32)DEV_PATH_ETHERNET);
		EXPECT_EQ(stack.path[1].dev, in_lag ? bond->dev : conduit->dev);
	}
	cpu->tag_ops = qca;
	dsa_slave_to_port(lan1)->cpu_port_in_lag = false;
	cpu->lag = nullptr;
	unreg(r);
	fake_netdev_destroy(bond);
}

namespace {

// VLANs the driver was given, "add vid" / "del vid"; one id may be refused.
std::vector<std::string> vlan_calls;
int refuse_vid = -1;
int rec_vlan_add_refusing(struct dsa_switch *, int port, const struct switchdev_obj_port_vlan *vlan,
			  struct netlink_ext_ack *)
{
	if (port == 0)
		return 0;
	vlan_calls.push_back("add " + std::to_string(vlan->vid));
	return vlan->vid == refuse_vid ? -EIO : 0;
}
int rec_vlan_del_all(struct dsa_switch *, int port, const struct switchdev_obj_port_vlan *vlan)
{
	if (port != 0)
		vlan_calls.push_back("del " + std::to_string(vlan->vid));
	return 0;
}

} // namespace

TEST_F(dsa_ports_test, vlan_filtering_replays_the_vlan_uppers_and_undoes_a_failure)
{
	rec_switch r(4, oftest::node_at("/sw-ports"));
	r.ops.port_vlan_add = rec_vlan_add_refusing;
	r.ops.port_vlan_del = rec_vlan_del_all;
	ASSERT_EQ(reg(r), 0);
	struct net_device *lan1 = netdev("plan1");
	ASSERT_FALSE(lan1->features & NETDEV_FEAT(RX_VLAN_FILTER));
	vlan_calls.clear();
	refuse_vid = -1;
	int ret = 0;
	auto manage = [&](bool on) {
		run_as_task([&] {
			rtnl_lock();
			ret = dsa_slave_manage_vlan_filtering(lan1, on);
			rtnl_unlock();
		});
		return ret;
	};
	// Two uppers while the port does not filter: the switch hears nothing yet.
	run_as_task([&] {
		rtnl_lock();
		EXPECT_EQ(vlan_vid_add(lan1, cpu_to_be16(ETHERTYPE_8021Q), 10), 0);
		EXPECT_EQ(vlan_vid_add(lan1, cpu_to_be16(ETHERTYPE_8021Q), 20), 0);
		rtnl_unlock();
	});
	EXPECT_TRUE(vlan_calls.empty());

	// On: each upper goes to the switch (the newest first).
	EXPECT_EQ(manage(true), 0);
	EXPECT_TRUE(lan1->features & NETDEV_FEAT(RX_VLAN_FILTER));
	EXPECT_EQ(vlan_calls, (std::vector<std::string>{"add 20", "add 10"}));
	// Off: each is removed, and the device stops filtering.
	vlan_calls.clear();
	EXPECT_EQ(manage(false), 0);
	EXPECT_FALSE(lan1->features & NETDEV_FEAT(RX_VLAN_FILTER));
	EXPECT_EQ(vlan_calls, (std::vector<std::string>{"del 20", "del 10"}));

	// The switch refuses the second: all are taken out again, filtering stays off.
	vlan_calls.clear();
	refuse_vid = 10;
	EXPECT_EQ(manage(true), -EIO);
	EXPECT_FALSE(lan1->features & NETDEV_FEAT(RX_VLAN_FILTER));
	EXPECT_EQ(vlan_calls, (std::vector<std::string>{"add 20", "add 10", "del 20", "del 10"}));

	run_as_task([&] {
		rtnl_lock();
		vlan_vid_del(lan1, cpu_to_be16(ETHERTYPE_8021Q), 20);
		vlan_vid_del(lan1, cpu_to_be16(ETHERTYPE_8021Q), 10);
		rtnl_unlock();
	});
	unreg(r);
}
