// The SACK scoreboard: D-SACK detection and its dubious cases, block
// validation, tagging with splits and merges, the shift limits, and the
// counters it keeps.
#include <utility>
#include <vector>

#include "ktest.h"
#include "support/ktcp_sender.h"
#include <net/tcp.h>

namespace {

using blocks = std::vector<std::pair<u32, u32>>;
// Sequence numbers are offsets from the sender's initial one, and add_run segments are 1000 bytes
// long, so I + 3000 is where the fourth segment starts.
constexpr u32 I = ktcp_sender::isn;

// Runs the scoreboard alone on an ACK with number ack and the blocks: its flags.
int tag(ktcp_sender &s, u32 ack, const blocks &b)
{
	struct tcp_rate_sample rs = {};
	struct tcp_sacktag_state st = {};
	st.rate = &rs;
	ktcp_ack a = s.pure(ack);
	a.sacks = b;
	struct sk_buff *skb = s.build(a);
	// The prior snd_una passed here is the sender's current one, so a test sets what is already
	// acknowledged through snd_una, independently of ack.
	int flag = tcp_sacktag_write_queue(s.sk, skb, s.tp->snd_una, &st);
	kfree_skb(skb);
	return flag;
}

// Gives each queued buffer as its end offset and raw sacked byte. A buffer starts where the one
// before it ends, so a split shows as an extra entry and a merge as a missing one.
std::vector<std::pair<u32, u8>> layout(const ktcp_sender &s)
{
	std::vector<std::pair<u32, u8>> v;
	for (struct sk_buff *skb : s.queue())
		v.push_back({TCP_SKB_CB(skb)->end_seq - I, TCP_SKB_CB(skb)->sacked});
	return v;
}

TEST(tcp_ack_sack, dsack_detection_and_its_dubious_cases)
{
	// The limits are inclusive: a block of 4000 bytes passes a max_window of 4000 but not 3000,
	// and 4 duplicates pass 4 retransmissions while 3 do not pass 2.
	struct {
		const char *what;
		blocks b;
		u32 max_window, total_retrans, tlp_high_seq;
		int flag;
		const char *counter;
		bool rack_dsack_seen;
		// Starts at 2 and drops by the segments the D-SACK covers, but not below 0: one segment
		// leaves 1, four leave 0. The duplicate inside the second block lies above snd_una and
		// leaves 2.
		int undo_retrans;
	} cases[] = {
		{"below the ACK, one segment", {{I + 4000, I + 5000}}, 65535, 4, 0, ACK_DSACKING, "TCPDSACKRecv", true, 1},
		{"larger than max_window", {{I, I + 4000}}, 3000, 4, 0, 0, "TCPDSACKIgnoredDubious", false, 2},
		{"exactly max_window", {{I, I + 4000}}, 4000, 4, 0, ACK_DSACKING, "TCPDSACKRecv", true, 0},
		{"empty range", {{I + 4000, I + 4000}}, 65535, 4, 0, 0, "TCPDSACKIgnoredDubious", false, 2},
		{"more duplicates than retransmissions", {{I + 2000, I + 5000}}, 65535, 2, 0, 0, "TCPDSACKIgnoredDubious", false, 2},
		{"the tail loss probe", {{I + 4000, I + 5000}}, 65535, 4, I + 5000, ACK_DSACKING | ACK_DSACK_TLP,
		 "TCPDSACKRecv", false, 1},
		{"inside the second block", {{I + 6500, I + 7000}, {I + 6000, I + 7500}}, 65535, 4, 0, ACK_DSACKING,
		 "TCPDSACKOfoRecv", true, 2},
		{"not a duplicate", {{I + 6000, I + 7000}}, 65535, 4, 0, 0, nullptr, false, 2},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// Everything up to 5000 is acknowledged; the queue above it is empty.
		ktcp_sender s;
		s.tp->snd_una = s.tp->snd_nxt = s.tp->write_seq = I + 8000;
		s.tp->max_window = c.max_window;
		s.tp->total_retrans = c.total_retrans;
		s.tp->tlp_high_seq = c.tlp_high_seq;
		// Set in every row, so a clear rack.dsack_seen on an accepted D-SACK comes from its end
		// matching tlp_high_seq.
		s.tp->reord_seen = 1;
		s.tp->undo_marker = I;
		s.tp->undo_retrans = 2;
		unsigned long before = c.counter ? ktcp_mib(c.counter) : 0;
		s.tp->snd_una = I + 5000; // the ACK moved snd_una here
		EXPECT_EQ(tag(s, I + 5000, c.b) & (ACK_DSACKING | ACK_DSACK_TLP), c.flag);
		if (c.counter)
			EXPECT_EQ(ktcp_mib(c.counter), before + 1);
		EXPECT_EQ(s.tp->rack.dsack_seen, c.rack_dsack_seen);
		EXPECT_EQ(s.tp->undo_retrans, c.undo_retrans);
		EXPECT_EQ((s.tp->rx_opt.sack_ok & 4) != 0, c.flag != 0);
	}
}

TEST(tcp_ack_sack, tags_whole_segments_and_splits_multi_segment_ones_on_mss_boundaries)
{
	using L = std::vector<std::pair<u32, u8>>;
	// A block starting inside the 4-segment buffer splits it on a segment boundary, rounded up so
	// that no byte outside the block is tagged: 2500 is 1500 bytes in, which rounds to 2000 and
	// splits at 3000. For 5001, one byte rounds up to the whole one-segment buffer, so nothing is
	// left to tag.
	struct {
		const char *what;
		blocks b;
		L after;
		u32 sacked_out;
	} cases[] = {
		{"upper half of a 4-MSS segment", {{I + 3000, I + 5000}}, {{1000, 0}, {3000, 0}, {5000, 1}, {6000, 0}}, 2},
		{"lower half of a 4-MSS segment", {{I + 1000, I + 3000}}, {{1000, 0}, {3000, 1}, {5000, 0}, {6000, 0}}, 2},
		{"1.5 MSS into it: the second MSS starts the tag", {{I + 2500, I + 5000}},
		 {{1000, 0}, {3000, 0}, {5000, 1}, {6000, 0}}, 2},
		{"1 byte into a one-segment buffer", {{I + 5001, I + 6000}}, {{1000, 0}, {5000, 0}, {6000, 0}}, 0},
		{"the last segment exactly", {{I + 5000, I + 6000}}, {{1000, 0}, {5000, 0}, {6000, 1}}, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ktcp_sender s;
		s.add_run(1);
		s.add({I + 1000, I + 5000, 4});
		s.add_run(1);
		int flag = tag(s, I, c.b);
		EXPECT_EQ(layout(s), c.after);
		EXPECT_EQ(s.tp->sacked_out, c.sacked_out);
		EXPECT_EQ((flag & ACK_DATA_SACKED) != 0, c.sacked_out != 0);
		// A split adds buffers, not segments: 1 + 4 + 1 stays 6, and sacked_out counts a tagged
		// 2000-byte buffer as 2.
		EXPECT_EQ(s.tp->packets_out, 6u);
		EXPECT_TRUE(s.consistent());
	}
}

TEST(tcp_ack_sack, reads_at_most_four_blocks)
{
	ktcp_sender s;
	s.add_run(10);
	// Only the fifth block covers the last segment, so that segment's clear tag shows the block
	// was not read.
	tag(s, I, {{I + 1000, I + 2000}, {I + 3000, I + 4000}, {I + 5000, I + 6000}, {I + 7000, I + 8000}, {I + 9000, I + 10000}});
	EXPECT_EQ(s.tp->sacked_out, 4u);
	EXPECT_EQ(TCP_SKB_CB(s.queue().back())->sacked & TCPCB_SACKED_ACKED, 0);
	EXPECT_TRUE(s.consistent());
}

TEST(tcp_ack_sack, blocks_below_snd_una_are_discarded_unless_the_ack_was_reordered)
{
	// The old block is dropped in both passes; only the counter differs. An ACK number of 500
	// behind a snd_una of 1000 explains an old block, so it is not counted as discarded.
	for (bool reordered : {false, true}) {
		SCOPED_TRACE(reordered);
		ktcp_sender s;
		s.add({I + 1000, I + 2000});
		s.add_run(3);
		s.tp->snd_una = I + 1000;
		unsigned long discard = ktcp_mib("TCPSACKDiscard");
		// Block 1 ends one byte below snd_una; block 0 is valid and stays.
		tag(s, reordered ? I + 500 : I + 1000, {{I + 2000, I + 3000}, {I, I + 999}});
		EXPECT_EQ(ktcp_mib("TCPSACKDiscard"), discard + (reordered ? 0 : 1));
		EXPECT_EQ(s.tp->sacked_out, 1u);
	}
}

TEST(tcp_ack_sack, invalid_blocks_change_nothing)
{
	ktcp_sender s;
	s.add_run(3);
	unsigned long discard = ktcp_mib("TCPSACKDiscard");
	// The first block ends past the 3000 bytes sent, the second ends before it starts, and the
	// third is empty.
	tag(s, I, {{I + 2000, I + 4000}, {I + 2000, I + 1000}, {I + 3000, I + 3000}});
	EXPECT_EQ(ktcp_mib("TCPSACKDiscard"), discard + 3);
	EXPECT_EQ(s.tp->sacked_out, 0u);
	EXPECT_TRUE(s.consistent());
}

TEST(tcp_ack_sack, retransmissions_leave_flight_only_when_marked_lost)
{
	// Without the lost mark, the SACK may answer the original transmission, so the retransmission
	// still counts as in flight. With both marks, both counts are taken back.
	struct {
		u8 state;
		u32 retrans_out, lost_out;
	} cases[] = {
		{TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS, 1, 0},
		{TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS | TCPCB_LOST, 0, 0},
		{TCPCB_LOST, 0, 0},
	};
	for (const auto &c : cases) {
		ktcp_sender s;
		s.add_run(1);
		s.add({I + 1000, I + 2000, 1, c.state});
		s.add_run(1);
		tag(s, I, {{I + 1000, I + 2000}});
		EXPECT_EQ(s.tp->sacked_out, 1u);
		EXPECT_EQ(s.tp->retrans_out, c.retrans_out);
		EXPECT_EQ(s.tp->lost_out, c.lost_out);
	}
}

TEST(tcp_ack_sack, newly_sacked_data_merges_into_the_sacked_segment_before_it)
{
	ktcp_sender s;
	s.add_run(1);
	s.add({I + 1000, I + 2000, 1, TCPCB_SACKED_ACKED});
	s.add_run(3);
	unsigned long merged = ktcp_mib("TCPSackMerged");
	unsigned long shifted = ktcp_mib("TCPSackShifted");

	tag(s, I, {{I + 1000, I + 3000}});
	// The newly SACKed buffer is absorbed whole, which counts as a merge; TCPSackShifted must not
	// move.
	EXPECT_EQ(ktcp_mib("TCPSackMerged"), merged + 1);
	EXPECT_EQ(layout(s), (std::vector<std::pair<u32, u8>>{{1000, 0}, {3000, 1}, {4000, 0}, {5000, 0}}));
	EXPECT_EQ(tcp_skb_pcount(s.queue()[1]), 2);
	EXPECT_EQ(s.queue()[1]->len, 2000u);
	EXPECT_EQ(s.tp->sacked_out, 2u);

	// The same blocks again come from the cache: nothing is counted twice.
	tag(s, I, {{I + 1000, I + 3000}});
	EXPECT_EQ(s.tp->sacked_out, 2u);
	EXPECT_EQ(ktcp_mib("TCPSackShifted"), shifted);
	EXPECT_TRUE(s.consistent());
}

TEST(tcp_ack_sack, shifting_refuses_beyond_the_byte_and_count_limits)
{
	ktcp_sender s;
	s.add_run(2);
	auto q = s.queue();
	struct sk_buff *to = q[0], *from = q[1];
	unsigned int len = to->len;
	// Only the length and count fields are faked. Reaching TCP_SHIFT_MAX_BYTES exactly is already
	// refused, and a count of 65535 + 1 would not fit 16 bits.
	struct {
		unsigned int to_len;
		u16 to_count;
	} cases[] = {
		{TCP_SHIFT_MAX_BYTES - 1000, 1}, // would reach 524280 bytes
		{1000, 65535},                    // would hold 65536 segments
	};
	for (const auto &c : cases) {
		to->len = c.to_len;
		TCP_SKB_CB(to)->tcp_gso_segs = c.to_count;
		EXPECT_FALSE(tcp_skb_shift(to, from, 1, 1000)) << c.to_len << " " << c.to_count;
		EXPECT_EQ(from->len, 1000u);
	}
	to->len = len;
	TCP_SKB_CB(to)->tcp_gso_segs = 1;
	EXPECT_TRUE(tcp_skb_shift(to, from, 1, 1000));
	EXPECT_EQ(to->len, 2000u);
	EXPECT_EQ(from->len, 0u);
	// Put the queue back as its counts say.
	TCP_SKB_CB(to)->end_seq = TCP_SKB_CB(from)->end_seq;
	// The bookkeeping for the moved bytes is done by hand here: the first buffer covers both
	// ranges as 2 segments of 1000, and the second keeps an empty range with no segments.
	tcp_skb_pcount_set(to, 2);
	TCP_SKB_CB(to)->tcp_gso_size = 1000;
	tcp_skb_pcount_set(from, 0);
	s.tp->packets_out = 2;
	TCP_SKB_CB(from)->seq = TCP_SKB_CB(from)->end_seq;
}

TEST(tcp_ack_sack, a_late_hole_fill_raises_reordering)
{
	ktcp_sender s;
	s.add_run(10);
	tag(s, I, {{I + 8000, I + 10000}});
	unsigned long reorder = ktcp_mib("TCPSACKReorder");
	EXPECT_EQ(s.tp->reordering, 3u);
	// The first segment, never retransmitted, SACKed 7 segments below the highest SACK.
	tag(s, I, {{I + 1000, I + 2000}, {I + 8000, I + 10000}});
	// The distance from 1000 to 10000 is 9000 bytes, or 9 segments, which exceeds the current 3
	// and so counts as reordering.
	EXPECT_EQ(ktcp_mib("TCPSACKReorder"), reorder + 1);
	EXPECT_EQ(s.tp->reordering, 9u); // up to snd_nxt: the SACKed tail has no segment after it
	EXPECT_EQ(s.tp->reord_seen, 1u);
}

TEST(tcp_ack_sack, a_dsack_below_snd_una_is_believed_only_since_the_undo_marker)
{
	// A marker of 0 means no undo is pending. The block ends at 2000, so a marker at 3000 makes it
	// too old, while one at 1000 lets its single segment take undo_retrans from 2 to 1.
	struct {
		const char *what;
		u32 undo_marker;
		std::pair<u32, u32> block;
		const char *counter;
		int undo_retrans;
	} cases[] = {
		{"no undo pending", 0, {I + 1000, I + 2000}, "TCPDSACKIgnoredNoUndo", 2},
		{"older than the undo marker", I + 3000, {I + 1000, I + 2000}, "TCPDSACKIgnoredOld", 2},
		{"since the undo marker", I + 1000, {I + 1000, I + 2000}, nullptr, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ktcp_sender s;
		s.tp->snd_una = s.tp->snd_nxt = s.tp->write_seq = I + 4000;
		s.add_run(2);
		s.add({I + 6000, I + 7000, 1, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS});
		s.tp->total_retrans = 4;
		s.tp->undo_marker = c.undo_marker;
		s.tp->undo_retrans = 2;
		unsigned long ignored = c.counter ? ktcp_mib(c.counter) : 0;
		// Data acknowledged before: the D-SACK can only tell that a retransmission was spurious.
		int flag = tag(s, I + 3000, {c.block});
		// The D-SACK is recognised in every row; the marker decides only whether it counts towards
		// the undo.
		EXPECT_TRUE(flag & ACK_DSACKING);
		if (c.counter)
			EXPECT_EQ(ktcp_mib(c.counter), ignored + 1);
		EXPECT_EQ(s.tp->undo_retrans, c.undo_retrans);
	}
}

} // namespace
