// Actions over the test kinds: the kind registry and index spaces with
// reservation, binding and strict release; the action list run as a
// table; and the action requests with flush and dump over a routing socket.
#include <cstdarg>
#include <string>
#include <vector>

#include "ktest.h"
#include "tc_requests.h"
#include "tc_test_actions.h"
#include "support/kcred.h"
#include <net/act_api.h>
#include <net/net_namespace.h>
#include <uapi/netlink.h>
#include <zelvo/err.h>
#include <zelvo/kmod.h>
#include <zelvo/skbuff.h>
#include <zelvo/sprintf.h>

namespace {
// Names passed to __request_module, in the order asked. SetUp empties the list, so a test sees
// just the requests it caused itself.
std::vector<std::string> module_requests;

// A kind that only exists once its module was asked for.
struct tc_action_ops tlater_ops;
// Hands tlater_ops to the shared init of the verdict kind, so that the work is done for this kind
// and not for tverd.
int tlater_init(struct net_namespace *net, struct nlattr *nla, struct nlattr *est, struct tc_action **a,
		struct tcf_proto *tp, u32 flags, struct netlink_ext_ack *extack)
{
	return tverd_init_in(&tlater_ops, net, nla, est, a, tp, flags, extack);
}
// Registration stores the per-namespace id through .id into tlater_ops.net_id, and both lambdas
// pass the same ops on, so ops and pernet operations have to be registered as a pair.
struct pernet_operations tlater_net_ops = {
	.init = [](struct net_namespace *net) { return tverd_net_init_in(&tlater_ops, net); },
	.exit = [](struct net_namespace *net) { tverd_net_exit_in(&tlater_ops, net); },
	.id = &tlater_ops.net_id,
	.size = sizeof(struct tc_action_net),
};
} // namespace

// Replaces the module loader for this test binary: it records the formatted name, cut to 63
// characters, and registers a kind just for "act_tlater". The return value is 256 whether or not a
// kind appeared, so a caller learns the outcome by looking the kind up again.
int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	module_requests.push_back(name);
	if (!strcmp(name, "act_tlater")) {
		// The ops are filled in here and not at their definition, so the kind cannot be found
		// earlier. The assignment also clears net_id, so it has to come before the registration
		// that sets it.
		tlater_ops = {.kind = "tlater", .id = 1003, .size = sizeof(struct tverd), .act = tverd_act,
			      .dump = tverd_dump, .init = tlater_init};
		EXPECT_EQ(tcf_register_action(&tlater_ops, &tlater_net_ops), 0);
	}
	return 256;
}

namespace {

// Keeps the terminating NUL: cstr("tverd") is 6 bytes. Kind names are sent in this form and come
// back in it, so the same helper builds requests and expected values.
std::string cstr(const char *s) { return std::string(s, strlen(s) + 1); }

// One list entry of kind with its options, plus extra action attributes.
std::string act_entry(int prio, const char *kind, u32 index, int verdict = TC_ACT_OK, const std::string &extra = "")
{
	// prio becomes the attribute type, which is the entry's place in the action list, counted from
	// 1. The cast of verdict keeps the bits of negative codes such as TC_ACT_UNSPEC.
	std::string opts = nl_attr(TVERD_INDEX, nl_u32(index)) + nl_attr(TVERD_VERDICT, nl_u32((u32)verdict));
	return nl_attr((u16)prio, nl_attr(TCA_ACT_KIND, cstr(kind)) + nl_attr(TCA_ACT_OPTIONS, opts) + extra);
}

// An entry naming an action by kind and index, for get and delete.
std::string act_ref(int prio, const char *kind, u32 index)
{
	// The index sits beside the kind here, not inside the options as in act_entry, because get and
	// delete find the action without the kind's own parser.
	return nl_attr((u16)prio, nl_attr(TCA_ACT_KIND, cstr(kind)) + nl_attr(TCA_ACT_INDEX, nl_u32(index)));
}

// Puts 4 zero bytes in front as the action message header, then the table. Root attributes follow
// the table as its siblings; inside it they would be read as list entries.
std::string act_req(const std::string &entries, const std::string &root = "")
{
	return std::string(4, '\0') + nl_attr(TCA_ACT_TAB, entries) + root;
}

// The selector names the bits the sender speaks about and value gives their setting, so setting a
// flag takes the same bit in both.
std::string bitfield(u32 value, u32 selector)
{
	struct nla_bitfield32 bf = {value, selector};
	return std::string((const char *)&bf, sizeof(bf));
}

// An attribute of an action message (after the 4-byte header).
std::string act_msg_attr(const std::string &m, int type)
{
	// Skips the 16-byte netlink header and the 4-byte action header, so the search starts at the
	// first attribute.
	return tc_nested(m.substr(16 + 4), type);
}

// The members of a nest, in order, as (type, payload).
std::vector<std::pair<int, std::string>> members(const std::string &payload)
{
	// Walks the attributes by hand because callers need their order and number. A length below 4
	// or past the end stops the walk, which also prevents an endless loop on a zero length. The
	// payload excludes padding but the step includes it: with nla_len 10 the payload is 6 bytes
	// and off grows by 12. Flag bits such as the nest flag are masked off the type.
	std::vector<std::pair<int, std::string>> out;
	size_t off = 0;
	while (off + 4 <= payload.size()) {
		struct nlattr h;
		memcpy(&h, payload.data() + off, 4);
		if (h.nla_len < 4 || off + h.nla_len > payload.size())
			break;
		out.push_back({h.nla_type & NLA_TYPE_MASK, payload.substr(off + 4, h.nla_len - 4)});
		off += NLA_ALIGN(h.nla_len);
	}
	return out;
}

// The index space requests work on for tverd in the initial namespace. net_id means nothing until
// the kinds are registered, so this is for use after SetUp.
struct tc_action_net *verd_net() { return (struct tc_action_net *)net_generic_ptr(&init_net, tverd_ops.net_id); }

// Looks straight into the index space without taking a reference, so reference counts read through
// it are undisturbed. An error pointer in the slot is not an action and reads as null. The result
// must not be used after the action is deleted.
struct tc_action *verd_at(u32 index)
{
	void *p = idr_find(&verd_net()->idrinfo->action_idr, index);
	return IS_ERR(p) ? nullptr : (struct tc_action *)p;
}

// Fixture for tests that share the registered kinds and the initial namespace. Registration
// happens once per process, since a second one would be refused with -EEXIST; actions are flushed
// after each test, so the next one can reuse the same indexes.
class tc_act : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		static bool once;
		if (!once) {
			// Set before the asserts, so a failed registration is not tried again by the next
			// test.
			once = true;
			ASSERT_EQ(tc_filter_init(), 0);
			ASSERT_EQ(tc_action_init(), 0);
			ASSERT_TRUE(tverd_kinds_register());
		}
		sched_test::SetUp();
		module_requests.clear();
		sock.open();
	}
	void TearDown() override
	{
		// Flushes both kinds while the socket is still open. A flush stops at a bound action, so a
		// test that binds one must unbind it before it ends, or the emptiness check below fails.
		for (const char *kind : {"tverd", "tlook"})
			sock.ask(RTM_DELACTION, NLM_F_FROM_ROOT, act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr(kind)))));
		EXPECT_TRUE(idr_is_empty(&verd_net()->idrinfo->action_idr));
		sock.close();
		sched_test::TearDown();
	}
	tc_socket sock;
};

/* Registry and index spaces. */

TEST_F(tc_act, kinds_are_unique_by_id_and_name)
{
	// Used for each of the attempts below, none of which is expected to register anything.
	struct pernet_operations dup_net = {.id = nullptr};
	// A new name with a taken id; the next case is a taken name with a new id. Either clash alone
	// is enough for -EEXIST.
	struct tc_action_ops dup = {.kind = "tdup", .id = 1001, .act = tverd_act, .dump = tverd_dump,
				    .init = tverd_init};
	EXPECT_EQ(tcf_register_action(&dup, &dup_net), -EEXIST);
	struct tc_action_ops same_name = {.kind = "tverd", .id = 1999, .act = tverd_act, .dump = tverd_dump,
					  .init = tverd_init};
	EXPECT_EQ(tcf_register_action(&same_name, &dup_net), -EEXIST);
	// Both id and name are free here, so the refusal comes from the absent init alone.
	struct tc_action_ops no_init = {.kind = "tnoinit", .id = 1998, .act = tverd_act, .dump = tverd_dump};
	EXPECT_EQ(tcf_register_action(&no_init, &dup_net), -EINVAL);
	// The refused kind was never listed, so there is nothing to unregister.
	EXPECT_EQ(tcf_unregister_action(&dup, &dup_net), -ENOENT);

	// The first kind still works.
	tc_answer a = sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 3)));
	EXPECT_EQ(a.error, 0) << a.text;
	EXPECT_NE(verd_at(3), nullptr);
}

TEST_F(tc_act, index_reservation_binding_and_strict_release)
{
	// A private index space, apart from the one requests use. TearDown does not flush it, so the
	// test has to release what it puts there.
	struct tc_action_net tn;
	ASSERT_EQ(tc_action_net_init(&init_net, &tn, &tverd_ops), 0);
	// A bogus non-null value, so the null check below proves that a reservation writes the
	// pointer.
	struct tc_action *a = (struct tc_action *)1;

	// Zero asks for a free index, and the lowest, 1, is written back. A nonzero index asks for
	// exactly that one.
	u32 index = 0;
	EXPECT_EQ(tcf_idr_check_alloc(&tn, &index, &a, 0), 0);
	EXPECT_EQ(index, 1u);
	EXPECT_EQ(a, nullptr);
	index = 7;
	EXPECT_EQ(tcf_idr_check_alloc(&tn, &index, &a, 0), 0);
	// Index 7 is reserved but has no action yet. Its creator may still publish or give up, so the
	// answer is to try again and not that the index exists.
	EXPECT_EQ(tcf_idr_check_alloc(&tn, &index, &a, 0), -EAGAIN);
	// A reservation is not an action.
	EXPECT_FALSE(tcf_idr_search(&tn, &a, 7));
	// Gives the reservation back; without this the next call would again get -EAGAIN.
	tcf_idr_cleanup(&tn, 7);
	EXPECT_EQ(tcf_idr_check_alloc(&tn, &index, &a, 0), 0);
	tcf_idr_cleanup(&tn, 7);

	// Index 1 published.
	ASSERT_EQ(tcf_idr_create_from_flags(&tn, 1, nullptr, &a, &tverd_ops, 0, 0), 0);
	// The remaining slots are null, as publishing takes a list of the full TCA_ACT_MAX_PRIO size.
	struct tc_action *list[TCA_ACT_MAX_PRIO] = {a};
	// Publishing puts the action in place of the reservation made for index 1 above; from here on
	// lookups find it.
	tcf_idr_publish_list(list);
	struct tc_action *b = nullptr;
	index = 1;
	// The last argument asks for a binding. The return value 1 means an existing action was found,
	// and it gains both a reference and a binding: references go from 1 to 2, bindings from 0 to
	// 1.
	EXPECT_EQ(tcf_idr_check_alloc(&tn, &index, &b, 1), 1);
	EXPECT_EQ(b, a);
	EXPECT_EQ(refcount_read(&a->refcnt), 2u);
	EXPECT_EQ(atomic_read(&a->bindcnt), 1);

	// Bound: a strict release is refused and destroying the space keeps it whole.
	EXPECT_EQ(tcf_action_list_release(list, 0), -EPERM);
	// The refused release must not have taken a reference on its way out.
	EXPECT_EQ(refcount_read(&a->refcnt), 2u);
	struct tcf_idrinfo *info = tn.idrinfo;
	tcf_idrinfo_destroy(&tverd_ops, info);
	EXPECT_EQ(idr_find(&info->action_idr, 1), a);

	// Unbound and released: the last reference frees it and the index.
	EXPECT_EQ(tcf_idr_release(a, true), 0);
	// Releasing with bind set drops a binding and a reference together, leaving one reference. The
	// next release takes that one and returns 1 for a freed action, so a must not be read after
	// it.
	EXPECT_EQ(atomic_read(&a->bindcnt), 0);
	EXPECT_EQ(tcf_idr_release(a, false), 1);
	EXPECT_EQ(idr_find(&info->action_idr, 1), nullptr);
	tcf_idrinfo_destroy(&tverd_ops, info);
}

// tcf_idr_cleanup is meant for reservations. On a published action it warns and still empties the
// slot, but does not free the action, so the test drops the last reference itself.
TEST_F(tc_act, cleanup_of_a_published_action_warns)
{
	struct tc_action_net tn;
	ASSERT_EQ(tc_action_net_init(&init_net, &tn, &tverd_ops), 0);
	struct tc_action *a = nullptr;
	u32 index = 0;
	ASSERT_EQ(tcf_idr_check_alloc(&tn, &index, &a, 0), 0);
	ASSERT_EQ(tcf_idr_create_from_flags(&tn, index, nullptr, &a, &tverd_ops, 0, 0), 0);
	struct tc_action *list[TCA_ACT_MAX_PRIO] = {a};
	tcf_idr_publish_list(list);
	KlogCapture log;
	tcf_idr_cleanup(&tn, index);
	EXPECT_TRUE(log.contains("WARNING")) << log.joined();
	EXPECT_EQ(idr_find(&tn.idrinfo->action_idr, index), nullptr);
	EXPECT_EQ(tcf_idr_release(a, false), 1);
	tcf_idrinfo_destroy(&tverd_ops, tn.idrinfo);
}

TEST_F(tc_act, absent_kind_loads_once_then_the_request_replays)
{
	// One buffer serves each entry in turn. Every entry carries its own length, so bytes left over
	// from a longer earlier one lie outside it.
	char attr[64] = {};
	std::string entry = nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tlater")));
	memcpy(attr, entry.data(), entry.size());
	struct netlink_ext_ack ext = {};
	// The kind was absent, was asked for and is there now, yet the caller gets -EAGAIN and not the
	// ops: the request has to start over. The second call finds the kind at once and asks for
	// nothing more.
	EXPECT_EQ(tcf_action_kind_load((struct nlattr *)attr, 0, false, &ext), ERR_PTR(-EAGAIN));
	EXPECT_EQ(module_requests, std::vector<std::string>{"act_tlater"});
	const struct tc_action_ops *ops = tcf_action_kind_load((struct nlattr *)attr, 0, false, &ext);
	EXPECT_EQ(ops, &tlater_ops);
	EXPECT_EQ(module_requests.size(), 1u);

	// Absent for good: one request, then the refusal.
	std::string none = nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tnone")));
	memcpy(attr, none.data(), none.size());
	// The loader returned the same 256 as for tlater, but the lookup after it still finds nothing,
	// which gives -ENOENT in place of -EAGAIN.
	EXPECT_EQ(tcf_action_kind_load((struct nlattr *)attr, 0, false, &ext), ERR_PTR(-ENOENT));
	EXPECT_STREQ(ext._msg, "Failed to load TC action module");
	EXPECT_EQ(module_requests.back(), "act_tnone");

	// A name too long, and no name.
	std::string longname = nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("abcdefghijklmnopq")));
	memcpy(attr, longname.data(), longname.size());
	EXPECT_EQ(tcf_action_kind_load((struct nlattr *)attr, 0, false, &ext), ERR_PTR(-EINVAL));
	EXPECT_STREQ(ext._msg, "TC action name too long");
	std::string nokind = nl_attr(1, nl_attr(TCA_ACT_INDEX, nl_u32(1)));
	memcpy(attr, nokind.data(), nokind.size());
	EXPECT_EQ(tcf_action_kind_load((struct nlattr *)attr, 0, false, &ext), ERR_PTR(-EINVAL));
	EXPECT_STREQ(ext._msg, "TC action kind must be specified");
}

/* Execution. */

struct step {
	int verdict;
	// How many times the action answers TC_ACT_REPEAT before giving its verdict: 31 repeats make
	// 32 calls.
	int repeats = 0;
	bool skip_sw = false;
};

struct exec_case {
	const char *name;
	std::vector<step> steps;
	int expect;
	// Expected number of runs of each step, in list order; it shows which actions were skipped
	// where the result alone would not.
	std::vector<unsigned int> calls;
	bool warns = false;
};

// Runs hand-made lists through tcf_action_exec and checks the code returned, how often each action
// ran and whether the repeat warning was logged.
TEST_F(tc_act, action_list_runs_as_the_codes_say)
{
	// The jump count is taken from the start of the list, not from the jumping action. From the
	// first entry J2 restarts and skips two, giving 1, 0, 1, 1 runs; from the second entry the
	// third still runs. From the fourth, the first pass runs all four and 31 restarts run the last
	// two again, hence 1, 1, 32, 32, and the 32nd jump ends the run with TC_ACT_OK.
	const int J2 = TC_ACT_JUMP | 2;
	// With four entries, a jump of 4 skips them all, so the jump code itself is left as the
	// result; 5 is more than the list has and 0 goes nowhere, and both end with TC_ACT_OK. An
	// action gets 32 calls in a row: the 32nd may still give the verdict, but if it is another
	// repeat the list stops with a warning.
	const exec_case cases[] = {
		{"empty", {}, TC_ACT_OK, {}},
		{"last pipe", {{TC_ACT_PIPE}, {TC_ACT_PIPE}}, TC_ACT_PIPE, {1, 1}},
		{"first final", {{TC_ACT_SHOT}, {TC_ACT_OK}}, TC_ACT_SHOT, {1, 0}},
		{"all skipped", {{TC_ACT_SHOT, 0, true}, {TC_ACT_SHOT, 0, true}}, TC_ACT_OK, {0, 0}},
		{"skip then run", {{TC_ACT_SHOT, 0, true}, {TC_ACT_STOLEN}}, TC_ACT_STOLEN, {0, 1}},
		{"jump 2 from first", {{J2}, {TC_ACT_PIPE}, {TC_ACT_PIPE}, {TC_ACT_SHOT}}, TC_ACT_SHOT, {1, 0, 1, 1}},
		{"jump 2 from second", {{TC_ACT_PIPE}, {J2}, {TC_ACT_PIPE}, {TC_ACT_SHOT}}, TC_ACT_SHOT, {1, 1, 1, 1}},
		// From the fourth the restart comes back to it until the budget ends.
		{"jump 2 from fourth", {{TC_ACT_PIPE}, {TC_ACT_PIPE}, {TC_ACT_PIPE}, {J2}}, TC_ACT_OK, {1, 1, 32, 32}},
		{"jump over all", {{TC_ACT_JUMP | 4}, {TC_ACT_PIPE}, {TC_ACT_PIPE}, {TC_ACT_SHOT}}, TC_ACT_JUMP | 4,
		 {1, 0, 0, 0}},
		{"jump beyond", {{TC_ACT_JUMP | 5}, {TC_ACT_PIPE}, {TC_ACT_PIPE}, {TC_ACT_SHOT}}, TC_ACT_OK, {1, 0, 0, 0}},
		{"jump 0", {{TC_ACT_JUMP}, {TC_ACT_SHOT}}, TC_ACT_OK, {1, 0}},
		{"31 repeats", {{TC_ACT_SHOT, 31}}, TC_ACT_SHOT, {32}},
		{"32 repeats", {{TC_ACT_SHOT, 32}, {TC_ACT_SHOT}}, TC_ACT_OK, {32, 0}, true},
		{"goto without chain", {{TC_ACT_GOTO_CHAIN | 3}, {TC_ACT_OK}}, TC_ACT_SHOT, {1, 0}},
	};
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(skb, nullptr);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// Sized up front, because acts keeps pointers into it; growing it later would leave them
		// dangling.
		std::vector<struct tverd> recs(c.steps.size());
		std::vector<struct tc_action *> acts;
		for (size_t i = 0; i < c.steps.size(); i++) {
			// Records are filled by hand and belong to no index space, so nothing has to be
			// released after the run.
			recs[i] = {};
			recs[i].common.ops = &tverd_ops;
			recs[i].common.ctrlact = c.steps[i].verdict;
			recs[i].common.act_flags = c.steps[i].skip_sw ? TCA_ACT_FLAGS_SKIP_SW : 0;
			recs[i].repeats = c.steps[i].repeats;
			acts.push_back(&recs[i].common);
		}
		struct tcf_result res = {};
		// A new capture for each case, so the warning of one is not counted against the next.
		KlogCapture log;
		EXPECT_EQ(tcf_action_exec(skb, acts.data(), (int)acts.size(), &res), c.expect);
		for (size_t i = 0; i < c.calls.size(); i++)
			EXPECT_EQ(recs[i].calls, c.calls[i]) << "action " << i;
		EXPECT_EQ(log.contains("TC_ACT_REPEAT abuse ?"), c.warns);
	}
	// A packet marked to skip classification runs nothing, once.
	struct tverd one = {};
	one.common.ops = &tverd_ops;
	one.common.ctrlact = TC_ACT_SHOT;
	struct tc_action *list[1] = {&one.common};
	struct tcf_result res = {};
	// The mark is used up by the run that honours it, which is why the second call on the same
	// packet reaches the action.
	skb->tc_skip_classify = 1;
	EXPECT_EQ(tcf_action_exec(skb, list, 1, &res), TC_ACT_OK);
	EXPECT_EQ(one.calls, 0u);
	EXPECT_EQ(tcf_action_exec(skb, list, 1, &res), TC_ACT_SHOT);
	kfree_skb(skb);
}

TEST_F(tc_act, control_codes_are_checked_and_goto_takes_its_chain)
{
	struct netlink_ext_ack ext = {};
	struct tcf_chain *chain = nullptr;
	EXPECT_EQ(tcf_action_check_ctrlact(0x30000000, nullptr, &chain, &ext), -EINVAL);
	EXPECT_STREQ(ext._msg, "invalid control action");
	// Plain codes end at TC_ACT_TRAP, so 9 is refused, while negative codes such as -5 pass in the
	// loop below.
	EXPECT_EQ(tcf_action_check_ctrlact(9, nullptr, &chain, &ext), -EINVAL);
	for (int ok : {TC_ACT_UNSPEC, -5, TC_ACT_OK, TC_ACT_TRAP, TC_ACT_JUMP | 3})
		EXPECT_EQ(tcf_action_check_ctrlact(ok, nullptr, &chain, nullptr), 0) << ok;
	// The target chain is looked up in the block of the filter given, so a goto without a filter
	// cannot be resolved.
	EXPECT_EQ(tcf_action_check_ctrlact(TC_ACT_GOTO_CHAIN | 1, nullptr, &chain, &ext), -EINVAL);
	EXPECT_STREQ(ext._msg, "can't goto NULL proto/chain");

	struct fake_netdev *fd = add("ta0");
	struct Qdisc *q = instance(fd, &tfifo_ops);
	struct tcf_block *block = nullptr;
	struct tcf_block_ext_info ei = {};
	ASSERT_EQ(tcf_block_get_ext(&block, q, &ei, nullptr), 0);
	// The check reaches the block through tp.chain, so a bare chain and filter on the stack with
	// just these links are enough.
	struct tcf_chain owner = {};
	owner.block = block;
	struct tcf_proto tp = {};
	tp.chain = &owner;
	// 0x0FFFFFFF sets every bit below the opcode, the highest chain index a goto code can carry.
	// The chain does not exist yet; the check creates it and hands over a reference.
	ASSERT_EQ(tcf_action_check_ctrlact(TC_ACT_GOTO_CHAIN | 0x0FFFFFFF, &tp, &chain, &ext), 0);
	ASSERT_NE(chain, nullptr);
	EXPECT_EQ(chain->index, 0x0FFFFFFFu);

	// Run: the result points at the chain's first filter.
	struct tverd rec = {};
	rec.common.ops = &tverd_ops;
	// Returns the chain held before, here none, so that the caller can drop its reference. The
	// second call below gives back chain in the same way.
	EXPECT_EQ(tcf_action_set_ctrlact(&rec.common, TC_ACT_GOTO_CHAIN | 0x0FFFFFFF, chain), nullptr);
	struct tc_action *list[1] = {&rec.common};
	struct tcf_result res;
	// Set to something non-null first: the new chain has no filter, so the run must overwrite this
	// with null.
	res.goto_tp = (const struct tcf_proto *)&tp;
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	EXPECT_EQ(tcf_action_exec(skb, list, 1, &res), TC_ACT_GOTO_CHAIN | 0x0FFFFFFF);
	EXPECT_EQ(res.goto_tp, nullptr);
	kfree_skb(skb);
	EXPECT_EQ(tcf_action_set_ctrlact(&rec.common, TC_ACT_OK, nullptr), chain);
	// The reference from the check is dropped before the block is put, since the chain belongs to
	// that block.
	tcf_chain_put_by_act(chain);
	tcf_block_put_ext(block, q, &ei);
}

/* Requests. */

TEST_F(tc_act, list_stops_at_the_first_missing_entry)
{
	// Entry 3 is absent, so reading ends after 2 and entry 4 is ignored without an error.
	tc_answer a = sock.ask(RTM_NEWACTION, NLM_F_WANT_ECHO,
			       act_req(act_entry(1, "tverd", 1) + act_entry(2, "tverd", 2) + act_entry(4, "tverd", 4)));
	ASSERT_EQ(a.error, 0) << a.text;
	EXPECT_NE(verd_at(1), nullptr);
	EXPECT_NE(verd_at(2), nullptr);
	EXPECT_EQ(verd_at(4), nullptr);
	// The echoed notification lists the two.
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_NEWACTION);
	EXPECT_EQ(members(act_msg_attr(a.msgs[0], TCA_ACT_TAB)).size(), 2u);
	// A standalone action keeps one reference.
	EXPECT_EQ(refcount_read(&verd_at(1)->refcnt), 1u);

	a = sock.ask(RTM_GETACTION, 0, act_req(act_ref(1, "tverd", 4)));
	EXPECT_EQ(a.error, -ENOENT);
	EXPECT_EQ(a.text, "TC action with specified index not found");
}

TEST_F(tc_act, cookies_and_flags)
{
	// One cookie at the 16-byte limit and one a byte over it.
	std::string c16(16, 'c'), c17(17, 'c');
	tc_answer a = sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 1, 0, nl_attr(TCA_ACT_COOKIE, c17))));
	EXPECT_EQ(a.error, -ERANGE); // the policy's length check
	EXPECT_EQ(verd_at(1), nullptr);
	a = sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 1, 0, nl_attr(TCA_ACT_COOKIE, c16))));
	ASSERT_EQ(a.error, 0) << a.text;
	a = sock.ask(RTM_GETACTION, 0, act_req(act_ref(1, "tverd", 1)));
	ASSERT_EQ(a.error, 0) << a.text;
	ASSERT_EQ(a.msgs.size(), 1u);
	// 1 is the type of the first list entry, the place the action has in the answer.
	std::string entry = tc_nested(act_msg_attr(a.msgs[0], TCA_ACT_TAB), 1);
	EXPECT_EQ(tc_nested(entry, TCA_ACT_COOKIE), c16);
	EXPECT_EQ(tc_nested(entry, TCA_ACT_KIND), cstr("tverd"));
	EXPECT_EQ(u32_at(tc_nested(tc_nested(entry, TCA_ACT_OPTIONS), TVERD_INDEX)), 1u);

	// Skip flags: both refused; software-skipping needs hardware that is not there.
	const u32 both = TCA_ACT_FLAGS_SKIP_HW | TCA_ACT_FLAGS_SKIP_SW;
	a = sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 2, 0, nl_attr(TCA_ACT_FLAGS, bitfield(both, both)))));
	EXPECT_EQ(a.error, -EINVAL);
	a = sock.ask(RTM_NEWACTION, 0,
		     act_req(act_entry(1, "tverd", 2, 0,
				       nl_attr(TCA_ACT_FLAGS, bitfield(TCA_ACT_FLAGS_SKIP_SW, TCA_ACT_FLAGS_SKIP_SW)))));
	EXPECT_EQ(a.error, -EINVAL);
	// Neither refusal may leave an action at the index it asked for.
	EXPECT_EQ(verd_at(2), nullptr);
	a = sock.ask(RTM_NEWACTION, 0,
		     act_req(act_entry(1, "tverd", 2, 0,
				       nl_attr(TCA_ACT_FLAGS, bitfield(TCA_ACT_FLAGS_SKIP_HW, TCA_ACT_FLAGS_SKIP_HW)))));
	ASSERT_EQ(a.error, 0) << a.text;
	a = sock.ask(RTM_GETACTION, 0, act_req(act_ref(1, "tverd", 2)));
	ASSERT_EQ(a.msgs.size(), 1u);
	entry = tc_nested(act_msg_attr(a.msgs[0], TCA_ACT_TAB), 1);
	EXPECT_EQ(tc_nested(entry, TCA_ACT_FLAGS), bitfield(TCA_ACT_FLAGS_SKIP_HW, TCA_ACT_FLAGS_SKIP_HW));

	// An existing index: the kind decides, told whether it may replace.
	a = sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 1, TC_ACT_SHOT)));
	// tverd_last_flags holds what the kind's init was last told: nothing without NLM_F_REPLACE,
	// and TCF_ACT_REPLACE with it.
	EXPECT_EQ(tverd_last_flags, 0u);
	EXPECT_EQ(a.error, -EEXIST);
	a = sock.ask(RTM_NEWACTION, NLM_F_REPLACE, act_req(act_entry(1, "tverd", 1, TC_ACT_SHOT)));
	EXPECT_EQ(tverd_last_flags, (u32)TCF_ACT_REPLACE);
	ASSERT_EQ(a.error, 0) << a.text;
	EXPECT_EQ(verd_at(1)->ctrlact, TC_ACT_SHOT);
	// The replacing request found the action and took a reference; it must give that back, or the
	// count would grow with each replace.
	EXPECT_EQ(refcount_read(&verd_at(1)->refcnt), 1u);
}

TEST_F(tc_act, dump_gives_32_a_message_and_resumes)
{
	std::string first, second;
	// Two requests of 20, because one list holds at most 32 entries. Together they fill indexes 1
	// to 40.
	for (u32 i = 1; i <= 20; i++) {
		first += act_entry((int)i, "tverd", i);
		second += act_entry((int)i, "tverd", 20 + i);
	}
	ASSERT_EQ(sock.ask(RTM_NEWACTION, 0, act_req(first)).error, 0);
	ASSERT_EQ(sock.ask(RTM_NEWACTION, 0, act_req(second)).error, 0);

	std::string kind = nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tverd")));
	// Dumps with the given root attributes and returns, for each message, its count and the
	// indexes listed. The index is taken from TCA_ACT_INDEX where the entry has one, and from the
	// kind's options otherwise.
	auto parts = [&](const std::string &root) {
		std::vector<std::pair<u32, std::vector<u32>>> out;
		for (auto &m : sock.dump(RTM_GETACTION, act_req(kind, root))) {
			std::vector<u32> idx;
			for (auto &e : members(act_msg_attr(m, TCA_ACT_TAB)))
				idx.push_back(u32_at(tc_nested(e.second, TCA_ACT_INDEX).empty()
							    ? tc_nested(tc_nested(e.second, TCA_ACT_OPTIONS), TVERD_INDEX)
							    : tc_nested(e.second, TCA_ACT_INDEX)));
			out.push_back({u32_at(act_msg_attr(m, TCA_ROOT_COUNT)), idx});
		}
		return out;
	};
	// 40 actions split into 32 and 8; the second message has to resume at 33, with none repeated
	// or lost.
	auto p = parts("");
	ASSERT_EQ(p.size(), 2u);
	EXPECT_EQ(p[0].first, 32u);
	EXPECT_EQ(p[1].first, 8u);
	ASSERT_EQ(p[0].second.size(), 32u);
	ASSERT_EQ(p[1].second.size(), 8u);
	EXPECT_EQ(p[0].second.front(), 1u);
	EXPECT_EQ(p[1].second.front(), 33u);
	EXPECT_EQ(p[1].second.back(), 40u);

	// Large, terse: all in one, each with its index.
	p = parts(nl_attr(TCA_ROOT_FLAGS,
			  bitfield(TCA_ACT_FLAG_LARGE_DUMP_ON | TCA_ACT_FLAG_TERSE_DUMP,
				   TCA_ACT_FLAG_LARGE_DUMP_ON | TCA_ACT_FLAG_TERSE_DUMP)));
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(p[0].first, 40u);
	EXPECT_EQ(p[0].second.size(), 40u);

	// Used within the last second: none since 2 s ago.
	verd_at(5)->tm.lastuse = jiffies;
	// The others are moved 200 jiffies back, outside the 1000 ms window asked for below, so index
	// 5 alone is left.
	for (u32 i = 1; i <= 40; i++)
		if (i != 5)
			verd_at(i)->tm.lastuse = jiffies - 200;
	p = parts(nl_attr(TCA_ROOT_TIME_DELTA, nl_u32(1000)));
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(p[0].second, std::vector<u32>{5});

	// An unknown kind, or none: an empty dump.
	EXPECT_TRUE(sock.dump(RTM_GETACTION, act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tnone"))))).empty());
	// Started after the dump of an unknown kind, so the line found below comes from the request
	// with no kind.
	KlogCapture log;
	EXPECT_TRUE(sock.dump(RTM_GETACTION, act_req(nl_attr(1, nl_attr(TCA_ACT_INDEX, nl_u32(1))))).empty());
	EXPECT_TRUE(log.contains("tc_dump_action: action bad kind"));
}

TEST_F(tc_act, flush_and_delete_stop_at_a_bound_action)
{
	ASSERT_EQ(sock.ask(RTM_NEWACTION, 0,
			   act_req(act_entry(1, "tverd", 1) + act_entry(2, "tverd", 2) + act_entry(3, "tverd", 3)))
			  .error,
		  0);
	// A filter binds index 2.
	struct tc_action *bound = nullptr;
	u32 index = 2;
	// Binds directly in the index space, as a filter would: index 2 now has two references and one
	// binding.
	ASSERT_EQ(tcf_idr_check_alloc(verd_net(), &index, &bound, 1), 1);

	tc_answer a = sock.ask(RTM_DELACTION, NLM_F_WANT_ECHO, act_req(act_ref(1, "tverd", 2)));
	EXPECT_EQ(a.error, -EPERM);
	EXPECT_EQ(a.text, "Failed to delete TC action");
	EXPECT_TRUE(a.msgs.empty());
	EXPECT_EQ(verd_at(2), bound);

	// The flush goes up by index: 1 is freed, 2 is bound and stops it, 3 is not reached. As
	// something was flushed the error is 0, and the text is just a warning.
	a = sock.ask(RTM_DELACTION, NLM_F_FROM_ROOT | NLM_F_WANT_ECHO,
		     act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tverd")))));
	EXPECT_EQ(a.error, 0);
	EXPECT_EQ(a.text, "Unable to flush all TC actions");
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_TRUE(nl_hdr(a.msgs[0]).nlmsg_flags & NLM_F_FROM_ROOT);
	// A flush answers with one entry of type 0 that carries the kind and the number freed, not the
	// actions themselves.
	std::string flushed = tc_nested(act_msg_attr(a.msgs[0], TCA_ACT_TAB), 0);
	EXPECT_EQ(tc_nested(flushed, TCA_KIND), cstr("tverd"));
	EXPECT_EQ(u32_at(tc_nested(flushed, TCA_FCNT)), 1u);
	EXPECT_EQ(verd_at(1), nullptr);
	EXPECT_NE(verd_at(2), nullptr);
	EXPECT_NE(verd_at(3), nullptr);

	// Bound first: nothing flushed, refused.
	a = sock.ask(RTM_DELACTION, NLM_F_FROM_ROOT, act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tverd")))));
	EXPECT_EQ(a.error, -EPERM);

	// Unbound, a plain delete works.
	EXPECT_EQ(tcf_idr_release(bound, true), 0);
	// The unbinding above left one reference, so this delete frees the action and is echoed.
	a = sock.ask(RTM_DELACTION, NLM_F_WANT_ECHO, act_req(act_ref(1, "tverd", 2)));
	EXPECT_EQ(a.error, 0) << a.text;
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_DELACTION);
	EXPECT_EQ(verd_at(2), nullptr);
}

TEST_F(tc_act, own_lookup_and_walk_serve_their_kind)
{
	ASSERT_EQ(sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tlook", 9))).error, 0);
	// Reset after the creation, so that the get alone is counted.
	tlook_lookups = 0;
	tc_answer a = sock.ask(RTM_GETACTION, 0, act_req(act_ref(1, "tlook", 9)));
	EXPECT_EQ(a.error, 0) << a.text;
	EXPECT_EQ(tlook_lookups, 1u);
	auto d = sock.dump(RTM_GETACTION, act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tlook")))));
	ASSERT_EQ(d.size(), 1u);
	EXPECT_EQ(u32_at(act_msg_attr(d[0], TCA_ROOT_COUNT)), 1u);
}

TEST_F(tc_act, requests_are_checked)
{
	// Two bytes are shorter than the 4-byte action header; the next request has the header but no
	// table.
	tc_answer a = sock.ask(RTM_NEWACTION, 0, std::string(2, '\0'));
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Invalid header length");
	a = sock.ask(RTM_NEWACTION, 0, std::string(4, '\0'));
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Netlink action attributes missing");
	a = sock.ask(RTM_GETACTION, 0, act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tverd")))));
	EXPECT_EQ(a.text, "Invalid TC action index value");
	a = sock.ask(RTM_GETACTION, 0, act_req(act_ref(1, "tnone", 1)));
	EXPECT_EQ(a.text, "Specified TC action kind not found");
	a = sock.ask(RTM_DELACTION, NLM_F_FROM_ROOT, act_req(nl_attr(1, nl_attr(TCA_ACT_KIND, cstr("tnone")))));
	EXPECT_EQ(a.text, "Cannot flush unknown TC action");
	// The table is present but empty, so there is no first entry to take the kind from.
	a = sock.ask(RTM_DELACTION, NLM_F_FROM_ROOT, act_req(""));
	EXPECT_EQ(a.text, "Invalid netlink attributes while flushing TC action");

	ASSERT_EQ(sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 1))).error, 0);
	{
		// Lasts to the end of the block: changes are refused to this user, but reading an action
		// is open to it.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(sock.ask(RTM_NEWACTION, 0, act_req(act_entry(1, "tverd", 2))).error, -EPERM);
		EXPECT_EQ(sock.ask(RTM_DELACTION, 0, act_req(act_ref(1, "tverd", 1))).error, -EPERM);
		EXPECT_EQ(sock.ask(RTM_GETACTION, 0, act_req(act_ref(1, "tverd", 1))).error, 0);
	}
	EXPECT_EQ(verd_at(2), nullptr);
	EXPECT_NE(verd_at(1), nullptr);
}

} // namespace
