// Prefix-information options from router advertisements, fed to the
// prefix handler of an up Ethernet-like device as they come: any length,
// flags, lifetimes and prefix length. The first input byte chooses the
// device's generation mode and whether it takes a token.
//
// Invariants: every address the device holds has a prefix length of at
// most 128, a preferred lifetime no longer than its valid one, and an
// address made from a prefix has prefix length 64; a down and up of the
// device afterwards leaves only its link-local address, and the records of
// the groups its addresses left go with the reports a second later.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kaddrconf.h"
#include <zelvo/rtnetlink.h>
#include <zelvo/workqueue.h>
#include <net/mld.h>

namespace {

struct net_device *dev;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kaddrconf_boot();
	dev = alloc_netdev_mqs(0, "fzp0", NAME_USER, krtnl_dev_setup, 1, 1);
	if (!dev)
		abort();
	const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
	dev_addr_mod(dev, 0, mac, 6);
	memcpy(dev->perm_addr, mac, 6);
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
	if (register_netdev(dev))
		abort();
	rtnl_lock();
	int err = dev_open(dev, nullptr);
	rtnl_unlock();
	if (err)
		abort();
	flush_workqueue(addrconf_wq);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	size_t len;
	const uint8_t *rest = in.remaining(&len);
	if (len > 4096)
		return 0;
	std::unique_ptr<uint8_t[]> opt(new uint8_t[len ? len : 1]);
	memcpy(opt.get(), rest, len);

	struct inet6_dev *idev = __in6_dev_get(dev);
	fuzz_check(idev);
	idev->cnf.addr_gen_mode = opts & 3;
	if (opts & 4) {
		memset(&idev->cnf.stable_secret.secret, 0x5a, 16);
		idev->cnf.stable_secret.initialized = true;
	}
	if (opts & 8)
		idev->token.s6_addr32[3] = htonl(0x1234);
	addrconf_prefix_rcv(dev, opt.get(), (int)len, opts & 16);
	flush_workqueue(addrconf_wq);

	rtnl_lock();
	struct inet6_ifaddr *ifp;
	list_for_each_entry(ifp, &idev->addr_list, if_list) {
		fuzz_check(ifp->prefix_len <= 128, "prefix length %u", ifp->prefix_len);
		fuzz_check(ifp->prefered_lft <= ifp->valid_lft, "preferred %u above valid %u", ifp->prefered_lft,
			   ifp->valid_lft);
		if (ifp->ifa_proto == IFAPROT_KERNEL_RA)
			fuzz_check(ifp->prefix_len == 64, "autoconfigured /%u", ifp->prefix_len);
	}
	// Back to the device as it came up.
	idev->cnf.addr_gen_mode = 0;
	idev->cnf.stable_secret.initialized = false;
	idev->token = in6addr_any;
	dev_close(dev);
	int err = dev_open(dev, nullptr);
	rtnl_unlock();
	fuzz_check(!err);
	flush_workqueue(addrconf_wq);
	rtnl_lock();
	int n = ipv6_count_addresses(idev);
	rtnl_unlock();
	fuzz_check(n == 1, "%d addresses after down and up", n);
	// A second passes: the multicast reports that the addresses' groups
	// left behind go out, and their records with them (with the clock
	// standing still they would pile up, one for each address ever made).
	ktest_tick(HZ);
	flush_workqueue(mld_wq ? mld_wq : system_wq);
	int left = 0;
	for (struct ifmcaddr6 *m = idev->mc_tomb; m; m = m->next)
		left++;
	fuzz_check(left <= 16, "%d records of left groups kept", left);
	return 0;
}
