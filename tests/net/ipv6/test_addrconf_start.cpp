// Start-up of the address code: a failing label table is reported with
// its error, and every allocation failure on the way unwinds so that a
// later start-up succeeds and configures the loopback device.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include <net/addrconf.h>
#include <net/fib_notifier.h>
#include <net/ip6_route.h>
#include <net/ndisc.h>
#include <zelvo/errno.h>
#include <zelvo/fault_inject.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/workqueue.h>

namespace {

TEST(addrconf_start, injected_failures_unwind_and_a_later_start_succeeds)
{
	krtnl_boot();
	if (!blackhole_netdev)
		ASSERT_EQ(blackhole_netdev_init(), 0);
	ASSERT_EQ(fib_notifier_init(), 0);
	ASSERT_EQ(ipv6_route_setup(), 0);
	// The neighbour table is the ND start-up's; its allocation failures stop the system.
	ndisc_table_start();

	KlogCapture log;
	alloc_fault_inject_nth(1);
	int err = addrconf_init();
	alloc_fault_inject_reset();
	ASSERT_EQ(err, -ENOMEM);
	EXPECT_TRUE(log.contains("IPv6: addrconf_init: cannot initialize default policy table: -12")) << log.joined();

	int failures = 0;
	for (unsigned long nth = 2; nth < 400; nth++) {
		alloc_fault_inject_nth(nth);
		err = addrconf_init();
		bool injected = alloc_fault_inject_count() > 0;
		alloc_fault_inject_reset();
		if (!err)
			break;
		EXPECT_TRUE(injected) << "a failure without an injected one at " << nth;
		EXPECT_LT(err, 0);
		rcu_test_end_grace_period();
		failures++;
	}
	ASSERT_EQ(err, 0) << "start-up never succeeded";
	EXPECT_GT(failures, 3);
	flush_workqueue(addrconf_wq);

	// The started code works: loopback gets ::1 on up.
	rtnl_lock();
	if (!(init_net.loopback->flags & IFFLAG_UP))
		EXPECT_EQ(dev_open(init_net.loopback, nullptr), 0);
	rtnl_unlock();
	flush_workqueue(addrconf_wq);
	EXPECT_TRUE(ipv6_chk_addr(&init_net, &in6addr_loopback, init_net.loopback, 1));
	struct in6_addr lo = in6addr_loopback;
	EXPECT_EQ(ipv6_addr_label(&init_net, &lo, __ipv6_addr_type(&lo), 0), 0u);
}

} // namespace
