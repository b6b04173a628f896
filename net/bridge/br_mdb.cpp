// The multicast database tables of a bridge: groups keyed by the whole
// group key, and the port groups of (S, G) memberships keyed by port and
// key. Forwarding reads both under RCU.
#include <zelvo/br_private.h>
#include <zelvo/string.h>
#include <zelvo/ethertype.h>
#include <net/ip.h>
#include <net/ipv6.h>

const struct rhashtable_params br_mdb_rht_params = {
	.key_len = sizeof(struct br_ip),
	.key_offset = offsetof(struct net_bridge_mdb_entry, addr),
	.head_offset = offsetof(struct net_bridge_mdb_entry, rhnode),
	.automatic_shrinking = true,
};

const struct rhashtable_params br_sg_port_rht_params = {
	.key_len = sizeof(struct net_bridge_port_group_sg_key),
	.key_offset = offsetof(struct net_bridge_port_group, key),
	.head_offset = offsetof(struct net_bridge_port_group, rhnode),
	.automatic_shrinking = true,
};

int br_mdb_hash_init(struct net_bridge *br)
{
	int err = rhashtable_init(&br->sg_port_tbl, &br_sg_port_rht_params);
	if (err)
		return err;
	err = rhashtable_init(&br->mdb_hash_tbl, &br_mdb_rht_params);
	if (err) {
		rhashtable_destroy(&br->sg_port_tbl);
		return err;
	}
	return 0;
}

void br_mdb_hash_fini(struct net_bridge *br)
{
	rhashtable_destroy(&br->sg_port_tbl);
	rhashtable_destroy(&br->mdb_hash_tbl);
}

struct net_bridge_mdb_entry *br_mdb_ip_get(struct net_bridge *br, const struct br_ip *dst)
{
	return (struct net_bridge_mdb_entry *)rhashtable_lookup(&br->mdb_hash_tbl, dst, br_mdb_rht_params);
}

struct net_bridge_port_group *br_sg_port_find(struct net_bridge *br, const struct net_bridge_port_group_sg_key *sg_p)
{
	return (struct net_bridge_port_group *)rhashtable_lookup(&br->sg_port_tbl, sg_p, br_sg_port_rht_params);
}

static bool br_mcast_vlan_global_disabled(const struct net_bridge_mcast *brmctx)
{
	const struct net_bridge_vlan *v = brmctx->vlan;
	return v && (!br_opt_get(brmctx->br, BR_OPTION_MCAST_VLAN_SNOOPING_ENABLED) ||
		     !(v->private_flags & VLPRIV_GLOBAL_MCAST_ENABLED));
}

struct net_bridge_mdb_entry *br_mdb_entry_skb_get(void *ctx, struct sk_buff *skb, u16 vid)
{
	struct net_bridge_mcast *brmctx = (struct net_bridge_mcast *)ctx;
	if (!brmctx)
		return nullptr;
	struct net_bridge *br = brmctx->br;
	struct net_bridge_mdb_entry *mdb;
	struct br_ip ip;

	if (!br_opt_get(br, BR_OPTION_MULTICAST_ENABLED) || br_mcast_vlan_global_disabled(brmctx))
		return nullptr;
	if (BR_INPUT_SKB_CB(skb)->igmp_type)
		return nullptr;

	memset(&ip, 0, sizeof(ip));
	ip.proto = skb->protocol;
	ip.vid = vid;
	switch (ntohs(skb->protocol)) {
	case ETHERTYPE_IPV4:
		ip.dst.ip4 = ipv4_hdr(skb)->daddr;
		if (brmctx->multicast_igmp_version == 3) {
			ip.src.ip4 = ipv4_hdr(skb)->saddr;
			mdb = br_mdb_ip_get(br, &ip);
			if (mdb)
				return mdb;
			ip.src.ip4 = 0;
		}
		break;
	case ETHERTYPE_IPV6:
		ip.dst.ip6 = ipv6_hdr(skb)->daddr;
		if (brmctx->multicast_mld_version == 2) {
			ip.src.ip6 = ipv6_hdr(skb)->saddr;
			mdb = br_mdb_ip_get(br, &ip);
			if (mdb)
				return mdb;
			memset(&ip.src.ip6, 0, sizeof(ip.src.ip6));
		}
		break;
	default:
		ip.proto = 0;
		memcpy(ip.dst.mac_addr, eth_hdr(skb)->h_dest, ETH_ADDR_LEN);
		break;
	}
	return br_mdb_ip_get(br, &ip);
}

// Least form until the database netlink interface lands: nobody listens.
void br_mdb_notify(struct net_device *, struct net_bridge_mdb_entry *, struct net_bridge_port_group *, int) {}
void br_rtr_notify(struct net_device *, struct net_bridge_mcast_port *, int) {}
// Least forms until the database netlink interface lands: no router-port nest is written.
size_t br_rports_size(const struct net_bridge_mcast *) { return 0; }
int br_rports_fill_info(struct sk_buff *, const struct net_bridge_mcast *) { return 0; }
