// The ethtool ioctl. So far it knows the self-test command: the driver's
// tests run under RTNL and their results go back after the request.
// Beside it, the conversions between legacy 32-bit masks and link-mode
// bitmaps.
#include <zelvo/ethtool.h>
#include <zelvo/bitmap.h>
#include <zelvo/find.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/capability.h>
#include <net/net_namespace.h>
#include <uapi/if.h>

void ethtool_convert_legacy_u32_to_link_mode(unsigned long *dst, u32 legacy_u32)
{
	bitmap_zero(dst, ETH_LINK_MODE_COUNT);
	dst[0] = legacy_u32;
}

bool ethtool_convert_link_mode_to_legacy_u32(u32 *legacy_u32, const unsigned long *src)
{
	bool lossless = find_next_bit(src, ETH_LINK_MODE_COUNT, 32) >= ETH_LINK_MODE_COUNT;

	*legacy_u32 = (u32)src[0];
	return lossless;
}

static int ethtool_self_test(struct net_device *dev, char __user *useraddr)
{
	const struct ethtool_ops *ops = dev->ethtool_handlers;
	struct ethtool_test test;
	u64 *data;
	int count;
	int ret;

	if (!ops || !ops->self_test || !ops->get_sset_count)
		return -EOPNOTSUPP;
	count = ops->get_sset_count(dev, ETH_SS_TEST);
	if (count < 0)
		return count;
	if (copy_from_user(&test, useraddr, sizeof(test)))
		return -EFAULT;
	test.len = (u32)count;
	data = (u64 *)kcalloc((size_t)count ? (size_t)count : 1, sizeof(u64), GFP_USER);
	if (!data)
		return -ENOMEM;
	ops->self_test(dev, &test, data);
	ret = -EFAULT;
	if (!copy_to_user(useraddr, &test, sizeof(test)) &&
	    !copy_to_user(useraddr + sizeof(test), data, (size_t)count * sizeof(u64)))
		ret = 0;
	kfree(data);
	return ret;
}

int dev_ethtool(struct net_namespace *net, struct ifreq *ifr, void __user *useraddr)
{
	struct net_device *dev;
	u32 cmd;
	int ret;

	if (copy_from_user(&cmd, useraddr, sizeof(cmd)))
		return -EFAULT;
	rtnl_lock();
	dev = __dev_get_by_name(net, ifr->ifr_name);
	if (!dev) {
		ret = -ENODEV;
	} else if (cmd != ETHTOOL_TEST) {
		ret = -EOPNOTSUPP;
	} else if (!ns_capable(net->owner_user_ns, CAP_NET_ADMIN)) {
		ret = -EPERM;
	} else {
		ret = ethtool_self_test(dev, (char __user *)useraddr);
	}
	rtnl_unlock();
	return ret;
}
