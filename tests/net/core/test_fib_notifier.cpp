// FIB notifiers: registration replays every family's state to the new
// listener and retries while the families keep changing, a replay error
// ends it, a family registers once per namespace, and the chain reports
// the error a listener encodes.
#include <vector>

#include "ktest.h"
#include "support/krtnl.h"
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/notifier.h>

namespace {

// A family whose replay can fail, change the sequence, or send events.
unsigned int seq;
int replay_error;
bool change_in_replay;
int replays;

unsigned int test_read_seq(struct net_namespace *) { return seq; }

int test_replay(struct net_namespace *, struct notifier_block *nb, struct netlink_ext_ack *)
{
	replays++;
	if (change_in_replay)
		seq++;
	if (replay_error)
		return replay_error;
	struct fib_event_info info = {42, nullptr};
	return call_fib_notifier(nb, FIB_EVENT_RULE_ADD, &info);
}

const struct fib_notifier_ops test_family = {
	.family = 42,
	.read_change_seq = test_read_seq,
	.replay_state = test_replay,
};

struct listener {
	struct notifier_block nb = {};
	std::vector<unsigned long> events;
	int answer = NOTIFY_DONE;
};

int listener_call(struct notifier_block *nb, unsigned long event, void *)
{
	listener *l = container_of(nb, listener, nb);
	l->events.push_back(event);
	return l->answer;
}

int callbacks;
void count_callback(struct notifier_block *) { callbacks++; }

struct fib_notifier_test : ::testing::Test {
	listener l;
	static void SetUpTestSuite()
	{
		krtnl_boot();
		static bool done;
		if (!done) {
			ASSERT_EQ(fib_notifier_init(), 0);
			done = true;
		}
	}
	void SetUp() override
	{
		l.nb.notifier_call = listener_call;
		seq = 0;
		replay_error = 0;
		change_in_replay = false;
		replays = callbacks = 0;
	}
	void TearDown() override { unregister_fib_notifier(&init_net, &l.nb); }
};

TEST_F(fib_notifier_test, without_families_registration_is_immediate)
{
	EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, count_callback, nullptr), 0);
	EXPECT_TRUE(l.events.empty());
	EXPECT_EQ(callbacks, 0);
	struct fib_event_info info = {2, nullptr};
	EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_DEL, &info), 0);
	EXPECT_EQ(l.events, std::vector<unsigned long>{FIB_EVENT_RULE_DEL});
	EXPECT_EQ(unregister_fib_notifier(&init_net, &l.nb), 0);
	EXPECT_EQ(unregister_fib_notifier(&init_net, &l.nb), -ENOENT);
}

TEST_F(fib_notifier_test, replay_retries_and_errors)
{
	struct fib_notifier_ops *ops = fib_notifier_ops_register(&test_family, &init_net);
	ASSERT_FALSE(IS_ERR(ops));
	EXPECT_EQ(PTR_ERR(fib_notifier_ops_register(&test_family, &init_net)), -EEXIST);

	// A change during every replay: five attempts, each undone through the callback.
	change_in_replay = true;
	EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, count_callback, nullptr), -EBUSY);
	EXPECT_EQ(replays, 5);
	EXPECT_EQ(callbacks, 5);
	EXPECT_EQ(l.events.size(), 5u);
	struct fib_event_info info = {42, nullptr};
	call_fib_notifiers(&init_net, FIB_EVENT_RULE_DEL, &info);
	EXPECT_EQ(l.events.size(), 5u) << "not left on the chain";

	// A replay error ends the registration with it.
	change_in_replay = false;
	replay_error = -EIO;
	l.events.clear();
	EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, count_callback, nullptr), -EIO);
	call_fib_notifiers(&init_net, FIB_EVENT_RULE_DEL, &info);
	EXPECT_TRUE(l.events.empty());

	// A quiet family: its state once, then the changes.
	replay_error = 0;
	EXPECT_EQ(register_fib_notifier(&init_net, &l.nb, count_callback, nullptr), 0);
	EXPECT_EQ(l.events, std::vector<unsigned long>{FIB_EVENT_RULE_ADD});
	unregister_fib_notifier(&init_net, &l.nb);

	rtnl_lock();
	fib_notifier_ops_unregister(ops);
	rtnl_unlock();
	rcu_barrier();
	ops = fib_notifier_ops_register(&test_family, &init_net);
	ASSERT_FALSE(IS_ERR(ops)) << "registrable again once gone";
	fib_notifier_ops_unregister(ops);
}

TEST_F(fib_notifier_test, the_chain_reports_a_listeners_encoded_error)
{
	ASSERT_EQ(register_fib_notifier(&init_net, &l.nb, nullptr, nullptr), 0);
	struct fib_event_info info = {2, nullptr};
	l.answer = notifier_from_errno(-EINVAL);
	EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), -EINVAL);
	EXPECT_EQ(call_fib_notifier(&l.nb, FIB_EVENT_RULE_ADD, &info), -EINVAL);
	l.answer = NOTIFY_OK;
	EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), 0);
	// Without the stop bit, a value above 1 still encodes an error.
	l.answer = NOTIFY_OK - (-EEXIST);
	EXPECT_EQ(call_fib_notifiers(&init_net, FIB_EVENT_RULE_ADD, &info), -EEXIST);
}

} // namespace
