// Devlink regions: creation and its refusals, the announcements at
// registration, snapshots taken by the driver and on request with the
// instance's shared ids and their counts, captures refused (full region,
// ids in use, no snapshot callback), deletion, and reads in chunks from
// snapshots and directly, over ranges and across dump rounds.
#include "ktest.h"
#include "support/kcred.h"
#include <zelvo/slab.h>
#include "support/kdevlink.h"
#include "support/kwarn.h"

namespace {

/* The region's bytes: a pattern that shows a misplaced chunk. */
u8 kdl_pattern(u64 i) { return (u8)(i * 7 + i / 251); }

/* A region of the test driver: its size, and what its slots answer. */
struct kdl_region {
	// Both snapshot callbacks allocate this many bytes, so it has to match the size given when the
	// region is created; 1000 matches "regs" and "fw".
	u64 size = 1000;
	int snapshot_result = 0, read_result = 0;
	int snapshots_taken = 0;
};
// The callbacks get no pointer to the running test, so they reach its settings through this
// global. SetUp has to set it before a capture or a direct read, because they use it without a
// null check.
kdl_region *region_conf;

// The caller owns the returned buffer until a region accepts it as a snapshot; after a refusal the
// caller has to kfree it.
u8 *kdl_region_copy(u64 size)
{
	u8 *data = (u8 *)kmalloc(size, GFP_KERNEL);
	// i * 7 alone would repeat every 256 bytes, the size of a full chunk. The i / 251 term breaks
	// that: offset 0 gives 0, while offset 256 gives 1792 + 1 = 1793, which is 1 in eight bits, so
	// swapped chunks differ.
	for (u64 i = 0; i < size; i++)
		data[i] = kdl_pattern(i);
	return data;
}
void kdl_region_free(const void *data) { kfree(data); }
int kdl_region_snapshot(struct devlink *, const struct devlink_region_ops *, struct netlink_ext_ack *, u8 **data)
{
	// Counted before the result is looked at, so a capture that fails in the driver counts too. An
	// unchanged count therefore proves that the core refused without calling in here.
	region_conf->snapshots_taken++;
	// The failing path leaves before the allocation, so nothing has to be freed and *data stays
	// unset.
	if (region_conf->snapshot_result)
		return region_conf->snapshot_result;
	*data = kdl_region_copy(region_conf->size);
	return 0;
}
int kdl_region_read(struct devlink *, const struct devlink_region_ops *, struct netlink_ext_ack *, u64 offset, u32 size,
		    u8 *data)
{
	// The pattern is taken at the absolute offset, so a direct read gives the same bytes as a
	// snapshot at that address and expect_covers can check both.
	for (u32 i = 0; i < size; i++)
		data[i] = kdl_pattern(offset + i);
	// The buffer is filled even when an error is returned, so a test of the error shows that the
	// result decides and not the data.
	return region_conf->read_result;
}
// Unlike the instance callback this one neither counts in snapshots_taken nor obeys
// snapshot_result, so those two say nothing about port regions.
int kdl_port_region_snapshot(struct devlink_port *, const struct devlink_port_region_ops *, struct netlink_ext_ack *,
			     u8 **data)
{
	*data = kdl_region_copy(region_conf->size);
	return 0;
}

// The four slots are name, destructor, snapshot and read. "regs" fills them all; the sets below
// leave one empty to reach a particular refusal.
const struct devlink_region_ops regs_ops = { "regs", kdl_region_free, kdl_region_snapshot, kdl_region_read };
// No read slot: "fw" can be read from its snapshots, while a direct read gets -EOPNOTSUPP.
const struct devlink_region_ops fw_ops = { "fw", kdl_region_free, kdl_region_snapshot, nullptr };
// No snapshot slot: "live" can be read directly, while a requested capture gets -EOPNOTSUPP.
const struct devlink_region_ops live_ops = { "live", kdl_region_free, nullptr, kdl_region_read };
const struct devlink_port_region_ops port_ops = { "pregs", kdl_region_free, kdl_port_region_snapshot, nullptr };

class devlink_region_test : public kdl_test {
protected:
	struct devlink *dl = nullptr;
	// Requests go out on s; mon receives the announcements, and read_all takes them off it.
	struct socket *s = nullptr, *mon = nullptr;
	struct devlink_region *regs = nullptr, *fw = nullptr;
	// googletest builds a new fixture object for each test, so changed results and counts do not
	// leak into the next one.
	kdl_region conf;

	/* An instance "regions" with "regs" (at most 1 snapshot, 1000 bytes) and "fw" (4, 1000). */
	void SetUp() override
	{
		kdl_test::SetUp();
		region_conf = &conf;
		dl = instance("regions");
		// The limit of one snapshot lets a single capture fill "regs"; "fw" with four leaves room
		// for tests that are about ids rather than space.
		regs = devlink_region_create(dl, &regs_ops, 1, 1000);
		fw = devlink_region_create(dl, &fw_ops, 4, 1000);
		ASSERT_FALSE(IS_ERR(regs));
		ASSERT_FALSE(IS_ERR(fw));
		s = sock();
		// Opened after the two regions exist, so their creation is not waiting in its queue when a
		// test starts.
		mon = sock(true);
	}
	// With the default id of -1 the request carries no snapshot id: the core chooses one and
	// answers with a message. An id of 0 or more is sent as named, and success then brings no
	// message. Further attributes, such as a port index, go in more.
	dl_answer capture(const char *name, int id = -1, const std::string &more = "")
	{
		std::string a = dl_handle("regions") + nl_attr(DL_A_REGION_NAME, nl_str(name)) + more;
		if (id >= 0)
			a += nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32((u32)id));
		return ask(s, DL_CMD_REGION_NEW, a);
	}
	int del(const char *name, u32 id)
	{
		return ask(s, DL_CMD_REGION_DEL,
			   dl_handle("regions") + nl_attr(DL_A_REGION_NAME, nl_str(name)) +
				   nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(id)))
			.err;
	}
	// The source is chosen by the caller in more: a snapshot id, or the direct flag. The buffer
	// size bounds each receive, so a region larger than it takes several dump rounds.
	dl_answer read(const char *name, const std::string &more, size_t bufsize = 65536)
	{
		return dump(s, DL_CMD_REGION_READ, dl_handle("regions") + nl_attr(DL_A_REGION_NAME, nl_str(name)) + more,
			    bufsize);
	}
	// Both attributes are needed to limit a read; with the address alone the whole region is
	// returned.
	static std::string range(u64 addr, u64 len)
	{
		return nl_attr(DL_A_REGION_CHUNK_ADDR, nl_u64(addr)) + nl_attr(DL_A_REGION_CHUNK_LEN, nl_u64(len));
	}
	/* The chunks of a read's messages, in order: (address, bytes). */
	static std::vector<std::pair<u64, std::string>> chunks(const dl_answer &a)
	{
		std::vector<std::pair<u64, std::string>> out;
		for (auto &m : a.msgs) {
			// One message can carry several chunks in its nested list, so the result is flattened
			// over messages and lists without losing the order of arrival.
			for (auto &[t, p] : nl_attrs(dl_attrs(m)[DL_A_REGION_CHUNKS])) {
				auto c = nl_attr_map(p);
				u64 addr;
				// Copied because the payload sits in a string, which promises no alignment for a
				// u64.
				memcpy(&addr, c[DL_A_REGION_CHUNK_ADDR].data(), 8);
				out.push_back({addr, c[DL_A_REGION_CHUNK_DATA]});
			}
		}
		return out;
	}
	/* The chunks cover [from, to) in order, each at its address with the region's bytes, none above 256. */
	static void expect_covers(const dl_answer &a, u64 from, u64 to)
	{
		// The next address expected. Each chunk has to start exactly here, so a gap, an overlap or
		// a swapped pair fails at once. A failed assertion leaves this helper but not the calling
		// test.
		u64 at = from;
		for (auto &[addr, data] : chunks(a)) {
			ASSERT_EQ(addr, at);
			ASSERT_LE(data.size(), 256u);
			for (size_t i = 0; i < data.size(); i++)
				ASSERT_EQ((u8)data[i], kdl_pattern(addr + i)) << "at " << addr + i;
			at += data.size();
		}
		// Catches a read that stops early, and one without chunks, where at is still from.
		EXPECT_EQ(at, to);
	}
	// The ids belong to the instance and not to a region, so this is true while a snapshot of
	// either region, or the driver, holds the id.
	bool id_reserved(u32 id) { return xa_load(&dl->snapshot_ids, id) != nullptr; }
	u32 snapshot_id_of(const dl_answer &a)
	{
		return nl_u32_of(dl_attrs(a.msgs.at(0))[DL_A_REGION_SNAPSHOT_ID]);
	}
	static u32 nl_u32_of(const std::string &p)
	{
		u32 v = 0;
		// Bounded by the payload's length, so a short or empty attribute is not read past its end;
		// the bytes not copied stay zero.
		memcpy(&v, p.data(), std::min<size_t>(4, p.size()));
		return v;
	}
};

TEST_F(devlink_region_test, creation_refusals_and_the_region_message)
{
	ktest_expect_warning("net/devlink/region.cpp:");
	KlogCapture log;
	EXPECT_EQ(PTR_ERR(devlink_region_create(dl, &regs_ops, 1, 10)), -EEXIST);
	// A copy with a new name, so that the missing destructor is the reason for the refusal and not
	// the duplicate name tested above.
	struct devlink_region_ops no_destructor = regs_ops;
	no_destructor.name = "other";
	no_destructor.destructor = nullptr;
	EXPECT_EQ(PTR_ERR(devlink_region_create(dl, &no_destructor, 1, 10)), -EINVAL);
	// One warning after two refusals: a duplicate name is refused silently, a missing destructor
	// is not.
	EXPECT_EQ(kdl_warnings(log), 1);
	// A zeroed port that was not registered with an instance, which the core refuses with a
	// warning.
	struct devlink_port bare = {};
	EXPECT_EQ(PTR_ERR(devlink_port_region_create(&bare, &port_ops, 1, 10)), -EINVAL);
	EXPECT_EQ(kdl_warnings(log), 2);

	auto a = ask(s, DL_CMD_REGION_GET, dl_handle("regions") + nl_attr(DL_A_REGION_NAME, nl_str("fw")));
	ASSERT_EQ(a.msgs.size(), 1u);
	auto m = dl_attrs(a.msgs[0]);
	EXPECT_EQ(m[DL_A_REGION_NAME], nl_str("fw"));
	EXPECT_EQ(m[DL_A_REGION_SIZE], nl_u64(1000));
	EXPECT_EQ(m[DL_A_REGION_MAX_SNAPSHOTS], nl_u32(4));
	EXPECT_EQ(ask(s, DL_CMD_REGION_GET, dl_handle("regions")).err, -EINVAL);
	EXPECT_EQ(ask(s, DL_CMD_REGION_GET, dl_handle("regions") + nl_attr(DL_A_REGION_NAME, nl_str("nope"))).err,
		  -EINVAL);
}

TEST_F(devlink_region_test, regions_are_announced_with_the_instance_and_port_regions_are_not)
{
	// Created without being registered, so the regions can be added first and their announcements
	// observed at devlink_register.
	struct devlink *late = instance("regions-late", true, BIT(1), 0, false);
	kdl_port *kp = port(late, 3, kdl_phys_attrs(3));
	struct devlink_region *a = devlink_region_create(late, &regs_ops, 1, 10);
	struct devlink_region *b = devlink_region_create(late, &fw_ops, 1, 20);
	struct devlink_region *p = devlink_port_region_create(&kp->port, &port_ops, 1, 30);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_TRUE(read_all(mon).msgs.empty()) << "nothing while unregistered";
	// Each call empties the monitor's queue and keeps the region names of one command; messages of
	// other commands are dropped, so the order of the calls matters.
	auto names = [&](u8 cmd) {
		std::vector<std::string> out;
		for (auto &m : read_all(mon).msgs)
			if (dl_cmd(m) == cmd)
				out.push_back(dl_attrs(m)[DL_A_REGION_NAME].c_str());
		return out;
	};
	devlink_register(late);
	EXPECT_EQ(names(DL_CMD_REGION_NEW), (std::vector<std::string>{"regs", "fw"}));
	kp->port.type = DEVLINK_PORT_TYPE_NOTSET;
	devlink_unregister(late);
	// Removal is announced in the reverse order of creation, and again without the port's region.
	EXPECT_EQ(names(DL_CMD_REGION_DEL), (std::vector<std::string>{"fw", "regs"}));
	// Unregistering announces the removal but leaves the regions in place, so they still have to
	// be destroyed afterwards.
	devlink_region_destroy(a);
	devlink_region_destroy(b);
	devlink_region_destroy(p);
}

TEST_F(devlink_region_test, a_full_region_refuses_a_capture)
{
	auto a = capture("regs");
	ASSERT_EQ(a.err, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(dl_cmd(a.msgs[0]), DL_CMD_REGION_NEW);
	a = capture("regs");
	EXPECT_EQ(a.err, -ENOSPC);
	EXPECT_EQ(a.ext_msg, "The region has reached the maximum number of stored snapshots");
	// The space check comes before the snapshot callback, so the count stays at the first
	// capture's 1.
	EXPECT_EQ(conf.snapshots_taken, 1) << "the driver is not asked";
	EXPECT_EQ(regs->cur_snapshots, 1u);

	// The driver's own snapshot into the full region: refused, the data stays the driver's.
	ASSERT_EQ(regs->max_snapshots, 1u);
	u32 id;
	// An id has to be reserved before a snapshot can be stored under it, otherwise the refusal
	// would be for the id and not for the full region.
	ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id), 0);
	u8 *data = kdl_region_copy(1000);
	EXPECT_EQ(devlink_region_snapshot_create(regs, data, id), -ENOSPC);
	EXPECT_EQ(regs->cur_snapshots, 1u);
	kfree(data);
	// The refused snapshot took no reference, so giving back the driver's own one balances the get
	// above.
	devlink_region_snapshot_id_put(dl, id);
}

TEST_F(devlink_region_test, a_driver_id_lives_while_any_snapshot_uses_it)
{
	ktest_expect_warning("net/devlink/region.cpp:");
	u32 id;
	// References on this id through the test: the get makes 1, the snapshot in "regs" 2, the one
	// in "fw" 3; the put leaves 2 and the two deletions 1 and 0, which frees it.
	ASSERT_EQ(devlink_region_snapshot_id_get(dl, &id), 0);
	EXPECT_EQ(id, 0u) << "the lowest free id";
	ASSERT_EQ(devlink_region_snapshot_create(regs, kdl_region_copy(1000), id), 0);
	ASSERT_EQ(devlink_region_snapshot_create(fw, kdl_region_copy(1000), id), 0);
	u8 *spare = kdl_region_copy(1000);
	EXPECT_EQ(devlink_region_snapshot_create(fw, spare, id), -EEXIST) << "one per region and id";
	// The refused call did not take over the buffer, so it is freed here.
	kfree(spare);
	devlink_region_snapshot_id_put(dl, id);
	EXPECT_TRUE(id_reserved(id));

	// Without a snapshot id nothing is deleted.
	EXPECT_EQ(ask(s, DL_CMD_REGION_DEL, dl_handle("regions") + nl_attr(DL_A_REGION_NAME, nl_str("regs"))).err,
		  -EINVAL);
	EXPECT_EQ(del("regs", id), 0);
	EXPECT_TRUE(id_reserved(id)) << "fw's snapshot still uses it";
	// "regs" no longer has a snapshot with this id, yet naming it is refused because the
	// reservation spans the instance.
	EXPECT_EQ(capture("regs", (int)id).err, -EEXIST);
	EXPECT_EQ(del("fw", id), 0);
	EXPECT_FALSE(id_reserved(id));
	EXPECT_EQ(del("fw", id), -EINVAL);

	// An id never handed out is the driver's mistake.
	KlogCapture log;
	spare = kdl_region_copy(1000);
	EXPECT_EQ(devlink_region_snapshot_create(fw, spare, 77), -EINVAL);
	kfree(spare);
	// The put returns nothing, so the second warning counted below is the evidence that it noticed
	// the unknown id.
	devlink_region_snapshot_id_put(dl, 78);
	EXPECT_EQ(kdl_warnings(log), 2);
}

TEST_F(devlink_region_test, a_requested_id_in_use_is_refused)
{
	ASSERT_EQ(capture("fw", 5).err, 0);
	auto a = capture("fw", 5);
	EXPECT_EQ(a.err, -EEXIST);
	EXPECT_EQ(a.ext_msg, "The requested snapshot id is already in use");
	a = capture("regs", 5);
	EXPECT_EQ(a.err, -EEXIST);
	EXPECT_EQ(a.ext_msg, "") << "another region's id says nothing";
	EXPECT_TRUE(a.msgs.empty()) << "a named id is not answered";
	// One capture reached the driver; both refusals came before the callback that "fw" and "regs"
	// share.
	EXPECT_EQ(conf.snapshots_taken, 1);
	EXPECT_EQ(del("fw", 5), 0);
	EXPECT_FALSE(id_reserved(5));
}

TEST_F(devlink_region_test, an_id_the_core_chose_is_free_again_with_its_snapshot)
{
	auto a = capture("fw");
	ASSERT_EQ(a.err, 0);
	u32 id = snapshot_id_of(a);
	EXPECT_EQ(id, 0u);
	// The table stores the count itself as an xarray value entry, hence the conversion. A count of
	// 2 would mean that the core kept its own reference and the id would outlive the snapshot.
	EXPECT_EQ(xa_to_value(xa_load(&dl->snapshot_ids, id)), 1ul) << "the snapshot's reference only";
	EXPECT_EQ(del("fw", id), 0);
	EXPECT_FALSE(id_reserved(id));
	a = capture("fw", (int)id);
	EXPECT_EQ(a.err, 0) << "the id can be named again";
	EXPECT_EQ(del("fw", id), 0);
	a = capture("fw");
	EXPECT_EQ(snapshot_id_of(a), id);

	// A driver that cannot capture leaves no id behind.
	conf.snapshot_result = -EIO;
	EXPECT_EQ(capture("regs").err, -EIO);
	EXPECT_EQ(capture("regs", 9).err, -EIO);
	// Id 0 is held by the snapshot in "fw", so 1 is the lowest id the core could have chosen for
	// the failed capture.
	EXPECT_FALSE(id_reserved(1));
	EXPECT_FALSE(id_reserved(9));
}

TEST_F(devlink_region_test, capture_refusals)
{
	struct devlink_region *live = devlink_region_create(dl, &live_ops, 1, 1000);
	ASSERT_FALSE(IS_ERR(live));
	// Each row is appended to the instance handle. The last one names an existing region on a port
	// that does not exist, so the port lookup decides.
	struct {
		std::string attrs;
		int err;
		const char *msg;
	} cases[] = {
		{ "", -EINVAL, "No region name provided" },
		{ nl_attr(DL_A_REGION_NAME, nl_str("nope")), -EINVAL, "The requested region does not exist" },
		{ nl_attr(DL_A_REGION_NAME, nl_str("live")), -EOPNOTSUPP,
		  "The requested region does not support taking an immediate snapshot" },
		{ nl_attr(DL_A_REGION_NAME, nl_str("regs")) + nl_attr(DL_A_PORT_INDEX, nl_u32(9)), -ENODEV, "" },
	};
	for (auto &c : cases) {
		auto a = ask(s, DL_CMD_REGION_NEW, dl_handle("regions") + c.attrs);
		EXPECT_EQ(a.err, c.err) << c.msg;
		EXPECT_EQ(a.ext_msg, c.msg);
	}
	EXPECT_EQ(conf.snapshots_taken, 0);
}

TEST_F(devlink_region_test, a_port_region_is_captured_and_read_through_its_port)
{
	kdl_port *kp = port(dl, 4, kdl_phys_attrs(4));
	struct devlink_region *p = devlink_port_region_create(&kp->port, &port_ops, 2, 1000);
	ASSERT_FALSE(IS_ERR(p));
	EXPECT_EQ(PTR_ERR(devlink_port_region_create(&kp->port, &port_ops, 2, 1000)), -EEXIST);
	// Without a port index the name is looked up among the instance's own regions, where "pregs"
	// is absent.
	EXPECT_EQ(capture("pregs").err, -EINVAL) << "not an instance region";
	auto a = capture("pregs", 3, nl_attr(DL_A_PORT_INDEX, nl_u32(4)));
	ASSERT_EQ(a.err, 0);
	a = read("pregs", nl_attr(DL_A_PORT_INDEX, nl_u32(4)) + nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(3)));
	EXPECT_EQ(a.err, 0);
	ASSERT_FALSE(a.msgs.empty());
	EXPECT_EQ(dl_attrs(a.msgs[0])[DL_A_PORT_INDEX], nl_u32(4));
	expect_covers(a, 0, 1000);

	// The dump lists the instance's regions, then the port's.
	a = dump(s, DL_CMD_REGION_GET);
	std::vector<std::string> names;
	for (auto &m : a.msgs)
		names.push_back(dl_attrs(m)[DL_A_REGION_NAME].c_str());
	EXPECT_EQ(names, (std::vector<std::string>{"regs", "fw", "pregs"}));
	auto snaps = nl_attrs(dl_attrs(a.msgs[2])[DL_A_REGION_SNAPSHOTS]);
	ASSERT_EQ(snaps.size(), 1u);
	EXPECT_EQ(nl_attr_map(snaps[0].second)[DL_A_REGION_SNAPSHOT_ID], nl_u32(3));
	// Destroyed while it still holds snapshot 3, so the core has to delete the snapshot, announce
	// it and release its id.
	devlink_region_destroy(p);
	auto n = read_all(mon).msgs;
	// Guards the index below: size() - 2 is unsigned and would wrap with fewer than two messages.
	ASSERT_GE(n.size(), 2u);
	EXPECT_EQ(dl_cmd(n[n.size() - 2]), DL_CMD_REGION_DEL) << "the snapshot goes first";
	EXPECT_EQ(dl_attrs(n[n.size() - 2])[DL_A_REGION_SNAPSHOT_ID], nl_u32(3));
	EXPECT_EQ(dl_attrs(n.back()).count(DL_A_REGION_SNAPSHOT_ID), 0u);
	EXPECT_FALSE(id_reserved(3));
}

TEST_F(devlink_region_test, reads_over_ranges)
{
	ASSERT_EQ(capture("fw", 1).err, 0);
	const std::string snap = nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(1));
	auto a = read("fw", snap);
	EXPECT_EQ(a.err, 0);
	expect_covers(a, 0, 1000);
	// Three full chunks make 768 bytes, and 1000 - 768 leaves 232 for the last.
	EXPECT_EQ(chunks(a).size(), 4u) << "256, 256, 256, 232";

	// A range of length zero is a valid request with nothing to send, not an error.
	a = read("fw", snap + range(0, 0));
	EXPECT_EQ(a.err, 0);
	EXPECT_TRUE(a.msgs.empty());
	// 900 + 500 is 1400, past the end at 1000, so the read is cut to the last 100 bytes.
	a = read("fw", snap + range(900, 500));
	EXPECT_EQ(a.err, 0);
	expect_covers(a, 900, 1000);
	a = read("fw", snap + range(999, 1));
	expect_covers(a, 999, 1000);
	// A start beyond the region is refused, while a length beyond it is merely cut.
	a = read("fw", snap + range(1001, 10));
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_TRUE(a.msgs.empty());
	// 10 + (2^64 - 1) wraps to 9, an end before the start; the read has to be cut without relying
	// on that sum.
	a = read("fw", snap + range(10, ~0ull));
	EXPECT_EQ(a.err, 0) << "a length past 2^64 ends at the region's end";
	expect_covers(a, 10, 1000);
	// An address alone is not a range.
	a = read("fw", snap + nl_attr(DL_A_REGION_CHUNK_ADDR, nl_u64(500)));
	expect_covers(a, 0, 1000);
}

TEST_F(devlink_region_test, a_long_read_goes_on_from_the_saved_offset)
{
	const u64 size = 200000;
	conf.size = size;
	struct devlink_region *big = devlink_region_create(dl, &live_ops, 1, size);
	ASSERT_FALSE(IS_ERR(big));
	auto a = read("live", nl_attr(DL_A_REGION_DIRECT, ""));
	EXPECT_EQ(a.err, 0);
	// Three buffers of 65536 bytes hold 196608, less than 200000, so at least four messages are
	// needed even before counting headers.
	EXPECT_GT(a.msgs.size(), 3u);
	expect_covers(a, 0, size);
	for (auto &m : a.msgs)
		EXPECT_EQ(nl_hdr(m).nlmsg_flags & NLM_F_MULTI_MSG, NLM_F_MULTI_MSG);

	// A range within the region, over several rounds too.
	a = read("live", nl_attr(DL_A_REGION_DIRECT, "") + range(70001, 100000));
	// 100000 bytes exceed one buffer of 65536. The start is no multiple of 256, so the resumed
	// offset cannot be right merely by alignment.
	EXPECT_GT(a.msgs.size(), 1u);
	expect_covers(a, 70001, 170001);

	// The driver's error ends it.
	conf.read_result = -EIO;
	EXPECT_EQ(read("live", nl_attr(DL_A_REGION_DIRECT, "")).err, -EIO);
	// A reference kept by a round would leave the count above 1.
	EXPECT_EQ(refcount_read(&dl->refcount), 1u) << "every round let the instance go";
	// The lock can be taken only if the failed read released it too; it is then given back.
	EXPECT_TRUE(devl_trylock(dl));
	devl_unlock(dl);
}

TEST_F(devlink_region_test, read_refusals)
{
	// Snapshot 2 exists, so the first row below fails for combining it with a direct read and not
	// for a missing snapshot.
	ASSERT_EQ(capture("fw", 2).err, 0);
	const std::string direct = nl_attr(DL_A_REGION_DIRECT, "");
	// The first row also shows the order: "fw" cannot be read directly, but the conflict with the
	// snapshot id is reported first.
	struct {
		const char *region;
		std::string attrs;
		int err;
		const char *msg;
	} cases[] = {
		{ "fw", direct + nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(2)), -EINVAL,
		  "Direct region read does not use snapshot" },
		{ "fw", direct, -EOPNOTSUPP, "Requested region does not support direct read" },
		{ "fw", "", -EINVAL, "No snapshot id provided" },
		{ "fw", nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(3)), -EINVAL, "Requested snapshot does not exist" },
		{ "nope", direct, -EINVAL, "Requested region does not exist" },
		{ "fw", direct + nl_attr(DL_A_PORT_INDEX, nl_u32(9)), -ENODEV, "" },
	};
	for (auto &c : cases) {
		auto a = read(c.region, c.attrs);
		EXPECT_EQ(a.err, c.err) << c.msg;
		EXPECT_EQ(a.ext_msg, c.msg);
		EXPECT_TRUE(a.msgs.empty());
	}
	// Built by hand because read() adds a region name in every case.
	auto a = dump(s, DL_CMD_REGION_READ, dl_handle("regions") + direct);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.ext_msg, "No region name provided");
	EXPECT_EQ(dump(s, DL_CMD_REGION_READ, nl_attr(DL_A_REGION_NAME, nl_str("fw")) + direct).err, -EINVAL);

	// Reading is the administrator's.
	as_user nobody(1000, 1000, 0);
	// The same read of an existing snapshot, so the caller's rights are the one reason left for a
	// refusal.
	EXPECT_EQ(read("fw", nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(2))).err, -EPERM);
}

} // namespace
