// Match-action tables: registration, the table listing spread over
// messages with its end-of-dump message, the header listing with the
// headers drivers share, entry listings that span messages and withdraw
// a bad entry, and the counter switch with its driver call.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kdevlink.h"

#include "../../../net/devlink/core.h"
#include "support/kwarn.h"

namespace {

/* A table of the test driver: its size, how many match descriptions it lists, its entries. */
struct dp_table {
	u64 size = 4;
	int matches = 1;
	int entries = 0;
	/* Entries whose match value lacks its description. */
	std::set<int> bad;
	/* When set, entry 0's match value, without a mask. */
	std::string first_value;
	/* Entry indexes each append accepted or refused, in order; what entries_dump answers. */
	std::vector<int> appended, refused;
	int dump_result = 0;
	std::vector<bool> updates;
	bool last_counters = false;
	u8 mac[6] = {2, 0, 0, 0, 0, 1};
	u8 mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
};

struct devlink_dpipe_match dp_match = {7, 0, &devlink_dpipe_header_ethernet, 0};
struct devlink_dpipe_action dp_action = {9, 0, &devlink_dpipe_header_ethernet, 0};

u64 dp_size(void *priv) { return ((dp_table *)priv)->size; }
int dp_matches(void *priv, struct sk_buff *skb)
{
	for (int i = 0; i < ((dp_table *)priv)->matches; i++)
		if (devlink_dpipe_match_put(skb, &dp_match))
			return -EMSGSIZE;
	return 0;
}
int dp_actions(void *, struct sk_buff *skb) { return devlink_dpipe_action_put(skb, &dp_action); }
void dp_update(void *priv, bool enable) { ((dp_table *)priv)->updates.push_back(enable); }

/* As a driver lists entries: a full part is closed and the entry tried again in a new one. */
int dp_entries(void *priv, bool counters, struct devlink_dpipe_dump_ctx *ctx)
{
	dp_table *t = (dp_table *)priv;
	t->last_counters = counters;
	int err = devlink_dpipe_entry_ctx_prepare(ctx);
	if (err)
		return err;
	for (int i = 0; i < t->entries; i++) {
		struct devlink_dpipe_value match = {}, action = {};
		match.match = t->bad.count(i) ? nullptr : &dp_match;
		match.value_size = 6;
		match.value = t->mac;
		match.mask = t->mask;
		action.action = &dp_action;
		action.value_size = 6;
		action.value = t->mac;
		action.mapping_valid = true;
		action.mapping_value = (u32)i;
		if (i == 0 && !t->first_value.empty()) {
			match.value = (void *)t->first_value.data();
			match.value_size = (u32)t->first_value.size();
			match.mask = nullptr;
		}
		struct devlink_dpipe_entry e = {(u64)i, &match, 1, &action, 1, (u64)i * 10, counters};
		err = devlink_dpipe_entry_ctx_append(ctx, &e);
		if (err == -EMSGSIZE) {
			devlink_dpipe_entry_ctx_close(ctx);
			err = devlink_dpipe_entry_ctx_prepare(ctx);
			if (err)
				return err;
			err = devlink_dpipe_entry_ctx_append(ctx, &e);
		}
		(err ? t->refused : t->appended).push_back(i);
		if (err && err != -EINVAL)
			return err;
	}
	devlink_dpipe_entry_ctx_close(ctx);
	return t->dump_result;
}

const struct devlink_dpipe_table_ops dp_ops = {dp_actions, dp_matches, dp_entries, dp_update, dp_size};

/* Every message of an answer, by netlink type, with the family's taken apart. */
struct dp_raw {
	std::vector<std::string> msgs;
	int dones = 0, done_err = 1, error = 1;
	std::map<int, std::string> ack;
};

class devlink_dpipe : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	std::map<std::string, std::unique_ptr<dp_table>> tables;
	struct devlink_dpipe_header *hdrs[3] = {&devlink_dpipe_header_ethernet, &devlink_dpipe_header_ipv4,
						&devlink_dpipe_header_ipv6};
	struct devlink_dpipe_headers headers = {hdrs, 3};

	void SetUp() override
	{
		kdl_test::SetUp();
		dl = instance("dp-a");
	}
	dp_table *table(const char *name, bool external = false, const struct devlink_dpipe_table_ops &ops = dp_ops)
	{
		auto &t = tables[name];
		t = std::make_unique<dp_table>();
		devl_lock(dl);
		int err = devl_dpipe_table_register(dl, name, &ops, t.get(), external);
		devl_unlock(dl);
		EXPECT_EQ(err, 0);
		return t.get();
	}
	dp_raw raw(struct socket *s, u8 cmd, const std::string &attrs)
	{
		std::string payload = genl_hdr(cmd, 1) + attrs;
		EXPECT_GT(nl_send(s, nl_msg((u16)devlink_family.id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 7, payload), true),
			  0);
		dp_raw r;
		for (;;) {
			nl_received got = nl_recv(s, 65536);
			if (got.ret <= 0)
				break;
			for (auto &m : nl_split(got.data)) {
				u16 type = nl_hdr(m).nlmsg_type;
				if (type == devlink_family.id) {
					EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG);
					r.msgs.push_back(m);
				} else if (type == NLMSG_TYPE_DONE) {
					r.dones++;
					r.done_err = nl_s32(m, 16);
					EXPECT_TRUE(r.msgs.size()) << "the end comes last";
				} else if (type == NLMSG_TYPE_ERROR) {
					r.error = nl_s32(m, 16);
					size_t off = (nl_hdr(m).nlmsg_flags & NLM_F_ACK_CAPPED) ? 36 : 16 + 4 + nl_hdr(m.substr(20)).nlmsg_len;
					r.ack = nl_attr_map(m.substr(NLMSG_ALIGN(off)));
				}
			}
		}
		return r;
	}
	/* The raw type (flags kept) of the first attribute after the handle. */
	static u16 first_nest_type(const std::string &msg)
	{
		std::string p = genl_payload(msg);
		size_t off = 0;
		for (int i = 0; i < 2; i++) {
			struct nlattr a;
			memcpy(&a, p.data() + off, 4);
			off += NLA_ALIGN(a.nla_len);
		}
		struct nlattr a;
		memcpy(&a, p.data() + off, 4);
		return a.nla_type;
	}
	/* The named items of each message's nest: nest attribute, item attribute, name attribute. */
	static std::vector<std::vector<std::string>> names(const dp_raw &r, int nest, int item, int name)
	{
		std::vector<std::vector<std::string>> out;
		for (auto &m : r.msgs) {
			out.emplace_back();
			for (auto &[t, v] : nl_attrs(dl_attrs(m)[nest])) {
				EXPECT_EQ(t, item);
				out.back().push_back(nl_attr_map(v)[name].c_str());
			}
		}
		return out;
	}
};

TEST_F(devlink_dpipe, registration_needs_a_size_and_a_name_of_its_own)
{
	ktest_expect_warning("net/devlink/dpipe.cpp:");
	table("t0");
	struct devlink_dpipe_table_ops no_size = dp_ops;
	no_size.size_get = nullptr;
	dp_table extra;
	KlogCapture log;
	devl_lock(dl);
	EXPECT_EQ(devl_dpipe_table_register(dl, "t1", &no_size, &extra, false), -EINVAL);
	EXPECT_EQ(devl_dpipe_table_register(dl, "t0", &dp_ops, &extra, false), -EEXIST);
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(devl_dpipe_table_register(dl, "t2", &dp_ops, &extra, false), -ENOMEM);
	}
	EXPECT_EQ(devl_dpipe_table_resource_set(dl, "t1", 1, 1), -EINVAL);
	EXPECT_EQ(devl_dpipe_table_resource_set(dl, "t0", 5, 2), 0);
	devl_unlock(dl);
	EXPECT_EQ(kdl_warnings(log, "dpipe.cpp"), 1);
	EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "t1"));

	struct socket *s = sock();
	auto r = raw(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("dp-a"));
	EXPECT_EQ(r.done_err, 0);
	ASSERT_EQ(r.msgs.size(), 1u);
	EXPECT_EQ(first_nest_type(r.msgs[0]), DL_A_DPIPE_TABLES) << "nests go without the nested flag";
	auto tbls = nl_attrs(dl_attrs(r.msgs[0])[DL_A_DPIPE_TABLES]);
	ASSERT_EQ(tbls.size(), 1u);
	auto t = nl_attr_map(tbls[0].second);
	EXPECT_STREQ(t[DL_A_DPIPE_TABLE_NAME].c_str(), "t0");
	EXPECT_EQ(nl_get_u64(t[DL_A_DPIPE_TABLE_SIZE]), 4u);
	EXPECT_EQ(t[DL_A_DPIPE_COUNTERS_ON], dl_u8(0));
	EXPECT_EQ(nl_get_u64(t[DL_A_DPIPE_TABLE_RESOURCE_ID]), 5u);
	EXPECT_EQ(nl_get_u64(t[DL_A_DPIPE_TABLE_RESOURCE_UNITS]), 2u);
	auto match = nl_attr_map(nl_attr_map(t[DL_A_DPIPE_TABLE_MATCHES])[DL_A_DPIPE_MATCH]);
	EXPECT_EQ(nl_get_u32(match[DL_A_DPIPE_MATCH_TYPE]), 7u);
	EXPECT_EQ(nl_get_u32(match[DL_A_DPIPE_HEADER_ID]), 0u);
	EXPECT_EQ(match[DL_A_DPIPE_HEADER_GLOBAL], dl_u8(1));
	EXPECT_EQ(nl_get_u32(nl_attr_map(nl_attr_map(t[DL_A_DPIPE_TABLE_ACTIONS])[DL_A_DPIPE_ACTION])[DL_A_DPIPE_ACTION_TYPE]),
		  9u);

	devl_lock(dl);
	devl_dpipe_table_unregister(dl, "t0");
	devl_dpipe_table_unregister(dl, "t0");
	devl_unlock(dl);
	EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "t0"));
	kdl_settle();
}

TEST_F(devlink_dpipe, tables_spread_over_messages_and_a_name_selects_one)
{
	table("small");
	table("big1")->matches = 40;
	table("big2")->matches = 40;
	table("last");
	struct socket *s = sock();
	auto r = raw(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("dp-a"));
	EXPECT_EQ(r.error, 0) << "the request is acknowledged after the answer";
	EXPECT_EQ(r.dones, 1);
	EXPECT_EQ(r.done_err, 0);
	std::vector<std::vector<std::string>> want = {{"small", "big1"}, {"big2", "last"}};
	EXPECT_EQ(names(r, DL_A_DPIPE_TABLES, DL_A_DPIPE_TABLE, DL_A_DPIPE_TABLE_NAME), want)
		<< "big2 did not fit after big1 and went first into the next message";

	r = raw(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("big2")));
	want = {{"big2"}};
	EXPECT_EQ(names(r, DL_A_DPIPE_TABLES, DL_A_DPIPE_TABLE, DL_A_DPIPE_TABLE_NAME), want);
	r = raw(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("none")));
	EXPECT_EQ(r.dones, 1);
	ASSERT_EQ(r.msgs.size(), 1u);
	EXPECT_TRUE(dl_attrs(r.msgs[0]).count(DL_A_DPIPE_TABLES));
	EXPECT_TRUE(dl_attrs(r.msgs[0])[DL_A_DPIPE_TABLES].empty()) << "an empty nest";

	// A table that does not fit an empty message fails the listing; by name it just ends the walk.
	tables["big1"]->matches = 100;
	r = raw(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("dp-a"));
	EXPECT_EQ(r.error, -EMSGSIZE);
	want = {{"small"}};
	EXPECT_EQ(names(r, DL_A_DPIPE_TABLES, DL_A_DPIPE_TABLE, DL_A_DPIPE_TABLE_NAME), want)
		<< "the message sent before the failure stays";
	r = raw(s, DL_CMD_DPIPE_TABLES_GET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("big1")));
	EXPECT_EQ(r.done_err, 0);
	want = {{}};
	EXPECT_EQ(names(r, DL_A_DPIPE_TABLES, DL_A_DPIPE_TABLE, DL_A_DPIPE_TABLE_NAME), want);
}

TEST_F(devlink_dpipe, headers_list_the_driver_s_set_and_the_shared_ones_have_one_field)
{
	struct socket *s = sock();
	EXPECT_EQ(raw(s, DL_CMD_DPIPE_HEADERS_GET, dl_handle("dp-a")).error, -EOPNOTSUPP);
	devl_lock(dl);
	devl_dpipe_headers_register(dl, &headers);
	devl_unlock(dl);
	auto r = raw(s, DL_CMD_DPIPE_HEADERS_GET, dl_handle("dp-a"));
	EXPECT_EQ(r.dones, 1);
	ASSERT_EQ(r.msgs.size(), 1u);
	auto hs = nl_attrs(dl_attrs(r.msgs[0])[DL_A_DPIPE_HEADERS]);
	ASSERT_EQ(hs.size(), 3u);
	const struct {
		const char *name, *field;
		u32 id, bits;
	} want[] = {{"ethernet", "destination mac", 0, 48}, {"ipv4", "destination ip", 1, 32}, {"ipv6", "destination ip", 2, 128}};
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		auto h = nl_attr_map(hs[i].second);
		EXPECT_STREQ(h[DL_A_DPIPE_HEADER_NAME].c_str(), want[i].name);
		EXPECT_EQ(nl_get_u32(h[DL_A_DPIPE_HEADER_ID]), want[i].id);
		EXPECT_EQ(h[DL_A_DPIPE_HEADER_GLOBAL], dl_u8(1));
		auto fields = nl_attrs(h[DL_A_DPIPE_HEADER_FIELDS]);
		ASSERT_EQ(fields.size(), 1u);
		auto f = nl_attr_map(fields[0].second);
		EXPECT_STREQ(f[DL_A_DPIPE_FIELD_NAME].c_str(), want[i].field);
		EXPECT_EQ(nl_get_u32(f[DL_A_DPIPE_FIELD_ID]), 0u);
		EXPECT_EQ(nl_get_u32(f[DL_A_DPIPE_FIELD_BITS]), want[i].bits);
		EXPECT_EQ(nl_get_u32(f[DL_A_DPIPE_FIELD_MAPPING]), 0u);
	}
}

// A part of the header listing full to the byte where the next header
// would start: that header opens the next part, none is skipped. The
// first header's name is sized from the measured lengths so that 100
// headers fill the part exactly.
TEST_F(devlink_dpipe, a_header_that_finds_its_part_full_opens_the_next)
{
	static std::string first;
	std::vector<struct devlink_dpipe_header> hs;
	std::vector<struct devlink_dpipe_header *> ptrs;
	struct devlink_dpipe_headers set = {};
	auto use = [&](size_t n, size_t first_len) {
		first = std::string(first_len, 'h');
		hs.assign(n, {"h", 0, nullptr, 0, false});
		hs[0].name = first.c_str();
		ptrs.clear();
		for (auto &h : hs)
			ptrs.push_back(&h);
		set = {ptrs.data(), (u32)n};
		devl_lock(dl);
		devl_dpipe_headers_register(dl, &set);
		devl_unlock(dl);
	};
	struct socket *s = sock();
	use(1, 1);
	auto r = raw(s, DL_CMD_DPIPE_HEADERS_GET, dl_handle("dp-a"));
	ASSERT_EQ(r.msgs.size(), 1u);
	// A header without fields: its nest, a short name, the id, the flag, an empty field nest.
	const size_t one = 4 + 8 + 8 + 8 + 4, head = r.msgs[0].size() - one, k = 100;
	struct sk_buff *probe = alloc_skb(DEVLINK_MSG_SIZE, GFP_KERNEL);
	const size_t room = (size_t)skb_tailroom(probe) & ~3ul;
	kfree_skb(probe);
	const size_t first_size = room - head - (k - 1) * one;
	ASSERT_GE(first_size, one);
	// Its name attribute takes what the short one did and the rest: 4 bytes, the text and its end.
	use(k + 2, first_size - one + 8 - 5);
	r = raw(s, DL_CMD_DPIPE_HEADERS_GET, dl_handle("dp-a"));
	EXPECT_EQ(r.dones, 1);
	auto parts = names(r, DL_A_DPIPE_HEADERS, DL_A_DPIPE_HEADER, DL_A_DPIPE_HEADER_NAME);
	ASSERT_EQ(parts.size(), 2u);
	EXPECT_EQ(parts[0].size(), k);
	EXPECT_EQ(parts[1].size(), 2u);
	devl_lock(dl);
	devl_dpipe_headers_unregister(dl);
	devl_unlock(dl);
}

TEST_F(devlink_dpipe, entries_span_messages_with_one_end_and_a_bad_entry_is_withdrawn)
{
	dp_table *t = table("fdb");
	t->entries = 60;
	t->bad = {5};
	struct socket *s = sock();
	std::string name = nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("fdb"));
	auto r = raw(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a") + name);
	EXPECT_EQ(r.dones, 1);
	EXPECT_EQ(r.done_err, 0);
	EXPECT_GT(r.msgs.size(), 1u);
	EXPECT_EQ(t->refused, std::vector<int>{5});
	std::vector<u64> seen;
	for (auto &m : r.msgs) {
		EXPECT_EQ(dl_cmd(m), DL_CMD_DPIPE_ENTRIES_GET);
		for (auto &[type, e] : nl_attrs(dl_attrs(m)[DL_A_DPIPE_ENTRIES])) {
			EXPECT_EQ(type, DL_A_DPIPE_ENTRY);
			auto at = nl_attr_map(e);
			seen.push_back(nl_get_u64(at[DL_A_DPIPE_ENTRY_INDEX]));
			EXPECT_FALSE(at.count(DL_A_DPIPE_ENTRY_COUNTER)) << "counters are off";
		}
	}
	ASSERT_EQ(seen.size(), 59u);
	EXPECT_EQ(seen[4], 4u);
	EXPECT_EQ(seen[5], 6u) << "entry 5 left nothing behind";
	// One entry whole: the match value with its description, the mask; the action value with its mapping.
	auto e = nl_attr_map(nl_attrs(dl_attrs(r.msgs[0])[DL_A_DPIPE_ENTRIES])[1].second);
	auto mv = nl_attr_map(nl_attr_map(e[DL_A_DPIPE_ENTRY_MATCH_VALUES])[DL_A_DPIPE_MATCH_VALUE]);
	EXPECT_EQ(nl_get_u32(nl_attr_map(mv[DL_A_DPIPE_MATCH])[DL_A_DPIPE_MATCH_TYPE]), 7u);
	EXPECT_EQ(mv[DL_A_DPIPE_VALUE], std::string("\x02\0\0\0\0\x01", 6));
	EXPECT_EQ(mv[DL_A_DPIPE_VALUE_MASK], std::string(6, '\xff'));
	EXPECT_FALSE(mv.count(DL_A_DPIPE_VALUE_MAPPING));
	auto av = nl_attr_map(nl_attr_map(e[DL_A_DPIPE_ENTRY_ACTION_VALUES])[DL_A_DPIPE_ACTION_VALUE]);
	EXPECT_EQ(nl_get_u32(av[DL_A_DPIPE_VALUE_MAPPING]), 1u);
	EXPECT_FALSE(av.count(DL_A_DPIPE_VALUE_MASK));

	// Counters on: each entry carries its counter, and the driver was told.
	auto a = ask(s, DL_CMD_DPIPE_COUNTERS_SET, dl_handle("dp-a") + name + nl_attr(DL_A_DPIPE_COUNTERS_ON, dl_u8(1)));
	EXPECT_EQ(a.err, 0);
	t->bad.clear();
	t->entries = 3;
	r = raw(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a") + name);
	ASSERT_EQ(r.msgs.size(), 1u);
	EXPECT_TRUE(t->last_counters);
	auto last = nl_attr_map(nl_attrs(dl_attrs(r.msgs[0])[DL_A_DPIPE_ENTRIES])[2].second);
	EXPECT_EQ(nl_get_u64(last[DL_A_DPIPE_ENTRY_COUNTER]), 20u);

	// The driver's error ends the answer with it, and no end message.
	t->dump_result = -EIO;
	r = raw(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a") + name);
	EXPECT_EQ(r.error, -EIO);
	EXPECT_EQ(r.dones, 0);
	EXPECT_TRUE(r.msgs.empty());
}

// A part that runs out at an entry's action value, before its nest or
// inside it: the entry is withdrawn and sent whole in the next part.
// Entry 0's value is sized from the measured lengths so that the part
// ends there.
TEST_F(devlink_dpipe, an_entry_that_fills_its_part_at_its_action_value_moves_whole)
{
	dp_table *t = table("fill");
	struct socket *s = sock();
	const std::string name = nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("fill"));
	auto list = [&](int n) {
		t->entries = n;
		return raw(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a") + name);
	};
	auto r = list(1);
	ASSERT_EQ(r.msgs.size(), 1u);
	const long one = (long)r.msgs[0].size();
	auto entry = nl_attr_map(nl_attrs(dl_attrs(r.msgs[0])[DL_A_DPIPE_ENTRIES]).at(0).second);
	const long action = 4 + (long)NLA_ALIGN(nl_attrs(entry[DL_A_DPIPE_ENTRY_ACTION_VALUES]).at(0).second.size());
	r = list(2);
	ASSERT_EQ(r.msgs.size(), 1u);
	const long per = (long)r.msgs[0].size() - one, head = one - per;
	struct sk_buff *probe = alloc_skb(DEVLINK_MSG_SIZE, GFP_KERNEL);
	const long room = skb_tailroom(probe) & ~3l;
	kfree_skb(probe);
	// Bytes left in the part where the action value starts: none, or too few for it.
	for (long left : {0l, 32l}) {
		SCOPED_TRACE(left);
		// Entry 0 trades its 6-byte value and mask (24 bytes) for one value of `size` bytes.
		long k = 0, size = 0;
		for (long n = 60; n >= 1 && !k; n--) {
			long grow = room - left - head - (n + 1) * per + action;
			if (grow + 20 >= 4 && grow + 20 <= 2000)
				k = n, size = grow + 20;
		}
		ASSERT_NE(k, 0);
		t->first_value = std::string((size_t)size, '\x5a');
		t->appended.clear();
		r = list((int)k + 2);
		ASSERT_EQ(r.msgs.size(), 2u);
		std::vector<std::vector<u64>> parts;
		for (auto &m : r.msgs) {
			parts.emplace_back();
			for (auto &[type, e] : nl_attrs(dl_attrs(m)[DL_A_DPIPE_ENTRIES])) {
				auto at = nl_attr_map(e);
				parts.back().push_back(nl_get_u64(at[DL_A_DPIPE_ENTRY_INDEX]));
				auto values = nl_attrs(at[DL_A_DPIPE_ENTRY_ACTION_VALUES]);
				ASSERT_EQ(values.size(), 1u) << parts.back().back();
				EXPECT_EQ(nl_get_u32(nl_attr_map(values[0].second)[DL_A_DPIPE_VALUE_MAPPING]), parts.back().back());
			}
		}
		EXPECT_EQ(parts[0].size(), (size_t)k);
		EXPECT_EQ(parts[1], (std::vector<u64>{(u64)k, (u64)k + 1}));
	}
}

TEST_F(devlink_dpipe, the_entry_and_counter_requests_check_their_table)
{
	table("fdb");
	struct devlink_dpipe_table_ops no_entries = dp_ops;
	no_entries.entries_dump = nullptr;
	table("plain", false, no_entries);
	struct socket *s = sock();
	auto a = ask(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a"));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_DPIPE_TABLE_NAME);
	EXPECT_EQ(ask(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("x"))).err,
		  -EINVAL);
	EXPECT_EQ(ask(s, DL_CMD_DPIPE_ENTRIES_GET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("plain"))).err,
		  -EINVAL);
	a = ask(s, DL_CMD_DPIPE_COUNTERS_SET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("fdb")));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_DPIPE_COUNTERS_ON);
	a = ask(s, DL_CMD_DPIPE_COUNTERS_SET, dl_handle("dp-a") + nl_attr(DL_A_DPIPE_COUNTERS_ON, dl_u8(1)));
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_DPIPE_TABLE_NAME);
	EXPECT_EQ(ask(s, DL_CMD_DPIPE_COUNTERS_SET,
		      dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str("x")) + nl_attr(DL_A_DPIPE_COUNTERS_ON, dl_u8(1)))
			  .err,
		  -EINVAL);
}

TEST_F(devlink_dpipe, counters_switch_once_per_change_and_never_under_driver_control)
{
	dp_table *t = table("fdb");
	dp_table *ext = table("ext", true);
	struct socket *s = sock();
	auto set = [&](const char *name, u8 on) {
		return ask(s, DL_CMD_DPIPE_COUNTERS_SET,
			   dl_handle("dp-a") + nl_attr(DL_A_DPIPE_TABLE_NAME, nl_str(name)) +
				   nl_attr(DL_A_DPIPE_COUNTERS_ON, dl_u8(on)))
			.err;
	};
	EXPECT_EQ(set("fdb", 1), 0);
	EXPECT_EQ(set("fdb", 1), 0);
	EXPECT_EQ(t->updates, std::vector<bool>{true});
	EXPECT_TRUE(devlink_dpipe_table_counter_enabled(dl, "fdb"));
	EXPECT_EQ(set("fdb", 0), 0);
	EXPECT_EQ(t->updates, (std::vector<bool>{true, false}));
	EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "fdb"));
	EXPECT_EQ(set("ext", 0), -EOPNOTSUPP) << "even with nothing to change";
	EXPECT_EQ(set("ext", 1), -EOPNOTSUPP);
	EXPECT_TRUE(ext->updates.empty());
	EXPECT_FALSE(devlink_dpipe_table_counter_enabled(dl, "ext"));
}

} // namespace
