// Local segment behaviours from random attributes: the input is the
// payload of the route's nested encapsulation attribute (type 7).
//
// Invariants: the answer is 0 or one of the configuration errors; a built
// state dumps within the size it announces, the dump builds a state that
// compares equal, and both are released without leaks.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/krtnl.h"
#include <net/seg6.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/netlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	ktest_skb_boot();
	return 0;
}

static std::string nested(const void *payload, size_t n)
{
	std::string nest(4, '\0');
	nest.append((const char *)payload, n);
	u16 len = (u16)nest.size();
	memcpy(&nest[0], &len, 2);
	nest.resize((nest.size() + 3) & ~3u, '\0');
	return nest;
}

static int build(const std::string &nest, struct lwtunnel_state **ts)
{
	struct netlink_ext_ack extack = {};
	return seg6_local_build_state(&init_net, (struct nlattr *)nest.data(), 10, nullptr, ts, &extack);
}

static void release(struct lwtunnel_state *ts)
{
	seg6_local_destroy_state(ts);
	kfree(ts);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::NoLeaks no_leaks;
	struct lwtunnel_state *ts = nullptr;
	int err = build(nested(data, size), &ts);
	fuzz_check(err == 0 || err == -EINVAL || err == -EOPNOTSUPP || err == -ENOMEM || err == -EBADF ||
			   err == -ENODEV || err == -EPERM || err == -ERANGE,
		   "error %d", err);
	if (err)
		return 0;
	fuzz_check(ts->type == LWTUNNEL_ENCAP_SEG6_LOCAL && ts->flags == LWTUNNEL_STATE_INPUT_REDIRECT);
	struct sk_buff *msg = alloc_skb(16384, GFP_KERNEL);
	fuzz_check(seg6_local_fill_encap(msg, ts) == 0);
	fuzz_check((int)msg->len <= seg6_local_encap_size(ts), "dumped %u, announced %d", msg->len,
		   seg6_local_encap_size(ts));
	struct lwtunnel_state *again = nullptr;
	fuzz_check(build(nested(msg->data, msg->len), &again) == 0, "the dump does not build");
	fuzz_check(seg6_local_cmp_encap(ts, again) == 0, "the dump builds another state");
	kfree_skb(msg);
	release(again);
	release(ts);
	return 0;
}
