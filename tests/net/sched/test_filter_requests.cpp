// Filter and chain requests through a routing socket, over the test kind
// on an fq_codel root and on a shared block: automatic priorities, the
// refusals with their texts, deletes and flushes, gets, the replay after a
// kind module loads, chains made explicit and templates, and dumps that
// resume across small buffers.
#include <cstdarg>
#include <set>

#include "ktest.h"
#include "tc_requests.h"
#include "tc_test_kinds.h"
#include <zelvo/kmod.h>
#include <zelvo/sprintf.h>
#include <net/act_api.h>

namespace {
std::vector<std::string> module_requests;
// A kind that only exists once its module was asked for.
struct tcf_proto_ops tlater_ops = {.kind = "tlater", .classify = tmark_classify, .init = tmark_init,
				   .destroy = tmark_destroy, .get = tmark_get, .change = tmark_change,
				   .delete_empty = tmark_delete_empty};
} // namespace

// Stands in for the module loader: it notes the name and, for cls_tlater, registers the kind at
// once. The result is 256 either way, so whether the kind arrived shows only in the registry.
int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	module_requests.push_back(name);
	// A module's init may take RTNL itself, so a load started with the lock held could wait for it
	// forever.
	EXPECT_FALSE(rtnl_is_locked()) << "module loading with RTNL held";
	if (!strcmp(name, "cls_tlater"))
		register_tcf_proto_ops(&tlater_ops);
	return 256;
}

namespace {

constexpr u16 CREATE = NLM_F_CREATE, EXCL = NLM_F_EXCL, ECHO = NLM_F_WANT_ECHO;
constexpr u16 IPV4_BE = 0x0008; // 0x0800 in network order on this host
// As interface index, this says that tcm_parent holds the index of a shared block instead of a
// qdisc handle. The notifications use the same form.
constexpr int MAGIC = -1;

std::string opts(u32 mark, s32 code)
{
	struct tmark_opts o = {mark, code};
	return nl_attr(TCA_OPTIONS, std::string((const char *)&o, sizeof(o)));
}

std::string chain_attr(u32 index) { return nl_attr(TCA_CHAIN, nl_u32(index)); }

// Builds the header that filter and chain requests start with. The priority takes the upper half
// of tcm_info and the protocol the lower, so priority 5 for IPv4 gives 0x50008.
std::string filt(int ifindex, u32 parent, u32 handle, u32 prio, u16 proto)
{
	struct tcmsg t = {};
	t.tcm_ifindex = ifindex;
	t.tcm_parent = parent;
	t.tcm_handle = handle;
	t.tcm_info = prio << 16 | proto;
	return std::string((const char *)&t, sizeof(t));
}

// Fixture with a routing socket and an opened device, tr0, with fq_codel at its root. Requests go
// through the socket, as from a user program, and the answers carry the error, its text and the
// messages that came back.
class tc_freq : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(tc_filter_init(), 0);
			ASSERT_EQ(register_tcf_proto_ops(&tmark_ops), 0);
		}
		sched_test::SetUp();
		module_requests.clear();
		sock.open();
		struct fake_netdev *fd = add("tr0");
		ASSERT_EQ(fake_netdev_open(fd), 0);
		dev = fd->dev;
		tc_answer a = sock.ask(RTM_NEWQDISC, CREATE, tc_hdr(dev->ifindex, TC_H_ROOT, 0x10000) + tc_kind("fq_codel"));
		ASSERT_EQ(a.error, 0) << a.text;
	}
	void TearDown() override
	{
		sock.close();
		sched_test::TearDown();
	}
	// A filter request on tr0's root (parent 0), chain 0 unless more says otherwise.
	tc_answer req(u16 type, u16 flags, u32 handle, u32 prio, u16 proto, const std::string &more)
	{
		return sock.ask(type, flags, filt(dev->ifindex, 0, handle, prio, proto) + more);
	}
	tc_answer add_elem(u32 prio, u32 handle, u32 mark, const std::string &more = "")
	{
		// CREATE without EXCL makes the instance at this priority if it is missing, and otherwise
		// adds the element to it or changes the one with that handle. ECHO brings the notification
		// back in the answer, where tests can read the priority that was chosen.
		return req(RTM_NEWTFILTER, CREATE | ECHO, handle, prio, IPV4_BE, tc_kind("tmark") + opts(mark, TC_ACT_OK) + more);
	}
	struct tcf_block *root_block()
	{
		struct Qdisc *q = dev->qdisc;
		// Class 0 stands for the qdisc itself, so this is the block that requests with parent 0
		// work on.
		return q->ops->cl_ops->tcf_block(q, 0, nullptr);
	}
	std::vector<std::string> dump_filters(const std::string &more = "")
	{
		// Priority and protocol 0 leave the dump unfiltered. An instance gives one message for
		// itself and one for each element, so a single element already makes 2 messages.
		return sock.dump(RTM_GETTFILTER, filt(dev->ifindex, 0, 0, 0, 0) + more);
	}
	tc_socket sock;
	struct net_device *dev = nullptr;
};

TEST_F(tc_freq, automatic_priorities_count_down_from_49152)
{
	// Priority 0 asks for a new instance each time, so handle 1 can be used twice. The empty chain
	// gives 0xC000, which is 49152, and the next request gets one less than the present head,
	// 0xBFFF.
	for (u32 want : {0xC000u, 0xBFFFu}) {
		tc_answer a = add_elem(0, 1, 7);
		ASSERT_EQ(a.error, 0) << a.text;
		ASSERT_EQ(a.msgs.size(), 1u);
		EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_NEWTFILTER);
		struct tcmsg t = tc_msg_hdr(a.msgs[0]);
		EXPECT_EQ(t.tcm_info >> 16, want);
		EXPECT_EQ(t.tcm_info & 0xFFFF, IPV4_BE);
		EXPECT_EQ(t.tcm_ifindex, dev->ifindex);
		EXPECT_EQ(t.tcm_handle, 1u);
		EXPECT_EQ(tc_msg_attr(a.msgs[0], TCA_KIND), std::string("tmark", 6));
	}
	// A filter at exactly 32768 leaves nothing to allocate below.
	ASSERT_EQ(add_elem(0x8000, 1, 1).error, 0);
	// One below the head would be 0x7FFF, but the request is refused instead.
	tc_answer a = add_elem(0, 1, 1);
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Filter with specified priority/protocol not found");
}

TEST_F(tc_freq, new_filter_refusals)
{
	ASSERT_EQ(add_elem(5, 1, 1).error, 0);
	struct {
		const char *what;
		u16 flags;
		u32 handle, prio;
		u16 proto;
		std::string more;
		int error;
		const char *text;
	} cases[] = {
		{"priority 0 without create", 0, 1, 0, IPV4_BE, tc_kind("tmark"), -ENOENT,
		 "Invalid filter command with priority of zero"},
		{"no kind", CREATE, 1, 9, IPV4_BE, "", -EINVAL, "Filter kind and protocol must be specified"},
		{"no protocol", CREATE, 1, 9, 0, tc_kind("tmark"), -EINVAL, "Filter kind and protocol must be specified"},
		{"new instance without create", 0, 1, 9, IPV4_BE, tc_kind("tmark"), -ENOENT,
		 "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
		{"new element without create", 0, 2, 5, IPV4_BE, tc_kind("tmark"), -ENOENT,
		 "Need both RTM_NEWTFILTER and NLM_F_CREATE to create a new filter"},
		{"exclusive on an existing element", CREATE | EXCL, 1, 5, IPV4_BE, tc_kind("tmark"), -EEXIST,
		 "Filter already exists"},
		{"other kind at the priority", CREATE, 1, 5, IPV4_BE, tc_kind("tlater"), -EINVAL,
		 "Specified filter kind does not match existing one"},
		{"other protocol at the priority", CREATE, 1, 5, 0x0608, tc_kind("tmark"), -EINVAL,
		 "Filter with specified priority/protocol not found"},
		{"name too long", CREATE, 1, 9, IPV4_BE, tc_kind("a-very-long-kind-name"), -EINVAL,
		 "Specified TC filter name too long"},
		{"chain above the limit", CREATE, 1, 9, IPV4_BE, tc_kind("tmark") + chain_attr(0x10000000), -EINVAL,
		 "Specified chain index exceeds upper limit"},
		{"unknown kind", CREATE, 1, 9, IPV4_BE, tc_kind("nosuch"), -ENOENT, "TC classifier not found"},
		{"the highest chain passes its check", CREATE, 1, 9, IPV4_BE, tc_kind("nosuch") + chain_attr(0x0fffffff),
		 -ENOENT, "TC classifier not found"},
	};
	// Priority 5 has the one existing element, with handle 1, and priority 9 has nothing. Since
	// each case is refused, priority 9 stays free for the next one and the order of the rows does
	// not matter to it. The last row is refused for its kind, not its chain: 0x0fffffff is the
	// highest index allowed and 0x10000000 the first one above it.
	for (auto &c : cases) {
		tc_answer a = req(RTM_NEWTFILTER, c.flags, c.handle, c.prio, c.proto, c.more);
		EXPECT_EQ(a.error, c.error) << c.what;
		EXPECT_EQ(a.text, c.text) << c.what;
	}
	// The existing element was changed by none of them.
	tc_answer g = req(RTM_GETTFILTER, 0, 1, 5, IPV4_BE, "");
	ASSERT_EQ(g.error, 0) << g.text;
	ASSERT_EQ(g.msgs.size(), 1u);
	// The options begin with the mark, so 1 means that the element still has the value it was
	// added with.
	EXPECT_EQ(u32_at(tc_msg_attr(g.msgs[0], TCA_OPTIONS)), 1u);
	// Without exclusive, the same element is changed in place.
	ASSERT_EQ(req(RTM_NEWTFILTER, CREATE, 1, 5, IPV4_BE, tc_kind("tmark") + opts(3, 0)).error, 0);
	g = req(RTM_GETTFILTER, 0, 1, 5, IPV4_BE, "");
	ASSERT_EQ(g.msgs.size(), 1u);
	EXPECT_EQ(u32_at(tc_msg_attr(g.msgs[0], TCA_OPTIONS)), 3u);
}

TEST_F(tc_freq, failed_change_removes_the_instance_it_made)
{
	// The instance at priority 9 has to exist before the kind can look at the options and refuse
	// them. As it was made for this request alone, it must go again, or an empty instance would
	// remain in the dump.
	tc_answer a = req(RTM_NEWTFILTER, CREATE, 1, 9, IPV4_BE, tc_kind("tmark") + opts(1, TMARK_REFUSE));
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "tmark refuses");
	EXPECT_TRUE(dump_filters().empty());
	// A failure on an instance that holds an element leaves it.
	ASSERT_EQ(add_elem(9, 1, 1).error, 0);
	EXPECT_EQ(req(RTM_NEWTFILTER, CREATE, 2, 9, IPV4_BE, tc_kind("tmark") + opts(1, TMARK_REFUSE)).error, -EINVAL);
	EXPECT_EQ(dump_filters().size(), 2u); // the instance and its element
}

TEST_F(tc_freq, kind_loaded_meanwhile_runs_the_request_once_more)
{
	tc_answer a = req(RTM_NEWTFILTER, CREATE, 1, 3, IPV4_BE, tc_kind("tlater") + opts(4, 0));
	EXPECT_EQ(a.error, 0) << a.text;
	// One load is asked for, and the caller gets a plain success: the request is repeated inside
	// the core, and no -EAGAIN reaches the socket.
	EXPECT_EQ(module_requests, std::vector<std::string>{"cls_tlater"});
	tc_answer g = req(RTM_GETTFILTER, 0, 1, 3, IPV4_BE, tc_kind("tlater"));
	EXPECT_EQ(g.error, 0) << g.text;
	// Handle 0 takes the whole instance, so no filter goes on using tlater_ops after the test.
	EXPECT_EQ(req(RTM_DELTFILTER, 0, 0, 3, IPV4_BE, "").error, 0);
}

TEST_F(tc_freq, delete_and_get)
{
	ASSERT_EQ(add_elem(5, 1, 1).error, 0);
	ASSERT_EQ(add_elem(5, 2, 2).error, 0);
	struct {
		const char *what;
		u16 type;
		u32 handle, prio;
		u16 proto;
		std::string more;
		int error;
		const char *text;
	} cases[] = {
		{"flush with a handle", RTM_DELTFILTER, 1, 0, 0, "", -ENOENT,
		 "Cannot flush filters with protocol, handle or kind set"},
		{"flush with a kind", RTM_DELTFILTER, 0, 0, 0, tc_kind("tmark"), -ENOENT,
		 "Cannot flush filters with protocol, handle or kind set"},
		{"flush of a missing chain", RTM_DELTFILTER, 0, 0, 0, chain_attr(4), 0, ""},
		{"delete on a missing chain", RTM_DELTFILTER, 1, 5, IPV4_BE, chain_attr(4), -ENOENT,
		 "Cannot find specified filter chain"},
		{"get on a missing chain", RTM_GETTFILTER, 1, 5, IPV4_BE, chain_attr(4), -EINVAL,
		 "Cannot find specified filter chain"},
		{"get with priority 0", RTM_GETTFILTER, 1, 0, IPV4_BE, "", -ENOENT,
		 "Invalid filter command with priority of zero"},
		{"missing priority", RTM_DELTFILTER, 1, 6, IPV4_BE, "", -ENOENT,
		 "Filter with specified priority/protocol not found"},
		{"missing handle", RTM_DELTFILTER, 9, 5, IPV4_BE, "", -ENOENT, "Specified filter handle not found"},
		{"get of a missing handle", RTM_GETTFILTER, 9, 5, IPV4_BE, "", -ENOENT, "Specified filter handle not found"},
		{"kind differs", RTM_DELTFILTER, 1, 5, IPV4_BE, tc_kind("tlater"), -EINVAL,
		 "Specified filter kind does not match existing one"},
		{"chain above the limit", RTM_DELTFILTER, 1, 5, IPV4_BE, chain_attr(0x10000000), -EINVAL,
		 "Specified chain index exceeds upper limit"},
		{"get chain above the limit", RTM_GETTFILTER, 1, 5, IPV4_BE, chain_attr(0x10000000), -EINVAL,
		 "Specified chain index exceeds upper limit"},
	};
	// The rows leave both elements at priority 5 alone, including the one that succeeds: flushing
	// a chain that does not exist has nothing to do and is no error. For the same missing chain a
	// delete gives -ENOENT and a get -EINVAL, with the same text.
	for (auto &c : cases) {
		tc_answer a = req(c.type, 0, c.handle, c.prio, c.proto, c.more);
		EXPECT_EQ(a.error, c.error) << c.what;
		EXPECT_EQ(a.text, c.text) << c.what;
	}
	// One element goes with a notification naming it; the instance stays.
	tc_answer a = req(RTM_DELTFILTER, ECHO, 1, 5, IPV4_BE, "");
	ASSERT_EQ(a.error, 0) << a.text;
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_DELTFILTER);
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_handle, 1u);
	// What is left is the instance's own message and that of element 2.
	EXPECT_EQ(dump_filters().size(), 2u);
	// The last element takes the instance with it.
	ASSERT_EQ(req(RTM_DELTFILTER, 0, 2, 5, IPV4_BE, "").error, 0);
	EXPECT_TRUE(dump_filters().empty());
	// Handle 0 deletes a whole instance; priority 0 flushes the chain.
	ASSERT_EQ(add_elem(5, 1, 1).error, 0);
	ASSERT_EQ(add_elem(6, 1, 1).error, 0);
	ASSERT_EQ(add_elem(7, 1, 1).error, 0);
	a = req(RTM_DELTFILTER, ECHO, 0, 5, IPV4_BE, "");
	ASSERT_EQ(a.error, 0) << a.text;
	ASSERT_EQ(a.msgs.size(), 1u);
	// Deleting the whole instance sends one message with handle 0, rather than one for its
	// element.
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_handle, 0u);
	a = req(RTM_DELTFILTER, ECHO, 0, 0, 0, "");
	ASSERT_EQ(a.error, 0) << a.text;
	// Priority 5 is already gone, so the flush reports the instances at 6 and 7, one message each.
	EXPECT_EQ(a.msgs.size(), 2u);
	EXPECT_TRUE(dump_filters().empty());
}

TEST_F(tc_freq, shared_block_only_by_its_index)
{
	tc_answer a;
	// A shared block bound by the qdisc of a second device.
	struct fake_netdev *fd2 = add("tr1");
	ASSERT_EQ(fake_netdev_open(fd2), 0);
	a = sock.ask(RTM_NEWQDISC, CREATE, tc_hdr(fd2->dev->ifindex, TC_H_ROOT, 0x20000) + tc_kind("fq_codel"));
	ASSERT_EQ(a.error, 0) << a.text;
	struct Qdisc *q2 = fd2->dev->qdisc;
	struct tcf_block *shared = nullptr;
	struct tcf_proto *head = nullptr;
	struct tcf_block_ext_info ei = {};
	ei.block_index = 22;
	ei.chain_head_change = [](struct tcf_proto *h, void *priv) { *(struct tcf_proto **)priv = h; };
	ei.chain_head_change_priv = &head;
	// Bound by hand, outside any request, so the matching put at the end is the test's own duty.
	ASSERT_EQ(tcf_block_get_ext(&shared, q2, &ei, nullptr), 0);
	// fq_codel's own block on tr1 is private: its class operation is pointed at the shared one instead.
	static struct tcf_block *shared_for_ops;
	// The lambda below has to turn into a plain function pointer and so cannot capture anything;
	// it reaches the block through this static.
	shared_for_ops = shared;
	static struct Qdisc_class_ops shared_cops;
	// Works on copies, so that fq_codel on tr0 and in later tests keeps its own operations. The
	// copies are static because the qdisc points at them.
	shared_cops = *fq_codel_qdisc_ops.cl_ops;
	shared_cops.tcf_block = [](struct Qdisc *, unsigned long, struct netlink_ext_ack *) { return shared_for_ops; };
	static struct Qdisc_ops shared_ops;
	shared_ops = fq_codel_qdisc_ops;
	shared_ops.cl_ops = &shared_cops;
	const struct Qdisc_ops *saved = q2->ops;
	q2->ops = &shared_ops;

	std::string body = tc_kind("tmark") + opts(1, 0);
	// Reached through one device, the request would change filters that other binders use too, so
	// it is refused and the caller is sent to the block index.
	a = sock.ask(RTM_NEWTFILTER, CREATE, filt(fd2->dev->ifindex, 0x20000, 1, 4, IPV4_BE) + body);
	EXPECT_EQ(a.error, -EOPNOTSUPP);
	EXPECT_EQ(a.text, "This filter block is shared. Please use the block index to manipulate the filters");
	a = sock.ask(RTM_NEWTFILTER, CREATE | ECHO, filt(MAGIC, 22, 1, 4, IPV4_BE) + body);
	ASSERT_EQ(a.error, 0) << a.text;
	ASSERT_EQ(a.msgs.size(), 1u);
	struct tcmsg t = tc_msg_hdr(a.msgs[0]);
	EXPECT_EQ(t.tcm_ifindex, MAGIC);
	EXPECT_EQ(t.tcm_parent, 22u);
	// A filter added by block index reaches the binder's head just as one added through a device
	// does.
	EXPECT_EQ(head, shared->chain0.chain->filter_chain);
	EXPECT_NE(head, nullptr);
	a = sock.ask(RTM_NEWTFILTER, CREATE, filt(MAGIC, 23, 1, 4, IPV4_BE) + body);
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Block of given index was not found");
	EXPECT_EQ(sock.dump(RTM_GETTFILTER, filt(MAGIC, 22, 0, 0, 0)).size(), 2u);
	EXPECT_EQ(sock.ask(RTM_DELTFILTER, 0, filt(MAGIC, 22, 0, 0, 0)).error, 0);

	// The real operations come back before the qdisc is taken down, and the flush above has
	// emptied the block before it is put.
	q2->ops = saved;
	tcf_block_put_ext(shared, q2, &ei);
}

TEST_F(tc_freq, chains)
{
	auto chain_req = [&](u16 type, u16 flags, const std::string &more) {
		return sock.ask(type, flags, filt(dev->ifindex, 0, 0, 0, 0) + more);
	};
	// A chain only a goto action holds is invisible until made explicit.
	struct tcf_chain *by_act = tcf_chain_get_by_act(root_block(), 7);
	EXPECT_EQ(chain_req(RTM_GETCHAIN, 0, chain_attr(7)).error, -EINVAL);
	tc_answer a = chain_req(RTM_NEWCHAIN, CREATE | ECHO, chain_attr(7));
	ASSERT_EQ(a.error, 0) << a.text;
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_NEWCHAIN);
	EXPECT_EQ(u32_at(tc_msg_attr(a.msgs[0], TCA_CHAIN)), 7u);
	a = chain_req(RTM_GETCHAIN, 0, chain_attr(7));
	ASSERT_EQ(a.error, 0) << a.text;
	EXPECT_EQ(a.msgs.size(), 1u);
	// Made explicit, chain 7 now has a reference besides the action's, so it outlives this put.
	// The first row below relies on it still being there.
	tcf_chain_put_by_act(by_act);

	struct {
		const char *what;
		u16 type, flags;
		std::string more;
		int error;
		const char *text;
	} cases[] = {
		{"exists", RTM_NEWCHAIN, CREATE, chain_attr(7), -EEXIST, "Filter chain already exists"},
		{"no create", RTM_NEWCHAIN, 0, chain_attr(8), -ENOENT,
		 "Need both RTM_NEWCHAIN and NLM_F_CREATE to create a new chain"},
		{"template of a kind without them", RTM_NEWCHAIN, CREATE, chain_attr(8) + tc_kind("tlater"), -EOPNOTSUPP,
		 "Chain templates are not supported with specified classifier"},
		{"delete missing", RTM_DELCHAIN, 0, chain_attr(8), -EINVAL, "Cannot find specified filter chain"},
		{"above the limit", RTM_NEWCHAIN, CREATE, chain_attr(0x10000000), -EINVAL,
		 "Specified chain index exceeds upper limit"},
		{"get above the limit", RTM_GETCHAIN, 0, chain_attr(0x10000000), -EINVAL,
		 "Specified chain index exceeds upper limit"},
		{"delete above the limit", RTM_DELCHAIN, 0, chain_attr(0x10000000), -EINVAL,
		 "Specified chain index exceeds upper limit"},
	};
	// Indexes 7 and 8 play fixed parts here: 7 exists throughout, while 8 is never successfully
	// made, which the check after the loop confirms.
	for (auto &c : cases) {
		tc_answer r = chain_req(c.type, c.flags, c.more);
		EXPECT_EQ(r.error, c.error) << c.what;
		EXPECT_EQ(r.text, c.text) << c.what;
	}
	// The refused template left no chain 8 behind.
	EXPECT_EQ(chain_req(RTM_GETCHAIN, 0, chain_attr(8)).error, -EINVAL);

	// A template admits only its kind.
	a = chain_req(RTM_NEWCHAIN, CREATE, chain_attr(9) + tc_kind("tmark"));
	ASSERT_EQ(a.error, 0) << a.text;
	a = req(RTM_NEWTFILTER, CREATE, 1, 3, IPV4_BE, tc_kind("tlater") + chain_attr(9));
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Chain template is set to a different filter kind");
	// The kind of the template is accepted where tlater was refused, and this gives chain 9 a
	// filter for the delete further down.
	ASSERT_EQ(add_elem(3, 1, 1, chain_attr(9)).error, 0);
	auto chains = sock.dump(RTM_GETCHAIN, filt(dev->ifindex, 0, 0, 0, 0));
	std::vector<u32> idx;
	for (auto &m : chains)
		idx.push_back(u32_at(tc_msg_attr(m, TCA_CHAIN)));
	// Chain 0 is absent because nothing in this test has put a filter on it or made it explicit.
	EXPECT_EQ(idx, (std::vector<u32>{7, 9}));
	EXPECT_EQ(tc_msg_attr(chains[1], TCA_KIND), std::string("tmark", 6));

	// Deleting a chain notifies its filters and lets it go.
	a = chain_req(RTM_DELCHAIN, ECHO, chain_attr(9));
	ASSERT_EQ(a.error, 0) << a.text;
	ASSERT_GE(a.msgs.size(), 1u);
	// The filter's own notification comes first, so a listener hears of the filter going before it
	// hears of the chain.
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_DELTFILTER);
	EXPECT_EQ(chain_req(RTM_GETCHAIN, 0, chain_attr(9)).error, -EINVAL);
	// With the action's reference gone, the explicit creation was all that held chain 7, so this
	// delete removes it for good.
	EXPECT_EQ(chain_req(RTM_DELCHAIN, 0, chain_attr(7)).error, 0);
	EXPECT_TRUE(sock.dump(RTM_GETCHAIN, filt(dev->ifindex, 0, 0, 0, 0)).empty());
}

TEST_F(tc_freq, dump_of_many_filters_resumes_without_repeats)
{
	// 20 instances of 5 elements each, on two chains: 120 messages, two buffers' worth.
	for (u32 prio = 1; prio <= 20; prio++)
		for (u32 h = 1; h <= 5; h++)
			ASSERT_EQ(add_elem(prio, h, prio * 100 + h, chain_attr(prio % 2)).error, 0);
	// A socket that never read more than 4096 bytes gets dump buffers of that size.
	tc_socket small;
	small.open();
	auto all = small.dump(RTM_GETTFILTER, filt(dev->ifindex, 0, 0, 0, 0));
	small.close();
	// Keyed by priority and handle. Each priority lives on one chain, and the instance's own
	// message has a handle different from 1 to 5, so a complete dump gives 20 times 6 different
	// pairs. A repeat shows up in the insert, and a lost message in the count of 120.
	std::set<std::pair<u32, u32>> seen;
	for (auto &m : all) {
		struct tcmsg t = tc_msg_hdr(m);
		EXPECT_TRUE(seen.insert({t.tcm_info >> 16, t.tcm_handle}).second)
			<< "twice: " << (t.tcm_info >> 16) << "/" << t.tcm_handle;
	}
	EXPECT_EQ(all.size(), 120u);
	EXPECT_EQ(seen.size(), 120u);
	// The chain attribute and the priority narrow the dump.
	EXPECT_EQ(dump_filters(chain_attr(1)).size(), 60u);
	// Priority 4 is even and so on chain 0: one message for the instance and five for its
	// elements.
	EXPECT_EQ(sock.dump(RTM_GETTFILTER, filt(dev->ifindex, 0, 0, 4, 0) + chain_attr(0)).size(), 6u);
	// The kind has no terse form: the dump stops after the first instance's own message.
	struct nla_bitfield32 terse = {TCA_DUMP_FLAGS_TERSE, TCA_DUMP_FLAGS_TERSE};
	auto t = dump_filters(nl_attr(TCA_DUMP_FLAGS, std::string((const char *)&terse, sizeof(terse))));
	EXPECT_EQ(t.size(), 1u);
}

} // namespace
