// Devlink regions and health reporters driven by a sequence of operations
// the input spells out: snapshot captures, deletions and reads (region
// name, port, snapshot id, address, length, direct flag, each present or
// not), region gets and dumps, reporter requests (get, dump, set with
// grace period and flags, recover, diagnose, dump read, clear, test) on
// named or unnamed reporters of the instance or its port, faults the
// driver reports, snapshots the driver takes under one id for several
// regions, what the driver's callbacks answer, and the clock moving on.
// The instance "fzdiag" has the regions "regs" (1000 bytes, 2 snapshots,
// snapshot and live read), "fw" (3000, 3, snapshot only) and port 1's
// "pregs" (600, 1, both); the reporters "fw" (every callback), "bare"
// (none) and port 1's "tx" (recovery only, 50 ms grace).
//
// Invariants: every acknowledgement carries an error number in range;
// every reply is a region message (42), a capture answer (44), chunks
// (46) that lie inside the region at their own addresses with the
// region's bytes, 256 at most each, a reporter message (52), or parts
// of a formatted message (55, 56) that hold attribute 106 alone; after
// each input no region holds more snapshots than its maximum, each
// snapshot id is counted exactly by the snapshots that use it, the
// instance is unlocked and held by its owner only; destroying the
// regions leaves no id, and nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include <zelvo/jiffies.h>
#include <zelvo/slab.h>
#include "support/kdevlink.h"

namespace {

struct socket *user;
std::unique_ptr<kdl_drv> driver;
struct devlink *dl;
struct devlink_port port;

u8 pattern(u64 i) { return (u8)(i * 31 + 5); }

/* What the driver's callbacks answer, set by the input. */
struct {
	int snapshot, read, recover, dump, diagnose, test;
	u32 blob;
} results;

u8 *copy(u64 size)
{
	u8 *data = (u8 *)kmalloc(size, GFP_KERNEL);
	for (u64 i = 0; data && i < size; i++)
		data[i] = pattern(i);
	return data;
}
void region_free(const void *data) { kfree(data); }
int region_snapshot(struct devlink *, const struct devlink_region_ops *ops, struct netlink_ext_ack *, u8 **data);
int region_read(struct devlink *, const struct devlink_region_ops *, struct netlink_ext_ack *, u64 offset, u32 size,
		u8 *data)
{
	for (u32 i = 0; i < size; i++)
		data[i] = pattern(offset + i);
	return results.read;
}
int port_region_snapshot(struct devlink_port *, const struct devlink_port_region_ops *, struct netlink_ext_ack *,
			 u8 **data);
int port_region_read(struct devlink_port *, const struct devlink_port_region_ops *ops, struct netlink_ext_ack *extack,
		     u64 offset, u32 size, u8 *data)
{
	return region_read(nullptr, nullptr, extack, offset, size, data);
}

const struct devlink_region_ops regs_ops = { "regs", region_free, region_snapshot, region_read };
const struct devlink_region_ops fw_ops = { "fw", region_free, region_snapshot, nullptr };
const struct devlink_port_region_ops pregs_ops = { "pregs", region_free, port_region_snapshot, port_region_read };
struct devlink_region *regions[3];
const char *region_names[3] = { "regs", "fw", "pregs" };
const u64 region_sizes[3] = { 1000, 3000, 600 };
const u32 region_max[3] = { 2, 3, 1 };

int region_snapshot(struct devlink *, const struct devlink_region_ops *ops, struct netlink_ext_ack *, u8 **data)
{
	if (results.snapshot)
		return results.snapshot;
	*data = copy(ops == &regs_ops ? 1000 : 3000);
	return *data ? 0 : -ENOMEM;
}
int port_region_snapshot(struct devlink_port *, const struct devlink_port_region_ops *, struct netlink_ext_ack *,
			 u8 **data)
{
	if (results.snapshot)
		return results.snapshot;
	*data = copy(600);
	return *data ? 0 : -ENOMEM;
}

int fw_recover(struct devlink_health_reporter *, void *, struct netlink_ext_ack *) { return results.recover; }
int fw_dump(struct devlink_health_reporter *, struct devlink_fmsg *fmsg, void *, struct netlink_ext_ack *)
{
	if (results.dump)
		return results.dump;
	int err = devlink_fmsg_u64_pair_put(fmsg, "jiffies", jiffies);
	if (!err && results.blob) {
		std::string bytes(results.blob, 'd');
		err = devlink_fmsg_binary_pair_put(fmsg, "mem", bytes.data(), results.blob);
	}
	return err;
}
int fw_diagnose(struct devlink_health_reporter *, struct devlink_fmsg *fmsg, struct netlink_ext_ack *)
{
	if (results.diagnose)
		return results.diagnose;
	int err = devlink_fmsg_arr_pair_nest_start(fmsg, "queues");
	for (u32 i = 0; !err && i < results.blob / 64; i++)
		err = devlink_fmsg_u32_put(fmsg, i);
	return err ? err : devlink_fmsg_arr_pair_nest_end(fmsg);
}
int fw_test(struct devlink_health_reporter *, struct netlink_ext_ack *) { return results.test; }

const struct devlink_health_reporter_ops fw_rep_ops = { "fw", fw_recover, fw_dump, fw_diagnose, fw_test };
const struct devlink_health_reporter_ops bare_ops = { "bare", nullptr, nullptr, nullptr, nullptr };
const struct devlink_health_reporter_ops tx_ops = { "tx", fw_recover, nullptr, nullptr, nullptr };
struct devlink_health_reporter *reporters[3];
const char *reporter_names[3] = { "fw", "bare", "tx" };

void create_objects()
{
	regions[0] = devlink_region_create(dl, &regs_ops, region_max[0], region_sizes[0]);
	regions[1] = devlink_region_create(dl, &fw_ops, region_max[1], region_sizes[1]);
	regions[2] = devlink_port_region_create(&port, &pregs_ops, region_max[2], region_sizes[2]);
	reporters[0] = devlink_health_reporter_create(dl, &fw_rep_ops, 0, nullptr);
	reporters[1] = devlink_health_reporter_create(dl, &bare_ops, 0, nullptr);
	reporters[2] = devlink_port_health_reporter_create(&port, &tx_ops, 50, nullptr);
	for (int i = 0; i < 3; i++)
		if (IS_ERR(regions[i]) || IS_ERR(reporters[i]))
			abort();
}

void destroy_objects()
{
	for (auto *r : regions)
		devlink_region_destroy(r);
	for (auto *r : reporters)
		devlink_health_reporter_destroy(r);
}

/* The region a read's messages name, or -1. */
int region_of(const std::map<int, std::string> &attrs)
{
	auto name = attrs.find(DL_A_REGION_NAME);
	if (name == attrs.end())
		return -1;
	for (int i = 0; i < 3; i++)
		if (name->second == std::string(region_names[i]) + '\0')
			return (attrs.count(DL_A_PORT_INDEX) != 0) == (i == 2) ? i : -1;
	return -1;
}

void check_chunks(const std::map<int, std::string> &attrs)
{
	int r = region_of(attrs);
	fuzz_check(r >= 0, "chunks of no region");
	auto it = attrs.find(DL_A_REGION_CHUNKS);
	fuzz_check(it != attrs.end(), "a read message without chunks");
	for (auto &[t, p] : nl_attrs(it->second)) {
		auto c = nl_attr_map(p);
		fuzz_check(c.count(DL_A_REGION_CHUNK_ADDR) && c[DL_A_REGION_CHUNK_ADDR].size() == 8, "a chunk's address");
		u64 addr;
		memcpy(&addr, c[DL_A_REGION_CHUNK_ADDR].data(), 8);
		const std::string &d = c[DL_A_REGION_CHUNK_DATA];
		fuzz_check(!d.empty() && d.size() <= 256, "a chunk of %zu bytes", d.size());
		fuzz_check(addr + d.size() <= region_sizes[r], "a chunk past the region's end at %llu",
			   (unsigned long long)addr);
		for (size_t i = 0; i < d.size(); i++)
			fuzz_check((u8)d[i] == pattern(addr + i), "a wrong byte at %llu", (unsigned long long)(addr + i));
	}
}

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	auto top = nl_attrs(genl_payload(m));
	if (cmd == DL_CMD_HEALTH_DIAGNOSE || cmd == DL_CMD_HEALTH_DUMP_GET) {
		fuzz_check(top.size() == 1 && (top[0].first & NLA_TYPE_MASK) == DL_A_FMSG, "a part with more than 106");
		return;
	}
	fuzz_check(cmd == DL_CMD_REGION_GET || cmd == DL_CMD_REGION_NEW || cmd == DL_CMD_REGION_READ ||
			   cmd == DL_CMD_HEALTH_GET,
		   "a reply of command %u", cmd);
	fuzz_check(top.size() >= 2 && top[1].second == std::string("fzdiag") + '\0', "a reply without its handle");
	if (cmd == DL_CMD_REGION_READ)
		check_chunks(nl_attr_map(genl_payload(m)));
}

/* ---- Requests from the input ---- */

std::string name_attr(fuzz::Input &in, int attr, const char *const *names)
{
	u8 pick = in.u8();
	if (pick & 0x80)
		return "";
	if ((pick & 3) == 3)
		return nl_attr(attr, nl_str("nope"));
	return nl_attr(attr, nl_str(names[pick & 3]));
}

std::string maybe(fuzz::Input &in, u8 flags, int bit, int attr, const std::string &value)
{
	return (flags & (1 << bit)) ? nl_attr(attr, value) : "";
}

void request(u8 cmd, bool dump_form, const std::string &attrs)
{
	std::string payload = genl_hdr(cmd, 1) + nl_attr(DL_A_BUS_NAME, nl_str("platform")) +
			      nl_attr(DL_A_DEV_NAME, nl_str("fzdiag")) + attrs;
	u16 flags = NLM_F_IS_REQUEST | (dump_form ? NLM_F_DUMP_REQ : NLM_F_WANT_ACK);
	genl_fuzz_send(user, nl_msg((u16)devlink_family.id, flags, 1, payload), 1);
	genl_fuzz_read(user, (u16)devlink_family.id, 64, [](int err) { return err <= 0 && err > -4096; }, check_reply);
}

void region_request(fuzz::Input &in, u8 op)
{
	u8 flags = in.u8();
	std::string a = name_attr(in, DL_A_REGION_NAME, region_names);
	a += maybe(in, flags, 0, DL_A_PORT_INDEX, nl_u32(flags & 0x40 ? 7 : 1));
	if (flags & 2)
		a += nl_attr(DL_A_REGION_SNAPSHOT_ID, nl_u32(flags & 0x80 ? in.u32() : in.u8() & 7));
	if (op == 2) {
		u64 addr = (flags & 0x20) ? (u64)in.u32() << (in.u8() & 31) : in.u16();
		u64 len = (flags & 0x20) ? ~0ull - in.u8() : in.u16();
		a += maybe(in, flags, 2, DL_A_REGION_CHUNK_ADDR, nl_u64(addr));
		a += maybe(in, flags, 3, DL_A_REGION_CHUNK_LEN, nl_u64(len));
		a += maybe(in, flags, 4, DL_A_REGION_DIRECT, "");
	}
	static const u8 cmds[] = { DL_CMD_REGION_NEW, DL_CMD_REGION_DEL, DL_CMD_REGION_READ, DL_CMD_REGION_GET };
	request(cmds[op], op == 2 || (op == 3 && (flags & 4)), a);
}

void reporter_request(fuzz::Input &in)
{
	static const u8 cmds[] = { DL_CMD_HEALTH_GET,	   DL_CMD_HEALTH_SET,	     DL_CMD_HEALTH_RECOVER,
				   DL_CMD_HEALTH_DIAGNOSE, DL_CMD_HEALTH_DUMP_GET, DL_CMD_HEALTH_DUMP_CLEAR,
				   DL_CMD_HEALTH_TEST,	   DL_CMD_HEALTH_GET };
	u8 what = in.u8(), flags = in.u8();
	u8 cmd = cmds[what & 7];
	std::string a = name_attr(in, DL_A_HEALTH_REPORTER_NAME, reporter_names);
	a += maybe(in, flags, 0, DL_A_PORT_INDEX, nl_u32(flags & 0x40 ? 7 : 1));
	a += maybe(in, flags, 1, DL_A_HEALTH_REPORTER_GRACE, nl_u64(in.u16()));
	a += maybe(in, flags, 2, DL_A_HEALTH_REPORTER_AUTO_RECOVER, dl_u8(in.u8()));
	a += maybe(in, flags, 3, DL_A_HEALTH_REPORTER_AUTO_DUMP, dl_u8(in.u8()));
	// Get's dump form (the last slot) lists every reporter.
	request(cmd, cmd == DL_CMD_HEALTH_DUMP_GET || (what & 7) == 7, a);
}

void driver_snapshot(fuzz::Input &in)
{
	u8 which = in.u8();
	u32 id;
	if (devlink_region_snapshot_id_get(dl, &id))
		return;
	for (int i = 0; i < 3; i++) {
		if (!(which & (1 << i)))
			continue;
		u8 *data = copy(region_sizes[i]);
		if (data && devlink_region_snapshot_create(regions[i], data, id))
			kfree(data);
	}
	devlink_region_snapshot_id_put(dl, id);
}

int result_of(u8 bits) { return (bits & 1) ? -EIO : 0; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (devlink_start())
		abort();
	driver = kdl_driver(false, 0, 0);
	dl = kdl_alloc(driver.get(), "fzdiag");
	if (!dl || devlink_port_register_with_ops(dl, &port, 1, nullptr))
		abort();
	devlink_register(dl);
	create_objects();
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	unsigned long start_jiffies = jiffies;
	{
		fuzz::NoLeaks no_leaks;
		for (int ops = 0; ops < 24 && in.n; ops++) {
			u8 op = in.u8();
			switch (op & 7) {
			case 0:
			case 1:
			case 2:
			case 3:
				region_request(in, op & 3);
				break;
			case 4:
				reporter_request(in);
				break;
			case 5:
				devlink_health_report(reporters[(op >> 3) % 3], "fault", nullptr);
				break;
			case 6:
				driver_snapshot(in);
				break;
			case 7: {
				u8 bits = in.u8();
				results = { result_of(bits), result_of(bits >> 1), result_of(bits >> 2),
					    result_of(bits >> 3), result_of(bits >> 4), result_of(bits >> 5),
					    (u32)in.u16() % 20000 };
				jiffies = jiffies + in.u8();
				break;
			}
			}
			kdl_settle();
		}
		for (int i = 0; i < 3; i++) {
			struct devlink_region *r = regions[i];
			u32 n = 0;
			struct devlink_snapshot *snap;
			list_for_each_entry(snap, &r->snapshot_list, list) {
				n++;
				u32 users = 0;
				for (auto *other : regions) {
					struct devlink_snapshot *s2;
					list_for_each_entry(s2, &other->snapshot_list, list)
						users += s2->id == snap->id;
				}
				void *entry = xa_load(&dl->snapshot_ids, snap->id);
				fuzz_check(entry && xa_is_value(entry) && xa_to_value(entry) == users,
					   "id %u counted %lu for %u snapshots", snap->id,
					   entry ? xa_to_value(entry) : 0ul, users);
			}
			fuzz_check(n == r->cur_snapshots && n <= r->max_snapshots, "region %s holds %u of %u (%u)",
				   region_names[i], n, r->max_snapshots, r->cur_snapshots);
		}
		destroy_objects();
		fuzz_check(xa_empty(&dl->snapshot_ids), "ids left without snapshots");
		create_objects();
		// The id table's nodes go a grace period later.
		kdl_settle();
	}
	results = {};
	jiffies = start_jiffies;
	fuzz_check(refcount_read(&dl->refcount) == 1, "the instance holds %u references", refcount_read(&dl->refcount));
	fuzz_check(devl_trylock(dl), "the instance left locked");
	devl_unlock(dl);
	return 0;
}
