// Devlink line cards: creation and its refusals, the card message,
// provisioning and unprovisioning requests with the driver's reports
// coming from a work item, the refusals of each state, a driver that
// cannot start, and activation.
#include "ktest.h"
#include "support/kcred.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

// Each test starts with card 2 unprovisioned. lc is the driver's side of it: its fields script the
// driver's answers and count its calls. Requests go out on s, and mon listens for the
// notifications.
class devlink_linecard_test : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	struct socket *s = nullptr, *mon = nullptr;
	kdl_linecard lc;

	/* An instance "cards" with card 2 of the test driver. */
	void SetUp() override
	{
		kdl_test::SetUp();
		dl = instance("cards");
		// The work item is initialised before the card exists, so it is valid by the time an
		// operation of the card can queue it.
		INIT_WORK(&lc.work, kdl_linecard_work);
		devl_lock(dl);
		lc.card = devl_linecard_create(dl, 2, &kdl_linecard_ops, &lc);
		devl_unlock(dl);
		ASSERT_FALSE(IS_ERR(lc.card));
		s = sock();
		// Opened after the card was created, so the creation's own message is not waiting in it.
		mon = sock(true);
	}
	void TearDown() override
	{
		// lc is a member of the fixture, so a report still pending must finish before the card and
		// the fixture go away.
		flush_work(&lc.work);
		kdl_test::TearDown();
	}
	// An empty type asks for unprovisioning; other text names the type to provision. The call
	// returns the request's own answer, while the driver's result arrives later through report().
	dl_answer set(const char *type, u32 index = 2)
	{
		return ask(s, DL_CMD_LINECARD_SET,
			   dl_handle("cards") + nl_attr(DL_A_LINECARD_INDEX, nl_u32(index)) +
				   nl_attr(DL_A_LINECARD_TYPE, nl_str(type)));
	}
	/* The driver's report comes. */
	void report() { flush_work(&lc.work); }
	/* The states the "config" group saw. */
	std::vector<int> seen()
	{
		// Reading empties the monitor, so the result covers what came since the last read, and
		// some tests call this merely to discard. The messages waiting must be about line cards,
		// as the state attribute is read from each one.
		std::vector<int> out;
		for (auto &m : read_all(mon).msgs)
			out.push_back((u8)dl_attrs(m)[DL_A_LINECARD_STATE][0]);
		return out;
	}
	// Brings the card to provisioned as 4x100G and empties the monitor, so later checks see their
	// own messages alone. A failed ASSERT leaves this helper but not the test that called it.
	void provisioned()
	{
		ASSERT_EQ(set("4x100G").err, 0);
		report();
		ASSERT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_PROVISIONED);
		seen();
	}
};

TEST_F(devlink_linecard_test, creation_checks_the_operations_and_the_index)
{
	ktest_expect_warning("net/devlink/linecard.cpp:");
	devl_lock(dl);
	EXPECT_EQ(PTR_ERR(devl_linecard_create(dl, 2, &kdl_linecard_ops, &lc)), -EEXIST);
	// A copy of the working table loses one slot at a time. Without types_get creation is refused;
	// without same_provision it succeeds, so that slot is optional.
	struct devlink_linecard_ops partial = kdl_linecard_ops;
	partial.types_get = nullptr;
	// Capture starts after the duplicate index was tried, so the count of 2 belongs to the
	// incomplete table and the null table.
	KlogCapture log;
	EXPECT_EQ(PTR_ERR(devl_linecard_create(dl, 3, &partial, &lc)), -EINVAL);
	EXPECT_EQ(PTR_ERR(devl_linecard_create(dl, 3, nullptr, &lc)), -EINVAL);
	EXPECT_EQ(kdl_warnings(log), 2);
	partial = kdl_linecard_ops;
	partial.same_provision = nullptr;
	struct devlink_linecard *other = devl_linecard_create(dl, 3, &partial, &lc);
	devl_unlock(dl);
	ASSERT_FALSE(IS_ERR(other));
	EXPECT_EQ(other->state, DEVLINK_LINECARD_STATE_UNPROVISIONED);
	EXPECT_EQ(other->types_count, 2u);
	auto a = read_all(mon);
	// The refused creations announced nothing, so the good one accounts for the single message.
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_LINECARD_NEW);
	devl_lock(dl);
	devl_linecard_destroy(other);
	devl_unlock(dl);
	a = read_all(mon);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_LINECARD_DEL);
}

TEST_F(devlink_linecard_test, the_card_message)
{
	auto a = ask(s, DL_CMD_LINECARD_GET, dl_handle("cards") + nl_attr(DL_A_LINECARD_INDEX, nl_u32(2)));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_LINECARD_NEW);
	std::vector<int> order;
	std::string types;
	for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[0]))) {
		order.push_back(t & NLA_TYPE_MASK);
		if ((t & NLA_TYPE_MASK) == DL_A_LINECARD_TYPES)
			types = p;
	}
	// The numbers are in wire order, with the flag bits masked off. This is the full list for a
	// card that has neither a provisioned type nor a nested instance.
	EXPECT_EQ(order, (std::vector<int>{1, 2, 171, 172, 174}));
	std::vector<std::string> names;
	for (auto &[t, p] : nl_attrs(types)) {
		EXPECT_EQ(t, DL_A_LINECARD_TYPE);
		names.push_back(p.c_str());
	}
	EXPECT_EQ(names, (std::vector<std::string>{"16x25G", "4x100G"}));

	// Provisioned and with a nested instance: the type and the instance's handle.
	struct devlink *nested = instance("cards-nested");
	provisioned();
	devlink_linecard_nested_dl_set(lc.card, nested);
	a = dump(s, DL_CMD_LINECARD_GET);
	ASSERT_EQ(a.msgs.size(), 1u);
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m[DL_A_LINECARD_TYPE], nl_str("4x100G"));
	auto n = nl_attr_map(m[DL_A_NESTED_INSTANCE]);
	EXPECT_EQ(n[DL_A_DEV_NAME], nl_str("cards-nested"));
	// The link is cleared before the test ends, so the card does not go into tear-down still tied
	// to the other instance.
	devlink_linecard_nested_dl_set(lc.card, nullptr);

	// A request without an index is malformed, while an index with no card behind it is a failed
	// lookup, so the two errors differ.
	EXPECT_EQ(ask(s, DL_CMD_LINECARD_GET, dl_handle("cards")).err, -EINVAL);
	EXPECT_EQ(ask(s, DL_CMD_LINECARD_GET, dl_handle("cards") + nl_attr(DL_A_LINECARD_INDEX, nl_u32(9))).err, -ENODEV);
}

// A listing whose first part is full to the byte just before a card's
// types: that card goes whole into the next part, types and all. The
// first part of a dump holds 3840 bytes; the type's length is chosen from
// the measured size of a card so that the part fills exactly there.
TEST_F(devlink_linecard_test, a_card_that_fills_a_listing_part_keeps_its_types)
{
	// Static, because the lambdas below are used as plain function pointers and so cannot capture
	// a local.
	static std::string type;
	struct devlink_linecard_ops ops = kdl_linecard_ops;
	ops.types_count = [](struct devlink_linecard *, void *) { return 1u; };
	ops.types_get = [](struct devlink_linecard *, void *, unsigned int, const char **t, const void **priv) {
		*t = type.c_str();
		*priv = nullptr;
	};
	struct devlink *fill = instance("lcfill");
	std::vector<struct devlink_linecard *> cards;
	// Replaces the current cards by n new ones with indexes 0 to n - 1, under the instance lock.
	// make(0) just destroys what is there.
	auto make = [&](unsigned int n) {
		devl_lock(fill);
		for (struct devlink_linecard *c : cards)
			devl_linecard_destroy(c);
		cards.clear();
		for (unsigned int i = 0; i < n; i++)
			cards.push_back(devl_linecard_create(fill, i, &ops, &lc));
		devl_unlock(fill);
	};
	type = "x";
	make(1);
	auto a = dump(sock(), DL_CMD_LINECARD_GET, dl_handle("lcfill"));
	ASSERT_EQ(a.msgs.size(), 1u);
	// Up to the types: the message less the nest and its one 8-byte type.
	const size_t head = a.msgs[0].size() - 4 - 8;
	// k cards of equal size plus the head of one more must add up to 3840 bytes. If head were 100,
	// then 3740 bytes are to be shared: 22 and 20 cards leave a room that is no multiple of 4, and
	// 17 cards of 220 bytes fit, as 17 * 220 + 100 = 3840. The room for the type attribute is then
	// 220 - 100 - 4 = 116.
	size_t k = 0, room = 0;
	// The most cards that can fill it, for the shortest type.
	for (size_t n = 63; n >= 1 && !k; n--) {
		if ((3840 - head) % n)
			continue;
		size_t per = (3840 - head) / n;
		if (per >= head + 4 + 8 && (per - head - 4) % 4 == 0)
			k = n, room = per - head - 4;
	}
	ASSERT_NE(k, 0u);
	// The attribute header takes 4 bytes and the terminator 1, so a room of 116 gives 111
	// characters and the attribute fills it without padding.
	type = std::string(room - 5, 't');
	// Two more than k: the card whose head ends exactly at the limit, and one after it to show
	// that the listing goes on.
	make((unsigned int)k + 2);
	a = dump(sock(), DL_CMD_LINECARD_GET, dl_handle("lcfill"));
	ASSERT_EQ(a.msgs.size(), k + 2) << type.size();
	for (size_t i = 0; i < a.msgs.size(); i++) {
		SCOPED_TRACE(i);
		std::string index, types;
		for (auto &[t, p] : nl_attrs(genl_payload(a.msgs[i]))) {
			if ((t & NLA_TYPE_MASK) == DL_A_LINECARD_INDEX)
				index = p;
			if ((t & NLA_TYPE_MASK) == DL_A_LINECARD_TYPES)
				types = p;
		}
		// The index must equal the position, so a card lost or repeated at the change of parts is
		// noticed.
		EXPECT_EQ(nl_get_u32(index), i);
		EXPECT_EQ(nl_attr_map(types)[DL_A_LINECARD_TYPE], nl_str(type.c_str()));
	}
	// Destroys the cards while ops, a local of this test, still exists.
	make(0);
}

TEST_F(devlink_linecard_test, provisioning_goes_through_the_drivers_report)
{
	auto a = set("8x50G");
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Unsupported line card type provided");
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONED);
	EXPECT_TRUE(seen().empty());

	EXPECT_EQ(set("4x100G").err, 0);
	// The request succeeds once the driver has accepted it, and the card stays in this state until
	// report() lets the work item run. Until then a new type and an empty type are both refused as
	// busy.
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_PROVISIONING);
	a = set("16x25G");
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.ext_msg, "Line card is currently being provisioned");
	a = set("");
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.ext_msg, "Line card is currently being provisioned");
	report();
	EXPECT_EQ(seen(), (std::vector<int>{DEVLINK_LINECARD_STATE_PROVISIONING, DEVLINK_LINECARD_STATE_PROVISIONED}));
	EXPECT_STREQ(lc.card->type, "4x100G");

	// Provisioned again: only the driver's word that it is the same lets it pass.
	a = set("4x100G");
	EXPECT_EQ(a.err, -EBUSY);
	EXPECT_EQ(a.ext_msg, "Line card already provisioned");
	lc.same = true;
	a = set("4x100G");
	EXPECT_EQ(a.err, 0);
	// Success still carries the explanatory text. The driver is not asked to provision again, so
	// the counter stays at 1 and nothing is announced.
	EXPECT_EQ(a.ext_msg, "Line card already provisioned");
	EXPECT_EQ(lc.provisions, 1);
	EXPECT_TRUE(seen().empty());

	devlink_linecard_activate(lc.card);
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_ACTIVE);
	// An active card can be unprovisioned directly, without being deactivated first.
	EXPECT_EQ(set("").err, 0);
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONING);
	a = set("4x100G");
	EXPECT_EQ(a.ext_msg, "Line card is currently being unprovisioned");
	devlink_linecard_deactivate(lc.card);
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONING) << "no change while unprovisioning";
	report();
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONED);
	EXPECT_EQ(lc.card->type, nullptr);
	EXPECT_EQ(seen(), (std::vector<int>{DEVLINK_LINECARD_STATE_ACTIVE, DEVLINK_LINECARD_STATE_UNPROVISIONING,
					    DEVLINK_LINECARD_STATE_UNPROVISIONED}));
	// Without a type attribute nothing happens.
	EXPECT_EQ(ask(s, DL_CMD_LINECARD_SET, dl_handle("cards") + nl_attr(DL_A_LINECARD_INDEX, nl_u32(2))).err, 0);
}

TEST_F(devlink_linecard_test, unprovisioning_an_unprovisioned_card_says_so_quietly)
{
	auto a = set("");
	// The text comes with a success, so asking twice is harmless. The driver is not called and no
	// state is announced.
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(a.ext_msg, "Line card is not provisioned");
	EXPECT_TRUE(seen().empty());
	EXPECT_EQ(lc.unprovisions, 0);
}

TEST_F(devlink_linecard_test, a_failed_provisioning_is_left_without_the_driver)
{
	// The failure comes with the driver's later report, not with the request, which is why set
	// still returns 0 and the state changes after report().
	lc.fail = true;
	EXPECT_EQ(set("16x25G").err, 0);
	report();
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_PROVISIONING_FAILED);
	EXPECT_STREQ(lc.card->type, "16x25G") << "the type stays";
	seen();
	// Leaving the failed state finishes within the request: there is no report to wait for, no
	// driver call, and a single announcement without the unprovisioning step.
	EXPECT_EQ(set("").err, 0);
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONED);
	EXPECT_EQ(lc.card->type, nullptr);
	EXPECT_EQ(lc.unprovisions, 0);
	EXPECT_EQ(seen(), (std::vector<int>{DEVLINK_LINECARD_STATE_UNPROVISIONED}));
	// A failed card may be provisioned again straight away.
	lc.fail = false;
	EXPECT_EQ(set("16x25G").err, 0);
	report();
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_PROVISIONED);
}

TEST_F(devlink_linecard_test, a_failed_card_takes_a_new_provisioning_without_unprovisioning)
{
	lc.fail = true;
	EXPECT_EQ(set("16x25G").err, 0);
	report();
	ASSERT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_PROVISIONING_FAILED);
	lc.fail = false;
	// The next request is sent straight from the failed state, with no empty type in between. The
	// counter must rise by one to show that the driver was really asked again.
	int before = lc.provisions;
	auto a = set("16x25G");
	EXPECT_EQ(a.err, 0) << a.ext_msg;
	EXPECT_EQ(lc.provisions, before + 1);
	report();
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_PROVISIONED);
}

TEST_F(devlink_linecard_test, a_driver_that_cannot_start_leaves_the_card_unprovisioned)
{
	// Here the driver's operation itself fails, so the request returns the error. The provisioning
	// state had already been announced, so a second message takes it back.
	lc.provision_result = -EIO;
	EXPECT_EQ(set("16x25G").err, -EIO);
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONED);
	EXPECT_EQ(lc.card->type, nullptr);
	EXPECT_EQ(seen(), (std::vector<int>{DEVLINK_LINECARD_STATE_PROVISIONING, DEVLINK_LINECARD_STATE_UNPROVISIONED}));
	lc.provision_result = 0;
	provisioned();
	// A driver that fails to start unprovisioning does not keep the card: the error is returned,
	// but the card ends unprovisioned with both states announced.
	lc.unprovision_result = -EIO;
	EXPECT_EQ(set("").err, -EIO);
	EXPECT_EQ(lc.card->state, DEVLINK_LINECARD_STATE_UNPROVISIONED);
	EXPECT_EQ(seen(), (std::vector<int>{DEVLINK_LINECARD_STATE_UNPROVISIONING, DEVLINK_LINECARD_STATE_UNPROVISIONED}));
}

TEST_F(devlink_linecard_test, misplaced_reports_are_warned_of)
{
	ktest_expect_warning("net/devlink/linecard.cpp:");
	KlogCapture log;
	devlink_linecard_activate(lc.card);
	EXPECT_EQ(kdl_warnings(log), 1) << "activating an unprovisioned card";
	// Discards what the activation announced. The state is then written directly, so the
	// deactivation starts from unprovisioned whatever the activation left behind.
	seen();
	lc.card->state = DEVLINK_LINECARD_STATE_UNPROVISIONED;
	devlink_linecard_deactivate(lc.card);
	EXPECT_EQ(kdl_warnings(log), 2);
	EXPECT_TRUE(seen().empty()) << "a refused deactivation is not announced";
	// Asks for 4x100G, so the report of 16x25G that follows does not match. The warning counts run
	// on through the test: 1, 2, 3.
	provisioned();
	devlink_linecard_provision_set(lc.card, "16x25G");
	EXPECT_EQ(kdl_warnings(log), 3) << "a type other than the one asked for";
}

// The replays: cards come first and go last.
TEST_F(devlink_linecard_test, cards_ride_the_replays)
{
	// The port's announcement is read off first, so what follows the unregistration is the replay
	// alone. Removal runs in the reverse order of the registration: port, card, instance.
	port(dl, 1, kdl_phys_attrs(1));
	read_all(mon);
	devlink_unregister(dl);
	std::vector<u8> cmds;
	for (auto &m : read_all(mon).msgs)
		cmds.push_back(dl_cmd(m));
	EXPECT_EQ(cmds, (std::vector<u8>{DL_CMD_PORT_DEL, DL_CMD_LINECARD_DEL, DL_CMD_DEL}));
	devlink_register(dl);
	cmds.clear();
	for (auto &m : read_all(mon).msgs)
		cmds.push_back(dl_cmd(m));
	EXPECT_EQ(cmds, (std::vector<u8>{DL_CMD_NEW, DL_CMD_LINECARD_NEW, DL_CMD_PORT_NEW}));
}

} // namespace
