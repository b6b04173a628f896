// Frequency requests: the aggregate of each set, notifications on change
// only, default values, and the refusals of bad or repeated calls.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/pm_qos.h>

namespace {

// Pairs a notifier block with the values it has been told, so the callback can reach its own log
// from the block pointer alone. The object must stay where it is for as long as the block is on a
// chain.
struct chain_log {
	struct notifier_block nb;
	std::vector<unsigned long> events;
};

int record_event(struct notifier_block *nb, unsigned long value, void *data)
{
	// Steps back from the embedded block to the chain_log around it, so one callback serves both
	// the minimum and the maximum log without any globals.
	container_of(nb, chain_log, nb)->events.push_back(value);
	return NOTIFY_OK;
}

// A pair set up the way a frequency driver would: the highest minimum and
// the lowest maximum win; unset, they allow everything.
class FreqQos : public ::testing::Test {
protected:
	struct freq_constraint_pair pair = {};
	chain_log min_log, max_log;
	void SetUp() override
	{
		ktest_boot();
		// The value column is what a request for PM_QOS_DEFAULT_VALUE turns into. It is not the
		// limit that holds when there are no requests: an empty maximum set reads S32_MAX, not
		// 2000.
		struct {
			struct qos_constraint_set *set;
			struct blocking_notifier_head *chain;
			enum pm_qos_type type;
			s32 value;
		} sets[] = {{&pair.min_freq, &pair.min_freq_notifiers, PM_QOS_MAX, 100},
			    {&pair.max_freq, &pair.max_freq_notifiers, PM_QOS_MIN, 2000}};
		for (auto &s : sets) {
			plist_head_init(&s.set->list);
			s.set->type = s.type;
			s.set->default_value = s.value;
			// An empty set must restrict nothing, so a minimum falls back to 0 and a maximum to
			// S32_MAX.
			s.set->no_constraint_value = s.type == PM_QOS_MAX ? FREQ_QOS_MIN_DEFAULT_VALUE
									  : FREQ_QOS_MAX_DEFAULT_VALUE;
			// Starting from the unconstrained value makes the first real request count as a
			// change: 300 against 0 returns 1 and is announced.
			s.set->target_value = s.set->no_constraint_value;
			// The chain head has to be ready before the add_notifier calls below put a block on
			// it.
			BLOCKING_INIT_NOTIFIER_HEAD(s.chain);
			s.set->notifiers = s.chain;
		}
		min_log.nb.notifier_call = record_event;
		max_log.nb.notifier_call = record_event;
		ASSERT_EQ(freq_qos_add_notifier(&pair, FREQ_QOS_MIN, &min_log.nb), 0);
		ASSERT_EQ(freq_qos_add_notifier(&pair, FREQ_QOS_MAX, &max_log.nb), 0);
	}
	void TearDown() override
	{
		// The blocks live inside the fixture, so they leave the chains before the fixture is
		// destroyed.
		EXPECT_EQ(freq_qos_remove_notifier(&pair, FREQ_QOS_MIN, &min_log.nb), 0);
		EXPECT_EQ(freq_qos_remove_notifier(&pair, FREQ_QOS_MAX, &max_log.nb), 0);
	}
};

TEST_F(FreqQos, the_largest_minimum_wins_and_changes_are_announced)
{
	struct freq_qos_req a = {}, b = {};
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MIN), 0);

	// The return value tells whether the aggregate moved: 1 for a change, 0 for a request that was
	// accepted without effect, negative for a refusal.
	EXPECT_EQ(freq_qos_add_request(&pair, &a, FREQ_QOS_MIN, 300), 1);
	EXPECT_EQ(freq_qos_add_request(&pair, &b, FREQ_QOS_MIN, 500), 1);
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MIN), 500);
	// The 500 goes away and the remaining 300 takes over, which is a change and gives the third
	// event.
	EXPECT_EQ(freq_qos_remove_request(&b), 1);
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MIN), 300);
	EXPECT_EQ(min_log.events, (std::vector<unsigned long>{300, 500, 300}));
	// Removal clears the request, which is what lets b be added again further down.
	EXPECT_EQ(b.qos, nullptr);
	EXPECT_EQ(b.type, 0);

	// The same value as now: nothing changes, nobody hears.
	EXPECT_EQ(freq_qos_update_request(&a, 300), 0);
	// A lower request under a higher one does not move the limit.
	EXPECT_EQ(freq_qos_add_request(&pair, &b, FREQ_QOS_MIN, 200), 0);
	// 250 still lies under the 300 of a, so nothing moves. 400 passes it and gives the fourth
	// event.
	EXPECT_EQ(freq_qos_update_request(&b, 250), 0);
	EXPECT_EQ(freq_qos_update_request(&b, 400), 1);
	EXPECT_EQ(min_log.events.back(), 400u);
	EXPECT_EQ(min_log.events.size(), 4u);
	EXPECT_TRUE(max_log.events.empty());

	// With b at 400, dropping the 300 of a changes nothing. Dropping b then empties the set and
	// the value returns to 0.
	EXPECT_EQ(freq_qos_remove_request(&a), 0);
	EXPECT_EQ(freq_qos_remove_request(&b), 1);
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MIN), 0);
	EXPECT_EQ(min_log.events.back(), 0u);
}

TEST_F(FreqQos, the_smallest_maximum_wins_and_minus_one_takes_the_default)
{
	struct freq_qos_req a = {}, b = {};
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MAX), S32_MAX);
	// The default is replaced by 2000 before it is compared, so the set goes from S32_MAX to 2000
	// and the call reports a change.
	EXPECT_EQ(freq_qos_add_request(&pair, &a, FREQ_QOS_MAX, PM_QOS_DEFAULT_VALUE), 1);
	EXPECT_EQ(a.pnode.prio, 2000);
	EXPECT_EQ(freq_qos_add_request(&pair, &b, FREQ_QOS_MAX, 1200), 1);
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MAX), 1200);
	EXPECT_EQ(freq_qos_update_request(&b, PM_QOS_DEFAULT_VALUE), 1);
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MAX), 2000);
	EXPECT_EQ(max_log.events, (std::vector<unsigned long>{2000, 1200, 2000}));
	// Both requests now stand at 2000, so removing one leaves the limit alone. Only the second
	// removal lifts it to S32_MAX.
	EXPECT_EQ(freq_qos_remove_request(&a), 0);
	EXPECT_EQ(freq_qos_remove_request(&b), 1);
	EXPECT_EQ(max_log.events.back(), (unsigned long)S32_MAX);
}

TEST_F(FreqQos, bad_and_repeated_calls_are_refused)
{
	ktest_expect_warning("kernel/power/qos.cpp:");
	struct freq_qos_req a = {};
	// Later counts are taken relative to this one, so warnings from earlier tests do not matter.
	unsigned int warnings = ktest_warning_count();

	// A null pair, an error pointer, a null request, and -2, which is just below the one negative
	// value that has a meaning. None of these may warn.
	struct {
		struct freq_constraint_pair *qos;
		struct freq_qos_req *req;
		s32 value;
	} bad_adds[] = {
		{nullptr, &a, 1}, {(struct freq_constraint_pair *)ERR_PTR(-ENODEV), &a, 1}, {&pair, nullptr, 1}, {&pair, &a, -2},
	};
	// The cases share one request, so each refusal has to leave it unbound for the next case to
	// test what it claims to.
	for (auto &c : bad_adds)
		EXPECT_EQ(freq_qos_add_request(c.qos, c.req, FREQ_QOS_MIN, c.value), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings);
	EXPECT_EQ(a.qos, nullptr);

	// A type that is neither: refused and left unbound.
	EXPECT_EQ(freq_qos_add_request(&pair, &a, (enum freq_qos_req_type)3, 1), -EINVAL);
	EXPECT_EQ(a.qos, nullptr);

	ASSERT_EQ(freq_qos_add_request(&pair, &a, FREQ_QOS_MIN, 700), 1);
	EXPECT_EQ(freq_qos_add_request(&pair, &a, FREQ_QOS_MIN, 800), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(freq_qos_update_request(&a, -5), -EINVAL);
	EXPECT_EQ(freq_qos_update_request(nullptr, 5), -EINVAL);
	// Neither the refused 800 nor the refused -5 touched the 700 already in place.
	EXPECT_EQ(freq_qos_value_read(&pair, FREQ_QOS_MIN), 700);

	EXPECT_EQ(freq_qos_remove_request(&a), 1);
	// Removing twice, or updating a removed request: a warning and -EINVAL.
	EXPECT_EQ(freq_qos_remove_request(&a), -EINVAL);
	EXPECT_EQ(freq_qos_update_request(&a, 5), -EINVAL);
	EXPECT_EQ(ktest_warning_count(), warnings + 3);
	EXPECT_EQ(freq_qos_remove_request(nullptr), -EINVAL);

	// Notifiers and reads of a missing pair or another type.
	struct notifier_block nb = {};
	EXPECT_EQ(freq_qos_add_notifier(nullptr, FREQ_QOS_MIN, &nb), -EINVAL);
	EXPECT_EQ(freq_qos_add_notifier(&pair, FREQ_QOS_MIN, nullptr), -EINVAL);
	EXPECT_EQ(freq_qos_add_notifier(&pair, (enum freq_qos_req_type)0, &nb), -EINVAL);
	EXPECT_EQ(freq_qos_remove_notifier(&pair, (enum freq_qos_req_type)7, &nb), -EINVAL);
	EXPECT_EQ(freq_qos_value_read(nullptr, FREQ_QOS_MIN), 0);
	EXPECT_EQ(freq_qos_value_read(nullptr, FREQ_QOS_MAX), S32_MAX);
	EXPECT_EQ(freq_qos_value_read(&pair, (enum freq_qos_req_type)3), 0);
	// Only three of the eight calls since the last count warn; the others are turned away
	// silently.
	EXPECT_EQ(ktest_warning_count(), warnings + 6);

	// A set of no known type: a warning and -1 as its value.
	struct qos_constraint_set odd = {};
	plist_head_init(&odd.list);
	struct plist_node n;
	// The zeroed set has a target of 0 and its value now comes out as -1, so even this broken set
	// reports a change.
	EXPECT_EQ(qos_apply_change(&odd, &n, PM_QOS_ADD_REQ, 5), 1);
	EXPECT_EQ(pm_qos_get_value(&odd), -1);
	EXPECT_EQ(ktest_warning_count(), warnings + 8);
}

} // namespace
