// Test image: interface requests and the board's Ethernet description on
// the running system. /bin/ioctl_probe asks lo's index, flags, MTU and
// hardware address on an AF_UNIX socket, switches it up and names index 1;
// then the Ethernet node the test adds to the board tree gives its station
// address (recorded back as "mac-address") and PHY mode; then the generic
// self-tests run on lo, whose transmit loops every test packet back.
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/of.h>
#include <zelvo/of_net.h>
#include <zelvo/netdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/selftests.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(ioctl_probe);

static bool board_ethernet(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-ethernet");
	phy_interface_t mode;
	u8 mac[6];
	int len = 0;

	if (!np) {
		pr_info("test ioctl: no Ethernet node\n");
		return false;
	}
	int err = of_get_mac_address(np, mac);
	pr_info("test ioctl: %s address %d %pM\n", np->full_name, err, mac);
	const u8 *rec = (const u8 *)of_get_property(np, "mac-address", &len);
	bool recorded = rec && len == 6 && !memcmp(rec, mac, 6);
	pr_info("test ioctl: mac-address %s\n", recorded ? "recorded" : "missing");
	int merr = of_get_phy_mode(np, &mode);
	pr_info("test ioctl: phy-mode %d %d \"%s\"\n", merr, mode, phy_modes(mode));
	of_node_put(np);
	return !err && recorded && !merr && mode == PHY_INTERFACE_MODE_RGMII_ID;
}

static bool lo_selftests(void)
{
	u64 results[7];
	struct ethtool_test test = {ETHTOOL_TEST, ETH_TEST_FL_OFFLINE, 0, 7};

	rtnl_lock();
	struct net_device *lo = __dev_get_by_name(&init_net, "lo");
	if (lo)
		net_selftest(lo, &test, results);
	rtnl_unlock();
	if (!lo)
		return false;
	pr_info("test ioctl: selftest lo %lld %lld %lld %lld %lld %lld %lld flags %u\n", (s64)results[0],
		(s64)results[1], (s64)results[2], (s64)results[3], (s64)results[4], (s64)results[5], (s64)results[6],
		test.flags);
	return test.flags == ETH_TEST_FL_OFFLINE;
}

static int ioctl_run(void)
{
	static const char *const argv[] = {"/bin/ioctl_probe", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"ioctl_probe", IMAGE_USER_PROG_BYTES(ioctl_probe), argv, envp};
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(&prog, &pid, &status);
	bool ok = !err && status == 0;

	pr_info("test ioctl: ioctl_probe %d, status %d\n", err, status);
	ok = board_ethernet() && ok;
	ok = lo_selftests() && ok;
	pr_info("test ioctl: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int ioctl_tests(void)
{
	image_run_in_thread("ioctl-test", ioctl_run);
	return 0;
}
late_initcall(ioctl_tests);
