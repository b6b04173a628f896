// Qdisc and class requests through a routing socket: the decisions of a
// new-qdisc request (flags x existing root x handle x kind) with their
// refusal texts, deletes and gets, the replay after a kind module loads,
// the loop check, size tables on change, dumps with their statistics, mq's
// classes, and the registry's own refusals.
#include <cstdarg>
#include <functional>

#include "ktest.h"
#include "tc_requests.h"
#include <zelvo/kmod.h>
#include <zelvo/module_ref.h>
#include <zelvo/sprintf.h>
#include <net/gen_stats.h>

namespace {

std::vector<std::string> module_requests;
// A kind that only exists once its module was asked for.
struct Qdisc_ops tlate_ops = {.id = "tlate", .enqueue = tfifo_enqueue, .dequeue = tfifo_dequeue, .peek = tfifo_dequeue};

} // namespace

int __request_module(bool, const char *fmt, ...)
{
	char name[64];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	module_requests.push_back(name);
	EXPECT_FALSE(rtnl_is_locked()) << "module loading with RTNL held";
	if (!strcmp(name, "sch_tlate"))
		register_qdisc(&tlate_ops);
	return 256;
}

namespace {

constexpr u16 CREATE = NLM_F_CREATE, REPLACE = NLM_F_REPLACE, EXCL = NLM_F_EXCL, ECHO = NLM_F_WANT_ECHO;

class tc_qdisc : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		sched_test::SetUp();
		module_requests.clear();
		sock.open();
	}
	void TearDown() override
	{
		sock.close();
		for (auto *q : held) {
			rtnl_lock();
			qdisc_put(q);
			rtnl_unlock();
		}
		sched_test::TearDown();
	}
	// An opened device: its root is the default kind with handle 0.
	struct net_device *up(const char *name, unsigned int txqs = 1, unsigned int active = 0)
	{
		fake_netdev_opts o;
		o.txqs = txqs;
		struct fake_netdev *fd = add(name, o);
		if (active) {
			rtnl_lock();
			EXPECT_EQ(netif_set_real_num_tx_queues(fd->dev, active), 0);
			rtnl_unlock();
		}
		EXPECT_EQ(fake_netdev_open(fd), 0);
		return fd->dev;
	}
	tc_answer newq(struct net_device *dev, u16 flags, u32 parent, u32 handle, const char *kind,
		       const std::string &more = "")
	{
		return sock.ask(RTM_NEWQDISC, flags, tc_hdr(dev->ifindex, parent, handle) + (kind ? tc_kind(kind) : "") + more);
	}
	// Keeps q alive across a request that lets go of it.
	struct Qdisc *hold(struct Qdisc *q)
	{
		refcount_inc(&q->refcnt);
		held.push_back(q);
		return q;
	}
	tc_socket sock;
	std::vector<struct Qdisc *> held;
};

// The first automatic handle of the program is 8001:; the default root's queue qdisc goes.
TEST_F(tc_qdisc, create_root_takes_first_auto_handle_and_puts_the_defaults)
{
	struct net_device *dev = up("tq0");
	struct Qdisc *dflt = hold(dev->qdisc);
	ASSERT_EQ(dflt->handle, 0u);
	ASSERT_EQ(refcount_read(&dflt->refcnt), 3u); // the root, queue 0 and us

	tc_answer a = newq(dev, CREATE, TC_H_ROOT, 0, "fq_codel");
	ASSERT_EQ(a.error, 0) << a.text;
	EXPECT_STREQ(dev->qdisc->ops->id, "fq_codel");
	EXPECT_EQ(dev->qdisc->handle, 0x80010000u);
	EXPECT_EQ(dev->tx_queues[0].qdisc_sleeping, dev->qdisc);
	EXPECT_EQ(refcount_read(&dflt->refcnt), 1u);
	// The next one counts on.
	ASSERT_EQ(newq(dev, CREATE | REPLACE, TC_H_ROOT, 0, "pfifo").error, 0);
	EXPECT_EQ(dev->qdisc->handle, 0x80020000u);
}

// The shared counter runs to FFFE:, then starts again at 8000:; FFFF: is never handed out.
// Refused creations still use up a handle, which brings the counter to the top cheaply.
TEST_F(tc_qdisc, automatic_handles_wrap_from_fffe_to_8000)
{
	struct net_device *dev = up("tq8");
	// Another kind than the root's each time, so that each request creates.
	auto other_kind = [&] { return strcmp(dev->qdisc->ops->id, "pfifo") ? "pfifo" : "bfifo"; };
	auto next_root = [&] {
		tc_answer a = newq(dev, CREATE | REPLACE, TC_H_ROOT, 0, other_kind());
		EXPECT_EQ(a.error, 0) << a.text;
		return dev->qdisc->handle >> 16;
	};
	u32 major = next_root();
	ASSERT_GE(major, 0x8001u);
	ASSERT_LT(major, 0xFFFDu);
	// A size table without its base record refuses the creation after the handle is taken.
	const std::string bad_stab = nl_attr(TCA_STAB | NLA_F_NESTED, "");
	for (; major < 0xFFFD; major++)
		ASSERT_EQ(newq(dev, CREATE | REPLACE, TC_H_ROOT, 0, other_kind(), bad_stab).error, -EINVAL) << major;
	std::vector<u32> got;
	for (int i = 0; i < 3; i++)
		got.push_back(next_root());
	EXPECT_EQ(got, (std::vector<u32>{0xFFFE, 0x8000, 0x8001}));
}

// Each row starts from a device whose root is pfifo 1: (or the default root).
struct modify_case {
	const char *what;
	bool named_root;
	u16 flags;
	u32 parent, handle;
	const char *kind;
	int error;
	const char *text;
	const char *root_after;
};

const modify_case modify_cases[] = {
	{"other kind, no flags: create and graft", true, 0, TC_H_ROOT, 0, "bfifo", 0, "", "bfifo"},
	{"other kind, create alone: change refuses", true, CREATE, TC_H_ROOT, 0, "bfifo", -EINVAL, "Invalid qdisc name",
	 "pfifo"},
	{"other kind, create and replace", true, CREATE | REPLACE, TC_H_ROOT, 0, "bfifo", 0, "", "bfifo"},
	{"other kind, create and exclusive", true, CREATE | EXCL, TC_H_ROOT, 0, "bfifo", 0, "", "bfifo"},
	{"other kind, replace alone: change refuses", true, REPLACE, TC_H_ROOT, 0, "bfifo", -EINVAL,
	 "Invalid qdisc name", "pfifo"},
	{"same kind and handle: change", true, 0, TC_H_ROOT, 0x10000, "pfifo", 0, "", "pfifo"},
	{"same kind, exclusive", true, EXCL, TC_H_ROOT, 0x10000, "pfifo", -EEXIST, "Exclusivity flag on, cannot modify",
	 "pfifo"},
	{"other handle without replace", true, CREATE, TC_H_ROOT, 0x20000, "pfifo", -EEXIST,
	 "NLM_F_REPLACE needed to override", "pfifo"},
	{"handle with a minor", false, CREATE, TC_H_ROOT, 0x10001, "pfifo", -EINVAL, "Invalid minor handle", nullptr},
	{"new handle without create", false, 0, TC_H_ROOT, 0x50000, "pfifo", -ENOENT,
	 "Qdisc not found. To create specify NLM_F_CREATE flag", nullptr},
	{"handle 0 without a parent", true, CREATE, 0, 0, "pfifo", -EINVAL, "Handle cannot be zero", "pfifo"},
	{"change of a missing handle", true, 0, 0, 0x70000, "pfifo", -ENOENT, "Specified qdisc not found", "pfifo"},
	{"missing parent qdisc", true, CREATE, 0x90001, 0, "pfifo", -ENOENT, "Failed to find specified qdisc", "pfifo"},
	{"parent not classful", true, CREATE, 0x10001, 0, "pfifo", -EOPNOTSUPP, "Parent qdisc is not classful",
	 "pfifo"},
	{"no kind", false, CREATE, TC_H_ROOT, 0, nullptr, -ENOENT, "Specified qdisc kind is unknown", nullptr},
	{"a classful kind replaces the root", true, CREATE | REPLACE, TC_H_ROOT, 0, "tnest", 0, "", "tnest"},
};

TEST_F(tc_qdisc, modify_decides_as_tabled)
{
	int n = 0;
	for (const modify_case &c : modify_cases) {
		SCOPED_TRACE(c.what);
		char name[16];
		snprintf(name, sizeof(name), "tm%d", n++);
		struct net_device *dev = up(name);
		if (c.named_root)
			ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "pfifo").error, 0);
		const char *dflt = dev->qdisc->ops->id;
		tc_answer a = newq(dev, c.flags, c.parent, c.handle, c.kind);
		EXPECT_EQ(a.error, c.error);
		EXPECT_EQ(a.text, c.text);
		EXPECT_STREQ(dev->qdisc->ops->id, c.root_after ? c.root_after : dflt);
	}
}

TEST_F(tc_qdisc, unknown_kind_asks_for_its_module_once)
{
	struct net_device *dev = up("tq1");
	tc_answer a = newq(dev, CREATE, TC_H_ROOT, 0, "nosuch");
	EXPECT_EQ(a.error, -ENOENT);
	EXPECT_EQ(a.text, "Specified qdisc kind is unknown");
	EXPECT_EQ(module_requests, std::vector<std::string>{"sch_nosuch"});
}

TEST_F(tc_qdisc, kind_loaded_meanwhile_replays_the_request)
{
	struct net_device *dev = up("tq2");
	tc_answer a = newq(dev, CREATE, TC_H_ROOT, 0x30000, "tlate");
	EXPECT_EQ(a.error, 0) << a.text;
	EXPECT_EQ(module_requests, std::vector<std::string>{"sch_tlate"});
	EXPECT_STREQ(dev->qdisc->ops->id, "tlate");
	EXPECT_EQ(dev->qdisc->handle, 0x30000u);
	ASSERT_EQ(sock.ask(RTM_DELQDISC, 0, tc_hdr(dev->ifindex, TC_H_ROOT, 0)).error, 0);
	EXPECT_EQ(unregister_qdisc(&tlate_ops), 0);
}

TEST_F(tc_qdisc, delete_and_get)
{
	struct net_device *dev = up("tq3");
	tc_answer a = sock.ask(RTM_DELQDISC, 0, tc_hdr(dev->ifindex, TC_H_ROOT, 0));
	EXPECT_EQ(a.error, -ENOENT);
	EXPECT_EQ(a.text, "Cannot delete qdisc with handle of zero");
	a = sock.ask(RTM_DELQDISC, 0, tc_hdr(dev->ifindex, 0, 0x10000));
	EXPECT_EQ(a.text, "Failed to find qdisc with specified handle");

	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x40000, "pfifo", tc_limit(7)).error, 0);
	a = sock.ask(RTM_GETQDISC, 0, tc_hdr(dev->ifindex, TC_H_ROOT, 0x50000));
	EXPECT_EQ(a.text, "Invalid handle");
	a = sock.ask(RTM_GETQDISC, 0, tc_hdr(dev->ifindex, TC_H_ROOT, 0) + tc_kind("bfifo"));
	EXPECT_EQ(a.text, "Invalid qdisc name");
	a = sock.ask(RTM_DELQDISC, 0, tc_hdr(dev->ifindex, 0, 0x40000));
	EXPECT_EQ(a.text, "Classid cannot be zero");

	// A get answers as a notification: only an echo reaches the asker.
	a = sock.ask(RTM_GETQDISC, 0, tc_hdr(dev->ifindex, TC_H_ROOT, 0));
	EXPECT_EQ(a.error, 0);
	EXPECT_TRUE(a.msgs.empty());
	a = sock.ask(RTM_GETQDISC, ECHO, tc_hdr(dev->ifindex, TC_H_ROOT, 0));
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_NEWQDISC);
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_handle, 0x40000u);
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_parent, TC_H_ROOT);
	EXPECT_EQ(u32_at(tc_msg_attr(a.msgs[0], TCA_OPTIONS)), 7u);

	// Deleting the root brings the default back, and the echo names what went.
	a = sock.ask(RTM_DELQDISC, ECHO, tc_hdr(dev->ifindex, TC_H_ROOT, 0));
	EXPECT_EQ(a.error, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_DELQDISC);
	EXPECT_EQ(dev->qdisc->handle, 0u);
	EXPECT_STREQ(dev->qdisc->ops->id, default_qdisc_ops->id);
}

TEST_F(tc_qdisc, change_without_size_table_drops_it)
{
	struct net_device *dev = up("tq4");
	struct tc_size_spec s = {};
	s.overhead = 20;
	std::string stab = nl_attr(TCA_STAB | NLA_F_NESTED, nl_attr(TCA_STAB_BASE, std::string((const char *)&s, sizeof(s))));
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "pfifo", stab).error, 0);
	ASSERT_TRUE(dev->qdisc->stab);
	EXPECT_EQ(dev->qdisc->stab->szopts.overhead, 20);
	ASSERT_EQ(newq(dev, 0, TC_H_ROOT, 0x10000, "pfifo", tc_limit(5)).error, 0);
	EXPECT_EQ(dev->qdisc->stab, nullptr);
	EXPECT_EQ(dev->qdisc->limit, 5u);
	// An estimator the parameter refuses (interval 4) fails the creation, which leaves nothing.
	tc_answer a = newq(dev, CREATE | REPLACE, TC_H_ROOT, 0x20000, "bfifo", nl_attr(TCA_RATE, std::string("\4\1", 2)));
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Failed to generate new estimator");
	EXPECT_EQ(dev->qdisc->handle, 0x10000u);
}

// A detached qdisc put back where it was: refused when it has a child 8 deep.
TEST_F(tc_qdisc, regraft_checks_exclusivity_kind_and_loops)
{
	struct net_device *dev = up("tq5");
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "tnest").error, 0);
	ASSERT_EQ(newq(dev, CREATE, 0x10001, 0x20000, "tnest").error, 0);
	hold(qdisc_find(dev, 0x20000));
	// A chain of 9 below 2:.
	for (u32 h = 3; h <= 11; h++)
		ASSERT_EQ(newq(dev, CREATE, (h - 1) << 16 | 1, h << 16, "tnest").error, 0) << h;
	ASSERT_EQ(newq(dev, CREATE | REPLACE, 0x10001, 0x300000, "pfifo").error, 0);
	ASSERT_TRUE(qdisc_find(dev, 0x20000));

	tc_answer a = newq(dev, REPLACE | EXCL, 0x10001, 0x20000, "tnest");
	EXPECT_EQ(a.text, "Exclusivity flag on, cannot override");
	a = newq(dev, REPLACE, 0x10001, 0x20000, "pfifo");
	EXPECT_EQ(a.text, "Invalid qdisc name");
	a = newq(dev, REPLACE, 0x10001, 0x20000, "tnest");
	EXPECT_EQ(a.error, -ELOOP);
	EXPECT_EQ(a.text, "Qdisc parent/child loop detected");

	// Cut the chain at depth 7: now it goes back.
	ASSERT_EQ(sock.ask(RTM_DELQDISC, 0, tc_hdr(dev->ifindex, 0x90001, 0)).error, 0);
	a = newq(dev, REPLACE, 0x10001, 0x20000, "tnest");
	EXPECT_EQ(a.error, 0) << a.text;
	EXPECT_EQ(tnest_of(dev->qdisc)->child, qdisc_find(dev, 0x20000));
}

// A detached qdisc put back under a class of its own child: a loop one level deep,
// far below the depth limit, found by the walk meeting the parent itself.
TEST_F(tc_qdisc, regraft_under_its_own_child_is_a_loop_below_the_depth_limit)
{
	struct net_device *dev = up("tq7");
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "tnest").error, 0);
	ASSERT_EQ(newq(dev, CREATE, 0x10001, 0x50000, "tnest").error, 0);
	ASSERT_EQ(newq(dev, CREATE, 0x50001, 0x20000, "tnest").error, 0);
	// 2: leaves 5:1 (held), then 5: goes and comes back as 2:'s child.
	struct Qdisc *q2 = hold(qdisc_find(dev, 0x20000));
	ASSERT_EQ(newq(dev, CREATE | REPLACE, 0x50001, 0x300000, "pfifo").error, 0);
	ASSERT_EQ(sock.ask(RTM_DELQDISC, 0, tc_hdr(dev->ifindex, 0x10001, 0x50000)).error, 0);
	ASSERT_EQ(newq(dev, CREATE, 0x20001, 0x50000, "tnest").error, 0);
	struct Qdisc *q5 = qdisc_find(dev, 0x50000);
	ASSERT_EQ(tnest_of(q2)->child, q5);
	ASSERT_EQ(q2->parent, 0x50001u);

	tc_answer a = newq(dev, 0, 0x50001, 0x20000, "tnest");
	EXPECT_EQ(a.error, -ELOOP);
	EXPECT_EQ(a.text, "Qdisc parent/child loop detected");
	if (tnest_of(q5)->child == q2) {
		ADD_FAILURE() << "the loop was grafted";
		// Undone, so that the device can go.
		rtnl_lock();
		tnest_of(q5)->child = &noop_qdisc;
		qdisc_put(q2);
		rtnl_unlock();
	}
}

TEST_F(tc_qdisc, dump_lists_every_instance_with_statistics)
{
	struct net_device *dev = up("tq6");
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "tnest").error, 0);
	ASSERT_EQ(newq(dev, CREATE, 0x10001, 0x20000, "fq_codel").error, 0);
	std::vector<std::string> got;
	for (auto &m : sock.dump(RTM_GETQDISC, tc_hdr(0, 0, 0)))
		if (tc_msg_hdr(m).tcm_ifindex == dev->ifindex)
			got.push_back(m);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(tc_msg_attr(got[0], TCA_KIND), std::string("tnest\0", 6));
	EXPECT_EQ(tc_msg_hdr(got[1]).tcm_parent, 0x10001u);
	EXPECT_EQ(tc_msg_hdr(got[1]).tcm_info, 1u);
	// fq_codel's own statistics come as the kind's record, in the nest and alone.
	std::string stats2 = tc_msg_attr(got[1], TCA_STATS2);
	EXPECT_EQ(tc_nested(stats2, TCA_STATS_APP).size(), sizeof(struct tc_fq_codel_stats));
	EXPECT_EQ(tc_nested(stats2, TCA_STATS_QUEUE).size(), sizeof(struct gnet_stats_queue));
	EXPECT_EQ(tc_msg_attr(got[1], TCA_STATS).size(), sizeof(struct tc_stats));
	std::string x = tc_msg_attr(got[1], TCA_XSTATS);
	ASSERT_EQ(x.size(), sizeof(struct tc_fq_codel_stats));
	EXPECT_EQ(u32_at(x), (u32)TCA_FQ_CODEL_XSTATS_QDISC);
}

class tc_class : public tc_qdisc {};

TEST_F(tc_class, mq_classes_get_create_delete)
{
	struct net_device *dev = up("tc0", 4);
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "mq").error, 0);
	tc_answer a = sock.ask(RTM_GETTCLASS, ECHO, tc_hdr(dev->ifindex, 0, 0x10002));
	ASSERT_EQ(a.error, 0);
	ASSERT_EQ(a.msgs.size(), 1u);
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_parent, TC_H_ROOT);
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_handle, 0x10002u);
	EXPECT_EQ(tc_msg_hdr(a.msgs[0]).tcm_info, dev->tx_queues[1].qdisc_sleeping->handle);
	EXPECT_EQ(sock.ask(RTM_GETTCLASS, 0, tc_hdr(dev->ifindex, 0, 0x10005)).error, -ENOENT);
	EXPECT_EQ(sock.ask(RTM_GETTCLASS, 0, tc_hdr(dev->ifindex, 0, 0)).error, -ENOENT);
	EXPECT_EQ(sock.ask(RTM_DELTCLASS, 0, tc_hdr(dev->ifindex, 0, 0x10001)).error, -EOPNOTSUPP);
	EXPECT_EQ(sock.ask(RTM_NEWTCLASS, EXCL, tc_hdr(dev->ifindex, 0, 0x10001)).error, -EEXIST);
	EXPECT_EQ(sock.ask(RTM_NEWTCLASS, 0, tc_hdr(dev->ifindex, 0, 0x10001)).error, -EOPNOTSUPP);
	a = sock.ask(RTM_NEWTCLASS, CREATE, tc_hdr(dev->ifindex, 0, 0x10009) + nl_attr(TCA_EGRESS_BLOCK, nl_u32(3)));
	EXPECT_EQ(a.error, -EOPNOTSUPP);
	EXPECT_EQ(a.text, "Shared blocks are not supported for classes");
	EXPECT_EQ(sock.dump(RTM_GETTCLASS, tc_hdr(dev->ifindex, 0, 0)).size(), 4u);
}

TEST_F(tc_class, class_id_root_cannot_be_created)
{
	struct net_device *dev = up("tc1", 2);
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0xFFFF0000, "mq").error, 0);
	tc_answer a = sock.ask(RTM_NEWTCLASS, CREATE, tc_hdr(dev->ifindex, 0, TC_H_ROOT));
	EXPECT_EQ(a.error, -EINVAL);
	EXPECT_EQ(a.text, "Cannot create traffic class with classid TC_H_ROOT");
}

TEST_F(tc_class, graft_onto_mq_class_replaces_that_queue_child)
{
	struct net_device *dev = up("tc2", 4);
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "mq").error, 0);
	struct Qdisc *old = hold(dev->tx_queues[1].qdisc_sleeping);
	ASSERT_EQ(refcount_read(&old->refcnt), 2u);
	tc_answer a = newq(dev, CREATE | ECHO, 0x10002, 0x20000, "pfifo");
	ASSERT_EQ(a.error, 0) << a.text;
	struct Qdisc *q = dev->tx_queues[1].qdisc_sleeping;
	EXPECT_STREQ(q->ops->id, "pfifo");
	EXPECT_EQ(q->handle, 0x20000u);
	EXPECT_TRUE(q->flags & QF_NO_PARENT);
	EXPECT_EQ(refcount_read(&old->refcnt), 1u);
	// One notification: the old child out, the new one in.
	ASSERT_EQ(a.msgs.size(), 2u);
	EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_DELQDISC);
	EXPECT_EQ(nl_hdr(a.msgs[1]).nlmsg_type, RTM_NEWQDISC);
	EXPECT_EQ(nl_hdr(a.msgs[1]).nlmsg_flags & REPLACE, REPLACE);
	a = newq(dev, CREATE, 0x10003, 0, "noqueue");
	EXPECT_EQ(a.text, "Cannot assign noqueue to a class");
	a = newq(dev, CREATE, 0x10001, 0, "mq");
	EXPECT_EQ(a.error, -EOPNOTSUPP);
}

TEST_F(tc_class, mq_dump_sums_the_children)
{
	struct net_device *dev = up("tc3", 3);
	ASSERT_EQ(newq(dev, CREATE, TC_H_ROOT, 0x10000, "mq").error, 0);
	for (unsigned int i = 0; i < 3; i++) {
		struct Qdisc *c = dev->tx_queues[i].qdisc_sleeping;
		qdisc_qstats(c)->drops += i + 1;
		gnet_stats_basic_update(qdisc_is_percpu_stats(c) ? c->cpu_bstats : &c->bstats, 100, 1);
	}
	tc_answer a = sock.ask(RTM_GETQDISC, ECHO, tc_hdr(dev->ifindex, TC_H_ROOT, 0));
	ASSERT_EQ(a.msgs.size(), 1u);
	std::string stats2 = tc_msg_attr(a.msgs[0], TCA_STATS2);
	struct gnet_stats_queue qs;
	std::string qpart = tc_nested(stats2, TCA_STATS_QUEUE);
	ASSERT_EQ(qpart.size(), sizeof(qs));
	memcpy(&qs, qpart.data(), sizeof(qs));
	EXPECT_EQ(qs.drops, 6u);
	std::string bpart = tc_nested(stats2, TCA_STATS_BASIC);
	ASSERT_EQ(bpart.size(), sizeof(struct gnet_stats_basic));
	struct gnet_stats_basic bs;
	memcpy(&bs, bpart.data(), sizeof(bs));
	EXPECT_EQ(bs.bytes, 300u);
	EXPECT_EQ(bs.packets, 3u);
}

TEST(qdisc_registry, refusals)
{
	tc_boot();
	EXPECT_EQ(register_qdisc(&tnest_ops), -EEXIST);
	// Another record under a kind's name is refused too: the name is the key.
	struct Qdisc_ops twin = {.id = "tnest", .enqueue = tfifo_enqueue, .dequeue = tfifo_dequeue, .peek = tfifo_dequeue};
	int rc = register_qdisc(&twin);
	EXPECT_EQ(rc, -EEXIST);
	if (!rc)
		unregister_qdisc(&twin);
	const struct Qdisc_ops *found = qdisc_lookup_ops("tnest");
	EXPECT_EQ(found, &tnest_ops);
	if (found)
		module_put(found->owner);
	struct Qdisc_ops no_peek = {.id = "tnopeek", .dequeue = tfifo_dequeue};
	EXPECT_EQ(register_qdisc(&no_peek), -EINVAL);
	struct Qdisc_ops stranger = {.id = "tstranger"};
	KlogCapture log;
	EXPECT_EQ(unregister_qdisc(&stranger), -ENOENT);
	EXPECT_TRUE(log.contains("unregister qdisc(tstranger) failed")) << log.joined();
	// Missing slots come from "noop".
	struct Qdisc_ops bare = {.id = "tbare"};
	ASSERT_EQ(register_qdisc(&bare), 0);
	EXPECT_EQ(bare.enqueue, noop_qdisc_ops.enqueue);
	EXPECT_EQ(bare.dequeue, noop_qdisc_ops.dequeue);
	EXPECT_EQ(unregister_qdisc(&bare), 0);
}

} // namespace
