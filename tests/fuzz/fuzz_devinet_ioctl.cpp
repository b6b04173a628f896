// Interface-address requests from the input into devinet_ioctl: one of
// the address gets and sets or SIOCSIFFLAGS, the 32-byte record with a
// name the devices answer to ("eth0", "eth0:1", "ptp0") or the input's
// own, over a broadcast device and a point-to-point one.
//
// Invariants: the result is 0 or an error these requests give; no
// address of class D or a non-contiguous mask ever lands on a device;
// every address on a device is in the namespace hash; after the addresses
// are removed again nothing is leaked.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include <net/in_device.h>
#include <net/net_sysctl.h>
#include <zelvo/kmod.h>
#include <zelvo/rtnetlink.h>
#include <uapi/sockios.h>
#include <uapi/in.h>

namespace {

struct net_device *bc, *ptp;
const unsigned int cmds[] = {SIOCGIFADDR,    SIOCSIFADDR,    SIOCGIFDSTADDR, SIOCSIFDSTADDR, SIOCGIFBRDADDR,
			     SIOCSIFBRDADDR, SIOCGIFNETMASK, SIOCSIFNETMASK, SIOCSIFFLAGS};

bool known_error(int e)
{
	switch (e) {
	case 0:
	case -EINVAL:
	case -ENODEV:
	case -EADDRNOTAVAIL:
	case -EEXIST:
	case -ENOBUFS:
	case -EPERM:
		return true;
	default:
		return false;
	}
}

void check_and_clear(struct net_device *dev)
{
	struct in_device *in_dev = __in_dev_get_rtnl(dev);
	struct in_ifaddr *ifa;

	in_dev_for_each_ifa_rtnl(ifa, in_dev) {
		fuzz_check(!ipv4_is_multicast(ifa->ifa_local), "a class D address on %s", dev->name);
		u32 m = ntohl(ifa->ifa_mask);
		fuzz_check((~m & (~m + 1)) == 0, "mask %08x", m);
		rcu_read_lock();
		bool hashed = inet_lookup_ifaddr_rcu(&init_net, ifa->ifa_local) != nullptr;
		rcu_read_unlock();
		fuzz_check(hashed, "an address missing from the hash");
	}
	while (in_dev->ifa_list)
		__inet_del_ifa(in_dev, &in_dev->ifa_list, 1, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	host_user_reset();
	modprobe_path[0] = 0;
	if (net_sysctl_init())
		abort();
	devinet_init();
	bc = krtnl_dev_create("eth0");
	ptp = krtnl_dev_create("ptp0");
	if (!bc || !ptp)
		abort();
	bc->flags |= IFFLAG_BROADCAST;
	ptp->flags |= IFFLAG_POINTOPOINT;
	// What the first request and flush set up once is not a leak of any input.
	{
		struct ifreq ifr = {};
		memcpy(ifr.ifr_name, "lo", 3);
		devinet_ioctl(&init_net, SIOCGIFADDR, &ifr);
	}
	flush_workqueue(system_power_efficient_wq);
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	fuzz::NoLeaks no_leaks;
	// A few requests in a row, so that sets meet the addresses earlier ones made.
	for (int n = 0; n < 4 && in.n; n++) {
		u8 pick = in.u8();
		u8 who = in.u8();
		unsigned int cmd = cmds[pick % std::size(cmds)];
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		for (size_t i = 0; i < sizeof(ifr); i++)
			((u8 *)&ifr)[i] = in.u8();
		static const char *names[] = {"eth0", "eth0:1", "ptp0"};
		if ((who & 3) != 3)
			memcpy(ifr.ifr_name, names[who & 3], strlen(names[who & 3]) + 1);
		if (who & 4)
			((struct sockaddr_in *)&ifr.ifr_addr)->sin_family = 2;
		ifr.ifr_name[IFNAMSIZ - 1] = 0;
		if (cmd == SIOCSIFFLAGS && !strchr(ifr.ifr_name, ':'))
			ifr.ifr_flags &= ~IFFLAG_UP; // device flags are the device core's own target
		int err = devinet_ioctl(&init_net, cmd, &ifr);
		fuzz_check(known_error(err), "request %#x: %d", cmd, err);
	}
	rtnl_lock();
	check_and_clear(bc);
	check_and_clear(ptp);
	rtnl_unlock();
	flush_workqueue(system_power_efficient_wq);
	rcu_test_end_grace_period();
	return 0;
}
