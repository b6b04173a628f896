// Per-CPU chunks: sizes and alignments, whole-unit requests, the failure
// report budget, atomic requests that never make chunks, and the balance
// work that gives surplus empty chunks back.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/percpu.h>
#include <zelvo/mm.h>
#include <vector>

class percpu_test : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_boot();
		percpu_async_enable();
	}
};

static size_t count_lines(const KlogCapture &log, const std::string &needle)
{
	size_t n = 0;
	for (auto &t : log.texts())
		n += t.find(needle) != std::string::npos;
	return n;
}

TEST_F(percpu_test, sizes_and_alignments)
{
	char *a = (char *)__alloc_percpu(2, 2);
	char *b = (char *)__alloc_percpu(2, 2);
	ASSERT_TRUE(a && b);
	EXPECT_EQ((unsigned long)a % 4, 0u);
	EXPECT_EQ(b - a, 4) << "sizes round up to 4, alignment 2 counts as 4";
	char *c = (char *)__alloc_percpu(64, 64);
	EXPECT_EQ((unsigned long)c % 64, 0u);
	EXPECT_EQ(c[0] | c[63], 0) << "zeroed";

	struct {
		size_t size, align;
		const char *text;
	} bad[] = {
		{ 32769, 4, "illegal size (32772) or align (4) for percpu allocation" },
		{ 0, 4, "illegal size (0) or align (4) for percpu allocation" },
		{ 16, 8192, "illegal size (16) or align (8192) for percpu allocation" },
		{ 16, 12, "illegal size (16) or align (12) for percpu allocation" },
	};
	for (auto &t : bad) {
		KlogCapture log;
		EXPECT_EQ(__alloc_percpu(t.size, t.align), nullptr) << t.size;
		EXPECT_TRUE(log.contains(t.text)) << log.joined();
	}
	KlogCapture quiet;
	EXPECT_EQ(__alloc_percpu_gfp(32769, 4, GFP_KERNEL | __GFP_NOWARN), nullptr);
	EXPECT_TRUE(quiet.texts().empty());
	free_percpu(a);
	free_percpu(b);
	free_percpu(c);
	free_percpu(nullptr);
	// A freed place is handed out again.
	char *again = (char *)__alloc_percpu(2, 2);
	EXPECT_EQ(again, a);
	free_percpu(again);
}

TEST_F(percpu_test, whole_units_come_only_from_empty_chunks_and_sleeping_masks_make_them)
{
	void *small = __alloc_percpu(16, 4);
	ASSERT_NE(small, nullptr);
	// Use up every empty chunk that may be there.
	std::vector<void *> units;
	while (void *u = __alloc_percpu_gfp(32768, 4, GFP_NOWAIT | __GFP_NOWARN))
		units.push_back(u);
	unsigned long pages = percpu_page_total();
	for (gfp_t gfp : { (gfp_t)GFP_NOWAIT, (gfp_t)GFP_ATOMIC, (gfp_t)(GFP_KERNEL & ~__GFP_IO) }) {
		EXPECT_EQ(__alloc_percpu_gfp(32768, 4, gfp | __GFP_NOWARN), nullptr) << gfp;
		EXPECT_EQ(percpu_page_total(), pages) << "no chunk made without all of 0xcc0";
	}
	char *u = (char *)__alloc_percpu(32768, 4);
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(percpu_page_total(), pages + 8) << "a new chunk of 8 pages";
	EXPECT_EQ((unsigned long)u % PAGE_SIZE, 0u);
	EXPECT_TRUE((char *)small < u || (char *)small >= u + 32768);
	u[32767] = 1;
	units.push_back(u);
	char *u2 = (char *)__alloc_percpu(32768, 4);
	ASSERT_NE(u2, nullptr);
	units.push_back(u2);
	EXPECT_EQ(percpu_page_total(), pages + 16);

	// Two empty chunks after the frees: the balance work keeps one.
	for (void *p : units)
		free_percpu(p);
	ktest_run_work();
	EXPECT_EQ(percpu_page_total(), pages + 16 - 8 * (units.size() - 1)) << units.size();
	free_percpu(small);
}

TEST_F(percpu_test, failure_reports_stop_after_ten)
{
	std::vector<void *> units;
	while (void *u = __alloc_percpu_gfp(32768, 4, GFP_ATOMIC | __GFP_NOWARN))
		units.push_back(u);
	KlogCapture log;
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(__alloc_percpu_gfp(32768, 4, GFP_ATOMIC), nullptr);
	EXPECT_EQ(count_lines(log, "percpu: allocation failed, size=32768 align=4 atomic=1, atomic alloc failed, "
				   "no space left"),
		  10u);
	EXPECT_EQ(count_lines(log, "percpu: limit reached, disable warning"), 1u);
	// The atomic failure makes the balance work keep an empty chunk ready.
	ktest_run_work();
	void *u = __alloc_percpu_gfp(32768, 4, GFP_ATOMIC);
	EXPECT_NE(u, nullptr);
	free_percpu(u);
	for (void *p : units)
		free_percpu(p);
	ktest_run_work();
}
