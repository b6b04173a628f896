// IPv4 receive from the wire: frames through ip_rcv on the two-device
// fixture (10.1.0.1/24 and 10.2.0.1/24, forwarding on). The first byte
// chooses the case: bit 0 the arrival device, bits 1-2 the link-layer
// packet type, bit 3 leaves the header checksum as given (else it is made
// right over the header the ihl names, so that the option compiler and
// the routing step are reached); the rest is the frame from the IPv4
// header on.
//
// Invariants: every packet a neighbour was handed has a version-4 header
// with a right checksum and a TTL one below the input's (forwarded) or
// is an error sent back; a frame for another host moves no counter;
// InReceives counts every other frame; nothing is leaked.
#include <gtest/gtest.h>
#include "fuzz.h"
#include "support/kboot.h"
#include "support/ipv4_fixture.h"

#include <net/ip.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include "support/ktcp.h"

static struct ipv4_fixture fx;

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksock_boot();
	if (ipv4_fixture_setup(&fx))
		abort();
	// Segments for protocol 6 meet TCP's early demultiplexing, which reads
	// the namespace's TCP tables: TCP is up before any frame, as in the image.
	ktcp_boot();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 2048)
		return 0;
	u8 mode = data[0];
	std::string frame((const char *)data + 1, size - 1);
	if (!(mode & 8) && frame.size() >= 20) {
		unsigned int ihl = (u8)frame[0] & 0xF;
		if (ihl >= 5 && ihl * 4 <= frame.size()) {
			frame[10] = frame[11] = 0;
			__sum16 c = ip_fast_csum(frame.data(), ihl);
			memcpy(&frame[10], &c, 2);
		}
	}
	struct net_device *dev = (mode & 1) ? fx.b : fx.a;
	struct sk_buff *skb = ipv4_fixture_raw_frame(dev, (const u8 *)frame.data(), frame.size());
	fuzz_check(skb);
	u8 pkt_type = (mode >> 1) & 3;
	skb->pkt_type = pkt_type;
	fx.sent.clear();
	u64 before = ip_stats_read(&init_net, ip_mib::InReceives);
	rcu_read_lock();
	ip_rcv(skb, dev, nullptr, dev);
	rcu_read_unlock();
	u64 after = ip_stats_read(&init_net, ip_mib::InReceives);
	fuzz_check(after == before + (pkt_type == PKT_TYPE_OTHERHOST ? 0 : 1), "InReceives %llu -> %llu", before,
		   after);
	for (auto &s : fx.sent) {
		fuzz_check(s.bytes.size() >= 20);
		auto *iph = (const struct ipv4_header *)s.bytes.data();
		fuzz_check(iph->version == 4 && iph->ihl >= 5 && iph->ihl * 4u <= s.bytes.size());
		fuzz_check(ip_fast_csum(iph, iph->ihl) == 0, "sent header checksum");
		if (iph->protocol != 1 && frame.size() >= 20)
			fuzz_check(iph->ttl + 1 == (u8)frame[8], "ttl %u from %u", iph->ttl, (u8)frame[8]);
	}
	fx.delivered.clear();
	// Routes made for one packet alone go once readers are done with them.
	rcu_test_end_grace_period();
	return 0;
}
