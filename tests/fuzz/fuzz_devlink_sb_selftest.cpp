// Shared-buffer, embedded-switch and self-test requests of the "devlink"
// family from a user socket, with any attributes after the handle:
// buffer and pool indexes, pool and threshold types, traffic classes,
// thresholds and sizes against an instance "fzdlsb" with two ports and
// two buffers (buffer 0: 2 + 2 pools, 4 ingress and 2 egress classes;
// buffer 5: 1 + 3 pools, 1 and 3 classes), and self-test nests against a
// driver whose check accepts test 1.
//
// Input: byte 0 the acknowledgement options, byte 1 picks the command
// (and, with bit 7, its dump form), byte 2 the port index attribute (0:
// none), the rest follows the handle as attributes.
//
// Invariants: every acknowledgement carries an error number in range;
// every reply is a message of the command's answer with the handle; the
// driver is only ever asked about a pool, traffic class, pool type and
// threshold type the buffer has; a self-test runs only after its check
// accepted it; the instance is unlocked and held only by its owner.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/kdevlink.h"
#include <zelvo/sprintf.h>

namespace {

struct socket *user;
std::unique_ptr<kdl_drv> drv;
struct devlink *dl;
int checks, runs, checked_ok;

const struct {
	u8 cmd, reply;
} commands[] = {
	{DL_CMD_SB_GET, DL_CMD_SB_NEW},
	{DL_CMD_SB_POOL_GET, DL_CMD_SB_POOL_NEW},
	{DL_CMD_SB_POOL_SET, 0},
	{DL_CMD_SB_PORT_POOL_GET, DL_CMD_SB_PORT_POOL_NEW},
	{DL_CMD_SB_PORT_POOL_SET, 0},
	{DL_CMD_SB_TC_BIND_GET, DL_CMD_SB_TC_BIND_NEW},
	{DL_CMD_SB_TC_BIND_SET, 0},
	{DL_CMD_SB_OCC_SNAPSHOT, 0},
	{DL_CMD_SB_OCC_MAX_CLEAR, 0},
	{DL_CMD_ESWITCH_SET, 0},
	{DL_CMD_SELFTESTS_GET, DL_CMD_SELFTESTS_GET},
	{DL_CMD_SELFTESTS_RUN, DL_CMD_SELFTESTS_RUN},
};
u8 expected_reply;

bool fz_check(struct devlink *, unsigned int id, struct netlink_ext_ack *)
{
	checks++;
	fuzz_check(id == DL_SELFTEST_ID_1, "check of test %u", id);
	checked_ok++;
	return true;
}

int fz_run(struct devlink *, unsigned int id, struct netlink_ext_ack *)
{
	runs++;
	fuzz_check(checked_ok > 0, "test %u run before its check", id);
	checked_ok--;
	return 1;
}

/* The pool and class counts of a buffer: ingress pools, egress pools, ingress classes, egress classes. */
struct fz_sb {
	unsigned int index;
	u16 counts[4];
} const buffers[] = {{0, {2, 2, 4, 2}}, {5, {1, 3, 1, 3}}};

const fz_sb *buffer_of(unsigned int index)
{
	for (auto &b : buffers)
		if (b.index == index)
			return &b;
	return nullptr;
}

/* Every change the driver was asked for names what the buffer has. */
void check_calls()
{
	for (auto &c : drv->sb_calls) {
		unsigned int port, sb, pool, tc, type, size, threshold;
		if (sscanf(c.c_str(), "pool %u %u size %u type %u", &sb, &pool, &size, &type) == 4) {
			const fz_sb *b = buffer_of(sb);
			fuzz_check(b && pool < (unsigned)b->counts[0] + b->counts[1] && type <= 1, "%s", c.c_str());
		} else if (sscanf(c.c_str(), "port %u %u %u threshold %u", &port, &sb, &pool, &threshold) == 4) {
			const fz_sb *b = buffer_of(sb);
			fuzz_check(b && pool < (unsigned)b->counts[0] + b->counts[1] && (port == 1 || port == 2), "%s",
				   c.c_str());
		} else if (sscanf(c.c_str(), "bind %u %u tc %u type %u pool %u threshold %u", &port, &sb, &tc, &type,
				  &pool, &threshold) == 6) {
			const fz_sb *b = buffer_of(sb);
			fuzz_check(b && type <= 1 && tc < b->counts[2 + type] && pool < (unsigned)b->counts[0] + b->counts[1],
				   "%s", c.c_str());
		} else {
			fuzz_check(sscanf(c.c_str(), "snapshot %u", &sb) == 1 || sscanf(c.c_str(), "clear %u", &sb) == 1,
				   "an unexpected call %s", c.c_str());
			fuzz_check(buffer_of(sb) != nullptr, "%s", c.c_str());
		}
	}
}

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	fuzz_check(cmd == expected_reply, "a reply of command %u", cmd);
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(attrs.size() >= 2 && attrs[1].second == std::string("fzdlsb") + '\0', "a reply without the handle");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (devlink_start())
		abort();
	drv = kdl_driver(false, 0, 0);
	kdl_sb_ops(drv.get(), true);
	drv->ops.selftest_check = fz_check;
	drv->ops.selftest_run = fz_run;
	dl = kdl_alloc(drv.get(), "fzdlsb");
	if (!dl)
		abort();
	for (u32 i = 1; i <= 2; i++) {
		kdl_port *kp = kdl_port_make(drv.get(), kdl_phys_attrs(i));
		if (devlink_port_register_with_ops(dl, &kp->port, i, &kp->ops))
			abort();
	}
	for (auto &b : buffers)
		if (devlink_sb_register(dl, b.index, 4096, b.counts[0], b.counts[1], b.counts[2], b.counts[3]))
			abort();
	devlink_register(dl);
	user = nl_open(NETLINK_GENERIC);
	if (!user || nl_bind(user, 0, 0))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	u8 pick = in.u8();
	auto &c = commands[(pick & 0x7f) % (sizeof(commands) / sizeof(commands[0]))];
	u8 index = in.u8();
	std::string attrs = dl_handle("fzdlsb");
	if (index)
		attrs += nl_attr(DL_A_PORT_INDEX, nl_u32(index));
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	attrs.append((const char *)rest, len);
	u16 flags = NLM_F_IS_REQUEST | NLM_F_WANT_ACK | ((pick & 0x80) ? NLM_F_DUMP_REQ : 0);
	expected_reply = c.reply;
	checks = runs = checked_ok = 0;
	std::string bytes = nl_msg((u16)devlink_family.id, flags, 1, genl_hdr(c.cmd, 1) + attrs);
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, opts);
		genl_fuzz_read(user, (u16)devlink_family.id, 64, [](int err) { return err <= 0 && err > -4096; },
			       check_reply);
		check_calls();
		drv->sb_calls.clear();
		kdl_settle();
	}
	fuzz_check(runs <= checks, "%d runs after %d checks", runs, checks);
	fuzz_check(refcount_read(&dl->refcount) == 1, "the instance holds %u references", refcount_read(&dl->refcount));
	fuzz_check(devl_trylock(dl), "the instance left locked");
	devl_unlock(dl);
	return 0;
}
