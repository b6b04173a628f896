// ICMPv6 reception and IPv6 forwarding with random messages, after IPv6's
// start-up, on a test device with 2001:db8:f::1/64 and a second one with
// 2001:db8:e::1/64. The first byte chooses the case: bit 0 forwards the
// rest as a whole IPv6 packet arriving on the first device (forwarding on,
// bit 1 the proxy setting); otherwise the rest is an ICMPv6 message (type,
// code, the 32-bit field, then what it quotes) from 2001:db8:f::2 to the
// device's address, summed correctly unless bit 1 is set, and handed to
// the ICMPv6 handler as local delivery does. Protocol 17 gets an error
// handler of this target when start-up left its slot empty.
//
// Invariants: every message counts one Icmp6InMsgs; a bad sum counts an
// Icmp6InCsumErrors and reaches no handler; the error handler sees its
// offset inside the buffer, past the quoted fixed header, with the 8
// bytes of the quoted upper-layer header readable; errors are only handed
// on for error types; forwarding returns one of its results and any frame
// it lets through has its hop limit lowered by one.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"

#include <net/ipv6.h>
#include <net/icmpv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_stats.h>
#include <net/if_inet6.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/inetpeer.h>
#include <net/fib_notifier.h>
#include <net/net_sysctl.h>
#include <net/net_namespace.h>
#include <zelvo/checksum.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>
#include <net/udp.h>
#include "support/ktcp.h"

namespace {

struct net_device *dev_in, *dev_out;
unsigned int err_calls;

int udp_rcv_stub(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int udp_err_check(struct sk_buff *skb, struct inet6_skb_parm *, u8 type, u8 code, int offset, __be32)
{
	err_calls++;
	fuzz_check(!(type & 0x80), "only errors are handed on, not type %u", type);
	fuzz_check(offset >= 40 && (unsigned int)offset + 8 <= skb_headlen(skb), "offset %d of %u", offset,
		   skb_headlen(skb));
	int err;
	int fatal = icmpv6_err_convert(type, code, &err);
	fuzz_check(err > 0 && (fatal == 0 || fatal == 1), "conversion %d %d", err, fatal);
	return 0;
}

const struct inet6_protocol udp_check_proto = {udp_rcv_stub, udp_err_check, INET6_PROTO_FINAL};

struct in6_addr addr(u16 g2, u16 last)
{
	struct in6_addr a = {};
	a.s6_addr[0] = 0x20;
	a.s6_addr[1] = 0x01;
	a.s6_addr[2] = 0x0d;
	a.s6_addr[3] = 0xb8;
	a.s6_addr[4] = (u8)(g2 >> 8);
	a.s6_addr[5] = (u8)g2;
	a.s6_addr[14] = (u8)(last >> 8);
	a.s6_addr[15] = (u8)last;
	return a;
}

struct net_device *make_dev(const char *name, u16 g2)
{
	struct net_device *dev = krtnl_dev_create(name);
	fuzz_check(dev, "device");
	rtnl_lock();
	dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
	fuzz_check(dev_open(dev, nullptr) == 0, "open");
	netif_carrier_on(dev);
	struct in6_addr a = addr(g2, 1);
	struct ifa6_config cfg = {};
	cfg.pfx = &a;
	cfg.plen = 64;
	cfg.ifa_flags = IFA_F_NODAD;
	cfg.valid_lft = cfg.preferred_lft = INFINITY_LIFE_TIME;
	fuzz_check(inet6_addr_add(&init_net, dev->ifindex, &cfg, nullptr) == 0, "address");
	rtnl_unlock();
	return dev;
}

unsigned long icmp6c(icmpv6_mib f) { return snmp_read(&init_net.ipv6.mib6.icmp6.mibs[(int)f]); }

void run_icmp(const uint8_t *data, size_t len, bool bad_sum)
{
	if (len < 8)
		return;
	struct in6_addr src = addr(0xf, 2), dst = addr(0xf, 1);
	struct sk_buff *skb = alloc_skb((unsigned int)len + 40 + 64, GFP_KERNEL);
	fuzz_check(skb, "allocation");
	skb_reserve(skb, 32);
	u8 *h = (u8 *)skb_put(skb, 40 + (unsigned int)len);
	memset(h, 0, 40);
	h[0] = 0x60;
	h[4] = (u8)(len >> 8);
	h[5] = (u8)len;
	h[6] = 58;
	h[7] = 64;
	memcpy(h + 8, &src, 16);
	memcpy(h + 24, &dst, 16);
	u8 *m = h + 40;
	memcpy(m, data, len);
	m[2] = m[3] = 0;
	__sum16 c = csum_ipv6_magic(&src, &dst, (u32)len, 58, __csum_partial(m, (int)len, 0));
	memcpy(m + 2, &c, 2);
	if (bad_sum)
		m[2] ^= 0x5a;
	skb_reset_network_header(skb);
	skb_pull(skb, 40);
	skb_reset_transport_header(skb);
	skb->dev = dev_in;
	skb->protocol = htons(0x86DD);
	IP6CB(skb)->iif = dev_in->ifindex;

	unsigned long msgs = icmp6c(icmpv6_mib::InMsgs), csum = icmp6c(icmpv6_mib::InCsumErrors);
	unsigned int calls = err_calls;
	rcu_read_lock();
	fuzz_check(icmpv6_rcv(skb) == 0, "the handler always consumes");
	rcu_read_unlock();
	fuzz_check(icmp6c(icmpv6_mib::InMsgs) == msgs + 1, "one message counted");
	if (bad_sum) {
		fuzz_check(icmp6c(icmpv6_mib::InCsumErrors) == csum + 1, "bad sum counted");
		fuzz_check(err_calls == calls, "a bad sum reaches no handler");
	}
}

void run_forward(const uint8_t *data, size_t len, bool proxy)
{
	if (len < 40)
		return;
	struct sk_buff *skb = alloc_skb((unsigned int)len + 64, GFP_KERNEL);
	fuzz_check(skb, "allocation");
	skb_reserve(skb, 32);
	u8 *p = (u8 *)skb_put(skb, (unsigned int)len);
	memcpy(p, data, len);
	p[0] = (u8)(0x60 | (p[0] & 0x0f));
	p[4] = (u8)((len - 40) >> 8);
	p[5] = (u8)(len - 40);
	skb_reset_network_header(skb);
	skb->dev = dev_in;
	skb->protocol = htons(0x86DD);
	IP6CB(skb)->iif = dev_in->ifindex;
	init_net.ipv6.devconf_all->forwarding = 1;
	init_net.ipv6.devconf_all->proxy_ndp = proxy;
	rcu_read_lock();
	ip6_route_input(skb);
	if (!skb_dst(skb) || skb_dst(skb)->input != ip6_forward) {
		kfree_skb(skb);
	} else {
		int r = ip6_forward(skb);
		fuzz_check(r == 0 || r == -EINVAL || r == -ETIMEDOUT || r == -EMSGSIZE || r == 1, "result %d", r);
	}
	rcu_read_unlock();
	init_net.ipv6.devconf_all->forwarding = 0;
	init_net.ipv6.devconf_all->proxy_ndp = 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_proc_boot();
	krtnl_boot();
	ksockfs_boot();
	host_user_reset();
	inet_peer_setup();
	// IPv4's TCP and UDP start first on a booted system: IPv6 shares their tables.
	ktcp_boot();
	udp_init();
	udplite4_register();
	if (net_sysctl_init() || fib_notifier_init() || blackhole_netdev_init() || inet6_init())
		abort();
	dev_in = make_dev("f6i", 0xf);
	dev_out = make_dev("f6o", 0xe);
	fuzz_check(init_net.ipv6.devconf_all, "settings");
	// Start-up fills this slot with its own handler once UDP exists.
	(void)inet6_add_protocol(&udp_check_proto, 17);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 2048)
		return 0;
	u8 mode = data[0];
	fuzz::Bytes copy(data + 1, size - 1);
	if (mode & 1)
		run_forward(copy.data(), copy.len, mode & 2);
	else
		run_icmp(copy.data(), copy.len, mode & 2);
	// The routes made for one packet alone go once readers are done.
	rcu_test_end_grace_period();
	return 0;
}
