#include "ktest.h"

#include <zelvo/flex_proportions.h>
#include <zelvo/gfp.h>

TEST(flex_proportions, new_period_ages_events)
{
	struct prop_global g;
	ASSERT_EQ(prop_global_init(&g, GFP_KERNEL), 0);
	EXPECT_EQ(g.events, 1);
	EXPECT_EQ(g.period, 0u);

	EXPECT_FALSE(prop_new_period(&g, 1)) << "one event: nothing to age";
	EXPECT_EQ(g.events, 1);
	EXPECT_EQ(g.period, 0u);
	EXPECT_EQ(g.sequence, 0u);

	struct age_case {
		s64 events;
		int periods;
		s64 left;
	};
	const age_case cases[] = {{100, 1, 50}, {100, 2, 25}, {101, 1, 50}, {7, 3, 0}, {1000, 63, 0},
				  {(s64)1 << 62, 64, 0}, {(s64)1 << 62, 62, 1}};
	for (const age_case &c : cases) {
		g.events = c.events;
		u32 period = g.period, seq = g.sequence;
		EXPECT_TRUE(prop_new_period(&g, c.periods));
		EXPECT_EQ(g.events, c.left) << c.events << " >> " << c.periods;
		EXPECT_EQ(g.period, period + c.periods);
		EXPECT_EQ(g.sequence, seq + 2) << "the change is written inside the sequence count";
	}
}

TEST(flex_proportions, fractions_and_lazy_local_aging)
{
	struct prop_global g;
	struct prop_local a, b;
	prop_global_init(&g, GFP_KERNEL);
	prop_local_init(&a, GFP_KERNEL);
	prop_local_init(&b, GFP_KERNEL);
	unsigned long num, den;

	prop_local_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 0u);
	EXPECT_EQ(den, 1u);

	prop_local_add_capped(&g, &a, 1024, 60); // 1024: no cap
	prop_local_add_capped(&g, &b, 1024, 19);
	EXPECT_EQ(g.events, 80);
	prop_local_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 60u);
	EXPECT_EQ(den, 80u);

	// Two periods: global 80 -> 20; a's 60 ages to 15 only when read.
	EXPECT_TRUE(prop_new_period(&g, 2));
	EXPECT_EQ(g.events, 20);
	EXPECT_EQ(a.events, 60);
	prop_local_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 15u);
	EXPECT_EQ(den, 20u);
	EXPECT_EQ(a.period, 2u);

	// 32 periods or more since the last touch clear a local count.
	b.period = 0;
	b.events = 1000;
	g.period = 40;
	prop_local_fraction(&g, &b, &num, &den);
	EXPECT_EQ(num, 0u);

	// A local count above the global one gives num/num.
	a.events = 500;
	a.period = g.period;
	prop_local_fraction(&g, &a, &num, &den);
	EXPECT_EQ(num, 500u);
	EXPECT_EQ(den, 500u);
}

TEST(flex_proportions, add_capped_stops_at_the_cap)
{
	struct prop_global g;
	struct prop_local a, b;
	prop_global_init(&g, GFP_KERNEL);
	prop_local_init(&a, GFP_KERNEL);
	prop_local_init(&b, GFP_KERNEL);
	unsigned long num, den;

	prop_local_add_capped(&g, &a, 1024, 99); // a 99 of 100
	// Above half already: nothing is added.
	prop_local_add_capped(&g, &a, 512, 100);
	EXPECT_EQ(a.events, 99);
	EXPECT_EQ(g.events, 100);

	// b at 0 of 100 may take up to half: ceil(100 * 512 / 512) = 100 of the 1000 asked.
	prop_local_add_capped(&g, &b, 512, 1000);
	EXPECT_EQ(b.events, 100);
	EXPECT_EQ(g.events, 200);
	prop_local_fraction(&g, &b, &num, &den);
	EXPECT_EQ(num * 2, den);

	// Below the room left the whole amount goes in.
	struct prop_local c;
	prop_local_init(&c, GFP_KERNEL);
	prop_local_add_capped(&g, &c, 256, 10); // room: 200 * 256 / 768 -> 67
	EXPECT_EQ(c.events, 10);
	EXPECT_EQ(g.events, 210);
	// Rounding up: t = 210 * 256 - 10 * 1024 = 43520; 43520 / 768 = 56.67 -> 57.
	prop_local_add_capped(&g, &c, 256, 1000);
	EXPECT_EQ(c.events, 67);
	EXPECT_EQ(g.events, 267);
}
