// Extended-match trees over a test kind ("equal to the mark"): what
// validation refuses (loops, counts, order, short simple matches, absent
// kinds), evaluation with relations, inversion and the stack's depth,
// and the dump of what was accepted.
#include <cstdarg>
#include <string>
#include <vector>

#include "ktest.h"
#include "tc_requests.h"
#include "tc_test_kinds.h"
#include <zelvo/err.h>
#include <zelvo/kmod.h>
#include <zelvo/sprintf.h>

namespace {
// Module names asked for; SetUp empties it before each test.
std::vector<std::string> requests;
}

// Records the name and registers nothing, so a kind absent before the request is still absent
// after it.
int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	requests.push_back(name);
	return 256;
}

namespace {

// One match of a tree under construction; data is what follows the match header.
struct em {
	u16 kind;
	u16 flags;
	std::string data;
};

std::string u32s(u32 v) { return std::string((const char *)&v, 4); }

// A tree attribute (type 1) with nmatches in its header and the matches as given (types 1.. unless overridden).
std::string tree(u16 nmatches, const std::vector<em> &ms, const std::vector<u16> &types = {})
{
	// nmatches is separate from the number of matches given, so a test can make the header
	// disagree with the list.
	struct tcf_ematch_tree_hdr h = {nmatches, 0};
	std::string list;
	for (size_t i = 0; i < ms.size(); i++) {
		struct tcf_ematch_hdr eh = {(u16)i, ms[i].kind, ms[i].flags, 0};
		list += nl_attr(types.empty() ? (u16)(i + 1) : types[i], std::string((const char *)&eh, 8) + ms[i].data);
	}
	return nl_attr(1 | NLA_F_NESTED, nl_attr(TCA_EMATCH_TREE_HDR, std::string((const char *)&h, 4)) +
						 nl_attr(TCA_EMATCH_TREE_LIST | NLA_F_NESTED, list));
}

// A simple match carries its 4-byte value in place of a pointer to data, and tequal_match compares
// that value with the mark.
em leaf(u32 mark, u16 flags = TCF_EM_REL_END) { return {1, (u16)(flags | TCF_EM_SIMPLE), u32s(mark)}; }
// first is the index, counted from 0, of the match where the inner sequence starts; it must lie
// after the container itself.
em container(u32 first, u16 flags = TCF_EM_REL_END) { return {TCF_EM_CONTAINER, flags, u32s(first)}; }

class tc_ematch : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(tcf_em_register(&tequal_ops), 0);
		}
		sched_test::SetUp();
		requests.clear();
		fd = add("te0");
		// Links up filter, chain, block and namespace, the way from tp to the namespace.
		block.net = &init_net;
		chain.block = &block;
		tp.chain = &chain;
	}
	int validate(const std::string &attr, struct tcf_ematch_tree *t)
	{
		// Copied into a member, since the parser wants a writable pointer and attr is const.
		buf = attr;
		rtnl_lock();
		int err = tcf_em_tree_validate(&tp, (struct nlattr *)buf.data(), t);
		rtnl_unlock();
		return err;
	}
	// Returns 1 for a match, 0 for a miss and -1 when the stack runs out. The null packet info is
	// fine here, as tequal_match does not use it.
	int match(struct tcf_ematch_tree *t, u32 mark)
	{
		struct sk_buff *skb = fake_skb(fd, mark);
		int r = tcf_em_tree_match(skb, t, nullptr);
		kfree_skb(skb);
		return r;
	}
	struct fake_netdev *fd;
	struct tcf_block block = {};
	struct tcf_chain chain = {};
	struct tcf_proto tp = {};
	std::string buf;
};

struct refusal {
	const char *what;
	std::string attr;
	int error;
};

TEST_F(tc_ematch, validation_refusals)
{
	// Indexes count from 0: with two matches the last is 1, so container(2) points past the end,
	// and container(0) at index 0 or 1 does not point forward, which would loop.
	const refusal cases[] = {
		{"container to itself", tree(2, {container(0), leaf(1)}), -EINVAL},
		{"container backwards", tree(2, {leaf(1, TCF_EM_REL_AND), container(0)}), -EINVAL},
		{"container past the end", tree(2, {container(2), leaf(1)}), -EINVAL},
		{"fewer matches than the header says", tree(3, {leaf(1, TCF_EM_REL_AND), leaf(2)}), -EINVAL},
		{"more matches than the header says", tree(1, {leaf(1, TCF_EM_REL_AND), leaf(2)}), -EINVAL},
		{"types out of order", tree(2, {leaf(1, TCF_EM_REL_AND), leaf(2)}, {2, 1}), -EINVAL},
		{"relation 3", tree(1, {leaf(1, 3)}), -EINVAL},
		{"simple match of 3 bytes", tree(1, {{1, TCF_EM_SIMPLE, std::string("\1\2\3", 3)}}), -EINVAL},
		{"short container", tree(2, {{TCF_EM_CONTAINER, 0, std::string("\1", 1)}, leaf(1)}), -EINVAL},
	};
	for (const refusal &c : cases) {
		SCOPED_TRACE(c.what);
		// Left uninitialised, so the checks below prove that a refusal clears the tree.
		struct tcf_ematch_tree t;
		EXPECT_EQ(validate(c.attr, &t), c.error);
		EXPECT_EQ(t.hdr.nmatches, 0);
		EXPECT_EQ(t.matches, nullptr);
	}
	// Nothing given: an empty tree, which matches.
	struct tcf_ematch_tree t;
	rtnl_lock();
	EXPECT_EQ(tcf_em_tree_validate(&tp, nullptr, &t), 0);
	rtnl_unlock();
	EXPECT_EQ(match(&t, 5), 1);
}

TEST_F(tc_ematch, absent_kind_asks_for_its_module)
{
	struct tcf_ematch_tree t;
	// Kind 9 has no ops. The loader is asked once and adds none, so the refusal stands.
	EXPECT_EQ(validate(tree(1, {{9, TCF_EM_SIMPLE, u32s(1)}}), &t), -ENOENT);
	EXPECT_EQ(requests, std::vector<std::string>{"ematch-kind-9"});
}

TEST_F(tc_ematch, relations_and_inversion)
{
	struct eval_case {
		const char *what;
		std::vector<em> ms;
		u32 mark;
		int result;
	};
	// A container's result is that of its inner sequence, and its own inversion and relation apply
	// afterwards. In the last case, mark 7 matches the sequence at index 2, then AND goes on to
	// the leaf at index 1, which also matches.
	const eval_case cases[] = {
		{"OR that matches ends with 1", {leaf(1, TCF_EM_REL_OR), leaf(2)}, 1, 1},
		{"OR that fails asks the next", {leaf(1, TCF_EM_REL_OR), leaf(2)}, 2, 1},
		{"AND that fails ends with 0", {leaf(1, TCF_EM_REL_AND), leaf(1)}, 2, 0},
		{"AND of both", {leaf(1, TCF_EM_REL_AND), leaf(1)}, 1, 1},
		{"inverted leaf", {leaf(1, TCF_EM_INVERT)}, 1, 0},
		{"container then its sequence", {container(1), leaf(3)}, 3, 1},
		{"inverted container", {container(1, TCF_EM_INVERT), leaf(3)}, 3, 0},
		{"inverted container of a miss", {container(1, TCF_EM_INVERT), leaf(3)}, 4, 1},
		{"container AND a leaf after it", {container(2, TCF_EM_REL_AND), leaf(7), leaf(7)}, 7, 1},
	};
	for (const eval_case &c : cases) {
		SCOPED_TRACE(c.what);
		struct tcf_ematch_tree t;
		ASSERT_EQ(validate(tree((u16)c.ms.size(), c.ms), &t), 0);
		EXPECT_EQ(match(&t, c.mark), c.result);
		tcf_em_tree_destroy(&t);
	}
}

TEST_F(tc_ematch, stack_depth)
{
	// Container i points at i + 1, so each needs a stack slot before the leaf is reached. 32 fit;
	// the 33rd does not, and matching gives -1 with a log line. Validation accepts both trees, as
	// the depth is checked while matching.
	for (int depth : {32, 33}) {
		SCOPED_TRACE(depth);
		std::vector<em> ms;
		for (int i = 0; i < depth; i++)
			ms.push_back(container((u32)i + 1));
		ms.push_back(leaf(1));
		struct tcf_ematch_tree t;
		ASSERT_EQ(validate(tree((u16)ms.size(), ms), &t), 0);
		KlogCapture log;
		EXPECT_EQ(match(&t, 1), depth == 32 ? 1 : -1);
		EXPECT_EQ(log.contains("tc ematch: local stack overflow, increase NET_EMATCH_STACK"), depth == 33);
		tcf_em_tree_destroy(&t);
	}
}

TEST_F(tc_ematch, dump_gives_back_what_was_accepted)
{
	std::string in = tree(2, {container(1), leaf(0x01020304)});
	struct tcf_ematch_tree t;
	ASSERT_EQ(validate(in, &t), 0);
	// The value was written in host byte order and is read back unchanged.
	EXPECT_EQ(t.matches[1].data, 0x01020304u);
	struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
	ASSERT_EQ(tcf_em_tree_dump(skb, &t, 1), 0);
	std::string out((const char *)skb->data, skb->len);
	// The nest flag is the writer's own.
	std::string expect = in;
	EXPECT_EQ(out.size(), expect.size());
	// Leaves out the outer attribute's 4-byte header, where the nest flag may differ; the size
	// check above covers its length.
	EXPECT_EQ(out.substr(4), expect.substr(4));
	kfree_skb(skb);
	tcf_em_tree_destroy(&t);
	// SetUp has already registered this kind, so a second attempt is refused. Kind 2 is free, but
	// has no match function.
	EXPECT_EQ(tcf_em_register(&tequal_ops), -EEXIST);
	struct tcf_ematch_ops no_match = {.kind = 2};
	EXPECT_EQ(tcf_em_register(&no_match), -EINVAL);
}

} // namespace
