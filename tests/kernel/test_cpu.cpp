// CPU hotplug states: the boot processor's masks and state, dynamic state
// ranges, a state in use, start-up callbacks that fail, teardowns on
// removal, multi-instance states and the mitigations queries.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/cpuhotplug.h>
#include <zelvo/cpumask.h>

namespace {

// Log of callback runs in order, such as "up 0" or "down b". Tests compare it whole or by size, so
// it is cleared between phases.
std::vector<std::string> calls;
// Result of the next up calls: 0 for success, or a negative error to make a registration fail.
int fail_startup;

int up(unsigned int cpu)
{
	calls.push_back("up " + std::to_string(cpu));
	return fail_startup;
}
int down(unsigned int cpu)
{
	calls.push_back("down " + std::to_string(cpu));
	return 0;
}

// The hotplug core is given just the embedded node; the callbacks get back to the instance with
// container_of and log its name instead of a processor number.
struct instance {
	struct hlist_node node;
	std::string name;
	bool fail = false;
};
int inst_up(unsigned int, struct hlist_node *n)
{
	auto *i = container_of(n, struct instance, node);
	calls.push_back("up " + i->name);
	return i->fail ? -EIO : 0;
}
int inst_down(unsigned int, struct hlist_node *n)
{
	calls.push_back("down " + container_of(n, struct instance, node)->name);
	return 0;
}

class CpuHotplug : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_boot();
		calls.clear();
		fail_startup = 0;
	}
};

TEST_F(CpuHotplug, the_boot_processor_is_up_and_online)
{
	for (const struct cpumask *m : {cpu_online_mask, cpu_active_mask, cpu_present_mask, cpu_possible_mask})
		EXPECT_EQ(m->bits[0], 1ul);
	EXPECT_EQ(num_online_cpus(), 1u);
	// Processor 0 is already online, so marking it again must not raise the count, which changes
	// only when the state really changes.
	cpuhp_mark_cpu_online(0, true);
	EXPECT_EQ(num_online_cpus(), 1u) << "counted once";
	cpuhp_mark_cpu_online(0, false);
	EXPECT_FALSE(cpu_online(0));
	EXPECT_EQ(num_online_cpus(), 0u);
	cpuhp_mark_cpu_online(0, true);
	EXPECT_STREQ(cpuhp_state_name(CPUHP_OFFLINE), "offline");
	EXPECT_STREQ(cpuhp_state_name(CPUHP_ONLINE), "online");
}

TEST_F(CpuHotplug, dynamic_states_fill_their_range_then_run_out)
{
	// Start-up may hold the first dynamic states already.
	int first = CPUHP_AP_ONLINE_DYN;
	// A state without a name is free, so this stops at the first one a new registration will get.
	while (cpuhp_state_name((enum cpuhp_state)first))
		first++;
	// Both ends belong to the range, hence the 1: with the end at 232 and the first free state at
	// 230, there is room for 3.
	size_t room = (size_t)(CPUHP_AP_ONLINE_DYN_END + 1 - first);
	std::vector<int> got;
	for (size_t i = 0; i < room; i++)
		got.push_back(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:online", up, down));
	// A dynamic registration returns the state it was given, lowest free one first, and the caller
	// needs that number to remove it. A fixed state returns 0 instead.
	EXPECT_EQ(got.front(), first);
	EXPECT_EQ(got[1], first + 1);
	EXPECT_EQ(got.back(), 232);
	EXPECT_EQ(calls.size(), room) << "each start-up ran at once";

	KlogCapture log;
	EXPECT_EQ(cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "test:more", up, down), -ENOSPC);
	EXPECT_TRUE(log.contains("No more dynamic states available for CPU hotplug"));

	calls.clear();
	for (int st : got)
		cpuhp_remove_state((enum cpuhp_state)st);
	EXPECT_EQ(calls.size(), room);
	EXPECT_EQ(calls.front(), "down 0");
	// The first free state of the prepare range is 71. The log still holds only the teardowns from
	// the loop above, so its size shows that neither call ran a callback.
	EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "test:prepare", up, down), 71);
	cpuhp_remove_state_nocalls((enum cpuhp_state)71);
	EXPECT_EQ(calls.size(), room) << "nocalls runs nothing";
}

TEST_F(CpuHotplug, bad_and_busy_registrations)
{
	ktest_expect_warning("kernel/cpu.cpp:");
	EXPECT_EQ(cpuhp_setup_state(CPUHP_OFFLINE, "x", up, down), -EINVAL);
	EXPECT_EQ(cpuhp_setup_state(CPUHP_ONLINE, "x", up, down), -EINVAL);
	// A name is required because a null name is how a free state is recognised.
	EXPECT_EQ(cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, nullptr, up, down), -EINVAL);

	ASSERT_EQ(cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "first", up, down), 0);
	EXPECT_EQ(cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "second", up, down), -EBUSY);
	EXPECT_STREQ(cpuhp_state_name(CPUHP_TOPOLOGY_PREPARE), "first");
	cpuhp_remove_state(CPUHP_TOPOLOGY_PREPARE);
	// One start-up and one teardown, both for "first": the refused "second" never reached its
	// callback.
	EXPECT_EQ(calls, (std::vector<std::string>{"up 0", "down 0"}));
	EXPECT_EQ(cpuhp_state_name(CPUHP_TOPOLOGY_PREPARE), nullptr);

	// A failing start-up undoes the registration and frees the state.
	fail_startup = -ENOMEM;
	EXPECT_EQ(cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "fails", up, down), -ENOMEM);
	EXPECT_EQ(cpuhp_state_name(CPUHP_TOPOLOGY_PREPARE), nullptr);
	fail_startup = 0;
	// Registering the same state again succeeds only if the failed attempt left nothing behind.
	EXPECT_EQ(cpuhp_setup_state(CPUHP_TOPOLOGY_PREPARE, "later", up, down), 0);
	cpuhp_remove_state_nocalls(CPUHP_TOPOLOGY_PREPARE);

	bool bugged = ktest_catch_panic([] { cpuhp_remove_state(CPUHP_ONLINE); });
	EXPECT_TRUE(bugged) << "removing a state outside 1..236 is fatal";
}

TEST_F(CpuHotplug, multi_instance_states)
{
	instance a{{}, "a"}, b{{}, "b"}, bad{{}, "bad", true};
	// Registering a multi-instance state runs nothing by itself; the start-up callback runs as
	// each instance is added.
	ASSERT_EQ(cpuhp_setup_state_multi(CPUHP_AP_BLK_MQ_ONLINE, "test/multi:online", inst_up, inst_down), 0);
	EXPECT_TRUE(calls.empty());
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &a.node), 0);
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &b.node), 0);
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_AP_BLK_MQ_ONLINE, &bad.node), -EIO);
	EXPECT_EQ(calls, (std::vector<std::string>{"up a", "up b", "up bad"}));
	// Refused before any callback, as this state was not set up for instances.
	EXPECT_EQ(cpuhp_state_add_instance(CPUHP_TOPOLOGY_PREPARE, &bad.node), -EINVAL) << "not a multi-instance state";

	calls.clear();
	EXPECT_EQ(cpuhp_state_remove_instance(CPUHP_AP_BLK_MQ_ONLINE, &b.node), 0);
	EXPECT_EQ(calls, (std::vector<std::string>{"down b"}));
	// Removal poisons the link, so a later use of the stale node does not pass for a valid list
	// entry.
	EXPECT_EQ(b.node.next, (struct hlist_node *)LIST_POISON1);

	// Instances left: warned, removed without calls.
	KlogCapture log;
	// Instance a is still attached. The log keeps its single "down b" entry, which shows that a
	// got no teardown call.
	cpuhp_remove_multi_state(CPUHP_AP_BLK_MQ_ONLINE);
	EXPECT_TRUE(log.contains("Error: Removing state 160 which has instances left."));
	EXPECT_EQ(cpuhp_state_name(CPUHP_AP_BLK_MQ_ONLINE), nullptr);
	EXPECT_EQ(calls.size(), 1u);
}

TEST_F(CpuHotplug, mitigations_queries)
{
	EXPECT_EQ(cpu_mitigations, CPU_MITIGATIONS_AUTO);
	EXPECT_FALSE(cpu_mitigations_off());
	EXPECT_FALSE(cpu_mitigations_auto_nosmt());
	cpu_mitigations = CPU_MITIGATIONS_OFF;
	EXPECT_TRUE(cpu_mitigations_off());
	cpu_mitigations = CPU_MITIGATIONS_AUTO_NOSMT;
	EXPECT_TRUE(cpu_mitigations_auto_nosmt());
	// The setting is global, so the default checked at the top is put back for later tests.
	cpu_mitigations = CPU_MITIGATIONS_AUTO;
}

} // namespace
