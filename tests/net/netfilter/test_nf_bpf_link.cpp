// Netfilter links through bpf(): attribute checks in order, the BPF-kind
// hook they register, defragmentation, one-time release, and what the
// links report.
#include "support/kbpf_attach.h"
#include "nf_env.h"
#include <net/netfilter/nf_bpf_link.h>
#include <zelvo/errno.h>

using namespace kprog;

namespace {

// The fixture's link() fills in a BPF_LINK_CREATE request, and the tests read the result back
// through hooks(), which counts the entries at one hook point of init_net. The counters and the
// settable result here serve a fake defragmentation module, so a test can compare enables with
// disables. SetUp zeroes them, and TearDown clears the global pointer that a test may have aimed
// at the fake. Where closing the descriptor is what releases a hook, settle() has to run before
// the count is read.
int defrag_enabled, defrag_disabled, defrag_result;
int defrag_enable(struct net_namespace *)
{
	// A failing call is counted too, so this is the number of attempts and not of successes.
	defrag_enabled++;
	return defrag_result;
}
void defrag_disable(struct net_namespace *) { defrag_disabled++; }
const struct nf_defrag_hook fake_defrag = {nullptr, defrag_enable, defrag_disable};

struct nf_bpf_link : bpf_attach_test {
	static void SetUpTestSuite()
	{
		bpf_prog_test::SetUpTestSuite();
		nf_test_boot();
	}
	void SetUp() override
	{
		bpf_attach_test::SetUp();
		defrag_enabled = defrag_disabled = defrag_result = 0;
	}
	void TearDown() override
	{
		nf_defrag_v4_hook = nullptr;
		bpf_attach_test::TearDown();
		rcu_test_end_grace_period();
	}
	// Each call loads a fresh program, so two calls give two descriptors. The 45 has to agree with
	// the attach type that link() puts in the request.
	int prog() { return (int)load(ret0(), 32, 45); }
	// Returns a link descriptor or a negative errno. The fifth argument is the netfilter part's
	// own flags and the sixth the link's general flags, so link(p, 2, 0, -399, 1) sets only
	// netfilter.flags.
	static long link(int p, u32 pf, u32 hook, s32 prio, u32 nf_flags = 0, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.link_create.prog_fd = (u32)p;
		a.link_create.attach_type = 45;
		a.link_create.flags = flags;
		a.link_create.netfilter.pf = pf;
		a.link_create.netfilter.hooknum = hook;
		a.link_create.netfilter.priority = prio;
		a.link_create.netfilter.flags = nf_flags;
		return bpf(BPF_LINK_CREATE, a);
	}
	static unsigned int hooks(u8 pf, unsigned int hook) { return nf_count(nf_hook_entries_of(&init_net, pf, hook)); }
};

TEST_F(nf_bpf_link, attribute_checks)
{
	int p = prog();
	ASSERT_GT(p, 0);
	// The case with family 7 and hook 9 is wrong in two ways at once, so its error shows which
	// check comes first. The others each break one rule.
	const struct {
		const char *what;
		u32 pf, hook;
		s32 prio;
		u32 nf_flags, flags;
		int want;
	} cases[] = {
		{"link flags", 2, 1, 0, 0, 1, -EINVAL},
		{"family 7", 7, 1, 0, 0, 0, -EAFNOSUPPORT},
		{"family checked before hook", 7, 9, 0, 0, 0, -EAFNOSUPPORT},
		{"hook 5", 2, 5, 0, 0, 0, -EPROTO},
		{"IPv6 hook 5", 10, 5, 0, 0, 0, -EPROTO},
		{"unknown netfilter flag", 2, 1, 0, 2, 0, -EOPNOTSUPP},
		{"smallest priority", 2, 1, (s32)0x80000000, 0, 0, -ERANGE},
		{"largest priority", 2, 1, 0x7fffffff, 0, 0, -ERANGE},
		{"defragmentation at -400", 2, 1, -400, 1, 0, -ERANGE},
	};
	for (const auto &c : cases)
		EXPECT_EQ(link(p, c.pf, c.hook, c.prio, c.nf_flags, c.flags), c.want) << c.what;
	EXPECT_EQ(hooks(2, 1), 0u) << "nothing registered";
	// Hook 4 is also the last number before the refused 5, so this link tests both upper bounds
	// from the accepted side.
	long l = link(p, 2, 4, 0x7ffffffe);
	ASSERT_GT(l, 0) << "next to the largest";
	EXPECT_EQ(hooks(2, 4), 1u);
	EXPECT_EQ(close_fd((int)l), 0);
	settle();
	EXPECT_EQ(hooks(2, 4), 0u);
}

TEST_F(nf_bpf_link, hook_runs_the_program_and_priorities_are_exclusive)
{
	// With two separate programs, the later -EBUSY for q is about the priority and not about
	// attaching one program twice.
	int p = prog(), q = prog();
	nf_probe probe{1, NF_VERDICT_ACCEPT};
	struct nf_hook_ops ordinary = nf_probe_ops(&probe, NFPROTO_IPV4, 1, -100);
	ASSERT_EQ(nf_register_net_hook(&init_net, &ordinary), 0);
	// The hook core keeps a program's place unambiguous: no priority already taken.
	EXPECT_EQ(link(p, 2, 1, -100), -EBUSY) << "beside an ordinary hook of the same priority";
	long l = link(p, 2, 1, -101);
	ASSERT_GT(l, 0);
	EXPECT_EQ(link(q, 2, 1, -101), -EBUSY) << "two programs at one priority";
	long l6 = link(q, 10, 1, -101);
	ASSERT_GT(l6, 0) << "another family's hook";
	struct nf_hook_entries *e = nf_hook_entries_of(&init_net, 2, 1);
	ASSERT_EQ(nf_count(e), 2u);
	int found = -1;
	// The entry is found by its function, so the test does not depend on the order in the array.
	// The count of 2 asserted above keeps the fixed bound within it.
	for (int i = 0; i < 2; i++)
		if (e->hooks[i].hook == nf_hook_run_bpf)
			found = i;
	ASSERT_GE(found, 0);
	EXPECT_EQ(e->hooks[found].priv, prog_of(p));
	struct sk_buff *skb = nf_test_skb();
	struct nf_hook_state st = {};
	EXPECT_EQ(e->hooks[found].hook(e->hooks[found].priv, skb, &st), 0u) << "the program's result";
	kfree_skb(skb);

	EXPECT_EQ(link_update((int)l, q), -EOPNOTSUPP);
	EXPECT_EQ(link_fdinfo_tail((int)l), "pf:\t2\thooknum:\t1\tprio:\t-101\n");
	struct bpf_link_info info = link_info((int)l);
	EXPECT_EQ((u32)info.type, (u32)BPF_LINK_TYPE_NETFILTER);
	EXPECT_EQ((u32)info.netfilter.pf, 2u);
	EXPECT_EQ((u32)info.netfilter.hooknum, 1u);
	EXPECT_EQ((s32)info.netfilter.priority, -101);
	EXPECT_EQ((u32)info.netfilter.flags, 0u) << "no defragmentation";

	// Detach twice: one unregistration.
	EXPECT_EQ(link_detach((int)l), 0);
	// Down from 2 without settle(): detaching unregisters the hook before it returns.
	EXPECT_EQ(hooks(2, 1), 1u);
	EXPECT_EQ(link_detach((int)l), 0);
	EXPECT_EQ(hooks(2, 1), 1u) << "the ordinary hook stays";
	// The link is already detached, so its release must not unregister a second time.
	EXPECT_EQ(close_fd((int)l), 0);
	EXPECT_EQ(close_fd((int)l6), 0);
	settle();
	EXPECT_EQ(hooks(2, 1), 1u);
	EXPECT_EQ(hooks(10, 1), 0u);
	// The ops live on this function's stack, so they must leave the hook core before the test
	// returns.
	nf_unregister_net_hook(&init_net, &ordinary);
}

TEST_F(nf_bpf_link, defragmentation)
{
	int p = prog();
	nf_defrag_v4_hook = &fake_defrag;
	long l = link(p, 2, 0, -399, 1);
	ASSERT_GT(l, 0) << "just after defragmentation";
	EXPECT_EQ(defrag_enabled, 1);
	EXPECT_EQ((u32)link_info((int)l).netfilter.flags, 1u);
	EXPECT_EQ(link_detach((int)l), 0);
	EXPECT_EQ(link_detach((int)l), 0);
	EXPECT_EQ(defrag_disabled, 1) << "disabled once";
	EXPECT_EQ(close_fd((int)l), 0);

	defrag_result = -EIO;
	EXPECT_EQ(link(p, 2, 0, -399, 1), -EIO) << "the module's refusal";
	EXPECT_EQ(hooks(2, 0), 0u);

	EXPECT_EQ(defrag_disabled, 1) << "a refused enable is not undone";

	// A hook failure undoes the defragmentation it enabled.
	defrag_result = 0;
	// The refused enable was counted as well, leaving 2 enables against 1 disable, so the balance
	// below needs a fresh start.
	defrag_enabled = defrag_disabled = 0;
	long first = link(p, 2, 0, 10, 1);
	ASSERT_GT(first, 0);
	EXPECT_EQ(link(prog(), 2, 0, 10, 1), -EBUSY);
	// If the second attempt enabled before it failed, it must also have disabled: 2 against 1.
	// Failing before the enable would give 1 against 0, which is equally balanced.
	EXPECT_EQ(defrag_enabled, defrag_disabled + 1) << "only the live link holds it";
	EXPECT_EQ(close_fd((int)first), 0);
	settle();
	EXPECT_EQ(defrag_enabled, defrag_disabled);
}

TEST_F(nf_bpf_link, context_needs_kernel_types)
{
	struct bpf_insn_access_aux info = {};
	for (int off : {0, 4})
		EXPECT_FALSE(netfilter_verifier_ops.is_valid_access(off, 4, BPF_READ, nullptr, &info)) << off;
	EXPECT_FALSE(netfilter_verifier_ops.is_valid_access(8, 4, BPF_READ, nullptr, &info));
	EXPECT_NE(netfilter_verifier_ops.get_func_proto, nullptr);
}

} // namespace
