// Redirects of traffic-control programs on registered test devices: what
// the helpers record, and where skb_do_redirect and bpf_clone_redirect
// deliver the packet (another device's transmit or receive path, a
// tunnel device without a link-layer header, the peer of a paired device
// in another namespace), with the refusals that free the packet, the
// transmit recursion limit, and the cached-header neighbour output.
#include "rx_env.h"
#include "fs/proc/proc_env.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <net/bpf_redirect.h>
#include <net/filter_skb.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/pkt_cls.h>
#include <zelvo/filter.h>
#include <zelvo/user_namespace.h>

namespace {

using bytes = std::vector<u8>;

inline u64 P(const void *p) { return (u64)(unsigned long)p; }
// Helpers return their result as u64, so an error such as -EINVAL has to be turned back to signed
// before a test can compare it.
inline s64 S(u64 v) { return (s64)v; }

// What a transmit looked like at the moment it reached the driver. The bytes are copied out
// because the buffer is freed right after, so tests can check an entry long after the packet is
// gone.
struct sent {
	struct net_device *dev;
	bytes frame;
	bool redirected, from_ingress;
	s64 tstamp;
	u16 mac_len;
};
std::vector<sent> sent_log;

// Stands in for a driver's transmit: it takes over the packet, records it and frees it. That free
// runs the packet's destructor, so a frame built by frame() and delivered here raises freed just
// as a refused one does.
netdev_tx_t capture_xmit(struct sk_buff *skb, struct net_device *dev)
{
	sent_log.push_back({dev, skb_test_flat(skb), (bool)skb->redirected, (bool)skb->from_ingress, skb->tstamp,
			    skb->mac_len});
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops capture_ops = {.ndo_start_xmit = capture_xmit};

// The paired device's peer, whichever the test chose.
struct net_device *peer_of_pair;
// Ignores the device it is asked about, so a test changes the peer of a pair_ops device by
// assigning peer_of_pair before the redirect.
struct net_device *get_peer(struct net_device *) { return peer_of_pair; }
const struct net_device_ops pair_ops = {.ndo_start_xmit = capture_xmit, .ndo_get_peer_dev = get_peer};

// Raised by the destructor that frame() installs. Expected values in the tests are running totals
// since SetUp, covering both refused and transmitted frames.
int freed;
void count_free(struct sk_buff *) { freed++; }

void tunnel_setup(struct net_device *dev)
{
	// The common setup has to come first, since the type assigned after it replaces the one it
	// chose.
	rx_test_setup(dev);
	dev->type = 768;
}

void tstats_setup(struct net_device *dev)
{
	rx_test_setup(dev);
	// Gives the device per-CPU packet and byte counters, which the peer test reads back through
	// dev_get_stats.
	dev->pcpu_stat_type = STAT_TSTATS;
}

// Fixture whose tests share one pattern: build a packet with frame(), store a destination with
// target(), call skb_do_redirect, then look at sent_log, rx_log and freed. These logs,
// bpf_redirect_info and the transmit depth are globals, so SetUp and TearDown reset them between
// tests.
class filter_redirect : public rx_test {
protected:
	static void SetUpTestSuite()
	{
		proc_test_boot();
		rx_test::SetUpTestSuite();
	}
	void SetUp() override
	{
		rx_test::SetUp();
		sent_log.clear();
		freed = 0;
		peer_of_pair = nullptr;
		bpf_redirect_info = {};
	}
	void TearDown() override
	{
		rx_test::TearDown();
		// The devices point at the other namespace through nd_net, so they are unregistered and
		// freed before the reference to it is released.
		for (auto *dev : others) {
			unregister_netdev(dev);
			free_netdev(dev);
		}
		others.clear();
		if (other)
			net_release(other);
		other = nullptr;
		ktest_vfs_settle();
		// Tests raise this by hand; a depth left at 9 would make the redirects of the next test
		// fail.
		softnet_data.xmit_depth = 0;
	}
	// An Ethernet IPv4 frame from dev, data at the MAC header as the classifier holds it.
	static struct sk_buff *frame(struct net_device *dev, u16 type = 0x0800, unsigned int payload = 40)
	{
		// With the default payload of 40 this allocates 118 bytes: 48 of headroom, 54 of frame and
		// 16 spare at the tail.
		struct sk_buff *skb = alloc_skb(payload + 14 + 64, GFP_KERNEL);
		skb_reserve(skb, 48);
		u8 *p = (u8 *)skb_put(skb, 14 + payload);
		// The first destination byte is 2, whose lowest bit is clear, so the frame is unicast. The
		// type goes in high byte first: 0x0800 becomes 08 00.
		const u8 hdr[14] = {2, 0, 0, 0, 0, 0x77, 2, 0, 0, 0, 0, 0x99, (u8)(type >> 8), (u8)type};
		memcpy(p, hdr, 14);
		for (unsigned int i = 0; i < payload; i++)
			p[14 + i] = (u8)(0x40 + i);
		skb->protocol = cpu_to_be16(type);
		// Records the current data start as the MAC header. A later skb_pull of 14 moves data to
		// the network header but leaves this offset behind, which is how tests build a packet
		// already past its Ethernet header.
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, 14);
		skb->mac_len = 14;
		skb->dev = dev;
		skb->destructor = count_free;
		return skb;
	}
	// Creates and opens a device in a second namespace. The namespace is made on the first call
	// and reused by later ones; TearDown gives back both.
	struct net_device *in_other(const struct net_device_ops *ops)
	{
		if (!other) {
			// Creating a namespace is charged against this limit, so it is raised before
			// copy_net_ns is called.
			init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
			other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
			EXPECT_FALSE(IS_ERR(other));
		}
		struct net_device *dev = alloc_netdev_mqs(0, "peer%d", NAME_ENUM, tstats_setup, 1, 1);
		dev->device_ops = ops;
		// Set before registration, so that the device is registered in the other namespace and not
		// in the initial one.
		dev->nd_net = other;
		EXPECT_EQ(register_netdev(dev), 0);
		rtnl_lock();
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		rtnl_unlock();
		others.push_back(dev);
		return dev;
	}
	// Writes the record directly, as a helper would have left it, without the helper's flag
	// checks. skb_do_redirect uses the record up, so this is called again before each redirect.
	static void target(struct net_device *dev, u32 flags)
	{
		bpf_redirect_info.tgt_index = (u32)dev->ifindex;
		bpf_redirect_info.flags = flags;
	}
	struct net_namespace *other = nullptr;
	std::vector<struct net_device *> others;
};

} // namespace

TEST_F(filter_redirect, the_helpers_record_a_target_or_answer_shot)
{
	struct bpf_redirect_info &ri = bpf_redirect_info;
	struct {
		u64 (*fn)(u64, u64, u64, u64, u64);
		u64 flags;
		u64 verdict;
		// The value 0xdead here means that the helper must leave the record untouched.
		u32 recorded;
	} cases[] = {
		{bpf_redirect, 0, TC_ACT_REDIRECT, 0},
		{bpf_redirect, BPF_F_INGRESS, TC_ACT_REDIRECT, BPF_F_INGRESS},
		{bpf_redirect, 2, TC_ACT_SHOT, 0xdead},
		{bpf_redirect, 1ULL << 32, TC_ACT_SHOT, 0xdead},
		{bpf_redirect_peer, 0, TC_ACT_REDIRECT, BPF_F_PEER},
		{bpf_redirect_peer, BPF_F_INGRESS, TC_ACT_SHOT, 0xdead},
	};
	for (const auto &c : cases) {
		// Poisoning both fields tells a refused call from one that stored zero. Flag 1ULL << 32
		// shows why this matters: cut to 32 bits it would be 0 and look valid, yet the answer must
		// be a shot with 0xdead still in place.
		ri.tgt_index = 0xdead;
		ri.flags = 0xdead;
		EXPECT_EQ(c.fn(5, c.flags, 0, 0, 0), c.verdict) << c.flags;
		EXPECT_EQ(ri.flags, c.recorded) << c.flags;
		EXPECT_EQ(ri.tgt_index, c.recorded == 0xdead ? 0xdeadu : 5u) << c.flags;
	}

	struct bpf_redir_neigh nh = {AF_INET, {cpu_to_be32(0x0a000001)}};
	ri = {};
	EXPECT_EQ(bpf_redirect_neigh(3, P(&nh), 8, 0, 0), (u64)TC_ACT_SHOT) << "length 8";
	// One byte short of the 20 accepted below: the length has to match the structure exactly or be
	// 0.
	EXPECT_EQ(bpf_redirect_neigh(3, P(&nh), 19, 0, 0), (u64)TC_ACT_SHOT);
	EXPECT_EQ(bpf_redirect_neigh(3, 0, 0, 1, 0), (u64)TC_ACT_SHOT) << "flags";
	// The three refused calls left the cleared record as it was.
	EXPECT_EQ(ri.flags, 0u);
	EXPECT_EQ(bpf_redirect_neigh(3, 0, 0, 0, 0), (u64)TC_ACT_REDIRECT);
	EXPECT_EQ(ri.flags, BPF_F_NEIGH) << "length 0: a route lookup";
	EXPECT_EQ(bpf_redirect_neigh(4, P(&nh), 20, 0, 0), (u64)TC_ACT_REDIRECT);
	EXPECT_EQ(ri.flags, BPF_F_NEIGH | BPF_F_NEXTHOP);
	EXPECT_EQ(ri.tgt_index, 4u);
	EXPECT_EQ(ri.nh.nh_family, (u32)AF_INET);
	EXPECT_EQ(ri.nh.ipv4_nh, cpu_to_be32(0x0a000001));
}

TEST_F(filter_redirect, an_unknown_index_frees_the_packet)
{
	struct net_device *a = tst(true, &capture_ops);

	bpf_redirect_info.tgt_index = 0x7fff;
	EXPECT_EQ(skb_do_redirect(frame(a)), -EINVAL);
	EXPECT_EQ(freed, 1);
	EXPECT_EQ(bpf_redirect_info.tgt_index, 0u) << "the target is used up";
}

TEST_F(filter_redirect, egress_and_ingress_redirects_reach_the_target)
{
	struct net_device *a = tst(true, &capture_ops), *b = tst(true, &capture_ops);
	struct packet_type &pt = keep(rx_handler_of("h", 0x0800));
	add_pack(&pt);

	// The bytes are copied now because the redirect takes the packet over; skb must not be touched
	// after the call.
	struct sk_buff *skb = frame(a);
	bytes f = skb_test_flat(skb);
	// Without mono_delivery_time this counts as an arrival time, so the sent frame is expected to
	// carry 0.
	skb->tstamp = 99;
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(skb), 0);
	ASSERT_EQ(sent_log.size(), 1u);
	EXPECT_EQ(sent_log[0].dev, b);
	EXPECT_EQ(sent_log[0].frame, f);
	EXPECT_TRUE(sent_log[0].redirected);
	EXPECT_FALSE(sent_log[0].from_ingress);
	EXPECT_EQ(sent_log[0].tstamp, 0) << "an arrival time does not travel on";
	EXPECT_EQ(bpf_redirect_info.flags, 0u);

	// From ingress, with a delivery time, which stays.
	skb = frame(a);
	// Marks the packet as seen by a program at ingress; on the way out this shows up as
	// from_ingress.
	skb->tc_at_ingress = 1;
	skb->tstamp = 99;
	skb->mono_delivery_time = 1;
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(skb), 0);
	ASSERT_EQ(sent_log.size(), 2u);
	EXPECT_TRUE(sent_log[1].from_ingress);
	EXPECT_EQ(sent_log[1].tstamp, 99);

	// Into b's receive path: the protocol is read from the Ethernet header again.
	target(b, BPF_F_INGRESS);
	EXPECT_EQ(skb_do_redirect(frame(a)), 0);
	// Delivery is deferred to the softirq. The loop ends once the process queue is empty, which it
	// may be on entry, so the run after it guarantees at least one pass.
	for (int i = 0; i < 10 && !skb_queue_empty(&softnet_data.rx_process_queue); i++)
		softirq_run_now();
	softirq_run_now();
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].dev, b);
	EXPECT_EQ(sent_log.size(), 2u);

	// A receiving device that is down counts the drop.
	struct net_device *down = tst(false, &capture_ops);
	u64 dropped = rx_dropped(down);
	target(down, BPF_F_INGRESS);
	EXPECT_EQ(skb_do_redirect(frame(a)), NET_RX_DROP);
	EXPECT_EQ(rx_dropped(down) - dropped, 1u);
}

TEST_F(filter_redirect, the_header_path_needs_a_link_layer_header)
{
	struct net_device *a = tst(true, &capture_ops), *b = tst(true, &capture_ops);

	struct sk_buff *skb = frame(a);
	// Equal offsets describe a link-layer header of length zero.
	skb->mac_header = skb->network_header;
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(skb), -ERANGE);
	EXPECT_EQ(freed, 1);

	skb = frame(a);
	skb->mac_header = SKB_HEADER_UNSET;
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(skb), -ERANGE);

	skb = frame(a);
	// Here the header offsets stay valid and the length alone is the reason for the refusal.
	skb_trim(skb, 0);
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(skb), -ERANGE) << "empty";
	EXPECT_TRUE(sent_log.empty());
}

TEST_F(filter_redirect, a_tunnel_device_gets_the_packet_without_its_link_layer_header)
{
	struct net_device *a = tst(true, &capture_ops);
	struct net_device *tun = tst(true, &capture_ops, 1, tunnel_setup);

	// A packet whose network header is at the data start goes unchanged.
	struct sk_buff *skb = frame(a);
	// Leaves the 40 bytes from the network header on, which are expected to arrive unchanged.
	skb_pull(skb, 14);
	bytes f = skb_test_flat(skb);
	target(tun, 0);
	EXPECT_EQ(skb_do_redirect(skb), 0);
	ASSERT_EQ(sent_log.size(), 1u);
	EXPECT_EQ(sent_log[0].frame, f);
	EXPECT_EQ(sent_log[0].mac_len, 0);

	// An Ethernet header in front is stripped, and a complete sum loses it at egress.
	skb = frame(a);
	f = skb_test_flat(skb);
	skb->ip_summed = CSUM_COMPLETE;
	// The sum covers the 54 bytes from the MAC header on, matching where data points before the
	// redirect.
	skb->csum = __csum_partial(f.data(), (int)f.size(), 0);
	target(tun, 0);
	EXPECT_EQ(skb_do_redirect(skb), 0);
	ASSERT_EQ(sent_log.size(), 2u);
	EXPECT_EQ(sent_log[1].frame, bytes(f.begin() + 14, f.end()));

	// Nothing after the network header: refused.
	skb = frame(a, 0x0800, 0);
	target(tun, 0);
	EXPECT_EQ(skb_do_redirect(skb), -ERANGE);
	EXPECT_EQ(sent_log.size(), 2u);
}

TEST_F(filter_redirect, transmit_recursion_above_eight_is_refused)
{
	struct net_device *a = tst(true, &capture_ops), *b = tst(true, &capture_ops);
	KlogCapture log;

	// The limit is passed only above 8: a depth of 8 still transmits, 9 is refused.
	softnet_data.xmit_depth = 8;
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(frame(a)), 0);
	EXPECT_EQ(sent_log.size(), 1u);
	EXPECT_FALSE(log.contains("recursion limit"));

	softnet_data.xmit_depth = 9;
	target(b, 0);
	EXPECT_EQ(skb_do_redirect(frame(a)), -ENETDOWN);
	// One free comes from the frame sent at depth 8, the other from the refusal.
	EXPECT_EQ(freed, 2);
	EXPECT_EQ(sent_log.size(), 1u);
	EXPECT_TRUE(log.contains("bpf: recursion limit reached on datapath, buggy bpf program?")) << log.joined();
	// A refused transmit leaves the depth balanced, neither raised nor lowered.
	EXPECT_EQ(softnet_data.xmit_depth, 9);
	softnet_data.xmit_depth = 0;
}

TEST_F(filter_redirect, a_peer_redirect_enters_the_other_namespace_from_ingress_only)
{
	struct net_device *a = tst(true, &capture_ops);
	struct net_device *pair = tst(true, &pair_ops, 1, tstats_setup);
	struct net_device *peer = in_other(&capture_ops);
	struct net_device *plain = tst(true, &capture_ops);

	peer_of_pair = peer;
	// tc_at_ingress is clear in a fresh frame, so this is refused even though the peer is valid.
	struct sk_buff *skb = frame(a);
	target(pair, BPF_F_PEER);
	EXPECT_EQ(skb_do_redirect(skb), -EINVAL) << "at egress";
	EXPECT_EQ(freed, 1);

	struct {
		struct net_device *target, *peer;
	} refused[] = {
		{pair, plain},    // the same namespace
		{pair, nullptr},  // no peer
		{plain, plain},   // no peer operation
	};
	for (const auto &r : refused) {
		peer_of_pair = r.peer;
		skb = frame(a);
		skb->tc_at_ingress = 1;
		target(r.target, BPF_F_PEER);
		EXPECT_EQ(skb_do_redirect(skb), -EINVAL);
	}
	// One refusal at egress plus the three from the table.
	EXPECT_EQ(freed, 4);

	peer_of_pair = peer;
	rtnl_lock();
	dev_close(peer);
	rtnl_unlock();
	skb = frame(a);
	skb->tc_at_ingress = 1;
	target(pair, BPF_F_PEER);
	EXPECT_EQ(skb_do_redirect(skb), -EINVAL) << "a peer that is down";
	rtnl_lock();
	dev_open(peer, nullptr);
	rtnl_unlock();

	struct rtnl_link_stats64 before = {}, after = {};
	dev_get_stats(peer, &before);
	skb = frame(a);
	skb->tc_at_ingress = 1;
	skb->mark = 5;
	target(pair, BPF_F_PEER);
	// Unlike the refusals, this result leaves the packet with the caller: freed goes to 5 through
	// the peer that was down, and the test frees this packet itself at the end.
	EXPECT_EQ(skb_do_redirect(skb), -EAGAIN) << "receive again, now on the peer";
	EXPECT_EQ(freed, 5);
	EXPECT_EQ(skb->dev, peer);
	dev_get_stats(peer, &after);
	EXPECT_EQ(after.rx_packets - before.rx_packets, 1u);
	EXPECT_EQ(after.rx_bytes - before.rx_bytes, skb->len);
	kfree_skb(skb);
}

TEST_F(filter_redirect, the_neighbour_path_takes_unicast_ip_only)
{
	struct net_device *a = tst(true, &capture_ops), *b = tst(true, &capture_ops);

	target(b, BPF_F_NEIGH);
	EXPECT_EQ(skb_do_redirect(frame(a, 0x0806)), -ENOTSUPP) << "ARP";
	struct sk_buff *skb = frame(a);
	// The lowest bit of the first destination byte marks a group address; changing 0x02 to 0x01
	// sets it.
	skb->data[0] = 0x01;
	target(b, BPF_F_NEIGH);
	EXPECT_EQ(skb_do_redirect(skb), -ENOTSUPP) << "multicast destination";
	skb = frame(a);
	skb->mac_header = skb->network_header;
	target(b, BPF_F_NEIGH | BPF_F_NEXTHOP);
	EXPECT_EQ(skb_do_redirect(skb), -ENOTSUPP) << "no link-layer header";
	EXPECT_EQ(freed, 3);
	EXPECT_TRUE(sent_log.empty());
}

TEST_F(filter_redirect, a_next_hop_of_the_wrong_family_counts_a_transmit_error)
{
	struct net_device *a = tst(true, &capture_ops), *b = tst(true, &capture_ops);
	struct {
		u16 type;
		u32 family;
	} cases[] = {{0x0800, 99}, {0x86dd, AF_INET}};
	for (const auto &c : cases) {
		struct rtnl_link_stats64 before = {}, after = {};
		dev_get_stats(b, &before);
		target(b, BPF_F_NEIGH | BPF_F_NEXTHOP);
		bpf_redirect_info.nh.nh_family = c.family;
		// This path reports a drop as 1, not as a negative error, and still frees the packet.
		EXPECT_EQ(skb_do_redirect(frame(a, c.type)), 1) << c.type;
		dev_get_stats(b, &after);
		EXPECT_EQ(after.tx_errors - before.tx_errors, 1u) << c.type;
	}
	EXPECT_EQ(freed, 2);
	EXPECT_TRUE(sent_log.empty());

	// The recursion limit holds on the neighbour path too; its wrapper answers "dropped".
	KlogCapture log;
	softnet_data.xmit_depth = 9;
	target(b, BPF_F_NEIGH | BPF_F_NEXTHOP);
	bpf_redirect_info.nh.nh_family = AF_INET;
	EXPECT_EQ(skb_do_redirect(frame(a)), 1);
	EXPECT_EQ(freed, 3);
	softnet_data.xmit_depth = 0;
}

TEST_F(filter_redirect, the_cached_header_goes_in_front_when_there_is_room)
{
	// The second half provokes a warning on purpose, so it is announced beforehand.
	ktest_expect_warning("net/core/filter_redirect.cpp:");
	struct net_device *b = tst(true, &capture_ops);
	struct hh_cache hh = {};
	seqcount_init(&hh.hdr_seq);
	// The 14 header bytes sit at the end of a 16-byte block, after 2 bytes of padding. With the
	// block filled from 0xa0 to 0xaf, the frame must therefore start with 0xa2 and not 0xa0.
	hh.hdr_len = 14;
	for (int i = 0; i < 16; i++)
		hh.hdr_data[i] = (u8)(0xa0 + i);

	struct sk_buff *skb = frame(b);
	// Pulling the Ethernet header leaves 62 bytes of headroom, ample for the 16-byte block.
	skb_pull(skb, 14);
	bytes ip = skb_test_flat(skb);
	EXPECT_EQ(neigh_hh_output(&hh, skb), 0);
	ASSERT_EQ(sent_log.size(), 1u);
	bytes want(hh.hdr_data + 2, hh.hdr_data + 16);
	want.insert(want.end(), ip.begin(), ip.end());
	EXPECT_EQ(sent_log[0].frame, want);

	// 15 bytes of headroom are short of the 16-byte block.
	KlogCapture log;
	skb = alloc_skb(64, GFP_KERNEL);
	skb_reserve(skb, 15);
	skb_put(skb, 20);
	skb->dev = b;
	skb->destructor = count_free;
	EXPECT_EQ(neigh_hh_output(&hh, skb), 1);
	// The first packet was freed after its transmit, this one by the refusal.
	EXPECT_EQ(freed, 2);
	EXPECT_EQ(sent_log.size(), 1u);
}

TEST_F(filter_redirect, clone_redirect_sends_a_copy_and_leaves_the_packet_with_the_program)
{
	struct net_device *a = tst(true, &capture_ops), *b = tst(true, &capture_ops);
	struct sk_buff *skb = frame(a);
	bytes f = skb_test_flat(skb);

	// Both refusals must leave the packet alone, since the same skb is used for the successful
	// call next.
	EXPECT_EQ(S(bpf_clone_redirect(P(skb), (u64)b->ifindex, 2, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_clone_redirect(P(skb), 0x7fff, 0, 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_clone_redirect(P(skb), (u64)b->ifindex, 0, 0, 0)), 0);
	ASSERT_EQ(sent_log.size(), 1u);
	EXPECT_EQ(sent_log[0].dev, b);
	EXPECT_EQ(sent_log[0].frame, f);
	// The transmit routine has freed the copy by now, so a count of 0 also shows that the copy did
	// not carry the destructor.
	EXPECT_EQ(freed, 0) << "the original is still the program's";
	EXPECT_FALSE(skb_cloned(skb)) << "its head is its own again";
	// The end a program bounds its reads with must match the current head, even if making that
	// head private has moved the data.
	EXPECT_EQ(bpf_skb_cb(skb)->data_end, skb->data + skb_headlen(skb));
	EXPECT_EQ(skb_test_flat(skb), f);
	kfree_skb(skb);
}
