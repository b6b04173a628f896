// Extended-match trees from a classifier's attribute, with the test kind
// "equal to the mark" (kind 1) registered: whatever validation accepts is
// matched against packets, dumped, and the dump validated again.
//
// Invariants: a refusal is -EINVAL, -ENOENT, -ERANGE or -ENOBUFS and
// leaves an empty tree; an accepted tree matches with 0, 1 or -1 (too
// deep), dumps whole, and its dump is accepted as a tree of the same size
// that matches alike; nothing is leaked.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/fake_netdev.h"
#include "../net/sched/tc_test_kinds.h"
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <zelvo/kmod.h>
#include <zelvo/rtnetlink.h>

int __request_module(bool, const char *, ...) { return 256; }

namespace {
struct fake_netdev *fd;
struct tcf_block block;
struct tcf_chain chain;
struct tcf_proto tp;
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	fake_netdev_boot();
	if (tcf_em_register(&tequal_ops))
		abort();
	fd = fake_netdev_create("fze0");
	if (!fd)
		abort();
	block.net = &init_net;
	chain.block = &block;
	tp.chain = &chain;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 0xFFFF - NLA_HDRLEN)
		return 0;
	fuzz::Bytes attr(nullptr, NLA_HDRLEN + size);
	struct nlattr *nla = (struct nlattr *)attr.data();
	nla->nla_type = 1 | NLA_F_NESTED;
	nla->nla_len = (u16)(NLA_HDRLEN + size);
	if (size)
		memcpy(attr.data() + NLA_HDRLEN, data, size);

	fuzz::NoLeaks no_leaks;
	struct tcf_ematch_tree t;
	rtnl_lock();
	int err = tcf_em_tree_validate(&tp, nla, &t);
	rtnl_unlock();
	if (err) {
		fuzz_check(err == -EINVAL || err == -ENOENT || err == -ERANGE || err == -ENOBUFS, "%d", err);
		fuzz_check(t.hdr.nmatches == 0 && !t.matches);
		return 0;
	}
	int results[3];
	for (u32 mark = 0; mark < 3; mark++) {
		struct sk_buff *skb = fake_skb(fd, mark);
		results[mark] = tcf_em_tree_match(skb, &t, nullptr);
		kfree_skb(skb);
		fuzz_check(results[mark] >= -1 && results[mark] <= 1, "%d", results[mark]);
	}
	struct sk_buff *out = alloc_skb(NLA_HDRLEN + 2 * size + 64 + t.hdr.nmatches * 16, GFP_KERNEL);
	fuzz_check(out);
	fuzz_check(tcf_em_tree_dump(out, &t, 1) == 0);
	struct tcf_ematch_tree again;
	rtnl_lock();
	err = tcf_em_tree_validate(&tp, (struct nlattr *)out->data, &again);
	rtnl_unlock();
	fuzz_check(err == 0, "the dump is refused: %d", err);
	fuzz_check(again.hdr.nmatches == t.hdr.nmatches);
	for (u32 mark = 0; mark < 3; mark++) {
		struct sk_buff *skb = fake_skb(fd, mark);
		fuzz_check(tcf_em_tree_match(skb, &again, nullptr) == results[mark]);
		kfree_skb(skb);
	}
	kfree_skb(out);
	tcf_em_tree_destroy(&again);
	tcf_em_tree_destroy(&t);
	return 0;
}
