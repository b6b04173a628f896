// The embedded switch's modes and the device self-tests: only the
// driver's slots that exist are read, changes are made in order and a
// later failure keeps the earlier ones, a mode change waits for the rate
// nodes to go, and self-test requests are checked before the driver runs
// anything.
#include "ktest.h"
#include "support/kdevlink.h"

namespace {

/* What the slots of the test driver answer and saw. */
struct {
	u16 mode = 1;
	u8 inline_mode = 2;
	enum devlink_eswitch_encap_mode encap = DEVLINK_ESWITCH_ENCAP_BASIC;
	int get_result = 0, inline_set_result = 0;
	bool check = true;
	int status = 3;
	// The setters, the check and the run append here in the order they are called, with the number
	// they were given; the getters leave no entry. Tests compare the whole list, so an extra call
	// fails them just as a missing one does.
	std::vector<std::string> calls;
} es;

// The mode is written even when get_result is an error, so a failing read can only be told by the
// return value.
int es_mode_get(struct devlink *, u16 *mode)
{
	*mode = es.mode;
	return es.get_result;
}
int es_mode_set(struct devlink *, u16 mode, struct netlink_ext_ack *)
{
	es.calls.push_back("mode " + std::to_string(mode));
	// Storing the mode lets a test see that a change stayed after a later step failed. The inline
	// setter below only logs its call.
	es.mode = mode;
	return 0;
}
int es_inline_get(struct devlink *, u8 *mode)
{
	*mode = es.inline_mode;
	return 0;
}
int es_inline_set(struct devlink *, u8 mode, struct netlink_ext_ack *)
{
	es.calls.push_back("inline " + std::to_string(mode));
	return es.inline_set_result;
}
int es_encap_get(struct devlink *, enum devlink_eswitch_encap_mode *mode)
{
	*mode = es.encap;
	return 0;
}
int es_encap_set(struct devlink *, enum devlink_eswitch_encap_mode mode, struct netlink_ext_ack *)
{
	es.calls.push_back("encap " + std::to_string(mode));
	return 0;
}
// The answer is the same for whichever test id is asked about; the id only shows up in the log.
bool es_check(struct devlink *, unsigned int id, struct netlink_ext_ack *)
{
	es.calls.push_back("check " + std::to_string(id));
	return es.check;
}
int es_run(struct devlink *, unsigned int id, struct netlink_ext_ack *)
{
	es.calls.push_back("run " + std::to_string(id));
	return es.status;
}

// The slots are plain functions without a context pointer, so all instances of a test answer from
// the one es object.
class devlink_eswitch : public kdl_test {
protected:
	void SetUp() override
	{
		kdl_test::SetUp();
		// Since es is a global, a result or a log entry left by one test would otherwise reach the
		// next one.
		es = {};
	}
	/* An instance whose driver has the slots given. */
	struct devlink *with(const char *name, std::function<void(struct devlink_ops &)> slots)
	{
		// The instance is made unregistered so that its slots are filled in before
		// devlink_register() runs.
		struct devlink *dl = instance(name, false, 0, 0, false);
		slots(kdl_drv_of(dl)->ops);
		EXPECT_EQ(devlink_register(dl), 0);
		return dl;
	}
	static std::string tests_nest(const std::string &inner, bool nested = true)
	{
		// With nested false the payload is the same and only NLA_F_NESTED is left off, which is
		// what the run test needs to provoke that one refusal.
		return nl_attr(DL_A_SELFTESTS | (nested ? NLA_F_NESTED : 0), inner);
	}
};

TEST_F(devlink_eswitch, get_reads_only_the_slots_the_driver_has)
{
	// Two drivers with different slots show that the reply depends on the slots: this one can
	// report its mode and nothing else.
	with("es-mode", [](struct devlink_ops &o) { o.eswitch_mode_get = es_mode_get; });
	with("es-all", [](struct devlink_ops &o) {
		o.eswitch_mode_get = es_mode_get;
		o.eswitch_inline_mode_get = es_inline_get;
		o.eswitch_encap_mode_get = es_encap_get;
	});
	struct socket *s = sock();
	auto a = ask(s, DL_CMD_ESWITCH_GET, dl_handle("es-mode"));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_ESWITCH_GET);
	auto m = dl_attrs(a.msgs[0]);
	// The handle takes two of the three attributes. An attribute for a slot the driver lacks would
	// raise the count.
	EXPECT_EQ(m.size(), 3u) << "the handle and the mode";
	EXPECT_EQ(m[DL_A_ESWITCH_MODE], nl_u16(1));

	m = dl_attrs(ask(s, DL_CMD_ESWITCH_GET, dl_handle("es-all")).msgs.at(0));
	EXPECT_EQ(m[DL_A_ESWITCH_INLINE_MODE], dl_u8(2));
	EXPECT_EQ(m[DL_A_ESWITCH_ENCAP_MODE], dl_u8(1)) << "the encapsulation mode goes as a u8";
	// Only the mode slot fails here, while the inline and encapsulation slots would still answer.
	// The request must fail as a whole rather than send those two alone.
	es.get_result = -EIO;
	a = ask(s, DL_CMD_ESWITCH_GET, dl_handle("es-all"));
	EXPECT_EQ(a.err, -EIO);
	EXPECT_TRUE(a.msgs.empty());
}

TEST_F(devlink_eswitch, set_changes_in_order_and_keeps_what_a_later_failure_follows)
{
	// There is no encapsulation setter, so the requests below can tell whether a missing slot is
	// noticed before or after the other changes.
	struct devlink *dl = with("es-set", [](struct devlink_ops &o) {
		o.eswitch_mode_get = es_mode_get;
		o.eswitch_mode_set = es_mode_set;
		o.eswitch_inline_mode_set = es_inline_set;
	});
	struct socket *s = sock();
	std::string h = dl_handle("es-set");
	es.inline_set_result = -ERANGE;
	// The inline mode stands before the mode in the request, yet the log shows "mode 0" first: the
	// order of the changes does not follow the order of the attributes. The result is the inline
	// setter's -ERANGE and not -EOPNOTSUPP, so the missing encapsulation slot was not reached.
	auto a = ask(s, DL_CMD_ESWITCH_SET,
		     h + nl_attr(DL_A_ESWITCH_INLINE_MODE, dl_u8(3)) + nl_attr(DL_A_ESWITCH_MODE, nl_u16(0)) +
			     nl_attr(DL_A_ESWITCH_ENCAP_MODE, dl_u8(1)));
	EXPECT_EQ(a.err, -ERANGE);
	EXPECT_EQ(es.calls, (std::vector<std::string>{"mode 0", "inline 3"}));
	EXPECT_EQ(es.mode, 0) << "the new mode stays";
	es.inline_set_result = 0;
	EXPECT_EQ(ask(s, DL_CMD_ESWITCH_SET, h + nl_attr(DL_A_ESWITCH_ENCAP_MODE, dl_u8(1))).err, -EOPNOTSUPP);
	// The test setter accepts any number, so -ERANGE for mode 2 cannot come from it.
	EXPECT_EQ(ask(s, DL_CMD_ESWITCH_SET, h + nl_attr(DL_A_ESWITCH_MODE, nl_u16(2))).err, -ERANGE) << "the policy";

	// A rate node blocks any mode request, even one that changes nothing.
	es.calls.clear();
	// The devl_ functions expect the caller to hold the instance lock. It is dropped again before
	// the next request is sent.
	devl_lock(dl);
	ASSERT_FALSE(IS_ERR(devl_rate_node_create(dl, nullptr, "n1", nullptr)));
	devl_unlock(dl);
	a = ask(s, DL_CMD_ESWITCH_SET, h + nl_attr(DL_A_ESWITCH_MODE, nl_u16(0)));
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.ext_msg, "Rate node(s) exists.");
	EXPECT_EQ(ask(s, DL_CMD_ESWITCH_SET, h + nl_attr(DL_A_ESWITCH_INLINE_MODE, dl_u8(1))).err, 0)
		<< "only the mode waits for the nodes";
	// The log was cleared before the node was made, so this also proves that the refused request
	// never reached the mode setter.
	EXPECT_EQ(es.calls, std::vector<std::string>{"inline 1"});
}

TEST_F(devlink_eswitch, self_tests_are_listed_by_what_the_driver_supports)
{
	with("st-none", [](struct devlink_ops &) {});
	// The check slot alone is enough for listing; a driver without a run slot still appears.
	with("st-check", [](struct devlink_ops &o) { o.selftest_check = es_check; });
	struct socket *s = sock();
	EXPECT_EQ(ask(s, DL_CMD_SELFTESTS_GET, dl_handle("st-none")).err, -EOPNOTSUPP);
	auto a = ask(s, DL_CMD_SELFTESTS_GET, dl_handle("st-check"));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_SELFTESTS_GET);
	// The nest holds one flag for each supported test, with the test's id as the attribute type. A
	// flag has no payload, so its presence is what counts.
	auto tests = nl_attr_map(dl_attrs(a.msgs[0])[DL_A_SELFTESTS]);
	EXPECT_EQ(tests.size(), 1u);
	EXPECT_TRUE(tests.count(DL_SELFTEST_ID_1));
	a = dump(s, DL_CMD_SELFTESTS_GET);
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u) << "the instance without self-tests is left out";
	EXPECT_EQ(dl_dev_of(a.msgs[0]), "st-check");
	// When the driver refuses the only test, the nest is still sent but is empty. count() comes
	// first because operator[] on a missing key would create an empty string and the second check
	// would pass anyway.
	es.check = false;
	a = ask(s, DL_CMD_SELFTESTS_GET, dl_handle("st-check"));
	EXPECT_TRUE(dl_attrs(a.msgs.at(0)).count(DL_A_SELFTESTS));
	EXPECT_TRUE(dl_attrs(a.msgs.at(0))[DL_A_SELFTESTS].empty());
}

TEST_F(devlink_eswitch, a_run_is_checked_first_and_reports_each_test_asked_for)
{
	with("st-run", [](struct devlink_ops &o) {
		o.selftest_check = es_check;
		o.selftest_run = es_run;
	});
	// A run slot without a check slot does not make a driver able to run tests: the request below
	// gets -EOPNOTSUPP.
	with("st-half", [](struct devlink_ops &o) { o.selftest_run = es_run; });
	struct socket *s = sock();
	std::string h = dl_handle("st-run");
	std::string flag1 = nl_attr(DL_SELFTEST_ID_1, "");
	EXPECT_EQ(ask(s, DL_CMD_SELFTESTS_RUN, dl_handle("st-half") + tests_nest(flag1)).err, -EOPNOTSUPP);
	auto a = ask(s, DL_CMD_SELFTESTS_RUN, h);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_SELFTESTS);
	a = ask(s, DL_CMD_SELFTESTS_RUN, h + tests_nest(flag1, false));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "NLA_F_NESTED is missing");
	EXPECT_EQ(ask(s, DL_CMD_SELFTESTS_RUN, h + tests_nest(nl_attr(2, ""))).err, -EINVAL) << "no test 2";
	EXPECT_EQ(ask(s, DL_CMD_SELFTESTS_RUN, h + tests_nest(nl_attr(DL_SELFTEST_ID_1, nl_u32(1)))).err, -ERANGE)
		<< "a flag carries nothing";
	// None of the five refusals above may have touched the driver, neither to check a test nor to
	// run one.
	EXPECT_TRUE(es.calls.empty());

	// An empty nest is a valid request for no tests: it succeeds with an empty nest in the reply
	// and no call to the driver.
	a = ask(s, DL_CMD_SELFTESTS_RUN, h + tests_nest(""));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_TRUE(dl_attrs(a.msgs[0]).count(DL_A_SELFTESTS));
	EXPECT_TRUE(dl_attrs(a.msgs[0])[DL_A_SELFTESTS].empty());
	EXPECT_TRUE(es.calls.empty());

	a = ask(s, DL_CMD_SELFTESTS_RUN, h + tests_nest(flag1));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_SELFTESTS_RUN);
	// The result lies three levels deep: the self-test nest holds a result nest, which holds the
	// id and the status.
	auto result = nl_attr_map(nl_attr_map(dl_attrs(a.msgs[0])[DL_A_SELFTESTS])[DL_SELFTEST_A_RESULT]);
	EXPECT_EQ(nl_get_u32(result[DL_SELFTEST_A_RESULT_ID]), 1u);
	// The status is what es_run returned, 3 by default, passed on unchanged.
	EXPECT_EQ(result[DL_SELFTEST_A_RESULT_STATUS], dl_u8(3));
	EXPECT_EQ(es.calls, (std::vector<std::string>{"check 1", "run 1"}));

	// A test the device refuses is reported as status 0 without being run.
	es.calls.clear();
	es.check = false;
	a = ask(s, DL_CMD_SELFTESTS_RUN, h + tests_nest(flag1));
	// The refused test still gets a result entry, so the caller can match the answer to the test
	// it asked for; es.status is still 3, so the 0 does not come from es_run.
	result = nl_attr_map(nl_attr_map(dl_attrs(a.msgs.at(0))[DL_A_SELFTESTS])[DL_SELFTEST_A_RESULT]);
	EXPECT_EQ(result[DL_SELFTEST_A_RESULT_STATUS], dl_u8(0));
	EXPECT_EQ(es.calls, std::vector<std::string>{"check 1"});
}

} // namespace
