// Set-port, split and rate requests of the "devlink" family from a user
// socket, with any attributes after the handle: port types and the port
// function nest (address, state, capabilities) against a driver that has
// every slot, and rate parameters, parents and node names against a tree
// of two leaves and a node. The instance "fzdlp" has an Ethernet VF port
// 1 and a physical splittable port 2 with 4 lanes, each with a leaf, and
// the node "base"; leaf 1 hangs below it.
//
// Input: byte 0 the acknowledgement options, byte 1 picks the command
// (set port, split, rate set, new, delete, get), byte 2 the port index
// attribute (0: none), the rest follows the handle as attributes.
//
// Invariants: every acknowledgement carries an error number in range;
// every reply is a port or rate message of the instance; after each input
// every node counts 1 plus its children, no object is its own ancestor,
// the ports keep types 0 to 3, and the instance is unlocked and held only
// by its owner; nodes made by the input are torn down and the tree is put
// back, leaking nothing.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "genl_env.h"
#include "support/kdevlink.h"

namespace {

struct socket *user;
std::unique_ptr<kdl_drv> drv;
struct devlink *dl;
kdl_port *ports[2];

const u8 commands[] = { DL_CMD_PORT_SET, DL_CMD_PORT_SPLIT, DL_CMD_RATE_SET,
			DL_CMD_RATE_NEW, DL_CMD_RATE_DEL, DL_CMD_RATE_GET };

/* The node "base" with leaf 1 below it. */
void build_tree()
{
	devl_lock(dl);
	struct devlink_rate *base = devl_rate_node_create(dl, nullptr, "base", nullptr);
	if (IS_ERR(base))
		abort();
	if (ports[0]->port.devlink_rate->parent != base) {
		ports[0]->port.devlink_rate->parent = base;
		refcount_inc(&base->refcnt);
	}
	devl_unlock(dl);
}

void check_reply(const std::string &m)
{
	u8 cmd = (u8)m[16];
	fuzz_check(cmd == DL_CMD_PORT_NEW || cmd == DL_CMD_RATE_NEW, "a reply of command %u", cmd);
	auto attrs = nl_attrs(genl_payload(m));
	fuzz_check(attrs.size() >= 2 && attrs[1].second == std::string("fzdlp") + '\0', "a reply without the handle");
}

void check_tree()
{
	struct devlink_rate *r, *c;
	list_for_each_entry(r, &dl->rate_list, list) {
		int depth = 0;
		for (struct devlink_rate *up = r->parent; up; up = up->parent) {
			fuzz_check(up != r && ++depth < 64, "a rate object below itself");
			fuzz_check(up->type == DEVLINK_RATE_TYPE_NODE, "a leaf as parent");
		}
		if (r->type != DEVLINK_RATE_TYPE_NODE)
			continue;
		unsigned int children = 0;
		list_for_each_entry(c, &dl->rate_list, list)
			children += c->parent == r;
		fuzz_check(refcount_read(&r->refcnt) == 1 + children, "node %s counts %u for %u children", r->name,
			   refcount_read(&r->refcnt), children);
	}
	for (auto *kp : ports)
		fuzz_check(kp->port.type <= DEVLINK_PORT_TYPE_IB, "port type %u", kp->port.type);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kgenl_boot();
	host_user_reset();
	if (devlink_start())
		abort();
	drv = kdl_driver(false, 0, 0);
	kdl_rate_ops(drv.get());
	dl = kdl_alloc(drv.get(), "fzdlp");
	if (!dl)
		abort();
	struct devlink_port_attrs vf = {};
	vf.flavour = DEVLINK_PORT_FLAVOUR_PCI_VF;
	vf.pci_vf.vf = 3;
	struct devlink_port_attrs phys = kdl_phys_attrs(2);
	phys.splittable = 1;
	phys.lanes = 4;
	ports[0] = kdl_port_make(drv.get(), vf);
	ports[1] = kdl_port_make(drv.get(), phys);
	ports[0]->hw_addr = std::string("\x02\x00\x00\x00\x00\x01", 6);
	devl_lock(dl);
	for (u32 i = 0; i < 2; i++) {
		if (devl_port_register_with_ops(dl, &ports[i]->port, i + 1, &ports[i]->ops) ||
		    devl_rate_leaf_create(&ports[i]->port, ports[i], nullptr))
			abort();
	}
	devl_unlock(dl);
	ports[0]->port.type = DEVLINK_PORT_TYPE_ETH;
	build_tree();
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
	u8 cmd = commands[in.u8() % (sizeof(commands) / sizeof(commands[0]))];
	u8 index = in.u8();
	std::string attrs = dl_handle("fzdlp");
	if (index)
		attrs += nl_attr(DL_A_PORT_INDEX, nl_u32(index));
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	attrs.append((const char *)rest, len);
	std::string bytes = nl_msg((u16)devlink_family.id, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, genl_hdr(cmd, 1) + attrs);
	{
		fuzz::NoLeaks no_leaks;
		genl_fuzz_send(user, bytes, opts);
		genl_fuzz_read(user, (u16)devlink_family.id, 16, [](int err) { return err <= 0 && err > -4096; },
			       check_reply);
		check_tree();
		// Back to the starting tree: the input's nodes go, "base" is made again.
		devl_lock(dl);
		devl_rate_nodes_destroy(dl);
		devl_unlock(dl);
		build_tree();
		for (auto *kp : ports)
			kp->calls.clear();
		kdl_settle();
	}
	ports[0]->port.type = DEVLINK_PORT_TYPE_ETH;
	ports[1]->port.type = DEVLINK_PORT_TYPE_NOTSET;
	fuzz_check(refcount_read(&dl->refcount) == 1, "the instance holds %u references", refcount_read(&dl->refcount));
	fuzz_check(devl_trylock(dl), "the instance left locked");
	devl_unlock(dl);
	return 0;
}
