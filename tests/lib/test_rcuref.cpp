#include "ktest.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/bug.h>
#include <zelvo/rcuref.h>

static unsigned int raw(rcuref_t *r) { return (unsigned int)atomic_read(&r->refcnt); }

TEST(rcuref, last_put_and_dead_counter)
{
	rcuref_t r = RCUREF_INIT(1);
	EXPECT_EQ(raw(&r), 0u);
	EXPECT_TRUE(rcuref_get(&r));
	EXPECT_EQ(rcuref_read(&r), 2u);
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_TRUE(rcuref_put(&r)); // 0 -> 0xffffffff -> dead
	EXPECT_EQ(raw(&r), 0xe0000000u);
	EXPECT_EQ(rcuref_read(&r), 0u);
	EXPECT_FALSE(rcuref_get(&r));
	EXPECT_EQ(raw(&r), 0xe0000000u);
}

TEST(rcuref, slow_paths)
{
	ktest_expect_warning("lib/rcuref.cpp:");
	clear_once_marks();
	KlogCapture log;

	// An unbalanced put on a dead counter: refused, warned once, re-centred.
	rcuref_t r;
	atomic_set(&r.refcnt, (int)0xe0000000u);
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_EQ(raw(&r), 0xe0000000u);
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_EQ(raw(&r), 0xe0000000u);
	EXPECT_TRUE(log.contains("rcuref - imbalanced put()"));
	auto t = log.texts();
	EXPECT_EQ(std::count(t.begin(), t.end(), "rcuref - imbalanced put()"), 1);

	// A get that overflows into the saturation zone: granted, parked mid-zone.
	log.clear();
	atomic_set(&r.refcnt, 0x7fffffff);
	EXPECT_TRUE(rcuref_get(&r));
	EXPECT_EQ(raw(&r), 0xa0000000u);
	EXPECT_TRUE(rcuref_get(&r));
	EXPECT_EQ(raw(&r), 0xa0000000u); // stored again although the warning is not repeated
	t = log.texts();
	EXPECT_EQ(std::count(t.begin(), t.end(), "rcuref saturated - leaking memory"), 1);

	// A put in the saturation zone keeps it there and releases nothing.
	EXPECT_FALSE(rcuref_put(&r));
	EXPECT_EQ(raw(&r), 0xa0000000u);

	// The last put loses to a concurrent change: no release.
	atomic_set(&r.refcnt, 0);
	EXPECT_FALSE(rcuref_put_slowpath(&r, 0xffffffffu));
}
