#include "ktest.h"
#include "time_env.h"
#include <zelvo/vdso_datapage.h>
#include <zelvo/errno.h>

using namespace time_env;

extern struct timespec64 host_persistent_clock;

namespace {

// The page as user space sees it: big-endian words at fixed offsets.
u32 be32_at(unsigned int off)
{
	const u8 *p = (const u8 *)vdso_data_page() + off;
	return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3];
}
u64 be64_at(unsigned int off) { return (u64)be32_at(off) << 32 | be32_at(off + 4); }

constexpr unsigned int REC0 = 72, REC1 = 312;
constexpr unsigned int SEQ = 0, MODE = 4, CYCLE_LAST = 8, MASK = 16, MULT = 24, SHIFT = 28, BASES = 32,
		       TZ_WEST = 224, TZ_DST = 228, HRES = 232;

u64 base_sec(unsigned int rec, int clock) { return be64_at(rec + BASES + 16 * clock); }
u64 base_nsec(unsigned int rec, int clock) { return be64_at(rec + BASES + 16 * clock + 8); }

// A base as a time: shifted nanoseconds are undone where the record uses them.
s64 base_ns(unsigned int rec, int clock, unsigned int shift)
{
	return (s64)base_sec(rec, clock) * NSEC_PER_SEC + (s64)(base_nsec(rec, clock) >> shift);
}

s64 coarse_mono_ns()
{
	struct timespec64 ts;
	ktime_get_coarse_ts64(&ts);
	return timespec64_to_ns(&ts);
}

} // namespace

// The tests run in order: first on "jiffies", then on the time base.
TEST(vdso_time, on_jiffies_only_the_coarse_and_real_time_bases_move)
{
	host_persistent_clock = {1700000000, 0};
	advance_cycles(1000);
	boot_on_jiffies();
	EXPECT_EQ(ktime_get_real_seconds(), 1700000000) << "the wall clock starts from the persistent clock";

	u32 seq = be32_at(REC0 + SEQ);
	tick(3);
	EXPECT_EQ(be32_at(REC0 + SEQ), seq + 6) << "two steps per update, even after each";
	EXPECT_EQ(be32_at(REC1 + SEQ), seq + 6);
	EXPECT_EQ(be32_at(REC0 + MODE), 0u);
	EXPECT_EQ(be32_at(REC1 + MODE), 0u);
	EXPECT_EQ(base_sec(REC0, CLOCK_REALTIME), 1700000000u);
	EXPECT_EQ(base_nsec(REC0, CLOCK_REALTIME_COARSE), 30000000u);
	EXPECT_EQ(base_nsec(REC0, CLOCK_REALTIME), 30000000ULL << 8) << "shifted by the jiffies shift";
	EXPECT_EQ(base_ns(REC0, CLOCK_MONOTONIC_COARSE, 0), coarse_mono_ns());
	EXPECT_EQ(be32_at(REC0 + HRES), 10000000u);
	// What user space cannot compute from the counter stays unwritten.
	EXPECT_EQ(be32_at(REC0 + MULT), 0u);
	EXPECT_EQ(be64_at(REC0 + CYCLE_LAST), 0u);
	EXPECT_EQ(base_sec(REC0, CLOCK_MONOTONIC), 0u);
	EXPECT_EQ(base_sec(REC1, CLOCK_MONOTONIC_RAW), 0u);
}

TEST(vdso_time, on_the_time_base_every_base_is_kept)
{
	boot();
	struct timespec64 set = {1700000100, 999000000};
	ASSERT_EQ(do_settimeofday64(&set), 0);
	struct __kernel_timex tx;
	adjtimex_do(ADJ_TAI, [](struct __kernel_timex &t) { t.constant = 37; }, &tx);

	EXPECT_EQ(be32_at(REC0 + MODE), 1u);
	EXPECT_EQ(be32_at(REC1 + MODE), 1u);
	EXPECT_EQ(be32_at(REC0 + MULT), 41943040u);
	EXPECT_EQ(be32_at(REC0 + SHIFT), 24u);
	EXPECT_EQ(be32_at(REC1 + MULT), 41943040u);
	EXPECT_EQ(be64_at(REC0 + MASK), ~0ULL);
	EXPECT_EQ(be64_at(REC0 + CYCLE_LAST), fake_cycles) << "the counter at the last update";
	EXPECT_EQ(be64_at(REC1 + CYCLE_LAST), fake_cycles);

	// With the counter where the update left it, each base is its clock.
	EXPECT_EQ(base_ns(REC0, CLOCK_REALTIME, 24), ktime_get_real());
	EXPECT_EQ(base_ns(REC0, CLOCK_MONOTONIC, 24), ktime_get());
	EXPECT_EQ(base_ns(REC0, CLOCK_BOOTTIME, 24), ktime_get_boottime());
	EXPECT_EQ(base_ns(REC0, CLOCK_TAI, 24), ktime_get_clocktai());
	EXPECT_EQ(base_ns(REC1, CLOCK_MONOTONIC_RAW, 24), ktime_get_raw());
	EXPECT_EQ(base_ns(REC0, CLOCK_REALTIME_COARSE, 0), ktime_get_coarse_real());

	// 0.999 s of wall time plus the wall-to-monotonic fraction passes a
	// second: the coarse monotonic base carries it.
	struct timespec64 coarse;
	ktime_get_coarse_ts64(&coarse);
	ASSERT_LT(coarse.tv_nsec, 999000000) << "the offset's fraction wraps the sum";
	EXPECT_EQ(base_ns(REC0, CLOCK_MONOTONIC_COARSE, 0), coarse_mono_ns());
	EXPECT_LT(base_nsec(REC0, CLOCK_MONOTONIC_COARSE), 1000000000u);
	EXPECT_LT(base_nsec(REC0, CLOCK_MONOTONIC), 1000000000ULL << 24);
	EXPECT_LT(base_nsec(REC0, CLOCK_BOOTTIME), 1000000000ULL << 24);

	// A user-space read: the base plus the counter since the last update.
	advance_cycles(4000);
	u64 delta = (fake_cycles - be64_at(REC0 + CYCLE_LAST)) & be64_at(REC0 + MASK);
	u64 ns = (delta * be32_at(REC0 + MULT) + base_nsec(REC0, CLOCK_MONOTONIC)) >> be32_at(REC0 + SHIFT);
	EXPECT_EQ((s64)base_sec(REC0, CLOCK_MONOTONIC) * NSEC_PER_SEC + (s64)ns, ktime_get());
}

TEST(vdso_time, time_zone_fields_follow_settimeofday)
{
	boot();
	struct timezone tz = {-330, 0};
	ASSERT_EQ(do_settimeofday_tz(nullptr, &tz), 0);
	EXPECT_EQ((s32)be32_at(REC0 + TZ_WEST), -330);
	EXPECT_EQ(be32_at(REC0 + TZ_DST), 0u);
	u32 seq = be32_at(REC0 + SEQ);
	tz = {60, 1};
	struct timespec64 now;
	ktime_get_real_ts64(&now);
	ASSERT_EQ(do_settimeofday_tz(&now, &tz), 0);
	EXPECT_EQ((s32)be32_at(REC0 + TZ_WEST), 60);
	EXPECT_EQ(be32_at(REC0 + TZ_DST), 1u);
	EXPECT_EQ(be32_at(REC1 + TZ_WEST), 0u) << "the raw record carries no zone";
	EXPECT_EQ(be32_at(REC0 + SEQ), seq + 2) << "the zone itself leaves the count alone";
}
