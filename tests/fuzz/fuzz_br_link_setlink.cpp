// Family-7 set-link and delete-link requests from the input on a fresh
// bridge with two ports: the port attributes (nested or the old state
// byte) and VLAN lists go through the bridge's own parsing.
//
// Input: a control byte (bits 0-1: the bridge, port 0 or port 1; bit 2:
// delete-link), then the attributes after the link header.
// Invariants: the result is 0 or an error number; the ports' flags keep
// MAB only together with locked and learning; every VLAN a port has is a
// valid id; the notification of each port fits its size estimate (a
// warning would abort); nothing is leaked.
#include "support/kbrnl.h"
#include "fuzz.h"

#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/if_link.h>
#include <uapi/rtnetlink.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kbrnl_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size || size > 4096)
		return 0;
	u8 ctl = data[0];
	size_t len = NLMSG_HDRLEN + sizeof(struct ifinfomsg) + (size - 1);
	fuzz::Bytes msg(nullptr, len);
	struct nlmsghdr *nlh = (struct nlmsghdr *)msg.data();
	memset(msg.data(), 0, NLMSG_HDRLEN + sizeof(struct ifinfomsg));
	nlh->nlmsg_len = (u32)len;
	nlh->nlmsg_type = (ctl & 4) ? RTM_LINK_DEL : RTM_SETLINK;
	memcpy(msg.data() + NLMSG_HDRLEN + sizeof(struct ifinfomsg), data + 1, size - 1);

	unsigned long before = kbrnl_live_objects();
	{
		kbrnl f = kbrnl_create();
		struct net_device *targets[3] = {f.br, f.ports[0], f.ports[1]};
		struct net_device *dev = targets[(ctl & 3) % 3];
		struct netlink_ext_ack extack = {};
		rtnl_lock();
		int err = (ctl & 4) ? br_link_dellink(dev, nlh, 0) : br_link_setlink(dev, nlh, 0, &extack);
		fuzz_check(err <= 0 && err > -4096, "request %d", err);
		for (auto *pd : f.ports) {
			struct net_bridge_port *p = br_port_get_rtnl(pd);
			fuzz_check(!(p->flags & BR_PORT_MAB) || ((p->flags & BR_PORT_LOCKED) && (p->flags & BR_LEARNING)),
				   "flags %#lx", p->flags);
			struct net_bridge_vlan *v;
			if (p->vlgrp)
				list_for_each_entry(v, &p->vlgrp->sorted_list, list_node)
					fuzz_check(v->vid >= 1 && v->vid < 4095, "vid %u", v->vid);
			br_link_notify(RTM_LINK_NEW, p->br, p);
		}
		rtnl_unlock();
		kbrnl_destroy(f);
	}
	fuzz_check(kbrnl_live_objects() == before, "objects %lu -> %lu", before, kbrnl_live_objects());
	return 0;
}
