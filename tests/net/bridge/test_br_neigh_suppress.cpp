// ARP proxy and neighbour suppression on a bridge over three recording
// ports: which requests the bridge answers itself (the reply frames byte
// for byte), which it only marks so that flooding keeps them off
// suppressing ports, and the tag a reply carries in each VLAN.
#include "br_frames.h"
#include "support/kfib.h"
#include "support/kneigh.h"
#include <net/arp.h>
#include <net/br_admin.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/if_vlan.h>
#include <net/inetpeer.h>
#include <net/ipv6_service.h>
#include <net/route.h>
#include <zelvo/if_vlan.h>
#include "support/krtnl.h"

int blackhole_netdev_init(void);

namespace {

// Frames as they leave a port (a tag, if any, already in the data).
struct sent_frame {
	std::vector<u8> data;
};
std::map<const struct net_device *, std::vector<sent_frame>> &sent_frames()
{
	static std::map<const struct net_device *, std::vector<sent_frame>> m;
	return m;
}
netdev_tx_t record_xmit(struct sk_buff *skb, struct net_device *dev)
{
	sent_frames()[dev].push_back({std::vector<u8>(skb->data, skb->data + skb->len)});
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops record_ops = {
	.ndo_start_xmit = record_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};

// Addresses the bridge answers with own addresses the test gives (IPv6 addresses arrive with the address code).
struct own6 {
	struct in6_addr addr;
	const struct net_device *dev;
};
std::vector<own6> &own6_addrs()
{
	static std::vector<own6> v;
	return v;
}

// The neighbour-discovery table of this test: 16-byte keys, entries made by hand.
u32 nd_hash(const void *key, const struct net_device *dev, u32 *rnd)
{
	u32 w[4];
	memcpy(w, key, 16);
	return (w[0] ^ w[1] ^ w[2] ^ w[3] ^ (u32)(unsigned long)dev) * rnd[0];
}
bool nd_key_eq(const struct neighbour *n, const void *key) { return !memcmp(n->key, key, 16); }
void nd_solicit(struct neighbour *, struct sk_buff *) {}
void nd_error_report(struct neighbour *, struct sk_buff *skb) { kfree_skb(skb); }
const struct neigh_ops nd_ops = {
	.family = 10,
	.solicit = nd_solicit,
	.error_report = nd_error_report,
	.output = neigh_resolve_output,
	.connected_output = neigh_connected_output,
};
int nd_constructor(struct neighbour *n)
{
	n->ops = &nd_ops;
	n->output = nd_ops.output;
	return 0;
}
struct neigh_table nd_table;
struct ipv6_stub nd_stub;

} // namespace

extern "C" bool __real__Z13ipv6_chk_addrP13net_namespacePK8in6_addrPK10net_devicei(struct net_namespace *,
										      const struct in6_addr *,
										      const struct net_device *, int);
extern "C" bool __wrap__Z13ipv6_chk_addrP13net_namespacePK8in6_addrPK10net_devicei(struct net_namespace *net,
										      const struct in6_addr *addr,
										      const struct net_device *dev,
										      int strict)
{
	for (auto &o : own6_addrs())
		if (o.dev == dev && !memcmp(&o.addr, addr, 16))
			return true;
	return __real__Z13ipv6_chk_addrP13net_namespacePK8in6_addrPK10net_devicei(net, addr, dev, strict);
}

namespace {

using bytes = std::vector<u8>;

const bytes R_MAC = {0x02, 0xbb, 0, 0, 0, 7};	  // the requester, behind e0
const bytes R_OPT_MAC = {0x02, 0xbb, 0, 0, 0, 8}; // its link-layer option names another
const bytes H_MAC = {0x02, 0xaa, 0, 0, 0, 5};	  // the host asked about, behind e1
constexpr __be32 R_IP = kfib_addr(10, 0, 0, 7);
constexpr __be32 H_IP = kfib_addr(10, 0, 0, 5);
constexpr __be32 BR_IP = kfib_addr(10, 0, 0, 1);

struct in6_addr a6(u8 last)
{
	struct in6_addr a = {};
	u8 *p = (u8 *)&a;
	p[0] = 0x20;
	p[1] = 0x01;
	p[2] = 0x0d;
	p[3] = 0xb8;
	p[15] = last;
	return a;
}
const struct in6_addr R6 = a6(7), H6 = a6(5), BR6 = a6(1);
bytes b6(const struct in6_addr &a) { return bytes((const u8 *)&a, (const u8 *)&a + 16); }
bytes be32(__be32 v) { return bytes((const u8 *)&v, (const u8 *)&v + 4); }

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

// The ICMPv6 checksum over the pseudo-header, summed here independently.
u16 icmp6_sum(const struct in6_addr &src, const struct in6_addr &dst, const bytes &msg)
{
	bytes ph = cat({b6(src), b6(dst), {0, 0, 0, (u8)msg.size()}, {0, 0, 0, 58}, msg});
	u32 s = 0;
	for (size_t i = 0; i + 1 < ph.size(); i += 2)
		s += (u32)(ph[i] << 8 | ph[i + 1]);
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)~s;
}

// The advertisement the bridge should send for H6 to R6.
bytes expected_na(const bytes &eth_dst, u8 prio, bool router)
{
	bytes icmp = cat({{136, 0, 0, 0, (u8)(router ? 0xe0 : 0x60), 0, 0, 0}, b6(H6), {2, 1}, H_MAC});
	u16 sum = icmp6_sum(H6, R6, icmp);
	icmp[2] = (u8)(sum >> 8);
	icmp[3] = (u8)sum;
	return cat({eth_dst, H_MAC, {0x86, 0xdd}, {(u8)(0x60 | prio), 0, 0, 0, 0, 32, 58, 255}, b6(H6), b6(R6), icmp});
}

bytes expected_arp_reply()
{
	return cat({R_MAC, H_MAC, {0x08, 0x06}, {0, 1, 8, 0, 6, 4, 0, 2}, H_MAC, be32(H_IP), R_MAC, be32(R_IP)});
}

class br_neigh_suppress : public br_frames {
protected:
	std::vector<struct net_device *> vlan_devs;

	static void SetUpTestSuite()
	{
		br_frames::SetUpTestSuite();
		static bool once;
		if (once)
			return;
		once = true;
		neigh_fixture_boot();
		ASSERT_EQ(net_sysctl_init(), 0);
		ASSERT_EQ(fib_notifier_init(), 0);
		ASSERT_EQ(fib_rules_init(), 0);
		arp_init();
		ASSERT_EQ(ip_route_setup(), 0);
		ASSERT_EQ(blackhole_netdev_init(), 0);
		inet_peer_setup();
		ASSERT_EQ(vlan_proto_init(), 0);
		nd_table.family = 10;
		nd_table.key_len = 16;
		nd_table.protocol = htons(ETHERTYPE_IPV6);
		nd_table.hash = nd_hash;
		nd_table.key_eq = nd_key_eq;
		nd_table.constructor = nd_constructor;
		nd_table.name = "nd_test_cache";
		static const int defaults[NEIGH_VAR_DATA_MAX] = {
			3, 3, 0, 0, 1 * HZ, 30 * HZ, 5 * HZ, 5 * HZ, 60 * HZ, 180224, 64, 1 * HZ, (8 * HZ) / 10, 1 * HZ,
		};
		memcpy(nd_table.parms.values, defaults, sizeof(defaults));
		nd_table.parms.table = &nd_table;
		nd_table.gc_interval = 30 * HZ;
		nd_table.gc_thresh1 = 128;
		nd_table.gc_thresh2 = 512;
		nd_table.gc_thresh3 = 1024;
		neigh_table_init(NEIGH_ND_TABLE, &nd_table);
	}
	void SetUp() override
	{
		nd_stub = *ipv6_stub;
		nd_stub.nd_tbl = &nd_table;
		ipv6_stub = &nd_stub;
		own6_addrs().clear();
		// A running bridge over e0, e1, e2, all forwarding, recording what they send.
		br = bridge("br0");
		for (unsigned int i = 0; i < 3; i++) {
			std::string name = "e" + std::to_string(i);
			struct net_device *d = eth(name.c_str(), i + 1);
			d->device_ops = &record_ops;
			ASSERT_EQ(attach(br, d), 0);
			ports.push_back(d);
		}
		set_up(br, true);
		rtnl_lock();
		ASSERT_TRUE(__in_dev_get_rtnl(br));
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(br));
		ASSERT_TRUE(ifa);
		ifa->ifa_local = ifa->ifa_address = BR_IP;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		strscpy(ifa->ifa_label, br->name, IFNAMSIZ);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		rtnl_unlock();
		learn_host(0);
		sent_frames().clear();
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		neigh_ifdown(&arp_tbl, br);
		neigh_ifdown(&nd_table, br);
		rtnl_lock();
		LIST_HEAD(kill);
		for (auto *v : vlan_devs) {
			neigh_ifdown(&arp_tbl, v);
			neigh_ifdown(&nd_table, v);
			unregister_vlan_dev(v, &kill);
		}
		unregister_netdevice_many(&kill);
		fib_nh_sync_down_dev(br, NETDEV_UNREGISTER, true);
		rtnl_unlock();
		vlan_devs.clear();
		sent_frames().clear();
		ipv6_stub = &ipv6_stub_default;
		br_frames::TearDown();
	}

	struct net_device *e(unsigned int i) { return ports[i]; }
	// H is behind e1 in vid, known to both tables on the lookup device.
	void learn_host(u16 vid, struct net_device *on = nullptr)
	{
		if (!on)
			on = br;
		rcu_read_lock();
		br_fdb_learn(b(), port_of(e(1)), H_MAC.data(), vid, 0);
		rcu_read_unlock();
		ASSERT_TRUE(br_fdb_lookup(b(), H_MAC.data(), vid));
		neighbour(&arp_tbl, &H_IP, on, 0);
		neighbour(&nd_table, &H6, on, 0);
	}
	void neighbour(struct neigh_table *tbl, const void *key, struct net_device *dev, u32 flags)
	{
		struct neighbour *n = neigh_create(tbl, key, dev);
		ASSERT_FALSE(IS_ERR_OR_NULL(n));
		ASSERT_EQ(neigh_update(n, H_MAC.data(), NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN | flags,
				       0),
			  0);
		neigh_release(n);
	}
	void flags(struct net_device *d, unsigned long set)
	{
		rtnl_lock();
		struct net_bridge_port *p = port_of(d);
		unsigned long old = p->flags;
		p->flags |= set;
		br_port_flags_changed(p, old ^ p->flags);
		rtnl_unlock();
	}
	// A VLAN device vid over the bridge, registered and up.
	struct net_device *vlan_over_bridge(u16 vid)
	{
		std::string name = "br0." + std::to_string(vid);
		struct net_device *d = alloc_netdev(sizeof(struct vlan_dev_priv), name.c_str(), NAME_USER, vlan_setup);
		EXPECT_TRUE(d);
		d->mtu = br->mtu;
		struct vlan_dev_priv *v = vlan_dev_priv(d);
		v->vlan_proto = htons(ETHERTYPE_8021Q);
		v->vlan_id = vid;
		v->real_dev = br;
		v->flags = VLAN_FLAG_REORDER_HDR;
		rtnl_lock();
		EXPECT_EQ(register_vlan_dev(d, nullptr), 0);
		EXPECT_EQ(dev_open(d, nullptr), 0);
		rtnl_unlock();
		vlan_devs.push_back(d);
		return d;
	}

	// A frame of proto as received on dev (or sent by the host on the bridge), data at its network header.
	static struct sk_buff *frame_of(struct net_device *dev, const bytes &eth_dst, const bytes &eth_src, u16 proto,
					const bytes &payload, u16 tci = 0)
	{
		bytes f = cat({eth_dst, eth_src, {(u8)(proto >> 8), (u8)proto}, payload});
		struct sk_buff *skb = alloc_skb((unsigned int)f.size() + 64, GFP_KERNEL);
		skb_reserve(skb, 34); // network header aligned, as drivers leave it
		memcpy(skb_put(skb, (unsigned int)f.size()), f.data(), f.size());
		skb->protocol = eth_type_trans(skb, dev);
		skb_reset_network_header(skb);
		if (tci) {
			skb->vlan_proto = htons(ETHERTYPE_8021Q);
			skb->vlan_tci = tci;
		}
		return skb;
	}
	static bytes arp_payload(u16 op, const bytes &sha, __be32 sip, __be32 tip)
	{
		return cat({{0, 1, 8, 0, 6, 4, (u8)(op >> 8), (u8)op}, sha, be32(sip), {0, 0, 0, 0, 0, 0}, be32(tip)});
	}
	// An IPv6 packet carrying an ND message of type with flags byte, target and options.
	static bytes nd_payload(u8 prio, const struct in6_addr &src, const struct in6_addr &dst, u8 type, u8 nd_flags,
				const struct in6_addr &target, const bytes &opts)
	{
		bytes icmp = cat({{type, 0, 0, 0, nd_flags, 0, 0, 0}, b6(target), opts});
		return cat({{(u8)(0x60 | prio), 0, 0, 0, 0, (u8)icmp.size(), 58, 255}, b6(src), b6(dst), icmp});
	}

	// Runs the ARP step as frame input does; whether the request came out marked.
	bool arp(struct sk_buff *skb, struct net_bridge_port *p, u16 vid)
	{
		rcu_read_lock();
		br_arp_proxy_suppress(skb, b(), vid, p);
		rcu_read_unlock();
		bool marked = BR_INPUT_SKB_CB(skb)->arp_proxy_replied;
		kfree_skb(skb);
		return marked;
	}
	bool nd(struct sk_buff *skb, struct net_bridge_port *p, u16 vid)
	{
		u8 buf[24];
		rcu_read_lock();
		void *msg = br_nd_message(skb, buf);
		EXPECT_TRUE(msg);
		if (msg)
			br_nd_suppress(skb, b(), vid, p, msg);
		rcu_read_unlock();
		bool marked = BR_INPUT_SKB_CB(skb)->arp_proxy_replied;
		kfree_skb(skb);
		return marked;
	}
	static size_t total_sent()
	{
		size_t n = 0;
		for (auto &kv : sent_frames())
			n += kv.second.size();
		return n;
	}
};

TEST_F(br_neigh_suppress, arp_requests_answered_marked_or_left_alone)
{
	struct row {
		const char *name;
		unsigned long e0_flags, e1_flags, e2_flags;
		u16 op;
		const bytes &sha;
		__be32 sip, tip;
		bool reply, marked;
	};
	const row rows[] = {
		// Proxy ARP alone: answered for the asking port, marked.
		{"proxyarp port", BR_PROXYARP, 0, 0, 1, R_MAC, R_IP, H_IP, true, true},
		// The entry is the requester's own address: nothing to say, marked only under suppression.
		{"own entry", BR_PROXYARP, 0, 0, 1, H_MAC, R_IP, H_IP, false, false},
		{"own entry, suppression", BR_PROXYARP, 0, BR_NEIGH_SUPPRESS, 1, H_MAC, R_IP, H_IP, false, true},
		// The entry's port suppresses: the bridge answers in its place.
		{"entry port suppresses", 0, BR_NEIGH_SUPPRESS, 0, 1, R_MAC, R_IP, H_IP, true, true},
		{"gratuitous", BR_PROXYARP, BR_NEIGH_SUPPRESS, 0, 1, R_MAC, H_IP, H_IP, false, true},
		{"probe", BR_PROXYARP, BR_NEIGH_SUPPRESS, 0, 1, R_MAC, 0, H_IP, false, true},
		{"gratuitous reply", 0, BR_NEIGH_SUPPRESS, 0, 2, R_MAC, H_IP, H_IP, false, true},
		// The asking port suppresses itself: its requests are never answered or marked.
		{"ingress suppresses", BR_PROXYARP | BR_NEIGH_SUPPRESS, BR_NEIGH_SUPPRESS, 0, 1, R_MAC, R_IP, H_IP, false,
		 false},
		{"bridge's own address", BR_PROXYARP, BR_NEIGH_SUPPRESS, 0, 1, R_MAC, R_IP, BR_IP, false, true},
		{"unknown target", BR_PROXYARP, 0, 0, 1, R_MAC, R_IP, kfib_addr(10, 0, 0, 99), false, false},
		{"loopback target", 0, BR_NEIGH_SUPPRESS, 0, 1, R_MAC, R_IP, kfib_addr(127, 0, 0, 1), false, false},
		{"reply not answered", BR_PROXYARP, 0, 0, 2, R_MAC, R_IP, H_IP, false, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		for (unsigned int i = 0; i < 3; i++) {
			rtnl_lock();
			struct net_bridge_port *p = port_of(e(i));
			unsigned long old = p->flags;
			p->flags &= ~(BR_PROXYARP | BR_NEIGH_SUPPRESS);
			p->flags |= i == 0 ? r.e0_flags : i == 1 ? r.e1_flags : r.e2_flags;
			br_port_flags_changed(p, old ^ p->flags);
			rtnl_unlock();
		}
		EXPECT_EQ(br_opt_get(b(), BR_OPTION_NEIGH_SUPPRESS_ENABLED),
			  ((r.e0_flags | r.e1_flags | r.e2_flags) & BR_NEIGH_SUPPRESS) != 0);
		sent_frames().clear();
		struct sk_buff *skb = frame_of(e(0), br_bcast, r.sha, 0x0806, arp_payload(r.op, r.sha, r.sip, r.tip));
		EXPECT_EQ(arp(skb, port_of(e(0)), 0), r.marked);
		if (r.reply) {
			ASSERT_EQ(sent_frames()[e(0)].size(), 1u);
			EXPECT_EQ(sent_frames()[e(0)][0].data, expected_arp_reply());
		}
		EXPECT_EQ(total_sent(), r.reply ? 1u : 0u);
	}
}

TEST_F(br_neigh_suppress, proxy_arp_request_is_answered_and_kept_off_proxyarp_ports)
{
	flags(e(0), BR_PROXYARP);
	flags(e(2), BR_PROXYARP);
	struct sk_buff *skb = frame_of(e(0), br_bcast, R_MAC, 0x0806, arp_payload(1, R_MAC, R_IP, H_IP));
	rx(skb);
	// The answer goes back out of the asking port; the request is flooded to e1 only.
	ASSERT_EQ(sent_frames()[e(0)].size(), 1u);
	EXPECT_EQ(sent_frames()[e(0)][0].data, expected_arp_reply());
	ASSERT_EQ(sent_frames()[e(1)].size(), 1u);
	EXPECT_EQ(sent_frames()[e(1)][0].data[12], 0x08);
	EXPECT_TRUE(sent_frames()[e(2)].empty());
}

TEST_F(br_neigh_suppress, unsolicited_advertisements_are_kept_off_suppressing_ports)
{
	// e1 suppresses: an unsolicited advertisement from e0 reaches e2 only; a solicited one reaches both.
	flags(e(1), BR_NEIGH_SUPPRESS);
	const bytes all_nodes = {0x33, 0x33, 0, 0, 0, 1};
	for (u8 nd_flags : {0x20, 0x60}) {
		SCOPED_TRACE(nd_flags);
		sent_frames().clear();
		rx(frame_of(e(0), all_nodes, R_MAC, 0x86dd, nd_payload(0, R6, a6(0xff), 136, nd_flags, R6, {})));
		EXPECT_EQ(sent_frames()[e(1)].size(), nd_flags == 0x60 ? 1u : 0u);
		EXPECT_EQ(sent_frames()[e(2)].size(), 1u);
		EXPECT_TRUE(sent_frames()[e(0)].empty());
	}
}

TEST_F(br_neigh_suppress, solicitations_answered_marked_or_left_alone)
{
	const bytes slla = cat({{1, 1}, R_OPT_MAC});
	struct row {
		const char *name;
		unsigned long e0_flags, e1_flags, e2_flags;
		struct in6_addr src, dst;
		u8 type, nd_flags;
		struct in6_addr target;
		bytes opts;
		bool own;
		// Expected advertisement (empty: none) and mark.
		bytes na;
		bool marked;
	};
	const struct in6_addr any = {};
	const unsigned long S = BR_NEIGH_SUPPRESS;
	const row rows[] = {
		// The entry's port suppresses: answered to the address of the source option, priority kept.
		{"answered", 0, S, 0, R6, H6, 135, 0, H6, slla, false, expected_na(R_OPT_MAC, 0xa, false), true},
		// Without an option the Ethernet source is the destination; unknown options are skipped.
		{"no option", 0, S, 0, R6, H6, 135, 0, H6, {}, false, expected_na(R_MAC, 0xa, false), true},
		{"other option first", 0, S, 0, R6, H6, 135, 0, H6, cat({{14, 1, 0, 0, 0, 0, 0, 0}, slla}), false,
		 expected_na(R_OPT_MAC, 0xa, false), true},
		// A zero-length option ends the scan: nothing is sent, the request stays marked.
		{"zero-length option", 0, S, 0, R6, H6, 135, 0, H6, cat({{14, 0, 0, 0, 0, 0, 0, 0}, slla}), false, {},
		 true},
		{"ingress suppresses", S, S, 0, R6, H6, 135, 0, H6, slla, false, {}, false},
		{"address check", 0, S, 0, any, H6, 135, 0, H6, {}, false, {}, true},
		{"source is destination", 0, S, 0, R6, R6, 135, 0, H6, {}, false, {}, true},
		{"bridge's own address", 0, S, 0, R6, BR6, 135, 0, BR6, slla, true, {}, true},
		{"unsolicited advertisement", 0, S, 0, H6, R6, 136, 0x20, H6, {}, false, {}, true},
		{"solicited advertisement", 0, S, 0, H6, R6, 136, 0x60, H6, {}, false, {}, false},
		// Suppression elsewhere only: the entry's port floods, the request is still marked.
		{"entry port floods", 0, 0, S, R6, H6, 135, 0, H6, slla, false, {}, true},
		{"no suppression", 0, 0, 0, R6, H6, 135, 0, H6, slla, false, {}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		rtnl_lock();
		for (unsigned int i = 0; i < 3; i++) {
			struct net_bridge_port *p = port_of(e(i));
			unsigned long old = p->flags;
			p->flags &= ~BR_NEIGH_SUPPRESS;
			p->flags |= i == 0 ? r.e0_flags : i == 1 ? r.e1_flags : r.e2_flags;
			br_port_flags_changed(p, old ^ p->flags);
		}
		rtnl_unlock();
		own6_addrs().clear();
		if (r.own)
			own6_addrs().push_back({BR6, br});
		sent_frames().clear();
		struct sk_buff *skb = frame_of(e(0), bytes{0x33, 0x33, 0xff, 0, 0, 5}, R_MAC, 0x86dd,
					       nd_payload(0xa, r.src, r.dst, r.type, r.nd_flags, r.target, r.opts));
		EXPECT_EQ(nd(skb, port_of(e(0)), 0), r.marked);
		if (!r.na.empty()) {
			ASSERT_EQ(sent_frames()[e(0)].size(), 1u);
			EXPECT_EQ(sent_frames()[e(0)][0].data, r.na);
		}
		EXPECT_EQ(total_sent(), r.na.empty() ? 0u : 1u);
	}
}

TEST_F(br_neigh_suppress, advertisement_carries_the_entrys_router_flag)
{
	neighbour(&nd_table, &H6, br, NEIGH_UPDATE_F_OVERRIDE_ISROUTER | NEIGH_UPDATE_F_ISROUTER);
	flags(e(1), BR_NEIGH_SUPPRESS);
	struct sk_buff *skb =
		frame_of(e(0), bytes{0x33, 0x33, 0xff, 0, 0, 5}, R_MAC, 0x86dd, nd_payload(0, R6, H6, 135, 0, H6, {}));
	EXPECT_TRUE(nd(skb, port_of(e(0)), 0));
	ASSERT_EQ(sent_frames()[e(0)].size(), 1u);
	EXPECT_EQ(sent_frames()[e(0)][0].data, expected_na(R_MAC, 0, true));
}

TEST_F(br_neigh_suppress, messages_other_than_solicitations_and_advertisements_are_not_examined)
{
	struct {
		const char *name;
		u8 type, code;
		size_t cut;
	} rows[] = {
		{"echo request", 128, 0, 0},
		{"code not zero", 135, 1, 0},
		{"message cut short", 135, 0, 10},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.name);
		bytes p = nd_payload(0, R6, H6, r.type, 0, H6, {});
		p[41] = r.code;
		p.resize(p.size() - r.cut);
		struct sk_buff *skb = frame_of(e(0), R_MAC, R_MAC, 0x86dd, p);
		u8 buf[24];
		EXPECT_EQ(br_nd_message(skb, buf), nullptr);
		kfree_skb(skb);
	}
}

TEST_F(br_neigh_suppress, options_past_the_linear_area_are_copied_not_overrun)
{
	// The source option sits in a page fragment: the reply still goes to the address it names.
	flags(e(1), BR_NEIGH_SUPPRESS);
	bytes lin = nd_payload(0, R6, H6, 135, 0, H6, {});
	lin[5] = 32;
	struct sk_buff *skb = frame_of(e(0), bytes{0x33, 0x33, 0xff, 0, 0, 5}, R_MAC, 0x86dd, lin);
	bytes opt = cat({{1, 1}, R_OPT_MAC});
	struct page *pg = alloc_page(GFP_KERNEL);
	ASSERT_TRUE(pg);
	memcpy(page_address(pg), opt.data(), opt.size());
	skb_add_rx_frag(skb, 0, pg, 0, (int)opt.size(), PAGE_SIZE);
	ASSERT_EQ(skb_headlen(skb), 64u);
	EXPECT_TRUE(nd(skb, port_of(e(0)), 0));
	ASSERT_EQ(sent_frames()[e(0)].size(), 1u);
	EXPECT_EQ(sent_frames()[e(0)][0].data, expected_na(R_OPT_MAC, 0, false));
}

TEST_F(br_neigh_suppress, replies_in_the_pvid_leave_untagged_and_in_other_vlans_tagged)
{
	// VLAN 10 tagged on every port, 1 the untagged pvid; VLAN devices for both over the bridge.
	rtnl_lock();
	for (unsigned int i = 0; i < 3; i++) {
		bool changed;
		ASSERT_EQ(br_vlan_port_add(port_of(e(i)), 10, 0, &changed, nullptr), 0);
	}
	ASSERT_EQ(br_vlan_filtering_set(b(), 1, nullptr), 0);
	rtnl_unlock();
	struct net_device *v1 = vlan_over_bridge(1), *v10 = vlan_over_bridge(10);
	learn_host(1, v1);
	learn_host(10, v10);
	flags(e(1), BR_NEIGH_SUPPRESS);
	sent_frames().clear();

	for (u16 vid : {1, 10}) {
		SCOPED_TRACE(vid);
		sent_frames().clear();
		EXPECT_TRUE(arp(frame_of(e(0), br_bcast, R_MAC, 0x0806, arp_payload(1, R_MAC, R_IP, H_IP), vid),
				port_of(e(0)), vid));
		EXPECT_TRUE(nd(frame_of(e(0), bytes{0x33, 0x33, 0xff, 0, 0, 5}, R_MAC, 0x86dd,
					nd_payload(0, R6, H6, 135, 0, H6, {}), vid),
			       port_of(e(0)), vid));
		// The port inserts the tag itself: on the wire it follows the addresses.
		auto wire = [&](bytes f) {
			if (vid != 1)
				f.insert(f.begin() + 12, {0x81, 0x00, 0x00, 0x0a});
			return f;
		};
		auto &out = sent_frames()[e(0)];
		ASSERT_EQ(out.size(), 2u);
		EXPECT_EQ(out[0].data, wire(expected_arp_reply()));
		EXPECT_EQ(out[1].data, wire(expected_na(R_MAC, 0, false)));
	}
	// A VLAN without a device of its own has nobody to answer for it.
	rtnl_lock();
	for (unsigned int i = 0; i < 3; i++) {
		bool changed;
		ASSERT_EQ(br_vlan_port_add(port_of(e(i)), 20, 0, &changed, nullptr), 0);
	}
	rtnl_unlock();
	learn_host(20);
	sent_frames().clear();
	EXPECT_FALSE(arp(frame_of(e(0), br_bcast, R_MAC, 0x0806, arp_payload(1, R_MAC, R_IP, H_IP), 20), port_of(e(0)),
			 20));
	EXPECT_EQ(total_sent(), 0u);
}

TEST_F(br_neigh_suppress, per_vlan_suppression_follows_the_vlan_entry)
{
	rtnl_lock();
	bool changed;
	ASSERT_EQ(br_vlan_port_add(port_of(e(1)), 10, 0, &changed, nullptr), 0);
	rtnl_unlock();
	struct net_bridge_port *p = port_of(e(1));
	flags(e(1), BR_PORT_NEIGH_VLAN_SUPPRESS);
	EXPECT_TRUE(br_opt_get(b(), BR_OPTION_NEIGH_SUPPRESS_ENABLED));
	rcu_read_lock();
	EXPECT_FALSE(br_neigh_suppress_on(p, 10));
	br_vlan_find(p->vlgrp, 10)->private_flags |= VLPRIV_NEIGH_SUPPRESS;
	EXPECT_TRUE(br_neigh_suppress_on(p, 10));
	// No such VLAN on the port; vid 0 asks the port's own flag.
	EXPECT_FALSE(br_neigh_suppress_on(p, 20));
	EXPECT_FALSE(br_neigh_suppress_on(p, 0));
	EXPECT_FALSE(br_neigh_suppress_on(nullptr, 10));
	rcu_read_unlock();
	// The bridge-wide bit clears once no port asks for suppression.
	rtnl_lock();
	p->flags &= ~BR_PORT_NEIGH_VLAN_SUPPRESS;
	br_port_flags_changed(p, BR_PORT_NEIGH_VLAN_SUPPRESS);
	rtnl_unlock();
	EXPECT_FALSE(br_opt_get(b(), BR_OPTION_NEIGH_SUPPRESS_ENABLED));
}

} // namespace
