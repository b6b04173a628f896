/*
 * Drives the reference counter and its kref wrapper through ordinary steps and misuse, checking
 * the stored value, the result and the logged text. Misuse is mostly covered by one table whose
 * rows preset a counter, apply one operation and name the expected value and message. Warnings are
 * marked once per event, so tests that count them clear those marks first and read the messages
 * back from a log capture. The locking variants and kref run on stack objects with a local
 * spinlock.
 */
#include <functional>

#include "ktest.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/bug.h>
#include <zelvo/kref.h>
#include <zelvo/refcount.h>
#include <zelvo/irqflags.h>

namespace {

// The formatted warnings a step printed (the texts after each cut-here line).
std::vector<std::string> warnings(const KlogCapture &log)
{
	std::vector<std::string> out;
	auto t = log.texts();
	// Stops one short of the end because the text after the marker is read; writing it as i + 1 <
	// size also keeps an empty log from wrapping below zero.
	for (size_t i = 0; i + 1 < t.size(); i++)
		if (t[i] == "------------[ cut here ]------------")
			out.push_back(t[i + 1]);
	return out;
}

// Where a misused counter is parked: the middle of the range that is negative as an int,
// 0x40000000 above 0x80000000, so stray gets and puts do not soon bring it back to a plausible
// count.
const unsigned int SAT = 0xc0000000u;

} // namespace

TEST(refcount, saturation_events)
{
	ktest_expect_warning("lib/refcount.cpp:");
	// Each row is self-contained: op runs on a counter preset to start and checks its own return
	// value, while the loop checks the value left behind and the warning.
	struct {
		const char *what;
		unsigned int start;
		std::function<void(refcount_t *)> op;
		unsigned int after;
		const char *message; // null: no warning
	} cases[] = {
		{"inc", 1, [](refcount_t *r) { refcount_inc(r); }, 2, nullptr},
		{"inc on 0", 0, [](refcount_t *r) { refcount_inc(r); }, SAT, "refcount_t: addition on 0; use-after-free."},
		{"inc overflow", 0x7fffffff, [](refcount_t *r) { refcount_inc(r); }, SAT,
		 "refcount_t: saturated; leaking memory."},
		{"add overflow", 0x7ffffff0, [](refcount_t *r) { refcount_add(0x20, r); }, SAT,
		 "refcount_t: saturated; leaking memory."},
		{"inc on saturated", SAT, [](refcount_t *r) { refcount_inc(r); }, SAT,
		 "refcount_t: saturated; leaking memory."},
		{"inc_not_zero on 0", 0, [](refcount_t *r) { EXPECT_FALSE(refcount_inc_not_zero(r)); }, 0, nullptr},
		{"inc_not_zero", 3, [](refcount_t *r) { EXPECT_TRUE(refcount_inc_not_zero(r)); }, 4, nullptr},
		{"inc_not_zero overflow", 0x7fffffff, [](refcount_t *r) { EXPECT_TRUE(refcount_inc_not_zero(r)); },
		 SAT, "refcount_t: saturated; leaking memory."},
		{"dec_and_test on 1", 1, [](refcount_t *r) { EXPECT_TRUE(refcount_dec_and_test(r)); }, 0, nullptr},
		{"dec_and_test on 2", 2, [](refcount_t *r) { EXPECT_FALSE(refcount_dec_and_test(r)); }, 1, nullptr},
		{"dec_and_test on 0", 0, [](refcount_t *r) { EXPECT_FALSE(refcount_dec_and_test(r)); }, SAT,
		 "refcount_t: underflow; use-after-free."},
		{"sub_and_test below 0", 2, [](refcount_t *r) { EXPECT_FALSE(refcount_sub_and_test(3, r)); }, SAT,
		 "refcount_t: underflow; use-after-free."},
		{"dec on 2", 2, [](refcount_t *r) { refcount_dec(r); }, 1, nullptr},
		{"dec to 0", 1, [](refcount_t *r) { refcount_dec(r); }, SAT,
		 "refcount_t: decrement hit 0; leaking memory."},
		{"unknown event", 5, [](refcount_t *r) { refcount_warn_saturate(r, (refcount_saturation_type)9); },
		 SAT, "refcount_t: unknown saturation event!?."},
	};
	for (auto &c : cases) {
		// Several rows raise the same event, for instance "inc overflow" and "add overflow";
		// without this the later row would print nothing and fail.
		clear_once_marks();
		refcount_t r = REFCOUNT_INIT((int)c.start);
		KlogCapture log;
		c.op(&r);
		EXPECT_EQ(refcount_read(&r), c.after) << c.what;
		auto w = warnings(log);
		if (c.message) {
			ASSERT_EQ(w.size(), 1u) << c.what;
			EXPECT_EQ(w[0], c.message) << c.what;
		} else {
			EXPECT_TRUE(w.empty()) << c.what;
		}
	}
}

TEST(refcount, each_event_warns_once)
{
	ktest_expect_warning("lib/refcount.cpp:");
	clear_once_marks();
	refcount_t r = REFCOUNT_INIT(0);
	KlogCapture log;
	refcount_inc(&r);
	refcount_set(&r, 0);
	refcount_inc(&r);
	EXPECT_EQ(warnings(log).size(), 1u);

	// The two overflow events print the same text but have marks of their own.
	log.clear();
	refcount_set(&r, 0x7fffffff);
	refcount_inc(&r);
	// Same value as before, but the next call is refcount_inc_not_zero, which has its own mark and
	// prints again. The third overflow repeats the first event and stays silent, hence two texts
	// from three overflows.
	refcount_set(&r, 0x7fffffff);
	EXPECT_TRUE(refcount_inc_not_zero(&r));
	refcount_set(&r, 0x7fffffff);
	refcount_inc(&r);
	EXPECT_EQ(warnings(log), (std::vector<std::string>{"refcount_t: saturated; leaking memory.",
							   "refcount_t: saturated; leaking memory."}));
}

TEST(refcount, dec_not_one_and_dec_if_one)
{
	ktest_expect_warning("lib/refcount.cpp:");
	clear_once_marks();
	refcount_t r = REFCOUNT_INIT(1);
	EXPECT_FALSE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 1u);
	EXPECT_TRUE(refcount_dec_if_one(&r));
	EXPECT_EQ(refcount_read(&r), 0u);
	EXPECT_FALSE(refcount_dec_if_one(&r));

	refcount_set(&r, 3);
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), 2u);
	EXPECT_FALSE(refcount_dec_if_one(&r));

	refcount_set(&r, (int)SAT);
	// A saturated counter reports success but is not decremented, so it stays at SAT.
	EXPECT_TRUE(refcount_dec_not_one(&r));
	EXPECT_EQ(refcount_read(&r), SAT);

	// Underflow: its own once-only warning, not the subtract event's.
	KlogCapture log;
	refcount_t u = REFCOUNT_INIT(0);
	EXPECT_FALSE(refcount_dec_and_test(&u)); // event 3 prints its message
	// The failed put above left u saturated, so it needs a reset to 0 to reach the underflow
	// branch. That branch returns true, leaves 0 in place and warns on the first of the two calls.
	refcount_set(&u, 0);
	EXPECT_TRUE(refcount_dec_not_one(&u));
	EXPECT_EQ(refcount_read(&u), 0u);
	EXPECT_TRUE(refcount_dec_not_one(&u));
	EXPECT_EQ(warnings(log), (std::vector<std::string>{"refcount_t: underflow; use-after-free.",
							   "refcount_t: underflow; use-after-free."}));
}

TEST(refcount, dec_and_lock_variants)
{
	refcount_t r = REFCOUNT_INIT(3);
	DEFINE_SPINLOCK(lock);
	EXPECT_FALSE(refcount_dec_and_lock(&r, &lock));
	EXPECT_EQ(refcount_read(&r), 2u);
	refcount_set(&r, 1);
	EXPECT_TRUE(refcount_dec_and_lock(&r, &lock));
	EXPECT_EQ(refcount_read(&r), 0u);
	spin_unlock(&lock);

	// The interrupt-saving form returns with interrupts off exactly when it holds the lock.
	unsigned long flags = 0;
	// Interrupts must be on beforehand, otherwise the saved flags could not show that the unlock
	// turns them back on.
	local_irq_enable();
	refcount_set(&r, 2);
	EXPECT_FALSE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_FALSE(irqs_disabled());
	EXPECT_TRUE(refcount_dec_and_lock_irqsave(&r, &lock, &flags));
	EXPECT_TRUE(irqs_disabled());
	EXPECT_FALSE(irqs_disabled_flags(flags));
	spin_unlock_irqrestore(&lock, flags);
	EXPECT_FALSE(irqs_disabled());
}

namespace {
struct object {
	int released = 0;
	// Not the first member, so release_object has to go through container_of; a plain cast of the
	// kref pointer would give the wrong address.
	struct kref ref;
};
// Counts instead of freeing, which lets the test inspect and reuse a stack object after its
// release.
void release_object(struct kref *k) { container_of(k, struct object, ref)->released++; }
} // namespace

TEST(refcount, kref)
{
	ktest_expect_warning("lib/refcount.cpp:");
	object o;
	kref_init(&o.ref);
	kref_get(&o.ref);
	EXPECT_EQ(kref_read(&o.ref), 2u);
	EXPECT_EQ(kref_put(&o.ref, release_object), 0);
	EXPECT_EQ(o.released, 0);
	EXPECT_EQ(kref_put(&o.ref, release_object), 1);
	EXPECT_EQ(o.released, 1);
	EXPECT_FALSE(kref_get_unless_zero(&o.ref));

	// A put too many saturates instead of releasing twice.
	clear_once_marks();
	KlogCapture log;
	EXPECT_EQ(kref_put(&o.ref, release_object), 0);
	EXPECT_EQ(o.released, 1);
	EXPECT_EQ(kref_read(&o.ref), SAT);
	EXPECT_EQ(warnings(log), (std::vector<std::string>{"refcount_t: underflow; use-after-free."}));

	DEFINE_SPINLOCK(lock);
	// Starts again from one reference; the counter is still saturated from the surplus put and
	// would never reach zero.
	kref_init(&o.ref);
	EXPECT_EQ(kref_put_lock(&o.ref, release_object, &lock), 1);
	EXPECT_EQ(o.released, 2);
}
