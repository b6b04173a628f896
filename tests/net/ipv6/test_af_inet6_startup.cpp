// IPv6's start-up: a failure injected into each of its calls in turn is
// returned (the /proc calls as -12) and leaves nothing of the earlier calls
// registered; a clean run then brings everything up and publishes the
// service record last.
#include <string>

#include "fs/proc/proc_env.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include "support/kmodule_requests.h"
#include "support/klog.h"
#include <arch/uaccess.h>
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_startup.h>
#include <net/ipv6_service.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>
#include <uapi/socket_numbers.h>

namespace {

// calls_seen holds the number of the latest call reported to inject, not a tally; it can serve as
// both because the calls are numbered upward from 1. A fail_at of 0 matches none of them, which is
// how the clean run is asked for.
int fail_at, calls_seen;
int inject(int call)
{
	calls_seen = call;
	return call == fail_at ? -EIO : 0;
}

struct inet6_startup : ::testing::Test {
	static inline struct vfsmount *mnt;

	static void SetUpTestSuite()
	{
		ktest_proc_boot();
		krtnl_boot();
		ksockfs_boot();
		// The device may already exist when another suite in the same program has made it, so it
		// is created just when the pointer is still null.
		if (!blackhole_netdev)
			ASSERT_EQ(blackhole_netdev_init(), 0);
		ASSERT_EQ(net_sysctl_init(), 0);
		ASSERT_EQ(fib_notifier_init(), 0);
		host_user_reset();
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}

	/* Whether path opens below the /proc mount. */
	bool exists(const std::string &path)
	{
		bool ok = false;
		// The open runs in a task of its own that writes ok through a reference into this frame,
		// so the task has to finish before ok is read or the function returns.
		struct task_struct *tk = ktest_task_create("looker", [&] {
			struct file *f = proc_test_open(mnt, path.c_str(), O_RDONLY);
			ok = !IS_ERR(f);
			if (ok)
				proc_test_close(f);
		});
		EXPECT_TRUE(ktest_run_until_done(tk));
		ktest_task_put(tk);
		return ok;
	}
	bool packet_type_added()
	{
		struct packet_type *pt;
		bool found = false;
		list_for_each_entry(pt, &ptype_base[ipv6_packet_type.type & PTYPE_HASH_MASK], link)
			found |= pt == &ipv6_packet_type;
		return found;
	}
	/* Whether the raw socket-type entry answers, asked past the family record. */
	bool raw_entry_present()
	{
		// __sock_create would stop at an unregistered family with -EAFNOSUPPORT and hide a raw
		// entry left behind, so the socket is built by hand and given to inet6_create directly.
		struct socket *s = sock_alloc();
		s->type = SOCK_RAW;
		ktest_module_requests.clear();
		int err = inet6_create(&init_net, s, 58, 1);
		bool present = err == 0;
		if (present)
			s->ops->release(s);
		// After a successful create, release has already been called through ops; clearing the
		// pointer keeps sock_release from calling it a second time.
		s->ops = nullptr;
		sock_release(s);
		rcu_test_end_grace_period();
		return present;
	}
	/* What start-up leaves visible, as one string for readable failures. */
	std::string visible()
	{
		// Each item found adds its word and a trailing space in this fixed order, so an empty
		// string means nothing is left and the clean run can compare with one literal.
		std::string v;
		v += sock_family_is_registered(AF_INET6) ? "family " : "";
		v += rawv6_prot.slab ? "raw-record " : "";
		v += raw_entry_present() ? "raw-entry " : "";
		v += exists("net/snmp6") ? "snmp6 " : "";
		v += exists("net/sockstat6") ? "sockstat6 " : "";
		v += exists("net/dev_snmp6") ? "dev_snmp6 " : "";
		v += exists("net/ipv6_route") ? "ipv6_route " : "";
		v += exists("sys/net/ipv6/bindv6only") ? "net/ipv6 " : "";
		v += exists("sys/net/ipv6/mld_qrv") ? "mld_qrv " : "";
		v += exists("sys/net/ipv6/route/max_size") ? "route-settings " : "";
		v += packet_type_added() ? "packet-type " : "";
		v += ipv6_stub != &ipv6_stub_default ? "services " : "";
		v += ipv6_bpf_stub ? "bpf-services " : "";
		return v;
	}
};

void set_param(const char *word)
{
	// The parser needs a writable buffer, which a string literal is not, so the word is copied
	// first; up to 63 characters fit.
	char buf[64];
	strscpy(buf, word, sizeof(buf));
	ASSERT_EQ(params_parse_args("test", buf, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr),
		  nullptr);
}

TEST_F(inet6_startup, disabled_at_boot_it_says_so_and_registers_nothing)
{
	set_param("ipv6.disable=1");
	KlogCapture log;
	EXPECT_EQ(inet6_init(), 0);
	EXPECT_EQ(log.texts(),
		  std::vector<std::string>{"IPv6: Loaded, but administratively disabled, reboot required to enable"});
	EXPECT_EQ(ipv6_mod_enabled(), 0);
	EXPECT_EQ(visible(), "");
	struct socket *s = nullptr;
	EXPECT_EQ(__sock_create(&init_net, AF_INET6, SOCK_DGRAM, 0, &s, 1), -EAFNOSUPPORT);
	// The parameter outlives the test, so it is put back for the test that really starts IPv6.
	set_param("ipv6.disable=0");
}

TEST_F(inet6_startup, each_failed_call_unwinds_all_earlier_ones)
{
	inet6_init_fault = inject;
	// inject returns -EIO whichever call it fails, yet for these four inet6_init is expected to
	// report -ENOMEM, so they are marked by call number.
	bool proc_call[INET6_CALL_COUNT] = {};
	for (int c : {INET6_CALL_PROC_RAW, INET6_CALL_PROC_UDPLITE, INET6_CALL_PROC_MISC, INET6_CALL_PROC_IFADDR})
		proc_call[c] = true;
	// Each round starts from what the round before has undone: a leftover registration could make
	// an earlier call fail, and calls_seen would then differ from fail_at.
	for (fail_at = 1; fail_at < INET6_CALL_COUNT; fail_at++) {
		calls_seen = 0;
		EXPECT_EQ(inet6_init(), proc_call[fail_at] ? -ENOMEM : -EIO) << "call " << fail_at;
		EXPECT_EQ(calls_seen, fail_at) << "no call after the failed one";
		EXPECT_EQ(visible(), "") << "after failing call " << fail_at;
	}

	// Every call made, then the services published.
	fail_at = 0;
	calls_seen = 0;
	// IPv6 stays up after this run, as nothing in the test takes it down; a test that expects it
	// absent has to come earlier.
	ASSERT_EQ(inet6_init(), 0);
	EXPECT_EQ(calls_seen, INET6_CALL_COUNT - 1);
	inet6_init_fault = nullptr;
	EXPECT_EQ(visible(), "family raw-record raw-entry snmp6 sockstat6 dev_snmp6 ipv6_route net/ipv6 mld_qrv "
			     "route-settings packet-type services bpf-services ");
	EXPECT_EQ(ipv6_stub->ipv6_route_input, ipv6_route_input);
	EXPECT_EQ(ipv6_bpf_stub->udp6_lib_lookup, __udp6_lib_lookup);
	EXPECT_EQ(ipv6_mod_enabled(), 1);
}

} // namespace
