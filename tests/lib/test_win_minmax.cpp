#include "ktest.h"

#include <zelvo/win_minmax.h>

namespace {

struct mm_step {
	u32 t, v;
	u32 best;          // the running maximum returned
	u32 s0t, s1t, s2t; // sample times afterwards
};

// Hand-computed, window 100, starting from a reset to (0, 50).
const mm_step max_trace[] = {
	{10, 40, 50, 0, 0, 0},     // below every sample, too early for a sub-window
	{30, 45, 50, 0, 30, 30},   // a quarter window passed with no second best
	{60, 42, 50, 0, 30, 60},   // half a window passed with no third best
	{110, 41, 45, 30, 60, 110}, // the best expired: the second best takes over
	{200, 10, 41, 110, 200, 200}, // two samples expired at once
	{305, 5, 5, 305, 305, 305},   // more than a window after s[2]: reset
	{306, 7, 7, 306, 306, 306},   // a new best resets
	{320, 7, 7, 320, 320, 320},   // an equal value counts as a new best
};

void run(bool maximum, u32 t_base)
{
	struct minmax m;
	// The minimum runs the same trace on values mirrored around 1000.
	auto val = [&](u32 v) { return maximum ? v : 1000 - v; };
	minmax_reset(&m, t_base, val(50));
	for (size_t i = 0; i < ARRAY_SIZE(max_trace); i++) {
		const mm_step &s = max_trace[i];
		u32 got = maximum ? minmax_running_max(&m, 100, t_base + s.t, val(s.v))
				  : minmax_running_min(&m, 100, t_base + s.t, val(s.v));
		EXPECT_EQ(got, val(s.best)) << "step " << i;
		EXPECT_EQ(minmax_get(&m), got);
		EXPECT_EQ(m.s[0].t - t_base, s.s0t) << "step " << i;
		EXPECT_EQ(m.s[1].t - t_base, s.s1t) << "step " << i;
		EXPECT_EQ(m.s[2].t - t_base, s.s2t) << "step " << i;
	}
}

} // namespace

TEST(win_minmax, running_max_hand_trace)
{
	run(true, 0);
}

TEST(win_minmax, running_min_mirrors_max)
{
	run(false, 0);
}

TEST(win_minmax, time_wrapping_at_2_32)
{
	// The trace's times cross 2^32 between its third and fourth steps.
	run(true, 0xffffffc0u);
	run(false, 0xffffffc0u);
}
