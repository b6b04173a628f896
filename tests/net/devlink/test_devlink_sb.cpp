// Shared buffers: registration, the checks of a request in their order
// with the attributes they name as missing, the four messages with and
// without occupancy, dumps that leave out a buffer's pools after the
// driver refuses one and resume at the part that did not fit, and the
// set and occupancy commands reaching the driver.
#include <set>
#include <tuple>

#include "ktest.h"
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

class devlink_sb : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	// The test driver behind the instance: it records set and occupancy calls in sb_calls, and its
	// result fields and pool_errors choose what it answers.
	kdl_drv *drv = nullptr;
	/* Buffer 0: 65536 bytes, 2 + 2 pools, 4 ingress and 2 egress classes; buffer 1: 1 + 1 pools, 1 + 1 classes. */
	void SetUp() override
	{
		kdl_test::SetUp();
		dl = instance("sb-a");
		drv = kdl_drv_of(dl);
		// Filled without the occupancy slots; a test that needs them calls this again with true.
		kdl_sb_ops(drv, false);
		port(dl, 1, kdl_phys_attrs(1));
		port(dl, 2, kdl_phys_attrs(2));
		// After index and size come the ingress and egress pools, then the ingress and egress
		// classes. Pools share one numbering, so 0 and 1 are ingress here and 2 and 3 egress,
		// while class numbers start at 0 in each direction.
		ASSERT_EQ(devlink_sb_register(dl, 0, 65536, 2, 2, 4, 2), 0);
		ASSERT_EQ(devlink_sb_register(dl, 1, 4096, 1, 1, 1, 1), 0);
	}
	static std::string sb(u32 index) { return nl_attr(DL_A_SB_INDEX, nl_u32(index)); }
	static std::string pool(u16 index) { return nl_attr(DL_A_SB_POOL_INDEX, nl_u16(index)); }
	static std::string tc(u16 index) { return nl_attr(DL_A_SB_TC_INDEX, nl_u16(index)); }
	// 0 is ingress and 1 egress; other values are refused.
	static std::string type(u8 t) { return nl_attr(DL_A_SB_POOL_TYPE, dl_u8(t)); }
	static std::string port_of(u32 index) { return nl_attr(DL_A_PORT_INDEX, nl_u32(index)); }
	/* (buffer, pool) of each pool message, in order. */
	static std::vector<std::pair<u32, u16>> pools_of(const dl_answer &a)
	{
		std::vector<std::pair<u32, u16>> out;
		for (auto &m : a.msgs)
			out.push_back({nl_get_u32(dl_attrs(m)[DL_A_SB_INDEX]), nl_get_u16(dl_attrs(m)[DL_A_SB_POOL_INDEX])});
		return out;
	}
};

TEST_F(devlink_sb, an_index_registers_once_and_an_unknown_one_only_warns)
{
	ktest_expect_warning("net/devlink/sb.cpp:");
	// The refused call carries different values, so the size of 65536 read below shows that the
	// first registration was kept.
	EXPECT_EQ(devlink_sb_register(dl, 0, 1, 1, 1, 1, 1), -EEXIST);
	KlogCapture log;
	// Returns nothing, so the warning is the one sign that the index was not found.
	devlink_sb_unregister(dl, 7);
	EXPECT_EQ(kdl_warnings(log, "sb.cpp"), 1);
	struct socket *s = sock();
	auto a = dump(s, DL_CMD_SB_GET, dl_handle("sb-a"));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 2u) << "the buffers are as registered";
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_SB_NEW);
	EXPECT_EQ(nl_get_u32(m[DL_A_SB_SIZE]), 65536u);
	EXPECT_EQ(nl_get_u16(m[DL_A_SB_INGRESS_POOLS]), 2);
	EXPECT_EQ(nl_get_u16(m[DL_A_SB_EGRESS_POOLS]), 2);
	EXPECT_EQ(nl_get_u16(m[DL_A_SB_INGRESS_TCS]), 4);
	EXPECT_EQ(nl_get_u16(m[DL_A_SB_EGRESS_TCS]), 2);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[1])[DL_A_SB_INDEX]), 1u);
	a = ask(s, DL_CMD_SB_GET, dl_handle("sb-a") + sb(1));
	EXPECT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_get_u32(dl_attrs(a.msgs[0])[DL_A_SB_SIZE]), 4096u);
	EXPECT_EQ(ask(s, DL_CMD_SB_GET, dl_handle("sb-a") + sb(2)).err, -ENODEV);
	devlink_sb_unregister(dl, 1);
	EXPECT_EQ(ask(s, DL_CMD_SB_GET, dl_handle("sb-a") + sb(1)).err, -ENODEV);
}

TEST_F(devlink_sb, pool_indexes_stop_at_the_pool_count_and_the_pool_message_carries_the_driver_s_view)
{
	struct socket *s = sock();
	// The loop runs one past the end: 2 + 2 pools make 0 to 3 valid and 4 the first refused.
	for (u16 i = 0; i <= 4; i++) {
		SCOPED_TRACE(i);
		auto a = ask(s, DL_CMD_SB_POOL_GET, dl_handle("sb-a") + sb(0) + pool(i));
		EXPECT_EQ(a.err, i < 4 ? 0 : -EINVAL);
		if (i == 3) {
			ASSERT_EQ(a.msgs.size(), 1u);
			auto m = dl_attrs(a.msgs[0]);
			EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_SB_POOL_NEW);
			// Pool 3 lies after the two ingress pools, so the driver reports it as egress.
			EXPECT_EQ(m[DL_A_SB_POOL_TYPE], dl_u8(1));
			EXPECT_EQ(nl_get_u32(m[DL_A_SB_POOL_SIZE]), 4000u);
			EXPECT_EQ(m[DL_A_SB_THRESHOLD_TYPE], dl_u8(1));
			EXPECT_EQ(nl_get_u32(m[DL_A_SB_POOL_CELL_SIZE]), 96u);
		}
	}
	// Index 2 is valid in buffer 0, so the bound has to come from the buffer that was named.
	EXPECT_EQ(ask(s, DL_CMD_SB_POOL_GET, dl_handle("sb-a") + sb(1) + pool(2)).err, -EINVAL) << "buffer 1 has 2";
	// Keyed by buffer and pool; the driver's error for that pair is passed on to the requester
	// unchanged.
	drv->pool_errors[{0, 1}] = -EIO;
	EXPECT_EQ(ask(s, DL_CMD_SB_POOL_GET, dl_handle("sb-a") + sb(0) + pool(1)).err, -EIO);
}

TEST_F(devlink_sb, the_checks_run_in_order_and_name_what_is_missing)
{
	struct socket *s = sock();
	std::string h = dl_handle("sb-a");
	// A missing value of 0 means that the refusal must not name an absent attribute. Each row
	// supplies what the earlier checks need, so the named failure is the first one met; the second
	// row has two faults and shows that the buffer is looked up before the pool is checked.
	struct {
		const char *what;
		u8 cmd;
		std::string attrs;
		int err;
		int missing;
	} cases[] = {
		{"no buffer", DL_CMD_SB_POOL_SET, h + pool(0), -EINVAL, DL_A_SB_INDEX},
		{"unknown buffer before a bad pool", DL_CMD_SB_POOL_SET, h + sb(9) + pool(9), -ENODEV, 0},
		{"no pool", DL_CMD_SB_POOL_SET, h + sb(0), -EINVAL, DL_A_SB_POOL_INDEX},
		{"no threshold type", DL_CMD_SB_POOL_SET, h + sb(0) + pool(0), -EINVAL, DL_A_SB_THRESHOLD_TYPE},
		{"threshold type 2", DL_CMD_SB_POOL_SET,
		 h + sb(0) + pool(0) + nl_attr(DL_A_SB_THRESHOLD_TYPE, dl_u8(2)), -EINVAL, 0},
		{"no size", DL_CMD_SB_POOL_SET, h + sb(0) + pool(0) + nl_attr(DL_A_SB_THRESHOLD_TYPE, dl_u8(1)), -EINVAL,
		 DL_A_SB_POOL_SIZE},
		{"port pool without threshold", DL_CMD_SB_PORT_POOL_SET, h + port_of(1) + sb(0) + pool(3), -EINVAL,
		 DL_A_SB_THRESHOLD},
		{"no pool type", DL_CMD_SB_TC_BIND_SET, h + port_of(1) + sb(0) + tc(0), -EINVAL, DL_A_SB_POOL_TYPE},
		{"pool type 2", DL_CMD_SB_TC_BIND_SET, h + port_of(1) + sb(0) + type(2) + tc(0), -EINVAL, 0},
		{"no class", DL_CMD_SB_TC_BIND_SET, h + port_of(1) + sb(0) + type(0), -EINVAL, DL_A_SB_TC_INDEX},
		// Egress has 2 classes, ingress 4: class 2 is refused for egress alone.
		{"egress class 2", DL_CMD_SB_TC_BIND_GET, h + port_of(1) + sb(0) + type(1) + tc(2), -EINVAL, 0},
		{"egress class 1", DL_CMD_SB_TC_BIND_GET, h + port_of(1) + sb(0) + type(1) + tc(1), 0, 0},
		{"ingress class 3", DL_CMD_SB_TC_BIND_GET, h + port_of(1) + sb(0) + type(0) + tc(3), 0, 0},
		{"ingress class 4", DL_CMD_SB_TC_BIND_GET, h + port_of(1) + sb(0) + type(0) + tc(4), -EINVAL, 0},
		{"bind without pool", DL_CMD_SB_TC_BIND_SET, h + port_of(1) + sb(0) + type(1) + tc(1), -EINVAL,
		 DL_A_SB_POOL_INDEX},
		{"bind without threshold", DL_CMD_SB_TC_BIND_SET, h + port_of(1) + sb(0) + type(1) + tc(1) + pool(2),
		 -EINVAL, DL_A_SB_THRESHOLD},
		{"no port", DL_CMD_SB_PORT_POOL_GET, h + sb(0) + pool(0), -EINVAL, 0},
		{"snapshot of no buffer", DL_CMD_SB_OCC_SNAPSHOT, h, -EINVAL, DL_A_SB_INDEX},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		auto a = ask(s, c.cmd, c.attrs);
		EXPECT_EQ(a.err, c.err);
		if (c.missing)
			EXPECT_EQ(nl_get_u32(a.ack[NLERR_ATTR_MISSING_TYPE]), (u32)c.missing);
		else
			EXPECT_FALSE(a.ack.count(NLERR_ATTR_MISSING_TYPE));
	}
	// The two accepted rows are reads, which are not recorded in sb_calls, so the list has to be
	// empty.
	EXPECT_TRUE(drv->sb_calls.empty()) << "no refused request reached the driver";
}

TEST_F(devlink_sb, the_set_and_occupancy_commands_pass_their_values_to_the_driver)
{
	struct socket *s = sock();
	std::string h = dl_handle("sb-a");
	EXPECT_EQ(ask(s, DL_CMD_SB_POOL_SET, h + sb(0) + pool(3) + nl_attr(DL_A_SB_THRESHOLD_TYPE, dl_u8(1)) +
						  nl_attr(DL_A_SB_POOL_SIZE, nl_u32(777)))
			  .err,
		  0);
	// Pool 1 of buffer 1 is its egress pool, and buffer, port and pool differ from the call
	// before, so a mixed-up argument shows in the record.
	EXPECT_EQ(ask(s, DL_CMD_SB_PORT_POOL_SET, h + port_of(2) + sb(1) + pool(1) +
						      nl_attr(DL_A_SB_THRESHOLD, nl_u32(9)))
			  .err,
		  0);
	EXPECT_EQ(ask(s, DL_CMD_SB_TC_BIND_SET, h + port_of(1) + sb(0) + type(0) + tc(3) + pool(1) +
						    nl_attr(DL_A_SB_THRESHOLD, nl_u32(5)))
			  .err,
		  0);
	EXPECT_EQ(ask(s, DL_CMD_SB_OCC_SNAPSHOT, h + sb(1)).err, 0);
	// The driver records the call and then fails, so "clear 0" is in the list although the
	// requester gets -EBUSY.
	drv->sb_result = -EBUSY;
	EXPECT_EQ(ask(s, DL_CMD_SB_OCC_MAX_CLEAR, h + sb(0)).err, -EBUSY);
	// In "port 2 1 1" the numbers are port, buffer and pool; "bind 1 0" starts with port and
	// buffer.
	std::vector<std::string> want = {"pool 0 3 size 777 type 1", "port 2 1 1 threshold 9",
					 "bind 1 0 tc 3 type 0 pool 1 threshold 5", "snapshot 1", "clear 0"};
	EXPECT_EQ(drv->sb_calls, want);

	// Removed after the record was compared; the requests below are complete, so the empty slot is
	// what refuses them.
	drv->ops.sb_pool_set = nullptr;
	drv->ops.sb_occ_snapshot = nullptr;
	drv->ops.sb_port_pool_get = nullptr;
	EXPECT_EQ(ask(s, DL_CMD_SB_POOL_SET, h + sb(0) + pool(3) + nl_attr(DL_A_SB_THRESHOLD_TYPE, dl_u8(1)) +
						  nl_attr(DL_A_SB_POOL_SIZE, nl_u32(1)))
			  .err,
		  -EOPNOTSUPP);
	EXPECT_EQ(ask(s, DL_CMD_SB_OCC_SNAPSHOT, h + sb(0)).err, -EOPNOTSUPP);
	EXPECT_EQ(ask(s, DL_CMD_SB_PORT_POOL_GET, h + port_of(1) + sb(0) + pool(0)).err, -EOPNOTSUPP);
	// The same empty slot that refuses a single request makes a dump skip the instance and end
	// without an error.
	auto a = dump(s, DL_CMD_SB_PORT_POOL_GET, h);
	EXPECT_EQ(a.err, 0);
	EXPECT_TRUE(a.msgs.empty()) << "without the slot the instance has no port pools";
}

TEST_F(devlink_sb, occupancy_appears_only_when_the_driver_reads_it)
{
	struct socket *s = sock();
	std::string h = dl_handle("sb-a");
	auto a = ask(s, DL_CMD_SB_PORT_POOL_GET, h + port_of(2) + sb(0) + pool(3));
	ASSERT_EQ(a.msgs.size(), 1u);
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_SB_PORT_POOL_NEW);
	EXPECT_EQ(nl_get_u32(m[DL_A_PORT_INDEX]), 2u);
	EXPECT_EQ(nl_get_u32(m[DL_A_SB_THRESHOLD]), 23u);
	EXPECT_FALSE(m.count(DL_A_SB_OCC_CURRENT) || m.count(DL_A_SB_OCC_MAX)) << "no occupancy slot";

	kdl_sb_ops(drv, true);
	// With this error the message is still sent, without the two occupancy attributes.
	drv->occ_result = -EOPNOTSUPP;
	m = dl_attrs(ask(s, DL_CMD_SB_PORT_POOL_GET, h + port_of(2) + sb(0) + pool(3)).msgs.at(0));
	EXPECT_FALSE(m.count(DL_A_SB_OCC_CURRENT) || m.count(DL_A_SB_OCC_MAX)) << "the driver cannot read it now";

	drv->occ_result = 0;
	a = ask(s, DL_CMD_SB_TC_BIND_GET, h + port_of(1) + sb(0) + type(1) + tc(1));
	ASSERT_EQ(a.msgs.size(), 1u);
	m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_SB_TC_BIND_NEW);
	// The request names a class and no pool, so the 3 comes from the driver's binding.
	EXPECT_EQ(nl_get_u16(m[DL_A_SB_POOL_INDEX]), 3) << "the bound pool";
	EXPECT_EQ(m[DL_A_SB_POOL_TYPE], dl_u8(1));
	EXPECT_EQ(nl_get_u32(m[DL_A_SB_OCC_CURRENT]), 1u);
	EXPECT_EQ(nl_get_u32(m[DL_A_SB_OCC_MAX]), 101u);

	// Any other failure fails the whole part: the request answers nothing but the error, the dump stops.
	drv->occ_result = -EIO;
	for (u8 cmd : {DL_CMD_SB_TC_BIND_GET, DL_CMD_SB_PORT_POOL_GET}) {
		SCOPED_TRACE(cmd);
		// One attribute string serves both commands: each ignores what it does not use, such as
		// the class for a port pool.
		a = ask(s, cmd, h + port_of(1) + sb(0) + type(1) + tc(1) + pool(1));
		EXPECT_EQ(a.err, -EIO);
		EXPECT_TRUE(a.msgs.empty());
		// The first part already fails, so the dump ends before a message is complete.
		a = dump(s, cmd, h);
		EXPECT_EQ(a.err, -EIO);
		EXPECT_TRUE(a.msgs.empty());
	}
}

TEST_F(devlink_sb, a_refused_pool_ends_its_buffer_and_the_dump_goes_on_with_the_next)
{
	struct socket *s = sock();
	drv->pool_errors[{0, 1}] = -EOPNOTSUPP;
	auto a = dump(s, DL_CMD_SB_POOL_GET, dl_handle("sb-a"));
	EXPECT_EQ(a.err, 0);
	// Buffer 0 sends pool 0 and is refused at 1; pools 2 and 3 are not tried, and buffer 1 follows
	// in full.
	std::vector<std::pair<u32, u16>> want = {{0, 0}, {1, 0}, {1, 1}};
	EXPECT_EQ(pools_of(a), want);
	// The dump was narrowed to one instance by its handle, and the flag says so on each message.
	for (auto &m : a.msgs)
		EXPECT_TRUE(nl_hdr(m).nlmsg_flags & NLM_F_DUMP_FILTERED);
	// Another error ends the dump with it.
	drv->pool_errors[{1, 1}] = -EIO;
	// The refusal for pool 1 of buffer 0 is still set, so this run meets the tolerated error first
	// and the fatal one later.
	a = dump(s, DL_CMD_SB_POOL_GET);
	EXPECT_EQ(a.err, -EIO);
	// Messages built before the fatal error are still delivered; pool 1 of buffer 1 is the one
	// missing.
	want = {{0, 0}, {1, 0}};
	EXPECT_EQ(pools_of(a), want);
}

TEST_F(devlink_sb, a_full_message_resumes_at_the_part_that_did_not_fit)
{
	// 40 ports over 2 buffers: 40 * (4 + 2) port pools, 40 * (6 + 2) bindings, many buffers' worth.
	for (u32 i = 3; i <= 40; i++)
		port(dl, i, kdl_phys_attrs(i));
	drv->pool_errors[{0, 1}] = -EOPNOTSUPP;
	kdl_sb_ops(drv, true);
	struct socket *s = sock();
	// Counts each combination of buffer, port and pool, so a part repeated after a resume shows as
	// 2 and a lost one as a smaller map.
	std::map<std::tuple<u32, u32, u16>, int> seen;
	auto a = dump(s, DL_CMD_SB_PORT_POOL_GET, "", 4096);
	EXPECT_EQ(a.err, 0);
	EXPECT_GT(a.buffers, 2);
	for (auto &m : a.msgs) {
		auto at = dl_attrs(m);
		seen[{nl_get_u32(at[DL_A_SB_INDEX]), nl_get_u32(at[DL_A_PORT_INDEX]), nl_get_u16(at[DL_A_SB_POOL_INDEX])}]++;
	}
	// 40 ports with 4 + 2 pools make 240. The refusal set for pool 1 concerns the pool query and
	// takes nothing away here.
	EXPECT_EQ(seen.size(), 40u * 6);
	for (auto &[k, n] : seen)
		EXPECT_EQ(n, 1);

	a = dump(s, DL_CMD_SB_TC_BIND_GET, "", 4096);
	EXPECT_EQ(a.err, 0);
	// The pool type belongs in the key because class numbers start again at 0 for egress.
	std::map<std::tuple<u32, u32, u8, u16>, int> binds;
	for (auto &m : a.msgs) {
		auto at = dl_attrs(m);
		binds[{nl_get_u32(at[DL_A_SB_INDEX]), nl_get_u32(at[DL_A_PORT_INDEX]), (u8)at[DL_A_SB_POOL_TYPE][0],
		       nl_get_u16(at[DL_A_SB_TC_INDEX])}]++;
	}
	// Each port has 4 + 2 classes in buffer 0 and 1 + 1 in buffer 1, so 40 * 8 = 320.
	EXPECT_EQ(binds.size(), 40u * 8);
	for (auto &[k, n] : binds)
		EXPECT_EQ(n, 1);
	// Per port: the ingress classes first, then the egress ones.
	auto first = dl_attrs(a.msgs[0]), fifth = dl_attrs(a.msgs[4]);
	EXPECT_EQ(first[DL_A_SB_POOL_TYPE], dl_u8(0));
	// Messages 0 to 3 are the four ingress classes of buffer 0, so index 4 is the first egress
	// class, still on port 1.
	EXPECT_EQ(fifth[DL_A_SB_POOL_TYPE], dl_u8(1));
	EXPECT_EQ(nl_get_u32(fifth[DL_A_PORT_INDEX]), 1u);

	// A refused pool keeps its buffer's later places: a resumed pool dump repeats and loses nothing.
	for (u32 i = 0; i < 60; i++)
		ASSERT_EQ(devlink_sb_register(dl, 10 + i, 1, 2, 2, 1, 1), 0);
	a = dump(s, DL_CMD_SB_POOL_GET, "", 4096);
	EXPECT_EQ(a.err, 0);
	EXPECT_GT(a.buffers, 1);
	auto got = pools_of(a);
	// Buffer 0 gives pool 0 before its refusal, buffer 1 gives 2, and the 60 new ones 4 each: 1 +
	// 2 + 240 = 243.
	EXPECT_EQ(got.size(), 1u + 2 + 60 * 4);
	std::set<std::pair<u32, u16>> distinct(got.begin(), got.end());
	// The total above shows that nothing was lost; equal sizes here show that no pool came twice.
	EXPECT_EQ(distinct.size(), got.size());
}

} // namespace
