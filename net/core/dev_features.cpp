// Feature negotiation: the active set follows what the driver can change,
// what the user wants, the dependencies between features and what stacked
// devices impose on each other; the driver applies the result last.
#include <zelvo/netdevice.h>
#include <zelvo/list.h>
#include <zelvo/rtnetlink.h>
#include <net/udp_tunnel_nic.h>

#define F(bit) NETDEV_FEAT(bit)

static constexpr netdev_features_t csum_group = F(TX_CSUM_IPV4) | F(TX_CSUM_GENERIC) | F(TX_CSUM_IPV6);
static constexpr netdev_features_t tso_group = F(TX_TSO) | F(TX_TSO_ECN) | F(TX_TSO_MANGLEID) | F(TX_TSO6);
// A master has these when any of its lower devices has them ...
static constexpr netdev_features_t one_for_all = F(TX_SG) | F(HIGHDMA) | F(TX_SG_FRAGLIST) | F(VLAN_CHALLENGED) |
						 F(TX_GSO_ROBUST) | tso_group | F(TX_GSO_SCTP) |
						 F(TX_GSO_UDP_L4) | F(TX_GSO_LIST);
// ... and these only when all of them do.
static constexpr netdev_features_t all_for_all = F(TX_GSO_FCOE) | F(TX_NOCACHE_COPY);
// An upper device that does not want these forces them off below it.
static constexpr netdev_features_t upper_disables = F(RX_LRO);

static bool has(netdev_features_t set, netdev_features_t bits) { return (set & bits) != 0; }

static netdev_features_t fix_dependencies(struct net_device *dev, netdev_features_t f)
{
	bool full_csum = has(f, F(TX_CSUM_GENERIC)) || (f & (F(TX_CSUM_IPV4) | F(TX_CSUM_IPV6))) ==
								  (F(TX_CSUM_IPV4) | F(TX_CSUM_IPV6));

	if (has(f, F(TX_CSUM_GENERIC)) && has(f, F(TX_CSUM_IPV4) | F(TX_CSUM_IPV6))) {
		netdev_warn(dev, "mixed HW and IP checksum settings.\n");
		f &= ~(F(TX_CSUM_IPV4) | F(TX_CSUM_IPV6));
	}
	if (!has(f, F(TX_SG)))
		f &= ~tso_group;
	if (has(f, F(TX_TSO)) && !has(f, F(TX_CSUM_GENERIC) | F(TX_CSUM_IPV4)))
		f &= ~(F(TX_TSO) | F(TX_TSO_ECN));
	if (has(f, F(TX_TSO6)) && !has(f, F(TX_CSUM_GENERIC) | F(TX_CSUM_IPV6)))
		f &= ~F(TX_TSO6);
	if (has(f, F(TX_TSO_MANGLEID)) && !has(f, F(TX_TSO)))
		f &= ~F(TX_TSO_MANGLEID);
	if ((f & tso_group) == F(TX_TSO_ECN))
		f &= ~F(TX_TSO_ECN);
	if (has(f, F(TX_GSO)) && !has(f, F(TX_SG)))
		f &= ~F(TX_GSO);
	if (has(f, dev->partial_gso_features) && !has(f, F(TX_GSO_PARTIAL)))
		f &= ~dev->partial_gso_features;
	if (!has(f, F(RX_CSUM)))
		f &= ~F(RX_GRO_HW);
	if (has(f, F(RX_FCS)))
		f &= ~(F(RX_LRO) | F(RX_GRO_HW));
	if (has(f, F(RX_GRO_HW)) && has(f, F(RX_LRO)))
		f &= ~F(RX_LRO);
	if (has(f, F(TLS_HW_TX_OFFLOAD)) && !full_csum)
		f &= ~F(TLS_HW_TX_OFFLOAD);
	if (has(f, F(TLS_HW_RX_OFFLOAD)) && !has(f, F(RX_CSUM)))
		f &= ~F(TLS_HW_RX_OFFLOAD);
	if (has(f, F(TX_GSO_UDP_L4)) && !full_csum)
		f &= ~F(TX_GSO_UDP_L4);
	return f;
}

// Each feature in mask that the upper device does not want goes below.
static void sync_lower_features(struct net_device *upper, struct net_device *lower, netdev_features_t wanted)
{
	for (unsigned int bit = 0; bit < NETDEV_FEAT_COUNT; bit++) {
		netdev_features_t feature = (netdev_features_t)1 << bit;

		if (!(upper_disables & feature) || (wanted & feature) || !(lower->features & feature))
			continue;
		lower->requested_features &= ~feature;
		__netdev_update_features(lower);
		if (lower->features & feature)
			netdev_warn(upper, "netdevice: %s%s: failed to disable %pNF on %s!\n", upper->name,
				    netdev_reg_state_suffix(upper), &feature, lower->name);
		else
			netdev_features_change(lower);
	}
}

static int notify_filter_change(struct net_device *dev, netdev_features_t wanted, netdev_features_t bit,
				unsigned long push, unsigned long drop)
{
	int err = 0;

	if (wanted & bit) {
		dev->features = wanted;
		err = notifier_to_errno(call_netdevice_notifiers(push, dev));
	} else {
		call_netdevice_notifiers(drop, dev);
	}
	return err;
}

int __netdev_update_features(struct net_device *dev)
{
	netdev_features_t wanted;
	struct adjacency *adj;
	int r = 0;

	ASSERT_RTNL();

	wanted = (dev->features & ~dev->changeable_features) | dev->requested_features;
	if (dev->device_ops && dev->device_ops->ndo_fix_features)
		wanted = dev->device_ops->ndo_fix_features(dev, wanted);
	wanted = fix_dependencies(dev, wanted);

	list_for_each_entry(adj, &dev->upper_adjacent, adj_link)
		wanted &= ~(upper_disables & ~adj->adj_dev->requested_features);

	if (wanted == dev->features) {
		r = -1;
	} else {
		if (dev->device_ops && dev->device_ops->ndo_set_features)
			r = dev->device_ops->ndo_set_features(dev, wanted);
		if (r < 0) {
			netdev_err(dev, "set_features() failed (%d); wanted %pNF, left %pNF\n", r, &wanted,
				   &dev->features);
			// Some features may have changed: a spurious notice beats a missed one.
			return 1;
		}
	}

	list_for_each_entry(adj, &dev->lower_adjacent, adj_link)
		sync_lower_features(dev, adj->adj_dev, wanted);

	if (r)
		return r >= 0 ? 1 : 0;

	netdev_features_t diff = wanted ^ dev->features;

	if (diff & F(RX_UDP_TUNNEL_PORT_OFFLOAD)) {
		ASSERT_RTNL();
		if (wanted & F(RX_UDP_TUNNEL_PORT_OFFLOAD)) {
			dev->features = wanted;
			call_netdevice_notifiers(NETDEV_UDP_TUNNEL_PUSH_INFO, dev);
		} else {
			call_netdevice_notifiers(NETDEV_UDP_TUNNEL_DROP_INFO, dev);
		}
	}
	if (diff & F(RX_VLAN_FILTER)) {
		int err = notify_filter_change(dev, wanted, F(RX_VLAN_FILTER), NETDEV_CVLAN_FILTER_PUSH_INFO,
					       NETDEV_CVLAN_FILTER_DROP_INFO);
		if (err)
			r = err;
	}
	if (diff & F(RX_VLAN_STAG_FILTER)) {
		int err = notify_filter_change(dev, wanted, F(RX_VLAN_STAG_FILTER), NETDEV_SVLAN_FILTER_PUSH_INFO,
					       NETDEV_SVLAN_FILTER_DROP_INFO);
		if (err)
			r = err;
	}
	dev->features = wanted;
	return r >= 0 ? 1 : 0;
}

void netdev_update_features(struct net_device *dev)
{
	if (__netdev_update_features(dev))
		netdev_features_change(dev);
}

void netdev_change_features(struct net_device *dev)
{
	__netdev_update_features(dev);
	netdev_features_change(dev);
}

void dev_disable_lro(struct net_device *dev)
{
	struct adjacency *adj;

	dev->requested_features &= ~F(RX_LRO);
	netdev_update_features(dev);
	if (dev->features & F(RX_LRO))
		netdev_warn(dev, "netdevice: %s%s: failed to disable LRO!\n", dev->name, netdev_reg_state_suffix(dev));
	list_for_each_entry(adj, &dev->lower_adjacent, adj_link)
		dev_disable_lro(adj->adj_dev);
}

void hw_gro_disable(struct net_device *dev)
{
	dev->requested_features &= ~F(RX_GRO_HW);
	netdev_update_features(dev);
	if (dev->features & F(RX_GRO_HW))
		netdev_warn(dev, "netdevice: %s%s: failed to disable GRO_HW!\n", dev->name,
			    netdev_reg_state_suffix(dev));
}

netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one, netdev_features_t mask)
{
	if (mask & F(TX_CSUM_GENERIC))
		mask |= csum_group;
	mask |= F(VLAN_CHALLENGED);

	all |= one & (one_for_all | csum_group) & mask;
	all &= one | ~all_for_all;
	if (all & F(TX_CSUM_GENERIC))
		all &= ~(F(TX_CSUM_IPV4) | F(TX_CSUM_IPV6));
	return all;
}

// No port-table service in this system: tunnel tables report only their size and types.
const struct udp_tunnel_nic_ops *udp_tunnel_port_table_ops;
