// Frames received on a bridge port: what is dropped, passed up on the
// port, delivered to the host, forwarded or flooded, and what is learned.
#include "br_frames.h"
#include <functional>

namespace {

using br_input = br_frames;

// What the receive handler does with a frame. PASSED expects RX_HANDLER_PASS; DROPPED and BRIDGED
// both expect RX_HANDLER_CONSUMED, so the send and host counts tell those two apart. Learning is
// checked on its own, because a dropped frame may still leave an entry: a port in the learning
// state does just that.
enum outcome { DROPPED, PASSED, BRIDGED };

TEST_F(br_input, frames_on_a_port_and_where_they_go)
{
	make(3);
	struct net_bridge_port *p = port_of(ports[0]);
	const std::vector<u8> unknown = br_mac(0x77);

	struct tcase {
		const char *name;
		std::vector<u8> dst;
		// Runs after the loop has put the port and bridge back to defaults, so a case states only
		// what differs from them.
		std::function<void()> setup;
		outcome out;
		unsigned int sent;   // frames the other ports got
		unsigned int to_host;
		// Whether the source must have an entry afterwards; if so, the entry must point at the
		// ingress port.
		bool learned;
	} cases[] = {
		{"pause always dropped", br_link_local(1), [] {}, DROPPED, 0, 0, false},
		{"pause dropped with its group forwarded", br_link_local(1), [&] { p->group_fwd_mask = 0xffff; },
		 DROPPED, 0, 0, false},
		{"bpdu with bpdu_filter", br_link_local(0), [&] { p->flags |= BR_BPDU_FILTER; }, DROPPED, 0, 0, false},
		{"bpdu with STP off is flooded", br_link_local(0), [] {}, BRIDGED, 2, 1, true},
		{"bpdu with STP on goes to LLC", br_link_local(0), [&] { b()->stp_state = BR_KERNEL_STP; }, PASSED, 0, 0,
		 true},
		{"bpdu with STP on and mask bit 0", br_link_local(0),
		 [&] {
			 b()->stp_state = BR_KERNEL_STP;
			 // Bit n of a forward mask stands for the link-local address ending in n, so bit 0
			 // covers the BPDU address and bit 14 covers 0x0e. A set bit wins over handing the
			 // frame to LLC.
			 p->group_fwd_mask = 1;
		 },
		 BRIDGED, 2, 1, true},
		{"lldp passed up", br_link_local(0x0e), [] {}, PASSED, 0, 0, true},
		{"lldp passed up, not learned with option 13", br_link_local(0x0e),
		 [&] { br_opt_toggle(b(), BR_OPTION_NO_LL_LEARN, true); }, PASSED, 0, 0, false},
		{"lldp with port mask bit 14", br_link_local(0x0e), [&] { p->group_fwd_mask = 1 << 14; }, BRIDGED, 2, 1,
		 true},
		{"lldp with bridge mask bit 14", br_link_local(0x0e), [&] { b()->group_fwd_mask = 1 << 14; }, BRIDGED, 2,
		 1, true},
		{"other link-local passed up", br_link_local(0x03), [] {}, PASSED, 0, 0, true},
		{"listening drops", unknown, [&] { p->state = BR_STATE_LISTENING; }, DROPPED, 0, 0, false},
		{"blocking drops", unknown, [&] { p->state = BR_STATE_BLOCKING; }, DROPPED, 0, 0, false},
		{"learning learns then drops", unknown, [&] { p->state = BR_STATE_LEARNING; }, DROPPED, 0, 0, true},
		{"disabled passes up unlearned", unknown, [&] { p->state = BR_STATE_DISABLED; }, PASSED, 0, 0, false},
		{"unknown unicast flooded", unknown, [] {}, BRIDGED, 2, 0, true},
		{"unknown unicast, port not learning", unknown, [&] { p->flags &= ~BR_LEARNING; }, BRIDGED, 2, 0, false},
		{"local entry to the host only", br_mac(2), [] {}, BRIDGED, 0, 1, true},
		{"broadcast flooded and to the host", br_bcast, [] {}, BRIDGED, 2, 1, true},
		{"locked port without MAB", unknown, [&] { p->flags |= BR_PORT_LOCKED; }, DROPPED, 0, 0, false},
	};
	// Each case takes a new source address, 0x100, then 0x101 and so on. Otherwise an entry
	// learned by one case would satisfy or spoil the check of the next.
	unsigned int n = 0x100;
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		p->state = BR_STATE_FORWARDING;
		// The promiscuous bit keeps its present value, as no case sets it; the other flags return
		// to their defaults.
		p->flags = BR_PORT_DEFAULT_FLAGS | (p->flags & BR_PORT_PROMISC);
		p->group_fwd_mask = 0;
		b()->group_fwd_mask = 0;
		b()->stp_state = BR_NO_STP;
		br_opt_toggle(b(), BR_OPTION_NO_LL_LEARN, false);
		c.setup();
		std::vector<u8> src = br_mac(n++);
		// The send and host counters run on across the cases, so only the differences from these
		// starting values are compared.
		unsigned int before = sent_total(), passed = 0;
		u64 host = host_rx();
		int r = rx(frame(ports[0], c.dst, src), &passed);
		EXPECT_EQ(r, c.out == PASSED ? RX_HANDLER_PASS : RX_HANDLER_CONSUMED);
		EXPECT_EQ(passed, c.out == PASSED ? 1u : 0u);
		EXPECT_EQ(sent_total() - before, c.sent);
		EXPECT_EQ(sent(ports[0]), 0u);
		EXPECT_EQ(host_rx() - host, c.to_host);
		struct net_bridge_fdb_entry *f = fdb(src);
		EXPECT_EQ(f != nullptr, c.learned);
		if (f)
			EXPECT_EQ(f->port, p);
	}
}

TEST_F(br_input, bad_sources_are_dropped_before_anything_is_learned)
{
	make(2);
	const std::vector<std::vector<u8>> sources = {{0, 0, 0, 0, 0, 0}, {0x01, 0, 0x5e, 0, 0, 1}, br_bcast};
	for (auto &s : sources) {
		// A broadcast from a valid source would reach ports[1] and the host, so the zero counts
		// below show that the source alone stopped it.
		EXPECT_EQ(rx(frame(ports[0], br_bcast, s)), RX_HANDLER_CONSUMED);
		EXPECT_EQ(fdb(s), nullptr);
	}
	EXPECT_EQ(sent_total(), 0u);
	EXPECT_EQ(host_rx(), 0u);
}

TEST_F(br_input, locked_port_with_mab_keeps_a_locked_entry_and_lets_known_stations_through)
{
	make(2);
	struct net_bridge_port *p = port_of(ports[0]);
	p->flags |= BR_PORT_LOCKED | BR_PORT_MAB;
	std::vector<u8> station = br_mac(0x300);

	// The unknown station's first frame is not forwarded, but it leaves an entry on this port
	// marked as locked.
	EXPECT_EQ(rx(frame(ports[0], br_bcast, station)), RX_HANDLER_CONSUMED);
	struct net_bridge_fdb_entry *f = fdb(station);
	ASSERT_NE(f, nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCKED, &f->flags));
	EXPECT_EQ(f->port, p);
	// Still locked: the next frame refreshes the entry and goes nowhere.
	EXPECT_EQ(rx(frame(ports[0], br_bcast, station)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent_total(), 0u);

	// An authorised (unlocked) entry on this port lets the station through.
	clear_bit(BR_FDB_FLAG_LOCKED, &f->flags);
	EXPECT_EQ(rx(frame(ports[0], br_bcast, station)), RX_HANDLER_CONSUMED);
	// The total was still 0 after the two locked frames, so this one send belongs to the frame
	// received after unlocking.
	EXPECT_EQ(sent(ports[1]), 1u);

	// A station known on another port does not roam onto the locked one.
	std::vector<u8> other = br_mac(0x301);
	p->flags &= ~BR_PORT_LOCKED;
	EXPECT_EQ(rx(frame(ports[1], br_bcast, other)), RX_HANDLER_CONSUMED);
	p->flags |= BR_PORT_LOCKED;
	EXPECT_EQ(rx(frame(ports[0], br_bcast, other)), RX_HANDLER_CONSUMED);
	ASSERT_NE(fdb(other), nullptr);
	EXPECT_EQ(fdb(other)->port, port_of(ports[1]));
}

TEST_F(br_input, known_station_gets_the_frame_alone_and_its_entry_is_marked_used)
{
	make(3);
	std::vector<u8> a = br_mac(0x400), bst = br_mac(0x401);
	// Teaches the bridge that bst is behind ports[1]. The flood also reaches the host, so the host
	// counter is read only after it.
	EXPECT_EQ(rx(frame(ports[1], br_bcast, bst)), RX_HANDLER_CONSUMED);
	br_tx_counts().clear();
	struct net_bridge_fdb_entry *f = fdb(bst);
	ASSERT_NE(f, nullptr);
	// Back-dated by 100 ticks, so that equality with jiffies below proves that forwarding
	// refreshed it. That check needs the clock to stand still between the forward and the
	// comparison.
	f->last_used = jiffies - 100;
	u64 host = host_rx();

	EXPECT_EQ(rx(frame(ports[0], bst, a)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 1u);
	EXPECT_EQ(sent(ports[2]), 0u);
	// With a single receiver and no host copy the original frame itself is sent, so no clone is
	// made.
	EXPECT_EQ(cloned(ports[1]), 0u);
	EXPECT_EQ(f->last_used, jiffies);
	EXPECT_EQ(host_rx(), host);
}

TEST_F(br_input, promiscuous_bridge_device_also_gets_forwarded_frames)
{
	make(2);
	std::vector<u8> a = br_mac(0x500), bst = br_mac(0x501);
	rtnl_lock();
	dev_set_promiscuity(br, 1);
	rtnl_unlock();
	// bst was never learned, so the frame floods to ports[1]. Without promiscuous mode an unknown
	// unicast would not reach the host.
	EXPECT_EQ(rx(frame(ports[0], bst, a)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 1u);
	// The host's copy is the original; the port got a clone.
	EXPECT_EQ(cloned(ports[1]), 1u);
	EXPECT_EQ(host_rx(), 1u);
	rtnl_lock();
	// Promiscuity is a count, so the increment above needs this matching decrement.
	dev_set_promiscuity(br, -1);
	rtnl_unlock();
}

TEST_F(br_input, handler_choice_follows_the_device)
{
	make(1);
	EXPECT_EQ(br_rx_handler_select(ports[0]), br_rx_handler);
	EXPECT_EQ(ports[0]->rx_handler, br_rx_handler);
	// Frames looped back by the host pass untouched.
	struct sk_buff *skb = frame(ports[0], br_bcast, br_mac(0x600));
	// Set after the frame is built and before it enters the handler, which must pass it up before
	// learning: no entry for its source may appear.
	skb->pkt_type = PKT_TYPE_LOOPBACK;
	unsigned int passed = 0;
	EXPECT_EQ(rx(skb, &passed), RX_HANDLER_PASS);
	EXPECT_EQ(passed, 1u);
	EXPECT_EQ(fdb(br_mac(0x600)), nullptr);
	EXPECT_EQ(sent_total(), 0u);
}

} // namespace
