// Protocol-16 request buffers from a user socket against the "devlink"
// family: every message's type is set to the family's id, so gets, dumps
// and the other commands, with any flags and attributes, meet the family
// policy and the split forms' policies, the step before a request (the
// handle's lookup, ports), the dump walk and reload with its action,
// limit and namespace attributes, the information command, parameter
// gets and sets (types, values, modes) and the resource tree's read and
// size requests. Three instances are registered on the platform bus:
// "fzdl0" reloads with both actions and limit 1 and has parameters of
// every type and mode and a two-level resource tree, "fzdl1" only
// re-initialises, "fzdl2" cannot reload and has a port at index 1.
// The first input byte sets the sender's acknowledgement options; the
// rest is sent as one buffer.
//
// Invariants: every buffer the sender reads is a whole chain of messages;
// every acknowledgement carries an error number in range; every reply is
// an instance message (command 3), a port message (7), a reload reply
// (37), a resource tree (36), a parameter (38) or an information message
// (51) that begins with the handle of a registered instance; a string
// parameter's value always keeps its NUL; after each input every
// instance is still registered in the initial namespace, unlocked and
// held only by its owner; nothing is leaked. The parameters and
// resources are registered anew after each input, so that every input
// starts from the same values.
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

/* The run-time values of fzdl0's parameters, by id. */
union devlink_param_value values[40];
int fz_get(struct devlink *, u32 id, struct devlink_param_ctx *ctx)
{
	ctx->val = values[id];
	return 0;
}
int fz_set(struct devlink *, u32 id, struct devlink_param_ctx *ctx)
{
	values[id] = ctx->val;
	return 0;
}
const u32 RT = BIT(DEVLINK_PARAM_CMODE_RUNTIME), DI = BIT(DEVLINK_PARAM_CMODE_DRIVERINIT),
	  PM = BIT(DEVLINK_PARAM_CMODE_PERMANENT);
const struct devlink_param params[] = {
	{ DEVLINK_PARAM_GENERIC_ID_MAX_MACS, "max_macs", true, DEVLINK_PARAM_TYPE_U32, DI, nullptr, nullptr, nullptr },
	{ DEVLINK_PARAM_GENERIC_ID_ENABLE_ROCE, "enable_roce", true, DEVLINK_PARAM_TYPE_BOOL, RT | PM, fz_get, fz_set,
	  nullptr },
	{ 20, "fz_u8", false, DEVLINK_PARAM_TYPE_U8, RT | DI, fz_get, fz_set, nullptr },
	{ 21, "fz_u16", false, DEVLINK_PARAM_TYPE_U16, PM, fz_get, fz_set, nullptr },
	{ 22, "fz_str", false, DEVLINK_PARAM_TYPE_STRING, RT, fz_get, fz_set, nullptr },
	{ 23, "fz_none", false, DEVLINK_PARAM_TYPE_U32, DI, nullptr, nullptr, nullptr },
};

u64 fz_occupancy(void *) { return 5; }

/* fzdl0's parameters and resources as every input finds them. */
void register_objects(struct devlink *dl)
{
	struct devlink_resource_size_params top = { 0, 1000, 10, 1 }, child = { 10, 500, 5, 1 };
	union devlink_param_value v = {};

	memset(values, 0, sizeof(values));
	if (devlink_params_register(dl, params, ARRAY_SIZE(params)) ||
	    devlink_resource_register(dl, "kvd", 1000, 1, 0, &top) ||
	    devlink_resource_register(dl, "linear", 400, 2, 1, &child) ||
	    devlink_resource_register(dl, "hash", 500, 3, 1, &child) ||
	    devlink_resource_register(dl, "single", 100, 4, 2, &child))
		abort();
	devlink_resource_occ_get_register(dl, 3, fz_occupancy, nullptr);
	v.vu32 = 64;
	devl_lock(dl);
	devl_param_driverinit_value_set(dl, DEVLINK_PARAM_GENERIC_ID_MAX_MACS, v);
	devl_unlock(dl);
}

void unregister_objects(struct devlink *dl)
{
	devlink_params_unregister(dl, params, ARRAY_SIZE(params));
	devlink_resources_unregister(dl);
}

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	// The eswitch request answers with its own command, the handle alone
	// for these drivers, which have no eswitch operations.
	fuzz_check(cmd == DL_CMD_NEW || cmd == DL_CMD_PORT_NEW || cmd == DL_CMD_RELOAD || cmd == DL_CMD_RESOURCE_DUMP ||
			   cmd == DL_CMD_PARAM_GET || cmd == DL_CMD_INFO_GET || cmd == DL_CMD_DPIPE_TABLES_GET ||
			   cmd == DL_CMD_DPIPE_HEADERS_GET || cmd == DL_CMD_DPIPE_ENTRIES_GET || cmd == DL_CMD_ESWITCH_GET,
		   "a reply of command %u", cmd);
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
	register_objects(instances[0]);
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
	fuzz_check(strnlen(values[22].vstr, sizeof(values[22].vstr)) < sizeof(values[22].vstr), "a string without its NUL");
	unregister_objects(instances[0]);
	register_objects(instances[0]);
	// The table's nodes go a grace period later: before the next input counts.
	kdl_settle();
	for (auto *dl : instances) {
		fuzz_check(devlink_test_registered(dl) && devlink_net(dl) == &init_net, "instance %u moved", dl->index);
		fuzz_check(refcount_read(&dl->refcount) == 1, "instance %u holds %u references", dl->index,
			   refcount_read(&dl->refcount));
		fuzz_check(devl_trylock(dl), "instance %u left locked", dl->index);
		devl_unlock(dl);
	}
	return 0;
}
