// Socket diagnostics: requests from a user socket to the dispatcher with
// their module requests and errors, handler registration, cookies, the
// privileged destroy, the report helpers and the destroy event a listener
// hears once the sock is freed.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kcred.h"
#include "support/knetlink.h"
#include "support/ksockproto.h"
#include "support/kmodule_requests.h"
#include <net/sock.h>
#include <net/sock_diag.h>
#include <net/netlink.h>
#include <zelvo/net.h>
#include <zelvo/netlink.h>
#include <uapi/sock_diag.h>
#include <uapi/netlink_numbers.h>

// Sends diagnostics requests over a netlink socket and compares the error number in the reply with
// what the dispatcher should answer, then calls the cookie, destroy and report helpers directly.
// Suite setup boots the subsystems and initialises the dispatcher; per-test setup opens a new
// socket and clears the counters that the stub handlers bump. The handler table outlives a test,
// so a test that registers a handler has to unregister it before returning. The last test adds a
// second socket that listens for destroy events, and has to run deferred work before the event can
// be read.
int sock_diag_init(void);

namespace {

int dumps, get_infos;

int test_dump(struct sk_buff *, struct nlmsghdr *)
{
	// The result doubles as a marker: when -EAGAIN shows up in the acknowledgement, the dump's
	// return value came back unchanged.
	dumps++;
	return -EAGAIN;
}
int test_get_info(struct sk_buff *skb, struct sock *)
{
	get_infos++;
	return nla_put_u8(skb, 1, 0x42);
}
int no_create(struct net_namespace *, struct socket *, int, int) { return -EAFNOSUPPORT; }

struct sock_diag_test : ::testing::Test {
	struct socket *user = nullptr;

	static void SetUpTestSuite()
	{
		knetlink_boot();
		ksock_boot();
		ktest_workers_boot();
		// Test suites can be set up more than once in a process, for example when tests are
		// repeated, while sock_diag_init() is to run a single time.
		static bool done;
		if (!done) {
			done = true;
			ASSERT_EQ(sock_diag_init(), 0);
		}
		// The image has AF_UNIX, whose diagnostics module it asks for.
		static const struct net_proto_family unix_family = {.family = AF_UNIX, .create = no_create, .owner = nullptr};
		if (!sock_family_is_registered(AF_UNIX))
			ASSERT_EQ(sock_register(&unix_family), 0);
	}
	void SetUp() override
	{
		ASSERT_NE(init_net.diag_nlsk, nullptr);
		user = nl_open(NETLINK_SOCK_DIAG);
		ASSERT_NE(user, nullptr);
		ASSERT_EQ(nl_bind(user, 0, 0), 0);
		// Cleared after the socket is open, so that nothing recorded while opening it counts
		// towards the test.
		ktest_module_requests.clear();
		dumps = get_infos = 0;
	}
	void TearDown() override
	{
		sock_release(user);
		ktest_run_work();
		rcu_test_end_grace_period();
	}
	// The error of the acknowledgement the request gets.
	int request(u16 type, const std::string &payload)
	{
		EXPECT_GT(nl_send(user, nl_msg(type, NLM_F_IS_REQUEST, 7, payload)), 0);
		nl_received r = nl_recv(user);
		EXPECT_GE(r.ret, 20);
		// An acknowledgement has a 16-byte netlink header and then the signed 32-bit error, hence
		// at least 20 bytes. The fallback 1 can't be mistaken for a result, because the expected
		// errors are negative.
		if (r.ret < 20 || nl_hdr(r.data).nlmsg_type != NLMSG_TYPE_ERROR)
			return 1;
		return nl_s32(r.data, 16);
	}
};

std::string req(u8 family, u8 protocol = 0) { return std::string{(char)family, (char)protocol, 0, 0}; }

} // namespace

TEST_F(sock_diag_test, requests_without_handlers_and_malformed_ones)
{
	EXPECT_EQ(request(SOCK_DIAG_BY_FAMILY, req(AF_UNIX)), -ENOENT);
	// The numbers in the module name are the netlink family, the diagnostics protocol and the
	// requested socket family, here AF_UNIX.
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"net-pf-16-proto-4-type-1"}) << "one module request";

	struct {
		const char *what;
		u16 type;
		std::string payload;
		int err;
	} cases[] = {
		{"a 1-byte payload", SOCK_DIAG_BY_FAMILY, std::string(1, (char)AF_UNIX), -EINVAL},
		{"family 46", SOCK_DIAG_BY_FAMILY, req(46), -EINVAL},
		{"a destroy without a handler", SOCK_DESTROY, req(AF_UNIX), -ENOENT},
		{"the legacy inet request without its module", TCPDIAG_GETSOCK, "", -EOPNOTSUPP},
		{"an unknown type", 22, req(AF_UNIX), -EINVAL},
	};
	for (auto &c : cases)
		EXPECT_EQ(request(c.type, c.payload), c.err) << c.what;
}

TEST_F(sock_diag_test, handlers_register_once_per_family_and_serve_requests)
{
	struct sock_diag_handler h = {.owner = nullptr, .family = AF_UNIX, .dump = test_dump};
	ASSERT_EQ(sock_diag_register(&h), 0);
	EXPECT_EQ(sock_diag_register(&h), -EBUSY);
	struct sock_diag_handler beyond = {.owner = nullptr, .family = AF_MAX};
	EXPECT_EQ(sock_diag_register(&beyond), -EINVAL);
	// This handler never got a slot. Unregistering it must leave the table alone, which the next
	// request shows by still reaching test_dump.
	sock_diag_unregister(&beyond);

	EXPECT_EQ(request(SOCK_DIAG_BY_FAMILY, req(AF_UNIX)), -EAGAIN) << "the dump's own result";
	EXPECT_EQ(dumps, 1);
	EXPECT_TRUE(ktest_module_requests.empty()) << "the slot is taken";
	EXPECT_EQ(request(SOCK_DESTROY, req(AF_UNIX)), -EOPNOTSUPP) << "no destroy operation";
	sock_diag_unregister(&h);
	EXPECT_EQ(request(SOCK_DIAG_BY_FAMILY, req(AF_UNIX)), -ENOENT);
}

TEST_F(sock_diag_test, cookies_destroy_rights_and_report_helpers)
{
	ktest_proto p("KDIAG");
	struct sock *sk = ksock_new(&p);
	u32 none[2] = {~0U, ~0U}, mine[2], wrong[2];
	// All ones in both words stands for no cookie and matches a sock whatever its real cookie is.
	EXPECT_EQ(sock_diag_check_cookie(sk, none), 0);
	sock_diag_save_cookie(sk, mine);
	u64 cookie = sock_gen_cookie(sk);
	EXPECT_EQ(mine[0], (u32)cookie) << "low word first";
	EXPECT_EQ(mine[1], (u32)(cookie >> 32));
	EXPECT_EQ(sock_diag_check_cookie(sk, mine), 0);
	wrong[0] = mine[0] + 1;
	wrong[1] = mine[1];
	EXPECT_EQ(sock_diag_check_cookie(sk, wrong), -ESTALE);
	wrong[0] = mine[0];
	wrong[1] = ~0U;
	EXPECT_EQ(sock_diag_check_cookie(sk, wrong), -ESTALE) << "one word all ones is not the none cookie";

	{
		// The braces limit the unprivileged identity to one call. Rights are checked before the
		// operation is looked up: the protocol has no diag_destroy yet, but the answer is -EPERM.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EPERM);
	}
	EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EOPNOTSUPP);
	p.prot.diag_destroy = [](struct sock *, int err) { return -err; };
	EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -ECONNABORTED);

	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_EQ(sock_diag_put_meminfo(sk, skb, 4), 0);
	EXPECT_EQ(skb->len, 40u) << "a 36-byte attribute";
	EXPECT_EQ(sock_diag_put_filterinfo(false, sk, skb, 5), 0);
	EXPECT_EQ(skb->len, 44u) << "an empty attribute when the caller may not see it";
	EXPECT_EQ(sock_diag_put_filterinfo(true, sk, skb, 5), 0);
	EXPECT_EQ(skb->len, 44u) << "no filter, nothing";
	kfree_skb(skb);
	sock_put(sk);
}

TEST_F(sock_diag_test, a_listener_hears_of_a_destroyed_sock_before_it_goes)
{
	struct sock_diag_handler h = {.owner = nullptr, .family = AF_INET, .get_info = test_get_info};
	ASSERT_EQ(sock_diag_register(&h), 0);
	struct socket *listener = nl_open(NETLINK_SOCK_DIAG);
	// Group n is bit n - 1 of the bind mask.
	ASSERT_EQ(nl_bind(listener, 0, 1 << (SOCK_DIAG_GRP_INET_TCP_DESTROY - 1)), 0);

	ktest_proto p("KDIAGTCP");
	struct sock *sk = ksock_new(&p);
	sk->skc_family = AF_INET;
	sk->sk_type = SOCK_STREAM;
	sk->sk_protocol = 6;
	EXPECT_EQ(sock_diag_destroy_group(sk), SOCK_DIAG_GRP_INET_TCP_DESTROY);
	EXPECT_TRUE(sock_diag_has_destroy_listeners(sk));
	// This drops the last reference, but a listener exists, so the free is handed to deferred work
	// that sends the event first.
	sock_put(sk);
	EXPECT_EQ(p.destructs, 0) << "the event goes out first";
	ktest_run_work();
	ktest_run_tasks();
	EXPECT_EQ(p.destructs, 1);
	EXPECT_EQ(get_infos, 1);
	nl_received r = nl_recv(listener);
	// A 4-byte attribute header, one value byte and three bytes of padding make 8; the value is at
	// offset 4.
	ASSERT_EQ(r.ret, 8) << "what the handler wrote";
	EXPECT_EQ((u8)r.data[4], 0x42);

	// A UDP sock has another group, which nobody listens to: freed at once.
	struct sock *udp = ksock_new(&p);
	udp->skc_family = AF_INET;
	udp->sk_type = SOCK_DGRAM;
	udp->sk_protocol = 17;
	EXPECT_FALSE(sock_diag_has_destroy_listeners(udp));
	// No deferred work is run here, so the count going from 1 to 2 shows a direct free.
	sock_put(udp);
	EXPECT_EQ(p.destructs, 2);

	sock_release(listener);
	sock_diag_unregister(&h);
}
