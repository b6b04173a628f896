// Interface requests from the input into dev_ioctl: a request number (one
// of the known ones, or any socket-type number), the 32-byte record, the
// user memory its pointer may aim at, and whether the caller is an
// administrator; over a device "eth0" whose driver takes every forward.
//
// Invariants: the result is 0 or an error number; unknown requests give
// -ENOTTY; an unprivileged set never changes the device; a get hands the
// name back as it came (alias suffix included); the device stays
// registered under its name.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ktask.h"
#include <zelvo/netdevice.h>
#include <uapi/ethtool.h>
#include <zelvo/net_tstamp.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/kmod.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <net/net_namespace.h>
#include <uapi/if.h>
#include <uapi/sockios.h>
#include "support/kcred.h"

namespace {

struct net_device *dev;
// The two callers, made once: credentials freed per input would wait for
// grace periods that never come here.
struct cred *admin, *nobody;

int drv_ok_ifr(struct net_device *, struct ifreq *, int) { return 0; }
int drv_priv(struct net_device *, struct ifreq *, void __user *, int) { return 0; }
int drv_config(struct net_device *, struct ifmap *) { return 0; }
int drv_wan(struct net_device *, struct if_settings *) { return 0; }
int drv_ts_get(struct net_device *, struct kernel_hwtstamp_config *) { return 0; }
int drv_ts_set(struct net_device *, struct kernel_hwtstamp_config *, struct netlink_ext_ack *) { return 0; }
void drv_rx_mode(struct net_device *) {}
int drv_set_mac(struct net_device *d, void *p)
{
	dev_addr_set(d, (const u8 *)((struct sockaddr *)p)->sa_data);
	return 0;
}

const struct net_device_ops drv_ops = {
	.ndo_set_rx_mode = drv_rx_mode,
	.ndo_set_mac_address = drv_set_mac,
	.ndo_eth_ioctl = drv_ok_ifr,
	.ndo_siocbond = drv_ok_ifr,
	.ndo_siocwandev = drv_wan,
	.ndo_siocdevprivate = drv_priv,
	.ndo_set_config = drv_config,
	.ndo_hwtstamp_get = drv_ts_get,
	.ndo_hwtstamp_set = drv_ts_set,
};

void drv_setup(struct net_device *d)
{
	d->device_ops = &drv_ops;
	d->type = 1;
	d->addr_len = 6;
	d->mtu = 1500;
	d->mtu_min = 68;
	d->mtu_max = 9000;
	d->tx_queue_len = 1000;
	d->flags = IFFLAG_BROADCAST | IFFLAG_MULTICAST;
}

const unsigned int known[] = {
	SIOCGIFNAME, SIOCSIFLINK, SIOCGIFFLAGS, SIOCSIFFLAGS, SIOCGIFMETRIC, SIOCSIFMETRIC, SIOCGIFMEM,
	SIOCSIFMEM, SIOCGIFMTU, SIOCSIFMTU, SIOCSIFNAME, SIOCSIFHWADDR, SIOCGIFHWADDR, SIOCGIFSLAVE,
	SIOCSIFSLAVE, SIOCADDMULTI, SIOCDELMULTI, SIOCGIFINDEX, SIOCSIFHWBROADCAST, SIOCGIFTXQLEN,
	SIOCSIFTXQLEN, SIOCETHTOOL, SIOCGMIIPHY, SIOCGMIIREG, SIOCSMIIREG, SIOCWANDEV, SIOCGIFMAP,
	SIOCSIFMAP, SIOCBONDENSLAVE, SIOCBONDRELEASE, SIOCBONDSETHWADDR, SIOCBONDSLAVEINFOQUERY,
	SIOCBONDINFOQUERY, SIOCBONDCHANGEACTIVE, SIOCBRADDIF, SIOCBRDELIF, SIOCSHWTSTAMP, SIOCGHWTSTAMP,
	SIOCDEVPRIVATE, SIOCDEVPRIVATE_LAST,
};

bool is_known(unsigned int cmd)
{
	for (unsigned int k : known)
		if (k == cmd)
			return true;
	return cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE_LAST;
}

// The requests that hand the name back with its alias suffix.
bool restores_name(unsigned int cmd)
{
	switch (cmd) {
	case SIOCGIFHWADDR:
	case SIOCGIFFLAGS:
	case SIOCGIFMETRIC:
	case SIOCGIFMTU:
	case SIOCGIFSLAVE:
	case SIOCGIFINDEX:
	case SIOCGIFTXQLEN:
	case SIOCGIFMAP:
	case SIOCETHTOOL:
	case SIOCGMIIPHY:
	case SIOCGMIIREG:
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_process_boot();
	ktest_netdev_boot();
	host_user_reset();
	modprobe_path[0] = 0; // module requests fail at once
	admin = prepare_creds();
	nobody = prepare_creds();
	admin->cap_effective = cap(CAP_NET_ADMIN);
	nobody->cap_effective = 0;
	dev = alloc_netdev(0, "eth0", NAME_USER, drv_setup);
	if (!dev || register_netdev(dev))
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 pick = in.u8();
	u8 who = in.u8();
	unsigned int cmd = pick < 2 * std::size(known) ? known[pick % std::size(known)] : 0x8900u | in.u8();
	struct ifreq ifr;
	memset(&ifr, 0, sizeof(ifr));
	for (size_t i = 0; i < sizeof(ifr); i++)
		((u8 *)&ifr)[i] = in.u8();
	// Mostly a name the device answers to; the union's pointer into user memory or wild.
	if (who & 1)
		memcpy(ifr.ifr_name, (who & 2) ? "eth0:1\0" : "eth0\0\0\0", 7);
	// Host memory outside the simulated user range is not the caller's: such a
	// pointer is kept to the range, or to just past it, where it faults.
	ifr.ifr_data = (void __user *)((who & 4) ? HOST_USER_START + (in.u8() & 0x3f) : HOST_USER_START + HOST_USER_SIZE);
	size_t rest_len;
	const u8 *rest = in.remaining(&rest_len);
	allow_user_access();
	memset((void *)HOST_USER_START, 0, 256);
	memcpy((void *)HOST_USER_START, rest, rest_len < 256 ? rest_len : 256);
	prevent_user_access();

	char name_in[IFNAMSIZ];
	memcpy(name_in, ifr.ifr_name, IFNAMSIZ);
	name_in[IFNAMSIZ - 1] = 0;
	u32 mtu = dev->mtu, flags = dev->flags, qlen = dev->tx_queue_len;
	bool need = false;
	int ret;
	{
		const struct cred *old = override_creds((who & 8) ? admin : nobody);
		ret = dev_ioctl(&init_net, cmd, &ifr, ifr.ifr_data, &need);
		revert_creds(old);
		if (!(who & 8))
			fuzz_check(dev->mtu == mtu && dev->flags == flags && dev->tx_queue_len == qlen,
				   "unprivileged %#x changed the device", cmd);
	}
	// Setting features answers which of them could not be had, as flag bits.
	bool feature_bits = cmd == SIOCETHTOOL && ret > 0 && !(ret & ~(ETHTOOL_F_UNSUPPORTED | ETHTOOL_F_WISH));
	fuzz_check((ret <= 0 && ret >= -4095) || feature_bits, "%#x gave %d", cmd, ret);
	if (!is_known(cmd))
		fuzz_check(ret == -ENOTTY, "unknown %#x gave %d", cmd, ret);
	if (ret == 0 && restores_name(cmd))
		fuzz_check(!memcmp(ifr.ifr_name, name_in, IFNAMSIZ), "%#x changed the name", cmd);

	// Put the device back as it was for the next input.
	rtnl_lock();
	if (cmd == SIOCADDMULTI && ret == 0)
		dev_mc_del_global(dev, (const u8 *)ifr.ifr_hwaddr.sa_data);
	if (strcmp(dev->name, "eth0"))
		fuzz_check(dev_change_name(dev, "eth0") == 0, "cannot rename back");
	dev_change_flags(dev, IFFLAG_BROADCAST | IFFLAG_MULTICAST, nullptr);
	dev_set_mtu(dev, 1500);
	dev_change_tx_queue_len(dev, 1000);
	rtnl_unlock();
	fuzz_check(__dev_get_by_name(&init_net, "eth0") == dev, "eth0 lost");
	// Address entries go after a grace period: let those pass now and then.
	static unsigned int inputs;
	if (++inputs % 1024 == 0)
		rcu_barrier();
	return 0;
}
