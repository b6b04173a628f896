// FDB add requests on a fresh bridge with two ports (port 0 has VLANs 1
// and 10): state, flags, request flags, VLAN and target from the input,
// the attributes validated as the neighbour messages' parser does.
//
// Input: state (2 bytes), ndm flags, a control byte (bits 0-1: the
// bridge, port 0 or port 1; bit 2: create; bit 3: exclusive; bits 4-5:
// VLAN 0, 1, 10 or the next two bytes as a raw id), then the attributes.
// Invariants: the result is 0 or an error number; no entry is left with
// the locked flag, and none is sticky and local at once; after the
// bridge is deleted nothing is leaked.
#include "support/kbrnl.h"
#include "fuzz.h"

#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/neighbour.h>
#include <uapi/netlink_numbers.h>

namespace {
struct neigh_policy {
	struct nla_policy p[NA_MAX + 1];
};
constexpr neigh_policy make_policy()
{
	neigh_policy t = {};
	t.p[NA_LLADDR] = nla_pol(NLA_BINARY, 32);
	t.p[NA_VLAN] = nla_pol(NLA_U16);
	t.p[NA_IFINDEX] = nla_pol(NLA_U32);
	t.p[NA_FDB_EXT_ATTRS] = nla_pol(NLA_NESTED);
	t.p[NA_FLAGS_EXT] = nla_pol(NLA_U32);
	t.p[NA_STATE_MASK] = nla_pol(NLA_U16);
	t.p[NA_FLAGS_MASK] = nla_pol(NLA_U8);
	return t;
}
constexpr neigh_policy policy = make_policy();
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kbrnl_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4 || size > 4096)
		return 0;
	struct neigh_msghdr ndm = {};
	ndm.ndm_family = RTNL_FAMILY_BRIDGE;
	memcpy(&ndm.ndm_state, data, 2);
	ndm.ndm_flags = data[2];
	u8 ctl = data[3];
	size_t off = 4;
	u16 vid = 0;
	switch ((ctl >> 4) & 3) {
	case 1:
		vid = 1;
		break;
	case 2:
		vid = 10;
		break;
	case 3:
		if (size >= off + 2) {
			memcpy(&vid, data + off, 2);
			vid &= 0xfff;
			off += 2;
		}
		break;
	}
	u16 nlflags = ((ctl & 4) ? NLM_F_CREATE : 0) | ((ctl & 8) ? NLM_F_EXCL : 0);
	fuzz::Bytes attrs(data + off, size - off);
	const u8 addr[6] = {0x02, 0, 0, 0, 0x7b, data[2]};

	unsigned long before = kbrnl_live_objects();
	{
		kbrnl f = kbrnl_create();
		struct nlattr *tb[NA_MAX + 1];
		bool changed = false;
		rtnl_lock();
		if (br_vlan_port_add(br_port_get_rtnl(f.ports[0]), 10, 0, &changed, nullptr))
			abort();
		br_port_get_rtnl(f.ports[0])->state = BR_STATE_FORWARDING;
		int err = __nla_parse(tb, NA_MAX, (struct nlattr *)attrs.data(), (int)attrs.len, policy.p,
				      NL_VALIDATE_LIBERAL, nullptr);
		if (!err) {
			struct net_device *targets[3] = {f.br, f.ports[0], f.ports[1]};
			struct netlink_ext_ack extack = {};
			err = br_fdb_netlink_add(&ndm, tb, targets[(ctl & 3) % 3], addr, vid, nlflags, &extack);
			fuzz_check(err <= 0 && err > -4096, "add %d", err);
			struct net_bridge *br = (struct net_bridge *)netdev_priv(f.br);
			struct net_bridge_fdb_entry *e;
			hlist_for_each_entry(e, &br->fdb_entries, list_node) {
				fuzz_check(!test_bit(BR_FDB_FLAG_LOCKED, &e->flags), "locked entry");
				fuzz_check(!(test_bit(BR_FDB_FLAG_STICKY, &e->flags) && test_bit(BR_FDB_FLAG_LOCAL, &e->flags)),
					   "sticky and local");
			}
		}
		rtnl_unlock();
		kbrnl_destroy(f);
	}
	fuzz_check(kbrnl_live_objects() == before, "objects %lu -> %lu", before, kbrnl_live_objects());
	return 0;
}
