// The spanning tree on bridges cabled together: fixture devices whose sent
// frames are queued for the device at the cable's other end, delivered to
// the BPDU receiver between clock ticks. Election, timers, the wire format,
// receive checks and the control settings with their limits.
#include "br_env.h"
#include <deque>
#include <map>
#include <zelvo/umh.h>
#include <net/llc.h>
#include <net/net_namespace.h>
#include <zelvo/user_namespace.h>

namespace {

// One intercepted helper request, copied out as strings because the request itself is freed before
// the test looks. The wrapper puts the path in front of the request's own argv, so the path shows
// up at index 0 and again at index 1, the bridge name at 2 and "start" or "stop" at 3.
struct helper_call {
	std::vector<std::string> argv;
	size_t envc;
};
std::vector<helper_call> helper_calls;
// What the wrapped call returns to the bridge. -ENOENT plays a missing helper and leads to kernel
// STP, 0 plays a helper that takes over.
int helper_result = -ENOENT;

} // namespace

// The spanning-tree helper never really runs: the link wraps the request so
// that the test sees its arguments and chooses its result.
extern "C" int __real__Z24call_usermodehelper_execP16usermode_requesti(struct usermode_request *req, int wait);
// With the linker's wrap option, calls to the symbol land in the __wrap_ function and __real_
// reaches the original. The names carry the mangled C++ signature and extern "C" keeps them as
// spelled, so a change to the wrapped function's name or parameters must be repeated here and in
// the link options.
extern "C" int __wrap__Z24call_usermodehelper_execP16usermode_requesti(struct usermode_request *req, int wait)
{
	// Other helpers (device events) go their own way.
	if (strcmp(req->path, "/sbin/bridge-stp"))
		return __real__Z24call_usermodehelper_execP16usermode_requesti(req, wait);
	helper_call c;
	// Both argv and envp end with a null pointer. They have to be read before the real call below,
	// which frees the request.
	for (char **a = req->argv; *a; a++)
		c.argv.push_back(*a);
	c.envc = 0;
	for (char **e = req->envp; *e; e++)
		c.envc++;
	c.argv.insert(c.argv.begin(), req->path);
	helper_calls.push_back(c);
	// An empty path makes the real call free the request and do nothing.
	static const char none[] = "";
	req->path = none;
	__real__Z24call_usermodehelper_execP16usermode_requesti(req, wait);
	return helper_result;
}

namespace {

// A frame in flight. The queue owns the buffer until drain() delivers or frees it.
struct wire_frame {
	struct net_device *to;
	struct sk_buff *skb;
};
// Holds each cable twice, once from either end. A null peer means the cable was cut, no entry
// means the device was never cabled.
std::map<struct net_device *, struct net_device *> cables;
std::deque<wire_frame> wire;
// Every frame sent, as bytes, by sending device.
std::map<struct net_device *, std::vector<std::vector<u8>>> sent_frames;
// The buffer fields of the last frame sent.
u16 sent_protocol;
u32 sent_priority;

// Transmit routine of the fixture devices. It records the frame, then either queues it for the
// peer or frees it. In both cases it has taken over the buffer, which is what NETDEV_TX_OK tells
// the caller.
netdev_tx_t wire_xmit(struct sk_buff *skb, struct net_device *dev)
{
	// The bytes are copied because the buffer is soon freed or handed to the receiver. The copy
	// starts at the Ethernet header, so the BPDU begins at index 17 in the tests.
	sent_frames[dev].emplace_back(skb->data, skb->data + skb->len);
	sent_protocol = ntohs(skb->protocol);
	sent_priority = skb->priority;
	auto it = cables.find(dev);
	if (it == cables.end() || !it->second) {
		kfree_skb(skb);
		return NETDEV_TX_OK;
	}
	// Queued instead of delivered on the spot, so that the receiver runs from drain() and not
	// inside the sender's call, which may hold the bridge's lock.
	wire.push_back({it->second, skb});
	return NETDEV_TX_OK;
}

const struct net_device_ops wire_ops = {
	.ndo_start_xmit = wire_xmit,
	.ndo_set_rx_mode = br_eth_rx_mode,
	.ndo_set_rx_headroom = br_eth_set_rx_headroom,
};

void wire_setup(struct net_device *dev)
{
	// The common setup goes first, so that the operations assigned after it are the ones that
	// stay.
	br_eth_setup(dev);
	dev->device_ops = &wire_ops;
}

// Hands a frame to the receiver as the LLC layer would: data at the BPDU.
void deliver(struct net_device *to, struct sk_buff *skb)
{
	skb->dev = to;
	skb_reset_mac_header(skb);
	// Skips 14 bytes of Ethernet header and 3 of LLC. The MAC header must be marked before this,
	// while data still points at the start of the frame.
	skb_pull(skb, ETH_HDR_LEN + 3);
	// Gives the receiver the context of the network receive path: bottom halves off and an RCU
	// read section around the call.
	local_bh_disable();
	rcu_read_lock();
	br_bpdu_rcv(nullptr, skb, to);
	rcu_read_unlock();
	local_bh_enable();
}

// Bridges whose ports are joined by simulated cables. Tests build devices with port_dev(), join
// them with cable(), put them into a bridge with stp_bridge() and then move time with run() or
// run_until(). Cables, queue and records are globals shared with wire_xmit(), so they have to be
// reset around each test.
class br_stp : public br_test {
protected:
	void SetUp() override
	{
		helper_calls.clear();
		helper_result = -ENOENT;
		cables.clear();
		sent_frames.clear();
	}
	void TearDown() override
	{
		// With no cables left, drain() frees the queued frames instead of delivering them. This
		// comes before the base teardown because those frames still point at its devices.
		cables.clear();
		drain();
		br_test::TearDown();
	}
	// Registers a device with the address br_mac(mac) and brings it up. The address matters to the
	// tests, since at equal priority it decides which bridge becomes root.
	struct net_device *port_dev(const char *name, unsigned int mac)
	{
		struct net_device *dev = alloc_netdev(sizeof(br_eth_priv), name, NAME_USER, wire_setup);
		EXPECT_NE(dev, nullptr);
		*br_eth(dev) = br_eth_priv{1000, 0, 0, -1};
		std::vector<u8> a = br_mac(mac);
		dev_addr_set(dev, a.data());
		dev->mtu = 1500;
		EXPECT_EQ(register_netdev(dev), 0);
		eths.push_back(dev);
		set_up(dev, true);
		return dev;
	}
	static void cable(struct net_device *a, struct net_device *b)
	{
		cables[a] = b;
		cables[b] = a;
	}
	// Drops the cable but leaves both devices up, so a bridge can notice only by the silence. The
	// peer's entry is cleared first, because the entry of a is what names the peer. The device
	// must have been cabled before.
	static void cut(struct net_device *a)
	{
		cables[cables[a]] = nullptr;
		cables[a] = nullptr;
	}
	static void drain()
	{
		// A delivery can make a bridge send again, which adds to the queue being emptied. The
		// bound ends the loop even if two bridges keep answering each other.
		for (int n = 0; !wire.empty() && n < 10000; n++) {
			wire_frame f = wire.front();
			wire.pop_front();
			// Looked up at delivery and not at sending, so a frame still on the wire when its
			// cable is cut gets lost.
			if (cables.count(f.to) && cables[f.to])
				deliver(f.to, f.skb);
			else
				kfree_skb(f.skb);
		}
	}
	// The clock moves on tick by tick, frames crossing the cables in between.
	static void run(unsigned long ticks)
	{
		// Frames sent before the call arrive before the clock moves, so they do not look a tick
		// older than they are.
		drain();
		for (unsigned long i = 0; i < ticks; i++) {
			ktest_tick(1);
			drain();
		}
	}
	// Timers expire within the wheel's slack: wait for a condition, boundedly.
	template <typename F> static bool run_until(F done, unsigned long max_ticks)
	{
		// The condition is checked every 10 ticks, so it can be noticed a few ticks late, and a
		// limit that is no multiple of 10 is rounded up. The result is evaluated once more at the
		// end; callers that ignore it check the state themselves.
		for (unsigned long i = 0; i < max_ticks && !done(); i += 10)
			run(10);
		return done();
	}
	static int set_mode(struct net_device *br, unsigned long v)
	{
		rtnl_lock();
		int err = br_stp_set_mode(br_of(br), v, nullptr);
		rtnl_unlock();
		return err;
	}
	// A bridge with kernel STP, up, with the given ports attached.
	struct net_device *stp_bridge(const char *name, std::vector<struct net_device *> ports)
	{
		struct net_device *br = bridge(name);
		for (auto *p : ports)
			EXPECT_EQ(attach(br, p), 0);
		// Mode 1 asks for the helper first. This gives kernel STP only while helper_result is
		// still -ENOENT; with 0 the bridge would end up in BR_USER_STP.
		EXPECT_EQ(set_mode(br, 1), 0);
		EXPECT_EQ(br_of(br)->stp_state, BR_KERNEL_STP);
		set_up(br, true);
		return br;
	}
	static u8 state(struct net_device *dev) { return port_of(dev)->state; }
	// Runs fn under the bridge's lock. It takes a plain function pointer, so a lambda passed here
	// cannot capture and has to find its port through the bridge.
	static void locked(struct net_device *br, void (*fn)(struct net_bridge *))
	{
		spin_lock_bh(&br_of(br)->lock);
		fn(br_of(br));
		spin_unlock_bh(&br_of(br)->lock);
	}
};

// A config BPDU frame as a neighbour would send it, from its fields.
std::vector<u8> config_frame(const u8 *dest, u16 root_prio, unsigned int root_mac, u32 cost, u16 br_prio,
			     unsigned int br_mac_n, u16 port_id, u16 age, u16 max_age)
{
	// 14 bytes of Ethernet header, 3 of LLC and 35 of BPDU make 52. The zero fill already supplies
	// the protocol, version, type and flags of a config BPDU.
	std::vector<u8> f(ETH_HDR_LEN + 3 + 35, 0);
	memcpy(&f[0], dest, 6);
	std::vector<u8> src = br_mac(br_mac_n);
	memcpy(&f[6], src.data(), 6);
	f[12] = 0;
	// The 802.3 length field counts LLC and BPDU only: 3 + 35 = 38.
	f[13] = 38;
	f[14] = f[15] = 0x42;
	f[16] = 0x03;
	u8 *b = &f[17];
	// From here fields are big endian at fixed offsets: root id at 5, root path cost at 13,
	// sending bridge's id at 17, port id at 25, then four times of two bytes each. An id is a
	// 2-byte priority followed by the 6-byte address. Times count 1/256 s, so 0x1400 is 20 s.
	b[5] = (u8)(root_prio >> 8);
	b[6] = (u8)root_prio;
	std::vector<u8> rm = br_mac(root_mac);
	memcpy(b + 7, rm.data(), 6);
	b[13] = (u8)(cost >> 24);
	b[14] = (u8)(cost >> 16);
	b[15] = (u8)(cost >> 8);
	b[16] = (u8)cost;
	b[17] = (u8)(br_prio >> 8);
	b[18] = (u8)br_prio;
	memcpy(b + 19, src.data(), 6);
	b[25] = (u8)(port_id >> 8);
	b[26] = (u8)port_id;
	b[27] = (u8)(age >> 8);
	b[28] = (u8)age;
	b[29] = (u8)(max_age >> 8);
	b[30] = (u8)max_age;
	b[31] = 0x02; // hello 2 s
	b[33] = 0x0f; // forward delay 15 s
	return f;
}

const u8 stp_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x00};

// Puts a frame straight into the receiver, without cable or queue, so its effects can be checked
// as soon as this returns. The buffer belongs to the receiver afterwards.
void inject(struct net_device *to, const std::vector<u8> &frame)
{
	struct sk_buff *skb = alloc_skb((unsigned int)frame.size() + 32, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	skb_reserve(skb, 16);
	memcpy(skb_put(skb, (unsigned int)frame.size()), frame.data(), frame.size());
	deliver(to, skb);
}

TEST_F(br_stp, a_loop_of_two_bridges_blocks_one_port_and_reconverges_when_a_cable_drops)
{
	// Addresses 1 and 2 go to br0, 3 and 4 to br1, which gives br0 the smaller bridge id.
	struct net_device *a0 = port_dev("a0", 1), *a1 = port_dev("a1", 2);
	struct net_device *b0 = port_dev("b0", 3), *b1 = port_dev("b1", 4);
	cable(a0, b0);
	cable(a1, b1);
	struct net_device *br0 = stp_bridge("br0", {a0, a1});
	struct net_device *br1 = stp_bridge("br1", {b0, b1});

	// Equal priorities: the smaller address wins the election.
	run_until([&] { return state(b0) == BR_STATE_FORWARDING; }, 2 * BR_FORWARD_DELAY_DEFAULT + 500);
	EXPECT_TRUE(br_stp_is_root(br_of(br0)));
	EXPECT_FALSE(br_stp_is_root(br_of(br1)));
	EXPECT_EQ(br_of(br1)->root_port, port_of(b0)->port_no);
	EXPECT_EQ(state(a0), BR_STATE_FORWARDING);
	EXPECT_EQ(state(a1), BR_STATE_FORWARDING);
	EXPECT_EQ(state(b0), BR_STATE_FORWARDING);
	// Both ports of br1 hear the same root and bridge at the same cost. The sender's port id
	// breaks the tie: a0's 0x8001 is below a1's 0x8002, so b0 becomes the root port and b1 blocks.
	EXPECT_EQ(state(b1), BR_STATE_BLOCKING);
	// The root advertises cost 0, so only the receiving port's own cost is added.
	EXPECT_EQ(br_of(br1)->root_path_cost, port_of(b0)->path_cost);
	EXPECT_GT(port_of(b0)->stp_xstats.rx_bpdu, 0u);
	EXPECT_GT(port_of(a0)->stp_xstats.tx_bpdu, 0u);


	// The root port's neighbour goes silent: its information ages out.
	cut(a0);
	// The wait covers the old information running out and then listening and learning on b1, one
	// forward delay each: 2000 + 2 * 1500 ticks, with 800 to spare.
	run_until([&] { return state(b1) == BR_STATE_FORWARDING; }, BR_MAX_AGE_DEFAULT + 2 * BR_FORWARD_DELAY_DEFAULT + 800);
	EXPECT_TRUE(log.contains("br1: port 1(b0) neighbor 8000.02:00:00:00:00:01 lost"));
	EXPECT_EQ(br_of(br1)->root_port, port_of(b1)->port_no);
	EXPECT_EQ(state(b1), BR_STATE_FORWARDING);
	EXPECT_EQ(state(b0), BR_STATE_FORWARDING);
	EXPECT_TRUE(br_stp_is_designated(port_of(b0)));
	EXPECT_TRUE(netif_carrier_ok(br1));

	// br1 is now designated bridge of b0's segment: its new forwarding port
	// was a change it reported up with a notice, which the root acknowledged
	// and now announces itself.
	run(200);
	// The notice as sent by b1, whose address ends in 4: length 7 for 3 bytes of LLC and 4 of
	// BPDU, type 0x80 last. Whole frames are compared, so padding would make the match fail.
	std::vector<u8> tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 4, 0, 7, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
	bool tcn_sent = false;
	for (auto &f : sent_frames[b1])
		tcn_sent |= f == tcn;
	EXPECT_TRUE(tcn_sent);
	EXPECT_GT(port_of(a1)->stp_xstats.rx_tcn, 0u);
	// The acknowledgement ends br1's own reporting and its resend timer. The change flag stays set
	// because it is taken from the root's BPDUs.
	EXPECT_EQ(br_of(br1)->topology_change_detected, 0);
	EXPECT_EQ(br_of(br1)->topology_change, 1);
	EXPECT_FALSE(timer_pending(&br_of(br1)->tcn_timer));
}

TEST_F(br_stp, two_ports_on_one_segment_the_smaller_port_id_is_designated)
{
	// A cable between two ports of one bridge: one segment, one designated port.
	struct net_device *b0 = port_dev("b0", 3), *b1 = port_dev("b1", 4);
	cable(b0, b1);
	struct net_device *br1 = stp_bridge("br1", {b0, b1});
	run_until([&] { return state(b0) == BR_STATE_FORWARDING; }, 2 * BR_FORWARD_DELAY_DEFAULT + 500);
	EXPECT_TRUE(br_stp_is_root(br_of(br1)));
	EXPECT_TRUE(br_stp_is_designated(port_of(b0)));
	// The bridge hears its own BPDUs. What b1 receives carries port id 0x8001, which beats its own
	// 0x8002, so it gives up the segment to b0.
	EXPECT_FALSE(br_stp_is_designated(port_of(b1)));
	EXPECT_EQ(state(b0), BR_STATE_FORWARDING);
	EXPECT_EQ(state(b1), BR_STATE_BLOCKING);
}

TEST_F(br_stp, root_block_keeps_the_bridge_root)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = stp_bridge("br1", {b0});
	// Address 1 beats the bridge's own address 3 at equal priority, so without this flag the BPDU
	// below would make b0 the root port.
	port_of(b0)->flags |= BR_ROOT_BLOCK;
	inject(b0, config_frame(stp_group, 0x8000, 1, 0, 0x8000, 1, 0x8001, 0, 0x1400));
	EXPECT_TRUE(log.contains("br1: port 1(b0) tried to become root port (blocked)"));
	EXPECT_TRUE(br_stp_is_root(br_of(br1)));
	EXPECT_EQ(br_of(br1)->root_port, 0);
	EXPECT_EQ(state(b0), BR_STATE_LISTENING);
}

TEST_F(br_stp, config_bpdu_is_byte_exact_and_an_aged_one_is_not_sent)
{
	struct net_device *b0 = port_dev("b0", 3), *b1 = port_dev("b1", 4);
	struct net_device *br1 = stp_bridge("br1", {b0, b1});
	struct net_bridge *br = br_of(br1);
	ASSERT_TRUE(run_until([&] { return !sent_frames[b0].empty(); }, BR_HELLO_TIME_DEFAULT + 100));
	// Root with default times on its designated port b0 (port id 0x8001).
	ASSERT_FALSE(sent_frames[b0].empty());
	// Refers into the record of b0's frames and may dangle once b0 sends again, which is why the
	// later checks fetch the last frame anew.
	const std::vector<u8> &f = sent_frames[b0].back();
	ASSERT_EQ(f.size(), 52u);
	std::vector<u8> head(f.begin(), f.begin() + 17);
	std::vector<u8> want_head = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 3, 0, 38, 0x42, 0x42, 0x03};
	EXPECT_EQ(head, want_head);
	EXPECT_EQ(sent_protocol, 0x0004);
	EXPECT_EQ(sent_priority, 7u);
	const u8 *b = &f[17];
	EXPECT_EQ(b[0] | b[1] | b[2] | b[3], 0);
	EXPECT_EQ(b[5], 0x80);
	EXPECT_EQ(b[17], 0x80);
	EXPECT_EQ(b[25], 0x80);
	EXPECT_EQ(b[26], 0x01);
	// In 1/256 s: 0x1400 is a max age of 20 s, 0x0200 a hello time of 2 s and 0x0F00 a forward
	// delay of 15 s.
	EXPECT_EQ((b[29] << 8) | b[30], 0x1400);
	EXPECT_EQ((b[31] << 8) | b[32], 0x0200);
	EXPECT_EQ((b[33] << 8) | b[34], 0x0F00);

	// Behind a root two hops away at cost 19, a BPDU one second old.
	inject(b1, config_frame(stp_group, 0x8000, 1, 0, 0x8000, 2, 0x8002, 0, 0x1400));
	// Written directly, after the BPDU was taken in, so the bridge has to recompute its root path
	// and port states by hand below. The advertised cost 0 plus 19 gives the 0x13 expected in the
	// frame.
	port_of(b1)->path_cost = 19;
	spin_lock_bh(&br->lock);
	br_stp_update_config(br);
	br_stp_select_states(br);
	// The bridge adds one tick of its own to the age it passes on: 99 + 1 = 100 ticks, one second,
	// which is 0x0100 on the wire.
	port_of(b1)->root_info_time = jiffies - 99;
	// A running hold timer would put the config off instead of sending it now.
	timer_delete(&port_of(b0)->hold_timer);
	br_stp_send_config(port_of(b0));
	spin_unlock_bh(&br->lock);
	const std::vector<u8> &g = sent_frames[b0].back();
	const u8 *c = &g[17];
	EXPECT_EQ(c[5], 0x80);
	EXPECT_EQ(c[6], 0x00);
	EXPECT_EQ(std::vector<u8>(c + 13, c + 17), (std::vector<u8>{0, 0, 0, 0x13}));
	EXPECT_EQ(c[17], 0x80);
	EXPECT_EQ(std::vector<u8>(c + 25, c + 29), (std::vector<u8>{0x80, 0x01, 0x01, 0x00}));

	// Information as old as the max age is not passed on.
	size_t before = sent_frames[b0].size();
	u64 tx = port_of(b0)->stp_xstats.tx_bpdu;
	spin_lock_bh(&br->lock);
	// The added tick counts here too: 1999 + 1 reaches the max age of 2000, so neither a frame nor
	// the send counter may appear.
	port_of(b1)->root_info_time = jiffies - (br->max_age - 1);
	timer_delete(&port_of(b0)->hold_timer);
	br_stp_send_config(port_of(b0));
	spin_unlock_bh(&br->lock);
	EXPECT_EQ(sent_frames[b0].size(), before);
	EXPECT_EQ(port_of(b0)->stp_xstats.tx_bpdu, tx);
}

TEST_F(br_stp, received_times_decode_rounding_up)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = stp_bridge("br1", {b0});
	// Wire units are 1/256 s and a tick is 1/100 s. 0x0180 is 384/256 = 1.5 s, so 150 ticks;
	// 0x0001 is 0.39 of a tick and must become 1, not 0.
	struct {
		u16 wire;
		unsigned long ticks;
	} cases[] = {{0x0100, 100}, {0x0001, 1}, {0x0F00, 1500}, {0x0180, 150}};
	for (auto &c : cases) {
		// The max age is the field the bridge takes over from its root port.
		inject(b0, config_frame(stp_group, 0x8000, 1, 0, 0x8000, 1, 0x8001, 0, c.wire));
		EXPECT_EQ(br_of(br1)->max_age, c.ticks) << std::hex << c.wire;
	}
}

TEST_F(br_stp, receive_ignores_what_it_must)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = stp_bridge("br1", {b0});
	struct net_bridge_port *p = port_of(b0);
	u8 other_group[6] = {0x01, 0x80, 0xc2, 0x00, 0x00, 0x01};
	auto good = [] { return config_frame(stp_group, 0x8000, 1, 0, 0x8000, 1, 0x8001, 0, 0x1400); };
	std::vector<u8> proto1 = good();
	// The BPDU starts at index 17, so 18 is the low byte of the protocol id and 20, changed below,
	// is the type.
	proto1[18] = 0x01;
	std::vector<u8> type2 = good();
	type2[20] = 0x02;
	std::vector<u8> short_cfg = good();
	// One byte less than the 35 of a config BPDU. The next frame stops after three bytes, before
	// the type can be read.
	short_cfg.resize(17 + 34);
	std::vector<u8> too_short = good();
	too_short.resize(17 + 3);

	struct {
		const char *what;
		std::vector<u8> frame;
	} ignored[] = {
		{"other group", config_frame(other_group, 0x8000, 1, 0, 0x8000, 1, 0x8001, 0, 0x1400)},
		{"protocol 1", proto1},
		{"type 2", type2},
		{"short config", short_cfg},
		{"three bytes", too_short},
	};
	// Each frame names a root with address 1, which would win the election. The bridge still being
	// root therefore shows that nothing was taken from it.
	for (auto &c : ignored) {
		inject(b0, c.frame);
		EXPECT_EQ(p->stp_xstats.rx_bpdu, 0u) << c.what;
		EXPECT_TRUE(br_stp_is_root(br_of(br1))) << c.what;
	}
	// With STP off nothing is taken either.
	ASSERT_EQ(set_mode(br1, 0), 0);
	inject(b0, good());
	EXPECT_EQ(p->stp_xstats.rx_bpdu, 0u);
	ASSERT_EQ(set_mode(br1, 1), 0);

	// Age above max age: logged and ignored; equal: accepted.
	inject(b0, config_frame(stp_group, 0x8000, 1, 0, 0x8000, 1, 0x8001, 0x1500, 0x1400));
	EXPECT_EQ(p->stp_xstats.rx_bpdu, 0u);
	// 0x1500 is 21 s or 2100 ticks, against 2000 for 0x1400.
	EXPECT_TRUE(log.contains("br1: port 1 config from 02:00:00:00:00:01 (message_age 2100l > max_age 2000l)"));
	inject(b0, config_frame(stp_group, 0x8000, 1, 0, 0x8000, 1, 0x8001, 0x1400, 0x1400));
	EXPECT_EQ(p->stp_xstats.rx_bpdu, 1u);

	// A TCN on a port that is not designated is counted, nothing more.
	std::vector<u8> tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 0, 7, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
	// The BPDU accepted just before made b0 the root port, which is what makes it not designated
	// here.
	inject(b0, tcn);
	EXPECT_EQ(p->stp_xstats.rx_tcn, 1u);
}

TEST_F(br_stp, bpdu_guard_disables_the_port)
{
	struct net_device *b0 = port_dev("b0", 3);
	stp_bridge("br1", {b0});
	port_of(b0)->flags |= BR_BPDU_GUARD;
	std::vector<u8> tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 0, 7, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
	inject(b0, tcn);
	EXPECT_TRUE(log.contains("br1: BPDU received on blocked port 1(b0)"));
	EXPECT_EQ(state(b0), BR_STATE_DISABLED);
	// The guard acts before the BPDU is looked at, so the notice is not even counted.
	EXPECT_EQ(port_of(b0)->stp_xstats.rx_tcn, 0u);
}

TEST_F(br_stp, a_tcn_on_a_designated_port_is_acknowledged)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = stp_bridge("br1", {b0});
	struct net_bridge *br = br_of(br1);
	// The root's hello timer runs; a designated port's message-age timer does not.
	EXPECT_GT(br_stp_timer_remaining(&br->hello_timer), 0ul);
	EXPECT_LE(br_stp_timer_remaining(&br->hello_timer), (unsigned long)BR_HELLO_TIME_DEFAULT);
	EXPECT_EQ(br_stp_timer_remaining(&port_of(b0)->message_age_timer), 0ul);

	std::vector<u8> tcn = {0x01, 0x80, 0xc2, 0, 0, 0, 0x02, 0, 0, 0, 0, 1, 0, 7, 0x42, 0x42, 0x03, 0, 0, 0, 0x80};
	// No tick has run since the bridge came up, so no hello has gone out and the reply is the
	// first frame b0 sends.
	inject(b0, tcn);
	EXPECT_TRUE(log.contains("br1: port 1(b0) received tcn bpdu"));
	EXPECT_TRUE(log.contains("br1: topology change detected, propagating"));
	EXPECT_EQ(port_of(b0)->stp_xstats.rx_tcn, 1u);
	EXPECT_EQ(br->topology_change, 1);
	// The answer carries both the change and its acknowledgement.
	ASSERT_EQ(sent_frames[b0].size(), 1u);
	// The flags byte: 0x80 is the acknowledgement, 0x01 the topology change.
	EXPECT_EQ(sent_frames[b0][0][17 + 4], 0x81);
	EXPECT_EQ(sent_frames[b0][0].size(), 52u);
	// The acknowledgement is given once, then the port forgets it. Sending has also started the
	// hold timer checked next.
	EXPECT_EQ(port_of(b0)->topology_change_ack, 0);
	EXPECT_GT(br_stp_timer_remaining(&port_of(b0)->hold_timer), 0ul);
}

TEST_F(br_stp, topology_change_on_the_root_shortens_ageing_until_the_timer_ends)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = stp_bridge("br1", {b0});
	struct net_bridge *br = br_of(br1);
	// Going to forwarding is the change.
	ASSERT_TRUE(run_until([&] { return state(b0) == BR_STATE_FORWARDING; }, 2 * BR_FORWARD_DELAY_DEFAULT + 500));
	EXPECT_TRUE(log.contains("br1: topology change detected, propagating"));
	EXPECT_EQ(br->topology_change, 1);
	// While the change lasts, the root ages addresses out after twice the forward delay, 3000
	// ticks, so that stale ones go sooner.
	EXPECT_EQ(br->ageing_time, 2ul * BR_FORWARD_DELAY_DEFAULT);
	// The change lasts one max age plus one forward delay, 3500 ticks. The check at 3400 stays
	// clear of the end, and the 500 ticks after it leave room for the timer's slack.
	run(BR_FORWARD_DELAY_DEFAULT + BR_MAX_AGE_DEFAULT - 100);
	EXPECT_EQ(br->topology_change, 1);
	EXPECT_EQ(br->ageing_time, 2ul * BR_FORWARD_DELAY_DEFAULT);
	EXPECT_TRUE(run_until([&] { return br->topology_change == 0; }, 500));
	EXPECT_EQ(br->ageing_time, (unsigned long)BR_AGEING_TIME_DEFAULT);
}

TEST_F(br_stp, zero_forward_delay_forwards_at_once_and_no_forwarding_port_means_no_carrier)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = bridge("br1");
	ASSERT_EQ(attach(br1, b0), 0);
	set_up(br1, true);
	// STP off: a forward delay of 0 is accepted.
	EXPECT_EQ(br_stp_set_fwd_delay(br_of(br1), 0), 0);
	ASSERT_EQ(set_mode(br1, 1), 0);
	// Enabling raised it to the least allowed.
	EXPECT_EQ(br_of(br1)->cfg_forward_delay, 200ul);
	spin_lock_bh(&br_of(br1)->lock);
	// Stores the 0 without the range check that br_stp_set_fwd_delay() applies while STP is on. It
	// needs the bridge's lock.
	br_stp_store_forward_delay(br_of(br1), 0);
	spin_unlock_bh(&br_of(br1)->lock);
	// Taking the port down and up again makes the bridge choose its state anew, now with no delay
	// to wait through. As the only port, it also decides the carrier.
	locked(br1, [](struct net_bridge *br) { br_stp_port_down(br_port_by_number(br, 1)); });
	EXPECT_EQ(state(b0), BR_STATE_DISABLED);
	EXPECT_FALSE(netif_carrier_ok(br1));
	locked(br1, [](struct net_bridge *br) { br_stp_port_up(br_port_by_number(br, 1)); });
	EXPECT_EQ(state(b0), BR_STATE_FORWARDING);
	EXPECT_TRUE(netif_carrier_ok(br1));
}

TEST_F(br_stp, control_limits)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = stp_bridge("br1", {b0});
	struct net_bridge *br = br_of(br1);
	struct net_bridge_port *p = port_of(b0);
	// Values are in ticks of 1/100 s. Each lower limit is tried just below and exactly on it: 99
	// and 100, 599 and 600, 199 and 200. The order counts, because an accepted value stays set and
	// the checks after the loop expect the last hello time, 1000.
	struct {
		const char *what;
		int (*set)(struct net_bridge *, unsigned long);
		unsigned long v;
		int err;
	} cases[] = {
		{"hello 0.5 s", br_stp_set_hello, 50, -ERANGE},    {"hello 11 s", br_stp_set_hello, 1100, -ERANGE},
		{"hello 0.99 s", br_stp_set_hello, 99, -ERANGE},   {"hello 1 s", br_stp_set_hello, 100, 0},
		{"hello 10 s", br_stp_set_hello, 1000, 0},        {"max age 5 s", br_stp_set_maxage, 500, -ERANGE},
		{"max age 5.99 s", br_stp_set_maxage, 599, -ERANGE}, {"max age 6 s", br_stp_set_maxage, 600, 0},
		{"max age 40 s", br_stp_set_maxage, 4000, 0},     {"fwd 1 s", br_stp_set_fwd_delay, 100, -ERANGE},
		{"fwd 1.99 s", br_stp_set_fwd_delay, 199, -ERANGE}, {"fwd 2 s", br_stp_set_fwd_delay, 200, 0},
		{"fwd 31 s", br_stp_set_fwd_delay, 3100, -ERANGE}, {"fwd 30 s", br_stp_set_fwd_delay, 3000, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.set(br, c.v), c.err) << c.what;
	EXPECT_EQ(br->cfg_hello_time, 1000ul);
	// The bridge is root, so its configured time is also the one in use.
	EXPECT_EQ(br->hello_time, 1000ul);

	spin_lock_bh(&br->lock);
	// A port id keeps the priority above a 10-bit port number. In 16 bits that leaves 6 for the
	// priority, so 63 is the largest that fits.
	EXPECT_EQ(br_stp_set_port_prio(p, 64), -ERANGE);
	EXPECT_EQ(br_stp_set_port_prio(p, 63), 0) << "the highest priority";
	EXPECT_EQ(br_stp_set_port_prio(p, 1), 0);
	EXPECT_EQ(br_stp_set_port_cost(p, 0), -ERANGE);
	EXPECT_EQ(br_stp_set_port_cost(p, 65536), -ERANGE);
	// The cost's own range, 1 to 65535.
	EXPECT_EQ(br_stp_set_port_cost(p, 1), 0);
	EXPECT_EQ(br_stp_set_port_cost(p, 65535), 0);
	EXPECT_EQ(p->path_cost, 65535u);
	EXPECT_EQ(br_stp_set_port_cost(p, 7), 0);
	spin_unlock_bh(&br->lock);
	// Priority 1 and port number 1: 1024 + 1 = 1025. The port is designated on its segment, so the
	// id it advertises has to change along with it.
	EXPECT_EQ(p->port_id, (1 << 10) | 1);
	EXPECT_EQ(p->designated_port, p->port_id);
	EXPECT_EQ(p->path_cost, 7u);
	EXPECT_TRUE(p->flags & BR_PORT_ADMIN_COST);

	br_stp_set_bridge_prio(br, 0x1234);
	char buf[32];
	// Four hex digits, a dot, twelve hex digits and the newline make 18; the terminating zero is
	// not counted.
	EXPECT_EQ(br_format_bridge_id(buf, &br->bridge_id), 18);
	EXPECT_STREQ(buf, "1234.020000000003\n");
	EXPECT_EQ(memcmp(&p->designated_bridge, &br->bridge_id, 8), 0);

	EXPECT_EQ(br_stp_set_ageing(br, 1234), 0);
	EXPECT_EQ(br_get_ageing_time(br1), 1234ul);
	// A device that is no bridge has no ageing time and reads as 0. The port state of a device
	// that is no port reads as 0 in the same way below.
	EXPECT_EQ(br_get_ageing_time(b0), 0ul);

	rtnl_lock();
	EXPECT_EQ(br_port_get_stp_state(b0), p->state);
	EXPECT_EQ(br_port_get_stp_state(br1), 0);
	rtnl_unlock();
}

TEST_F(br_stp, modes_and_the_user_space_helper)
{
	struct net_device *br1 = bridge("br1");
	// Missing helper: kernel STP, silently.
	ASSERT_EQ(set_mode(br1, 1), 0);
	EXPECT_EQ(br_of(br1)->stp_state, BR_KERNEL_STP);
	ASSERT_EQ(helper_calls.size(), 1u);
	EXPECT_EQ(helper_calls[0].argv, (std::vector<std::string>{"/sbin/bridge-stp", "/sbin/bridge-stp", "br1", "start"}));
	EXPECT_EQ(helper_calls[0].envc, 0u);
	EXPECT_FALSE(log.contains("userspace STP"));
	// Stopping kernel STP runs nothing.
	ASSERT_EQ(set_mode(br1, 0), 0);
	EXPECT_EQ(br_of(br1)->stp_state, BR_NO_STP);
	EXPECT_EQ(helper_calls.size(), 1u);

	// The helper takes over.
	helper_result = 0;
	ASSERT_EQ(set_mode(br1, 1), 0);
	EXPECT_EQ(br_of(br1)->stp_state, BR_USER_STP);
	// A failure to stop is only logged. The bridge leaves user-space STP all the same.
	helper_result = 3;
	ASSERT_EQ(set_mode(br1, 0), 0);
	EXPECT_EQ(br_of(br1)->stp_state, BR_NO_STP);
	ASSERT_EQ(helper_calls.size(), 3u);
	EXPECT_EQ(helper_calls[2].argv[3], "stop");
	EXPECT_TRUE(log.contains("br1: failed to stop userspace STP (3)"));

	// A failing helper falls back to kernel STP with an error.
	helper_result = -EPERM;
	ASSERT_EQ(set_mode(br1, 1), 0);
	EXPECT_EQ(br_of(br1)->stp_state, BR_KERNEL_STP);
	EXPECT_TRUE(log.contains("br1: failed to start userspace STP (-1)"));
	ASSERT_EQ(set_mode(br1, 0), 0);

	// Another namespace never runs the helper.
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	// A helper run now would succeed and give BR_USER_STP, so kernel STP together with an
	// unchanged call count shows that it was not asked.
	helper_result = 0;
	size_t calls = helper_calls.size();
	rtnl_lock();
	ASSERT_EQ(br_bridge_add(other, "brx"), 0);
	struct net_device *brx = __dev_get_by_name(other, "brx");
	rtnl_unlock();
	ASSERT_NE(brx, nullptr);
	// Made with br_bridge_add() and not the fixture's bridge(), so it is put on the fixture's list
	// by hand.
	bridges.push_back(brx);
	ASSERT_EQ(set_mode(brx, 1), 0);
	EXPECT_EQ(br_of(brx)->stp_state, BR_KERNEL_STP);
	EXPECT_EQ(helper_calls.size(), calls);
}

TEST_F(br_stp, removing_the_last_port_gives_the_all_zero_bridge_id)
{
	struct net_device *b0 = port_dev("b0", 3);
	struct net_device *br1 = bridge("br1");
	ASSERT_EQ(attach(br1, b0), 0);
	// The bridge has taken its only port's address, so there is something to fall back from when
	// the port leaves.
	EXPECT_EQ(br_of(br1)->bridge_id.addr[5], 3);
	ASSERT_EQ(detach(br1, b0), 0);
	const u8 zero[6] = {};
	EXPECT_EQ(memcmp(br_of(br1)->bridge_id.addr, zero, 6), 0);
	EXPECT_EQ(memcmp(br1->dev_addr, zero, 6), 0);
}

} // namespace
