// The AF_INET6 family: start-up registers it, socket creation searches the
// socket-type registry (order, protocol 0, wildcards, the two module
// requests), and the registry's refusals with their messages.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include "support/kmodule_requests.h"
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/rcupdate.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

extern struct inet_protosw inetsw_array[];

namespace {

struct af_inet6 : ::testing::Test {
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		static bool once;
		krtnl_boot();
		ksockfs_boot();
		if (!once) {
			once = true;
			ASSERT_EQ(fib_notifier_init(), 0);
			// The family's start-up registers policy rules and reassembly settings.
			ASSERT_EQ(fib_rules_init(), 0);
			ASSERT_EQ(net_sysctl_init(), 0);
			ASSERT_EQ(inet6_init(), 0);
		}
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
	}
	/* A socket of the family (released by TearDown); null and the error on failure. */
	struct socket *make(int type, int protocol, int *err, bool kern = true)
	{
		struct socket *s = nullptr;
		int rc = __sock_create(&init_net, AF_INET6, type, protocol, &s, kern);
		*err = rc;
		if (rc)
			return nullptr;
		socks.push_back(s);
		return s;
	}
	static struct proto fake(const char *name)
	{
		struct proto p = {};
		memcpy(p.name, name, strlen(name) + 1);
		p.obj_size = sizeof(struct inet_sock);
		p.close = udp_lib_close;
		p.unhash = udp_lib_unhash;
		return p;
	}
};

TEST_F(af_inet6, start_up_registers_the_family_and_creation_checks_its_arguments)
{
	EXPECT_TRUE(sock_family_is_registered(AF_INET6));
	EXPECT_EQ(ipv6_mod_enabled(), 1);

	// No transport is registered yet: an empty list, with both module names asked for.
	ktest_module_requests.clear();
	int err = 0;
	make(SOCK_DGRAM, IPPROTO_UDP, &err);
	EXPECT_EQ(err, -ESOCKTNOSUPPORT);
	EXPECT_EQ(ktest_module_requests, (std::vector<std::string>{"net-pf-10-proto-17-type-2", "net-pf-10-proto-17"}));

	ktest_module_requests.clear();
	for (int protocol : {263, -1}) {
		make(SOCK_DGRAM, protocol, &err);
		EXPECT_EQ(err, -EINVAL) << protocol;
	}
	EXPECT_TRUE(ktest_module_requests.empty());
}

TEST_F(af_inet6, registry_order_protocol_zero_and_wildcards)
{
	// The permanent entry outlives the test: its record must too.
	static struct proto wild = fake("WILD"), named = fake("NAMED"), perm = fake("PERM");
	for (struct proto *p : {&wild, &named, &perm})
		ASSERT_EQ(proto_register(p, 1), 0);
	const struct proto_ops *ops = inetsw_array[0].ops;
	struct inet_protosw e_wild = {{}, SOCK_DGRAM, 0, &wild, ops, 0};
	struct inet_protosw e_named = {{}, SOCK_DGRAM, 58, &named, ops, 0};
	struct inet_protosw e_perm = {{}, SOCK_DGRAM, 7, &perm, ops, INET_PROTOSW_PERMANENT};
	ASSERT_EQ(inet6_register_protosw(&e_wild), 0);
	ASSERT_EQ(inet6_register_protosw(&e_named), 0);
	ASSERT_EQ(inet6_register_protosw(&e_perm), 0);

	// Expected order: the permanent entry, then the newer other ahead of the older one.
	struct {
		int protocol;
		struct proto *prot;
		int sk_protocol;
	} cases[] = {{7, &perm, 7}, {58, &named, 58}, {0, &perm, 7}, {99, &wild, 99}};
	for (auto &c : cases) {
		int err = 1;
		struct socket *s = make(SOCK_DGRAM, c.protocol, &err);
		ASSERT_TRUE(s) << c.protocol << " " << err;
		EXPECT_EQ(s->sk->skc_prot, c.prot) << c.protocol;
		EXPECT_EQ(s->sk->sk_protocol, c.sk_protocol);
		EXPECT_EQ(s->sk->skc_family, AF_INET6);
	}

	KlogCapture log;
	struct inet_protosw over = e_named;
	over.protocol = 7;
	EXPECT_EQ(inet6_register_protosw(&over), -1);
	struct inet_protosw bad = e_named;
	bad.type = 11;
	EXPECT_EQ(inet6_register_protosw(&bad), -EINVAL);
	inet6_unregister_protosw(&e_perm);
	EXPECT_EQ(log.texts(), (std::vector<std::string>{"IPv6: Attempt to override permanent protocol 7",
							  "IPv6: Ignoring attempt to register invalid socket type 11",
							  "IPv6: Attempt to unregister permanent protocol 7"}));

	TearDown();
	inet6_unregister_protosw(&e_wild);
	inet6_unregister_protosw(&e_named);
	// Only the permanent entry is left: protocol 0 finds it, another protocol finds nothing.
	int err = 0;
	ktest_module_requests.clear();
	make(SOCK_DGRAM, 99, &err);
	EXPECT_EQ(err, -EPROTONOSUPPORT);
	EXPECT_EQ(ktest_module_requests.size(), 2u);
	rcu_test_end_grace_period();
	proto_unregister(&wild);
	proto_unregister(&named);
}

TEST_F(af_inet6, raw_sockets_need_the_capability)
{
	struct proto raw = fake("RAWTEST");
	raw.hash = [](struct sock *) { return 0; };
	ASSERT_EQ(proto_register(&raw, 1), 0);
	struct inet_protosw e_raw = {{}, SOCK_RAW, 0, &raw, inetsw_array[0].ops, INET_PROTOSW_REUSE};
	ASSERT_EQ(inet6_register_protosw(&e_raw), 0);
	int err = 0;
	{
		as_user nobody(1000, 1000, 0);
		make(SOCK_RAW, 58, &err, false);
		EXPECT_EQ(err, -EPERM);
	}
	struct socket *s = make(SOCK_RAW, IPPROTO_RAW, &err, false);
	ASSERT_TRUE(s) << err;
	EXPECT_EQ(s->sk->skc_num, IPPROTO_RAW);
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_HDRINCL, s->sk));
	EXPECT_EQ(s->sk->skc_reuse, 1);
	TearDown();
	inet6_unregister_protosw(&e_raw);
	proto_unregister(&raw);
}

} // namespace
