// Multicast-database add and delete requests on a fresh running bridge
// with two ports (port 0 has VLANs 1 and 10 under VLAN filtering when the
// input asks), as the routing-netlink core hands them over.
//
// Input: a control byte (bits 0-1: entry on the bridge, port 0 or port 1;
// bit 2: replace; bit 3: IGMPv3 and MLDv2; bit 4: VLAN filtering; bit 5:
// delete after adding; bit 6: a second add), the 28-byte entry record,
// then the entry attributes (the payload of MDBA_SET_ENTRY_ATTRS).
// Invariants: results are 0 or error numbers; a refusal never leaves a
// partial port group without its database entry; after the bridge is
// deleted nothing is leaked.
#include "support/kbrnl.h"
#include "fuzz.h"

#include <net/br_admin.h>
#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/netlink_numbers.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kbrnl_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 + sizeof(struct br_mdb_entry) || size > 4096)
		return 0;
	u8 ctl = data[0];
	struct br_mdb_entry e;
	memcpy(&e, data + 1, sizeof(e));
	size_t off = 1 + sizeof(e);
	fuzz::Bytes ent(nullptr, NLA_HDRLEN + sizeof(e));
	auto *ea = (struct nlattr *)ent.data();
	ea->nla_len = (u16)(NLA_HDRLEN + sizeof(e));
	ea->nla_type = MDBA_SET_ENTRY;
	fuzz::Bytes at(nullptr, NLA_HDRLEN + (size - off));
	auto *aa = (struct nlattr *)at.data();
	aa->nla_len = (u16)(NLA_HDRLEN + (size - off));
	aa->nla_type = MDBA_SET_ENTRY_ATTRS | NLA_F_NESTED;
	memcpy(at.data() + NLA_HDRLEN, data + off, size - off);

	unsigned long before = kbrnl_live_objects();
	{
		kbrnl f = kbrnl_create();
		struct net_bridge *br = (struct net_bridge *)netdev_priv(f.br);
		rtnl_lock();
		if (dev_open(f.br, nullptr))
			abort();
		if (ctl & 0x10) {
			bool changed = false;
			if (br_vlan_filtering_set(br, 1, nullptr) ||
			    br_vlan_port_add(br_port_get_rtnl(f.ports[0]), 10, 0, &changed, nullptr))
				abort();
		}
		rtnl_unlock();
		if (ctl & 0x08) {
			br_multicast_set_igmp_version(br, 3);
			br_multicast_set_mld_version(br, 2);
		}
		struct net_device *targets[3] = {f.br, f.ports[0], f.ports[1]};
		e.ifindex = (u32)targets[(ctl & 3) % 3]->ifindex;
		memcpy(ent.data() + NLA_HDRLEN, &e, sizeof(e));
		struct nlattr *tb[MDBA_SET_ENTRY_MAX + 1] = {};
		tb[MDBA_SET_ENTRY] = ea;
		if (size > off)
			tb[MDBA_SET_ENTRY_ATTRS] = aa;
		struct netlink_ext_ack extack = {};
		rtnl_lock();
		if (!rtnl_validate_mdb_entry(ea, &extack)) {
			u16 flags = (ctl & 4) ? NLM_F_REPLACE : 0;
			int err = br_mdb_add(f.br, tb, flags, &extack);
			fuzz_check(err <= 0 && err > -4096, "add %d", err);
			if (ctl & 0x40) {
				err = br_mdb_add(f.br, tb, flags, &extack);
				fuzz_check(err <= 0 && err > -4096, "second add %d", err);
			}
			if (ctl & 0x20) {
				err = br_mdb_del(f.br, tb, &extack);
				fuzz_check(err <= 0 && err > -4096, "del %d", err);
			}
			// Every linked port group belongs to an entry that is in the table.
			struct net_bridge_mdb_entry *mp;
			hlist_for_each_entry(mp, &br->mdb_list, mdb_node) {
				fuzz_check(br_mdb_ip_get(br, &mp->addr) == mp, "entry not in the table");
				for (struct net_bridge_port_group *p = mp->ports; p; p = p->next)
					fuzz_check(!hlist_unhashed(&p->mglist), "port group unlinked from its port");
			}
		}
		rtnl_unlock();
		kbrnl_destroy(f);
	}
	fuzz_check(kbrnl_live_objects() == before, "objects %lu -> %lu", before, kbrnl_live_objects());
	return 0;
}
