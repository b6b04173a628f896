// The link kind "bridge": a create-or-change request's bridge attributes
// (the data of LA_LINKINFO) as the input gives them, validated with the
// kind's policy as the routing-netlink core does, then checked and
// applied to a fresh bridge with two ports.
//
// Input: the attributes, one after another.
// Invariants: the result is 0 or an error number; whatever was applied,
// the bridge still reports its attributes within the size it announces;
// the group address, when set, is one the bridge may use; after the
// bridge is deleted nothing is leaked.
#include "support/kbrnl.h"
#include "fuzz.h"

#include <net/netlink.h>
#include <uapi/if_bridge.h>
#include <uapi/if_link.h>

namespace {
const struct rtnl_link_ops *ops;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	kbrnl_boot();
	ops = rtnl_link_kind_find("bridge");
	if (!ops)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Bytes in(data, size);
	unsigned long before = kbrnl_live_objects();
	{
		kbrnl f = kbrnl_create();
		struct nlattr *tb[LA_MAX + 1] = {}, *attrs[BRA_MAX + 1];
		int err = __nla_parse(attrs, BRA_MAX, (struct nlattr *)in.data(), (int)size, ops->policy,
				      NL_VALIDATE_LIBERAL, nullptr);
		if (!err) {
			struct netlink_ext_ack extack = {};
			rtnl_lock();
			err = ops->validate(tb, attrs, &extack);
			if (!err)
				err = ops->changelink(f.br, tb, attrs, &extack);
			fuzz_check(err <= 0 && err > -4096, "changelink %d", err);

			struct net_bridge *br = (struct net_bridge *)netdev_priv(f.br);
			if (br_opt_get(br, BR_OPTION_GROUP_ADDR_SET))
				fuzz_check(br->group_addr[0] == 0x01 && br->group_addr[5] <= 0x0f &&
						   (br->group_addr[5] == 0 || br->group_addr[5] > 3),
					   "group address ends %#x", br->group_addr[5]);
			size_t want = ops->get_size(f.br);
			struct sk_buff *skb = alloc_skb(want + 64, GFP_KERNEL);
			fuzz_check(ops->fill_info(skb, f.br) == 0, "fill");
			fuzz_check(skb->len <= want, "filled %u of %zu", skb->len, want);
			kfree_skb(skb);
			rtnl_unlock();
		}
		kbrnl_destroy(f);
	}
	fuzz_check(kbrnl_live_objects() == before, "objects %lu -> %lu", before, kbrnl_live_objects());
	return 0;
}
