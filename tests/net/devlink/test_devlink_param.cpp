// Configuration parameters: registration with its warnings and roll-back,
// the parameter message (a value per supported mode, false as an absent
// datum), get and dump, the set command's checks in their order, the
// driver-initialisation values across a reload, and the refused port
// parameter commands.
#include <vector>

#include "ktest.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

/* The driver's run-time values, by parameter id. */
std::map<u32, union devlink_param_value> runtime_values;
// One entry for each call that reached test_param_set, as "id mode cmode". A request refused
// before the driver leaves no entry, so the list shows which sets passed the checks.
std::vector<std::string> set_calls;

// An id never written is inserted by the map with a zeroed union, so after SetUp a boolean reads
// as false and a number as 0 without any preparation.
int test_param_get(struct devlink *, u32 id, struct devlink_param_ctx *ctx)
{
	ctx->val = runtime_values[id];
	return 0;
}
// The call is recorded before the value is stored. The mode is only logged: an id has one stored
// value here whatever mode was named.
int test_param_set(struct devlink *, u32 id, struct devlink_param_ctx *ctx)
{
	set_calls.push_back(std::to_string(id) + " mode " + std::to_string((int)ctx->cmode));
	runtime_values[id] = ctx->val;
	return 0;
}

// The ids count up from 20, so P_STR is 22, the number expected in set_calls below.
enum : u32 { P_U8 = 20, P_U16, P_STR, P_NOVALUE };
const u32 RT = BIT(DEVLINK_PARAM_CMODE_RUNTIME), DI = BIT(DEVLINK_PARAM_CMODE_DRIVERINIT);

/* Generic and driver parameters of every type and mode. */
const struct devlink_param test_params[] = {
	{ DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32, DI, nullptr, nullptr, nullptr },
	{ DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE, "enable_roce", true, DEVLINK_PARAM_TYPE_BOOL, RT, test_param_get,
	  test_param_set, nullptr },
	{ P_U8, "test_u8", false, DEVLINK_PARAM_TYPE_U8, RT | DI, test_param_get, test_param_set, nullptr },
	{ P_U16, "test_u16", false, DEVLINK_PARAM_TYPE_U16, RT, test_param_get, test_param_set, nullptr },
	{ P_STR, "test_str", false, DEVLINK_PARAM_TYPE_STRING, RT, test_param_get, test_param_set, nullptr },
	{ P_NOVALUE, "test_novalue", false, DEVLINK_PARAM_TYPE_U32, DI, nullptr, nullptr, nullptr },
};

// Gives each test an instance "param-a" with all of test_params registered and
// driver-initialisation values for max_macs (64) and test_u8 (7). P_NOVALUE is left without one,
// which the dump test and the reload test rely on.
class devlink_params : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	void SetUp() override
	{
		kdl_test::SetUp();
		// Both containers are globals that outlive a test; without clearing, values and calls of
		// an earlier test would show up in the next one.
		runtime_values.clear();
		set_calls.clear();
		dl = instance("param-a");
		ASSERT_EQ(devlink_params_register(dl, test_params, ARRAY_SIZE(test_params)), 0);
		union devlink_param_value v = {};
		v.vu32 = 64;
		// The devl_ calls expect the instance lock to be held by the caller, so it is taken around
		// both of them.
		devl_lock(dl);
		devl_param_driverinit_value_set(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, v);
		// The same union is reused: only the member matching the parameter's type matters, vu32
		// for max_macs and vu8 for test_u8.
		v.vu8 = 7;
		devl_param_driverinit_value_set(dl, P_U8, v);
		devl_unlock(dl);
	}
	void TearDown() override
	{
		// Takes the same array and count as the registration in SetUp. Arrays that a test
		// registers itself must be unregistered by that test.
		devlink_params_unregister(dl, test_params, ARRAY_SIZE(test_params));
		kdl_test::TearDown();
	}
	/* The parameter nest's attributes and its values as "mode:datum" ("-" for an absent datum). */
	static std::map<int, std::string> param_of(const std::string &msg) { return nl_attr_map(dl_attrs(msg)[DL_A_PARAM]); }
	// Data are kept as raw bytes, so callers compare with dl_u8() or u32s(). For a flag the absent
	// datum "0:-" means false and the empty one "0:" means true; the message order of the values
	// is kept.
	static std::vector<std::string> values_of(const std::string &msg)
	{
		std::vector<std::string> out;
		for (auto &[type, v] : nl_attrs(param_of(msg)[DL_A_PARAM_VALUES])) {
			EXPECT_EQ(type, DL_A_PARAM_VALUE);
			auto m = nl_attr_map(v);
			out.push_back(std::to_string((u8)m[DL_A_PARAM_VALUE_MODE][0]) + ":" +
				      (m.count(DL_A_PARAM_VALUE_DATA) ? m[DL_A_PARAM_VALUE_DATA] : "-"));
		}
		return out;
	}
	dl_answer get(struct socket *s, const char *name)
	{
		return ask(s, DL_CMD_PARAM_GET, dl_handle("param-a") + nl_attr(DL_A_PARAM_NAME, nl_str(name)));
	}
	// The caller supplies type, datum and mode in rest, so a case can leave out any of them.
	dl_answer set(struct socket *s, const char *name, const std::string &rest)
	{
		return ask(s, DL_CMD_PARAM_SET, dl_handle("param-a") + nl_attr(DL_A_PARAM_NAME, nl_str(name)) + rest);
	}
};

/* The messages of the instance named, from an answer. */
std::vector<std::string> of_dev(const dl_answer &a, const char *dev)
{
	// The dump is asked for without a handle, so it is not tied to one instance; the filter keeps
	// the order of the messages, which the caller checks.
	std::vector<std::string> out;
	for (auto &m : a.msgs)
		if (dl_dev_of(m) == dev)
			out.push_back(m);
	return out;
}

// The length is given because the bytes of a small number contain zeros: 128 has three of them,
// and a C string would stop at the first.
std::string u32s(u32 v) { return std::string((const char *)&v, 4); }

TEST_F(devlink_params, get_shows_a_value_per_mode_and_false_as_an_absent_datum)
{
	struct socket *s = sock();
	auto a = get(s, "enable_roce");
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_PARAM_GET);
	auto p = param_of(a.msgs[0]);
	EXPECT_EQ(p[DL_A_PARAM_NAME], nl_str("enable_roce"));
	EXPECT_TRUE(p.count(DL_A_PARAM_GENERIC));
	EXPECT_EQ((u8)p[DL_A_PARAM_TYPE][0], NLA_FLAG);
	// Nothing was stored yet, so the driver reports false and the run-time mode (0) comes without
	// a datum.
	EXPECT_EQ(values_of(a.msgs[0]), (std::vector<std::string>{ "0:-" }));

	// Written straight into the driver's store, with no set command; the next get must fetch it
	// through test_param_get.
	runtime_values[DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE].vbool = true;
	EXPECT_EQ(values_of(get(s, "enable_roce").msgs[0]), (std::vector<std::string>{ "0:" }));

	a = get(s, "test_u8");
	EXPECT_FALSE(param_of(a.msgs[0]).count(DL_A_PARAM_GENERIC));
	// Two modes give two values: 0 from the untouched run-time store, then the 7 that SetUp gave
	// for driver initialisation.
	EXPECT_EQ(values_of(a.msgs[0]), (std::vector<std::string>{ "0:" + dl_u8(0), "1:" + dl_u8(7) }));
	EXPECT_EQ(get(s, "no_such").err, -EINVAL);
	auto missing = ask(s, DL_CMD_PARAM_GET, dl_handle("param-a"));
	EXPECT_EQ(missing.err, -EINVAL);
	EXPECT_EQ(nl_get_u32(missing.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_PARAM_NAME);
}

TEST_F(devlink_params, a_driverinit_parameter_without_values_is_refused_and_left_out_of_the_dump)
{
	struct socket *s = sock();
	EXPECT_EQ(get(s, "test_novalue").err, -EOPNOTSUPP);
	// The same parameter that fails a single get with -EOPNOTSUPP must not end the dump, which
	// still returns 0.
	auto a = dump(s, DL_CMD_PARAM_GET);
	ASSERT_EQ(a.err, 0);
	std::vector<std::string> names;
	for (auto &m : of_dev(a, "param-a"))
		names.push_back(param_of(m)[DL_A_PARAM_NAME].c_str());
	// In id order, the one without a value skipped.
	EXPECT_EQ(names, (std::vector<std::string>{ "max_macs", "enable_roce", "test_u8", "test_u16", "test_str" }));
}

TEST_F(devlink_params, set_checks_name_type_value_and_mode_in_order)
{
	struct socket *s = sock();
	const std::string mode0 = nl_attr(DL_A_PARAM_VALUE_MODE, dl_u8(0));
	auto type = [](u8 t) { return nl_attr(DL_A_PARAM_TYPE, dl_u8(t)); };
	auto data = [](const std::string &d) { return nl_attr(DL_A_PARAM_VALUE_DATA, d); };
	// With the terminating zero these take 32 and 33 bytes, one on each side of the limit: the
	// first is accepted, the second refused.
	const std::string s31(31, 'a'), s32(32, 'a');
	// The rows go from the name to the mode. Only a flag may come without a datum, so test_u16
	// without one is refused, while enable_roce without one gets as far as the mode check. A
	// missing of 0 means no missing attribute is looked for.
	struct {
		const char *name;
		std::string rest;
		int err;
		int missing;
	} cases[] = {
		{ "no_such", type(NLA_U8) + data(dl_u8(1)) + mode0, -EINVAL, 0 },
		{ "test_u8", data(dl_u8(1)) + mode0, -EINVAL, DL_A_PARAM_TYPE },
		{ "test_u8", type(7) + data(dl_u8(1)) + mode0, -EINVAL, 0 },
		{ "max_macs", type(NLA_U16) + data(u32s(128)) + nl_attr(DL_A_PARAM_VALUE_MODE, dl_u8(1)), -EINVAL, 0 },
		{ "test_u8", type(NLA_U8) + data(std::string(2, '\1')) + mode0, -EINVAL, 0 },
		{ "test_u16", type(NLA_U16) + mode0, -EINVAL, 0 },
		{ "test_u16", type(NLA_U16) + data(u32s(128)) + mode0, -EINVAL, 0 },
		{ "test_str", type(NLA_STRING) + data(s31 + '\0') + mode0, 0, 0 },
		{ "test_str", type(NLA_STRING) + data(s32 + '\0') + mode0, -EINVAL, 0 },
		{ "test_str", type(NLA_STRING) + data("abc") + mode0, -EINVAL, 0 },
		{ "enable_roce", type(NLA_FLAG) + data("x") + mode0, -EINVAL, 0 },
		{ "enable_roce", type(NLA_FLAG), -EINVAL, DL_A_PARAM_VALUE_MODE },
		{ "enable_roce", type(NLA_FLAG) + nl_attr(DL_A_PARAM_VALUE_MODE, dl_u8(1)), -EOPNOTSUPP, 0 },
		{ "enable_roce", type(NLA_FLAG) + nl_attr(DL_A_PARAM_VALUE_MODE, dl_u8(2)), -EOPNOTSUPP, 0 },
		{ "enable_roce", type(NLA_FLAG) + data("") + mode0, 0, 0 },
	};
	for (auto &c : cases) {
		// Names repeat in the table, so the row's index is added to tell the cases apart.
		SCOPED_TRACE(std::string(c.name) + " " + std::to_string(&c - cases));
		auto a = set(s, c.name, c.rest);
		EXPECT_EQ(a.err, c.err);
		if (c.missing)
			EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)c.missing);
	}
	// Of the fifteen rows only two succeed: the 31-character string (id 22) and the empty flag
	// datum (id 9). The others were stopped before the driver.
	EXPECT_EQ(set_calls, (std::vector<std::string>{ "22 mode 0", "9 mode 0" }));
	// The two string rows that were refused later have not overwritten the accepted one.
	EXPECT_STREQ(runtime_values[P_STR].vstr, s31.c_str());
	EXPECT_TRUE(runtime_values[DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE].vbool);
}

TEST_F(devlink_params, a_driverinit_value_set_waits_for_the_reload)
{
	struct socket *s = sock(), *mon = sock(true);
	auto a = set(s, "max_macs",
		     nl_attr(DL_A_PARAM_TYPE, dl_u8(NLA_U32)) + nl_attr(DL_A_PARAM_VALUE_DATA, u32s(128)) +
			     nl_attr(DL_A_PARAM_VALUE_MODE, dl_u8(1)));
	ASSERT_EQ(a.err, 0);
	// The monitor was opened after SetUp, so the registration messages are not in it and the set's
	// own notification is the only one.
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(n.msgs[0]), DL_CMD_PARAM_NEW);
	EXPECT_EQ(values_of(n.msgs[0]), (std::vector<std::string>{ "1:" + u32s(128) }));
	EXPECT_EQ(values_of(get(s, "max_macs").msgs[0]), (std::vector<std::string>{ "1:" + u32s(128) }));
	union devlink_param_value v = {};
	// User space already sees 128 at this point, while the driver must keep getting the 64 it was
	// given in SetUp until a reload.
	devl_lock(dl);
	EXPECT_EQ(devl_param_driverinit_value_get(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &v), 0);
	devl_unlock(dl);
	EXPECT_EQ(v.vu32, 64u) << "the driver still reads the value it started with";

	ASSERT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("param-a")).err, 0);
	devl_lock(dl);
	EXPECT_EQ(devl_param_driverinit_value_get(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, &v), 0);
	// An unknown id and a known parameter without a value give different errors. Neither call may
	// touch v, as the check for 128 comes after both.
	EXPECT_EQ(devl_param_driverinit_value_get(dl, 999, &v), -EINVAL);
	EXPECT_EQ(devl_param_driverinit_value_get(dl, P_NOVALUE, &v), -EOPNOTSUPP);
	devl_unlock(dl);
	EXPECT_EQ(v.vu32, 128u);
}

TEST_F(devlink_params, registration_warns_of_mistakes_and_takes_back_an_array_with_a_taken_id)
{
	ktest_expect_warning("net/devlink/param.cpp:");
	struct socket *mon = sock(true);
	KlogCapture log;
	const struct devlink_param wrong[] = {
		{ DEVLINK_PARAM_GENERIC_ID_ENABLE_ETH, "enable_ethernet", true, DEVLINK_PARAM_TYPE_BOOL, RT, test_param_get,
		  test_param_set, nullptr },
	};
	EXPECT_EQ(devlink_params_register(dl, wrong, 1), 0) << "a wrong generic name only warns";
	EXPECT_EQ(kdl_warnings(log, "param.cpp"), 1);
	devlink_params_unregister(dl, wrong, 1);
	// Empties the monitor of what this registration and its removal announced, so the later read
	// holds only the messages of the second array.
	read_all(mon);

	// Ids 30 and 31 are free, but the last entry reuses P_U8 (20) from the fixture, so the failure
	// comes after two entries are already in.
	const struct devlink_param dup[] = {
		{ 30, "first", false, DEVLINK_PARAM_TYPE_U8, RT, test_param_get, test_param_set, nullptr },
		{ 31, "second", false, DEVLINK_PARAM_TYPE_U8, RT, test_param_get, test_param_set, nullptr },
		{ P_U8, "third", false, DEVLINK_PARAM_TYPE_U8, RT, test_param_get, test_param_set, nullptr },
	};
	EXPECT_EQ(devlink_params_register(dl, dup, 3), -EBUSY);
	std::vector<std::string> seen;
	// c_str() drops the terminating zero that the name attribute carries, which would otherwise
	// break the comparison.
	for (auto &m : read_all(mon).msgs)
		seen.push_back(std::to_string(dl_cmd(m)) + " " + param_of(m)[DL_A_PARAM_NAME].c_str());
	// The two entries already announced (40) are withdrawn (41) in reverse order; the third never
	// appears.
	EXPECT_EQ(seen, (std::vector<std::string>{ "40 first", "40 second", "41 second", "41 first" }));
	EXPECT_EQ(xa_load(&dl->params, 30), nullptr);
	EXPECT_NE(xa_load(&dl->params, P_U8), nullptr) << "the earlier owner of the id stays";
}

TEST_F(devlink_params, port_parameter_commands_are_refused)
{
	// The port exists, so the refusal below cannot come from a failed port lookup.
	port(dl, 1, kdl_phys_attrs(1));
	struct socket *s = sock();
	const std::string port1 = dl_handle("param-a") + nl_attr(DL_A_PORT_INDEX, u32s(1));
	for (u8 cmd : { DL_CMD_PORT_PARAM_GET, DL_CMD_PORT_PARAM_SET }) {
		auto a = ask(s, cmd, port1);
		EXPECT_EQ(a.err, -EINVAL);
		EXPECT_EQ(a.ext_msg, "Port params are not supported");
	}
	// Unlike the single commands, the dump is not an error: it ends normally with no messages.
	auto d = dump(s, DL_CMD_PORT_PARAM_GET);
	EXPECT_EQ(d.err, 0);
	EXPECT_TRUE(d.msgs.empty());
}

TEST_F(devlink_params, permanent_is_the_last_mode_a_set_may_name)
{
	// Its own instance, so the fixture's dump stays as it is.
	static const struct devlink_param perm[] = {
		{ P_U8, "test_perm", false, DEVLINK_PARAM_TYPE_U8, BIT(DEVLINK_PARAM_CMODE_PERMANENT), test_param_get,
		  test_param_set, nullptr },
	};
	// The id P_U8 is also taken in "param-a"; ids are kept per instance, so registering it here
	// does not clash.
	struct devlink *b = instance("param-b");
	ASSERT_EQ(devlink_params_register(b, perm, ARRAY_SIZE(perm)), 0);
	struct socket *s = sock();
	auto set_mode = [&](u8 mode) {
		return ask(s, DL_CMD_PARAM_SET,
			   dl_handle("param-b") + nl_attr(DL_A_PARAM_NAME, nl_str("test_perm")) +
				   nl_attr(DL_A_PARAM_TYPE, dl_u8(NLA_U8)) + nl_attr(DL_A_PARAM_VALUE_DATA, dl_u8(5)) +
				   nl_attr(DL_A_PARAM_VALUE_MODE, dl_u8(mode)))
			.err;
	};
	EXPECT_EQ(set_mode(DEVLINK_PARAM_CMODE_PERMANENT), 0);
	EXPECT_EQ(set_mode(DEVLINK_PARAM_CMODE_PERMANENT + 1), -EOPNOTSUPP);
	// Mode 2 reached the driver; mode 3 was refused before it, so there is no second entry.
	EXPECT_EQ(set_calls, (std::vector<std::string>{ "20 mode 2" }));
	// TearDown only unregisters the fixture's array on dl, so this one has to be removed here.
	devlink_params_unregister(b, perm, ARRAY_SIZE(perm));
}

} // namespace
