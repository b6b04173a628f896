// Interface ioctls: which requests need which capability and in what
// order, the alias suffix, the get and set requests, driver forwarding,
// the time-stamping checks, the station-address length and the interface
// listing.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kmodule_requests.h"
#include <zelvo/netdevice.h>
#include <zelvo/net_tstamp.h>
#include <zelvo/notifier.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include <uapi/sockios.h>
#include "support/kcred.h"
#include "support/kuserns.h"

namespace {

// Driver operations in the order they were reached. An empty list shows that a request was refused
// before it got to the driver.
std::vector<std::string> calls;

int drv_set_mac(struct net_device *dev, void *p)
{
	calls.push_back("set_mac");
	dev_addr_set(dev, (const u8 *)((struct sockaddr *)p)->sa_data);
	return 0;
}
int drv_hwtstamp_get(struct net_device *, struct kernel_hwtstamp_config *cfg)
{
	calls.push_back("hwtstamp_get");
	// Both values differ from what the set test leaves in user memory (3 and 1), so a reply that
	// was never written cannot pass.
	cfg->tx_type = 1;
	cfg->rx_filter = 12;
	return 0;
}
// Logs the transmit type it received, then changes the filter, so a test can tell the driver's
// answer from an echo of the request.
int drv_hwtstamp_set(struct net_device *, struct kernel_hwtstamp_config *cfg, struct netlink_ext_ack *)
{
	calls.push_back("hwtstamp_set " + std::to_string(cfg->tx_type));
	cfg->rx_filter = 1; // the driver widens the filter
	return 0;
}
int drv_eth_ioctl(struct net_device *, struct ifreq *, int cmd)
{
	calls.push_back("eth_ioctl " + std::to_string(cmd));
	return 0;
}

const struct net_device_ops drv_ops = {
	.ndo_set_mac_address = drv_set_mac,
	.ndo_eth_ioctl = drv_eth_ioctl,
	.ndo_hwtstamp_get = drv_hwtstamp_get,
	.ndo_hwtstamp_set = drv_hwtstamp_set,
};

// The tests read these values back: type 1 must match the family given for a hardware broadcast,
// and an MTU of 1400 lies between the two limits.
void drv_setup(struct net_device *dev)
{
	dev->device_ops = &drv_ops;
	dev->type = 1;
	dev->addr_len = 6;
	dev->mtu = 1500;
	dev->mtu_min = 68;
	dev->mtu_max = 9000;
	dev->tx_queue_len = 1000;
	dev->irq = 17;
}

// An offset of HOST_USER_SIZE gives the first address past the user window, which the tests use as
// a bad pointer.
char __user *ubuf(unsigned long off = 0) { return (char __user *)(HOST_USER_START + off); }

void put_user_cfg(const struct hwtstamp_user_config &c)
{
	// User access is open only around the copy, so the ioctl code later starts with it closed and
	// has to open it itself.
	allow_user_access();
	memcpy((void *)HOST_USER_START, &c, sizeof(c));
	prevent_user_access();
}

struct hwtstamp_user_config get_user_cfg()
{
	struct hwtstamp_user_config c;
	allow_user_access();
	memcpy(&c, (void *)HOST_USER_START, sizeof(c));
	prevent_user_access();
	return c;
}

class dev_ioctl_test : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_process_boot();
		ktest_netdev_boot();
	}
	void SetUp() override
	{
		dev = alloc_netdev(0, "eth0", NAME_USER, drv_setup);
		ASSERT_NE(dev, nullptr);
		ASSERT_EQ(register_netdev(dev), 0);
		// Cleared after registration, so the logs hold only what the test's own requests cause.
		calls.clear();
		ktest_module_requests.clear();
		host_user_reset();
	}
	void TearDown() override
	{
		unregister_netdev(dev);
		free_netdev(dev);
	}
	// The request on a record naming name; the record as it came back.
	int ioctl(unsigned int cmd, const char *name, struct ifreq *out = nullptr, bool *copyout = nullptr)
	{
		// out is both input and output. The caller fills in the request's field, while the name is
		// written anew on each call. ifr_data shares its storage with those other fields, so it is
		// a real pointer only for requests that use it.
		struct ifreq ifr = out ? *out : ifreq{};
		// Starts out false, so a request that never sets the flag reads as needing no copy back.
		bool need = false;
		strscpy_pad(ifr.ifr_name, name, IFNAMSIZ);
		int ret = dev_ioctl(&init_net, cmd, &ifr, ifr.ifr_data, &need);
		if (out)
			*out = ifr;
		if (copyout)
			*copyout = need;
		return ret;
	}
	struct net_device *dev;
};

TEST_F(dev_ioctl_test, get_requests_answer_for_the_device_before_the_alias_colon)
{
	struct ifreq ifr = {};
	bool copyout = false;
	// The device is found as eth0, yet the record must come back with its full alias name, so the
	// part cut off for the lookup has to be restored.
	ASSERT_EQ(ioctl(SIOCGIFINDEX, "eth0:1", &ifr, &copyout), 0);
	EXPECT_EQ(ifr.ifr_ifindex, dev->ifindex);
	EXPECT_STREQ(ifr.ifr_name, "eth0:1");
	EXPECT_TRUE(copyout);

	ASSERT_EQ(ioctl(SIOCGIFMTU, "eth0", &ifr), 0);
	EXPECT_EQ(ifr.ifr_mtu, 1500);
	ASSERT_EQ(ioctl(SIOCGIFTXQLEN, "eth0", &ifr), 0);
	EXPECT_EQ(ifr.ifr_qlen, 1000);
	ASSERT_EQ(ioctl(SIOCGIFMAP, "eth0", &ifr), 0);
	EXPECT_EQ(ifr.ifr_map.irq, 17);
	// A non-zero start value shows that the 0 is really written by the request.
	ifr.ifr_metric = 5;
	ASSERT_EQ(ioctl(SIOCGIFMETRIC, "eth0", &ifr), 0);
	EXPECT_EQ(ifr.ifr_metric, 0);

	// A name byte 15 is never read past.
	memset(ifr.ifr_name, 'x', IFNAMSIZ);
	struct ifreq raw = {};
	// All 16 bytes are filled, with no terminator. The request must put a zero in byte 15 itself,
	// which leaves a 15-letter name that no device has.
	memset(raw.ifr_name, 'e', IFNAMSIZ);
	bool need;
	EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFINDEX, &raw, nullptr, &need), -ENODEV);
	EXPECT_EQ(raw.ifr_name[15], 0);
}

TEST_F(dev_ioctl_test, fixed_answers_and_unknown_names_and_requests)
{
	// copyout is whether the caller has to copy the record back to the program. It is expected
	// even for some failing requests, so it does not follow from ret.
	struct {
		unsigned int cmd;
		const char *name;
		int ret;
		bool copyout;
	} cases[] = {
		{SIOCGIFSLAVE, "eth0", -EINVAL, true},
		{SIOCGIFMEM, "eth0", -ENOTTY, true},
		{SIOCSIFLINK, "eth0", -ENOTTY, true},
		{SIOCSIFSLAVE, "eth0", -EINVAL, false}, // reaches the set side, which has no slave request
		{SIOCSIFMETRIC, "eth0", -EOPNOTSUPP, false},
		{SIOCGIFMTU, "nosuch0", -ENODEV, true},
		{SIOCSIFMTU, "nosuch0", -ENODEV, false},
		{0x89ee, "eth0", -ENOTTY, true},
		{SIOCWANDEV, "eth0", -EOPNOTSUPP, true},
		{SIOCSIFMAP, "eth0", -EOPNOTSUPP, false},
		{SIOCBONDINFOQUERY, "eth0", -EOPNOTSUPP, false},
		{SIOCBRADDIF, "eth0", -EOPNOTSUPP, false}, // not a bridge
		{SIOCDEVPRIVATE + 1, "eth0", -EOPNOTSUPP, true},
		{SIOCADDMULTI, "eth0", -EINVAL, false}, // no receive-mode operation
	};
	// Just two rows name a missing device, one get and one set. Each makes two module requests,
	// which gives the four entries checked after the loop.
	for (const auto &c : cases) {
		struct ifreq ifr = {};
		bool copyout = !c.copyout;
		EXPECT_EQ(ioctl(c.cmd, c.name, &ifr, &copyout), c.ret) << std::hex << c.cmd;
		EXPECT_EQ(copyout, c.copyout) << std::hex << c.cmd;
	}
	// A missing device is asked for by module, "netdev-" first.
	EXPECT_EQ(ktest_module_requests,
		  (std::vector<std::string>{"netdev-nosuch0", "nosuch0", "netdev-nosuch0", "nosuch0"}));
}

TEST_F(dev_ioctl_test, capabilities_are_checked_before_any_module_request)
{
	struct ifreq ifr = {};
	ifr.ifr_mtu = 1400;
	{
		as_user nobody(1000, 1000, 0);
		// The name does not exist, so -EPERM instead of -ENODEV shows that the capability is
		// checked before the lookup.
		EXPECT_EQ(ioctl(SIOCSIFMTU, "nosuch0", &ifr), -EPERM);
		EXPECT_EQ(ioctl(SIOCSIFMTU, "eth0", &ifr), -EPERM);
		EXPECT_EQ(ioctl(SIOCSIFNAME, "nosuch0", &ifr), -EPERM);
		EXPECT_EQ(ioctl(SIOCGIFMTU, "eth0", &ifr), 0) << "reading needs nothing";
	}
	EXPECT_EQ(dev->mtu, 1500u);
	// The rename checks after the lookup, which asks only with the capability.
	EXPECT_TRUE(ktest_module_requests.empty());

	// Network administration only in the user namespace owning the network
	// namespace: enough for the MTU, not for the queue length.
	mapped_ns child(100000);
	// init_net is shared by all tests in this program, so its owner is saved here and put back
	// below.
	struct user_namespace *owner = init_net.owner_user_ns;
	init_net.owner_user_ns = &child.ns;
	ifr.ifr_mtu = 1400;
	{
		// The capability counts in the child namespace once the credentials point there. The MTU
		// request accepts that, the queue length request does not. The credentials are pointed
		// back before this scope ends.
		as_user admin(100000, 100000, cap(CAP_NET_ADMIN));
		((struct cred *)current_cred())->user_ns = &child.ns;
		EXPECT_EQ(ioctl(SIOCSIFMTU, "eth0", &ifr), 0);
		ifr.ifr_qlen = 10;
		EXPECT_EQ(ioctl(SIOCSIFTXQLEN, "eth0", &ifr), -EPERM);
		((struct cred *)current_cred())->user_ns = &init_user_ns;
	}
	// Has to happen before child goes out of scope, or init_net would be left pointing at a
	// namespace that no longer exists.
	init_net.owner_user_ns = owner;
	EXPECT_EQ(dev->mtu, 1400u);
	EXPECT_EQ(dev->tx_queue_len, 1000u);
}

TEST_F(dev_ioctl_test, set_requests_change_the_device)
{
	struct ifreq ifr = {};
	ifr.ifr_qlen = 50;
	ASSERT_EQ(ioctl(SIOCSIFTXQLEN, "eth0", &ifr), 0);
	EXPECT_EQ(dev->tx_queue_len, 50u);
	// A negative length is refused, and the 50 set before must survive.
	ifr.ifr_qlen = -1;
	EXPECT_EQ(ioctl(SIOCSIFTXQLEN, "eth0", &ifr), -EINVAL);
	EXPECT_EQ(dev->tx_queue_len, 50u);
	ifr.ifr_qlen = 0;
	ASSERT_EQ(ioctl(SIOCSIFTXQLEN, "eth0", &ifr), 0) << "an empty queue is a length";
	// Zero is kept here, whereas a zero left by the set-up function at allocation is turned into
	// 1000.
	EXPECT_EQ(dev->tx_queue_len, 0u);

	const u8 mac[6] = {0x02, 1, 2, 3, 4, 5};
	ifr.ifr_hwaddr.sa_family = 1;
	memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
	ASSERT_EQ(ioctl(SIOCSIFHWADDR, "eth0", &ifr), 0);
	EXPECT_EQ(memcmp(dev->dev_addr, mac, 6), 0);
	ASSERT_EQ(ioctl(SIOCGIFHWADDR, "eth0:3", &ifr), 0);
	EXPECT_EQ(memcmp(ifr.ifr_hwaddr.sa_data, mac, 6), 0);
	EXPECT_STREQ(ifr.ifr_name, "eth0:3");

	// Hardware broadcast: only with the device's own type.
	const u8 bc[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe};
	memcpy(ifr.ifr_hwaddr.sa_data, bc, 6);
	// Any family other than the device's type 1 will do. The old broadcast address must still be
	// in place after the refusal.
	ifr.ifr_hwaddr.sa_family = 772;
	EXPECT_EQ(ioctl(SIOCSIFHWBROADCAST, "eth0", &ifr), -EINVAL);
	EXPECT_NE(memcmp(dev->broadcast, bc, 6), 0);
	ifr.ifr_hwaddr.sa_family = 1;
	EXPECT_EQ(ioctl(SIOCSIFHWBROADCAST, "eth0", &ifr), 0);
	EXPECT_EQ(memcmp(dev->broadcast, bc, 6), 0);

	ifr.ifr_flags = IFFLAG_UP;
	ASSERT_EQ(ioctl(SIOCSIFFLAGS, "eth0", &ifr), 0);
	ASSERT_EQ(ioctl(SIOCGIFFLAGS, "eth0", &ifr), 0);
	EXPECT_TRUE(ifr.ifr_flags & IFFLAG_UP);
	ifr.ifr_flags = 0;
	ASSERT_EQ(ioctl(SIOCSIFFLAGS, "eth0", &ifr), 0);

	// MII requests go to the driver.
	EXPECT_EQ(ioctl(SIOCGMIIPHY, "eth0", &ifr), 0);
	// Only the station address and the MII request reached the driver operations; the queue
	// length, broadcast and flag requests above left no entry.
	EXPECT_EQ(calls, (std::vector<std::string>{"set_mac", "eth_ioctl " + std::to_string(SIOCGMIIPHY)}));
}

TEST_F(dev_ioctl_test, an_address_longer_than_the_record_is_refused)
{
	struct ifreq ifr = {};
	ifr.ifr_hwaddr.sa_family = 1;
	// The data part of a struct sockaddr holds 14 bytes, so 15 is the first length that does not
	// fit.
	for (u8 len : {15, 16}) {
		dev->addr_len = len;
		EXPECT_EQ(ioctl(SIOCSIFHWADDR, "eth0", &ifr), -EINVAL) << int(len);
	}
	// Teardown still has to unregister this device, so it gets its normal length back.
	dev->addr_len = 6;
	EXPECT_TRUE(calls.empty());
}

TEST_F(dev_ioctl_test, time_stamping_checks_the_values_before_the_driver)
{
	struct ifreq ifr = {};
	ifr.ifr_data = ubuf();
	// The fields are flags, transmit type and receive filter, with one bad value in each row.
	// Together with the good request {1, 3, 15} below, the rows mark the upper limits: 3 passes
	// and 4 fails for the type, 15 passes and 16 fails for the filter.
	struct {
		struct hwtstamp_user_config cfg;
		int ret;
	} bad[] = {
		{{2, 0, 0}, -EINVAL},
		{{0, 4, 0}, -ERANGE},
		{{0, -1, 0}, -ERANGE},
		{{0, 0, 16}, -ERANGE},
	};
	for (const auto &b : bad) {
		put_user_cfg(b.cfg);
		EXPECT_EQ(ioctl(SIOCSHWTSTAMP, "eth0", &ifr), b.ret) << b.cfg.flags << " " << b.cfg.tx_type;
	}
	EXPECT_TRUE(calls.empty());

	// A good request reaches the driver and the program sees what it took.
	put_user_cfg({1, 3, 15});
	ASSERT_EQ(ioctl(SIOCSHWTSTAMP, "eth0", &ifr), 0);
	// The filter went in as 15 and comes back as 1, the driver's choice, so the configuration is
	// copied out again after the driver has run.
	struct hwtstamp_user_config back = get_user_cfg();
	EXPECT_EQ(back.flags, 1);
	EXPECT_EQ(back.tx_type, 3);
	EXPECT_EQ(back.rx_filter, 1);
	ASSERT_EQ(ioctl(SIOCGHWTSTAMP, "eth0", &ifr), 0);
	back = get_user_cfg();
	EXPECT_EQ(back.tx_type, 1);
	EXPECT_EQ(back.rx_filter, 12);
	EXPECT_EQ(calls, (std::vector<std::string>{"hwtstamp_set 3", "hwtstamp_get"}));

	// An unprivileged set never reaches the driver; a get needs nothing.
	calls.clear();
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ioctl(SIOCSHWTSTAMP, "eth0", &ifr), -EPERM);
		EXPECT_EQ(ioctl(SIOCGHWTSTAMP, "eth0", &ifr), 0);
	}
	EXPECT_EQ(calls, (std::vector<std::string>{"hwtstamp_get"}));

	// A bad user pointer is a fault.
	ifr.ifr_data = ubuf(HOST_USER_SIZE);
	EXPECT_EQ(ioctl(SIOCSHWTSTAMP, "eth0", &ifr), -EFAULT);
}

TEST_F(dev_ioctl_test, name_of_an_index_and_the_interface_listing)
{
	struct ifreq ifr = {};
	ifr.ifr_ifindex = 1;
	bool need;
	struct net_device *first = __dev_get_by_index(&init_net, 1);
	// Index 1 may be unused, so this half is checked only when a device has it; the eth0 lookup
	// below always runs.
	if (first) {
		ASSERT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &ifr, nullptr, &need), 0);
		EXPECT_STREQ(ifr.ifr_name, first->name);
	}
	ifr.ifr_ifindex = dev->ifindex;
	ASSERT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &ifr, nullptr, &need), 0);
	EXPECT_STREQ(ifr.ifr_name, "eth0");
	ifr.ifr_ifindex = 99999;
	EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &ifr, nullptr, &need), -ENODEV);

	// Without a buffer only the size is written: no device has an IPv4 address.
	struct ifconf ifc = {999, {nullptr}};
	// The length starts at 999, so the 0 expected below can only come from the call.
	allow_user_access();
	memcpy((void *)HOST_USER_START, &ifc, sizeof(ifc));
	prevent_user_access();
	ASSERT_EQ(dev_ifconf(&init_net, (struct ifconf __user *)ubuf()), 0);
	allow_user_access();
	memcpy(&ifc, (void *)HOST_USER_START, sizeof(ifc));
	prevent_user_access();
	EXPECT_EQ(ifc.ifc_len, 0);
	EXPECT_EQ(ifc.ifc_buf, nullptr);
	EXPECT_EQ(dev_ifconf(&init_net, (struct ifconf __user *)ubuf(HOST_USER_SIZE)), -EFAULT);
}

} // namespace
