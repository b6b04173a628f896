// ARP on two recording Ethernet devices: which received requests are
// answered and how, what the table learns, the probes of an entry that
// does not resolve, the ioctls and /proc/net/arp.
#include <algorithm>
#include <vector>
#include <string>

#include "two_eth_env.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "fs/proc/proc_env.h"
#include <net/arp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/dst_metadata.h>
#include <net/inetpeer.h>
#include <net/drop_reasons.h>
#include <net/snmp.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/uaccess.h>

namespace {
std::vector<enum skb_drop_reason> drops;

// The tunnel metadata each transmitted packet carried.
struct sent_tunnel {
	bool present = false;
	u64 tun_id = 0;
	__be32 dst = 0;
	u8 mode = 0, options_len = 0, option0 = 0;
};
std::vector<sent_tunnel> sent;
} // namespace

// Transmissions are observed on their way to the device.
extern "C" int __real__Z16__dev_queue_xmitP7sk_buffP10net_device(struct sk_buff *skb, struct net_device *sb_dev);
extern "C" int __wrap__Z16__dev_queue_xmitP7sk_buffP10net_device(struct sk_buff *skb, struct net_device *sb_dev)
{
	sent_tunnel t;
	const struct ip_tunnel_info *info = skb_tunnel_info(skb);
	if (info) {
		t.present = true;
		t.tun_id = info->key.tun_id;
		t.dst = info->key.u.ipv4.dst;
		t.mode = info->mode;
		t.options_len = info->options_len;
		if (info->options_len)
			t.option0 = *(const u8 *)ip_tunnel_info_opts(info);
	}
	sent.push_back(t);
	return __real__Z16__dev_queue_xmitP7sk_buffP10net_device(skb, sb_dev);
}

// Drop reasons are observed on their way to the real free.
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}

namespace {

constexpr __be32 E0 = EA;
constexpr __be32 E1 = EB;
constexpr __be32 PEER = kfib_addr(10, 0, 0, 9);
const u8 PEER_HW[6] = {0x02, 0xaa, 0, 0, 0, 9};
const u8 BCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct arp_frame {
	std::vector<u8> eth_dst;
	u16 op;
	std::vector<u8> sha, tha;
	__be32 sip, tip;
};

arp_frame parse(const std::vector<u8> &f)
{
	arp_frame a;
	EXPECT_EQ(f.size(), 14u + 28u);
	EXPECT_EQ(arp_get16(&f[12]), 0x0806);
	const u8 *p = &f[14];
	EXPECT_EQ(arp_get16(p), 1);
	EXPECT_EQ(arp_get16(p + 2), 0x0800);
	a.eth_dst.assign(f.begin(), f.begin() + 6);
	a.op = arp_get16(p + 6);
	a.sha.assign(p + 8, p + 14);
	memcpy(&a.sip, p + 14, 4);
	a.tha.assign(p + 18, p + 24);
	memcpy(&a.tip, p + 24, 4);
	return a;
}

std::vector<u8> hw(const u8 *a) { return std::vector<u8>(a, a + 6); }

struct arp_test : two_eth_env {
	// Entries the test holds, released here whatever the outcome: the
	// devices' unregistering would wait for them for ever.
	std::vector<struct neighbour *> held;

	void SetUp() override
	{
		two_eth_env::SetUp();
		drops.clear();
		sent.clear();
	}
	void TearDown() override
	{
		for (struct neighbour *n : held)
			neigh_release(n);
		held.clear();
		two_eth_env::TearDown();
	}
	// A new entry for ip on dev, held until the test ends.
	struct neighbour *hold(__be32 ip, struct net_device *dev)
	{
		struct neighbour *n = __neigh_create(&arp_tbl, &ip, dev, true);
		if (!IS_ERR(n))
			held.push_back(n);
		return n;
	}
	// Gives back an entry hold() took before the test ends.
	void release(struct neighbour *n)
	{
		held.erase(std::find(held.begin(), held.end(), n));
		neigh_release(n);
	}

	// A received ARP packet, as the packet path hands it over.
	void rx(struct net_device *dev, u16 op, const u8 *sha, __be32 sip, const u8 *tha, __be32 tip,
		u8 pkt_type = PKT_TYPE_BROADCAST, struct dst_entry *dst = nullptr)
	{
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		ASSERT_TRUE(skb);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put(skb, 28);
		arp_put16(p, 1);
		arp_put16(p + 2, 0x0800);
		p[4] = 6;
		p[5] = 4;
		arp_put16(p + 6, op);
		memcpy(p + 8, sha, 6);
		memcpy(p + 14, &sip, 4);
		if (tha)
			memcpy(p + 18, tha, 6);
		else
			memset(p + 18, 0, 6);
		memcpy(p + 24, &tip, 4);
		skb->dev = dev;
		skb->protocol = htons(0x0806);
		skb->pkt_type = pkt_type;
		if (dst)
			skb_dst_set(skb, dst);
		rcu_read_lock();
		arp_rcv(skb, dev, nullptr, dev);
		rcu_read_unlock();
	}

	void request(struct net_device *dev, __be32 sip, __be32 tip, const u8 *sha = PEER_HW)
	{
		rx(dev, ARP_OP_REQUEST, sha, sip, nullptr, tip);
	}

	struct neighbour *entry(__be32 ip, struct net_device *dev)
	{
		struct neighbour *n = neigh_lookup(&arp_tbl, &ip, dev);
		if (n)
			neigh_release(n);
		return n;
	}
};

TEST_F(arp_test, probe_from_zero_is_answered_to_the_prober_and_not_learned)
{
	request(e0->dev, 0, E0);
	ASSERT_EQ(e0->frames.size(), 1u);
	arp_frame a = parse(e0->frames[0]);
	EXPECT_EQ(a.op, ARP_OP_REPLY);
	EXPECT_EQ(a.eth_dst, hw(PEER_HW));
	EXPECT_EQ(a.sip, E0);
	EXPECT_EQ(a.sha, std::vector<u8>(e0->dev->dev_addr, e0->dev->dev_addr + 6));
	EXPECT_EQ(a.tip, 0u);
	EXPECT_EQ(a.tha, hw(PEER_HW));
	EXPECT_EQ(entry(0, e0->dev), nullptr);
	EXPECT_EQ(entry(PEER, e0->dev), nullptr);
}

TEST_F(arp_test, request_for_a_local_address_is_answered_and_the_sender_learned_stale)
{
	request(e0->dev, PEER, E0);
	ASSERT_EQ(e0->frames.size(), 1u);
	arp_frame a = parse(e0->frames[0]);
	EXPECT_EQ(a.op, ARP_OP_REPLY);
	EXPECT_EQ(a.eth_dst, hw(PEER_HW));
	EXPECT_EQ(a.sip, E0);
	EXPECT_EQ(a.tip, PEER);
	EXPECT_EQ(a.tha, hw(PEER_HW));
	struct neighbour *n = entry(PEER, e0->dev);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->state, NUD_STALE);
	EXPECT_EQ(memcmp(n->ha, PEER_HW, 6), 0);
}

// A request that came through a tunnel: the reply goes back through it, the
// addresses swapped; replies to plain requests carry nothing.
TEST_F(arp_test, tunnelled_request_is_answered_with_the_reverse_metadata)
{
	const __be32 outer_src = kfib_addr(192, 0, 2, 1), outer_dst = kfib_addr(192, 0, 2, 2);
	struct metadata_dst *md = metadata_dst_alloc(4, METADATA_IP_TUNNEL, GFP_KERNEL);
	ASSERT_TRUE(md);
	md->u.tun_info.key.tun_id = 42;
	md->u.tun_info.key.u.ipv4.src = outer_src;
	md->u.tun_info.key.u.ipv4.dst = outer_dst;
	md->u.tun_info.options_len = 4;
	memset((u8 *)(&md->u.tun_info + 1), 0x5a, 4);

	// The probe path answers too, through the same reply metadata.
	for (__be32 sip : {PEER, (__be32)0}) {
		SCOPED_TRACE(sip);
		sent.clear();
		e0->frames.clear();
		ASSERT_TRUE(dst_hold_live(&md->dst));
		rx(e0->dev, ARP_OP_REQUEST, PEER_HW, sip, nullptr, E0, PKT_TYPE_BROADCAST, &md->dst);
		ASSERT_EQ(e0->frames.size(), 1u);
		ASSERT_EQ(parse(e0->frames[0]).op, ARP_OP_REPLY);
		ASSERT_EQ(sent.size(), 1u);
		EXPECT_TRUE(sent[0].present);
		EXPECT_EQ(sent[0].tun_id, 42u);
		EXPECT_EQ(sent[0].dst, outer_src) << "the reply is sent to the request's outer source";
		EXPECT_EQ(sent[0].mode, IP_TUNNEL_INFO_TX);
		EXPECT_EQ(sent[0].options_len, 4u);
		EXPECT_EQ(sent[0].option0, 0x5a);
	}
	// Only the caller's reference is left: the packet's and the reply's are gone.
	rcu_test_end_grace_period();
	EXPECT_EQ(rcuref_read(&md->dst.refcnt), 1u);
	dst_release(&md->dst);

	sent.clear();
	request(e0->dev, PEER, E0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_FALSE(sent[0].present);
}

TEST_F(arp_test, arp_ignore_levels)
{
	struct {
		int level;
		__be32 tip;
		bool answered;
	} cases[] = {
		{0, E1, true},	// another interface's address
		{1, E1, false}, // only addresses of the receiving device
		{1, E0, true},
		{2, E0, true},
		{5, E1, true},	// 4 to 7 answer
		{8, E0, false}, // never
		{9, E1, true},
	};
	for (auto &c : cases) {
		rtnl_lock();
		conf(e0->dev, IN4CONF_ARP_IGNORE, c.level);
		rtnl_unlock();
		e0->frames.clear();
		request(e0->dev, PEER, c.tip);
		EXPECT_EQ(e0->frames.size(), c.answered ? 1u : 0u) << "arp_ignore " << c.level;
	}
	EXPECT_TRUE(e1->frames.empty());
}

TEST_F(arp_test, arp_filter_keeps_quiet_when_the_reply_would_leave_elsewhere)
{
	rtnl_lock();
	conf(e0->dev, IN4CONF_ARPFILTER, 1);
	rtnl_unlock();
	// The asker lies behind the other device: the reply would not leave through e0.
	u64 before = snmp_read(&init_net.ipv4.mib.ext[(int)ext_mib::ArpFilter]);
	request(e0->dev, kfib_addr(10, 1, 0, 7), E0);
	EXPECT_TRUE(e0->frames.empty());
	EXPECT_EQ(snmp_read(&init_net.ipv4.mib.ext[(int)ext_mib::ArpFilter]), before + 1);
	EXPECT_TRUE(e1->frames.empty());
	// One on e0's own subnet is answered.
	request(e0->dev, PEER, E0);
	EXPECT_EQ(e0->frames.size(), 1u);
}

TEST_F(arp_test, gratuitous_requests_and_quick_replies)
{
	const u8 hw_b[6] = {0x02, 0xbb, 0, 0, 0, 9};
	const u8 hw_c[6] = {0x02, 0xcc, 0, 0, 0, 9};
	const u8 hw_d[6] = {0x02, 0xdd, 0, 0, 0, 9};

	// arp_accept 0: a gratuitous request creates nothing.
	request(e0->dev, PEER, PEER, hw_b);
	EXPECT_EQ(entry(PEER, e0->dev), nullptr);

	request(e0->dev, PEER, E0);
	struct neighbour *n = entry(PEER, e0->dev);
	ASSERT_NE(n, nullptr);
	// Within the lock time a gratuitous request still overrides.
	request(e0->dev, PEER, PEER, hw_b);
	EXPECT_EQ(memcmp(n->ha, hw_b, 6), 0);

	// Two replies: the first wins once the lock time is over, the second within it is ignored.
	ktest_tick(101);
	rx(e0->dev, ARP_OP_REPLY, hw_c, PEER, e0->dev->dev_addr, E0, PKT_TYPE_HOST);
	EXPECT_EQ(memcmp(n->ha, hw_c, 6), 0);
	EXPECT_EQ(n->state, NUD_REACHABLE);
	rx(e0->dev, ARP_OP_REPLY, hw_d, PEER, e0->dev->dev_addr, E0, PKT_TYPE_HOST);
	EXPECT_EQ(memcmp(n->ha, hw_c, 6), 0);
}

TEST_F(arp_test, drop_gratuitous_arp_leaves_a_known_entry_as_it_was)
{
	const u8 hw_b[6] = {0x02, 0xbb, 0, 0, 0, 9};
	const u8 hw_c[6] = {0x02, 0xcc, 0, 0, 0, 9};
	request(e0->dev, PEER, E0);
	struct neighbour *n = entry(PEER, e0->dev);
	ASSERT_NE(n, nullptr);
	request(e0->dev, PEER, PEER, hw_b);
	EXPECT_EQ(memcmp(n->ha, hw_b, 6), 0) << "by default a gratuitous request updates the entry";
	rtnl_lock();
	conf(e0->dev, IN4CONF_DROP_GRATUITOUS_ARP, 1);
	rtnl_unlock();
	drops.clear();
	request(e0->dev, PEER, PEER, hw_c);
	EXPECT_EQ(memcmp(n->ha, hw_b, 6), 0);
	EXPECT_EQ(drops, (std::vector<enum skb_drop_reason>{DROP_REASON_NOT_SPECIFIED}));
	// A request for another address is still heard.
	request(e0->dev, PEER, E0, hw_c);
	EXPECT_EQ(memcmp(n->ha, hw_c, 6), 0);
}

// Proxy ARP for a host behind the other device, by the devices' medium ids: 0 answers always,
// -1 never, others only for another medium.
TEST_F(arp_test, proxy_arp_answers_by_medium_id)
{
	const __be32 behind = kfib_addr(10, 1, 0, 20);
	struct {
		int proxy, in_medium, out_medium;
		bool answered;
	} cases[] = {
		{0, 0, 0, false}, {1, 0, 0, true}, {1, 1, 1, false}, {1, 1, 2, true}, {1, 1, -1, false}, {1, -1, 2, false},
	};
	for (auto &c : cases) {
		rtnl_lock();
		conf(e0->dev, IN4CONF_FORWARDING, 1);
		conf(e0->dev, IN4CONF_PROXY_ARP, c.proxy);
		conf(e0->dev, IN4CONF_MEDIUM_ID, c.in_medium);
		conf(e1->dev, IN4CONF_MEDIUM_ID, c.out_medium);
		rtnl_unlock();
		e0->frames.clear();
		rx(e0->dev, ARP_OP_REQUEST, PEER_HW, PEER, nullptr, behind, PKT_TYPE_HOST);
		EXPECT_EQ(e0->frames.size(), c.answered ? 1u : 0u)
			<< "proxy " << c.proxy << ", media " << c.in_medium << "/" << c.out_medium;
		if (c.answered && !e0->frames.empty())
			EXPECT_EQ(parse(e0->frames[0]).sip, behind);
	}
}

// A host on the receiving device's own link is answered for only with private-VLAN proxy ARP.
TEST_F(arp_test, proxy_arp_pvlan_answers_for_a_neighbour_on_the_same_link)
{
	const __be32 neighbour = kfib_addr(10, 0, 0, 20);
	for (int pvlan : {0, 1}) {
		rtnl_lock();
		conf(e0->dev, IN4CONF_FORWARDING, 1);
		conf(e0->dev, IN4CONF_PROXY_ARP_PVLAN, pvlan);
		rtnl_unlock();
		e0->frames.clear();
		rx(e0->dev, ARP_OP_REQUEST, PEER_HW, PEER, nullptr, neighbour, PKT_TYPE_HOST);
		EXPECT_EQ(e0->frames.size(), pvlan ? 1u : 0u) << pvlan;
	}
}

// The source of a probe: the waiting packet's (when local, at 0; when also on the target's subnet,
// at 1), or the best address for the target (at 2, and whenever the others do not apply).
TEST_F(arp_test, arp_announce_chooses_the_probe_source)
{
	struct {
		int level;
		__be32 waiting, sip;
	} cases[] = {
		{0, E1, E1},
		{1, E1, E0},
		{1, kfib_addr(10, 0, 0, 1), E0},
		{2, E1, E0},
	};
	__be32 target = kfib_addr(10, 0, 0, 90);
	for (auto &c : cases) {
		SCOPED_TRACE(c.level);
		rtnl_lock();
		conf(e0->dev, IN4CONF_ARP_ANNOUNCE, c.level);
		rtnl_unlock();
		e0->frames.clear();
		struct neighbour *n = hold(target, e0->dev);
		ASSERT_FALSE(IS_ERR(n));
		struct sk_buff *skb = neigh_eth_packet(e0, 42);
		memcpy(skb_network_header(skb) + 12, &c.waiting, 4);
		ASSERT_EQ(neigh_event_send(n, skb), 1);
		ASSERT_FALSE(e0->frames.empty());
		EXPECT_EQ(parse(e0->frames[0]).sip, c.sip);
		for (int i = 0; i < 400 && n->state != NUD_FAILED; i++)
			ktest_tick(1);
		release(n);
		rtnl_lock();
		neigh_ifdown(&arp_tbl, e0->dev);
		rtnl_unlock();
		target = htonl(ntohl(target) + 1);
	}
}

// Losing the carrier flushes the device's entries unless arp_evict_nocarrier is off.
TEST_F(arp_test, carrier_loss_evicts_entries_unless_switched_off)
{
	request(e0->dev, PEER, E0);
	ASSERT_NE(entry(PEER, e0->dev), nullptr);
	struct dev_notifier_change_info info = {};
	info.info.dev = e0->dev;
	rtnl_lock();
	set_bit(STATE_NOCARRIER, &e0->dev->state_bits);
	conf(e0->dev, IN4CONF_ARP_EVICT_NOCARRIER, 0);
	netdev_notify_info(NETDEV_CHANGE, &info.info);
	rtnl_unlock();
	EXPECT_NE(entry(PEER, e0->dev), nullptr) << "kept while the device does not evict";
	rtnl_lock();
	conf(e0->dev, IN4CONF_ARP_EVICT_NOCARRIER, 1);
	netdev_notify_info(NETDEV_CHANGE, &info.info);
	clear_bit(STATE_NOCARRIER, &e0->dev->state_bits);
	rtnl_unlock();
	EXPECT_EQ(entry(PEER, e0->dev), nullptr);
}

TEST_F(arp_test, broadcast_reply_is_stale_unicast_reply_reachable)
{
	rtnl_lock();
	conf(e0->dev, IN4CONF_ARP_ACCEPT, 1);
	rtnl_unlock();
	rx(e0->dev, ARP_OP_REPLY, PEER_HW, PEER, e0->dev->dev_addr, E0, PKT_TYPE_BROADCAST);
	struct neighbour *n = entry(PEER, e0->dev);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->state, NUD_STALE);
	const __be32 other = kfib_addr(10, 0, 0, 10);
	rx(e0->dev, ARP_OP_REPLY, PEER_HW, other, e0->dev->dev_addr, E0, PKT_TYPE_HOST);
	n = entry(other, e0->dev);
	ASSERT_NE(n, nullptr);
	EXPECT_EQ(n->state, NUD_REACHABLE);
}

TEST_F(arp_test, loopback_and_multicast_targets_are_dropped)
{
	request(e0->dev, PEER, kfib_addr(127, 0, 0, 1));
	request(e0->dev, PEER, kfib_addr(224, 0, 0, 5));
	EXPECT_TRUE(e0->frames.empty());
	EXPECT_EQ(entry(PEER, e0->dev), nullptr);
	// Both dropped, not consumed.
	EXPECT_EQ(drops, (std::vector<enum skb_drop_reason>{DROP_REASON_NOT_SPECIFIED, DROP_REASON_NOT_SPECIFIED}));
	// A header the device cannot have is dropped too.
	rx(e0->dev, 3, PEER_HW, PEER, nullptr, E0);
	EXPECT_TRUE(e0->frames.empty());
}

TEST_F(arp_test, unresolved_entry_broadcasts_then_fails_and_frees_the_packet)
{
	const __be32 target = kfib_addr(10, 0, 0, 77);
	struct neighbour *n = hold(target, e0->dev);
	ASSERT_FALSE(IS_ERR(n));
	struct sk_buff *skb = neigh_eth_packet(e0, 42);
	// The waiting packet's source, which the request takes.
	memcpy(skb_network_header(skb) + 12, &E0, 4);
	ASSERT_EQ(neigh_event_send(n, skb), 1);
	for (int i = 0; i < 400 && n->state != NUD_FAILED; i++)
		ktest_tick(1);
	EXPECT_EQ(n->state, NUD_FAILED);
	ASSERT_EQ(e0->frames.size(), 3u);
	for (auto &f : e0->frames) {
		arp_frame a = parse(f);
		EXPECT_EQ(a.op, ARP_OP_REQUEST);
		EXPECT_EQ(a.eth_dst, hw(BCAST));
		EXPECT_EQ(a.sip, E0);
		EXPECT_EQ(a.tip, target);
	}
	EXPECT_NE(std::find(drops.begin(), drops.end(), DROP_REASON_NEIGH_FAILED), drops.end());
}

TEST_F(arp_test, known_entry_probes_unicast_first)
{
	const __be32 target = kfib_addr(10, 0, 0, 78);
	struct neighbour *n = hold(target, e0->dev);
	ASSERT_FALSE(IS_ERR(n));
	ASSERT_EQ(neigh_update(n, PEER_HW, NUD_STALE, NEIGH_UPDATE_F_OVERRIDE, 0), 0);
	ASSERT_EQ(neigh_event_send(n, nullptr), 0);
	for (int i = 0; i < 1000 && n->state != NUD_FAILED; i++)
		ktest_tick(1);
	ASSERT_EQ(e0->frames.size(), 3u);
	for (auto &f : e0->frames)
		EXPECT_EQ(parse(f).eth_dst, hw(PEER_HW));
}

/* ---- Ioctls and the file ---- */

struct arpreq req_for(__be32 ip, const char *dev, u32 flags = 0)
{
	struct arpreq r = {};
	r.arp_pa.sa_family = 2;
	arp_sa_set_addr(&r.arp_pa, ip);
	r.arp_flags = flags;
	if (dev)
		strscpy(r.arp_dev, dev, IFNAMSIZ);
	return r;
}

int ioctl(unsigned int cmd, struct arpreq *r)
{
	host_user_reset();
	allow_user_access();
	memcpy((void *)HOST_USER_START, r, sizeof(*r));
	prevent_user_access();
	int err = arp_ioctl(&init_net, cmd, (void __user *)HOST_USER_START);
	allow_user_access();
	memcpy(r, (void *)HOST_USER_START, sizeof(*r));
	prevent_user_access();
	return err;
}

std::string read_arp_file()
{
	struct vfsmount *mnt = proc_test_mount();
	EXPECT_FALSE(IS_ERR(mnt));
	std::string text;
	struct task_struct *t = ktest_task_create("reader", [&] {
		struct file *f = proc_test_open(mnt, "net/arp", O_RDONLY);
		if (IS_ERR(f))
			return;
		loff_t pos = 0;
		ssize_t n;
		// Sequence files are read into the user range, 100 bytes a read to cross records.
		while ((n = vfs_read(f, (char __user *)HOST_USER_START, 100, &pos)) > 0) {
			allow_user_access();
			text.append((const char *)HOST_USER_START, (size_t)n);
			prevent_user_access();
		}
		proc_test_close(f);
	});
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	proc_test_umount(mnt);
	return text;
}

TEST_F(arp_test, ioctl_errors)
{
	struct arpreq r = req_for(PEER, "arpe0");
	EXPECT_EQ(ioctl(SIOCGARP, &r), -ENXIO);
	r = req_for(PEER, nullptr);
	EXPECT_EQ(ioctl(SIOCGARP, &r), -ENODEV);
	r = req_for(PEER, "nosuchdev");
	EXPECT_EQ(ioctl(SIOCGARP, &r), -ENODEV);
	r = req_for(PEER, "arpe0");
	r.arp_pa.sa_family = 10;
	EXPECT_EQ(ioctl(SIOCGARP, &r), -EPFNOSUPPORT);
	EXPECT_EQ(ioctl(0x8956, &r), -EINVAL);
	// A netmask only goes with a published entry, and then only all ones or none.
	r = req_for(PEER, "arpe0", ATF_NETMASK);
	EXPECT_EQ(ioctl(SIOCSARP, &r), -EINVAL);
	r = req_for(PEER, "arpe0", ATF_PUBL | ATF_NETMASK);
	arp_sa_set_addr(&r.arp_netmask, kfib_addr(255, 255, 0, 0));
	EXPECT_EQ(ioctl(SIOCSARP, &r), -EINVAL);
	// A complete entry of another hardware family.
	r = req_for(PEER, "arpe0", ATF_COM);
	r.arp_ha.sa_family = 3;
	EXPECT_EQ(ioctl(SIOCSARP, &r), -EINVAL);
	{
		as_user nobody(1000, 1000, 0);
		r = req_for(PEER, "arpe0", ATF_COM);
		EXPECT_EQ(ioctl(SIOCSARP, &r), -EPERM);
		EXPECT_EQ(ioctl(SIOCDARP, &r), -EPERM);
	}
}

TEST_F(arp_test, set_get_delete_and_the_file)
{
	struct arpreq r = req_for(PEER, "arpe0", ATF_PERM);
	memcpy(r.arp_ha.sa_data, PEER_HW, 6);
	ASSERT_EQ(ioctl(SIOCSARP, &r), 0);
	const __be32 other = kfib_addr(10, 0, 0, 10);
	r = req_for(other, nullptr, ATF_COM);
	r.arp_ha.sa_family = 1;
	memcpy(r.arp_ha.sa_data, PEER_HW, 6);
	ASSERT_EQ(ioctl(SIOCSARP, &r), 0) << "the device comes from the route";
	r = req_for(kfib_addr(10, 0, 0, 50), "arpe0", ATF_PUBL);
	ASSERT_EQ(ioctl(SIOCSARP, &r), 0);

	r = req_for(PEER, "arpe0");
	ASSERT_EQ(ioctl(SIOCGARP, &r), 0);
	EXPECT_EQ(r.arp_flags, (u32)(ATF_PERM | ATF_COM));
	EXPECT_EQ(r.arp_ha.sa_family, 1);
	EXPECT_EQ(memcmp(r.arp_ha.sa_data, PEER_HW, 6), 0);
	EXPECT_STREQ(r.arp_dev, "arpe0");

	std::string text = read_arp_file();
	EXPECT_EQ(text.substr(0, text.find('\n') + 1),
		  "IP address       HW type     Flags       HW address            Mask     Device\n");
	EXPECT_NE(text.find("10.0.0.9         0x1         0x6         02:aa:00:00:00:09     *        arpe0\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("10.0.0.10        0x1         0x2         02:aa:00:00:00:09     *        arpe0\n"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("10.0.0.50        0x1         0xc         00:00:00:00:00:00     *        arpe0\n"),
		  std::string::npos)
		<< text;

	r = req_for(PEER, "arpe0");
	EXPECT_EQ(ioctl(SIOCDARP, &r), 0);
	EXPECT_EQ(entry(PEER, e0->dev), nullptr);
	EXPECT_EQ(ioctl(SIOCDARP, &r), -ENXIO);
	r = req_for(kfib_addr(10, 0, 0, 50), "arpe0", ATF_PUBL);
	EXPECT_EQ(ioctl(SIOCDARP, &r), 0);
	// Netmask 0 switches proxy ARP for the device.
	r = req_for(kfib_addr(10, 0, 0, 0), "arpe0", ATF_PUBL | ATF_NETMASK);
	ASSERT_EQ(ioctl(SIOCSARP, &r), 0);
	EXPECT_EQ(IN_DEV_CONF_GET(__in_dev_get_rtnl(e0->dev), IN4CONF_PROXY_ARP), 1);
	EXPECT_EQ(ioctl(SIOCDARP, &r), 0);
	EXPECT_EQ(IN_DEV_CONF_GET(__in_dev_get_rtnl(e0->dev), IN4CONF_PROXY_ARP), 0);
}

TEST_F(arp_test, proxy_entry_answers_for_a_host_behind_another_device)
{
	rtnl_lock();
	conf(e0->dev, IN4CONF_FORWARDING, 1);
	rtnl_unlock();
	const __be32 behind = kfib_addr(10, 1, 0, 20);
	struct arpreq r = req_for(behind, "arpe0", ATF_PUBL);
	ASSERT_EQ(ioctl(SIOCSARP, &r), 0);
	// Addressed to this host: answered at once rather than after the proxy delay.
	rx(e0->dev, ARP_OP_REQUEST, PEER_HW, PEER, nullptr, behind, PKT_TYPE_HOST);
	ASSERT_EQ(e0->frames.size(), 1u);
	arp_frame a = parse(e0->frames[0]);
	EXPECT_EQ(a.op, ARP_OP_REPLY);
	EXPECT_EQ(a.sip, behind);
	// A broadcast one waits for the delay and is then answered.
	rx(e0->dev, ARP_OP_REQUEST, PEER_HW, PEER, nullptr, behind, PKT_TYPE_BROADCAST);
	EXPECT_EQ(e0->frames.size(), 1u);
	for (int i = 0; i < 100 && e0->frames.size() < 2; i++)
		ktest_tick(1);
	EXPECT_EQ(e0->frames.size(), 2u);
	r = req_for(behind, "arpe0", ATF_PUBL);
	EXPECT_EQ(ioctl(SIOCDARP, &r), 0);
}

} // namespace
