// Netdevice notifier chains: the replay a late block gets and its undo on
// a refusal, the unwind at removal, the namespace chain before the global
// one and its stop bit, the boot phase, the per-device registrations that
// follow a device, the single-event senders and the event names.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/netdevice.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>

namespace {

// Each recorder embeds a notifier block, and the callback finds its way back from the block to the
// recorder, so several blocks can log side by side. The fixture lists devices directly, which
// announces nothing, so a log holds only replays, unwinds and the events a test sends. The
// recorders live on the test's stack and have to be off the chain before the test returns. Most
// tests clear the log after registering, because registration itself replays the devices already
// listed.
struct recorder {
	struct notifier_block nb;
	std::vector<std::string> seen;
	// Refuse REGISTER of this device with this error; 0: refuse nothing.
	const char *refuse_name;
	int refuse_err;
	// The answer to each event that is not refused; zero from make means NOTIFY_DONE.
	int result;
	std::vector<unsigned int> flags_changed;
};

int record(struct notifier_block *nb, unsigned long event, void *ptr)
{
	// The chain passes only the embedded block, and its offset in the recorder leads back to the
	// whole.
	auto *r = container_of(nb, recorder, nb);
	auto *info = (struct dev_notifier_info *)ptr;
	// Every namespace's loopback device is there before the test's own.
	if (info->dev == dev_net(info->dev)->loopback)
		return NOTIFY_DONE;
	r->seen.push_back(std::string(netdev_cmd_to_name(event)) + "(" + info->dev->name + ")");
	// The larger info structure comes with NETDEV_CHANGE, so the cast is made for that event
	// alone.
	if (event == NETDEV_CHANGE)
		r->flags_changed.push_back(((struct dev_notifier_change_info *)ptr)->flags_changed);
	// The refusal comes after the logging, so the refused REGISTER itself appears in the log.
	if (event == NETDEV_REGISTER && r->refuse_name && !strcmp(info->dev->name, r->refuse_name))
		return notifier_from_errno(r->refuse_err);
	return r->result;
}

void named_setup(struct net_device *dev) { dev->tx_queue_len = 1; }

typedef std::vector<std::string> events;

class notify_test : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_netdev_boot();
	}
	void TearDown() override
	{
		rtnl_lock();
		for (struct net_device *d : devs)
			unlist_netdevice(d);
		rtnl_unlock();
		for (struct net_device *d : devs) {
			netdev_name_entry_free(d);
			free_netdev(d);
		}
	}
	// A device listed in the boot namespace, up or down.
	struct net_device *add(const char *name, bool up)
	{
		struct net_device *dev = alloc_netdev(0, name, NAME_USER, named_setup);
		EXPECT_NE(dev, nullptr);
		// The flag is set by hand instead of opening the device, so no event is sent; it only
		// decides whether a replay adds NETDEV_UP.
		if (up)
			dev->flags |= IFFLAG_UP;
		EXPECT_EQ(netdev_name_entry_alloc(dev), 0);
		rtnl_lock();
		list_netdevice(dev);
		rtnl_unlock();
		devs.push_back(dev);
		return dev;
	}
	static recorder make()
	{
		// The recorder is returned by value, so its block may be registered only once it sits in
		// the caller's variable.
		recorder r = {};
		r.nb.notifier_call = record;
		return r;
	}
	int send(unsigned long event, struct net_device *dev)
	{
		rtnl_lock();
		int ret = call_netdevice_notifiers(event, dev);
		rtnl_unlock();
		return ret;
	}
	std::vector<struct net_device *> devs;
};

} // namespace

TEST_F(notify_test, a_late_block_hears_of_every_device_and_of_their_going)
{
	struct net_device *a = add("a", true);
	add("b", true);
	add("c", false);
	recorder r = make();
	ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
	// Devices are replayed in listing order, and one that is down gets no NETDEV_UP.
	EXPECT_EQ(r.seen, (events{"NETDEV_REGISTER(a)", "NETDEV_UP(a)", "NETDEV_REGISTER(b)", "NETDEV_UP(b)",
				  "NETDEV_REGISTER(c)"}));
	r.seen.clear();
	send(NETDEV_CHANGEMTU, a);
	EXPECT_EQ(r.seen, (events{"NETDEV_CHANGEMTU(a)"}));
	r.seen.clear();
	ASSERT_EQ(unregister_netdevice_notifier(&r.nb), 0);
	// Removal mirrors the replay, so a block can drop its state for each device as if the device
	// had really gone.
	EXPECT_EQ(r.seen, (events{"NETDEV_GOING_DOWN(a)", "NETDEV_DOWN(a)", "NETDEV_UNREGISTER(a)",
				  "NETDEV_GOING_DOWN(b)", "NETDEV_DOWN(b)", "NETDEV_UNREGISTER(b)",
				  "NETDEV_UNREGISTER(c)"}));
	EXPECT_EQ(unregister_netdevice_notifier(&r.nb), -ENOENT);
}

TEST_F(notify_test, a_refused_replay_unwinds_the_earlier_devices_last_first_and_leaves_the_chain)
{
	struct net_device *a = add("a", true);
	add("b", false);
	add("c", true);
	recorder r = make();
	// The refusing device is the last one listed, so two devices have already been accepted when
	// the error comes.
	r.refuse_name = "c";
	r.refuse_err = -EBUSY;
	EXPECT_EQ(register_netdevice_notifier(&r.nb), -EBUSY);
	// The refused device gets no UNREGISTER since it was never accepted. The earlier ones are
	// undone in reverse, b before a, and a also goes down because it was up.
	EXPECT_EQ(r.seen, (events{"NETDEV_REGISTER(a)", "NETDEV_UP(a)", "NETDEV_REGISTER(b)", "NETDEV_REGISTER(c)",
				  "NETDEV_UNREGISTER(b)", "NETDEV_GOING_DOWN(a)", "NETDEV_DOWN(a)",
				  "NETDEV_UNREGISTER(a)"}));
	r.seen.clear();
	send(NETDEV_CHANGE, a);
	EXPECT_TRUE(r.seen.empty()) << "not on the chain";

	// The same for a namespace's own chain.
	EXPECT_EQ(register_netdevice_notifier_net(&init_net, &r.nb), -EBUSY);
	r.seen.clear();
	send(NETDEV_CHANGE, a);
	EXPECT_TRUE(r.seen.empty());
}

TEST_F(notify_test, the_namespace_chain_runs_first_and_its_stop_bit_silences_the_global_one)
{
	struct net_device *a = add("a", false);
	recorder local = make(), global = make();
	ASSERT_EQ(register_netdevice_notifier_net(&init_net, &local.nb), 0);
	ASSERT_EQ(register_netdevice_notifier(&global.nb), 0);
	// Both registrations replayed the device, so the logs are emptied before the order of the
	// chains is examined.
	local.seen.clear();
	global.seen.clear();
	EXPECT_EQ(send(NETDEV_FEAT_CHANGE, a), NOTIFY_DONE);
	EXPECT_EQ(local.seen, (events{"NETDEV_FEAT_CHANGE(a)"}));
	EXPECT_EQ(global.seen, (events{"NETDEV_FEAT_CHANGE(a)"}));

	// The stop bit ends the call after the namespace chain, and that chain's result is what the
	// sender gets.
	local.result = NOTIFY_STOP;
	global.seen.clear();
	EXPECT_EQ(send(NETDEV_FEAT_CHANGE, a), NOTIFY_STOP);
	EXPECT_TRUE(global.seen.empty());
	// Without the stop bit the global chain's result counts.
	local.result = NOTIFY_OK;
	// An error travels through the chain in encoded form and has to be decoded by the sender.
	global.result = notifier_from_errno(-EPERM);
	EXPECT_EQ(notifier_to_errno(send(NETDEV_FEAT_CHANGE, a)), -EPERM);
	global.result = NOTIFY_DONE;

	local.seen.clear();
	ASSERT_EQ(unregister_netdevice_notifier_net(&init_net, &local.nb), 0);
	// The device is down, so its leaving is a single event.
	EXPECT_EQ(local.seen, (events{"NETDEV_UNREGISTER(a)"}));
	ASSERT_EQ(unregister_netdevice_notifier(&global.nb), 0);
}

TEST_F(notify_test, the_boot_phase_registers_without_a_replay)
{
	add("a", true);
	recorder r = make();
	// This is a global switch, so it is turned off again before anything else relies on replays.
	boot_phase = true;
	EXPECT_EQ(register_netdevice_notifier(&r.nb), 0);
	recorder n = make();
	EXPECT_EQ(register_netdevice_notifier_net(&init_net, &n.nb), 0);
	boot_phase = false;
	EXPECT_TRUE(r.seen.empty());
	EXPECT_TRUE(n.seen.empty());
	// Removal sends the going-away events even though the block never heard a REGISTER, so a block
	// added this early must cope with devices it does not know.
	EXPECT_EQ(unregister_netdevice_notifier(&r.nb), 0);
	EXPECT_EQ(unregister_netdevice_notifier_net(&init_net, &n.nb), 0);
	EXPECT_EQ(r.seen, (events{"NETDEV_GOING_DOWN(a)", "NETDEV_DOWN(a)", "NETDEV_UNREGISTER(a)"}));
}

TEST_F(notify_test, a_registration_for_a_device_is_kept_on_the_device)
{
	struct net_device *a = add("a", true);
	recorder r = make();
	// The registration fills in this structure and links it to the device, so it must stay in
	// place until the block is unregistered.
	struct dev_net_notifier nn;
	ASSERT_EQ(register_netdevice_notifier_dev_net(a, &r.nb, &nn), 0);
	EXPECT_EQ(r.seen, (events{"NETDEV_REGISTER(a)", "NETDEV_UP(a)"}));
	EXPECT_EQ(a->net_notifiers.next, &nn.list);
	EXPECT_EQ(nn.nb, &r.nb);
	r.seen.clear();
	ASSERT_EQ(unregister_netdevice_notifier_dev_net(a, &r.nb, &nn), 0);
	EXPECT_TRUE(list_empty(&a->net_notifiers));
	EXPECT_EQ(r.seen, (events{"NETDEV_GOING_DOWN(a)", "NETDEV_DOWN(a)", "NETDEV_UNREGISTER(a)"}));
}

TEST_F(notify_test, single_event_senders)
{
	struct net_device *up = add("up", true), *down = add("down", false);
	recorder r = make();
	ASSERT_EQ(register_netdevice_notifier(&r.nb), 0);
	r.seen.clear();
	rtnl_lock();
	// A device that is down sends nothing here, which is why the expected list starts with the one
	// that is up.
	netdev_state_change(down);
	netdev_state_change(up);
	netdev_features_change(down);
	__netdev_notify_peers(up);
	netdev_lower_state_changed(down, nullptr);
	struct netdev_bonding_info bonding = {};
	netdev_bonding_info_change(up, &bonding);
	rtnl_unlock();
	// This variant takes the lock itself, so it is called after the unlock; the one with
	// underscores expects its caller to hold it.
	netdev_notify_peers(down);
	// Each request to notify peers produces two events, the second asking for multicast
	// memberships to be sent again.
	EXPECT_EQ(r.seen, (events{"NETDEV_CHANGE(up)", "NETDEV_FEAT_CHANGE(down)", "NETDEV_NOTIFY_PEERS(up)",
				  "NETDEV_RESEND_IGMP(up)", "NETDEV_CHANGELOWERSTATE(down)", "NETDEV_BONDING_INFO(up)",
				  "NETDEV_NOTIFY_PEERS(down)", "NETDEV_RESEND_IGMP(down)"}));
	// A change of state alters no flags, so the single NETDEV_CHANGE carries 0.
	EXPECT_EQ(r.flags_changed, (std::vector<unsigned int>{0}));
	ASSERT_EQ(unregister_netdevice_notifier(&r.nb), 0);
}

TEST(netdev_cmd, names_and_the_unknown)
{
	// The cases 0 and 41 lie just outside the known events and 1 and 40 are the ends; the ones
	// between catch a table that has slipped by an entry.
	struct {
		unsigned long cmd;
		const char *name;
	} cases[] = {{0, "UNKNOWN_NETDEV_EVENT"},    {1, "NETDEV_UP"},		  {9, "NETDEV_PRE_CHANGEADDR"},
		     {14, "NETDEV_PRE_UP"},	     {31, "NETDEV_CHANGE_TX_QUEUE_LEN"}, {40, "NETDEV_XDP_FEAT_CHANGE"},
		     {41, "UNKNOWN_NETDEV_EVENT"}};
	for (auto &c : cases)
		EXPECT_STREQ(netdev_cmd_to_name(c.cmd), c.name) << c.cmd;
}
