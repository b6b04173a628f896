/*
 * Steps ___ratelimit() through its windows by setting the global jiffies by hand, so no real time
 * passes. count_allowed() adds up the 0 or 1 returned by calls made at one tick, and the tests
 * then read begin, printed and missed from the state. KlogCapture shows when the count of
 * suppressed calls is logged and when it is left to the owner.
 */
#include "ktest.h"
#include "support/klog.h"

#include <zelvo/jiffies.h>
#include <zelvo/ratelimit.h>

namespace {

int count_allowed(struct ratelimit_state *rs, int calls)
{
	int n = 0;
	for (int i = 0; i < calls; i++)
		n += ___ratelimit(rs, "caller_fn");
	return n;
}

} // namespace

TEST(ratelimit, default_window_and_report)
{
	jiffies = 1000;
	DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
	EXPECT_EQ(rs.interval, 500);
	EXPECT_EQ(rs.burst, 10);

	KlogCapture log;
	EXPECT_EQ(count_allowed(&rs, 15), 10); // the first call starts the window
	EXPECT_EQ(rs.begin, 1000u);
	EXPECT_EQ(rs.missed, 5);
	// 1500 is begin + interval, which still belongs to the window. The refusal here raises missed
	// from 5 to 6, the number reported later.
	jiffies = 1500; // the window's last tick
	EXPECT_EQ(___ratelimit(&rs, "caller_fn"), 0);
	EXPECT_TRUE(log.lines().empty());

	jiffies = 1501;
	EXPECT_EQ(___ratelimit(&rs, "caller_fn"), 1);
	auto lines = log.lines();
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].text, "caller_fn: 6 callbacks suppressed");
	EXPECT_EQ(lines[0].level, LOGLEVEL_WARNING);
	EXPECT_EQ(rs.missed, 0);
	EXPECT_EQ(rs.begin, 1501u);
	EXPECT_EQ(rs.printed, 1);

	// An expired window with nothing refused reports nothing.
	log.clear();
	jiffies = 5000;
	EXPECT_EQ(___ratelimit(&rs, "caller_fn"), 1);
	EXPECT_TRUE(log.lines().empty());
}

TEST(ratelimit, interval_zero_and_burst_zero)
{
	jiffies = 77;
	struct ratelimit_state off;
	ratelimit_state_init(&off, 0, 3);
	// An interval of 0 turns limiting off: the burst of 3 is ignored and the state stays
	// untouched.
	EXPECT_EQ(count_allowed(&off, 20), 20);
	EXPECT_EQ(off.begin, 0u);
	EXPECT_EQ(off.printed, 0);
	EXPECT_EQ(off.missed, 0);

	KlogCapture log;
	struct ratelimit_state none;
	ratelimit_state_init(&none, 10, 0);
	EXPECT_EQ(count_allowed(&none, 4), 0);
	jiffies = 88;
	// Tick 88 is 11 past 77, so the window of 10 has expired. The 4 old refusals are reported, and
	// this call is refused as the first of the new window.
	EXPECT_EQ(count_allowed(&none, 1), 0);
	auto texts = log.texts();
	EXPECT_EQ(texts, (std::vector<std::string>{"caller_fn: 4 callbacks suppressed"}));
	EXPECT_EQ(none.missed, 1);
}

TEST(ratelimit, owner_reports_and_jiffies_wrap)
{
	KlogCapture log;
	struct ratelimit_state rs;
	ratelimit_state_init(&rs, 20, 1);
	ratelimit_set_flags(&rs, RATELIMIT_REPORT_BY_OWNER);
	jiffies = 0xfffffff0;
	EXPECT_EQ(count_allowed(&rs, 3), 1);
	jiffies = 0xfffffffe; // same window
	EXPECT_EQ(count_allowed(&rs, 1), 0);
	// 0x5 is 21 ticks after 0xfffffff0 in wrapping arithmetic, one more than the interval of 20.
	jiffies = 0x5; // past the wrap: the window expired
	EXPECT_EQ(count_allowed(&rs, 2), 1);
	// Two refusals in the first batch, then one, then one.
	EXPECT_EQ(rs.missed, 4); // kept growing: the owner reports it
	EXPECT_TRUE(log.lines().empty());
	EXPECT_EQ(rs.begin, 5u);
}
