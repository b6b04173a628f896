/*
 * The ICMP road for host tests: the IPv4 fixture's two devices ("ipva"
 * 10.1.0.1/24 with the peer 10.1.0.9, "ipvb" 10.2.0.1/24 with 10.2.0.9),
 * the family's sockets, the ICMP handler and its control socket started
 * as in the image, and datagrams built byte by byte. Include after the
 * system headers.
 */
#pragma once

#include <string>
#include <vector>
#include <cstring>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ksockfamily.h"
#include "support/ipv4_fixture.h"
#include <net/ip.h>
#include <net/icmp.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <zelvo/checksum.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/net.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <arch/uaccess.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

namespace icmpt {

constexpr __be32 A_ADDR = ipv4_fx_addr(10, 1, 0, 1), A_PEER = ipv4_fx_addr(10, 1, 0, 9);
constexpr __be32 A_BCAST = ipv4_fx_addr(10, 1, 0, 255);
constexpr __be32 B_ADDR = ipv4_fx_addr(10, 2, 0, 1), B_PEER = ipv4_fx_addr(10, 2, 0, 9);

/* An IPv4 datagram: header (checksummed) and the payload as given. */
struct dgram {
	__be32 saddr = A_PEER;
	__be32 daddr = A_ADDR;
	u8 protocol = IPPROTO_UDP;
	u8 tos = 0;
	u16 frag_off = 0;
	u8 ttl = 64;
	std::string payload;
};

inline std::string build(const dgram &d)
{
	std::string b(20, '\0');
	auto *iph = (struct ipv4_header *)b.data();
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = d.tos;
	iph->tot_len = htons((u16)(20 + d.payload.size()));
	iph->frag_off = htons(d.frag_off);
	iph->ttl = d.ttl;
	iph->protocol = d.protocol;
	iph->saddr = d.saddr;
	iph->daddr = d.daddr;
	iph->check = ip_fast_csum(iph, 5);
	return b + d.payload;
}

/* An ICMP message: header with the 32-bit rest, then data; summed unless told. */
inline std::string icmp_msg(u8 type, u8 code, u32 rest, const std::string &data, bool good_sum = true)
{
	std::string m(8, '\0');
	m[0] = (char)type;
	m[1] = (char)code;
	put_unaligned_be32(rest, m.data() + 4);
	m += data;
	__sum16 c = csum_fold(__csum_partial(m.data(), (int)m.size(), 0));
	memcpy(m.data() + 2, &c, 2);
	if (!good_sum)
		m[2] ^= 0x55;
	return m;
}

inline bool icmp_sum_ok(const std::string &m) { return csum_fold(__csum_partial(m.data(), (int)m.size(), 0)) == 0; }

inline const struct ipv4_header *hdr_of(const std::string &b) { return (const struct ipv4_header *)b.data(); }

struct icmp_road : ::testing::Test {
	ipv4_fixture fx;
	std::vector<struct socket *> socks;

	void SetUp() override
	{
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		static bool started;
		if (!started) {
			started = true;
			ksockfs_boot();
			ASSERT_EQ(inet_family_register(), 0);
			inet_icmp_protocol_setup();
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_icmp_setup();
			inet_pernet_setup();
		}
		// Most tests watch single messages: nothing limited, every peer known.
		init_net.ipv4.inet.sysctl_icmp_ratemask = 0;
		init_net.ipv4.inet.sysctl_icmp_echo_ignore_broadcasts = 1;
		init_net.ipv4.inet.sysctl_icmp_echo_enable_probe = 0;
		init_net.ipv4.inet.sysctl_icmp_ignore_bogus_error_responses = 1;
		init_net.ipv4.inet.sysctl_icmp_errors_use_inbound_ifaddr = 0;
		init_net.ipv4.inet.sysctl_ip_no_pmtu_disc = 0;
		fx.sent.clear();
		host_user_reset();
	}
	void TearDown() override
	{
		for (struct socket *s : socks)
			sock_release(s);
		socks.clear();
		rcu_test_end_grace_period();
		init_net.ipv4.inet.sysctl_icmp_ratemask = 0x1818;
		ipv4_fixture_teardown(&fx);
	}

	static unsigned long icmp_c(icmp_mib f) { return init_net.ipv4.mib.icmp[(int)f]; }
	static unsigned long in_type(u8 t) { return init_net.ipv4.mib.icmpmsg[t]; }
	static unsigned long out_type(u8 t) { return init_net.ipv4.mib.icmpmsg[256 + t]; }

	/* A datagram as the device hands it over, received through the IP layer. */
	int rcv(const std::string &bytes, struct net_device *dev = nullptr, u8 pkt_type = 0)
	{
		struct sk_buff *skb = ipv4_fixture_raw_frame(dev ? dev : fx.a, (const u8 *)bytes.data(), bytes.size());
		EXPECT_TRUE(skb);
		if (!skb)
			return -1;
		skb->pkt_type = pkt_type;
		local_bh_disable();
		rcu_read_lock();
		int ret = ip_rcv(skb, skb->dev, nullptr, skb->dev);
		rcu_read_unlock();
		local_bh_enable();
		return ret;
	}
	int rcv(const dgram &d, struct net_device *dev = nullptr, u8 pkt_type = 0) { return rcv(build(d), dev, pkt_type); }

	/* The ICMP part of the only message sent, or "" when not exactly one went out. */
	std::string only_icmp_sent()
	{
		if (fx.sent.size() != 1)
			return "";
		const std::string &b = fx.sent[0].bytes;
		return b.substr(hdr_of(b)->ihl * 4u);
	}

	struct socket *sock(int type, int protocol)
	{
		struct socket *s = nullptr;
		int rc = __sock_create(&init_net, AF_INET, type, protocol, &s, 1);
		EXPECT_EQ(rc, 0);
		if (rc)
			return nullptr;
		socks.push_back(s);
		return s;
	}
	static int send_to(struct socket *s, const std::string &data, __be32 daddr, u16 port = 0, unsigned int flags = 0)
	{
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = daddr;
		struct msghdr msg = {};
		if (daddr) {
			msg.msg_name = &sin;
			msg.msg_namelen = sizeof(sin);
		}
		msg.msg_flags = flags;
		struct kvec v = {(void *)data.data(), data.size()};
		return kernel_sendmsg(s, &msg, &v, 1, data.size());
	}
	/* A socket option set from (simulated) user memory. */
	static int setopt(struct socket *s, int level, int name, const void *val, unsigned int len)
	{
		allow_user_access();
		memcpy((void *)HOST_USER_START, val, len);
		prevent_user_access();
		return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, len);
	}
	static int setopt_int(struct socket *s, int level, int name, int v) { return setopt(s, level, name, &v, sizeof(v)); }
	/* One datagram read without waiting (bytes, or the error as a string "-n"); from gets the source. */
	static std::string recv_one(struct socket *s, struct sockaddr_in *from = nullptr, unsigned int flags = 0)
	{
		char buf[2048];
		struct sockaddr_in sin = {};
		struct msghdr msg = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		struct kvec v = {buf, sizeof(buf)};
		int rc = kernel_recvmsg(s, &msg, &v, 1, sizeof(buf), flags | MSG_DONTWAIT);
		if (from)
			*from = sin;
		if (rc < 0)
			return std::to_string(rc);
		return std::string(buf, (size_t)rc);
	}
};

} // namespace icmpt
