// The conduit of a CPU port: its MTU grows by the tag's length, and once
// the port's copies for the receive path are written the conduit's switch
// pointer is published, from which point its frames reach the tagger.
// A least form: no ethtool hooks, "tagging" attribute or promiscuity yet.
#include "dsa_priv.h"

#include <arch/barrier.h>
#include <zelvo/etherdevice.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>

int dsa_master_setup(struct net_device *dev, struct dsa_port *cpu_dp)
{
	int mtu = DSA_CONDUIT_BASE_MTU + (int)dsa_tag_protocol_overhead(cpu_dp->tag_ops);
	int err;

	ASSERT_RTNL();
	// A conduit that cannot take the larger MTU still carries smaller frames.
	err = dev_set_mtu(dev, mtu);
	if (err)
		netdev_warn(dev, "error %d setting MTU to %d to include DSA overhead\n", err, mtu);

	// The receive path reads the port's copies once it sees the pointer.
	smp_wmb();
	WRITE_ONCE(dev->dsa_port_data, cpu_dp);
	return 0;
}

void dsa_master_teardown(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev_set_mtu(dev, DSA_CONDUIT_BASE_MTU))
		netdev_warn(dev, "could not reset MTU to default\n");
	WRITE_ONCE(dev->dsa_port_data, nullptr);
	// Frames already on their way through the tagger finish first.
	synchronize_net();
}

// Time stamping on a conduit needs nothing of the switch yet.
int __dsa_master_hwtstamp_validate(struct net_device *, const struct kernel_hwtstamp_config *,
				   struct netlink_ext_ack *)
{
	return 0;
}
