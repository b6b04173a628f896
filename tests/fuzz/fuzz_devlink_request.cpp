// Protocol-16 request buffers from a user socket against the "devlink"
// family: every message's type is set to the family's id, so gets, dumps
// and the other commands, with any flags and attributes, meet the family
// policy and the split forms' policies, the step before a request (the
// handle's lookup, ports), the dump walk and reload with its action,
// limit and namespace attributes. Three instances are registered on the
// platform bus: "fzdl0" reloads with both actions and limit 1, "fzdl1"
// only re-initialises, "fzdl2" cannot reload and has a port at index 1.
// The first input byte sets the sender's acknowledgement options; the
// rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range; every reply is
// an instance message (command 3), a port message (7) or a reload reply
// (37) that begins with
// the handle of a registered instance; after each input every instance is
// still registered in the initial namespace, unlocked and held only by
// its owner; nothing is leaked.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/kdevlink.h"

namespace {

struct socket *user;
std::unique_ptr<kdl_drv> drivers[3];
struct devlink *instances[3];
const char *names[3] = {"fzdl0", "fzdl1", "fzdl2"};
struct devlink_port port;

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	fuzz_check(cmd == DL_CMD_NEW || cmd == DL_CMD_PORT_NEW || cmd == DL_CMD_RELOAD, "a reply of command %u", cmd);
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(attrs.size() >= 2 && attrs[0].first == DL_A_BUS_NAME && attrs[1].first == DL_A_DEV_NAME,
		   "a reply without its handle");
	fuzz_check(attrs[0].second == std::string("platform") + '\0', "bus %s", attrs[0].second.c_str());
	bool known = false;
	for (auto *n : names)
		known |= attrs[1].second == std::string(n) + '\0';
	fuzz_check(known, "device %s", attrs[1].second.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (devlink_start())
		abort();
	drivers[0] = kdl_driver(true, BIT(1) | BIT(2), BIT(1));
	drivers[1] = kdl_driver(true, BIT(1), 0);
	drivers[2] = kdl_driver(false, 0, 0);
	for (int i = 0; i < 3; i++) {
		instances[i] = kdl_alloc(drivers[i].get(), names[i]);
		if (!instances[i])
			abort();
	}
	if (devlink_port_register_with_ops(instances[2], &port, 1, nullptr))
		abort();
	for (auto *dl : instances)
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
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (!len)
		return 0;
	std::string bytes((const char *)rest, len);
	genl_fuzz_retype(bytes, (u16)devlink_family.id);
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, opts);
		genl_fuzz_read(user, (u16)devlink_family.id, 64, [](int err) { return err <= 0 && err > -4096; },
			       check_reply);
		kdl_settle();
	}
	for (auto *dl : instances) {
		fuzz_check(devlink_test_registered(dl) && devlink_net(dl) == &init_net, "instance %u moved", dl->index);
		fuzz_check(refcount_read(&dl->refcount) == 1, "instance %u holds %u references", dl->index,
			   refcount_read(&dl->refcount));
		fuzz_check(devl_trylock(dl), "instance %u left locked", dl->index);
		devl_unlock(dl);
	}
	return 0;
}
