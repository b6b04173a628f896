// Devlink instances: their indexes, references and release, the lock,
// registration with its announcements and the warnings of misuse, the
// allocation's refusals, and instances left in a dismantled namespace.
#include "ktest.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

// Instances made through the kdl_test helpers are checked from four sides: the global devlinks
// table, the reference count, the captured kernel log and the messages a monitoring socket reads.
// The table and the index cursor are shared with other tests, so expected indexes are worked out
// from what is found there. Where an instance or a namespace is given up, kdl_settle runs before
// the test looks for late effects or ends.
class devlink_core : public kdl_test {};

TEST_F(devlink_core, indexes_count_up_and_a_freed_one_waits_for_the_wrap)
{
	// Whatever earlier tests took, the cursor decides; set it where the test wants it.
	devlink_index_cursor = 0;
	// Starting from 0, this stops at the lowest free index. The wrap at the end of the test relies
	// on that.
	while (xa_load(&devlinks, devlink_index_cursor))
		devlink_index_cursor++;
	u32 first = devlink_index_cursor;
	struct devlink *a = instance("idx-a"), *b = instance("idx-b");
	EXPECT_EQ(a->index, first);
	EXPECT_EQ(b->index, first + 1);
	// Frees index first, but the cursor has already passed b, so c gets first + 2 and not the gap.
	drop(a);
	struct devlink *c = instance("idx-c");
	EXPECT_EQ(c->index, first + 2) << "a freed index comes back only after the wrap";

	// Near the end of the range: the last index is handed out, then the search wraps to the lowest free one.
	devlink_index_cursor = 0x7ffffffe;
	struct devlink *d = instance("idx-d"), *e = instance("idx-e"), *f = instance("idx-f");
	EXPECT_EQ(d->index, 0x7ffffffeu);
	EXPECT_EQ(e->index, 0x7fffffffu);
	// All indexes below first were taken and b and c hold the two above it, so a search from the
	// bottom lands on the one a gave up.
	EXPECT_EQ(f->index, first) << "past 2,147,483,647 the freed index is reused";
}

TEST_F(devlink_core, a_free_while_a_reference_is_held_keeps_the_record_readable)
{
	struct devlink *dl = instance("held", true, BIT(1), 0, false);
	// Takes a second reference, so the drop below brings the count from 2 to 1 and not to 0.
	ASSERT_EQ(devlink_get_unless_zero(dl), dl);
	drop(dl);
	// The free takes the record out of the table at once, although a reference still keeps its
	// memory.
	EXPECT_EQ(xa_load(&devlinks, dl->index), nullptr);
	kdl_settle();
	// Still readable (AddressSanitizer watches): the holder's reference keeps it.
	EXPECT_EQ(dl->ops, &drivers.back()->ops);
	EXPECT_EQ(refcount_read(&dl->refcount), 1u);
	// This gives back the last reference; dl must not be touched afterwards.
	devlink_put(dl);
	kdl_settle();
}

TEST_F(devlink_core, a_reference_is_refused_once_the_count_is_zero)
{
	struct devlink *dl = instance("zero", true, BIT(1), 0, false);
	// Forges a record whose last reference is gone while the table still points to it.
	refcount_set(&dl->refcount, 0);
	EXPECT_EQ(devlink_get_unless_zero(dl), nullptr);
	// The lookups skip it too.
	xa_set_mark(&devlinks, dl->index, DEVLINK_REGISTERED);
	unsigned long index = dl->index;
	// The search starts at dl's own index, so dl would be the first hit if it were not skipped. An
	// instance of another test may be found instead, hence the check for "not dl" and the put.
	struct devlink *found = devlinks_find_get(&init_net, &index);
	EXPECT_NE(found, dl);
	if (found)
		devlink_put(found);
	// The mark and the count are put back so that the instance can be released in the usual way.
	xa_clear_mark(&devlinks, dl->index, DEVLINK_REGISTERED);
	refcount_set(&dl->refcount, 1);
}

TEST_F(devlink_core, lookups_skip_unregistered_and_foreign_instances)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct devlink *hidden = instance("find-hidden", true, BIT(1), 0, false);
	struct devlink *foreign = instance("find-foreign", true, BIT(1), 0, true, other);
	struct devlink *mine = instance("find-mine");
	// Starting at the lower of the two makes the search pass both before it reaches mine, as
	// indexes are handed out upwards.
	unsigned long index = std::min(hidden->index, foreign->index);
	struct devlink *found = devlinks_find_get(&init_net, &index);
	EXPECT_EQ(found, mine);
	EXPECT_EQ(index, mine->index);
	// One reference belongs to the instance itself and one to the lookup.
	EXPECT_EQ(refcount_read(&mine->refcount), 2u);
	// The reference taken on the foreign one to look at its namespace was given back.
	EXPECT_EQ(refcount_read(&foreign->refcount), 1u);
	EXPECT_EQ(refcount_read(&hidden->refcount), 1u);
	devlink_put(found);
	// The search includes the index it is given, so going on after a hit means adding 1.
	index = mine->index + 1;
	found = devlinks_find_get(&init_net, &index);
	EXPECT_TRUE(!found || found->index > mine->index);
	if (found)
		devlink_put(found);
	// Dropped before its namespace, since a reloadable instance still there would be moved to
	// init_net, as the last test shows.
	drop(foreign);
	net_release(other);
	kdl_settle();
}

TEST_F(devlink_core, misuse_warns_once_and_goes_on)
{
	ktest_expect_warning("net/devlink/core.cpp:");
	ktest_expect_warning("net/devlink/dev.cpp:");
	struct devlink *dl = instance("misuse");
	KlogCapture log;
	// instance() has registered dl already, so both calls are surplus; two calls with one warning
	// show that it is given once.
	EXPECT_EQ(devlink_register(dl), 0);
	EXPECT_EQ(devlink_register(dl), 0);
	EXPECT_EQ(kdl_warnings(log), 1) << log.joined();
	EXPECT_TRUE(devlink_test_registered(dl));

	devlink_unregister(dl);
	log.clear();
	// Opened after the valid unregistration, so the 2 messages counted below come from the two
	// surplus calls, one each.
	struct socket *mon = sock(true);
	devlink_unregister(dl);
	devlink_unregister(dl);
	EXPECT_EQ(kdl_warnings(log, "devlink/core.cpp"), 1) << log.joined();
	// The replay still runs; its instance notification warns each time it meets an unregistered one, and sends.
	EXPECT_EQ(kdl_warnings(log, "devlink/dev.cpp"), 2) << log.joined();
	EXPECT_EQ(read_all(mon).msgs.size(), 2u);
	EXPECT_FALSE(devlink_test_registered(dl));

	// Freed while registered: a warning, and the record is gone all the same.
	struct devlink *reg = instance("misuse-free");
	log.clear();
	// The test frees this one itself, so the fixture must no longer list it.
	std::erase(instances, reg);
	u32 index = reg->index;
	devlink_free(reg);
	EXPECT_EQ(kdl_warnings(log), 1) << log.joined();
	EXPECT_EQ(xa_load(&devlinks, index), nullptr);
	kdl_settle();
}

TEST_F(devlink_core, trylock_on_a_held_lock_answers_0_at_once)
{
	struct devlink *dl = instance("lock");
	devl_lock(dl);
	EXPECT_EQ(devl_trylock(dl), 0);
	devl_unlock(dl);
	// A successful trylock holds the lock, so it needs its own unlock.
	EXPECT_EQ(devl_trylock(dl), 1);
	devl_unlock(dl);
}

TEST_F(devlink_core, the_private_area_and_the_accessors)
{
	struct devlink *dl = instance("priv");
	void *priv = devlink_priv(dl);
	EXPECT_EQ((uintptr_t)priv % 32, 0u);
	// Not an equality, because rounding up to 32 bytes may leave a gap behind the struct.
	EXPECT_GE((char *)priv, (char *)(dl + 1));
	EXPECT_EQ(priv_to_devlink(priv), dl);
	EXPECT_EQ(devlink_to_dev(dl), kdl_device("priv"));
	EXPECT_EQ(devlink_net(dl), &init_net);
	// None of the accessors above keeps a reference.
	EXPECT_EQ(refcount_read(&dl->refcount), 1u);
	EXPECT_FALSE(devlink_is_reload_failed(dl));
}

// actions and limits are bit sets. ok and warns are separate because a set can be refused
// silently, as the last row is.
struct alloc_case {
	const char *what;
	bool reload;
	unsigned long actions, limits;
	bool ok, warns;
};

TEST_F(devlink_core, allocation_refuses_a_null_table_or_device_and_bad_reload_sets)
{
	ktest_expect_warning("net/devlink/core.cpp:");
	ktest_expect_warning("net/devlink/dev.cpp:");
	auto drv = kdl_driver();
	KlogCapture log;
	EXPECT_EQ(devlink_alloc_ns(nullptr, 0, &init_net, kdl_device("bad")), nullptr);
	EXPECT_EQ(devlink_alloc_ns(&drv->ops, 0, &init_net, nullptr), nullptr);
	EXPECT_EQ(kdl_warnings(log), 2) << "each null is warned about";

	// Only bits 1 and 2 pass as actions, so 0x6 is accepted while BIT(0) and BIT(3) are refused.
	// Limit 1 needs an action besides reinit: BIT(1) | BIT(2) passes with it, BIT(1) alone does
	// not.
	const alloc_case cases[] = {
		{"no reload, no actions", false, 0, 0, true, false},
		{"no reload, actions", false, BIT(1), 0, false, true},
		{"reinit", true, BIT(1), 0, true, false},
		{"both actions, limit 1", true, BIT(1) | BIT(2), BIT(1), true, false},
		{"action 2 only with limit 1", true, BIT(2), BIT(1), true, false},
		{"no action", true, 0, 0, false, true},
		{"action 0", true, BIT(0) | BIT(1), 0, false, true},
		{"action 3 (set 8)", true, BIT(3), 0, false, true},
		{"actions below 8", true, 0x6, 0, true, false},
		{"limit 0", true, BIT(1), BIT(0), false, true},
		{"limit 2 (set 4)", true, BIT(2), BIT(2), false, true},
		{"only reinit with only limit 1", true, BIT(1), BIT(1), false, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto d = kdl_driver(c.reload, c.actions, c.limits);
		// Cleared for each row, so that the count below is that row's alone.
		log.clear();
		struct devlink *dl = kdl_alloc(d.get(), "alloc");
		EXPECT_EQ(dl != nullptr, c.ok);
		EXPECT_EQ(kdl_warnings(log), c.warns ? 1 : 0) << log.joined();
		if (dl)
			devlink_free(dl);
	}
	kdl_settle();
}

// Every announcement the registration replays, on "config", in order.
TEST_F(devlink_core, register_and_unregister_announce_the_instance)
{
	struct socket *mon = sock(true);
	struct devlink *dl = instance("announce", true, BIT(1), 0, false);
	EXPECT_TRUE(read_all(mon).msgs.empty()) << "allocation announces nothing";
	devlink_register(dl);
	auto a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_NEW);
	EXPECT_EQ(dl_dev_of(a.msgs[0]), "announce");
	devlink_unregister(dl);
	a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_DEL);
}

// The ports' announcements ride the replays: after the instance, in index order; before its going.
TEST_F(devlink_core, registration_announces_ports_after_the_instance_in_index_order)
{
	struct socket *mon = sock(true);
	struct devlink *dl = instance("ports", true, BIT(1), 0, false);
	// Added as 9 then 4, so that index order differs from the order of creation.
	port(dl, 9, kdl_phys_attrs(9));
	port(dl, 4, kdl_phys_attrs(4));
	EXPECT_TRUE(read_all(mon).msgs.empty()) << "ports of a hidden instance are not announced";
	devlink_register(dl);
	auto a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 3u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_NEW);
	EXPECT_EQ(dl_cmd(a.msgs[1]), DL_CMD_PORT_NEW);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[1])[DL_A_PORT_INDEX]), 4u);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[2])[DL_A_PORT_INDEX]), 9u);
	devlink_unregister(dl);
	a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 3u);
	// The order of the two ports is left open here; only their place before the instance is
	// checked.
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_PORT_DEL);
	EXPECT_EQ(dl_cmd(a.msgs[1]), DL_CMD_PORT_DEL);
	EXPECT_EQ(dl_cmd(a.msgs[2]), DL_CMD_DEL);
}

TEST_F(devlink_core, a_dismantled_namespace_sends_reloadable_instances_home)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct devlink *plain = instance("ns-plain", false, 0, 0, true, other);
	struct devlink *unsupported = instance("ns-eopnotsupp", true, BIT(1), 0, true, other);
	struct devlink *failing = instance("ns-fails", true, BIT(1), 0, true, other);
	struct devlink *moving = instance("ns-moves", true, BIT(1), 0, true, other);
	// Both refuse the reload, but only -EIO leads to the logged failure, so one line is expected
	// below.
	kdl_drv_of(unsupported)->down_result = -EOPNOTSUPP;
	kdl_drv_of(failing)->down_result = -EIO;
	KlogCapture log;
	net_release(other);
	kdl_settle();
	// Finished work may start more, so tasks and settling alternate for a few rounds.
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		kdl_settle();
	}
	int failed = 0;
	for (auto &t : log.texts())
		failed += t == "Failed to reload devlink instance into init_net";
	EXPECT_EQ(failed, 1) << log.joined();
	EXPECT_EQ(kdl_drv_of(plain)->downs, 0);
	EXPECT_EQ(kdl_drv_of(moving)->downs, 1);
	EXPECT_TRUE(kdl_drv_of(moving)->last_netns_change);
	EXPECT_EQ(kdl_drv_of(moving)->last_action, DL_RELOAD_ACTION_DRIVER_REINIT);
	EXPECT_EQ(devlink_net(moving), &init_net);
	EXPECT_EQ(moving->stats.reload_stats[DL_RELOAD_ACTION_DRIVER_REINIT], 1u);
	// The others stay with the dying namespace, which their records keep alive until they are freed.
	EXPECT_NE(devlink_net(failing), &init_net);
	// moving is left out, as it now lives in init_net; dropping the other three lets go of the old
	// namespace.
	for (auto *dl : {plain, unsupported, failing})
		drop(dl);
	kdl_settle();
}

} // namespace
