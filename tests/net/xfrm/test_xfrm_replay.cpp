// Anti-replay windows: legacy, bitmap and extended-sequence checks and
// advances at their boundaries, the inferred high half, output counters
// running out, initialisation messages, and the notifications key
// managers hear (distance threshold, deferred flag, timer).
#include "xfrm_fixture.h"
#include "support/knetlink.h"
#include <zelvo/netlink.h>
#include <zelvo/slab.h>
#include <zelvo/timer.h>
#include <net/sock.h>

namespace {

// The members are filled in by position; 50 and 108 are the IP protocol numbers of ESP and IPComp.
// The flag is what separates the two types here: with it xfrm_replay_overflow numbers packets,
// without it the call returns 0 and leaves the counter as it is.
struct xfrm_type replay_type = {nullptr, 50, XFRM_TYPE_REPLAY_PROT, nullptr, nullptr, nullptr, nullptr, nullptr};
struct xfrm_type plain_type = {nullptr, 108, 0, nullptr, nullptr, nullptr, nullptr, nullptr};

// Entries stand in the order the notifications came, so tests may index them. The vector is global
// and outlives a test, which is why SetUp empties it.
std::vector<std::pair<u32, u32>> heard; // (event, data)
int record_notify(struct xfrm_state *, const struct km_event *c)
{
	heard.push_back({c->event, c->data});
	return 0;
}
struct xfrm_mgr recorder = {};

// The SAs made by legacy and ring stay out of the database tables. The fixture owns their single
// reference through sas, so a test must not put them itself.
class replay_test : public xfrm_test {
protected:
	static void SetUpTestSuite()
	{
		knetlink_boot();
		xfrm_test::SetUpTestSuite();
	}
	void SetUp() override
	{
		xfrm_test::SetUp();
		heard.clear();
		recorder.notify = record_notify;
		xfrm_register_km(&recorder);
	}
	void TearDown() override
	{
		for (auto *x : sas) {
			// Destroying an SA that is not dead raises a kernel warning, and release would go
			// through the type for a destructor and a module to drop. Both are settled by hand,
			// because these SAs are not deleted through the database.
			x->km.state = XFRM_STATE_DEAD;
			x->type = nullptr;
			xfrm_state_ref_put_sync(x);
		}
		sas.clear();
		xfrm_unregister_km(&recorder);
		xfrm_test::TearDown();
	}
	// Bit d of the bitmap stands for the number seq - d. With seq 100 and bitmap 1 just 100 itself
	// has been seen, and 69 would be bit 31, the last one a 32-bit map can hold.
	struct xfrm_state *legacy(u8 window, u32 seq, u32 bitmap)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		x->props.replay_window = window;
		x->replay.seq = seq;
		x->replay.bitmap = bitmap;
		x->type = &replay_type;
		x->km.state = XFRM_STATE_VALID;
		EXPECT_EQ(xfrm_init_replay(x, nullptr), 0);
		EXPECT_EQ(x->replay_mode, XFRM_REPLAY_MODE_LEGACY);
		sas.push_back(x);
		return x;
	}
	// A bitmap (or, with esn, extended) window of bmp_len words.
	struct xfrm_state *ring(u32 bmp_len, u32 window, u32 seq, bool esn = false, u32 seq_hi = 0, u32 fill = 0)
	{
		struct xfrm_state *x = xfrm_state_alloc(net);
		// The record is six 32-bit fields (24 bytes) followed by bmp_len 32-bit words, so three
		// words make 36 bytes. Tests that copy a whole record use the same sum.
		size_t len = 24 + 4 * bmp_len;
		x->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
		x->preplay_esn = (struct xfrm_replay_state_esn *)kzalloc(len, GFP_KERNEL);
		// Both records need the same word count, since they are compared and copied as wholes. The
		// other fields of the earlier record stay zero; a test that wants to start from no
		// difference copies the record over.
		x->replay_esn->bmp_len = x->preplay_esn->bmp_len = bmp_len;
		x->replay_esn->replay_window = x->preplay_esn->replay_window = window;
		x->replay_esn->seq = seq;
		x->replay_esn->seq_hi = seq_hi;
		for (u32 i = 0; i < bmp_len; i++)
			x->replay_esn->bmp[i] = fill;
		// The flag has to be in place before xfrm_init_replay, which picks the extended mode with
		// it and the bitmap mode without it.
		if (esn)
			x->props.flags |= XFRM_STATE_ESN;
		x->type = &replay_type;
		x->km.state = XFRM_STATE_VALID;
		EXPECT_EQ(xfrm_init_replay(x, nullptr), 0);
		sas.push_back(x);
		return x;
	}
	// A check marks nothing as seen, so it can be repeated freely; the number is recorded by
	// xfrm_replay_advance. A refusal may raise one of the two statistics counters, which tells a
	// replay from a number outside the window.
	int check(struct xfrm_state *x, u32 s) { return xfrm_replay_check(x, skb, htonl(s)); }
	// Accepted once: check, recheck with the inferred high half, advance; a second time is a replay.
	void accept(struct xfrm_state *x, u32 s)
	{
		// The recheck infers the high half again and compares it with the one stored here, so the
		// store must come first. An ASSERT that fails below leaves just this helper: the advance
		// is skipped and the calling test goes on.
		XFRM_SKB_CB(skb)->seq.input.hi = htonl(xfrm_replay_seqhi(x, htonl(s)));
		ASSERT_EQ(check(x, s), 0) << s;
		ASSERT_EQ(xfrm_replay_recheck(x, skb, htonl(s)), 0) << s;
		xfrm_replay_advance(x, htonl(s));
	}
	// Counts whole words, so a stray bit beyond the window size would show up too.
	static int popcount(const struct xfrm_replay_state_esn *e)
	{
		int n = 0;
		for (u32 i = 0; i < e->bmp_len; i++)
			n += __builtin_popcount(e->bmp[i]);
		return n;
	}
	std::vector<struct xfrm_state *> sas;
	// One buffer serves all calls of a test, and its control block is overwritten by each accept.
	// It belongs to the fixture object, not to SetUp and TearDown, so it outlasts the SAs.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	~replay_test() override { kfree_skb(skb); }
};

} // namespace

TEST_F(replay_test, legacy_window_refuses_replays_and_numbers_outside_it)
{
	struct xfrm_state *x = legacy(32, 100, 1);
	EXPECT_EQ(check(x, 100), -EINVAL);
	EXPECT_EQ(x->stats.replay, 1u);
	EXPECT_EQ(check(x, 68), -EINVAL) << "d = 32 is outside";
	EXPECT_EQ(x->stats.replay_window, 1u);
	// 100 - 69 = 31 is the last distance inside. Accepting it sets bit 31 and leaves the top at
	// 100.
	accept(x, 69);
	EXPECT_EQ(check(x, 69), -EINVAL);
	EXPECT_EQ(x->stats.replay, 2u);
	EXPECT_EQ(x->replay.bitmap, 1u | 1u << 31);
	// Zero is never a sequence number and counts nothing.
	EXPECT_EQ(check(x, 0), -EINVAL);
	EXPECT_EQ(x->stats.replay + x->stats.replay_window, 3u);
	// The top moves by 2, so the bitmap shifts left by 2: bit 0 (100) becomes bit 2, bit 31 (69)
	// falls off, and bit 0 is set for 102.
	accept(x, 102);
	EXPECT_EQ(x->replay.seq, 102u);
	EXPECT_EQ(x->replay.bitmap, 1u | 1u << 2) << "69 shifted out at d = 33";
	accept(x, 200);
	EXPECT_EQ(x->replay.bitmap, 1u) << "a jump of the window size or more restarts it";
	// Window 0: no protection at all.
	struct xfrm_state *off = legacy(0, 100, 1);
	EXPECT_EQ(check(off, 100), 0);
	EXPECT_EQ(check(off, 0), 0);
	// With no window the advance must not touch the state either, so the top stays at 100 although
	// 300 is ahead of it.
	xfrm_replay_advance(off, htonl(300));
	EXPECT_EQ(off->replay.seq, 100u);
}

TEST_F(replay_test, legacy_window_above_32_works_as_32)
{
	// With all bits set the counters tell the two refusals apart: 68 is at distance 32 and counts
	// as outside, although 33 was configured, while 69 at distance 31 counts as a replay.
	struct xfrm_state *x = legacy(33, 100, 0xffffffff);
	EXPECT_EQ(check(x, 68), -EINVAL);
	EXPECT_EQ(x->stats.replay_window, 1u);
	EXPECT_EQ(check(x, 69), -EINVAL);
	EXPECT_EQ(x->stats.replay, 1u);
	// The distance 32 is below the configured 33, yet shifting a 32-bit value by 32 is undefined
	// in C++. The size has to be capped before the choice between shifting and restarting.
	accept(x, 132); // d = 32 shifts out the whole old bitmap
	EXPECT_EQ(x->replay.bitmap, 1u);
	accept(x, 165); // d = 33: a fresh window
	EXPECT_EQ(x->replay.bitmap, 1u);
	EXPECT_EQ(check(x, 133), -EINVAL) << "d = 32 stays outside";
	EXPECT_EQ(check(x, 134), 0);
}

TEST_F(replay_test, bitmap_window_clears_the_bits_it_passes)
{
	struct xfrm_state *x = ring(2, 64, 1000, false, 0, 0xffffffff);
	EXPECT_EQ(x->replay_mode, XFRM_REPLAY_MODE_BMP);
	EXPECT_EQ(check(x, 937), -EINVAL) << "d = 63 inside and seen";
	EXPECT_EQ(x->stats.replay, 1u);
	EXPECT_EQ(check(x, 936), -EINVAL) << "d = 64 outside";
	EXPECT_EQ(x->stats.replay_window, 1u);
	accept(x, 1030);
	EXPECT_EQ(x->replay_esn->seq, 1030u);
	// Moving from 1000 to 1030 clears the 29 places of 1001 to 1029, whose bits were left from
	// numbers 64 lower, and sets that of 1030, which was set already: 64 - 29 = 35.
	EXPECT_EQ(popcount(x->replay_esn), 64 - 29);
	for (u32 s = 1001; s < 1030; s++)
		EXPECT_EQ(check(x, s), 0) << s;
	EXPECT_EQ(check(x, 1030), -EINVAL);
	EXPECT_EQ(check(x, 1000), -EINVAL);
	EXPECT_EQ(check(x, 967), -EINVAL) << "d = 63 from the new top, seen before";
	accept(x, 1015);
	EXPECT_EQ(check(x, 1015), -EINVAL);
	accept(x, 1200); // d = 170
	EXPECT_EQ(popcount(x->replay_esn), 1);
	EXPECT_EQ(check(x, 1200), -EINVAL);
	EXPECT_EQ(check(x, 1199), 0);
	// A jump of exactly w - 1 still clears bit by bit: the old top stays seen.
	accept(x, 1263);
	// From 1200 to 1263 the 62 places between them are cleared, which leaves the bits of the old
	// and the new top.
	EXPECT_EQ(popcount(x->replay_esn), 2);
	EXPECT_EQ(check(x, 1200), -EINVAL);
	accept(x, 1327); // d = 64: both words cleared
	EXPECT_EQ(popcount(x->replay_esn), 1);
}

TEST_F(replay_test, bitmap_window_wraps_its_ring)
{
	// A window of 40 in two words: positions past 39 go round.
	struct xfrm_state *x = ring(2, 40, 1, false);
	// The first number equals the starting top, but its bit is clear because fill is 0, so it is
	// accepted at distance 0. The loop ends on 100, which puts the window at 61 to 100.
	for (u32 s = 1; s <= 100; s += 3)
		accept(x, s);
	for (u32 s = 61; s <= 100; s++)
		EXPECT_EQ(check(x, s), (s - 1) % 3 == 0 ? -EINVAL : 0) << s;
	EXPECT_EQ(check(x, 60), -EINVAL) << "d = 40";
	// The accepted numbers inside the window are 61, 64, and so on to 100, which is (100 - 61) / 3
	// + 1 = 14.
	EXPECT_EQ(popcount(x->replay_esn), 14);
	// Forty places are 32 in the first word and 8 in the second, so nothing may be set from bit 8
	// up.
	EXPECT_EQ(x->replay_esn->bmp[1] >> 8, 0u) << "bits past the window stay clear";
}

TEST_F(replay_test, esn_infers_the_high_half_across_a_block_boundary)
{
	// The bottom is 50 - 127 = -77, which is 0xffffffb3 in block 6, so the window straddles two
	// blocks. A low half at or above that bottom belongs to block 6; anything smaller is taken as
	// block 7.
	struct xfrm_state *x = ring(4, 128, 50, true, 7);
	EXPECT_EQ(x->replay_mode, XFRM_REPLAY_MODE_ESN);
	struct {
		u32 s;
		u32 hi;
	} cases[] = {
		{0xfffffff0, 6}, {60, 7}, {50, 7}, {0xffffffb3, 6} /* bottom */, {0xffffffb2, 7} /* below: next block */,
	};
	for (auto &c : cases)
		EXPECT_EQ(xfrm_replay_seqhi(x, htonl(c.s)), c.hi) << std::hex << c.s;
	accept(x, 0xfffffff0);
	EXPECT_EQ(x->replay_esn->seq, 50u) << "an old number leaves the top";
	EXPECT_EQ(x->replay_esn->seq_hi, 7u);
	EXPECT_EQ(check(x, 0xfffffff0), -EINVAL);
	EXPECT_EQ(check(x, 0xffffffb3), 0) << "lowest inside, unseen";
	EXPECT_EQ(check(x, 0xffffffb2), 0) << "above the top and below the bottom: ahead of the window";
	accept(x, 60);
	EXPECT_EQ(x->replay_esn->seq, 60u);
	EXPECT_EQ(check(x, 0xfffffff0), -EINVAL) << "still inside after the advance";
	// A high half that changed between check and recheck is refused.
	XFRM_SKB_CB(skb)->seq.input.hi = htonl(6);
	// 55 is inside the window and unseen, and its inferred high half is 7. The stored 6 is
	// therefore the one reason for the refusal, which is counted as outside the window.
	EXPECT_EQ(xfrm_replay_recheck(x, skb, htonl(55)), -EINVAL);
	EXPECT_EQ(x->stats.replay_window, 1u);
	// Without the flag the high half is 0.
	struct xfrm_state *b = ring(4, 128, 50);
	EXPECT_EQ(xfrm_replay_seqhi(b, htonl(0xfffffff0)), 0u);
}

TEST_F(replay_test, esn_advance_into_the_next_block_raises_the_high_half)
{
	// The bottom is 0xffffff00 - 63 = 0xfffffec1, wholly in block 3. A smaller low half cannot be
	// told from one that has wrapped, so it is read as block 4.
	struct xfrm_state *x = ring(2, 64, 0xffffff00, true, 3);
	EXPECT_EQ(xfrm_replay_seqhi(x, htonl(5)), 4u);
	EXPECT_EQ(xfrm_replay_seqhi(x, htonl(0xfffffec1)), 3u) << "bottom of the window";
	EXPECT_EQ(xfrm_replay_seqhi(x, htonl(0xfffffec0)), 4u);
	accept(x, 0xfffffff0);
	accept(x, 5);
	EXPECT_EQ(x->replay_esn->seq, 5u);
	EXPECT_EQ(x->replay_esn->seq_hi, 4u);
	EXPECT_EQ(popcount(x->replay_esn), 2) << "0xfffffff0 stays inside, 21 below the new top";
	EXPECT_EQ(check(x, 0xfffffff0), -EINVAL);
	EXPECT_EQ(check(x, 0xfffffff1), 0);
}

TEST_F(replay_test, esn_zero_and_the_straddling_window)
{
	// Fresh SA: 0 is refused without counting.
	struct xfrm_state *x = ring(1, 32, 0, true, 0);
	EXPECT_EQ(check(x, 0), -EINVAL);
	EXPECT_EQ(x->stats.replay + x->stats.replay_window, 0u);
	accept(x, 1);
	// After a wrap 0 is an ordinary number of the new block.
	struct xfrm_state *y = ring(1, 32, 3, true, 1, 0xf);
	EXPECT_EQ(xfrm_replay_seqhi(y, htonl(0)), 1u);
	EXPECT_EQ(check(y, 0), 0);
	EXPECT_EQ(check(y, 2), -EINVAL);
	EXPECT_EQ(check(y, 0xffffffe4), -EINVAL) << "the bottom, d = 31 across the boundary, seen";
	EXPECT_EQ(y->stats.replay, 2u);
	EXPECT_EQ(check(y, 0xffffffe3), 0) << "below the bottom: the next block";
}

TEST_F(replay_test, output_counters_run_out_with_minus_75)
{
	struct xfrm_state *x = legacy(32, 0, 0);
	// One number is left. The first call sends 0xffffffff; the next would wrap to 0, so it fails
	// and the counter is put back, which keeps later calls failing as well.
	x->replay.oseq = 0xfffffffe;
	ASSERT_EQ(xfrm_replay_overflow(x, skb), 0);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 0xffffffffu);
	EXPECT_EQ(xfrm_replay_overflow(x, skb), -EOVERFLOW);
	EXPECT_EQ(x->replay.oseq, 0xffffffffu);
	EXPECT_EQ(xfrm_replay_overflow(x, skb), -EOVERFLOW) << "and every packet after";
	x->props.extra_flags |= XFRM_SA_XFLAG_OSEQ_MAY_WRAP;
	EXPECT_EQ(xfrm_replay_overflow(x, skb), 0);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 0u);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.hi, 0u);

	struct xfrm_state *b = ring(1, 32, 0);
	b->replay_esn->oseq = 0xffffffff;
	EXPECT_EQ(xfrm_replay_overflow(b, skb), -EOVERFLOW);
	EXPECT_EQ(b->replay_esn->oseq, 0xffffffffu);
	EXPECT_EQ(b->replay.oseq, 0u) << "the bitmap window counts in its record";

	struct xfrm_state *e = ring(1, 32, 0, true);
	e->replay_esn->oseq = 0xffffffff;
	e->replay_esn->oseq_hi = 3;
	e->props.extra_flags |= XFRM_SA_XFLAG_OSEQ_MAY_WRAP;
	// The low half wraps to 0 and carries into the high half, 3 to 4. In this mode that is
	// ordinary progress; the counter runs out when both halves are all ones.
	ASSERT_EQ(xfrm_replay_overflow(e, skb), 0);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 0u);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.hi, 4u);
	ASSERT_EQ(xfrm_replay_overflow(e, skb), 0);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.low, 1u);
	EXPECT_EQ(XFRM_SKB_CB(skb)->seq.output.hi, 4u);
	e->replay_esn->oseq = 0xffffffff;
	e->replay_esn->oseq_hi = 0xffffffff;
	EXPECT_EQ(xfrm_replay_overflow(e, skb), -EOVERFLOW) << "the may-wrap flag plays no part";
	EXPECT_EQ(e->replay_esn->oseq, 0xffffffffu);
	EXPECT_EQ(e->replay_esn->oseq_hi, 0xffffffffu);

	// A type without sequence numbers leaves everything alone.
	x->type = &plain_type;
	// At this value and without the may-wrap flag a numbered type would get -EOVERFLOW, so the 0
	// returned shows that the type is looked at first.
	x->replay.oseq = 0xffffffff;
	x->props.extra_flags = 0;
	EXPECT_EQ(xfrm_replay_overflow(x, skb), 0);
	EXPECT_EQ(x->replay.oseq, 0xffffffffu);
}

TEST_F(replay_test, initialisation_chooses_the_mode_or_says_why_not)
{
	struct {
		u32 bmp_len, window;
		bool esn;
		int err;
		const char *msg;
		u8 mode;
	} cases[] = {
		{2, 64, false, 0, nullptr, XFRM_REPLAY_MODE_BMP},
		{2, 65, false, -EINVAL, "ESN replay window is too large for the chosen bitmap size", 0},
		{2, 65, true, -EINVAL, "ESN replay window is too large for the chosen bitmap size", 0},
		{2, 0, false, 0, nullptr, XFRM_REPLAY_MODE_BMP},
		{2, 0, true, -EINVAL, "ESN replay window must be > 0", 0},
		{2, 1, true, 0, nullptr, XFRM_REPLAY_MODE_ESN},
	};
	// Two words hold 64 bits, so 65 is refused in both modes, while a window of 0 is refused just
	// for the extended one. The mode column is compared on success alone.
	for (auto &c : cases) {
		struct xfrm_state *x = xfrm_state_alloc(net);
		sas.push_back(x);
		x->replay_esn = (struct xfrm_replay_state_esn *)kzalloc(24 + 4 * c.bmp_len, GFP_KERNEL);
		x->replay_esn->bmp_len = c.bmp_len;
		x->replay_esn->replay_window = c.window;
		// A value other than the zero of a fresh SA, so that a success which writes no mode shows
		// up in the comparison.
		x->replay_mode = 9;
		if (c.esn)
			x->props.flags = XFRM_STATE_ESN;
		struct netlink_ext_ack ack = {};
		EXPECT_EQ(xfrm_init_replay(x, &ack), c.err) << c.window;
		if (c.msg)
			EXPECT_STREQ(ack._msg, c.msg);
		else
			EXPECT_EQ(x->replay_mode, c.mode);
	}
}

TEST_F(replay_test, updates_notify_past_the_distance_or_when_deferred)
{
	struct xfrm_state *x = legacy(32, 10, 1);
	// Distances are measured from preplay, which legacy does not fill, so it is made equal first
	// and both distances start at 0.
	x->preplay = x->replay;
	x->replay_maxdiff = 5;
	x->replay.seq = 14;
	xfrm_replay_notify(x, XFRM_REPLAY_UPDATE);
	EXPECT_TRUE(heard.empty()) << "distance 4 is below 5";
	x->replay.oseq = 5;
	xfrm_replay_notify(x, XFRM_REPLAY_UPDATE);
	ASSERT_EQ(heard.size(), 1u) << "output distance 5 reaches it";
	EXPECT_EQ(heard[0], std::make_pair(30u, 16u));
	// A report copies the current counters into preplay, so the next distance starts from here: 19
	// - 14 = 5 reaches the threshold again.
	EXPECT_EQ(x->preplay.oseq, 5u);
	EXPECT_EQ(x->preplay.seq, 14u);
	x->replay.seq = 19;
	xfrm_replay_notify(x, XFRM_REPLAY_UPDATE);
	EXPECT_EQ(heard.size(), 2u) << "input distance 5 alone";

	// A timeout that finds nothing new defers; the next update then reports as a timeout.
	xfrm_replay_notify(x, XFRM_REPLAY_TIMEOUT);
	EXPECT_EQ(heard.size(), 2u);
	EXPECT_TRUE(x->internal_flags & XFRM_TIME_DEFER);
	// The distance is 20 - 19 = 1, below the threshold; the deferred flag alone lets the report
	// out, with 32 in place of the 16 of an ordinary update.
	x->replay.seq = 20;
	xfrm_replay_notify(x, XFRM_REPLAY_UPDATE);
	ASSERT_EQ(heard.size(), 3u);
	EXPECT_EQ(heard[2], std::make_pair(30u, 32u));
	EXPECT_EQ(x->preplay.seq, 20u);
	EXPECT_TRUE(x->internal_flags & XFRM_TIME_DEFER) << "no timer period: the flag stays";

	// With a period the timer is armed, and starting it anew clears the flag.
	x->replay_maxage = 100;
	// A timeout asks for a difference, not a distance, so one changed bitmap bit is enough to
	// report.
	x->replay.bitmap = 3;
	xfrm_replay_notify(x, XFRM_REPLAY_TIMEOUT);
	EXPECT_EQ(heard.size(), 4u);
	EXPECT_TRUE(timer_pending(&x->replay_timer));
	EXPECT_FALSE(x->internal_flags & XFRM_TIME_DEFER);
	x->internal_flags |= XFRM_TIME_DEFER;
	x->replay.bitmap = 7;
	xfrm_replay_notify(x, XFRM_REPLAY_TIMEOUT);
	EXPECT_TRUE(x->internal_flags & XFRM_TIME_DEFER) << "a pending timer keeps it";
	// Stopped before the test goes on, since the handler could add to heard while the next part
	// counts on its being empty.
	timer_delete_sync(&x->replay_timer);

	// Threshold 0: only a deferred notification goes out.
	struct xfrm_state *y = legacy(32, 1000, 1);
	heard.clear();
	xfrm_replay_notify(y, XFRM_REPLAY_UPDATE);
	EXPECT_TRUE(heard.empty());
}

TEST_F(replay_test, window_records_are_compared_whole)
{
	struct xfrm_state *x = ring(3, 96, 500);
	memcpy(x->preplay_esn, x->replay_esn, 36);
	xfrm_replay_notify(x, XFRM_REPLAY_TIMEOUT);
	EXPECT_TRUE(heard.empty());
	// One bit in the last of three words: a comparison that stopped short of the full 36 bytes
	// would find nothing new.
	x->replay_esn->bmp[2] = 1; // the last word counts
	xfrm_replay_notify(x, XFRM_REPLAY_TIMEOUT);
	ASSERT_EQ(heard.size(), 1u);
	EXPECT_EQ(x->preplay_esn->bmp[2], 1u);
	// ESN distances: only the low halves count.
	struct xfrm_state *e = ring(1, 32, 10, true, 1);
	memcpy(e->preplay_esn, e->replay_esn, 28);
	e->replay_maxdiff = 3;
	// The full numbers are now more than 2^32 apart, but the low halves differ by 12 - 10 = 2,
	// below 3. At 13 the distance is 3 and the report goes out.
	e->replay_esn->seq_hi = 2;
	e->replay_esn->seq = 12;
	xfrm_replay_notify(e, XFRM_REPLAY_UPDATE);
	EXPECT_EQ(heard.size(), 1u);
	e->replay_esn->seq = 13;
	xfrm_replay_notify(e, XFRM_REPLAY_UPDATE);
	EXPECT_EQ(heard.size(), 2u);
}

TEST_F(replay_test, advances_and_output_notify_only_with_event_listeners)
{
	struct xfrm_state *x = legacy(32, 10, 1);
	x->replay_maxdiff = 1;
	accept(x, 11);
	EXPECT_TRUE(heard.empty()) << "no IPsec netlink socket";
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 32;
	struct sock *nlsk = netlink_kernel_create(net, 6, &cfg);
	ASSERT_NE(nlsk, nullptr);
	// Reports of advances and output look for their listeners through this pointer, so the socket
	// has to be published here before anyone can be found.
	net->xfrm.nlsk = nlsk;
	accept(x, 12);
	EXPECT_TRUE(heard.empty()) << "nobody in group 5";
	struct socket *s = nl_open(6);
	ASSERT_NE(s, nullptr);
	ASSERT_EQ(nl_bind(s, 0, 1u << (XFRMNLGRP_AEVENTS - 1)), 0);
	accept(x, 13);
	ASSERT_EQ(heard.size(), 1u);
	EXPECT_EQ(heard[0], std::make_pair(30u, 16u));
	// The last report left preplay.oseq at 0 and this packet takes number 1, so the output
	// distance reaches the threshold of 1.
	ASSERT_EQ(xfrm_replay_overflow(x, skb), 0);
	EXPECT_EQ(heard.size(), 2u);
	// The timer reports a timeout instead of deferring it.
	x->replay.seq = 40;
	xfrm_state_replay_timer(&x->replay_timer);
	ASSERT_EQ(heard.size(), 3u);
	EXPECT_EQ(heard[2].second, 32u);
	sock_release(s);
	// The pointer is cleared before the socket is released, so that the timer call below finds no
	// socket instead of a freed one. It then has news but no listener, and sets the deferred flag.
	net->xfrm.nlsk = nullptr;
	netlink_kernel_release(nlsk);
	x->replay.seq = 50;
	xfrm_state_replay_timer(&x->replay_timer);
	EXPECT_EQ(heard.size(), 3u);
	EXPECT_TRUE(x->internal_flags & XFRM_TIME_DEFER);
}

TEST_F(replay_test, esn_boundaries_of_the_block_test_and_old_numbers)
{
	// top = w - 1: the window is [0, w - 1], wholly in this block.
	struct xfrm_state *x = ring(1, 32, 31, true, 5);
	// With top 31 and 32 places the bottom is exactly 0. A top of 30 would already put the bottom
	// at 0xffffffff, in the block before.
	EXPECT_EQ(xfrm_replay_seqhi(x, htonl(10)), 5u);
	EXPECT_EQ(xfrm_replay_seqhi(x, htonl(0)), 5u);
	EXPECT_EQ(xfrm_replay_seqhi(x, htonl(40)), 5u);
	// An older number of the same block fills its bit and leaves the top alone.
	struct xfrm_state *y = ring(2, 64, 100, true, 3);
	accept(y, 100);
	accept(y, 90);
	EXPECT_EQ(y->replay_esn->seq, 100u);
	EXPECT_EQ(y->replay_esn->seq_hi, 3u);
	EXPECT_EQ(check(y, 100), -EINVAL);
	EXPECT_EQ(check(y, 90), -EINVAL);
	EXPECT_EQ(popcount(y->replay_esn), 2);
}
