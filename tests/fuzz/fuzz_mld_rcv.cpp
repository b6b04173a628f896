// Received listener queries and reports, fed to an up device as ICMPv6
// reception hands them over and then processed by the device's works:
// any length, source count, response code, robustness and interval code.
// The first byte chooses report or query, a forced first version, a hop
// limit of 2, a missing router alert and a unicast link-layer class; the
// second how many copies arrive at once (past the intake limit) and how
// far time moves on.
//
// Invariants: the intake queues end empty; the groups keep their users
// and sources; the robustness value stays in 1..7; the device record is
// referenced exactly by its groups, its pending works and nothing else;
// each group by its list and its pending work.
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/kaddrconf.h"
#include <net/mld.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/workqueue.h>

namespace {

struct net_device *dev;
unsigned int base_refs;
const char *const groups[] = {"ff05::1", "ff05::2", "ff05::3"};

struct in6_addr addr(const char *t)
{
	struct in6_addr a = kfib6_addr(t);
	return a;
}

unsigned int pending(struct inet6_dev *idev)
{
	unsigned int n = 0;
	for (struct delayed_work *w : {&idev->mc_gq_work, &idev->mc_ifc_work, &idev->mc_dad_work, &idev->mc_query_work,
				       &idev->mc_report_work})
		n += delayed_work_pending(w);
	return n;
}

void settle_works()
{
	for (int i = 0; i < 3; i++)
		flush_workqueue(mld_wq);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	kaddrconf_boot();
	if (!mld_wq)
		mld_wq = alloc_workqueue("mld", WQ_MEM_RECLAIM, 1);
	dev = alloc_netdev_mqs(0, "fzm0", NAME_USER, krtnl_dev_setup, 1, 1);
	if (!dev || !mld_wq)
		abort();
	const u8 mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x66};
	dev_addr_mod(dev, 0, mac, 6);
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
	dev->mtu = 1280;
	if (register_netdev(dev))
		abort();
	rtnl_lock();
	struct inet6_dev *idev = __in6_dev_get(dev);
	idev->cnf.addr_gen_mode = IN6_ADDR_GEN_MODE_NONE;
	if (dev_open(dev, nullptr))
		abort();
	// An EXCLUDE group without sources, one blocking two sources, and an INCLUDE group with three.
	struct in6_addr s[3] = {addr("2001:db8::1"), addr("2001:db8::2"), addr("2001:db8::3")};
	for (const char *g : groups) {
		struct in6_addr a = addr(g);
		if (__ipv6_dev_mc_inc(dev, &a, g == groups[2] ? MCAST_INCLUDE : MCAST_EXCLUDE))
			abort();
	}
	mutex_lock(&idev->mc_lock);
	struct in6_addr g2 = addr(groups[1]), g3 = addr(groups[2]);
	if (ip6_mc_add_src(idev, &g2, MCAST_EXCLUDE, 2, s, 1) || ip6_mc_add_src(idev, &g3, MCAST_INCLUDE, 3, s, 1))
		abort();
	mutex_unlock(&idev->mc_lock);
	rtnl_unlock();
	flush_workqueue(addrconf_wq);
	for (int i = 0; i < 400; i++) {
		ktest_tick(1);
		settle_works();
	}
	base_refs = refcount_read(&idev->refcnt) - pending(idev);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 opts = in.u8();
	u8 copies = (u8)(in.u8() % 40 + 1);
	size_t len;
	const uint8_t *msg = in.remaining(&len);
	if (len > 2048)
		return 0;
	struct inet6_dev *idev = __in6_dev_get(dev);
	fuzz_check(idev);
	unsigned int users[3], nsrc[3];
	for (int i = 0; i < 3; i++) {
		struct in6_addr a = addr(groups[i]);
		users[i] = (unsigned int)ipv6_dev_mc_users(idev, &a);
		nsrc[i] = 0;
		for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
			if (ipv6_addr_same(&mc->addr, &a))
				for (struct ifmcsrc6 *p = mc->sources; p; p = p->next)
					nsrc[i]++;
	}
	if (opts & 2)
		idev->mc_v1_seen = jiffies + 5000;

	for (unsigned int c = 0; c < copies; c++) {
		struct sk_buff *skb = alloc_skb(48 + (unsigned int)len + 64, GFP_KERNEL);
		fuzz_check(skb);
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put(skb, 48 + (unsigned int)len);
		memset(p, 0, 48);
		p[0] = 0x60;
		p[4] = (u8)((8 + len) >> 8);
		p[5] = (u8)(8 + len);
		p[7] = opts & 4 ? 2 : 1;
		p[8] = 0xfe;
		p[9] = 0x80;
		p[23] = 0x99;
		p[24] = 0xff;
		p[25] = 0x02;
		p[39] = 1;
		const u8 hbh[8] = {58, 0, 5, 2, 0, 0, 1, 0};
		memcpy(p + 40, hbh, 8);
		if (len)
			memcpy(p + 48, msg, len);
		skb_reset_network_header(skb);
		skb_set_transport_header(skb, 48);
		skb_pull(skb, 48);
		skb->dev = dev;
		skb->pkt_type = opts & 16 ? PKT_TYPE_HOST : PKT_TYPE_MULTICAST;
		memset(skb->cb, 0, sizeof(skb->cb));
		if (!(opts & 8))
			IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
		if (opts & 1)
			igmp6_event_report(skb);
		else
			igmp6_event_query(skb);
	}
	settle_works();
	for (unsigned int t = 0; t < (unsigned int)(opts >> 5) * 30; t++) {
		ktest_tick(1);
		settle_works();
	}

	fuzz_check(!skb_queue_len(&idev->mc_query_queue) && !skb_queue_len(&idev->mc_report_queue), "intake left");
	fuzz_check(idev->mc_qrv >= 1 && idev->mc_qrv <= 7, "qrv %u", idev->mc_qrv);
	fuzz_check(idev->mc_maxdelay >= 1);
	unsigned int tombs = 0;
	for (struct ifmcaddr6 *t = idev->mc_tomb; t; t = t->next)
		tombs++;
	fuzz_check(refcount_read(&idev->refcnt) == base_refs + pending(idev) + tombs, "record references %u, want %u",
		   refcount_read(&idev->refcnt), base_refs + pending(idev) + tombs);
	for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
		fuzz_check(refcount_read(&mc->refcnt) == 1u + delayed_work_pending(&mc->work), "group references");
	for (int i = 0; i < 3; i++) {
		struct in6_addr a = addr(groups[i]);
		fuzz_check((unsigned int)ipv6_dev_mc_users(idev, &a) == users[i], "users of %s", groups[i]);
		unsigned int n = 0;
		for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next)
			if (ipv6_addr_same(&mc->addr, &a))
				for (struct ifmcsrc6 *p = mc->sources; p; p = p->next)
					n++;
		fuzz_check(n == nsrc[i], "sources of %s", groups[i]);
	}

	// Back to a quiet device in the default version.
	rtnl_lock();
	ipv6_mc_down(idev);
	ipv6_mc_up(idev);
	idev->mc_v1_seen = 0;
	rtnl_unlock();
	for (int i = 0; i < 300; i++) {
		ktest_tick(1);
		settle_works();
	}
	return 0;
}
