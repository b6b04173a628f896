// Delivery to ports: egress rules, the backup port, flooding by kind with
// the per-port flood flags, isolation, the MTU check and the VLAN-stack
// walk of the final transmit.
#include "br_frames.h"

namespace {

using br_forward_t = br_frames;

// Frames enter either through rx, as received on a port, or by a direct call to br_forward,
// br_flood_ports, br_device_xmit or br_dev_queue_push_xmit; sent and cloned then tell how many
// left on a device and how many of those were clones. Here one of five ports is the ingress, so
// four sends are expected: three clones and the original. The clones are summed over the ports, so
// it does not matter which port gets the original.
TEST_F(br_forward_t, flood_to_n_ports_makes_n_minus_one_clones)
{
	make(5);
	EXPECT_EQ(rx(frame(ports[0], br_mac(0x77), br_mac(0x100))), RX_HANDLER_CONSUMED);
	unsigned int clones = 0;
	for (unsigned int i = 1; i < 5; i++) {
		EXPECT_EQ(sent(ports[i]), 1u) << i;
		clones += cloned(ports[i]);
	}
	EXPECT_EQ(clones, 3u);
	EXPECT_EQ(sent(ports[0]), 0u);
}

TEST_F(br_forward_t, unicast_back_to_its_ingress_port_only_with_hairpin)
{
	make(2);
	std::vector<u8> a = br_mac(0x100), c = br_mac(0x101);
	// This broadcast teaches the bridge that c lives behind ports[0]. It is also flooded to
	// ports[1], so the counts are cleared before the real checks.
	EXPECT_EQ(rx(frame(ports[0], br_bcast, c)), RX_HANDLER_CONSUMED);
	br_tx_counts().clear();

	// The lookup for c leads back to the ingress port. The frame is consumed without a send, and
	// it is not flooded to ports[1] instead.
	EXPECT_EQ(rx(frame(ports[0], c, a)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent_total(), 0u);
	port_of(ports[0])->flags |= BR_HAIRPIN_MODE;
	EXPECT_EQ(rx(frame(ports[0], c, a)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[0]), 1u);
	EXPECT_EQ(sent(ports[1]), 0u);
}

TEST_F(br_forward_t, lost_carrier_sends_through_the_backup_port)
{
	make(3);
	std::vector<u8> a = br_mac(0x100), c = br_mac(0x101);
	// Learning c behind ports[1] makes the later frames known unicast. Flooded frames would reach
	// ports[2] as well and hide whether the backup was used.
	EXPECT_EQ(rx(frame(ports[1], br_bcast, c)), RX_HANDLER_CONSUMED);
	rtnl_lock();
	ASSERT_EQ(br_port_backup_change(port_of(ports[1]), ports[2]), 0);
	rtnl_unlock();
	port_of(ports[1])->backup_nhid = 7;
	br_tx_counts().clear();

	// With carrier the primary still gets it.
	EXPECT_EQ(rx(frame(ports[0], c, a)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 1u);
	EXPECT_EQ(sent(ports[2]), 0u);

	// Marked without carrier directly: no link watch runs in this fixture.
	set_bit(STATE_NOCARRIER, &ports[1]->state_bits);
	EXPECT_EQ(rx(frame(ports[0], c, a)), RX_HANDLER_CONSUMED);
	// The counts were not cleared after the first frame, so 1 here means that the primary got
	// nothing new.
	EXPECT_EQ(sent(ports[1]), 1u);
	EXPECT_EQ(sent(ports[2]), 1u);
	clear_bit(STATE_NOCARRIER, &ports[1]->state_bits);
	rtnl_lock();
	ASSERT_EQ(br_port_backup_change(port_of(ports[1]), nullptr), 0);
	rtnl_unlock();
}

TEST_F(br_forward_t, backup_nhid_travels_with_the_redirected_frame)
{
	make(3);
	rtnl_lock();
	ASSERT_EQ(br_port_backup_change(port_of(ports[1]), ports[2]), 0);
	rtnl_unlock();
	port_of(ports[1])->backup_nhid = 7;
	set_bit(STATE_NOCARRIER, &ports[1]->state_bits);
	struct sk_buff *skb = frame(ports[0], br_mac(0x101), br_mac(0x100));
	// The frame skips rx, so its control block is zeroed by hand. The 7 read back later can then
	// only have been written during br_forward.
	memset(skb->cb, 0, sizeof(skb->cb));
	rcu_read_lock();
	// With the third argument true the caller keeps its frame and a clone goes out, which is why
	// skb can still be read and freed below.
	br_forward(port_of(ports[1]), skb, true, false);
	rcu_read_unlock();
	EXPECT_EQ(BR_INPUT_SKB_CB(skb)->backup_nhid, 7u);
	EXPECT_EQ(sent(ports[2]), 1u);
	EXPECT_EQ(cloned(ports[2]), 1u);
	kfree_skb(skb);
	clear_bit(STATE_NOCARRIER, &ports[1]->state_bits);
	rtnl_lock();
	ASSERT_EQ(br_port_backup_change(port_of(ports[1]), nullptr), 0);
	rtnl_unlock();
}

TEST_F(br_forward_t, flood_with_local_receive_and_no_eligible_port_leaves_the_frame_to_the_caller)
{
	make(2);
	for (auto *d : ports)
		port_of(d)->state = BR_STATE_BLOCKING;
	struct sk_buff *skb = frame(ports[0], br_bcast, br_mac(0x100));
	memset(skb->cb, 0, sizeof(skb->cb));
	rcu_read_lock();
	br_flood_ports(b(), skb, BR_PKT_BROADCAST, true, false, 0);
	rcu_read_unlock();
	EXPECT_EQ(sent_total(), 0u);
	// Still the caller's: touching and freeing it must be sound.
	EXPECT_EQ(refcount_read(&skb->users), 1u);
	kfree_skb(skb);
}

TEST_F(br_forward_t, flood_flags_apply_to_received_frames_not_to_the_hosts)
{
	make(3);
	// The arrays are paired by index: 0 is broadcast, 1 is multicast and 2 is unicast to an
	// address that is never used as a source, so it stays unknown.
	unsigned long cleared[] = {BR_BCAST_FLOOD, BR_MCAST_FLOOD, BR_FLOOD};
	const std::vector<u8> dests[] = {br_bcast, {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01}, br_mac(0x77)};
	for (int k = 0; k < 3; k++) {
		SCOPED_TRACE(k);
		br_tx_counts().clear();
		port_of(ports[1])->flags &= ~cleared[k];
		EXPECT_EQ(rx(frame(ports[0], dests[k], br_mac(0x100 + k))), RX_HANDLER_CONSUMED);
		EXPECT_EQ(sent(ports[1]), 0u);
		EXPECT_EQ(sent(ports[2]), 1u);

		// Sent by the host through the bridge device.
		struct sk_buff *skb = frame(ports[0], dests[k], br_mac(0x200 + k));
		// A received frame's data starts after the Ethernet header, while the transmit path
		// expects it at the header, so the header is pushed back.
		skb_push(skb, ETH_HDR_LEN);
		skb->dev = br;
		rcu_read_lock();
		br_device_xmit(skb, br);
		rcu_read_unlock();
		// Unknown unicast from the host still needs the flag; broadcast and multicast do not.
		EXPECT_EQ(sent(ports[1]), k == 2 ? 0u : 1u);
		// The host's frame has no ingress port, so it also goes out on ports[0], which the
		// received frame had left at 0.
		EXPECT_EQ(sent(ports[0]), 1u);
		port_of(ports[1])->flags |= cleared[k];
	}
}

TEST_F(br_forward_t, flood_skips_proxy_arp_ports_and_bpdu_filtered_ports_for_the_stp_group)
{
	make(3);
	port_of(ports[1])->flags |= BR_PROXYARP;
	EXPECT_EQ(rx(frame(ports[0], br_bcast, br_mac(0x100))), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 0u);
	EXPECT_EQ(sent(ports[2]), 1u);
	port_of(ports[1])->flags &= ~BR_PROXYARP;

	br_tx_counts().clear();
	// The filter is set on an egress port. On the ingress port it would drop the frame at input
	// and the flood would not be reached.
	port_of(ports[1])->flags |= BR_BPDU_FILTER;
	EXPECT_EQ(rx(frame(ports[0], br_link_local(0), br_mac(0x101))), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 0u);
	EXPECT_EQ(sent(ports[2]), 1u);
}

TEST_F(br_forward_t, isolated_ports_do_not_reach_each_other)
{
	make(3);
	port_of(ports[0])->flags |= BR_ISOLATED;
	port_of(ports[1])->flags |= BR_ISOLATED;
	EXPECT_EQ(rx(frame(ports[0], br_bcast, br_mac(0x100))), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 0u);
	EXPECT_EQ(sent(ports[2]), 1u);
	// From the non-isolated port both isolated ones are reached.
	EXPECT_EQ(rx(frame(ports[2], br_bcast, br_mac(0x101))), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[0]), 1u);
	EXPECT_EQ(sent(ports[1]), 1u);
}

TEST_F(br_forward_t, frame_above_one_ports_mtu_is_dropped_there_only)
{
	make(3);
	ports[1]->mtu = 100;
	EXPECT_EQ(rx(frame(ports[0], br_bcast, br_mac(0x100), 0x88b5, 200)), RX_HANDLER_CONSUMED);
	EXPECT_EQ(sent(ports[1]), 0u);
	EXPECT_EQ(sent(ports[2]), 1u);
	ports[1]->mtu = 1500;
}

TEST_F(br_forward_t, partial_checksum_behind_stacked_vlan_tags)
{
	make(2);
	// Up to seven tags are walked to the inner protocol; an eighth fails.
	for (unsigned int tags : {1u, 7u, 8u}) {
		SCOPED_TRACE(tags);
		br_tx_counts().clear();
		// The length is a 14-byte Ethernet header, 4 bytes for each tag and 40 for the inner
		// packet; seven tags give 82.
		struct sk_buff *skb = frame(ports[0], br_mac(0x77), br_mac(0x100), 0x8100, 14 + 4 * tags + 40);
		u8 *t = skb->data;
		// A tag is two bytes of VLAN 1 and two of the next type: 0x8100 while another tag follows,
		// 0x0800 after the last. A single tag is 00 01 08 00.
		for (unsigned int i = 0; i < tags; i++) {
			t[4 * i] = 0;
			t[4 * i + 1] = 1;
			u16 next = i + 1 < tags ? 0x8100 : 0x0800;
			t[4 * i + 2] = (u8)(next >> 8);
			t[4 * i + 3] = (u8)next;
		}
		skb->ip_summed = CSUM_PARTIAL;
		// csum_start counts from the buffer's head, so the headroom is added; with seven tags it
		// points 28 bytes past data, just behind the last tag.
		skb->csum_start = (u16)(skb_headroom(skb) + 4 * tags);
		skb->dev = ports[1];
		memset(skb->cb, 0, sizeof(skb->cb));
		rcu_read_lock();
		// The result is 0 for the dropped frame too, so only the send count tells eight tags from
		// seven.
		EXPECT_EQ(br_dev_queue_push_xmit(&init_net, nullptr, skb), 0);
		rcu_read_unlock();
		EXPECT_EQ(sent(ports[1]), tags < 8 ? 1u : 0u);
	}
}

} // namespace
