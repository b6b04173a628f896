// Trap, trap group and policer requests of the "devlink" family from a
// user socket, with any attributes after the handle, through the
// family's policy. The instance "fzdlt" has the test driver's tables:
// policers 1 and 2, the groups "l2_drops" (on policer 1), "stp" and
// "kdl_misc" (on policer 2), and a drop, an exception, a control and a
// driver trap.
//
// Input: byte 0 the acknowledgement options, byte 1 picks the command
// (the three gets, their dumps and the three sets), byte 2 the driver:
// bit 0 drops the group action slot, bit 1 the group set slot, bit 2
// makes the action slots refuse, bit 3 the group and policer set slots;
// the rest follows the handle as attributes.
//
// Invariants: every acknowledgement carries an error number in range;
// every reply is a trap, group or policer message of the instance; a
// trap that is not a drop trap keeps its action, every action is 0 to 2,
// every policer stays within its limits and every bound policer is one
// of the instance's; after each input the tables are put back, leaking
// nothing, and the instance is unlocked and held only by its owner.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/kdevlink.h"

namespace {

struct socket *user;
std::unique_ptr<kdl_drv> drv;
struct devlink *dl;

const struct {
	u8 cmd;
	bool dump;
} commands[] = {
	{ DL_CMD_TRAP_GET, false },	    { DL_CMD_TRAP_GET, true },		{ DL_CMD_TRAP_GROUP_GET, false },
	{ DL_CMD_TRAP_GROUP_GET, true },    { DL_CMD_TRAP_POLICER_GET, false }, { DL_CMD_TRAP_POLICER_GET, true },
	{ DL_CMD_TRAP_SET, false },	    { DL_CMD_TRAP_GROUP_SET, false },	{ DL_CMD_TRAP_POLICER_SET, false },
};

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	fuzz_check(cmd == DL_CMD_TRAP_NEW || cmd == DL_CMD_TRAP_GROUP_NEW || cmd == DL_CMD_TRAP_POLICER_NEW,
		   "a reply of command %u", cmd);
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(attrs.size() >= 2 && attrs[1].second == std::string("fzdlt") + '\0', "a reply without the handle");
}

void check_state()
{
	struct devlink_trap_item *t;
	struct devlink_trap_group_item *g;
	struct devlink_trap_policer_item *p;

	list_for_each_entry(t, &dl->trap_list, list) {
		fuzz_check(t->action <= DEVLINK_TRAP_ACTION_MIRROR, "trap %s action %u", t->trap->name, t->action);
		fuzz_check(t->trap->type == DEVLINK_TRAP_TYPE_DROP || t->action == t->trap->init_action,
			   "non-drop trap %s changed its action", t->trap->name);
	}
	list_for_each_entry(p, &dl->trap_policer_list, list)
		fuzz_check(p->rate >= p->policer->min_rate && p->rate <= p->policer->max_rate &&
				   p->burst >= p->policer->min_burst && p->burst <= p->policer->max_burst,
			   "policer %u out of its limits", p->policer->id);
	list_for_each_entry(g, &dl->trap_group_list, list) {
		bool found = !g->policer_item;
		list_for_each_entry(p, &dl->trap_policer_list, list)
			found |= p == g->policer_item;
		fuzz_check(found, "group %s bound to a policer the instance does not have", g->group->name);
	}
}

/* The tables as registered. */
void restore()
{
	struct devlink_trap_item *t;
	struct devlink_trap_group_item *g;
	struct devlink_trap_policer_item *p;

	list_for_each_entry(t, &dl->trap_list, list)
		t->action = t->trap->init_action;
	list_for_each_entry(p, &dl->trap_policer_list, list) {
		p->rate = p->policer->init_rate;
		p->burst = p->policer->init_burst;
	}
	list_for_each_entry(g, &dl->trap_group_list, list) {
		g->policer_item = nullptr;
		list_for_each_entry(p, &dl->trap_policer_list, list)
			if (p->policer->id == g->group->init_policer_id)
				g->policer_item = p;
	}
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (devlink_start())
		abort();
	drv = kdl_driver(false, 0, 0);
	kdl_trap_ops(drv.get());
	dl = kdl_alloc(drv.get(), "fzdlt");
	if (!dl || kdl_traps_register(dl))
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
	auto c = commands[in.u8() % (sizeof(commands) / sizeof(commands[0]))];
	u8 driver = in.u8();
	kdl_trap_ops(drv.get(), !(driver & 1), !(driver & 2));
	drv->trap_action_result = drv->group_action_result = driver & 4 ? -EIO : 0;
	drv->group_set_result = drv->policer_set_result = driver & 8 ? -EBUSY : 0;
	std::string attrs = dl_handle("fzdlt");
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	attrs.append((const char *)rest, len);
	u16 flags = NLM_F_IS_REQUEST | NLM_F_WANT_ACK | (c.dump ? NLM_F_DUMP_REQ : 0);
	std::string bytes = nl_msg((u16)devlink_family.id, flags, 1, genl_hdr(c.cmd, 1) + attrs);
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, opts);
		genl_fuzz_read(user, (u16)devlink_family.id, 16, [](int err) { return err <= 0 && err > -4096; },
			       check_reply);
		check_state();
		restore();
		drv->trap_calls.clear();
		kdl_settle();
	}
	fuzz_check(refcount_read(&dl->refcount) == 1, "the instance holds %u references", refcount_read(&dl->refcount));
	fuzz_check(devl_trylock(dl), "the instance left locked");
	devl_unlock(dl);
	return 0;
}
