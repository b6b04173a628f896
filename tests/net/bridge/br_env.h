// Bridges over fixture Ethernet devices, on the real RTNL, device core,
// workqueues and neighbour group. A fixture device reports a settable link
// speed (or no settings at all), may filter unicast addresses, and counts
// and frees what it is given to send.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include <zelvo/br_private.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <net/net_namespace.h>
#include <uapi/neighbour.h>
#include <uapi/rtnetlink.h>

// Builds real bridges over fake Ethernet devices and takes them down again after each test. A test
// calls bridge() and eth() to register devices, then attach() to turn fixture devices into ports;
// br_eth_priv, in each fixture device's private area, says how the device answers and records what
// it was asked. The helpers that change devices take RTNL themselves, and it is not recursive, so
// they must be called without it held. eth() and bridge() also file what they make in eths and
// bridges, from which TearDown removes the bridges first and their former ports after.
struct br_eth_priv {
	u32 speed;
	// Non-zero: reading the link settings fails with it.
	int settings_err;
	unsigned int sent;
	// What the bridge last asked it to reserve on receive (-1: its own default).
	int rx_headroom;
};

inline br_eth_priv *br_eth(struct net_device *dev) { return (br_eth_priv *)netdev_priv(dev); }

// The buffer is handed over for good: NETDEV_TX_OK says it was taken, so it is freed here and the
// caller must not touch it again.
inline netdev_tx_t br_eth_xmit(struct sk_buff *skb, struct net_device *dev)
{
	br_eth(dev)->sent++;
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
inline void br_eth_rx_mode(struct net_device *) {}
inline void br_eth_set_rx_headroom(struct net_device *dev, int headroom) { br_eth(dev)->rx_headroom = headroom; }
inline int br_eth_get_link_ksettings(struct net_device *dev, struct ethtool_link_ksettings *cmd)
{
	if (br_eth(dev)->settings_err)
		return br_eth(dev)->settings_err;
	cmd->base.speed = br_eth(dev)->speed;
	return 0;
}
inline const struct net_device_ops br_eth_ops = {
	.ndo_start_xmit = br_eth_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};
inline const struct ethtool_ops br_eth_ethtool_ops = {.get_link_ksettings = br_eth_get_link_ksettings};

inline void br_eth_setup(struct net_device *dev)
{
	ether_setup(dev);
	// Follows ether_setup, which sets the Ethernet defaults, an upper MTU limit among them; set
	// any earlier, 9000 would be lost.
	dev->mtu_max = 9000;
	dev->device_ops = &br_eth_ops;
	dev->ethtool_handlers = &br_eth_ethtool_ops;
	dev->priv_flags |= PRIV_NO_QUEUE;
	dev->tx_queue_len = 0;
}

struct br_eth_opts {
	u32 speed = 1000;
	int settings_err = 0;
	bool unicast_filter = true;
	bool open = true;
	u32 mtu = 1500;
	netdev_features_t features = 0;
};

// 02:00:00:00:hi:lo, a locally administered unicast address.
inline std::vector<u8> br_mac(unsigned int n)
{
	// Only the low 16 bits count: 0x1234 gives 02:00:00:00:12:34, and 0x10001 gives the same
	// address as 1.
	return {0x02, 0x00, 0x00, 0x00, (u8)(n >> 8), (u8)n};
}

class br_test : public testing::Test {
protected:
	KlogCapture log;
	std::vector<struct net_device *> eths;
	// Holds a null for a bridge that could not be made. A test that deletes a bridge itself must
	// take it out, or TearDown deletes it a second time.
	std::vector<struct net_device *> bridges;

	static void SetUpTestSuite()
	{
		static bool once;
		// Each suite built on this fixture comes through here, but the flag is shared by them all,
		// so the boot steps run once per process.
		if (!once) {
			once = true;
			// Ports hang their "brport" directory under the device's own.
			proc_test_boot();
			device_model_init();
			krtnl_boot();
			ASSERT_EQ(br_fdb_cache_init(), 0);
		}
	}
	void TearDown() override
	{
		// A failed ASSERT returns from the test at once, perhaps with RTNL still held, and the
		// rtnl_lock below would then wait for itself.
		krtnl_release_after_failure();
		rtnl_lock();
		LIST_HEAD(kill);
		for (auto *b : bridges)
			if (b)
				br_bridge_delete(b, &kill);
		unregister_netdevice_many(&kill);
		rtnl_unlock();
		// unregister_netdev takes RTNL itself, hence the unlock above, and a device must be
		// unregistered before it is freed.
		for (auto it = eths.rbegin(); it != eths.rend(); ++it) {
			unregister_netdev(*it);
			free_netdev(*it);
		}
		rcu_test_end_grace_period();
		rcu_test_end_grace_period();
		ktest_run_work();
	}

	struct net_device *eth(const char *name, unsigned int mac, const br_eth_opts &o = {})
	{
		struct net_device *dev = alloc_netdev(sizeof(br_eth_priv), name, NAME_USER, br_eth_setup);
		EXPECT_NE(dev, nullptr);
		if (!dev)
			return nullptr;
		*br_eth(dev) = br_eth_priv{o.speed, o.settings_err, 0, -1};
		std::vector<u8> a = br_mac(mac);
		dev_addr_set(dev, a.data());
		dev->mtu = o.mtu;
		dev->features |= o.features;
		if (o.unicast_filter)
			dev->priv_flags |= PRIV_UNICAST_FLT;
		EXPECT_EQ(register_netdev(dev), 0);
		eths.push_back(dev);
		if (o.open) {
			rtnl_lock();
			EXPECT_EQ(dev_open(dev, nullptr), 0);
			rtnl_unlock();
		}
		return dev;
	}
	struct net_device *bridge(const char *name)
	{
		rtnl_lock();
		int err = br_bridge_add(&init_net, name);
		struct net_device *dev = err ? nullptr : __dev_get_by_name(&init_net, name);
		rtnl_unlock();
		EXPECT_EQ(err, 0);
		bridges.push_back(dev);
		return dev;
	}
	// Valid for bridge devices only: a fixture device keeps a br_eth_priv in the same place.
	static struct net_bridge *br_of(struct net_device *dev) { return (struct net_bridge *)netdev_priv(dev); }
	int attach(struct net_device *br, struct net_device *dev, struct netlink_ext_ack *extack = nullptr)
	{
		rtnl_lock();
		int err = br_port_add(br_of(br), dev, extack);
		rtnl_unlock();
		return err;
	}
	int detach(struct net_device *br, struct net_device *dev)
	{
		rtnl_lock();
		int err = br_port_del(br_of(br), dev);
		rtnl_unlock();
		return err;
	}
	static struct net_bridge_port *port_of(struct net_device *dev) { return br_port_get_rtnl(dev); }
	// Brings a device up or down under RTNL.
	static void set_up(struct net_device *dev, bool up)
	{
		rtnl_lock();
		if (up)
			EXPECT_EQ(dev_open(dev, nullptr), 0);
		else
			dev_close(dev);
		rtnl_unlock();
	}
	static bool has_uc(struct net_device *dev, const std::vector<u8> &addr)
	{
		struct netdev_hw_addr *ha;
		netdev_for_each_uc_addr(ha, dev)
			if (!memcmp(ha->addr, addr.data(), 6))
				return true;
		return false;
	}
};
