// The ethtool request through the interface ioctl: the self-test command
// runs the driver's tests with the count it gives and hands the flags and
// results back; other commands and callers are refused.
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/netdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include <uapi/sockios.h>
#include "support/kcred.h"

namespace {

int runs;

int drv_count(struct net_device *, int sset) { return sset == ETH_SS_TEST ? 2 : -EOPNOTSUPP; }
void drv_test(struct net_device *, struct ethtool_test *t, u64 *data)
{
	runs++;
	data[0] = 5;
	data[1] = (u64)(s64)-ETIMEDOUT;
	t->flags |= ETH_TEST_FL_FAILED;
}

const struct ethtool_ops drv_ethtool = {
	.self_test = drv_test,
	.get_sset_count = drv_count,
};

void drv_setup(struct net_device *dev)
{
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->ethtool_handlers = &drv_ethtool;
}

// The request head (struct ethtool_test, 16 bytes) and two results.
struct request {
	struct {
		u32 cmd, flags, reserved, len;
	} head;
	u64 data[2];
};
static_assert(sizeof(struct request) == sizeof(struct ethtool_test) + 16);

class ethtool_ioctl : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_process_boot();
		ktest_netdev_boot();
	}
	void SetUp() override
	{
		host_user_reset();
		dev = alloc_netdev(0, "eth0", NAME_USER, drv_setup);
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(register_netdev(dev), 0);
		runs = 0;
	}
	void TearDown() override
	{
		unregister_netdev(dev);
		free_netdev(dev);
	}
	int ethtool(u32 cmd, u32 flags, struct request *out)
	{
		struct request r = {};
		r.head.cmd = cmd;
		r.head.flags = flags;
		allow_user_access();
		memcpy((void *)HOST_USER_START, &r, sizeof(r));
		prevent_user_access();
		struct ifreq ifr = {};
		strscpy_pad(ifr.ifr_name, "eth0", IFNAMSIZ);
		ifr.ifr_data = (void __user *)HOST_USER_START;
		bool need;
		int ret = dev_ioctl(&init_net, SIOCETHTOOL, &ifr, ifr.ifr_data, &need);
		allow_user_access();
		memcpy(out, (void *)HOST_USER_START, sizeof(*out));
		prevent_user_access();
		return ret;
	}
	struct net_device *dev;
};

TEST_F(ethtool_ioctl, self_test_results_come_back_after_the_request)
{
	struct request r;
	ASSERT_EQ(ethtool(ETHTOOL_TEST, ETH_TEST_FL_OFFLINE, &r), 0);
	EXPECT_EQ(r.head.len, 2u);
	EXPECT_EQ(r.head.flags, (u32)(ETH_TEST_FL_OFFLINE | ETH_TEST_FL_FAILED));
	EXPECT_EQ(r.data[0], 5u);
	EXPECT_EQ((s64)r.data[1], -ETIMEDOUT);
	EXPECT_EQ(runs, 1);
}

TEST_F(ethtool_ioctl, other_commands_and_callers_are_refused)
{
	struct request r;
	EXPECT_EQ(ethtool(0x1, 0, &r), -EOPNOTSUPP);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ethtool(ETHTOOL_TEST, ETH_TEST_FL_OFFLINE, &r), -EPERM);
	}
	dev->ethtool_handlers = &default_ethtool_ops;
	EXPECT_EQ(ethtool(ETHTOOL_TEST, ETH_TEST_FL_OFFLINE, &r), -EOPNOTSUPP);
	EXPECT_EQ(runs, 0);
}

} // namespace
