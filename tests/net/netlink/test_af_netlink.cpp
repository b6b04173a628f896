// Netlink sockets against a spare protocol's kernel socket whose input
// records each request: binding and groups, options, delivery with its
// flow control, the request loop's acknowledgements and dumps, and the
// helpers message-queue notifications use.
#include <climits>
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/kcred.h"
#include "support/kmodule_requests.h"
#include "support/knetlink.h"
#include "support/ktask.h"
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/file.h>
#include <zelvo/notifier.h>
#include <zelvo/signal.h>
#include <zelvo/idr.h>
#include <zelvo/user_namespace.h>
#include <uapi/socket.h>
#include <zelvo/unaligned.h>
#include <net/netlink.h>
#include <net/sock.h>

namespace {

struct netlink_test : files_test {
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		knetlink_boot();
	}
	void SetUp() override
	{
		files_test::SetUp();
		ktest_module_requests.clear();
		ASSERT_NE(knl_create(64), nullptr);
	}
	void TearDown() override
	{
		for (auto *s : socks)
			if (s)
				sock_release(s);
		socks.clear();
		knl_release();
		rcu_test_end_grace_period();
		files_test::TearDown();
	}
	struct socket *open_nl(int protocol = NL_SPARE)
	{
		int err;
		struct socket *s = nl_open(protocol, SOCK_RAW, &err);
		EXPECT_EQ(err, 0);
		socks.push_back(s);
		return s;
	}
	void close_nl(struct socket *s)
	{
		for (auto &p : socks)
			if (p == s)
				p = nullptr;
		sock_release(s);
	}
	// A socket bound to port (and groups).
	struct socket *bound(u32 port, u32 groups = 0, int protocol = NL_SPARE)
	{
		struct socket *s = open_nl(protocol);
		EXPECT_EQ(nl_bind(s, port, groups), 0);
		return s;
	}
	static u32 words(struct socket *s, int i)
	{
		std::string b;
		nl_getopt(s, NLSO_MEMBERSHIPS, 64, &b);
		u32 w;
		memcpy(&w, b.data() + 4 * i, 4);
		return w;
	}
	static std::string payload(size_t n) { return std::string(n, 'p'); }
	static struct sk_buff *kmsg(size_t n)
	{
		struct sk_buff *skb = alloc_skb((unsigned int)n, GFP_KERNEL);
		memset(skb_put(skb, (unsigned int)n), 'k', n);
		return skb;
	}
};

TEST_F(netlink_test, binding_assigns_and_guards_port_ids)
{
	struct socket *a = open_nl(), *b = open_nl(), *c = open_nl();
	u32 pid = 0;
	// A process of its own, so that it has a process id to take; once it is
	// taken, an id below -4096 for each further socket.
	ASSERT_TRUE(ktest_as_process([&] {
		pid = (u32)task_tgid_vnr(current);
		EXPECT_EQ(nl_bind(a, 0, 0), 0);
		EXPECT_EQ(nl_bind(b, 0, 0), 0);
		EXPECT_EQ(nl_bind(c, 0, 0), 0);
	}));
	ASSERT_NE(pid, 0u);
	EXPECT_EQ(nl_portid(a), pid);
	// Port 0 is the kernel socket's: a binder without a process id gets a random one.
	struct socket *z = open_nl();
	ASSERT_EQ(nl_bind(z, 0, 0), 0);
	EXPECT_LE((s32)nl_portid(z), -4097);
	EXPECT_LE((s32)nl_portid(b), -4097);
	EXPECT_LE((s32)nl_portid(c), -4097);
	EXPECT_NE(nl_portid(b), nl_portid(c));

	struct socket *d = open_nl(), *e = open_nl();
	EXPECT_EQ(nl_bind(d, 100, 0), 0);
	EXPECT_EQ(nl_bind(d, 100, 0), 0);
	EXPECT_EQ(nl_bind(d, 101, 0), -EINVAL);
	EXPECT_EQ(nl_bind(e, 100, 0), -EADDRINUSE);
	EXPECT_EQ(nl_bind(e, 102, 0, 11), -EINVAL);
	struct netlink_sockaddr wrong = nl_addr(102, 0);
	wrong.nl_family = AF_UNIX;
	EXPECT_EQ(kernel_bind(e, (struct sockaddr *)&wrong, sizeof(wrong)), -EINVAL);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(nl_bind(e, 102, 1), -EPERM);
	}
	// The refused binds left e unbound.
	EXPECT_EQ(nl_bind(e, 102, 0), 0);
	EXPECT_EQ(nl_portid(e), 102u);
}

TEST_F(netlink_test, bind_sets_the_first_32_groups_and_keeps_the_others)
{
	struct socket *s = open_nl();
	ASSERT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 40), 0);
	ASSERT_EQ(nl_bind(s, 200, 0b101), 0);
	EXPECT_EQ(words(s, 0), 0b101u);
	EXPECT_EQ(words(s, 1), 1u << 7);
	EXPECT_TRUE(netlink_has_listeners(knl.sk, 3));
	EXPECT_EQ(nl_name(s).nl_groups, 0b101u);
	ASSERT_EQ(nl_bind(s, 200, 0), 0);
	EXPECT_EQ(words(s, 0), 0u);
	EXPECT_EQ(words(s, 1), 1u << 7);
	EXPECT_FALSE(netlink_has_listeners(knl.sk, 1));
	EXPECT_FALSE(netlink_has_listeners(knl.sk, 3));
	EXPECT_TRUE(netlink_has_listeners(knl.sk, 40));
	EXPECT_FALSE(netlink_has_listeners(knl.sk, 65));
}

TEST_F(netlink_test, joining_checks_the_group_and_the_caller)
{
	struct socket *s = open_nl();
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 0), -EINVAL);
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 65), -EINVAL);
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 64), 0);
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 64), 0);
	EXPECT_EQ(nl_setopt(s, NLSO_LEAVE_GROUP, 64), 0);
	EXPECT_EQ(nl_setopt(s, NLSO_LEAVE_GROUP, 64), 0);
	EXPECT_FALSE(netlink_has_listeners(knl.sk, 64));
	struct socket *u = open_nl(NETLINK_USER_PROTO);
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 1), -EPERM);
	EXPECT_EQ(nl_setopt(u, NLSO_JOIN_GROUP, 1), 0);
	EXPECT_EQ(nl_bind(u, 0, 0b10), 0);
	EXPECT_EQ(words(u, 0), 0b10u);
}

TEST_F(netlink_test, connect_sets_and_clears_the_destination)
{
	struct socket *s = open_nl();
	ASSERT_EQ(nl_connect(s, AF_NETLINK, 100, 0b100), 0);
	EXPECT_NE(nl_portid(s), 0u);
	struct netlink_sockaddr peer = nl_name(s, true);
	EXPECT_EQ(peer.nl_pid, 100u);
	EXPECT_EQ(peer.nl_groups, 0b100u);
	EXPECT_EQ(s->sk->skc_state, 1);
	ASSERT_EQ(nl_connect(s, AF_UNSPEC, 0, 0), 0);
	peer = nl_name(s, true);
	EXPECT_EQ(peer.nl_pid, 0u);
	EXPECT_EQ(peer.nl_groups, 0u);
	EXPECT_EQ(s->sk->skc_state, 0);
	EXPECT_EQ(nl_connect(s, AF_UNIX, 1, 0), -EINVAL);
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(nl_connect(s, AF_NETLINK, 100, 0), -EPERM);
}

TEST_F(netlink_test, options)
{
	struct socket *s = open_nl();
	struct {
		int level, name;
		int set, get;
	} cases[] = {
		{271, NLSO_EXT_ACK, -ENOPROTOOPT, -ENOPROTOOPT}, {SOL_NETLINK, 99, -ENOPROTOOPT, -ENOPROTOOPT},
		{SOL_NETLINK, 6, -ENOPROTOOPT, -ENOPROTOOPT},	  {SOL_NETLINK, NLSO_MEMBERSHIPS, -ENOPROTOOPT, 0},
		{SOL_NETLINK, NLSO_JOIN_GROUP, 0, -ENOPROTOOPT},  {SOL_NETLINK, NLSO_ALL_NSID, 0, -ENOPROTOOPT},
	};
	for (auto &c : cases) {
		EXPECT_EQ(nl_setopt(s, c.name, 1, c.level), c.set) << c.level << "/" << c.name;
		nl_opt g = nl_getopt(s, c.name, 64, nullptr, c.level);
		EXPECT_EQ(g.err, c.get < 0 ? c.get : 0) << c.level << "/" << c.name;
	}
	for (int flag : {NLSO_GROUP_INFO, NLSO_BCAST_ERROR, NLSO_NO_OVERRUN_ERROR, NLSO_CAPPED_ACK, NLSO_EXT_ACK,
			 NLSO_STRICT_GET}) {
		EXPECT_EQ(nl_getopt(s, flag), (nl_opt{0, 0, 4})) << flag;
		EXPECT_EQ(nl_setopt(s, flag, 7), 0);
		EXPECT_EQ(nl_getopt(s, flag, 64), (nl_opt{0, 1, 4})) << flag;
		EXPECT_EQ(nl_getopt(s, flag, 3).err, -EINVAL) << flag;
		// A value shorter than an int counts as 0.
		EXPECT_EQ(nl_setopt(s, flag, 1, SOL_NETLINK, 2), 0);
		EXPECT_EQ(nl_getopt(s, flag).val, 0) << flag;
	}
	EXPECT_EQ(nl_getopt(s, NLSO_EXT_ACK, -1).err, -EINVAL);
	// The needed length is written even when nothing fits: 64 groups, 8 bytes.
	constexpr int untouched = 0x5a5a5a5a;
	EXPECT_EQ(nl_getopt(s, NLSO_MEMBERSHIPS, 0), (nl_opt{0, untouched, 8}));
	EXPECT_EQ(nl_getopt(s, NLSO_MEMBERSHIPS, 7), (nl_opt{0, 1, 8}));
	struct socket *u = open_nl(NETLINK_USER_PROTO);
	EXPECT_EQ(nl_getopt(u, NLSO_MEMBERSHIPS, 0), (nl_opt{0, untouched, 0}));
	ASSERT_EQ(nl_bind(u, 0, 1), 0);
	EXPECT_EQ(nl_getopt(u, NLSO_MEMBERSHIPS, 0), (nl_opt{0, untouched, 4}));
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(nl_setopt(s, NLSO_ALL_NSID, 0), -EPERM);
}

TEST_F(netlink_test, unserved_protocols_are_asked_for_once_then_refused)
{
	int err;
	EXPECT_EQ(nl_open(NL_SPARE + 1, SOCK_RAW, &err), nullptr);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"net-pf-16-proto-26"});
	EXPECT_EQ(nl_open(NL_SPARE, SOCK_STREAM, &err), nullptr);
	EXPECT_EQ(err, -ESOCKTNOSUPPORT);
	EXPECT_EQ(nl_open(32, SOCK_RAW, &err), nullptr);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	// Once its last kernel socket goes, the protocol is no longer served.
	struct socket *s = open_nl();
	ASSERT_EQ(nl_bind(s, 0, 1), 0);
	knl_release();
	EXPECT_EQ(nl_open(NL_SPARE, SOCK_RAW, &err), nullptr);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	EXPECT_EQ(nl_setopt(s, NLSO_JOIN_GROUP, 2), -ENOENT);
}

std::vector<struct netlink_release_note> release_notes;
int note_release(struct notifier_block *, unsigned long event, void *ptr)
{
	if (event == NL_EVENT_RELEASE)
		release_notes.push_back(*(struct netlink_release_note *)ptr);
	return NOTIFY_DONE;
}

TEST_F(netlink_test, releasing_a_bound_socket_is_announced)
{
	static struct notifier_block nb = {.notifier_call = note_release};
	release_notes.clear();
	ASSERT_EQ(netlink_register_notifier(&nb), 0);
	struct socket *unbound = open_nl(), *b = bound(300);
	close_nl(unbound);
	close_nl(b);
	ASSERT_EQ(netlink_unregister_notifier(&nb), 0);
	ASSERT_EQ(release_notes.size(), 1u);
	EXPECT_EQ(release_notes[0].net, &init_net);
	EXPECT_EQ(release_notes[0].portid, 300u);
	EXPECT_EQ(release_notes[0].protocol, NL_SPARE);
}

// Bind alone puts the socket on the member list that broadcast walks, and
// takes it off again, so release finds it as it should.
TEST_F(netlink_test, members_joined_by_bind_get_broadcasts)
{
	struct socket *rx = bound(300, 0b100), *tx = bound(301);
	std::string m = nl_msg(20, 0, 1, payload(4));
	EXPECT_EQ(nl_send(tx, m, true, 0, 0b100), (int)m.size());
	nl_received r = nl_recv(rx);
	EXPECT_EQ(r.data, m);
	EXPECT_EQ(r.from.nl_pid, 301u);
	EXPECT_EQ(r.from.nl_groups, 0b100u);
	ASSERT_EQ(nl_bind(rx, 300, 0), 0);
	EXPECT_EQ(nl_send(tx, m, true, 0, 0b100), (int)m.size());
	EXPECT_EQ(nl_recv(rx).ret, -EAGAIN);
	EXPECT_FALSE(netlink_has_listeners(knl.sk, 3));
	ASSERT_EQ(nl_bind(rx, 300, 0b100), 0);
	close_nl(rx);
	EXPECT_FALSE(netlink_has_listeners(knl.sk, 3));
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(8), 0, 3, GFP_KERNEL), -ESRCH);
}

TEST_F(netlink_test, unicast_needs_a_bound_port_and_a_willing_peer)
{
	struct socket *r = bound(300), *s100 = bound(100), *s101 = bound(101);
	std::string m = nl_msg(20, 0, 1);
	EXPECT_EQ(nl_send(s100, m, true, 4242), -ECONNREFUSED);
	ASSERT_EQ(nl_connect(r, AF_NETLINK, 100, 0), 0);
	EXPECT_EQ(nl_send(s100, m, true, 300), (int)m.size());
	EXPECT_EQ(nl_send(s101, m, true, 300), -ECONNREFUSED);
	EXPECT_EQ(nl_recv(r).from.nl_pid, 100u);
	EXPECT_EQ(nl_recv(r).ret, -EAGAIN);
	// A connected sender's sends go to its peer without an address.
	EXPECT_EQ(nl_send(r, m), (int)m.size());
	EXPECT_EQ(nl_recv(s100).data, m);
}

TEST_F(netlink_test, receive_memory_limits_deliveries)
{
	struct socket *r = bound(300), *s = bound(301);
	r->sk->sk_rcvbuf = 1;
	std::string big = nl_msg(20, 0, 1, payload(1000));
	// An empty queue takes one buffer whatever its size.
	EXPECT_EQ(nl_send(s, big, true, 300), (int)big.size());
	EXPECT_EQ(nl_send(s, big, true, 300), -EAGAIN);
	EXPECT_EQ(r->sk->sk_err, 0);
	EXPECT_EQ(atomic_read(&r->sk->sk_drops), 0);
	// Kernel senders record an overrun: error 105 the first time only, a drop each time.
	EXPECT_EQ(netlink_unicast(knl.sk, kmsg(8), 300, 1), -EAGAIN);
	EXPECT_EQ(sock_error(r->sk), -ENOBUFS);
	EXPECT_EQ(netlink_unicast(knl.sk, kmsg(8), 300, 1), -EAGAIN);
	EXPECT_EQ(r->sk->sk_err, 0);
	EXPECT_EQ(atomic_read(&r->sk->sk_drops), 2);
	// Congested: refused until the queue is read empty.
	EXPECT_EQ(nl_recv(r).ret, (int)big.size());
	EXPECT_EQ(netlink_unicast(knl.sk, kmsg(8), 300, 1), 8);
	EXPECT_EQ(nl_recv(r).ret, 8);

	ASSERT_EQ(nl_setopt(r, NLSO_NO_OVERRUN_ERROR, 1), 0);
	EXPECT_EQ(nl_send(s, big, true, 300), (int)big.size());
	EXPECT_EQ(netlink_unicast(knl.sk, kmsg(8), 300, 1), -EAGAIN);
	EXPECT_EQ(netlink_unicast(knl.sk, kmsg(8), 300, 1), -EAGAIN);
	EXPECT_EQ(r->sk->sk_err, 0);
	EXPECT_EQ(atomic_read(&r->sk->sk_drops), 4);
	// A multicast copy the receiver refuses is an overrun too.
	ASSERT_EQ(nl_setopt(r, NLSO_JOIN_GROUP, 5), 0);
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(8), 0, 5, GFP_KERNEL), -ESRCH);
	EXPECT_EQ(atomic_read(&r->sk->sk_drops), 5);
	EXPECT_EQ(r->sk->sk_err, 0);
}

// A delivery may fill the receive buffer to its last byte, not past it.
TEST_F(netlink_test, a_delivery_may_fill_the_receive_buffer_exactly)
{
	struct socket *r = bound(300), *s = bound(301);
	std::string m = nl_msg(20, 0, 1, payload(100));
	ASSERT_EQ(nl_send(s, m, true, 300), (int)m.size());
	const int truesize = atomic_read(&r->sk->sk_backlog.rmem_alloc);
	ASSERT_GT(truesize, 0);
	ASSERT_EQ(nl_recv(r).ret, (int)m.size());
	struct {
		int rcvbuf, second;
	} cases[] = {
		{2 * truesize, (int)m.size()},
		{2 * truesize - 1, -EAGAIN},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.rcvbuf);
		r->sk->sk_rcvbuf = c.rcvbuf;
		EXPECT_EQ(nl_send(s, m, true, 300), (int)m.size());
		EXPECT_EQ(nl_send(s, m, true, 300), c.second);
		while (nl_recv(r).ret > 0)
			;
	}

	// A group member's copies likewise.
	struct socket *g = bound(302, 0b1);
	ASSERT_EQ(netlink_broadcast(knl.sk, kmsg(100), 0, 1, GFP_KERNEL), 0);
	const int copy = atomic_read(&g->sk->sk_backlog.rmem_alloc);
	ASSERT_GT(copy, 0);
	ASSERT_EQ(nl_recv(g).ret, 100);
	for (int rcvbuf : {2 * copy, 2 * copy - 1}) {
		SCOPED_TRACE(rcvbuf);
		g->sk->sk_rcvbuf = rcvbuf;
		EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(100), 0, 1, GFP_KERNEL), 0);
		EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(100), 0, 1, GFP_KERNEL), rcvbuf == 2 * copy ? 0 : -ESRCH);
		EXPECT_EQ(atomic_read(&g->sk->sk_backlog.rmem_alloc), rcvbuf == 2 * copy ? 2 * copy : copy);
		while (nl_recv(g).ret > 0)
			;
		g->sk->sk_err = 0;
	}
}

// A sender that may wait sleeps on the full receiver until a read drains
// it, and a signal ends the wait with the restart error.
TEST_F(netlink_test, blocking_senders_wait_for_room)
{
	struct socket *r = bound(300), *s = bound(301);
	r->sk->sk_rcvbuf = 1;
	std::string big = nl_msg(20, 0, 1, payload(1000));
	ASSERT_EQ(nl_send(s, big, true, 300), (int)big.size());
	for (bool drain : {true, false}) {
		int rc = 99;
		struct task_struct *t = ktest_task_create("nl-sender", [&] { rc = nl_send(s, big, true, 300, 0, 0); });
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << "the sender waits for room";
		if (drain)
			EXPECT_EQ(nl_recv(r).ret, (int)big.size());
		else
			EXPECT_EQ(send_sig(SIGKILL, t, 1), 0);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(rc, drain ? (int)big.size() : -ERESTARTSYS);
	}
	EXPECT_EQ(nl_recv(r).ret, (int)big.size());
	EXPECT_EQ(nl_recv(r).ret, -EAGAIN);
}

// A member in another namespace hears a broadcast only with
// NLSO_ALL_NSID and an id for the sender's namespace, and is told that id.
TEST_F(netlink_test, other_namespaces_hear_broadcasts_only_through_an_id)
{
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct socket *m;
	ASSERT_EQ(__sock_create(other, AF_NETLINK, SOCK_RAW, NL_SPARE, &m, 0), 0);
	struct file *f = sock_alloc_file(m, 0, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(nl_bind(m, 300, 0b10), 0);
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(8), 0, 2, GFP_KERNEL), -ESRCH);
	ASSERT_EQ(nl_setopt(m, NLSO_ALL_NSID, 1), 0);
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(8), 0, 2, GFP_KERNEL), -ESRCH) << "no id yet";
	spin_lock_bh(&other->peer_ids_lock);
	int id = idr_alloc(&other->peer_ids, &init_net, 5, 6, GFP_ATOMIC);
	spin_unlock_bh(&other->peer_ids_lock);
	ASSERT_EQ(id, 5);
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(8), 0, 2, GFP_KERNEL), 0);

	char buf[64], ctl[64] = {};
	struct msghdr msg = {};
	struct kvec v = {buf, sizeof(buf)};
	msg.msg_control = ctl;
	msg.msg_controllen = sizeof(ctl);
	ASSERT_EQ(kernel_recvmsg(m, &msg, &v, 1, sizeof(buf), MSG_DONTWAIT), 8);
	// Control messages are in the target's byte order.
	EXPECT_EQ(get_unaligned_be32(ctl + offsetof(struct cmsghdr, cmsg_level)), (u32)SOL_NETLINK);
	EXPECT_EQ(get_unaligned_be32(ctl + offsetof(struct cmsghdr, cmsg_type)), (u32)NLSO_ALL_NSID);
	EXPECT_EQ(get_unaligned_be32(ctl + sizeof(struct cmsghdr)), 5u);

	spin_lock_bh(&other->peer_ids_lock);
	idr_remove(&other->peer_ids, 5);
	spin_unlock_bh(&other->peer_ids_lock);
	fput(f);
	settle();
	net_release(other);
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}

TEST_F(netlink_test, errors_set_on_group_members)
{
	struct socket *a = bound(300, 0b10), *b = bound(301, 0b10), *c = bound(302, 0b1);
	ASSERT_EQ(nl_setopt(b, NLSO_NO_OVERRUN_ERROR, 1), 0);
	EXPECT_EQ(netlink_set_err(knl.sk, 0, 2, -ENOBUFS), 1);
	EXPECT_EQ(a->sk->sk_err, ENOBUFS);
	EXPECT_EQ(b->sk->sk_err, 0);
	EXPECT_EQ(c->sk->sk_err, 0);
	EXPECT_EQ(netlink_set_err(knl.sk, 300, 2, -EIO), 0);
	EXPECT_EQ(b->sk->sk_err, EIO);
	EXPECT_EQ(a->sk->sk_err, ENOBUFS);
}

TEST_F(netlink_test, broadcast_and_notify)
{
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(8), 0, 7, GFP_KERNEL), -ESRCH);
	EXPECT_EQ(nlmsg_notify(knl.sk, kmsg(8), 0, 7, 0, GFP_KERNEL), 0);
	EXPECT_EQ(nlmsg_notify(knl.sk, kmsg(8), 0, 0, 0, GFP_KERNEL), 0);
	struct socket *m1 = bound(300, 0b1000000), *m2 = bound(301, 0b1000000);
	// With a report the requester gets it by unicast, not as a member.
	EXPECT_EQ(nlmsg_notify(knl.sk, kmsg(8), 301, 7, 1, GFP_KERNEL), 0);
	nl_received r1 = nl_recv(m1), r2 = nl_recv(m2);
	EXPECT_EQ(r1.from.nl_groups, 0b1000000u);
	EXPECT_EQ(r2.ret, 8);
	EXPECT_EQ(nl_recv(m2).ret, -EAGAIN);
	// A member asking for broadcast errors turns a missed copy into -105.
	m1->sk->sk_rcvbuf = 1;
	ASSERT_EQ(nl_setopt(m1, NLSO_BCAST_ERROR, 1), 0);
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(2000), 0, 7, GFP_KERNEL), 0);
	EXPECT_EQ(netlink_broadcast(knl.sk, kmsg(2000), 0, 7, GFP_KERNEL), -ENOBUFS);
	EXPECT_EQ(nl_recv(m2).ret, 2000);
	EXPECT_EQ(nl_recv(m2).ret, 2000);

	// The sender's address names groups 1 to 32 by their bit, a higher group by none.
	struct socket *g = bound(302, 0x80000000u);
	ASSERT_EQ(nlmsg_notify(knl.sk, kmsg(8), 0, 32, 0, GFP_KERNEL), 0);
	nl_received r32 = nl_recv(g);
	EXPECT_EQ(r32.ret, 8);
	EXPECT_EQ(r32.from.nl_groups, 0x80000000u);
	ASSERT_EQ(nl_setopt(g, NLSO_JOIN_GROUP, 33), 0);
	ASSERT_EQ(nlmsg_notify(knl.sk, kmsg(8), 0, 33, 0, GFP_KERNEL), 0);
	nl_received r33 = nl_recv(g);
	EXPECT_EQ(r33.ret, 8);
	EXPECT_EQ(r33.from.nl_groups, 0u);
}

TEST_F(netlink_test, a_send_to_group_and_port_0_reaches_members_and_the_kernel)
{
	struct socket *m = bound(300, 0b1), *s = bound(301);
	ASSERT_EQ(nl_setopt(m, NLSO_GROUP_INFO, 1), 0);
	std::string msg = nl_msg(20, 0, 9, payload(8));
	EXPECT_EQ(nl_send(s, msg, true, 0, 0b1), (int)msg.size());
	nl_received r = nl_recv(m);
	EXPECT_EQ(r.data, msg);
	EXPECT_EQ(r.from.nl_pid, 301u);
	EXPECT_EQ(r.from.nl_groups, 1u);
	EXPECT_EQ(knl.inputs, std::vector<std::string>{msg});
	// Type 20 without the request flag is no request.
	EXPECT_TRUE(knl.requests.empty());
	// A non-member without permission may not send to a group.
	as_user nobody(1000, 1000, 0);
	EXPECT_EQ(nl_send(s, msg, true, 0, 0b1), -EPERM);
}

TEST_F(netlink_test, zero_length_sends_are_refused_with_one_warning)
{
	struct socket *s = bound(300);
	KlogCapture log;
	EXPECT_EQ(nl_send(s, "", true, 0), -ENODATA);
	EXPECT_EQ(nl_send(s, "", true, 0), -ENODATA);
	int seen = 0;
	for (auto &t : log.texts())
		seen += t == "Zero length message leads to an empty skb";
	EXPECT_EQ(seen, 1);
	EXPECT_EQ(nl_send(s, std::string(s->sk->sk_sndbuf - 31, 'x'), true, 0), -EMSGSIZE);
	// The largest message: the send buffer less 32 bytes.
	struct socket *r = bound(301);
	r->sk->sk_rcvbuf = 1 << 20;
	const int largest = s->sk->sk_sndbuf - 32;
	EXPECT_EQ(nl_send(s, std::string((size_t)largest, 'x'), true, 301), largest);
	EXPECT_EQ(nl_recv(r, (size_t)largest).ret, largest);
}

TEST_F(netlink_test, short_reads_truncate)
{
	struct socket *r = bound(300), *s = bound(301);
	std::string m = nl_msg(20, 0, 1, payload(24));
	ASSERT_EQ(m.size(), 40u);
	ASSERT_EQ(nl_send(s, m, true, 300), 40);
	ASSERT_EQ(nl_send(s, m, true, 300), 40);
	nl_received a = nl_recv(r, 10);
	EXPECT_EQ(a.ret, 10);
	EXPECT_TRUE(a.msg_flags & MSG_TRUNC);
	EXPECT_EQ(a.data, m.substr(0, 10));
	nl_received b = nl_recv(r, 10, MSG_TRUNC | MSG_DONTWAIT);
	EXPECT_EQ(b.ret, 40);
	EXPECT_TRUE(b.msg_flags & MSG_TRUNC);
	// Room for exactly the message is no truncation.
	ASSERT_EQ(nl_send(s, m, true, 300), 40);
	nl_received c = nl_recv(r, 40);
	EXPECT_EQ(c.ret, 40);
	EXPECT_FALSE(c.msg_flags & MSG_TRUNC);
}

// Two requests in one buffer: the first wants an acknowledgement and
// succeeds, the second fails; the failure echoes the request unless capped.
TEST_F(netlink_test, acknowledgements)
{
	for (bool capped : {false, true}) {
		struct socket *s = open_nl();
		ASSERT_EQ(nl_setopt(s, NLSO_CAPPED_ACK, capped), 0);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		knl.results = {0, -EINVAL};
		knl.requests.clear();
		std::string r1 = nl_msg(16, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 1, payload(8));
		std::string r2 = nl_msg(17, NLM_F_IS_REQUEST, 2, payload(8));
		ASSERT_EQ(nl_send(s, r1 + r2, true, 0), (int)(r1.size() + r2.size()));
		EXPECT_EQ(knl.requests, (std::vector<std::string>{r1, r2}));

		std::string a1 = nl_recv(s).data, a2 = nl_recv(s).data;
		EXPECT_EQ(nl_hdr(a1).nlmsg_type, NLMSG_TYPE_ERROR);
		EXPECT_EQ(nl_hdr(a1).nlmsg_flags, NLM_F_ACK_CAPPED);
		EXPECT_EQ(nl_hdr(a1).nlmsg_seq, 1u);
		EXPECT_EQ(nl_hdr(a1).nlmsg_pid, nl_portid(s));
		EXPECT_EQ(a1.size(), 36u);
		EXPECT_EQ(nl_s32(a1, 16), 0);
		EXPECT_EQ(a1.substr(20), r1.substr(0, 16));

		EXPECT_EQ(nl_s32(a2, 16), -EINVAL);
		EXPECT_EQ(nl_hdr(a2).nlmsg_seq, 2u);
		if (capped) {
			EXPECT_EQ(nl_hdr(a2).nlmsg_flags, NLM_F_ACK_CAPPED);
			EXPECT_EQ(a2.substr(20), r2.substr(0, 16));
		} else {
			EXPECT_EQ(nl_hdr(a2).nlmsg_flags, 0);
			EXPECT_EQ(a2.substr(20), r2);
		}
		EXPECT_EQ(nl_recv(s).ret, -EAGAIN);
		close_nl(s);
	}
}

TEST_F(netlink_test, control_messages_and_broken_headers_reach_no_handler)
{
	struct socket *s = bound(300);
	std::string done = nl_msg(NLMSG_TYPE_DONE, NLM_F_IS_REQUEST, 1);
	std::string done_ack = nl_msg(NLMSG_TYPE_DONE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 2);
	ASSERT_EQ(nl_send(s, done + done_ack, true, 0), 32);
	EXPECT_TRUE(knl.requests.empty());
	std::string a = nl_recv(s).data;
	EXPECT_EQ(nl_hdr(a).nlmsg_seq, 2u);
	EXPECT_EQ(nl_s32(a, 16), 0);
	EXPECT_EQ(nl_recv(s).ret, -EAGAIN);

	// nlmsg_len 15, then a header claiming more than the buffer: processing stops silently.
	std::string req = nl_msg(16, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 3);
	std::string short_len = req, long_len = req;
	u32 len15 = 15, len33 = 33;
	memcpy(short_len.data(), &len15, 4);
	memcpy(long_len.data(), &len33, 4);
	for (auto &bad : {short_len, long_len}) {
		ASSERT_EQ(nl_send(s, bad + req, true, 0), 32);
		EXPECT_TRUE(knl.requests.empty());
		EXPECT_EQ(nl_recv(s).ret, -EAGAIN);
	}
	// A valid request before a broken one is served.
	ASSERT_EQ(nl_send(s, req + short_len, true, 0), 32);
	EXPECT_EQ(knl.requests.size(), 1u);
	EXPECT_EQ(nl_hdr(nl_recv(s).data).nlmsg_seq, 3u);
}

TEST_F(netlink_test, extended_acknowledgements)
{
	struct socket *s = bound(300);
	ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
	// A family header of 4 bytes, then one attribute: reported at offset 20.
	std::string attr = nl_attr(1, "abcd");
	std::string req = nl_msg(16, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 5, std::string(4, '\0') + attr);
	knl.act = [](struct sk_buff *, struct nlmsghdr *nlh, struct netlink_ext_ack *extack) {
		if (nlh->nlmsg_seq == 5) {
			nl_set_err_msg(extack, "fine");
			return 0;
		}
		nl_set_err_msg_attr(extack, (struct nlattr *)((char *)nlh + 20), nullptr, "bad attribute");
		extack->miss_type = 9;
		return -EINVAL;
	};
	ASSERT_EQ(nl_send(s, req, true, 0), (int)req.size());
	std::string a = nl_recv(s).data;
	EXPECT_EQ(nl_hdr(a).nlmsg_flags, NLM_F_ACK_CAPPED | NLM_F_ACK_HAS_TLVS);
	EXPECT_EQ(a.substr(36), nl_attr(NLERR_ATTR_MSG, std::string("fine", 5)));
	EXPECT_EQ(nl_hdr(a).nlmsg_len, a.size());

	req = nl_msg(16, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 6, std::string(4, '\0') + attr);
	ASSERT_EQ(nl_send(s, req, true, 0), (int)req.size());
	a = nl_recv(s).data;
	EXPECT_EQ(nl_hdr(a).nlmsg_flags, NLM_F_ACK_HAS_TLVS);
	size_t tlv = 20 + req.size();
	std::string text = nl_attr(NLERR_ATTR_MSG, std::string("bad attribute", 14));
	std::string offset = nl_attr(NLERR_ATTR_OFFSET, nl_u32(20));
	std::string missing = nl_attr(NLERR_ATTR_MISSING_TYPE, nl_u32(9));
	EXPECT_EQ(a.substr(tlv), text + offset + missing);
	// Without the option no attribute is added.
	ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 0), 0);
	ASSERT_EQ(nl_send(s, req, true, 0), (int)req.size());
	a = nl_recv(s).data;
	EXPECT_EQ(nl_hdr(a).nlmsg_flags, 0);
	EXPECT_EQ(a.size(), tlv);
}

// ---- Dumps: a request of type 30 starts one whose steps run the script.

struct dump_script {
	int calls = 0, done_calls = 0;
	std::vector<int> tailrooms;
	std::function<int(struct sk_buff *, struct netlink_callback *)> step;
} ds;

int script_dump(struct sk_buff *skb, struct netlink_callback *cb)
{
	ds.calls++;
	ds.tailrooms.push_back(skb_tailroom(skb));
	return ds.step(skb, cb);
}
int script_done(struct netlink_callback *) { return ++ds.done_calls, 0; }

struct netlink_dump : netlink_test {
	void SetUp() override
	{
		netlink_test::SetUp();
		ds = dump_script{};
		knl.act = [](struct sk_buff *skb, struct nlmsghdr *nlh, struct netlink_ext_ack *) {
			struct netlink_dump_ctl c = {};
			c.dump = script_dump;
			c.done = script_done;
			return __netlink_dump_start(knl.sk, skb, nlh, &c);
		};
	}
	std::string request(u32 seq) { return nl_msg(30, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ, seq); }
	// One data message of the dump with n payload bytes.
	static void put(struct sk_buff *skb, struct netlink_callback *cb, int n)
	{
		ASSERT_NE(nlmsg_put_answer(skb, cb, 31, n, NLM_F_MULTI_MSG), nullptr);
	}
};

TEST_F(netlink_dump, a_dump_that_ends_at_once_sends_only_its_end)
{
	struct socket *s = bound(300);
	ds.step = [](struct sk_buff *, struct netlink_callback *) { return 0; };
	ASSERT_EQ(nl_send(s, request(4), true, 0), 16);
	std::string b = nl_recv(s).data;
	ASSERT_EQ(b.size(), 20u);
	EXPECT_EQ(nl_hdr(b).nlmsg_type, NLMSG_TYPE_DONE);
	EXPECT_EQ(nl_hdr(b).nlmsg_flags, NLM_F_MULTI_MSG);
	EXPECT_EQ(nl_hdr(b).nlmsg_seq, 4u);
	EXPECT_EQ(nl_hdr(b).nlmsg_pid, 300u);
	EXPECT_EQ(nl_s32(b, 16), 0);
	EXPECT_EQ(ds.done_calls, 1);
	EXPECT_EQ(nl_recv(s).ret, -EAGAIN);
	// The floor of a buffer.
	EXPECT_EQ(ds.tailrooms, std::vector<int>{3840});
}

TEST_F(netlink_dump, a_full_buffer_sends_the_end_on_the_next_read)
{
	struct socket *s = bound(300);
	ds.step = [](struct sk_buff *skb, struct netlink_callback *cb) {
		put(skb, cb, skb_tailroom(skb) - 16 - 16);
		return -EIO;
	};
	ASSERT_EQ(nl_send(s, request(4), true, 0), 16);
	EXPECT_EQ(skb_queue_len(&s->sk->sk_receive_queue), 1u);
	EXPECT_EQ(ds.done_calls, 0);
	std::string b = nl_recv(s).data;
	EXPECT_EQ(nl_split(b).size(), 1u);
	EXPECT_EQ(nl_hdr(b).nlmsg_type, 31);
	b = nl_recv(s).data;
	ASSERT_EQ(b.size(), 20u);
	EXPECT_EQ(nl_hdr(b).nlmsg_type, NLMSG_TYPE_DONE);
	EXPECT_EQ(nl_s32(b, 16), -EIO);
	EXPECT_EQ(ds.calls, 1);
	EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(netlink_dump, one_dump_at_a_time_and_close_ends_it)
{
	struct socket *s = bound(300);
	ds.step = [](struct sk_buff *skb, struct netlink_callback *cb) {
		put(skb, cb, 4);
		return 1;
	};
	ASSERT_EQ(nl_send(s, request(1), true, 0), 16);
	std::string again = nl_msg(30, NLM_F_IS_REQUEST | NLM_F_DUMP_REQ | NLM_F_WANT_ACK, 2);
	ASSERT_EQ(nl_send(s, again, true, 0), 16);
	EXPECT_EQ(nl_hdr(nl_recv(s).data).nlmsg_type, 31);
	std::string ack = nl_recv(s).data;
	EXPECT_EQ(nl_hdr(ack).nlmsg_type, NLMSG_TYPE_ERROR);
	EXPECT_EQ(nl_s32(ack, 16), -EBUSY);
	// Reading drained the queue, so the dump went on.
	EXPECT_EQ(nl_hdr(nl_recv(s).data).nlmsg_type, 31);
	EXPECT_EQ(ds.done_calls, 0);
	close_nl(s);
	EXPECT_EQ(ds.done_calls, 1);
}

TEST_F(netlink_dump, buffers_follow_the_largest_read)
{
	struct socket *s = bound(300), *t = bound(301);
	ASSERT_EQ(nl_send(t, nl_msg(20, 0, 1), true, 300), 16);
	ASSERT_EQ(nl_recv(s, 32768).ret, 16);
	ds.step = [](struct sk_buff *, struct netlink_callback *) { return 0; };
	ASSERT_EQ(nl_send(s, request(1), true, 0), 16);
	EXPECT_EQ(ds.tailrooms, std::vector<int>{32512});
}

TEST_F(netlink_dump, the_end_says_whether_the_data_changed)
{
	struct {
		u32 prev, seq;
		bool changed;
	} cases[] = {{5, 6, true}, {0, 6, false}, {6, 6, false}};
	struct socket *s = bound(300);
	for (auto &c : cases) {
		static u32 prev, seq;
		prev = c.prev;
		seq = c.seq;
		ds.step = [](struct sk_buff *, struct netlink_callback *cb) {
			cb->prev_seq = prev;
			cb->seq = seq;
			return 0;
		};
		ASSERT_EQ(nl_send(s, request(1), true, 0), 16);
		std::string b = nl_recv(s).data;
		EXPECT_EQ(nl_hdr(b).nlmsg_flags, NLM_F_MULTI_MSG | (c.changed ? NLM_F_DUMP_CHANGED : 0)) << c.prev;
	}
}

// ---- The helpers of message-queue notifications.

TEST_F(netlink_test, notification_helpers)
{
	struct socket *r = bound(300);
	struct file *f = sock_alloc_file(r, 0, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	socks[0] = nullptr; // the file owns the socket now

	struct sock *sk = nl_sock_from_file(f);
	ASSERT_EQ(sk, r->sk);
	long timeo = 0;
	r->sk->sk_rcvbuf = 1;
	struct sk_buff *skb = kmsg(100);
	ASSERT_EQ(netlink_attachskb(sk, skb, &timeo, nullptr), 0);
	EXPECT_EQ(netlink_sendskb(sk, skb), 100);
	// Full: the socket reference goes with the refused buffer, and having no sender is an overrun.
	sk = nl_sock_from_file(f);
	EXPECT_EQ(netlink_attachskb(sk, kmsg(100), &timeo, nullptr), -EAGAIN);
	EXPECT_EQ(sock_error(r->sk), -ENOBUFS);
	EXPECT_EQ(nl_recv(r).ret, 100);
	sk = nl_sock_from_file(f);
	skb = kmsg(10);
	ASSERT_EQ(netlink_attachskb(sk, skb, &timeo, nullptr), 0);
	nl_drop_attached(sk, skb);
	EXPECT_EQ(nl_recv(r).ret, -EAGAIN);
	EXPECT_EQ(sk_rmem_alloc_get(r->sk), 0);
	fput(f);

	struct file *plain = open(make("plain"), O_RDONLY);
	EXPECT_EQ(PTR_ERR(nl_sock_from_file(plain)), -ENOTSOCK);
	fput(plain);
	ksock_family other(AF_MAX - 4);
	ASSERT_EQ(other.reg(), 0);
	struct socket *o;
	ASSERT_EQ(sock_create(AF_MAX - 4, SOCK_DGRAM, 0, &o), 0);
	struct file *of = sock_alloc_file(o, 0, nullptr);
	EXPECT_EQ(PTR_ERR(nl_sock_from_file(of)), -EINVAL);
	fput(of);
	settle();
}

} // namespace
