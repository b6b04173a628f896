// Resources: registration over the whole tree's ids, the size request's
// checks in their order, the size-valid flags of the resource and its
// direct parent, the tree's read (new sizes, occupancy, children) and its
// spread over several messages, and reload's check of the tree.
#include "ktest.h"
#include "support/kdevlink.h"

namespace {

// priv points at the fixture's in_use, so the value is fetched at the time of each read rather
// than at registration.
u64 occupancy(void *priv) { return *(u64 *)priv; }

class devlink_resource_tree : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	// Registered by address as the occupancy of "hash", so it has to live as long as that getter
	// is registered.
	u64 in_use = 37;
	/* kvd (1, 1000 of 100..2000 in tens) holding linear (2, 400) with single (4, 100) and hash (3, 500). */
	void SetUp() override
	{
		kdl_test::SetUp();
		dl = instance("res-a");
		// The fields are minimum, maximum, granularity and unit. The children may be 0 to 1000, so
		// a child can outgrow its parent without breaking its own limits.
		struct devlink_resource_size_params top = { 100, 2000, 10, 1 }, child = { 0, 1000, 10, 1 };
		// After the name come size, id and parent id, where parent 0 means the top level. A parent
		// has to be registered before its children, since an unknown parent is refused.
		ASSERT_EQ(devlink_resource_register(dl, "kvd", 1000, 1, 0, &top), 0);
		ASSERT_EQ(devlink_resource_register(dl, "linear", 400, 2, 1, &child), 0);
		ASSERT_EQ(devlink_resource_register(dl, "hash", 500, 3, 1, &child), 0);
		ASSERT_EQ(devlink_resource_register(dl, "single", 100, 4, 2, &child), 0);
		devlink_resource_occ_get_register(dl, 3, occupancy, &in_use);
	}
	void TearDown() override
	{
		// Done before the base class tears down, while the instance still exists.
		devlink_resources_unregister(dl);
		kdl_test::TearDown();
	}
	// An accepted request records a new size beside the current one; the current size changes when
	// the driver fetches it.
	dl_answer set_size(struct socket *s, u64 id, u64 size)
	{
		return ask(s, DL_CMD_RESOURCE_SET, dl_handle("res-a") + nl_attr(DL_A_RESOURCE_ID, nl_u64(id)) +
							    nl_attr(DL_A_RESOURCE_SIZE, nl_u64(size)));
	}
	/* The resources of a read by name, each its attributes; nested lists flattened. */
	static void collect(const std::string &list, std::map<std::string, std::map<int, std::string>> &out)
	{
		// Children are nested inside their parent's attributes, so the walk recurses. The result
		// is keyed by name alone, which requires names to be unique over the whole tree.
		for (auto &[type, r] : nl_attrs(list)) {
			EXPECT_EQ(type, DL_A_RESOURCE);
			auto m = nl_attr_map(r);
			out[m[DL_A_RESOURCE_NAME].c_str()] = m;
			if (m.count(DL_A_RESOURCE_LIST))
				collect(m[DL_A_RESOURCE_LIST], out);
		}
	}
	std::map<std::string, std::map<int, std::string>> read_tree(struct socket *s)
	{
		auto a = ask(s, DL_CMD_RESOURCE_DUMP, dl_handle("res-a"));
		EXPECT_EQ(a.err, 0);
		std::map<std::string, std::map<int, std::string>> out;
		// A large tree arrives in several messages, and they are merged into one map.
		for (auto &m : a.msgs)
			collect(dl_attrs(m)[DL_A_RESOURCE_LIST], out);
		return out;
	}
};

TEST_F(devlink_resource_tree, registration_refuses_a_used_id_an_unknown_parent_and_zero_granularity)
{
	struct devlink_resource_size_params p = { 0, 100, 1, 0 }, zero = { 0, 100, 0, 0 };
	// Id 4 belongs to "single", two levels below the top, so a search of the top level alone would
	// miss it.
	EXPECT_EQ(devlink_resource_register(dl, "again", 10, 4, 0, &p), -EINVAL) << "a grandchild's id";
	// Id 9 is free, which leaves the unknown parent 8 as the reason.
	EXPECT_EQ(devlink_resource_register(dl, "orphan", 10, 9, 8, &p), -EINVAL);
	EXPECT_EQ(devlink_resource_register(dl, "zero", 10, 9, 0, &zero), -EINVAL);
	// The same id 9 now succeeds, so the two refusals before it left nothing registered under it.
	EXPECT_EQ(devlink_resource_register(dl, "fine", 10, 9, 3, &p), 0);
	struct socket *s = sock();
	EXPECT_TRUE(read_tree(s).count("fine"));
}

TEST_F(devlink_resource_tree, a_size_request_is_checked_against_the_limits_with_the_last_message)
{
	struct socket *s = sock();
	// The limits and the step are all checked and the last message wins: 2001 is above the maximum
	// of 2000 and no multiple of ten, and the granularity is what gets reported. 2010 is a
	// multiple, so its maximum message stays.
	struct {
		u64 size;
		int err;
		const char *msg;
	} cases[] = {
		{ 2000, 0, "" },
		{ 2010, -EINVAL, "Size larger than maximum" },
		{ 2001, -EINVAL, "Wrong granularity" },
		{ 90, -EINVAL, "Size smaller than minimum" },
		{ 95, -EINVAL, "Wrong granularity" },
		{ 100, 0, "" },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		auto a = set_size(s, 1, c.size);
		EXPECT_EQ(a.err, c.err);
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	// In steps of one each limit stands alone: one below the minimum, one above the maximum.
	struct devlink_resource_size_params ones = { 50, 60, 1, 1 };
	// With a granularity of one no size can fail the step check, so a limit's message is not
	// replaced.
	ASSERT_EQ(devlink_resource_register(dl, "ones", 55, 9, 0, &ones), 0);
	struct {
		u64 size;
		int err;
		const char *msg;
	} edges[] = { { 49, -EINVAL, "Size smaller than minimum" }, { 50, 0, "" }, { 60, 0, "" },
		      { 61, -EINVAL, "Size larger than maximum" } };
	for (auto &c : edges) {
		SCOPED_TRACE(c.size);
		auto e = set_size(s, 9, c.size);
		EXPECT_EQ(e.err, c.err);
		EXPECT_EQ(e.ext_msg, c.msg);
	}
	EXPECT_EQ(set_size(s, 99, 10).err, -EINVAL);
	auto a = ask(s, DL_CMD_RESOURCE_SET, dl_handle("res-a") + nl_attr(DL_A_RESOURCE_SIZE, nl_u64(10)));
	// The refusal names the absent attribute by its number, which tells a missing id from a
	// missing size although both give -EINVAL.
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_RESOURCE_ID);
	a = ask(s, DL_CMD_RESOURCE_SET, dl_handle("res-a") + nl_attr(DL_A_RESOURCE_ID, nl_u64(1)));
	EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)DL_A_RESOURCE_SIZE);
	// 100 was the last size accepted for id 1; the requests after it named another id, an unknown
	// one, or were incomplete.
	EXPECT_EQ(read_tree(s)["kvd"][DL_A_RESOURCE_SIZE_NEW], nl_u64(100)) << "the refused requests changed nothing";
}

TEST_F(devlink_resource_tree, the_read_shows_new_sizes_until_the_driver_takes_them)
{
	struct socket *s = sock();
	auto t = read_tree(s);
	ASSERT_EQ(t.size(), 4u);
	// A reference into t, so it must not be used after t is assigned again below.
	auto &kvd = t["kvd"];
	EXPECT_EQ(kvd[DL_A_RESOURCE_SIZE], nl_u64(1000));
	EXPECT_EQ(kvd[DL_A_RESOURCE_ID], nl_u64(1));
	EXPECT_EQ(kvd[DL_A_RESOURCE_SIZE_MIN], nl_u64(100));
	EXPECT_EQ(kvd[DL_A_RESOURCE_SIZE_MAX], nl_u64(2000));
	EXPECT_EQ(kvd[DL_A_RESOURCE_SIZE_STEP], nl_u64(10));
	EXPECT_EQ(kvd[DL_A_RESOURCE_UNIT], dl_u8(1));
	// The direct children need 400 + 500 = 900 of 1000. "single" counts against "linear", not
	// here.
	EXPECT_EQ(kvd[DL_A_RESOURCE_SIZE_VALID], dl_u8(1));
	EXPECT_FALSE(kvd.count(DL_A_RESOURCE_SIZE_NEW));
	EXPECT_FALSE(kvd.count(DL_A_RESOURCE_IN_USE));
	EXPECT_EQ(t["hash"][DL_A_RESOURCE_IN_USE], nl_u64(37));
	EXPECT_FALSE(t["hash"].count(DL_A_RESOURCE_SIZE_VALID) || t["hash"].count(DL_A_RESOURCE_LIST))
		<< "a resource without children carries neither";

	// 600 + 400 is exactly 1000, so this keeps "kvd" valid while a new size is pending.
	ASSERT_EQ(set_size(s, 3, 600).err, 0);
	t = read_tree(s);
	EXPECT_EQ(t["hash"][DL_A_RESOURCE_SIZE], nl_u64(500));
	EXPECT_EQ(t["hash"][DL_A_RESOURCE_SIZE_NEW], nl_u64(600));
	u64 size = 0;
	// The devl_ form expects the instance lock to be held by the caller.
	devl_lock(dl);
	// Fetching the size is what applies it: the read afterwards shows 600 as the current size and
	// no pending one.
	EXPECT_EQ(devl_resource_size_get(dl, 3, &size), 0);
	EXPECT_EQ(devl_resource_size_get(dl, 99, &size), -EINVAL);
	devl_unlock(dl);
	// Still 600 after the lookup of id 99, so the failing call did not touch the output.
	EXPECT_EQ(size, 600u);
	t = read_tree(s);
	EXPECT_EQ(t["hash"][DL_A_RESOURCE_SIZE], nl_u64(600));
	EXPECT_FALSE(t["hash"].count(DL_A_RESOURCE_SIZE_NEW));

	devlink_resource_occ_get_unregister(dl, 3);
	EXPECT_FALSE(read_tree(s)["hash"].count(DL_A_RESOURCE_IN_USE));
}

TEST_F(devlink_resource_tree, a_child_outgrowing_its_parent_fails_the_next_reload)
{
	struct socket *s = sock();
	// 500 + 400 fit 1000; 700 + 400 do not: only the direct parent's flag changes.
	ASSERT_EQ(set_size(s, 3, 700).err, 0);
	auto t = read_tree(s);
	EXPECT_EQ(t["kvd"][DL_A_RESOURCE_SIZE_VALID], dl_u8(0));
	EXPECT_EQ(t["linear"][DL_A_RESOURCE_SIZE_VALID], dl_u8(1));
	auto r = ask(s, DL_CMD_RELOAD, dl_handle("res-a"));
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(r.ext_msg, "resources size validation failed");
	// The tree is checked before the driver is taken down, so a refused reload leaves it running.
	EXPECT_EQ(kdl_drv_of(dl)->downs, 0);

	// A grandchild above its parent's new size marks that parent alone.
	ASSERT_EQ(set_size(s, 3, 500).err, 0);
	// 410 exceeds the 400 of "linear". "hash" is back at 500, so "kvd" holds 900 again and its
	// flag recovers.
	ASSERT_EQ(set_size(s, 4, 410).err, 0);
	t = read_tree(s);
	EXPECT_EQ(t["linear"][DL_A_RESOURCE_SIZE_VALID], dl_u8(0));
	EXPECT_EQ(t["kvd"][DL_A_RESOURCE_SIZE_VALID], dl_u8(1));
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("res-a")).err, -EINVAL);
	// "linear" grows to the 410 that "single" needs, and 410 + 500 = 910 still fits "kvd", so the
	// whole tree is valid and the reload passes.
	ASSERT_EQ(set_size(s, 2, 410).err, 0);
	EXPECT_EQ(ask(s, DL_CMD_RELOAD, dl_handle("res-a")).err, 0);
}

TEST_F(devlink_resource_tree, a_large_tree_spans_messages_and_ends_with_done)
{
	struct devlink *bare = instance("res-none");
	struct socket *s = sock();
	// An instance without resources is refused rather than answered with an empty tree.
	EXPECT_EQ(ask(s, DL_CMD_RESOURCE_DUMP, dl_handle("res-none")).err, -EOPNOTSUPP);

	// Each top-level resource with its long name takes over 100 bytes: 60 of them need more than one message.
	std::vector<std::string> names;
	for (int i = 0; i < 60; i++)
		names.push_back("resource-with-a-rather-long-name-" + std::to_string(i));
	struct devlink_resource_size_params p = { 0, 100, 1, 0 };
	// The vector is complete before the first registration and stays unchanged, so the name
	// pointers remain valid until the resources are unregistered.
	for (int i = 0; i < 60; i++)
		ASSERT_EQ(devlink_resource_register(bare, names[i].c_str(), 1, 100 + i, 0, &p), 0);
	// No acknowledgement asked for: the status read is the "done" message's.
	auto a = ask(s, DL_CMD_RESOURCE_DUMP, dl_handle("res-none"), 0, 3840);
	EXPECT_EQ(a.err, 0);
	// 60 resources of over 100 bytes make more than 6000, which a buffer of 3840 cannot hold.
	EXPECT_GE(a.msgs.size(), 2u);
	std::map<std::string, std::map<int, std::string>> all;
	for (auto &m : a.msgs) {
		EXPECT_EQ(dl_cmd(m), DL_CMD_RESOURCE_DUMP);
		EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG);
		collect(dl_attrs(m)[DL_A_RESOURCE_LIST], all);
	}
	EXPECT_EQ(all.size(), 60u) << "every resource once, none lost at a message's end";
	// TearDown clears the fixture's own instance, so this one is cleared here.
	devlink_resources_unregister(bare);
}

} // namespace
