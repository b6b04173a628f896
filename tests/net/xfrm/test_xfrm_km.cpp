// Key managers: with none every query fails; all registered managers are
// asked; NAT-traversal mapping reports are rate-limited per SA.
#include "xfrm_fixture.h"

namespace {

// Counting stub key managers check how the km_* calls fan out. The first_* hooks bump first_calls
// and refuse, while their second_* twins bump second_calls and accept, so return values show how
// answers combine and counts show who was asked. Both managers and both counters are shared by the
// tests: the fixture clears the counters, and a test that registers a manager must unregister it
// before it ends.
struct km_calls {
	int acquire = 0, report = 0, mapping = 0, alive = 0;
};
km_calls first_calls, second_calls;
int first_acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *)
{
	first_calls.acquire++;
	return -EINVAL;
}
int second_acquire(struct xfrm_state *, struct xfrm_tmpl *, struct xfrm_policy *)
{
	second_calls.acquire++;
	return 0;
}
int first_report(struct net_namespace *, u8, struct xfrm_selector *, union xfrm_address *)
{
	first_calls.report++;
	return -EINVAL;
}
int second_report(struct net_namespace *, u8, struct xfrm_selector *, union xfrm_address *)
{
	second_calls.report++;
	return 0;
}
int first_mapping(struct xfrm_state *, union xfrm_address *, __be16)
{
	first_calls.mapping++;
	return -EINVAL;
}
int second_mapping(struct xfrm_state *, union xfrm_address *, __be16)
{
	second_calls.mapping++;
	return 0;
}
bool first_alive(const struct km_event *)
{
	first_calls.alive++;
	return false;
}
bool second_alive(const struct km_event *)
{
	second_calls.alive++;
	return true;
}
struct xfrm_policy *no_compile(struct sock *, int, u8 *, int, int *dir)
{
	*dir = -EINVAL;
	return nullptr;
}

// Initialised by position, so the hooks must stay in the field order of struct xfrm_mgr. The list
// head points to itself until registration links it.
struct xfrm_mgr first_km = {LIST_HEAD_INIT(first_km.list), nullptr, first_acquire, no_compile, first_mapping,
			    nullptr, first_report, nullptr, first_alive};
struct xfrm_mgr second_km = {LIST_HEAD_INIT(second_km.list), nullptr, second_acquire, no_compile, second_mapping,
			     nullptr, second_report, nullptr, second_alive};

class km_test : public xfrm_test {
protected:
	void SetUp() override
	{
		xfrm_test::SetUp();
		// The counters are globals and would otherwise carry over from the previous test.
		first_calls = {};
		second_calls = {};
	}
	// Zeroed, so mapping_maxage is 0 and mapping reports are not rate-limited until a test sets
	// it.
	struct xfrm_state x = {};
	union xfrm_address addr = {};
	struct km_event ev = {};
};

} // namespace

TEST_F(km_test, without_managers_every_query_fails)
{
	EXPECT_EQ(km_query(&x, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(km_report(net, 50, nullptr, &addr), -EINVAL);
	EXPECT_EQ(km_new_mapping(&x, &addr, 4500), -EINVAL);
	EXPECT_FALSE(km_any_alive(&ev));
	// These two return nothing; the check is that they get through with no manager, even with a
	// null policy.
	km_policy_expired(nullptr, 1, 1, 0);
	km_state_expired(&x, 1, 0);
}

TEST_F(km_test, every_manager_is_asked_and_one_acceptance_is_enough)
{
	xfrm_register_km(&first_km);
	EXPECT_EQ(km_query(&x, nullptr, nullptr), -EINVAL);
	EXPECT_EQ(km_report(net, 50, nullptr, &addr), -EINVAL);
	EXPECT_FALSE(km_any_alive(&ev));
	xfrm_register_km(&second_km);
	EXPECT_EQ(km_query(&x, nullptr, nullptr), 0);
	// Asked once alone and once beside second_km, so its refusal did not end the round.
	EXPECT_EQ(first_calls.acquire, 2);
	EXPECT_EQ(second_calls.acquire, 1);
	EXPECT_EQ(km_report(net, 50, nullptr, &addr), 0);
	EXPECT_EQ(first_calls.report, 2);
	EXPECT_TRUE(km_any_alive(&ev));
	// The mapping report stops at the first manager that takes it.
	EXPECT_EQ(km_new_mapping(&x, &addr, 4500), 0);
	// first_km refused, so the report went on to second_km.
	EXPECT_EQ(first_calls.mapping, 1);
	EXPECT_EQ(second_calls.mapping, 1);
	xfrm_unregister_km(&first_km);
	EXPECT_EQ(km_new_mapping(&x, &addr, 4500), 0);
	EXPECT_EQ(first_calls.mapping, 1);
	EXPECT_EQ(second_calls.mapping, 2);
	xfrm_unregister_km(&second_km);
	EXPECT_FALSE(km_any_alive(&ev));
}

TEST_F(km_test, a_mapping_of_the_same_port_is_reported_once_per_max_age)
{
	xfrm_register_km(&second_km);
	x.mapping_maxage = 30;
	x.mapping_time = (u32)(jiffies / HZ);
	// Port 0 differs from 4500, so the first call reports although mapping_time is current.
	x.mapping_sport = 0;
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(4500)), 0);
	EXPECT_EQ(second_calls.mapping, 1) << "a new port";
	EXPECT_EQ(x.mapping_sport, cpu_to_be16(4500));
	// A suppressed report still returns 0, so only the count tells it from a delivered one.
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(4500)), 0);
	EXPECT_EQ(second_calls.mapping, 1) << "same port within 30 s";
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(4501)), 0);
	EXPECT_EQ(second_calls.mapping, 2) << "another port";
	// Exactly 30 s later is still within the age; 31 s is not.
	x.mapping_time = (u32)(jiffies / HZ) - 30;
	// Port 4501 is already recorded, which leaves age alone to decide: 30 is not over 30, 31 is.
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(4501)), 0);
	EXPECT_EQ(second_calls.mapping, 2);
	x.mapping_time = (u32)(jiffies / HZ) - 31;
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(4501)), 0);
	EXPECT_EQ(second_calls.mapping, 3);
	// Reporting restarts the age from the current second.
	EXPECT_EQ(x.mapping_time, (u32)(jiffies / HZ));
	xfrm_unregister_km(&second_km);
	// Without a manager the rate-limit fields still move.
	x.mapping_time = 0;
	x.mapping_sport = 0;
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(7)), -EINVAL);
	// The port is recorded even though the call returned -EINVAL.
	EXPECT_EQ(x.mapping_sport, cpu_to_be16(7));
	// With max age 0 every call reports and nothing is recorded.
	x.mapping_maxage = 0;
	x.mapping_sport = 0;
	EXPECT_EQ(km_new_mapping(&x, &addr, cpu_to_be16(9)), -EINVAL);
	EXPECT_EQ(x.mapping_sport, 0);
}
