// The "devlink" family: its record and command table, the step before a
// request (instance and port lookup), the dump walk with its filter and
// resumption, the policies' strict and lenient checks, rights; then the
// instance message with its reload counters, and reload with its
// refusals, counting, failure flag and moves between namespaces.
#include <map>
#include <set>

#include "ktest.h"
#include "support/kcred.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

class devlink_nl : public kdl_test {};

/* A side's counters as text: "a1:l0=0 a2:l0=0,l1=0". */
std::string stats_text(const std::string &side)
{
	// The text keeps the order of the message, so comparing it checks the order of actions and
	// limits as well as the values. After one reload with action 1 a side reads "a1:l0=1
	// a2:l0=0,l1=0"; an empty side gives empty text.
	std::string out;
	for (auto &[type, info] : nl_attrs(side)) {
		EXPECT_EQ(type, DL_A_RELOAD_ACTION_INFO);
		auto in = nl_attr_map(info);
		// The action is a one-byte attribute held in a string. The cast to u8 keeps a high byte
		// from turning negative where char is signed.
		out += (out.empty() ? "a" : " a") + std::to_string((u8)in[DL_A_RELOAD_ACTION][0]) + ":";
		std::string entries;
		for (auto &[t, e] : nl_attrs(in[DL_A_RELOAD_ACTION_STATS])) {
			EXPECT_EQ(t, DL_A_RELOAD_STATS_ENTRY);
			auto em = nl_attr_map(e);
			entries += (entries.empty() ? "l" : ",l") + std::to_string((u8)em[DL_A_RELOAD_STATS_LIMIT][0]) + "=" +
				   std::to_string(nl_get_u32(em[DL_A_RELOAD_STATS_VALUE]));
		}
		out += entries;
	}
	return out;
}
/* The local and remote counters of an instance message, "local | remote". */
std::string msg_stats(const std::string &msg)
{
	auto dev_stats = nl_attr_map(dl_attrs(msg)[DL_A_DEV_STATS]);
	return stats_text(dev_stats[DL_A_RELOAD_STATS]) + " | " + stats_text(dev_stats[DL_A_REMOTE_RELOAD_STATS]);
}
/* The messages of the instance named, from an answer. */
std::vector<std::string> of(const dl_answer &a, const char *dev)
{
	// Filtering by name keeps a check independent of other instances that may be listed in the
	// same answer.
	std::vector<std::string> out;
	for (auto &m : a.msgs)
		if (dl_dev_of(m) == dev)
			out.push_back(m);
	return out;
}

TEST_F(devlink_nl, the_family_and_its_command_table)
{
	// These values are what user space sees of the family or what steers its checks, so they are
	// compared with literal numbers and not with the constants that produced them.
	EXPECT_STREQ(devlink_family.name, "devlink");
	EXPECT_EQ(devlink_family.version, 1u);
	EXPECT_EQ(devlink_family.maxattr, 179u);
	EXPECT_EQ(devlink_family.strict_start_cmd, 84);
	EXPECT_TRUE(devlink_family.ns_aware && devlink_family.parallel);
	EXPECT_EQ(devlink_family.group_count, 1);
	EXPECT_STREQ(devlink_family.group_array[0].name, "config");
	EXPECT_EQ(devlink_family.policy[0].strict_start_type, 142);
	EXPECT_EQ(devlink_family.small_op_count, 40);
	EXPECT_EQ(devlink_family.split_op_count, 32);

	// Commands 1..83: those without an operation, and those only the system administrator may run.
	const std::set<int> none = {2, 3, 4, 12, 13, 14, 17, 18, 21, 22, 25, 26, 40, 41,
				    43, 49, 50, 59, 60, 63, 64, 67, 68, 71, 72, 80, 81};
	// Every command in the loop that is in neither set must exist and must lack the admin flag, so
	// a command added without an entry here fails the test.
	const std::set<int> admin = {6, 7, 8, 9, 10, 16, 20, 24, 27, 28, 29, 30, 34, 35, 37, 39, 44, 45, 46,
				     48, 53, 54, 55, 56, 57, 58, 62, 66, 70, 73, 75, 76, 77, 79, 83};
	for (u8 cmd = 1; cmd <= 83; cmd++) {
		SCOPED_TRACE(cmd);
		struct genl_split_ops doit = {}, dumpit = {};
		// One lookup fills in both forms of a command. A command may have just one of them, so the
		// request form is examined if present and the dump form otherwise.
		int err = genl_find_both_forms(cmd, &devlink_family, &doit, &dumpit);
		if (none.count(cmd)) {
			EXPECT_NE(err, 0);
			continue;
		}
		ASSERT_EQ(err, 0);
		const struct genl_split_ops &op = doit.doit ? doit : dumpit;
		EXPECT_EQ(!!(op.flags & GENL_OP_ADMIN), admin.count(cmd) == 1);
	}
	struct genl_split_ops doit = {}, dumpit = {};
	// The first number past the table must not be found, which fixes the upper end of the command
	// range.
	EXPECT_NE(genl_find_both_forms(84, &devlink_family, &doit, &dumpit), 0);
}

// The family policy against its table: type and range of every listed attribute, nothing else listed.
TEST_F(devlink_nl, the_family_policy_lists_each_attribute_with_its_type_and_range)
{
	// A row with max 0 stands for a type without a range check.
	struct entry {
		u8 type;
		int min = 0, max = 0; // a range (max > 0), or for a bit field its valid bits in max
	};
	const u8 S = NLA_NUL_STRING, U8 = NLA_U8, U16 = NLA_U16, U32 = NLA_U32, U64 = NLA_U64, N = NLA_NESTED;
	std::map<int, entry> want = {
		{1, {S}},	 {2, {S}},	 {3, {U32}},	    {4, {U16, 1, 3}}, {9, {U32}},   {11, {U32}},  {17, {U16}},
		{18, {U8}},	 {19, {U32}},	 {20, {U8}},	    {21, {U32}},      {22, {U16}},  {25, {U16, 0, 1}},
		{26, {U8}},	 {29, {S}},	 {33, {U8}},	    {62, {U8}},	      {66, {U64}},  {67, {U64}},  {77, {U16}},
		{81, {S}},	 {83, {U8}},	 {87, {U8}},	    {88, {S}},	      {92, {U32}},  {96, {U64}},  {97, {U64}},
		{115, {S}},	 {120, {U64}},	 {121, {U8}},	    {122, {S}},	      {123, {S}},   {127, {U16}}, {130, {S}},
		{131, {U8}},	 {135, {S}},	 {138, {U32}},	    {139, {U32}},     {140, {U32}}, {141, {U8}},  {142, {U32}},
		{143, {U64}},	 {144, {U64}},	 {145, {N}},	    {150, {U32}},     {152, {NLA_BITFIELD32, 0, 3}},
		{153, {U8, 1, 2}}, {155, {NLA_BITFIELD32, 0, 3}}, {164, {U32}},   {165, {U16}}, {166, {U64}},
		{167, {U64}},	 {168, {S}},	 {169, {S}},	    {171, {U32}},     {173, {S}},   {176, {N}},	  {177, {U32}},
		{178, {U32}},	 {179, {NLA_FLAG}},
	};
	// Starts at 1 because slot 0 describes no attribute; it holds the strict start type checked in
	// the test above. A number absent from the table must be unspecified, so adding an attribute
	// to the policy needs a row here too.
	for (int a = 1; a <= DL_A_MAX; a++) {
		SCOPED_TRACE(a);
		const struct nla_policy &p = devlink_family.policy[a];
		auto it = want.find(a);
		if (it == want.end()) {
			EXPECT_EQ(p.type, NLA_UNSPEC);
			continue;
		}
		EXPECT_EQ(p.type, it->second.type);
		// Bit fields come first because their max is a mask and not an upper limit. Row 152 has
		// max 3 and so expects valid bits 3, while row 4 with 1 and 3 expects a range from 1 to 3.
		if (p.type == NLA_BITFIELD32)
			EXPECT_EQ(p.bitfield32_valid, (u32)it->second.max);
		else if (it->second.max)
			EXPECT_TRUE(p.validation_type == NLA_VALIDATE_RANGE && p.min == it->second.min && p.max == it->second.max);
		else
			EXPECT_EQ(p.validation_type, NLA_VALIDATE_NONE);
	}
}

TEST_F(devlink_nl, instances_are_listed_and_got_with_their_handle)
{
	instance("nl-a");
	instance("nl-b");
	// The last argument leaves this one unregistered, so it exists but must be found neither by
	// the dump nor by a request.
	struct devlink *hidden = instance("nl-hidden", true, BIT(1), 0, false);
	struct socket *s = sock();
	auto a = dump(s, DL_CMD_GET);
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(of(a, "nl-a").size(), 1u);
	EXPECT_EQ(of(a, "nl-b").size(), 1u);
	EXPECT_TRUE(of(a, "nl-hidden").empty()) << "an unregistered instance is not listed";
	for (auto &m : a.msgs) {
		EXPECT_EQ(dl_cmd(m), DL_CMD_NEW);
		// The flags are compared as a whole, so a filtered mark on an unfiltered dump would fail
		// here.
		EXPECT_EQ(nl_hdr(m).nlmsg_flags, NLM_F_MULTI_MSG);
		EXPECT_EQ(dl_attrs(m)[DL_A_BUS_NAME], nl_str("platform"));
	}

	a = ask(s, DL_CMD_GET, dl_handle("nl-b"));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_dev_of(a.msgs[0]), "nl-b");
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_seq, 7u);
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_RELOAD_FAILED], dl_u8(0));

	EXPECT_EQ(ask(s, DL_CMD_GET, dl_handle("nl-hidden")).err, -ENODEV);
	// The bus is part of the handle: the right device name on another bus finds nothing. Half a
	// handle, as in the next request, is malformed instead.
	EXPECT_EQ(ask(s, DL_CMD_GET, dl_handle("nl-b", "pci")).err, -ENODEV);
	EXPECT_EQ(ask(s, DL_CMD_GET, nl_attr(DL_A_BUS_NAME, nl_str("platform"))).err, -EINVAL);
	// A return of 1 means the lock was free and is now held here, so it has to be released again.
	EXPECT_EQ(devl_trylock(hidden), 1) << "the lookup left no lock behind";
	devl_unlock(hidden);
}

TEST_F(devlink_nl, a_filtered_dump_serves_one_instance_and_says_so)
{
	instance("flt-a");
	instance("flt-b");
	struct socket *s = sock();
	// Command 5's dump parses the handle: one of the two alone, or a device without an instance, fails.
	EXPECT_EQ(dump(s, DL_CMD_PORT_GET, nl_attr(DL_A_DEV_NAME, nl_str("flt-a"))).err, -EINVAL);
	EXPECT_EQ(dump(s, DL_CMD_PORT_GET, nl_attr(DL_A_BUS_NAME, nl_str("platform"))).err, -EINVAL);
	EXPECT_EQ(dump(s, DL_CMD_PORT_GET, dl_handle("flt-none")).err, -ENODEV);
	// A named one is dumped alone, its parts marked filtered.
	port(instances[0], 1, kdl_phys_attrs(1));
	port(instances[1], 1, kdl_phys_attrs(1));
	auto a = dump(s, DL_CMD_PORT_GET, dl_handle("flt-a"));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_dev_of(a.msgs[0]), "flt-a");
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_flags, NLM_F_MULTI_MSG | NLM_F_DUMP_FILTERED);
}

TEST_F(devlink_nl, the_filtered_walk_marks_its_parts)
{
	instance("walk-a");
	instance("walk-b");
	struct devlink *b = instance("walk-c");
	// The walk itself, with an instance step of its own, as every object kind uses it.
	struct sk_buff *msg = devlink_nl_msg_alloc();
	struct netlink_callback cb = {};
	struct genl_dump_info dump_info = {};
	// Stands in for the parsed attributes of a dump request: indexed by type, with null for what
	// was not sent.
	struct nlattr *attrs[DL_A_MAX + 1] = {};
	std::string handle = dl_handle("walk-c");
	// The handle is copied into 32-bit words because attribute headers need aligned memory, which
	// the bytes of a string do not promise. The extra word covers a size that does not divide
	// evenly.
	std::vector<u32> words(handle.size() / 4 + 1);
	memcpy(words.data(), handle.data(), handle.size());
	attrs[DL_A_BUS_NAME] = (struct nlattr *)words.data();
	// The device name follows the bus name at its length rounded up to the attribute alignment.
	attrs[DL_A_DEV_NAME] = (struct nlattr *)((char *)words.data() + NLA_ALIGN(attrs[DL_A_BUS_NAME]->nla_len));
	dump_info.info.net = &init_net;
	dump_info.info.attrs = attrs;
	cb.data = &dump_info;
	// Static, since the step is passed as a plain function pointer and its lambda cannot capture.
	// It is cleared because a static keeps its content when the test is repeated.
	static std::vector<std::pair<std::string, int>> seen;
	seen.clear();
	auto step = [](struct sk_buff *, struct devlink *dl, struct netlink_callback *, int flags) {
		seen.push_back({dev_name(dl->dev), flags});
		// Zero lets the walk go on, so the single entry seen is due to the filter and not to an
		// early stop.
		return 0;
	};
	EXPECT_EQ(devlink_nl_dump_walk(msg, &cb, step), 0);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].first, "walk-c");
	EXPECT_EQ(seen[0].second, NLM_F_MULTI_MSG | NLM_F_DUMP_FILTERED);
	// The same flags as a number, because they are part of the message format that user space
	// reads.
	EXPECT_EQ(seen[0].second, 34);
	// The walk must have released the instance it stepped on.
	EXPECT_EQ(devl_trylock(b), 1);
	devl_unlock(b);
	nlmsg_free(msg);
}

TEST_F(devlink_nl, dumps_without_a_policy_ignore_handle_attributes)
{
	instance("nopol-a");
	instance("nopol-b");
	struct socket *s = sock();
	// Unlike the port dump in the filtered test, this one lists both instances and carries no
	// filtered mark although a handle was sent.
	auto a = dump(s, DL_CMD_GET, dl_handle("nopol-a"));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(of(a, "nopol-a").size(), 1u);
	EXPECT_EQ(of(a, "nopol-b").size(), 1u) << "the handle was never parsed";
	for (auto &m : a.msgs)
		EXPECT_FALSE(nl_hdr(m).nlmsg_flags & NLM_F_DUMP_FILTERED);
	// 51 and 82 walk every instance too: a handle naming nothing does not stop them before their steps.
	a = dump(s, DL_CMD_INFO_GET, dl_handle("no-such-device"));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(of(a, "nopol-a").size(), 1u);
	EXPECT_EQ(of(a, "nopol-b").size(), 1u);
	// Neither driver has self-tests: both are left out, and the dump still ends well.
	a = dump(s, DL_CMD_SELFTESTS_GET, dl_handle("no-such-device"));
	EXPECT_EQ(a.err, 0);
	// An instance that does not support the command is skipped without an error, so an empty list
	// is a success.
	EXPECT_TRUE(a.msgs.empty());
}

TEST_F(devlink_nl, a_full_buffer_resumes_the_dump_at_the_instance_that_did_not_fit)
{
	std::vector<std::string> names;
	for (int i = 0; i < 40; i++)
		names.push_back("full-" + std::to_string(i));
	// Drivers with both actions and a limit have the fuller set of counters, which makes the
	// messages larger and the buffers fill sooner.
	for (auto &n : names)
		instance(n.c_str(), true, 0x6, BIT(1));
	struct socket *s = sock();
	// A dump buffer of the smallest size holds a dozen or so instance messages.
	auto a = dump(s, DL_CMD_GET, "", 4096);
	EXPECT_EQ(a.err, 0);
	// More than two buffers means that the dump stopped and resumed at least twice. Exactly one
	// message for each name then shows that a resumption neither skips nor repeats an instance.
	EXPECT_GT(a.buffers, 2);
	for (auto &n : names)
		EXPECT_EQ(of(a, n.c_str()).size(), 1u) << n;
}

TEST_F(devlink_nl, the_pre_step_finds_ports_or_refuses)
{
	struct devlink *dl = instance("pre");
	struct devlink_port *p3 = &port(dl, 3, kdl_phys_attrs(3))->port;
	struct socket *s = sock();
	// The table separates a command that needs a port from one that merely accepts it: the unknown
	// port 4 gives -ENODEV in the first kind and gets past the lookup in the second.
	struct case_t {
		const char *what;
		u8 cmd;
		std::string attrs;
		int err;
	} cases[] = {
		{"port required, none named", DL_CMD_PORT_GET, dl_handle("pre"), -EINVAL},
		{"port required, unknown", DL_CMD_PORT_GET, dl_handle("pre") + nl_attr(DL_A_PORT_INDEX, nl_u32(4)), -ENODEV},
		{"port required, found", DL_CMD_PORT_GET, dl_handle("pre") + nl_attr(DL_A_PORT_INDEX, nl_u32(3)), 0},
		{"compact, port required", DL_CMD_PORT_SPLIT, dl_handle("pre"), -EINVAL},
		// Past the pre-step: the handlers refuse a request that names no region or reporter.
		{"port optional, unknown", DL_CMD_REGION_GET, dl_handle("pre") + nl_attr(DL_A_PORT_INDEX, nl_u32(4)),
		 -EINVAL},
		{"compact, port optional, unknown", DL_CMD_HEALTH_SET,
		 dl_handle("pre") + nl_attr(DL_A_PORT_INDEX, nl_u32(4)), -EINVAL},
		{"no handle", DL_CMD_ESWITCH_GET, "", -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(ask(s, c.cmd, c.attrs).err, c.err);
		// Checked after refusals and successes alike, because a request takes lock and reference
		// before its handler runs and has to give both back on each way out. The lock taken by
		// this check is released at once.
		EXPECT_EQ(devl_trylock(dl), 1) << "the lock is released";
		devl_unlock(dl);
		// A count of 1 is the instance's own reference; a higher one would be left over from the
		// request.
		EXPECT_EQ(refcount_read(&dl->refcount), 1u) << "the reference is dropped";
	}
	EXPECT_EQ(devlink_port_lookup(dl, 3), p3);
	EXPECT_EQ(devlink_port_lookup(dl, 4), nullptr);
}

TEST_F(devlink_nl, strict_and_lenient_validation)
{
	// Both actions and limit 1 are supported, so the refusals below come from attribute checks and
	// not from the driver's abilities.
	instance("pol", true, 0x6, BIT(1));
	struct socket *s = sock();
	// Reload validates leniently below 142: an unlisted attribute passes.
	auto a = ask(s, DL_CMD_RELOAD, dl_handle("pol") + nl_attr(5, nl_u32(1)));
	EXPECT_EQ(a.err, 0) << a.ext_msg;
	// From 142 on, the family policy is strict whatever the operation says.
	a = ask(s, DL_CMD_RELOAD, dl_handle("pol") + nl_attr(146, nl_u32(1)));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Unsupported attribute");
	// A strict operation refuses a number past the highest.
	a = ask(s, DL_CMD_PORT_NEW, dl_handle("pol") + nl_attr(180, nl_u32(1)));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "Unknown attribute type");
	// Listed attributes are checked in range: reload action 3 is out.
	a = ask(s, DL_CMD_RELOAD, dl_handle("pol") + nl_attr(DL_A_RELOAD_ACTION, dl_u8(3)));
	EXPECT_EQ(a.err, -ERANGE);
	// Bit 2 lies outside the valid bits 3 of the limits field. An invalid bit gives -EINVAL, where
	// a number out of range gives -ERANGE.
	a = ask(s, DL_CMD_RELOAD, dl_handle("pol") + nl_attr(DL_A_RELOAD_LIMITS, dl_bitfield(4, 4)));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(kdl_drv_of(instances.back())->downs, 1) << "only the first reload ran";
}

TEST_F(devlink_nl, unprivileged_users_read_but_do_not_reload)
{
	struct devlink *dl = instance("priv-nl");
	struct socket *s = sock();
	// The socket was opened before the change of user, yet the privileged requests are refused, so
	// it is the sender's rights at the time of the request that count. The change holds until the
	// end of the test.
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(of(dump(s, DL_CMD_GET), "priv-nl").size(), 1u);
	EXPECT_EQ(ask(s, DL_CMD_GET, dl_handle("priv-nl")).err, 0);
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("priv-nl")).err, -EPERM);
	// Reading the eswitch settings needs the admin right as well, although it changes nothing.
	EXPECT_EQ(ask(s, DL_CMD_ESWITCH_GET, dl_handle("priv-nl")).err, -EPERM);
	// A reader of the dpipe tables passes the right check: the instance has none to list.
	EXPECT_EQ(ask(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("priv-nl")).err, 0);
	EXPECT_EQ(kdl_drv_of(dl)->downs, 0);
}

// ---- The instance message and reload ----

TEST_F(devlink_nl, the_counters_list_what_the_driver_supports_and_every_remote_pair)
{
	instance("st-both", true, 0x6, BIT(1));
	instance("st-reinit", true, BIT(1), 0);
	instance("st-second", true, BIT(2), 0);
	instance("st-none", false, 0, 0);
	struct socket *s = sock();
	// The remote side lists the same pairs for each driver, so one text serves the four cases. The
	// local side follows the masks: 0x6 has bits 1 and 2 and lists both actions, BIT(2) lists
	// action 2 alone, and l1 appears where limit 1 is supported.
	const char *remote = "a1:l0=0 a2:l0=0,l1=0";
	struct {
		const char *dev, *local;
	} cases[] = {
		{"st-both", "a1:l0=0 a2:l0=0,l1=0"},
		{"st-reinit", "a1:l0=0"},
		{"st-second", "a2:l0=0"},
		{"st-none", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.dev);
		auto a = ask(s, DL_CMD_GET, dl_handle(c.dev));
		ASSERT_EQ(a.msgs.size(), 1u);
		EXPECT_EQ(msg_stats(a.msgs[0]), std::string(c.local) + " | " + remote);
	}
}

TEST_F(devlink_nl, a_bare_reload_reinitialises_and_only_acknowledges)
{
	struct devlink *dl = instance("bare", true, 0x6, BIT(1));
	struct socket *s = sock(), *mon = sock(true);
	auto a = ask(s, DL_CMD_RELOAD, dl_handle("bare"));
	EXPECT_EQ(a.err, 0);
	EXPECT_TRUE(a.msgs.empty()) << "the acknowledgement is the answer";
	kdl_drv *d = kdl_drv_of(dl);
	EXPECT_EQ(d->downs, 1);
	EXPECT_EQ(d->ups, 1);
	// With no action in the request the driver is asked to reinitialise, without a limit and
	// without a change of namespace.
	EXPECT_EQ(d->last_action, DL_RELOAD_ACTION_DRIVER_REINIT);
	EXPECT_EQ(d->last_limit, DL_RELOAD_LIMIT_UNSPEC);
	EXPECT_FALSE(d->last_netns_change);
	auto n = read_all(mon);
	// One announcement carries the new count. The local counter of action 1 rises to 1, and the
	// remote side stays at zero.
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(n.msgs[0]), DL_CMD_NEW);
	EXPECT_EQ(msg_stats(n.msgs[0]), "a1:l0=1 a2:l0=0,l1=0 | a1:l0=0 a2:l0=0,l1=0");
}

TEST_F(devlink_nl, reload_refusals)
{
	struct devlink *both = instance("ref-both", true, 0x6, BIT(1));
	instance("ref-reinit", true, BIT(1), 0);
	struct socket *s = sock();
	auto action = [](u8 a) { return nl_attr(DL_A_RELOAD_ACTION, dl_u8(a)); };
	// Value first, then selector; the bits set in both are the limits asked for. (0, 1) selects
	// none, (3, 3) selects two, (1, 1) is limit 0, which cannot be requested, and (2, 2) is limit
	// 1.
	auto limits = [](u32 v, u32 sel) { return nl_attr(DL_A_RELOAD_LIMITS, dl_bitfield(v, sel)); };
	struct {
		const char *what, *dev;
		std::string attrs;
		int err;
		const char *msg;
	} cases[] = {
		{"action not in the set", "ref-reinit", action(2), -EOPNOTSUPP,
		 "Requested reload action is not supported by the driver"},
		{"no limit selected", "ref-both", limits(0, 1), -EINVAL, "Invalid limit selected"},
		{"both limits", "ref-both", action(2) + limits(3, 3), -EOPNOTSUPP, "Multiselection of limit is not supported"},
		{"limit 0 selected", "ref-both", limits(1, 1), -EOPNOTSUPP, "Requested limit is not supported by the driver"},
		{"limit 1 unsupported", "ref-reinit", limits(2, 2), -EOPNOTSUPP,
		 "Requested limit is not supported by the driver"},
		{"reinit with limit 1", "ref-both", action(1) + limits(2, 2), -EINVAL,
		 "Requested limit is invalid for this action"},
		{"two namespaces", "ref-both", nl_attr(DL_A_NETNS_PID, nl_u32(1)) + nl_attr(DL_A_NETNS_ID, nl_u32(0)),
		 -EINVAL, "multiple netns identifying attributes specified"},
		{"unknown namespace", "ref-both", nl_attr(DL_A_NETNS_ID, nl_u32(4242)), -EINVAL,
		 "Unknown network namespace"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto a = ask(s, DL_CMD_RELOAD, dl_handle(c.dev) + c.attrs);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
		EXPECT_TRUE(a.msgs.empty());
	}
	// The down counter is the first to move in a reload, so zero on each instance shows that the
	// refusals come before the driver is touched.
	for (auto &dl : instances)
		EXPECT_EQ(kdl_drv_of(dl)->downs, 0) << "no refused request reached the driver";
	// The refusals must leave the counters alone too.
	EXPECT_EQ(msg_stats(ask(s, DL_CMD_GET, dl_handle("ref-both")).msgs.at(0)),
		  "a1:l0=0 a2:l0=0,l1=0 | a1:l0=0 a2:l0=0,l1=0");
	(void)both;
}

TEST_F(devlink_nl, a_reload_counts_what_was_performed_and_reports_it)
{
	ktest_expect_warning("net/devlink/dev.cpp:");
	struct devlink *dl = instance("perf", true, 0x6, BIT(1));
	// Bits 1 and 2: the driver says it performed both actions although the request names action 1,
	// and both are then counted.
	kdl_drv_of(dl)->performed = 0x6;
	struct socket *s = sock();
	auto a = ask(s, DL_CMD_RELOAD, dl_handle("perf") + nl_attr(DL_A_RELOAD_ACTION, dl_u8(1)));
	EXPECT_EQ(a.err, 0);
	// Naming an action gets a message that lists what was done, whereas the bare reload in the
	// earlier test was merely acknowledged.
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_RELOAD);
	EXPECT_EQ(dl_dev_of(a.msgs[0]), "perf");
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_RELOAD_ACTIONS_DONE], dl_bitfield(6, 6));
	EXPECT_EQ(dl->stats.reload_stats[1], 1u);
	EXPECT_EQ(dl->stats.reload_stats[2], 1u);

	// Action 2 within limit 1: counter 1 * 3 + 2.
	kdl_drv_of(dl)->performed = 0;
	a = ask(s, DL_CMD_RELOAD, dl_handle("perf") + nl_attr(DL_A_RELOAD_ACTION, dl_u8(2)) +
				      nl_attr(DL_A_RELOAD_LIMITS, dl_bitfield(2, 2)));
	EXPECT_EQ(a.err, 0);
	EXPECT_EQ(kdl_drv_of(dl)->last_limit, 1);
	EXPECT_EQ(dl->stats.reload_stats[5], 1u);
	// Action 2 now shows one reload without a limit, from the first request, and one within limit
	// 1, from the second.
	EXPECT_EQ(msg_stats(ask(s, DL_CMD_GET, dl_handle("perf")).msgs.at(0)),
		  "a1:l0=1 a2:l0=1,l1=1 | a1:l0=0 a2:l0=0,l1=0");

	// A driver that leaves out the requested action is warned about; what it reported is counted.
	KlogCapture log;
	// Bit 2 is action 2, but a bare reload asks for action 1. Counter 2 goes from 1 to 2 and
	// counter 1 stays where it was.
	kdl_drv_of(dl)->performed = 0x4;
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("perf")).err, 0);
	EXPECT_EQ(kdl_warnings(log), 1);
	EXPECT_EQ(dl->stats.reload_stats[2], 2u);
	EXPECT_EQ(dl->stats.reload_stats[1], 1u);
}

TEST_F(devlink_nl, remote_reloads_are_counted_apart_and_checked)
{
	ktest_expect_warning("net/devlink/dev.cpp:");
	struct devlink *dl = instance("remote", true, BIT(2), 0);
	struct socket *mon = sock(true);
	devlink_remote_reload_actions_performed(dl, DL_RELOAD_LIMIT_DRIVER, 0x4);
	// Laid out like the local counters, with three places to a limit: limit 1 and action 2 give 1
	// * 3 + 2 = 5.
	EXPECT_EQ(dl->stats.remote_reload_stats[5], 1u);
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u);
	EXPECT_EQ(msg_stats(n.msgs[0]), "a2:l0=0 | a1:l0=0 a2:l0=0,l1=1");

	KlogCapture log;
	// Pairs of limit and action bits, each wrong in one way: no action at all, bit 0 set next to a
	// good one, bit 3 past the last action, and limit 2 past the last limit.
	const std::pair<u8, u32> bad[] = {{0, 0}, {0, 0x1 | 0x2}, {0, 0x8}, {2, 0x2}};
	for (auto [limit, actions] : bad)
		devlink_remote_reload_actions_performed(dl, limit, actions);
	EXPECT_EQ(kdl_warnings(log), 4);
	EXPECT_TRUE(read_all(mon).msgs.empty());
	// The whole array is compared, two limits by three actions, so a refused report that counted
	// in some other place would be noticed.
	u32 want[6] = {0, 0, 0, 0, 0, 1};
	EXPECT_EQ(memcmp(dl->stats.remote_reload_stats, want, sizeof(want)), 0);

	// A remote report during the instance's own reload is warned about, and counted.
	kdl_drv_of(dl)->during_up = [](struct devlink *d) { devlink_remote_reload_actions_performed(d, 0, 0x4); };
	log.clear();
	u32 performed = 0;
	// The reload is called directly and not through a request, so the test takes the lock that the
	// request path would otherwise hold.
	devl_lock(dl);
	EXPECT_EQ(devlink_reload_run(dl, nullptr, 2, 0, &performed, nullptr), 0);
	devl_unlock(dl);
	EXPECT_EQ(kdl_warnings(log), 1);
	// Action 2 without a limit has index 0 * 3 + 2 = 2 in both arrays. Each rises by one, so the
	// two reports are not mixed up.
	EXPECT_EQ(dl->stats.remote_reload_stats[2], 1u);
	EXPECT_EQ(dl->stats.reload_stats[2], 1u);
}

TEST_F(devlink_nl, a_failed_bring_up_sets_the_flag_and_a_good_one_clears_it)
{
	struct devlink *dl = instance("fail-up");
	struct socket *s = sock(), *mon = sock(true);
	// The driver goes down but does not come up again; the flag records this state until a later
	// reload succeeds.
	kdl_drv_of(dl)->up_result = -EIO;
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("fail-up")).err, -EIO);
	EXPECT_TRUE(devlink_is_reload_failed(dl));
	auto n = read_all(mon);
	ASSERT_EQ(n.msgs.size(), 1u) << "the flag's change is announced, nothing is counted";
	EXPECT_EQ(dl_attrs(n.msgs[0])[DL_A_RELOAD_FAILED], dl_u8(1));
	EXPECT_EQ(dl->stats.reload_stats[1], 0u);
	// Failing again changes no flag: no announcement.
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("fail-up")).err, -EIO);
	EXPECT_TRUE(read_all(mon).msgs.empty());

	kdl_drv_of(dl)->up_result = 0;
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("fail-up")).err, 0);
	EXPECT_FALSE(devlink_is_reload_failed(dl));
	n = read_all(mon);
	// Clearing the flag and counting the reload are announced separately, and the flag comes
	// first.
	ASSERT_EQ(n.msgs.size(), 2u) << "the flag's change, then the counters";
	EXPECT_EQ(dl_attrs(n.msgs[0])[DL_A_RELOAD_FAILED], dl_u8(0));
	EXPECT_EQ(dl->stats.reload_stats[1], 1u);

	// reload_down's error comes back before anything else happens.
	kdl_drv_of(dl)->down_result = -EBUSY;
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("fail-up")).err, -EBUSY);
	// Two failed bring-ups and one good one make three. The refused down step adds none, as the
	// reload ends there.
	EXPECT_EQ(kdl_drv_of(dl)->ups, 3);
}

TEST_F(devlink_nl, a_reload_moves_the_instance_between_namespaces)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	// Namespace ids are relative to the namespace that looks, so both are taken as init_net sees
	// them, which is where the requests are sent from.
	int id = peernet2id_alloc(&init_net, other, GFP_KERNEL), own = peernet2id_alloc(&init_net, &init_net, GFP_KERNEL);
	ASSERT_GE(id, 0);
	ASSERT_GE(own, 0);
	struct devlink *dl = instance("move", true, 0x6, BIT(1));
	struct socket *mon_before = sock(true);
	port(dl, 1, kdl_phys_attrs(1));
	// Reads off the messages about the new port. The monitors used for the checks are opened after
	// this and start empty.
	read_all(mon_before);
	struct socket *s = sock(), *mon = sock(true), *mon_other = sock(true, other);

	// Action 2 may not change namespace; into its own it proceeds.
	auto a = ask(s, DL_CMD_RELOAD, dl_handle("move") + nl_attr(DL_A_RELOAD_ACTION, dl_u8(2)) +
				      nl_attr(DL_A_NETNS_ID, nl_u32((u32)id)));
	EXPECT_EQ(a.err, -EOPNOTSUPP);
	EXPECT_EQ(a.ext_msg, "dev: Changing namespace is only supported for reinit action");
	EXPECT_EQ(kdl_drv_of(dl)->downs, 0);
	a = ask(s, DL_CMD_RELOAD, dl_handle("move") + nl_attr(DL_A_RELOAD_ACTION, dl_u8(2)) +
				  nl_attr(DL_A_NETNS_ID, nl_u32((u32)own)));
	EXPECT_EQ(a.err, 0) << a.ext_msg;
	// Naming a namespace counts as a change for the driver even when it is the one the instance
	// already lives in.
	EXPECT_TRUE(kdl_drv_of(dl)->last_netns_change);
	EXPECT_EQ(devlink_net(dl), &init_net);
	read_all(mon);

	// No action is named, so this is a reinitialisation, the one action allowed to change the
	// namespace.
	a = ask(s, DL_CMD_RELOAD, dl_handle("move") + nl_attr(DL_A_NETNS_ID, nl_u32((u32)id)));
	EXPECT_EQ(a.err, 0) << a.ext_msg;
	EXPECT_EQ(devlink_net(dl), other);
	auto old_side = read_all(mon), new_side = read_all(mon_other);
	// The old namespace sees an ordinary removal, the port before the instance. The counters are
	// announced in the new one, because by then the instance has moved.
	ASSERT_EQ(old_side.msgs.size(), 2u);
	EXPECT_EQ(dl_cmd(old_side.msgs[0]), DL_CMD_PORT_DEL);
	EXPECT_EQ(dl_cmd(old_side.msgs[1]), DL_CMD_DEL);
	ASSERT_EQ(new_side.msgs.size(), 3u) << "the registration replay, then the counters";
	EXPECT_EQ(dl_cmd(new_side.msgs[0]), DL_CMD_NEW);
	EXPECT_EQ(dl_cmd(new_side.msgs[1]), DL_CMD_PORT_NEW);
	EXPECT_EQ(dl_cmd(new_side.msgs[2]), DL_CMD_NEW);
	// The same dump gives a different list in each namespace, so the instance has left the first
	// and not just been added to the second.
	EXPECT_TRUE(of(dump(s, DL_CMD_GET), "move").empty());
	EXPECT_EQ(of(dump(mon_other, DL_CMD_GET), "move").size(), 1u);

	// The instance lives in the other namespace, so it is dropped before the test's reference to
	// that namespace is released.
	drop(dl);
	net_release(other);
	kdl_settle();
}

} // namespace
