#include "ktest.h"
#include "support/kboot.h"

#include <zelvo/dim.h>
#include <zelvo/workqueue.h>

namespace {

int work_runs;
void apply_profile(struct work_struct *work)
{
	struct dim *dim = container_of(work, struct dim, work);
	work_runs++;
	dim->state = DIM_START_MEASURE;
}

// An owner's counters: each measurement lasts 1000 us and 64 events, so the
// bytes and packets added are the bytes and packets per millisecond.
struct net_owner {
	struct dim dim = {};
	u16 events = 0;
	u32 pkts = 0, bytes = 0;

	net_owner() { INIT_WORK(&dim.work, apply_profile); }
	~net_owner() { cancel_work_sync(&dim.work); }

	void sample()
	{
		struct dim_sample s = {};
		dim_update_sample(events, pkts, bytes, &s);
		net_dim(&dim, s);
	}
	// One complete measurement with the given rates.
	void measure(u32 bpms, u32 ppms, u32 us = 1000)
	{
		ktest_clock_advance_ns(us * 1000ull);
		events += 64;
		pkts += ppms;
		bytes += bpms;
		sample();
	}
};

} // namespace

TEST(dim, profile_tables)
{
	struct dim_moderation m = net_dim_get_def_rx_moderation(1);
	EXPECT_EQ(m.usec, 8);
	EXPECT_EQ(m.pkts, 128);
	EXPECT_EQ(m.comps, 0);
	EXPECT_EQ(m.cq_period_mode, 1);

	const u16 rx[2][5][2] = {{{1, 256}, {8, 256}, {64, 256}, {128, 256}, {256, 256}},
				 {{2, 256}, {8, 128}, {16, 64}, {32, 64}, {64, 64}}};
	const u16 tx[2][5][2] = {{{1, 128}, {8, 128}, {32, 128}, {64, 128}, {128, 128}},
				 {{5, 128}, {8, 64}, {16, 32}, {32, 32}, {64, 32}}};
	for (u8 mode = 0; mode < 2; mode++) {
		for (int ix = 0; ix < 5; ix++) {
			struct dim_moderation r = net_dim_get_rx_moderation(mode, ix);
			struct dim_moderation t = net_dim_get_tx_moderation(mode, ix);
			EXPECT_EQ(r.usec, rx[mode][ix][0]);
			EXPECT_EQ(r.pkts, rx[mode][ix][1]);
			EXPECT_EQ(t.usec, tx[mode][ix][0]);
			EXPECT_EQ(t.pkts, tx[mode][ix][1]);
			EXPECT_EQ(r.cq_period_mode, mode);
			EXPECT_EQ(t.comps, 0);
		}
		EXPECT_EQ(net_dim_get_def_tx_moderation(mode).usec, tx[mode][1][0]);
	}
}

TEST(dim, calc_stats)
{
	struct dim_sample a = {}, b = {};
	struct dim_stats st = {};
	a.time = 1000000;
	b.time = 1000000 + 999; // under a microsecond later
	EXPECT_FALSE(dim_calc_stats(&a, &b, &st));

	// 3 ms, with counters that wrapped.
	a.pkt_ctr = 0xfffffff0u;
	b.pkt_ctr = 0x10; // 32 packets
	a.byte_ctr = 100;
	b.byte_ctr = 100 + 10000;
	a.comp_ctr = 0;
	b.comp_ctr = 7;
	b.time = a.time + 3000 * 1000;
	ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
	EXPECT_EQ(st.ppms, 11);   // ceil(32000 / 3000)
	EXPECT_EQ(st.bpms, 3334); // ceil(10000000 / 3000)
	EXPECT_EQ(st.epms, 22);   // ceil(64000 / 3000)
	EXPECT_EQ(st.cpms, 3);    // ceil(7000 / 3000)
	EXPECT_EQ(st.cpe_ratio, 13); // 300 / 22

	// The products are 32-bit: 5,000,000 bytes * 1000 wraps.
	b.byte_ctr = a.byte_ctr + 5000000;
	b.time = a.time + 1000 * 1000;
	ASSERT_TRUE(dim_calc_stats(&a, &b, &st));
	EXPECT_EQ((u32)st.bpms, (u32)(5000000u * 1000u) / 1000u + ((u32)(5000000u * 1000u) % 1000u != 0));
}

TEST(dim, net_dim_waits_for_events_and_time)
{
	ktest_boot();
	net_owner o;
	o.sample(); // start measuring
	EXPECT_EQ(o.dim.state, DIM_MEASURE_IN_PROGRESS);
	struct dim_sample start = o.dim.start_sample;

	o.events += 63;
	o.bytes += 5000;
	ktest_clock_advance_ns(1000000);
	o.sample();
	EXPECT_EQ(o.dim.start_sample.time, start.time) << "63 events are not a measurement";
	EXPECT_EQ(o.dim.profile_ix, 0);

	// 64 events but no time since the start: still nothing.
	ktest_clock_advance_ns(0);
	struct net_owner o2;
	o2.sample();
	o2.events += 64;
	o2.bytes += 1000;
	o2.sample();
	EXPECT_EQ(o2.dim.state, DIM_MEASURE_IN_PROGRESS);
	EXPECT_EQ(o2.dim.tune_state, DIM_PARKING_ON_TOP);
	EXPECT_EQ(o2.dim.prev_stats.bpms, 0);

	// The 64th event with time passed: the first measurement leaves parking.
	o.events += 1;
	o.sample();
	EXPECT_EQ(o.dim.tune_state, DIM_GOING_RIGHT);
	EXPECT_EQ(o.dim.profile_ix, 1);
	EXPECT_EQ(o.dim.state, DIM_APPLY_NEW_PROFILE);
	EXPECT_EQ(o.dim.prev_stats.bpms, 5000);

	// Applying is the owner's work; further samples are ignored until then.
	work_runs = 0;
	o.measure(9000, 10);
	EXPECT_EQ(o.dim.profile_ix, 1);
	ktest_run_work();
	EXPECT_EQ(work_runs, 1);
	EXPECT_EQ(o.dim.state, DIM_START_MEASURE);
}

TEST(dim, parked_on_top_leaves_only_on_a_clear_difference)
{
	ktest_boot();
	struct pcase {
		u32 bpms;
		bool leaves;
	};
	// Reference 1000 bytes/ms: 10% (integer) is not significant, 11% is.
	const pcase cases[] = {{1100, false}, {1109, false}, {1110, true}, {900, false}, {890, true}};
	for (const pcase &c : cases) {
		net_owner o;
		o.dim.profile_ix = 2;
		o.dim.prev_stats = {1000, 1000, 64, 0, 0};
		o.sample();
		o.measure(c.bpms, 1000);
		EXPECT_EQ(o.dim.tune_state, c.leaves ? DIM_GOING_LEFT : DIM_PARKING_ON_TOP) << c.bpms;
		EXPECT_EQ(o.dim.profile_ix, c.leaves ? 1 : 2) << c.bpms;
		// Parked before and after: the reference is kept.
		EXPECT_EQ(o.dim.prev_stats.bpms, c.leaves ? (int)c.bpms : 1000) << c.bpms;
	}
}

TEST(dim, walk_right_parks_on_top_at_the_edge)
{
	ktest_boot();
	net_owner o;
	o.dim.tune_state = DIM_GOING_RIGHT;
	o.dim.profile_ix = 4;
	o.dim.steps_right = 1;
	o.dim.tired = 3;
	o.dim.prev_stats = {100, 1000, 64, 0, 0};
	o.sample();
	o.measure(2000, 200);
	EXPECT_EQ(o.dim.tune_state, DIM_PARKING_ON_TOP);
	EXPECT_EQ(o.dim.profile_ix, 4);
	EXPECT_EQ(o.dim.tired, 0);
	EXPECT_EQ(o.dim.state, DIM_MEASURE_IN_PROGRESS) << "no new profile: measuring again";

	// Worse measurements turn; back after one step the other way is the top.
	net_owner w;
	w.dim.tune_state = DIM_GOING_RIGHT;
	w.dim.profile_ix = 1;
	w.dim.prev_stats = {100, 1000, 64, 0, 0};
	w.sample();
	w.measure(2000, 100); // better: step right to 2
	EXPECT_EQ(w.dim.profile_ix, 2);
	w.dim.state = DIM_START_MEASURE;
	w.sample();
	w.measure(1000, 100); // worse: turn left, step to 1
	EXPECT_EQ(w.dim.tune_state, DIM_GOING_LEFT);
	EXPECT_EQ(w.dim.profile_ix, 1);
	w.dim.state = DIM_START_MEASURE;
	w.sample();
	w.measure(500, 100); // worse again: turn right; steps_left 1, steps_right 0: step to 2
	EXPECT_EQ(w.dim.tune_state, DIM_GOING_RIGHT);
	EXPECT_EQ(w.dim.profile_ix, 2);
	EXPECT_EQ(w.dim.steps_right, 1);
	w.dim.state = DIM_START_MEASURE;
	w.sample();
	w.measure(400, 100); // worse: turn left with steps_right 1 - not on top (steps_left 0)
	EXPECT_EQ(w.dim.profile_ix, 1);
	EXPECT_EQ(w.dim.steps_left, 1);
	EXPECT_EQ(w.dim.steps_right, 1);

	// Two steps left, then one right that still helps: this is the top.
	net_owner t;
	t.dim.tune_state = DIM_GOING_RIGHT;
	t.dim.profile_ix = 3;
	t.dim.steps_left = 2;
	t.dim.steps_right = 1;
	t.dim.tired = 3;
	t.dim.prev_stats = {100, 1000, 64, 0, 0};
	t.sample();
	t.measure(2000, 100);
	EXPECT_EQ(t.dim.tune_state, DIM_PARKING_ON_TOP);
	EXPECT_EQ(t.dim.profile_ix, 3);
	EXPECT_EQ(t.dim.steps_left, 0);
	EXPECT_EQ(t.dim.tired, 0);
}

TEST(dim, too_tired_parks_for_ten_measurements)
{
	ktest_boot();
	net_owner o;
	o.dim.tune_state = DIM_GOING_RIGHT;
	o.dim.profile_ix = 1;
	o.dim.tired = 10;
	o.dim.prev_stats = {100, 1000, 64, 0, 0};
	o.sample();
	o.measure(2000, 200);
	EXPECT_EQ(o.dim.tune_state, DIM_PARKING_TIRED);
	EXPECT_EQ(o.dim.tired, 10);
	EXPECT_EQ(o.dim.profile_ix, 1);
	for (int i = 9; i >= 1; i--) {
		o.measure(2000, 200);
		EXPECT_EQ(o.dim.tired, i);
		EXPECT_EQ(o.dim.tune_state, DIM_PARKING_TIRED);
	}
	o.measure(2000, 200);
	EXPECT_EQ(o.dim.tune_state, DIM_GOING_LEFT);
	EXPECT_EQ(o.dim.profile_ix, 0);
	EXPECT_EQ(o.dim.tired, 1);
	EXPECT_EQ(o.dim.state, DIM_APPLY_NEW_PROFILE);
}

TEST(dim, rdma_steps_on_completions)
{
	ktest_boot();
	struct dim d = {};
	INIT_WORK(&d.work, apply_profile);
	d.tune_state = DIM_GOING_RIGHT;
	rdma_dim(&d, 2); // starts measuring at event 1
	EXPECT_EQ(d.state, DIM_MEASURE_IN_PROGRESS);
	EXPECT_EQ(d.start_sample.event_ctr, 1);
	EXPECT_EQ(d.start_sample.comp_ctr, 2u);
	for (int i = 0; i < 62; i++)
		rdma_dim(&d, 2);
	ktest_clock_advance_ns(1000000);
	rdma_dim(&d, 2); // 63 events since the start
	EXPECT_EQ(d.prev_stats.cpms, 0);
	rdma_dim(&d, 2); // 64: first stats, compared with nothing: same
	EXPECT_EQ(d.prev_stats.cpms, 128); // 128 completions in 1 ms
	EXPECT_EQ(d.prev_stats.cpe_ratio, 200);
	EXPECT_EQ(d.profile_ix, 0);
	EXPECT_EQ(d.start_sample.event_ctr, 65);

	// Twice the completions: better, one step right.
	for (int i = 0; i < 63; i++)
		rdma_dim(&d, 4);
	ktest_clock_advance_ns(1000000);
	rdma_dim(&d, 4);
	EXPECT_EQ(d.profile_ix, 1);
	EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);

	// At the right edge a better measurement turns instead of stepping.
	d.state = DIM_START_MEASURE;
	d.profile_ix = 8;
	d.prev_stats.cpms = 10;
	rdma_dim(&d, 1);
	for (int i = 0; i < 63; i++)
		rdma_dim(&d, 1);
	ktest_clock_advance_ns(1000000);
	rdma_dim(&d, 1);
	EXPECT_EQ(d.profile_ix, 8);
	EXPECT_EQ(d.tune_state, DIM_GOING_LEFT);

	// Same stats with few completions per event: back to profile 0.
	d.state = DIM_START_MEASURE;
	rdma_dim(&d, 1);
	for (int i = 0; i < 63; i++)
		rdma_dim(&d, 1);
	ktest_clock_advance_ns(1000000);
	rdma_dim(&d, 1);
	EXPECT_EQ(d.profile_ix, 0);
	EXPECT_EQ(d.state, DIM_APPLY_NEW_PROFILE);
	ktest_run_work();
}
