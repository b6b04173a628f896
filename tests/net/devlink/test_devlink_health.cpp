// Devlink health reporters and formatted messages: reports with
// automatic recovery inside and outside the grace period, the first dump
// kept until cleared, the policy and its refusals, the reporter listing
// with port reporters, diagnostics and dumps spread over several
// messages, a dump that changes while it is read, and the items and
// limits of formatted messages.
#include "ktest.h"
#include "support/kcred.h"
#include <zelvo/slab.h>
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

/* The test reporter: what its callbacks answer and how often they ran. */
struct kdl_reporter {
	int recover_result = 0, dump_result = 0, diagnose_result = 0, test_result = 0;
	int recovers = 0, dumps = 0, tests = 0;
	/* Bytes of a binary pair the dump and the diagnosis add. */
	u32 blob = 0;
};

// The private pointer is the one given at creation. Tests hand the same kdl_reporter to several
// reporters, and the counters then add up over all of them.
kdl_reporter *of(struct devlink_health_reporter *r) { return (kdl_reporter *)devlink_health_reporter_priv(r); }

int kdl_recover(struct devlink_health_reporter *r, void *, struct netlink_ext_ack *)
{
	// Counted before the result is looked at, so failed attempts are included, unlike in the
	// reporter's own recovery_count.
	of(r)->recovers++;
	return of(r)->recover_result;
}
// Adds the pair "n", and a binary pair "blob" only when blob is not zero. With blob 0 the message
// is short enough for tests to pick out the value of "n" by its position.
int kdl_fill(struct devlink_fmsg *fmsg, u32 n, u32 blob)
{
	int err = devlink_fmsg_u32_pair_put(fmsg, "n", n);
	if (!err && blob) {
		std::string bytes(blob, 'b');
		err = devlink_fmsg_binary_pair_put(fmsg, "blob", bytes.data(), blob);
	}
	return err;
}
int kdl_dump(struct devlink_health_reporter *r, struct devlink_fmsg *fmsg, void *, struct netlink_ext_ack *)
{
	// The counter goes up first and then serves as the value of "n", so the first dump carries 1
	// and the second 2. That is how a test tells which dump it reads. A failing dump uses up a
	// number too.
	of(r)->dumps++;
	return of(r)->dump_result ? of(r)->dump_result : kdl_fill(fmsg, (u32)of(r)->dumps, of(r)->blob);
}
int kdl_diagnose(struct devlink_health_reporter *r, struct devlink_fmsg *fmsg, struct netlink_ext_ack *)
{
	return of(r)->diagnose_result ? of(r)->diagnose_result : kdl_fill(fmsg, 7, of(r)->blob);
}
int kdl_test_cb(struct devlink_health_reporter *r, struct netlink_ext_ack *)
{
	of(r)->tests++;
	return of(r)->test_result;
}

// The entries are positional: name, recover, dump, diagnose, test. The two tables below leave
// callbacks null to show what is refused without them.
const struct devlink_health_reporter_ops full_ops = { "fw", kdl_recover, kdl_dump, kdl_diagnose, kdl_test_cb };
const struct devlink_health_reporter_ops bare_ops = { "bare", nullptr, nullptr, nullptr, nullptr };
const struct devlink_health_reporter_ops port_ops = { "tx", kdl_recover, nullptr, nullptr, nullptr };

/* The items of attribute 106, flattened: (attribute, payload). */
std::vector<std::pair<int, std::string>> fmsg_items(const std::string &nest)
{
	std::vector<std::pair<int, std::string>> out;
	// The type is masked because a nested attribute carries its flag bits in the same field.
	for (auto &[t, p] : nl_attrs(nest))
		out.push_back({ t & NLA_TYPE_MASK, p });
	return out;
}
std::vector<int> types_of(const std::vector<std::pair<int, std::string>> &items)
{
	std::vector<int> out;
	for (auto &i : items)
		out.push_back(i.first);
	return out;
}

class devlink_health_test : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
	struct devlink_health_reporter *fw = nullptr;
	kdl_reporter conf;
	unsigned long saved_jiffies = 0;

	/* An instance "health" with the reporter "fw" (every callback, grace period 0). */
	void SetUp() override
	{
		kdl_test::SetUp();
		saved_jiffies = jiffies;
		// A fixed start makes the grace period and the dump's timestamp exact. Jiffies is a
		// global, so TearDown puts the old value back.
		jiffies = 100000;
		dl = instance("health");
		// The reporter keeps a pointer to conf, so a test can change a callback's answer or the
		// blob size at any time after creation.
		fw = devlink_health_reporter_create(dl, &full_ops, 0, &conf);
		ASSERT_FALSE(IS_ERR(fw));
		s = sock();
		mon = sock(true);
	}
	void TearDown() override
	{
		kdl_test::TearDown();
		jiffies = saved_jiffies;
	}
	std::string name(const char *n = "fw") { return dl_handle("health") + nl_attr(DL_A_HEALTH_REPORTER_NAME, nl_str(n)); }
	std::map<int, std::string> reporter_attrs(const std::string &msg)
	{
		return nl_attr_map(dl_attrs(msg)[DL_A_HEALTH_REPORTER]);
	}
	dl_answer get(const char *n = "fw") { return ask(s, DL_CMD_HEALTH_GET, name(n)); }
	/* The monitor's notifications since the last look: their states. */
	std::vector<int> states_seen()
	{
		std::vector<int> out;
		// Reading drains the monitor's queue, so each call returns only what came since the one
		// before. Notifications use the recover command whichever way the state went; 1 is the
		// error state and 0 the healthy one.
		for (auto &m : read_all(mon).msgs) {
			EXPECT_EQ(dl_cmd(m), DL_CMD_HEALTH_RECOVER);
			out.push_back((u8)reporter_attrs(m)[DL_A_HEALTH_REPORTER_STATE][0]);
		}
		return out;
	}
	/* The concatenated items of a diagnosis or a dump read. */
	static std::vector<std::pair<int, std::string>> items_of(const dl_answer &a)
	{
		std::vector<std::pair<int, std::string>> all;
		for (auto &m : a.msgs) {
			auto top = nl_attrs(genl_payload(m));
			// Nothing else may stand beside the nest, as the items of a long message are joined
			// across messages below and a stray attribute would go unnoticed.
			EXPECT_EQ(top.size(), 1u) << "attribute 106 alone";
			EXPECT_EQ(top.at(0).first & NLA_TYPE_MASK, DL_A_FMSG);
			auto items = fmsg_items(top.at(0).second);
			all.insert(all.end(), items.begin(), items.end());
		}
		return all;
	}
};

TEST_F(devlink_health_test, creation_refusals)
{
	ktest_expect_warning("net/devlink/health.cpp:");
	EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &full_ops, 0, &conf)), -EEXIST);
	// The capture begins after the duplicate was refused, so the one warning counted belongs to
	// the grace period without a recovery callback.
	KlogCapture log;
	EXPECT_EQ(PTR_ERR(devlink_health_reporter_create(dl, &bare_ops, 10, &conf)), -EINVAL)
		<< "a grace period needs a recovery";
	EXPECT_EQ(kdl_warnings(log), 1);
	// Both switches start on because full_ops has the callbacks; a reporter without them starts
	// with both off, as the policy test shows.
	EXPECT_TRUE(fw->auto_recover);
	EXPECT_TRUE(fw->auto_dump);
	EXPECT_TRUE(read_all(mon).msgs.empty()) << "creation is not announced";
}

TEST_F(devlink_health_test, without_grace_every_report_while_healthy_recovers)
{
	for (int i = 1; i <= 2; i++) {
		EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), 0);
		EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
		EXPECT_EQ(fw->error_count, (u64)i);
		EXPECT_EQ(fw->recovery_count, (u64)i);
	}
	// Each report gives two notifications, the error and then the recovery, so two reports give
	// four.
	EXPECT_EQ(states_seen(), (std::vector<int>{ 1, 0, 1, 0 }));

	// A recovery that fails leaves the error; the next report does not recover again.
	conf.recover_result = -EIO;
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), -EIO);
	EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
	// The reporter is still in error from the report before, so the driver is not asked again.
	// Over the four reports that makes 3 recovery calls, 4 errors and 2 successful recoveries.
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), -ECANCELED);
	EXPECT_EQ(conf.recovers, 3);
	EXPECT_EQ(fw->error_count, 4u);
	EXPECT_EQ(fw->recovery_count, 2u);

	// Recovery on request, then from healthy without the driver.
	conf.recover_result = 0;
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_RECOVER, name()).err, 0);
	EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
	// The first request called the driver, the fourth call in all. This one finds the reporter
	// healthy and succeeds without a fifth.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_RECOVER, name()).err, 0);
	EXPECT_EQ(conf.recovers, 4);
}

TEST_F(devlink_health_test, the_grace_period_holds_back_automatic_recovery)
{
	// The period is set in milliseconds and time moves in jiffies: 500 jiffies are 5 s here, so
	// 10000 ms are 1000 jiffies.
	ASSERT_EQ(ask(s, DL_CMD_HEALTH_SET, name() + nl_attr(DL_A_HEALTH_REPORTER_GRACE, nl_u64(10000))).err, 0);
	EXPECT_EQ(fw->graceful_period, 10000u);
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), 0) << "no recovery yet to wait after";
	EXPECT_EQ(fw->recovery_count, 1u);
	jiffies = jiffies + 500;
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), -ECANCELED) << "5 s later";
	EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
	EXPECT_EQ(fw->recovery_count, 1u);
	// A recovery on request also restarts the period. It happens at jiffy 100500, so the report at
	// 102000 comes 1500 jiffies later and may recover again.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_RECOVER, name()).err, 0) << "a request is not held back";
	EXPECT_EQ(fw->recovery_count, 2u);
	jiffies = jiffies + 1500;
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), 0) << "15 s after the last recovery";
	EXPECT_EQ(fw->recovery_count, 3u);

	// The limit: one jiffy before the period ends, and at its end.
	jiffies = jiffies + 999;
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), -ECANCELED);
	// This brings the reporter back to healthy and restarts the period. Without it the next report
	// would find the old error and be cancelled for that reason, whatever the time.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_RECOVER, name()).err, 0);
	// Exactly 1000 jiffies after the last recovery the period is over; at 999 it was not.
	jiffies = jiffies + 1000;
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), 0);

	// Without automatic recovery the error simply stays.
	ASSERT_EQ(ask(s, DL_CMD_HEALTH_SET, name() + nl_attr(DL_A_HEALTH_REPORTER_AUTO_RECOVER, dl_u8(0))).err, 0);
	int recovers = conf.recovers;
	// The result is 0 and not -ECANCELED, even for the second report that finds the error still
	// there: with automatic recovery off nothing was held back.
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), 0);
	EXPECT_EQ(devlink_health_report(fw, "stuck", nullptr), 0);
	EXPECT_EQ(conf.recovers, recovers);
	EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
}

TEST_F(devlink_health_test, the_first_dump_is_kept_until_cleared)
{
	EXPECT_EQ(devlink_health_report(fw, "one", nullptr), 0);
	// A later time for the second report makes a replaced dump visible in the timestamp as well as
	// in the count.
	jiffies = jiffies + 7;
	EXPECT_EQ(devlink_health_report(fw, "two", nullptr), 0);
	EXPECT_EQ(conf.dumps, 1);
	auto m = reporter_attrs(get().msgs.at(0));
	// The time is that of the first report, at jiffy 100000, and not of the second at 100007.
	EXPECT_EQ(m[DL_A_HEALTH_REPORTER_DUMP_MS], nl_u64(jiffies_to_msecs(100000)));
	EXPECT_EQ(m.count(DL_A_HEALTH_REPORTER_DUMP_NS), 1u);
	auto a = dump(s, DL_CMD_HEALTH_DUMP_GET, name());
	EXPECT_EQ(a.err, 0);
	auto items = items_of(a);
	ASSERT_GE(items.size(), 5u);
	// Index 4 is the value of "n": before it come the opening of the object, the opening of the
	// pair, the name and the value type.
	EXPECT_EQ(items[4].second, nl_u32(1)) << "the first dump's value";

	EXPECT_EQ(ask(s, DL_CMD_HEALTH_DUMP_CLEAR, name()).err, 0);
	EXPECT_EQ(reporter_attrs(get().msgs.at(0)).count(DL_A_HEALTH_REPORTER_DUMP_MS), 0u);
	EXPECT_EQ(devlink_health_report(fw, "three", nullptr), 0);
	EXPECT_EQ(conf.dumps, 2);
	// After the clear the third report could store a new dump, the second one taken, so "n" is now
	// 2.
	EXPECT_EQ(items_of(dump(s, DL_CMD_HEALTH_DUMP_GET, name()))[4].second, nl_u32(2));

	// Reading with nothing stored captures one; a failing capture stores nothing.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_DUMP_CLEAR, name()).err, 0);
	conf.dump_result = -EIO;
	EXPECT_EQ(dump(s, DL_CMD_HEALTH_DUMP_GET, name()).err, -EIO);
	// Were a half-filled message kept after the failure, the next read would return it instead of
	// asking the driver again.
	EXPECT_EQ(fw->dump_fmsg, nullptr);
	conf.dump_result = 0;
	EXPECT_EQ(dump(s, DL_CMD_HEALTH_DUMP_GET, name()).err, 0);
	// Two dumps came from reports, the third failed on reading and the fourth was captured by the
	// last read.
	EXPECT_EQ(conf.dumps, 4);
}

TEST_F(devlink_health_test, policy_changes_and_their_refusals)
{
	// It shares conf with "fw", so the counters checked further down cover both reporters.
	struct devlink_health_reporter *bare = devlink_health_reporter_create(dl, &bare_ops, 0, &conf);
	ASSERT_FALSE(IS_ERR(bare));
	struct {
		const char *reporter;
		std::string attrs;
		int err;
	} refused[] = {
		{ "bare", nl_attr(DL_A_HEALTH_REPORTER_AUTO_RECOVER, dl_u8(1)), -EOPNOTSUPP },
		{ "bare", nl_attr(DL_A_HEALTH_REPORTER_GRACE, nl_u64(5)), -EOPNOTSUPP },
		{ "bare", nl_attr(DL_A_HEALTH_REPORTER_AUTO_DUMP, dl_u8(1)), -EOPNOTSUPP },
		{ "nope", "", -EINVAL },
	};
	for (auto &c : refused)
		EXPECT_EQ(ask(s, DL_CMD_HEALTH_SET, name(c.reporter) + c.attrs).err, c.err);
	// A request with the handle but no reporter name is refused in the same way as an unknown
	// name.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_SET, dl_handle("health")).err, -EINVAL);
	EXPECT_FALSE(bare->auto_recover);
	EXPECT_FALSE(bare->auto_dump);
	EXPECT_EQ(bare->graceful_period, 0u);
	auto m = reporter_attrs(get("bare").msgs.at(0));
	// Settings the reporter cannot have are left out of the reply rather than sent as 0. The three
	// counts are summed so that one comparison covers them.
	EXPECT_EQ(m.count(DL_A_HEALTH_REPORTER_GRACE) + m.count(DL_A_HEALTH_REPORTER_AUTO_RECOVER) +
			  m.count(DL_A_HEALTH_REPORTER_AUTO_DUMP),
		  0u);
	// The state is looked at before the callback: recovery succeeds here without one, and the same
	// request gets -EOPNOTSUPP below once the report has put the reporter in error.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_RECOVER, name("bare")).err, 0) << "healthy: nothing to do";
	EXPECT_EQ(devlink_health_report(bare, "x", nullptr), 0) << "no automatic recovery";
	EXPECT_EQ(bare->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
	for (u8 cmd : { DL_CMD_HEALTH_RECOVER, DL_CMD_HEALTH_DIAGNOSE, DL_CMD_HEALTH_DUMP_CLEAR, DL_CMD_HEALTH_TEST })
		EXPECT_EQ(ask(s, cmd, name("bare")).err, -EOPNOTSUPP) << (int)cmd;
	EXPECT_EQ(dump(s, DL_CMD_HEALTH_DUMP_GET, name("bare")).err, -EOPNOTSUPP);
	EXPECT_EQ(dump(s, DL_CMD_HEALTH_DUMP_GET, name("no_such")).err, -EINVAL);

	ASSERT_EQ(ask(s, DL_CMD_HEALTH_SET,
		      name() + nl_attr(DL_A_HEALTH_REPORTER_GRACE, nl_u64(300)) +
			      nl_attr(DL_A_HEALTH_REPORTER_AUTO_RECOVER, dl_u8(0)) +
			      nl_attr(DL_A_HEALTH_REPORTER_AUTO_DUMP, dl_u8(0)))
			  .err,
		  0);
	m = reporter_attrs(get().msgs.at(0));
	EXPECT_EQ(m[DL_A_HEALTH_REPORTER_GRACE], nl_u64(300));
	EXPECT_EQ(m[DL_A_HEALTH_REPORTER_AUTO_RECOVER], dl_u8(0));
	EXPECT_EQ(m[DL_A_HEALTH_REPORTER_AUTO_DUMP], dl_u8(0));
	EXPECT_EQ(devlink_health_report(fw, "x", nullptr), 0);
	// With both switches off a report of "fw" calls neither the dump nor the recovery, though both
	// callbacks exist.
	EXPECT_EQ(conf.dumps + conf.recovers, 0);

	conf.test_result = -EBUSY;
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_TEST, name()).err, -EBUSY);
	EXPECT_EQ(conf.tests, 1);
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(get().err, 0) << "reading is for anyone";
	// The callback would still answer -EBUSY, so -EPERM shows that the permission is checked
	// before the driver is called.
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_TEST, name()).err, -EPERM);
}

TEST_F(devlink_health_test, the_state_update_and_recovery_done)
{
	ktest_expect_warning("net/devlink/health.cpp:");
	KlogCapture log;
	// The value 2 is neither of the two states. It is refused with a warning and the old state
	// stays.
	devlink_health_reporter_state_update(fw, (enum devlink_health_reporter_state)2);
	EXPECT_EQ(kdl_warnings(log), 1);
	EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
	// Setting the state it already has is silent; only a real change is announced.
	devlink_health_reporter_state_update(fw, DEVLINK_HEALTH_REPORTER_STATE_HEALTHY);
	EXPECT_TRUE(states_seen().empty());
	devlink_health_reporter_state_update(fw, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
	EXPECT_EQ(states_seen(), (std::vector<int>{ 1 }));

	// This records that a recovery took place, in the count and in the time the grace period runs
	// from. It neither changes the state nor notifies, so the reporter stays in error.
	devlink_health_reporter_recovery_done(fw);
	EXPECT_EQ(fw->recovery_count, 1u);
	EXPECT_EQ(fw->last_recovery_ts, (u64)jiffies);
	EXPECT_EQ(fw->health_state, DEVLINK_HEALTH_REPORTER_STATE_ERROR);
	EXPECT_TRUE(states_seen().empty());
}

TEST_F(devlink_health_test, port_reporters_follow_the_instances_in_the_listing)
{
	kdl_port *p2 = port(dl, 2, kdl_phys_attrs(2));
	kdl_port *p5 = port(dl, 5, kdl_phys_attrs(5));
	kdl_reporter pconf;
	// The reporter of port 5 is made before that of port 2, so the expected listing, with port 2
	// first, cannot come from the order of creation.
	ASSERT_FALSE(IS_ERR(devlink_port_health_reporter_create(&p5->port, &port_ops, 0, &pconf)));
	ASSERT_FALSE(IS_ERR(devlink_port_health_reporter_create(&p2->port, &port_ops, 0, &pconf)));
	// A name must be unique within its port only: "tx" exists on both ports, and a second one on
	// port 2 is refused.
	EXPECT_EQ(PTR_ERR(devlink_port_health_reporter_create(&p2->port, &port_ops, 0, &pconf)), -EEXIST);

	auto a = dump(s, DL_CMD_HEALTH_GET);
	std::vector<std::string> seen;
	for (auto &m : a.msgs) {
		auto at = dl_attrs(m);
		// c_str() drops the terminating zero from the name. The index is read from its first byte,
		// which is enough for small indexes on a little-endian machine.
		seen.push_back(std::string(reporter_attrs(m)[DL_A_HEALTH_REPORTER_NAME].c_str()) +
			       (at.count(DL_A_PORT_INDEX) ? "@" + std::to_string(at[DL_A_PORT_INDEX][0]) : ""));
		EXPECT_EQ(nl_hdr(m).nlmsg_flags & NLM_F_DUMP_FILTERED, 0);
	}
	EXPECT_EQ(seen, (std::vector<std::string>{ "fw", "tx@2", "tx@5" }));

	// The port index works as a filter: it also drops "fw", which belongs to no port, and the
	// reply is flagged as filtered.
	a = dump(s, DL_CMD_HEALTH_GET, nl_attr(DL_A_PORT_INDEX, nl_u32(5)));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_PORT_INDEX], nl_u32(5));
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_flags & NLM_F_DUMP_FILTERED, NLM_F_DUMP_FILTERED);
	EXPECT_TRUE(dump(s, DL_CMD_HEALTH_GET, nl_attr(DL_A_PORT_INDEX, nl_u32(7))).msgs.empty());

	// Requests find a port's reporter through attribute 3.
	EXPECT_EQ(get("tx").err, -EINVAL);
	a = ask(s, DL_CMD_HEALTH_GET, name("tx") + nl_attr(DL_A_PORT_INDEX, nl_u32(2)));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_PORT_INDEX], nl_u32(2));
}

// More reporters than one message holds: a reporter that did not fit goes
// first in the next message, none is lost. A stored dump lengthens the
// first reporter, so the message fills once at a reporter's header and
// once inside its attributes.
TEST_F(devlink_health_test, a_listing_longer_than_a_message_loses_no_reporter)
{
	kdl_reporter pconf;
	const u32 ports = 60;
	for (u32 i = 1; i <= ports; i++) {
		kdl_port *p = port(dl, i, kdl_phys_attrs(i));
		ASSERT_FALSE(IS_ERR(devlink_port_health_reporter_create(&p->port, &port_ops, 0, &pconf)));
	}
	for (bool stored : {false, true}) {
		SCOPED_TRACE(stored);
		// The report stores a dump, and its timestamps make the first entry longer in the second
		// pass.
		if (stored)
			ASSERT_EQ(devlink_health_report(fw, "one", nullptr), 0);
		auto a = dump(sock(), DL_CMD_HEALTH_GET);
		EXPECT_EQ(a.err, 0);
		ASSERT_EQ(a.msgs.size(), ports + 1);
		// Message 0 is "fw" and message i belongs to port i, so a lost, repeated or misplaced
		// reporter shifts the numbers.
		for (u32 i = 1; i <= ports; i++)
			EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[i])[DL_A_PORT_INDEX]), i);
	}
}

TEST_F(devlink_health_test, a_large_diagnosis_comes_in_parts_then_done)
{
	// Far more than one part can hold, so the diagnosis has to be split, and the binary value with
	// it.
	conf.blob = 10000;
	auto a = ask(s, DL_CMD_HEALTH_DIAGNOSE, name());
	EXPECT_EQ(a.err, 0);
	EXPECT_TRUE(a.done) << "the parts end in a done message";
	ASSERT_GE(a.msgs.size(), 3u);
	for (auto &m : a.msgs) {
		EXPECT_EQ(dl_cmd(m), DL_CMD_HEALTH_DIAGNOSE);
		EXPECT_EQ(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG, NLM_F_MULTI_MSG);
		EXPECT_LE(m.size(), 3840u + NLMSG_HDRLEN + GENL_HEADER_LEN) << "3840 bytes after the headers";
	}
	auto items = items_of(a);
	// The first 107 opens the object and the last 110 closes it. The pair "n" takes five items.
	// The pair "blob" has its name, a 109, three values of two items each, and two closing 110s.
	std::vector<int> expected = { 107, 108, 111, 112, 113, 110, 108, 111, 109, 112, 113, 112, 113, 112, 113, 110,
				      110, 110 };
	EXPECT_EQ(types_of(items), expected) << "every item once, in order, across the parts";
	std::vector<size_t> sizes;
	// A value directly follows its type item, so the size is taken from the next item; the bound
	// keeps i + 1 inside the list.
	for (size_t i = 0; i + 1 < items.size(); i++)
		if (items[i].first == DL_A_FMSG_VALUE_TYPE && items[i].second == dl_u8(NLA_BINARY))
			sizes.push_back(items[i + 1].second.size());
	// A value holds at most 3812 bytes: 10000 - 2 * 3812 leaves 2376 for the last.
	EXPECT_EQ(sizes, (std::vector<size_t>{ 3812, 3812, 2376 }));

	conf.diagnose_result = -EIO;
	EXPECT_EQ(ask(s, DL_CMD_HEALTH_DIAGNOSE, name()).err, -EIO);
}

TEST_F(devlink_health_test, a_dump_that_changes_between_rounds_is_trampled)
{
	conf.blob = 60000;
	ASSERT_EQ(devlink_health_report(fw, "x", nullptr), 0);
	// Read in small buffers: each round is one of them.
	auto whole = dump(s, DL_CMD_HEALTH_DUMP_GET, name(), 8192);
	EXPECT_EQ(whole.err, 0);
	EXPECT_GT(whole.msgs.size(), 1u);
	// The 9 are the opening of the object, five items of "n" and three that open "blob"; then 16
	// values of two items and three closings. 15 * 3812 is 57180, so 60000 bytes need a 16th
	// value.
	EXPECT_EQ(types_of(items_of(whole)).size(), 9u + 2 * 16 + 3) << "60000 bytes in 16 values";

	std::string req = genl_hdr(DL_CMD_HEALTH_DUMP_GET, 1) + name();
	// The request is sent by hand because dump() would read to the end; here the dump has to stay
	// open after its first buffer.
	ASSERT_GT(nl_send(s, nl_msg((u16)devlink_family.id, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, 9, req), true), 0);
	nl_received first = nl_recv(s, 8192);
	ASSERT_GT(first.ret, 0);
	// The clear goes through a second socket, as the first one is still in the middle of its dump.
	// The next round then no longer finds the dump it began with.
	struct socket *other = sock();
	EXPECT_EQ(ask(other, DL_CMD_HEALTH_DUMP_CLEAR, name()).err, 0);
	auto rest = read_all(s, 8192);
	EXPECT_EQ(rest.err, -EAGAIN);
	EXPECT_EQ(rest.ext_msg, "Dump trampled, please retry");
	// A dump that is broken off must still give back its reference to the instance.
	EXPECT_EQ(refcount_read(&dl->refcount), 1u);
}

/* ---- Formatted messages on their own ---- */

class devlink_fmsg_test : public testing::Test {
protected:
	struct devlink_fmsg fmsg = {};
	// This fixture does not derive from kdl_test, so it starts the devlink support itself, once
	// for the whole suite.
	static void SetUpTestSuite() { kdevlink_boot(); }
	// The list head has to point to itself before the first item is added; a zeroed head is not an
	// empty list.
	void SetUp() override { INIT_LIST_HEAD(&fmsg.item_list); }
	void TearDown() override
	{
		struct devlink_fmsg_item *item, *next;
		// The safe form of the loop fetches the next item before the current one is freed.
		list_for_each_entry_safe(item, next, &fmsg.item_list, list)
			kfree(item);
	}
	/* The items encoded into one roomy message. */
	std::vector<std::pair<int, std::string>> encode()
	{
		struct sk_buff *skb = alloc_skb(65536, GFP_KERNEL);
		int pos = 0;
		EXPECT_EQ(devlink_fmsg_prepare_skb(&fmsg, skb, &pos), 0);
		// The bytes are copied out because the buffer is freed before they are parsed.
		std::string bytes((const char *)skb->data, skb->len);
		kfree_skb(skb);
		auto top = nl_attrs(bytes);
		EXPECT_EQ(top.size(), 1u);
		return fmsg_items(top.at(0).second);
	}
};

TEST_F(devlink_fmsg_test, a_bool_pair)
{
	ASSERT_EQ(devlink_fmsg_bool_pair_put(&fmsg, "up", true), 0);
	auto items = encode();
	EXPECT_EQ(types_of(items), (std::vector<int>{ 108, 111, 112, 113, 110 }));
	EXPECT_EQ(items[1].second, nl_str("up"));
	// A bool travels with the type NLA_FLAG but, unlike a real flag attribute, has a payload: one
	// byte, 1 for true.
	EXPECT_EQ(items[2].second, dl_u8(NLA_FLAG));
	EXPECT_EQ(items[3].second, dl_u8(1));
}

TEST_F(devlink_fmsg_test, values_of_every_type)
{
	ASSERT_EQ(devlink_fmsg_obj_nest_start(&fmsg), 0);
	ASSERT_EQ(devlink_fmsg_u8_pair_put(&fmsg, "a", 9), 0);
	ASSERT_EQ(devlink_fmsg_u64_pair_put(&fmsg, "b", 0x1122334455667788ull), 0);
	ASSERT_EQ(devlink_fmsg_string_pair_put(&fmsg, "c", "hi"), 0);
	ASSERT_EQ(devlink_fmsg_arr_pair_nest_start(&fmsg, "d"), 0);
	ASSERT_EQ(devlink_fmsg_u32_put(&fmsg, 5), 0);
	ASSERT_EQ(devlink_fmsg_string_put(&fmsg, "x"), 0);
	ASSERT_EQ(devlink_fmsg_arr_pair_nest_end(&fmsg), 0);
	ASSERT_EQ(devlink_fmsg_obj_nest_end(&fmsg), 0);
	auto items = encode();
	std::vector<std::pair<int, std::string>> values;
	// Only type items and the value after each are collected, so names and the openings and
	// closings of nests drop out and five values remain.
	for (size_t i = 0; i + 1 < items.size(); i++)
		if (items[i].first == DL_A_FMSG_VALUE_TYPE)
			values.push_back({ (u8)items[i].second[0], items[i + 1].second });
	ASSERT_EQ(values.size(), 5u);
	EXPECT_EQ(values[0], std::make_pair((int)NLA_U8, dl_u8(9)));
	EXPECT_EQ(values[1], std::make_pair((int)NLA_U64, nl_u64(0x1122334455667788ull)));
	EXPECT_EQ(values[2], std::make_pair((int)NLA_NUL_STRING, nl_str("hi")));
	EXPECT_EQ(values[3], std::make_pair((int)NLA_U32, nl_u32(5)));
	EXPECT_EQ(values[4], std::make_pair((int)NLA_NUL_STRING, nl_str("x")));
}

TEST_F(devlink_fmsg_test, a_binary_pair_in_pieces)
{
	std::string data(10000, 'z');
	ASSERT_EQ(devlink_fmsg_binary_pair_put(&fmsg, "mem", data.data(), (u32)data.size()), 0);
	// The helper both opens and closes the binary pair. Were the flag left set, the next value
	// that is not binary would be refused.
	EXPECT_FALSE(fmsg.putting_binary);
	auto items = encode();
	EXPECT_EQ(types_of(items), (std::vector<int>{ 108, 111, 109, 112, 113, 112, 113, 112, 113, 110, 110 }));
	EXPECT_EQ(items[4].second.size(), 3812u);
	EXPECT_EQ(items[6].second.size(), 3812u);
	EXPECT_EQ(items[8].second.size(), 2376u);
	EXPECT_EQ(items[3].second, dl_u8(NLA_BINARY));
}

TEST_F(devlink_fmsg_test, an_open_binary_pair_takes_binary_values_only)
{
	u8 b[4] = { 1, 2, 3, 4 };
	// Binary values are accepted only between the start and the end of a binary pair, so both
	// calls fail before there is one.
	EXPECT_EQ(devlink_fmsg_binary_put(&fmsg, b, 4), -EINVAL) << "no binary pair open";
	EXPECT_EQ(devlink_fmsg_binary_pair_nest_end(&fmsg), -EINVAL);
	ASSERT_EQ(devlink_fmsg_binary_pair_nest_start(&fmsg, "raw"), 0);
	EXPECT_EQ(devlink_fmsg_u32_put(&fmsg, 1), -EINVAL);
	EXPECT_EQ(devlink_fmsg_u32_pair_put(&fmsg, "n", 1), -EINVAL);
	EXPECT_EQ(devlink_fmsg_obj_nest_start(&fmsg), -EINVAL);
	EXPECT_EQ(devlink_fmsg_binary_put(&fmsg, b, 4), 0);
	EXPECT_EQ(devlink_fmsg_binary_pair_nest_end(&fmsg), 0);
	EXPECT_EQ(devlink_fmsg_u32_put(&fmsg, 1), 0);
	// The refused calls left no items behind. The last two, 112 and 113, are the plain value put
	// after the pair was closed.
	EXPECT_EQ(types_of(encode()), (std::vector<int>{ 108, 111, 109, 112, 113, 110, 110, 112, 113 }));
}

TEST_F(devlink_fmsg_test, a_value_or_name_holds_at_most_3812_bytes)
{
	// A string is sent with its terminating zero: 3811 characters make 3812 bytes and just fit,
	// while 3812 characters make 3813 and do not.
	std::string longest(3811, 's'), too_long(3812, 's');
	EXPECT_EQ(devlink_fmsg_string_put(&fmsg, longest.c_str()), 0);
	EXPECT_EQ(devlink_fmsg_string_put(&fmsg, too_long.c_str()), -EMSGSIZE);
	EXPECT_EQ(devlink_fmsg_pair_nest_start(&fmsg, too_long.c_str()), -EMSGSIZE);
	ASSERT_EQ(devlink_fmsg_binary_pair_nest_start(&fmsg, "b"), 0);
	// Binary data has no terminator, so all 3812 bytes may be data. A single put of 3813 is
	// refused; splitting is done by devlink_fmsg_binary_pair_put().
	EXPECT_EQ(devlink_fmsg_binary_put(&fmsg, too_long.data(), 3812), 0);
	EXPECT_EQ(devlink_fmsg_binary_put(&fmsg, too_long.data(), 3813), -EMSGSIZE);
	auto items = encode();
	EXPECT_EQ(items[1].second.size(), 3812u);
}

TEST_F(devlink_fmsg_test, encoding_resumes_at_the_first_item_not_sent)
{
	for (int i = 0; i < 40; i++)
		ASSERT_EQ(devlink_fmsg_u32_pair_put(&fmsg, "counter", (u32)i), 0);
	std::vector<int> all;
	int pos = 0, parts = 0, err;
	do {
		// The buffer is small on purpose, so the 200 items of the 40 pairs need several rounds.
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		int before = pos;
		// -EMSGSIZE means the buffer filled up and pos now names the first item still to send; 0
		// means the last item went out. The same pos is passed in again on the next round.
		err = devlink_fmsg_prepare_skb(&fmsg, skb, &pos);
		ASSERT_TRUE(err == 0 || err == -EMSGSIZE) << err;
		// A round that sends nothing would repeat forever, so it ends the test.
		ASSERT_GT(pos, before);
		std::string bytes((const char *)skb->data, skb->len);
		kfree_skb(skb);
		for (int t : types_of(fmsg_items(nl_attrs(bytes).at(0).second)))
			all.push_back(t);
		parts++;
	} while (err);
	EXPECT_GT(parts, 1);
	EXPECT_EQ(all.size(), 40u * 5) << "no item lost or sent twice, a value with its type";
	// Each group of five must be one complete pair, which also catches items that arrive in the
	// wrong order with the right total.
	for (size_t i = 0; i < all.size(); i += 5)
		EXPECT_EQ(std::vector<int>(all.begin() + (long)i, all.begin() + (long)i + 5),
			  (std::vector<int>{ 108, 111, 112, 113, 110 }));
}

} // namespace
