// Drop-reason names: the core table, and subsystem tables registered and
// removed with a grace period; the core slot and numbers outside 1-3 are
// refused with a warning.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include <net/drop_reasons.h>
#include <zelvo/rcupdate.h>

class drop_reasons : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(drop_reasons, core_names_by_code)
{
	const struct drop_reason_list *core = drop_reasons_by_subsys[DROP_REASON_SUBSYS_CORE];
	ASSERT_NE(core, nullptr);
	EXPECT_EQ(core->count, 79u);
	EXPECT_EQ(core->names[0], nullptr);
	struct {
		u32 code;
		const char *name;
	} cases[] = {
		{DROP_REASON_CONSUMED, "CONSUMED"},
		{DROP_REASON_NOT_SPECIFIED, "NOT_SPECIFIED"},
		{DROP_REASON_SOCKET_RCVBUFF, "SOCKET_RCVBUFF"},
		{DROP_REASON_TCP_OFO_DROP, "TCP_OFO_DROP"},
		{DROP_REASON_IP_OUTNOROUTES, "IP_OUTNOROUTES"},
		{DROP_REASON_IPV6_NDISC_NS_OTHERHOST, "IPV6_NDISC_NS_OTHERHOST"},
		{DROP_REASON_QUEUE_PURGE, "QUEUE_PURGE"},
		{DROP_REASON_MAX, "MAX"},
	};
	for (auto &c : cases)
		EXPECT_STREQ(core->names[c.code], c.name) << c.code;
	EXPECT_EQ(DROP_REASON_TCP_OFO_DROP, 38u);
	EXPECT_EQ(DROP_REASON_IP_OUTNOROUTES, 39u);
	for (u32 i = 1; i < core->count; i++)
		EXPECT_NE(core->names[i], nullptr) << i;
}

TEST_F(drop_reasons, only_subsystems_one_to_three_register)
{
	static const char *const names[] = {"A", "B"};
	static const struct drop_reason_list list = {names, 2};
	const struct drop_reason_list *core = drop_reasons_by_subsys[0];
	for (unsigned int bad : {0u, 4u, 100u}) {
		KlogCapture log;
		unsigned int warnings = ktest_warning_count();
		drop_reasons_register_subsys(bad, &list);
		drop_reasons_unregister_subsys(bad);
		EXPECT_EQ(ktest_warning_count(), warnings + 2) << bad;
		EXPECT_TRUE(log.contains("invalid subsystem " + std::to_string(bad))) << log.joined();
	}
	EXPECT_EQ(drop_reasons_by_subsys[0], core);
	for (unsigned int i = 1; i < DROP_REASON_SUBSYS_COUNT; i++)
		EXPECT_EQ(drop_reasons_by_subsys[i], nullptr);

	drop_reasons_register_subsys(2, &list);
	EXPECT_EQ(drop_reasons_by_subsys[2], &list);
	// The caller may free the list once unregistering returns: readers are gone by then.
	unsigned long gp = start_poll_synchronize_rcu();
	drop_reasons_unregister_subsys(2);
	EXPECT_EQ(drop_reasons_by_subsys[2], nullptr);
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
	// A slot never filled is cleared again, and still waits.
	gp = start_poll_synchronize_rcu();
	drop_reasons_unregister_subsys(3);
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
}
