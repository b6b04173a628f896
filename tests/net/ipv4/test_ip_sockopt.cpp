// IP-level socket options on UDP sockets, the IP control messages of a
// send, and the error queue of local and ICMP errors.
#include <vector>

#include "support/kfib.h"
#include "support/kcred.h"
#include "support/ksockfamily.h"
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/nf_sockopt.h>
#include <zelvo/igmp.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/unaligned.h>
#include <arch/uaccess.h>
#include <uapi/in.h>
#include <uapi/errqueue.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>

// Exercises the IP socket options, the control messages of a send and the error queue on UDP
// sockets. Option tests copy values into simulated user memory at HOST_USER_START and call the
// socket's own setsockopt and getsockopt; cmsgbuf feeds ip_cmsg_send, and read_error drains what
// ip_local_error and ip_icmp_error queue. That user memory is one shared area, overwritten by the
// next call and open to the test only between allow_user_access and prevent_user_access.
// Structures are checked as raw big-endian bytes, so the layouts assume a big-endian host.
int sysctl_ipv4_init(void);

namespace {

struct ip_sockopt : kfib_env {
	// Sockets made by udp(); TearDown releases them, so tests must not.
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		ksockfs_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
			ASSERT_EQ(sysctl_ipv4_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		host_user_reset();
		// The base fixture leaves SetUp with the RTNL lock held. The tests run without it, and
		// TearDown takes it back before the base teardown, which expects it.
		rtnl_unlock();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		// Lets work that the releases deferred through RCU finish before the base fixture goes.
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
	struct socket *udp()
	{
		struct socket *s = nullptr;
		EXPECT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &s, 1), 0);
		socks.push_back(s);
		return s;
	}
};

// Values and lengths pass through the simulated user memory.
int setraw(struct socket *s, int level, int name, const void *val, unsigned int len)
{
	allow_user_access();
	memcpy((void *)HOST_USER_START, val, len);
	// User access is closed again before the call, so the code under test has to open it for
	// itself.
	prevent_user_access();
	return s->ops->setsockopt(s, level, name, (void *)HOST_USER_START, len);
}

// Below 4 bytes the value travels in the first byte: 200 with len 1 is sent as 0xC8, and len 0
// sends nothing usable. A len above 4 is sent as 4, the size of buf.
int setint(struct socket *s, int name, int val, unsigned int len = sizeof(int))
{
	u8 buf[4];
	if (len < 4)
		buf[0] = (u8)val;
	else
		memcpy(buf, &val, 4);
	return setraw(s, 0, name, buf, len < 4 ? len : 4);
}

// The answer as an int (a one-byte answer in the low byte) and its length.
int getint(struct socket *s, int level, int name, int *val, int *len)
{
	allow_user_access();
	// The length goes in and comes back through its own word at offset 64, clear of the value at
	// offset 0.
	memcpy((char *)HOST_USER_START + 64, len, sizeof(*len));
	// Cleared so that a call that writes nothing reads back as 0, not as the value of an earlier
	// call.
	memset((void *)HOST_USER_START, 0, 8);
	prevent_user_access();
	int err = s->ops->getsockopt(s, level, name, (char __user *)HOST_USER_START,
				     (int __user *)((char *)HOST_USER_START + 64));
	allow_user_access();
	memcpy(len, (char *)HOST_USER_START + 64, sizeof(*len));
	*val = 0;
	// A one-byte answer lies in the first byte, which in a big-endian int would be the high one,
	// so it is read separately. Lengths of 2 or 3, or a negative one, leave *val at 0.
	if (*len == 1)
		*val = *(u8 *)HOST_USER_START;
	else if (*len >= 4)
		memcpy(val, (void *)HOST_USER_START, 4);
	prevent_user_access();
	return err;
}

TEST_F(ip_sockopt, integer_options_table)
{
	struct socket *s = udp();
	// The rows share one socket and run in order, so a row can rest on those before it: TTL -1
	// undoes the 9. A port range holds the upper bound in its high half and the lower in its low
	// half, so 30000 over 40000 is refused, while 40000 alone sets just the lower bound. Flags
	// read back as 0 or 1, whatever was stored: 7 gives 1.
	struct {
		int name;
		int value;
		unsigned int len;
		int err;
		int readback; // -2: not read back
	} cases[] = {
		{IP_TTL, 0, 1, -EINVAL, -2},
		{IP_TTL, 0, 0, -EINVAL, -2},
		{IP_TTL, 256, 4, -EINVAL, -2},
		{IP_TTL, 9, 4, 0, 9},
		{IP_TTL, -1, 4, 0, 64}, // the namespace's default again
		{IP_TTL, 200, 1, 0, 200},
		{IP_TTL, 1, 4, 0, 1},
		{IP_TTL, 255, 4, 0, 255},
		{IP_MULTICAST_TTL, -1, 4, 0, 1},
		{IP_MULTICAST_TTL, 256, 4, -EINVAL, -2},
		{IP_MULTICAST_TTL, 255, 4, 0, 255},
		{IP_MULTICAST_TTL, 5, 4, 0, 5},
		{IP_MINTTL, 300, 4, -EINVAL, -2},
		{IP_MINTTL, 256, 4, -EINVAL, -2},
		{IP_MINTTL, 255, 4, 0, 255},
		{IP_MINTTL, 0, 1, 0, 0},
		{IP_MTU_DISCOVER, 6, 4, -EINVAL, -2},
		{IP_MTU_DISCOVER, IP_PMTUDISC_OMIT, 4, 0, IP_PMTUDISC_OMIT},
		{IP_MTU_DISCOVER, IP_PMTUDISC_DONT, 4, 0, IP_PMTUDISC_DONT},
		{IP_MTU_DISCOVER, IP_PMTUDISC_DO, 4, 0, IP_PMTUDISC_DO},
		{IP_RECVERR_RFC4884, 2, 4, -EINVAL, -2},
		{IP_MULTICAST_ALL, 2, 4, -EINVAL, -2},
		{IP_MULTICAST_LOOP, 1, 0, -EINVAL, -2},
		{IP_MULTICAST_LOOP, 0, 1, 0, 0},
		{IP_MULTICAST_ALL, 0, 1, 0, 0},
		{IP_PKTINFO, 7, 4, 0, 1},
		{IP_RECVTTL, 1, 2, 0, 1},
		{IP_HDRINCL, 1, 4, -ENOPROTOOPT, -2}, // raw sockets only
		{IP_NODEFRAG, 1, 4, -ENOPROTOOPT, -2},
		{IP_LOCAL_PORT_RANGE, 30000 << 16 | 40000, 4, -EINVAL, -2},
		{IP_LOCAL_PORT_RANGE, 40000, 4, 0, 40000},
		{IP_LOCAL_PORT_RANGE, 40000, 2, -EINVAL, -2},
		{IP_UNICAST_IF, 999, 4, -EADDRNOTAVAIL, -2},
		{IP_ROUTER_ALERT, 1, 4, -EINVAL, -2}, // raw sockets only
		{IP_IPSEC_POLICY, 0, 4, -EINVAL, -2}, // data no key manager compiles
		{IP_ADD_MEMBERSHIP, 0, 8, -EINVAL, -2}, // group 0.0.0.0 is no multicast group
		{IP_ADD_MEMBERSHIP, 0, 7, -EINVAL, -2},
		{90, 0, 4, -ENOPROTOOPT, -2}, // no netfilter option registered
	};
	for (auto &c : cases) {
		EXPECT_EQ(setint(s, c.name, c.value, c.len), c.err) << c.name << "=" << c.value << "/" << c.len;
		if (c.readback == -2)
			continue;
		// len is both input and output of getint, so it is set to 4 afresh for each row.
		int val, len = 4;
		EXPECT_EQ(getint(s, 0, c.name, &val, &len), 0) << c.name;
		EXPECT_EQ(val, c.readback) << c.name;
	}
	// A refused value leaves the stored one.
	EXPECT_EQ(inet_sk(s->sk)->mc_ttl, 5);
	// The last accepted row for this option was DO; the refused 6 came before it.
	EXPECT_EQ(inet_sk(s->sk)->pmtudisc, IP_PMTUDISC_DO);
}

// A netfilter range over 60..230 answers 77 for every option it is handed.
int nf_set_77(struct sock *, int, struct ukptr, unsigned int) { return 77; }
// Writes neither buffer nor length, so the return value alone shows that the handler was reached.
int nf_get_77(struct sock *, int, void __user *, int *) { return 77; }

TEST_F(ip_sockopt, unknown_options_go_to_netfilter_but_not_the_router_or_ipsec)
{
	struct socket *s = udp();
	// Registration links this stack object into a global list, so it must be unregistered before
	// the test returns. The checks in between are EXPECTs for that reason: an ASSERT would leave
	// early.
	struct nf_sockopt_ops ops = {};
	ops.pf = AF_INET;
	ops.set_optmin = ops.get_optmin = 60;
	ops.set_optmax = ops.get_optmax = 230;
	ops.set = nf_set_77;
	ops.get = nf_get_77;
	ASSERT_EQ(nf_register_sockopt(&ops), 0);
	// The same option gives -ENOPROTOOPT when nothing is registered.
	EXPECT_EQ(setint(s, 90, 1), 77);
	EXPECT_EQ(setint(s, IP_MROUTE_OPT_FIRST, 1), -EOPNOTSUPP) << "the multicast router's, for raw IGMP sockets only";
	EXPECT_EQ(setint(s, IP_MROUTE_OPT_LAST, 1), -EOPNOTSUPP);
	int val, len = 4;
	EXPECT_EQ(getint(s, 0, 90, &val, &len), 77);
	EXPECT_EQ(getint(s, 0, IP_MROUTE_OPT_FIRST, &val, &len), -EOPNOTSUPP);
	nf_unregister_sockopt(&ops);
}

TEST_F(ip_sockopt, get_rules)
{
	struct socket *s = udp();
	// Room for one byte: the value 77 fits in it, so a single byte comes back instead of an int.
	int val, len = 1;

	ASSERT_EQ(setint(s, IP_TTL, 77), 0);
	EXPECT_EQ(getint(s, 0, IP_TTL, &val, &len), 0);
	EXPECT_EQ(len, 1) << "one byte into a short buffer";
	EXPECT_EQ(val, 77);
	// The previous call left 1 here.
	len = 4;
	EXPECT_EQ(getint(s, 0, IP_PROTOCOL, &val, &len), 0);
	EXPECT_EQ(val, IPPROTO_UDP);
	EXPECT_EQ(getint(s, 0, IP_MTU, &val, &len), -ENOTCONN) << "no route yet";
	len = -1;
	EXPECT_EQ(getint(s, 0, IP_TTL, &val, &len), -EINVAL);
	len = 4;
	EXPECT_EQ(getint(s, 5, IP_TTL, &val, &len), -EOPNOTSUPP);
	EXPECT_EQ(setint(s, IP_TTL, 7), 0);
	int v = 7;
	EXPECT_EQ(setraw(s, 5, IP_TTL, &v, 4), -ENOPROTOOPT) << "level 5 goes nowhere";
}

TEST_F(ip_sockopt, tos_keeps_stream_ecn_bits)
{
	struct socket *s = udp();
	struct sock *sk = s->sk;

	ASSERT_EQ(setint(s, IP_TOS, 0xFF), 0);
	EXPECT_EQ(inet_sk(sk)->tos, 0xFF) << "a datagram socket stores all eight bits";
	EXPECT_EQ(sk->sk_priority, rt_tos2priority(0xFF));
	inet_sk(sk)->tos = 0x01;
	// The socket only poses as a stream to reach the branch that keeps the ECN bits; its real type
	// is put back at once, before the check.
	sk->sk_type = SOCK_STREAM;
	__ip_sock_set_tos(sk, 0xFF);
	sk->sk_type = SOCK_DGRAM;
	// 0xFF without its two low bits is 0xFC, and the old 0x01 is added to it.
	EXPECT_EQ(inet_sk(sk)->tos, 0xFD) << "0xFC plus the old ECN bits";
}

TEST_F(ip_sockopt, transparent_needs_capability)
{
	struct socket *s = udp();
	{
		// The credentials last until the end of the block, so the two cases do not mix.
		as_user u(1000, 1000, 0);
		EXPECT_EQ(setint(s, IP_TRANSPARENT, 1), -EPERM);
		EXPECT_EQ(setint(s, IP_TRANSPARENT, 0), 0) << "turning it off needs nothing";
	}
	{
		as_user u(1000, 1000, cap(CAP_NET_RAW));
		EXPECT_EQ(setint(s, IP_TRANSPARENT, 1), 0);
	}
	EXPECT_TRUE(inet_test_bit(INET_FLAGS_TRANSPARENT, s->sk));
}

TEST_F(ip_sockopt, options_set_read_and_removed)
{
	struct socket *s = udp();
	// The header length field allows 60 bytes at most, which leaves 40 for options, so 41 is one
	// too many.
	u8 big[41] = {};
	EXPECT_EQ(setraw(s, 0, IP_OPTIONS, big, sizeof(big)), -EINVAL);
	// 40 bytes, the most there is room for: record route with nine addresses, then the end.
	u8 full[40] = {7, 39, 4};
	ASSERT_EQ(setraw(s, 0, IP_OPTIONS, full, sizeof(full)), 0);

	// Record route with room for one address, padded to a word.
	u8 rr[8] = {7, 7, 4, 0, 0, 0, 0, 1};
	ASSERT_EQ(setraw(s, 0, IP_OPTIONS, rr, sizeof(rr)), 0);
	allow_user_access();
	// Room for the longest option list; the call replaces it with the true length, 8.
	int len = 40;
	memcpy((char *)HOST_USER_START + 64, &len, 4);
	prevent_user_access();
	ASSERT_EQ(s->ops->getsockopt(s, 0, IP_OPTIONS, (char __user *)HOST_USER_START,
				     (int __user *)((char *)HOST_USER_START + 64)),
		  0);
	allow_user_access();
	memcpy(&len, (char *)HOST_USER_START + 64, 4);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(((u8 *)HOST_USER_START)[0], 7);
	EXPECT_EQ(((u8 *)HOST_USER_START)[2], 4) << "the pointer as the user gave it";
	prevent_user_access();

	// A length of 0 removes the options, whatever the pointer.
	ASSERT_EQ(setraw(s, 0, IP_OPTIONS, rr, 0), 0);
	int val;
	len = 40;
	EXPECT_EQ(getint(s, 0, IP_OPTIONS, &val, &len), 0);
	EXPECT_EQ(len, 0) << "no options left";
}

// A control buffer of messages {level, type, data}, each padded to a word.
struct cmsgbuf {
	std::vector<u8> b;
	// Appends one message and returns the buffer, so calls can be chained.
	cmsgbuf &add(int level, int type, std::vector<u8> data)
	{
		size_t at = b.size();
		// The stored length leaves out the padding, while the buffer grows by the padded size: one
		// byte of data gives length 13 in 16 bytes.
		u32 len = (u32)(sizeof(struct cmsghdr) + data.size());
		b.resize(at + CMSG_ALIGN(len));
		put_unaligned_be32(len, &b[at]);
		put_unaligned_be32((u32)level, &b[at + 4]);
		put_unaligned_be32((u32)type, &b[at + 8]);
		// After a bare header there is no byte at + 12, so the element must not be touched.
		if (!data.empty())
			memcpy(&b[at + 12], data.data(), data.size());
		return *this;
	}
	cmsgbuf &add32(int level, int type, u32 v)
	{
		std::vector<u8> d(4);
		put_unaligned_be32(v, d.data());
		return add(level, type, d);
	}
	// Resets ipc from the socket first, so nothing of an earlier send shows in the result.
	int send(struct sock *sk, struct ipcm_params *ipc, bool v6 = false)
	{
		struct msghdr msg = {};
		msg.msg_control = b.data();
		msg.msg_controllen = (unsigned int)b.size();
		ipcm_init_sk(ipc, sk);
		return ip_cmsg_send(sk, &msg, ipc, v6);
	}
};

TEST_F(ip_sockopt, send_control_messages)
{
	struct sock *sk = udp()->sk;
	struct ipcm_params ipc;

	// Interface index, then the source address to use, then the header's destination, which stays
	// 0 here.
	std::vector<u8> pktinfo(12);
	put_unaligned_be32(3, &pktinfo[0]);
	pktinfo[4] = 10, pktinfo[5] = 1, pktinfo[6] = 0, pktinfo[7] = 5;
	// Three messages of 16, 24 and 16 bytes in one buffer; the TOS comes as a single byte, a form
	// accepted for TOS but refused for TTL below.
	ASSERT_EQ(cmsgbuf().add32(0, IP_TTL, 7).add(0, IP_PKTINFO, pktinfo).add(0, IP_TOS, {0x10}).send(sk, &ipc), 0);
	EXPECT_EQ(ipc.ttl, 7);
	EXPECT_EQ(ipc.oif, 3);
	EXPECT_EQ(ipc.addr, kfib_addr(10, 1, 0, 5));
	EXPECT_EQ(ipc.tos, 0x10);
	EXPECT_EQ(ipc.priority, rt_tos2priority(0x10));

	struct {
		const char *what;
		cmsgbuf buf;
		int err;
	} cases[] = {
		{"TTL 0", cmsgbuf().add32(0, IP_TTL, 0), -EINVAL},
		{"TTL 256", cmsgbuf().add32(0, IP_TTL, 256), -EINVAL},
		{"TTL 1", cmsgbuf().add32(0, IP_TTL, 1), 0},
		{"TTL 255", cmsgbuf().add32(0, IP_TTL, 255), 0},
		{"TOS 255 in four bytes", cmsgbuf().add32(0, IP_TOS, 255), 0},
		{"TOS 256", cmsgbuf().add32(0, IP_TOS, 256), -EINVAL},
		{"protocol 1", cmsgbuf().add32(0, IP_PROTOCOL, 1), 0},
		{"protocol 255", cmsgbuf().add32(0, IP_PROTOCOL, 255), 0},
		{"protocol 256", cmsgbuf().add32(0, IP_PROTOCOL, 256), -EINVAL},
		// A bare header is a message: read (and refused) at IP's level, skipped at another.
		{"TTL header without data", cmsgbuf().add(0, IP_TTL, {}), -EINVAL},
		{"bare header of another level", cmsgbuf().add(17, 99, {}), 0},
		{"TTL in one byte", cmsgbuf().add(0, IP_TTL, {7}), -EINVAL},
		{"packet info of 11 bytes", cmsgbuf().add(0, IP_PKTINFO, std::vector<u8>(11)), -EINVAL},
		{"TOS in two bytes", cmsgbuf().add(0, IP_TOS, {1, 2}), -EINVAL},
		{"protocol 0", cmsgbuf().add32(0, IP_PROTOCOL, 0), -EINVAL},
		{"unknown IP type", cmsgbuf().add32(0, 99, 0), -EINVAL},
		{"other level skipped", cmsgbuf().add32(17, 99, 0), 0},
		{"IPv6 info not allowed: skipped", cmsgbuf().add(41, 50, std::vector<u8>(20)), 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.buf.send(sk, &ipc), c.err) << c.what;

	// IPv6 packet info counts only with an IPv4-mapped address.
	std::vector<u8> v6(20);
	EXPECT_EQ(cmsgbuf().add(41, 50, v6).send(sk, &ipc, true), -EINVAL);
	v6[10] = v6[11] = 0xff, v6[12] = 10, v6[15] = 9, v6[19] = 2;
	EXPECT_EQ(cmsgbuf().add(41, 50, v6).send(sk, &ipc, true), 0);
	EXPECT_EQ(ipc.addr, kfib_addr(10, 0, 0, 9));
	EXPECT_EQ(ipc.oif, 2);

	// A header whose length runs past the buffer.
	cmsgbuf bad = cmsgbuf().add32(0, IP_TTL, 7);
	// The first length now claims 40 bytes in a buffer of 16.
	put_unaligned_be32(40, bad.b.data());
	EXPECT_EQ(bad.send(sk, &ipc), -EINVAL);
}

// A group or source as the protocol-independent options carry it: a 128-byte socket address.
void put_group_addr(u8 *ss, u16 family, __be32 addr)
{
	// The family is at offset 0 and the IPv4 address at 4; the port between them stays 0.
	memset(ss, 0, 128);
	memcpy(ss, &family, 2);
	memcpy(ss + 4, &addr, 4);
}

TEST_F(ip_sockopt, membership_options)
{
	struct socket *s = udp();
	const __be32 group = kfib_addr(224, 1, 2, 3), src = kfib_addr(10, 7, 0, 1);
	// Interface index at 0, group at 4, source at 132, so the group form takes 132 bytes and the
	// source form 260.
	u8 req[260];
	u32 ifindex = (u32)a->ifindex;
	memcpy(req, &ifindex, 4);
	put_group_addr(req + 4, AF_INET, group);
	put_group_addr(req + 132, AF_INET, src);

	EXPECT_EQ(setraw(s, 0, MCAST_JOIN_GROUP, req, 131), -EINVAL);
	EXPECT_EQ(setraw(s, 0, MCAST_JOIN_SOURCE_GROUP, req, 259), -EINVAL) << "exactly 260 bytes";
	// Changes the family alone; the IPv4 group is put back before the joins below.
	put_group_addr(req + 4, AF_INET6, group);
	EXPECT_EQ(setraw(s, 0, MCAST_JOIN_GROUP, req, 132), -EINVAL) << "an IPv6 group";
	EXPECT_EQ(setraw(s, 0, MCAST_BLOCK_SOURCE, req, 260), -EADDRNOTAVAIL);
	put_group_addr(req + 4, AF_INET, group);

	ASSERT_EQ(setraw(s, 0, MCAST_JOIN_GROUP, req, 132), 0);
	EXPECT_EQ(setraw(s, 0, MCAST_JOIN_GROUP, req, 132), -EADDRINUSE);
	// Blocking a source on a plain join keeps the exclude mode and adds the source to its list,
	// which the read below confirms.
	ASSERT_EQ(setraw(s, 0, MCAST_BLOCK_SOURCE, req, 260), 0);

	// The filter read back: exclude mode, the one source, the length for the sources asked.
	u8 gf[140 + 128] = {};
	memcpy(gf, &ifindex, 4);
	put_group_addr(gf + 4, AF_INET, group);
	// On input this is the number of sources there is room for; on output the number the filter
	// has.
	u32 asked = 1;
	memcpy(gf + 136, &asked, 4);
	int len = sizeof(gf);
	allow_user_access();
	memcpy((void *)HOST_USER_START, gf, sizeof(gf));
	// The filter takes 268 bytes, so the length word is moved to offset 512, well past them.
	memcpy((char *)HOST_USER_START + 512, &len, 4);
	prevent_user_access();
	ASSERT_EQ(s->ops->getsockopt(s, 0, MCAST_MSFILTER, (char __user *)HOST_USER_START,
				     (int __user *)((char *)HOST_USER_START + 512)),
		  0);
	allow_user_access();
	memcpy(gf, (void *)HOST_USER_START, sizeof(gf));
	memcpy(&len, (char *)HOST_USER_START + 512, 4);
	prevent_user_access();
	EXPECT_EQ(len, 140 + 128);
	u32 fmode, numsrc;
	memcpy(&fmode, gf + 132, 4);
	memcpy(&numsrc, gf + 136, 4);
	EXPECT_EQ(fmode, (u32)MCAST_EXCLUDE);
	EXPECT_EQ(numsrc, 1u);
	// The address lies 4 bytes into the returned socket address.
	EXPECT_EQ(memcmp(gf + 140 + 4, &src, 4), 0);

	ASSERT_EQ(setraw(s, 0, MCAST_LEAVE_GROUP, req, 132), 0);
	EXPECT_EQ(setraw(s, 0, MCAST_LEAVE_GROUP, req, 132), -EADDRNOTAVAIL);

	// The IPv4-only forms: 8 bytes name the group and the interface's address.
	u8 mreq[12] = {};
	memcpy(mreq, &group, 4);
	// The 12-byte form also has an interface index at offset 8, used here in place of the
	// interface's address, which stays 0.
	memcpy(mreq + 8, &ifindex, 4);
	EXPECT_EQ(setraw(s, 0, IP_ADD_MEMBERSHIP, mreq, 12), 0);
	EXPECT_EQ(setraw(s, 0, IP_DROP_MEMBERSHIP, mreq, 12), 0);
	EXPECT_EQ(setraw(s, 0, IP_BLOCK_SOURCE, mreq, 11), -EINVAL);
	u8 msf[16] = {};
	EXPECT_EQ(setraw(s, 0, IP_MSFILTER, msf, 15), -EINVAL);
	// 16 + 4 * 0x3ffffffc is 2^32, which wraps to 0 in 32 bits, so a size computed that way would
	// seem to fit the 16 bytes passed.
	u32 many = 0x3ffffffc;
	memcpy(msf + 12, &many, 4);
	EXPECT_EQ(setraw(s, 0, IP_MSFILTER, msf, 16), -ENOBUFS);
}

TEST_F(ip_sockopt, pktoptions_only_on_stream_sockets)
{
	struct socket *s = udp();
	struct sock *sk = s->sk;
	int val, len = 64;
	EXPECT_EQ(getint(s, 0, IP_PKTOPTIONS, &val, &len), -ENOPROTOOPT);

	// These flags choose which messages are returned. With no packet received, their values come
	// from the multicast interface, the multicast TTL and the bound address set below.
	inet_set_bit(INET_FLAGS_PKTINFO, sk);
	inet_set_bit(INET_FLAGS_TTL, sk);
	inet_sk(sk)->mc_ttl = 3;
	inet_sk(sk)->mc_index = 7;
	sk->skc_rcv_saddr = kfib_addr(10, 1, 0, 2);
	sk->sk_type = SOCK_STREAM;
	len = 64;
	allow_user_access();
	// Offset 128 keeps the length clear of the 64 bytes of output.
	memcpy((char *)HOST_USER_START + 128, &len, 4);
	prevent_user_access();
	int err = s->ops->getsockopt(s, 0, IP_PKTOPTIONS, (char __user *)HOST_USER_START,
				     (int __user *)((char *)HOST_USER_START + 128));
	// Restored before the assertion, so that a failure cannot leave a UDP socket to be released as
	// a stream.
	sk->sk_type = SOCK_DGRAM;
	ASSERT_EQ(err, 0);
	u8 out[64];
	allow_user_access();
	memcpy(out, (void *)HOST_USER_START, sizeof(out));
	memcpy(&len, (char *)HOST_USER_START + 128, 4);
	prevent_user_access();
	// A 12-byte header with 12 bytes of packet info, then a 12-byte header with a 4-byte TTL.
	ASSERT_EQ(len, 24 + 16) << "packet info, then the TTL";
	EXPECT_EQ(get_unaligned_be32(out + 8), (u32)IP_PKTINFO);
	EXPECT_EQ(get_unaligned_be32(out + 12), 7u) << "the multicast interface";
	EXPECT_EQ(get_unaligned_be32(out + 16), 0x0A010002u);
	EXPECT_EQ(get_unaligned_be32(out + 20), 0x0A010002u);
	EXPECT_EQ(get_unaligned_be32(out + 24 + 8), (u32)IP_TTL);
	EXPECT_EQ(get_unaligned_be32(out + 24 + 12), 3u) << "the multicast TTL";
}

// What one MSG_ERRQUEUE read gave.
struct errread {
	int rc;
	unsigned int flags;
	struct sockaddr_in from;
	u8 data[64];
	u8 ctl[64];
	unsigned int ctllen;
};

// len is what the reader asks for and may be less than the 64 bytes the buffer holds, which is how
// a truncated read is made. The result starts zeroed, so a failed read gives empty fields.
errread read_error(struct sock *sk, int len = 64)
{
	errread r = {};
	struct kvec kv = {r.data, sizeof(r.data)};
	struct msghdr msg = {};
	int alen = 0;
	msg.msg_name = &r.from;
	msg.msg_control = r.ctl;
	msg.msg_controllen = sizeof(r.ctl);
	iov_iter_kvec(&msg.msg_iter, ITER_DEST, &kv, 1, sizeof(r.data));
	r.rc = ip_recv_error(sk, &msg, len, &alen);
	r.flags = msg.msg_flags;
	// msg_controllen comes back as the space left over, so the difference is what was written.
	r.ctllen = (unsigned int)sizeof(r.ctl) - msg.msg_controllen;
	return r;
}

TEST_F(ip_sockopt, local_error_only_with_recverr)
{
	struct sock *sk = udp()->sk;

	EXPECT_EQ(read_error(sk).rc, -EAGAIN) << "empty queue";
	ip_local_error(sk, EMSGSIZE, kfib_addr(10, 9, 0, 1), htons(53), 1500);
	EXPECT_EQ(read_error(sk).rc, -EAGAIN) << "not queued without IP_RECVERR";

	ASSERT_EQ(setint(udp(), IP_RECVERR, 1), 0); // another socket's flag changes nothing here
	ip_sock_set_recverr(sk);
	ip_local_error(sk, EMSGSIZE, kfib_addr(10, 9, 0, 1), htons(53), 1500);
	errread r = read_error(sk);
	EXPECT_EQ(r.rc, 0) << "a local error carries no data";
	EXPECT_TRUE(r.flags & MSG_ERRQUEUE);
	EXPECT_EQ(r.from.sin_addr.s_addr, kfib_addr(10, 9, 0, 1));
	EXPECT_EQ(r.from.sin_port, htons(53));
	// A 12-byte header, then 16 bytes of error and a 16-byte address for the offender.
	ASSERT_EQ(r.ctllen, 12u + 32u);
	EXPECT_EQ(get_unaligned_be32(r.ctl + 4), 0u);
	EXPECT_EQ(get_unaligned_be32(r.ctl + 8), (u32)IP_RECVERR);
	// From here the error number is at 0, origin at 4, type at 5, code at 6, extra information at
	// 8 and the offender's address at 16.
	const u8 *ee = r.ctl + 12;
	EXPECT_EQ(get_unaligned_be32(ee), (u32)EMSGSIZE);
	EXPECT_EQ(ee[4], SO_EE_ORIGIN_LOCAL);
	EXPECT_EQ(get_unaligned_be32(ee + 8), 1500u);
	EXPECT_EQ(get_unaligned_be16(ee + 16), 0) << "no offender for a local error";

	// Turning IP_RECVERR off loses what is queued.
	ip_local_error(sk, EMSGSIZE, kfib_addr(10, 9, 0, 1), htons(53), 1500);
	// Calls ip_setsockopt directly with a kernel pointer, so user memory is not involved.
	ASSERT_EQ(ip_setsockopt(sk, 0, IP_RECVERR, ukptr_kernel((void *)"\0\0\0\0"), 4), 0);
	EXPECT_EQ(read_error(sk).rc, -EAGAIN);
}

TEST_F(ip_sockopt, icmp_error_read_back_with_offender)
{
	struct sock *sk = udp()->sk;
	// Router 10.7.0.1 says port unreachable about our datagram 10.1.0.2:4000 -> 10.9.0.1:53.
	u8 pkt[20 + 8 + 20 + 8 + 4] = {};
	// The error's IP header is at 0, ICMP at 20, the quoted IP header at 28, its UDP header at 48
	// and its four data bytes at 56.
	u8 *outer = pkt, *icmp = pkt + 20, *inner = pkt + 28, *udph = pkt + 48;
	outer[0] = 0x45;
	put_unaligned_be32(0x0A070001, outer + 12);
	put_unaligned_be32(0x0A010002, outer + 16);
	icmp[0] = 3, icmp[1] = 3;
	inner[0] = 0x45;
	inner[9] = 17;
	put_unaligned_be32(0x0A010002, inner + 12);
	put_unaligned_be32(0x0A090001, inner + 16);
	put_unaligned_be16(4000, udph);
	put_unaligned_be16(53, udph + 2);
	memcpy(udph + 8, "data", 4);

	struct sk_buff *skb = alloc_skb(sizeof(pkt), GFP_KERNEL);
	ASSERT_TRUE(skb);
	memcpy(skb_put(skb, sizeof(pkt)), pkt, sizeof(pkt));
	skb_reset_network_header(skb);
	// ip_icmp_error finds the ICMP type and code through the transport header, so it must point at
	// byte 20.
	skb_set_transport_header(skb, 20);
	// The last argument marks where the quoted payload starts; what lies before it is not returned
	// as data.
	ip_icmp_error(sk, skb, ECONNREFUSED, htons(53), 0, skb->data + 56);
	// The caller keeps its own reference, and the queued error stays readable after this.
	kfree_skb(skb);

	errread r = read_error(sk, 2);
	EXPECT_EQ(r.rc, 2);
	EXPECT_TRUE(r.flags & MSG_TRUNC) << "four bytes queued, two asked";
	EXPECT_EQ(memcmp(r.data, "da", 2), 0);
	EXPECT_EQ(r.from.sin_addr.s_addr, kfib_addr(10, 9, 0, 1)) << "the datagram's destination";
	EXPECT_EQ(r.from.sin_port, htons(53));
	const u8 *ee = r.ctl + 12;
	EXPECT_EQ(get_unaligned_be32(ee), (u32)ECONNREFUSED);
	EXPECT_EQ(ee[4], SO_EE_ORIGIN_ICMP);
	EXPECT_EQ(ee[5], 3);
	EXPECT_EQ(ee[6], 3);
	EXPECT_EQ(get_unaligned_be16(ee + 16), AF_INET);
	// Taken from the source field of the outer header, while the name returned above is the quoted
	// datagram's destination.
	EXPECT_EQ(get_unaligned_be32(ee + 20), 0x0A070001u) << "the router that sent the error";
	// One read uses up the whole entry: the two bytes that did not fit are gone.
	EXPECT_EQ(read_error(sk).rc, -EAGAIN);
}

} // namespace
