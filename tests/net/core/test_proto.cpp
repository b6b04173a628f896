// Protocol registration: in-use slots up to their limit, the accounting
// checks, what a failure leaves behind, the per-namespace counters, and
// the modules socket diagnostics asks for.
#include <memory>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ksockproto.h"
#include "support/kmodule_requests.h"
#include "support/ktask.h"
#include <net/sock.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/err.h>
#include <uapi/socket_numbers.h>

namespace {

// Registers short-lived protocols through ktest_proto and reads back what registration left in the
// protocol itself, in the log and in the counters. The slot table, the counts of init_net and the
// recorded module requests outlive a single test, so tests hand back what they add, compare
// against a value read beforehand, or clear the record first. ktest_proto gives its slot back when
// destroyed, which the slot test uses to open a gap.
struct proto_test : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
};

// Fills the create hook of the families registered below; the tests open no socket in them, so its
// error is not reached.
int no_create(struct net_namespace *, struct socket *, int, int) { return -EINVAL; }

} // namespace

TEST_F(proto_test, sixty_four_slots_then_no_space_and_nothing_left_behind)
{
	std::vector<std::unique_ptr<ktest_proto>> protos;
	// Needs every slot free at the start: with one already held, some i would get a higher index
	// than its own and the table would fill before the loop ended.
	for (int i = 0; i < PROTO_INUSE_NR; i++) {
		protos.push_back(std::make_unique<ktest_proto>(("P" + std::to_string(i)).c_str()));
		ASSERT_EQ(protos.back()->reg(), 0) << i;
		EXPECT_EQ(protos.back()->prot.inuse_idx, (unsigned int)i) << "the lowest free slot";
	}
	// Both outlive last, which is declared after them and whose prot points at them. With .cache
	// they give a failed registration three caches to undo.
	struct request_sock_ops rsk = {.family = AF_INET, .obj_size = 64};
	struct timewait_sock_ops tw = {.twsk_obj_size = 96};
	ktest_proto last("LAST", {.cache = true});
	last.prot.rsk_prot = &rsk;
	last.prot.twsk_prot = &tw;
	KlogCapture log;
	EXPECT_EQ(last.reg(), -ENOSPC);
	EXPECT_TRUE(log.contains("sock: PROTO_INUSE_NR exhausted"));
	EXPECT_EQ(last.prot.slab, nullptr) << "its caches are gone again";
	EXPECT_EQ(rsk.slab, nullptr);
	EXPECT_EQ(rsk.slab_name, nullptr);
	EXPECT_EQ(tw.twsk_slab, nullptr);
	EXPECT_EQ(tw.twsk_slab_name, nullptr);
	EXPECT_EQ(last.prot.inuse_idx, (unsigned int)PROTO_INUSE_NR) << "and no slot";

	// A freed slot is the next one given; the caches get their names.
	protos[5].reset();
	ASSERT_EQ(last.reg(), 0);
	EXPECT_EQ(last.prot.inuse_idx, 5u);
	ASSERT_TRUE(last.prot.slab && rsk.slab && tw.twsk_slab);
	EXPECT_STREQ(rsk.slab_name, "request_sock_LAST");
	EXPECT_STREQ(tw.twsk_slab_name, "tw_sock_LAST");
	// Unregistered by hand so that the pointers can be checked while last still exists; registered
	// is cleared because this call went past ktest_proto.
	proto_unregister(&last.prot);
	last.registered = false;
	EXPECT_EQ(rsk.slab, nullptr);
	EXPECT_EQ(tw.twsk_slab_name, nullptr);
}

TEST_F(proto_test, an_accounting_protocol_needs_its_limits_and_its_reserve)
{
	struct {
		bool drop_mem, drop_reserve;
		const char *message;
	} cases[] = {
		{true, false, "sock: KACCT: missing sysctl_mem"},
		{false, true, "sock: KACCT: missing per_cpu_fw_alloc"},
	};
	for (auto &c : cases) {
		// Starts with both pointers set, so each case fails for the one it takes away.
		ktest_proto p("KACCT", {.accounting = true, .cache = true});
		if (c.drop_mem)
			p.prot.sysctl_mem = nullptr;
		if (c.drop_reserve)
			p.prot.per_cpu_fw_alloc = nullptr;
		KlogCapture log;
		EXPECT_EQ(p.reg(), -EINVAL) << c.message;
		EXPECT_TRUE(log.contains(c.message)) << log.joined();
		EXPECT_EQ(p.prot.slab, nullptr);
	}
}

TEST_F(proto_test, in_use_counts_are_per_protocol_and_per_namespace)
{
	ktest_proto a("KUSE_A"), b("KUSE_B");
	ASSERT_EQ(a.reg(), 0);
	ASSERT_EQ(b.reg(), 0);
	sock_prot_inuse_add(&init_net, &a.prot, 3);
	sock_prot_inuse_add(&init_net, &b.prot, 1);
	EXPECT_EQ(sock_prot_inuse_get(&init_net, &a.prot), 3);
	EXPECT_EQ(sock_prot_inuse_get(&init_net, &b.prot), 1);
	sock_prot_inuse_add(&init_net, &a.prot, -5);
	EXPECT_EQ(sock_prot_inuse_get(&init_net, &a.prot), 0) << "a negative sum reads as 0";
	// The clamp is in the reading alone: 3 - 5 left -2 stored, and adding 2 brings the sum back to
	// 0 for later tests.
	sock_prot_inuse_add(&init_net, &a.prot, 2);
	sock_prot_inuse_add(&init_net, &b.prot, -1);
	// Other sockets may already be in the total, so the check is on the difference.
	int all = sock_inuse_get(&init_net);
	sock_inuse_add(&init_net, -2);
	EXPECT_EQ(sock_inuse_get(&init_net), all - 2) << "the total is not clamped";
	sock_inuse_add(&init_net, 2);
}

TEST_F(proto_test, diagnostics_modules_are_asked_for_by_family_and_protocol)
{
	ktest_module_requests.clear();
	EXPECT_EQ(sock_load_diag_module(AF_INET, 132), -ENOENT) << "no IPv4 handler for protocol 132";
	EXPECT_TRUE(ktest_module_requests.empty());
	EXPECT_EQ(sock_load_diag_module(AF_INET, 255), 256) << "the request's own result";
	EXPECT_EQ(sock_load_diag_module(AF_INET6, 132), 256);
	EXPECT_EQ(ktest_module_requests,
		  (std::vector<std::string>{"net-pf-16-proto-4-type-2-255", "net-pf-16-proto-4-type-10-132"}));

	ktest_module_requests.clear();
	EXPECT_EQ(sock_load_diag_module(AF_UNIX, 0), -ENOENT) << "an unregistered family";
	static const struct net_proto_family fam = {.family = AF_UNIX, .create = no_create, .owner = nullptr};
	ASSERT_EQ(sock_register(&fam), 0);
	EXPECT_EQ(sock_register(&fam), -EEXIST);
	EXPECT_EQ(sock_load_diag_module(AF_UNIX, 0), 256);
	// Protocol 0 leaves off the last part of the name, which the requests for 255 and 132 above
	// carry.
	EXPECT_EQ(ktest_module_requests, std::vector<std::string>{"net-pf-16-proto-4-type-1"});
	sock_unregister(AF_UNIX);
	static const struct net_proto_family beyond = {.family = NPROTO, .create = no_create, .owner = nullptr};
	EXPECT_EQ(sock_register(&beyond), -ENOBUFS);
}

TEST_F(proto_test, every_namespace_counts_its_own_socks)
{
	init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
	struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(net));
	ASSERT_NE(net->sock_inuse, nullptr) << "set up with the namespace";
	EXPECT_NE(net->sock_inuse, init_net.sock_inuse);
	ktest_proto p("KNET");
	ASSERT_EQ(p.reg(), 0);
	int boot = sock_inuse_get(&init_net);

	struct sock *sk = sk_alloc(net, AF_UNSPEC, GFP_KERNEL, &p.prot, 0);
	ASSERT_NE(sk, nullptr);
	sock_init_data(nullptr, sk);
	sock_prot_inuse_add(net, &p.prot, 1);
	EXPECT_EQ(sock_inuse_get(net), 1);
	EXPECT_EQ(sock_prot_inuse_get(net, &p.prot), 1);
	EXPECT_EQ(sock_inuse_get(&init_net), boot);
	EXPECT_EQ(sock_prot_inuse_get(&init_net, &p.prot), 0);
	sock_prot_inuse_add(net, &p.prot, -1);
	sock_put(sk);
	EXPECT_EQ(sock_inuse_get(net), 0);
	net_release(net);
	// Teardown is deferred: work may wait for a grace period and a grace period may queue more
	// work, so the two alternate.
	for (int round = 0; round < 3; round++) {
		ktest_run_tasks();
		rcu_test_end_grace_period();
	}
}
