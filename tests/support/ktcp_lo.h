/*
 * TCP over the loopback device for host tests of whole connections: the
 * IPv4 and IPv6 families started as the image starts them, "lo" up with
 * 127.0.0.1/8 and ::1, and kernel sockets that listen, connect, accept,
 * write, read and close through the socket calls. Segments go out through
 * lo and come back through its receive path in softirq context; nothing
 * waits: a step that would wait moves the test clock on by a tick until
 * the connection gets on. Include after the system headers.
 */
#pragma once

#include <algorithm>
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/icmp.h>
#include <net/inet_frag.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ipv6_family.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <uapi/fcntl.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket_numbers.h>

/* Both families and lo, once per program. */
inline void ktcp_lo_boot()
{
	static bool done;
	if (done)
		return;
	done = true;
	ktest_proc_boot();
	krtnl_boot();
	ksockfs_boot();
	ASSERT_EQ(net_sysctl_init(), 0);
	ASSERT_EQ(fib_notifier_init(), 0);
	ASSERT_EQ(fib_rules_init(), 0);
	ASSERT_EQ(blackhole_netdev_init(), 0);
	// The IPv4 family's start-up, step by step as the image runs it.
	ASSERT_EQ(inet_family_register(), 0);
	ip_route_sysctl_setup();
	inet_icmp_protocol_setup();
	inet_protocols_setup();
	inet_protosw_setup();
	arp_init();
	ip_layer_setup();
	inet_mibs_setup();
	inet_transports_setup();
	inet_icmp_setup();
	inet_pernet_setup();
	ip_frag_setup();
	dev_add_pack(&ip_packet_type);
	ASSERT_EQ(inet6_init(), 0);
	// Send times of 0 read as never sent: the clock starts past them.
	ktest_tick(1);
	// Up, lo takes 127.0.0.1/8 and ::1 with their local routes.
	rtnl_lock();
	int err = dev_open(init_net.loopback, nullptr);
	rtnl_unlock();
	ASSERT_EQ(err, 0);
}

/* A socket address of lo in the family: 127.0.0.1 or ::1, or the wildcard. */
struct ktcp_lo_addr {
	union {
		struct sockaddr_in v4;
		struct sockaddr_in6 v6;
	};
	int len;
	ktcp_lo_addr(int family, u16 port, bool any = false)
	{
		memset(&v6, 0, sizeof(v6));
		if (family == AF_INET6) {
			v6.sin6_family = AF_INET6;
			v6.sin6_port = htons(port);
			if (!any)
				v6.sin6_addr.s6_addr[15] = 1;
			len = sizeof(v6);
		} else {
			v4.sin_family = AF_INET;
			v4.sin_port = htons(port);
			v4.sin_addr.s_addr = any ? 0 : htonl(0x7f000001);
			len = sizeof(v4);
		}
	}
	struct sockaddr *sa() { return (struct sockaddr *)&v6; }
};

struct ktcp_lo : ::testing::Test {
	static void SetUpTestSuite() { ktcp_lo_boot(); }

	/* Sockets the test has not closed yet; TearDown releases them. */
	std::vector<struct socket *> open_socks;

	void TearDown() override
	{
		for (auto *s : open_socks)
			sock_release(s);
		open_socks.clear();
		settle();
	}

	static struct socket *make(int family)
	{
		struct socket *s = nullptr;
		int err = __sock_create(&init_net, family, SOCK_STREAM, IPPROTO_TCP, &s, 1);
		EXPECT_EQ(err, 0);
		return err ? nullptr : s;
	}
	struct socket *listener(int family, u16 port)
	{
		struct socket *s = make(family);
		if (!s)
			return nullptr;
		open_socks.push_back(s);
		sock_set_reuseaddr(s->sk);
		ktcp_lo_addr a(family, port, true);
		EXPECT_EQ(kernel_bind(s, a.sa(), a.len), 0);
		EXPECT_EQ(kernel_listen(s, 8), 0);
		return s;
	}
	/* A connected client and the server's end of it, or nulls. */
	bool connect_pair(int family, u16 port, struct socket **client, struct socket **server, struct socket *lsn)
	{
		*client = make(family);
		*server = nullptr;
		if (!*client)
			return false;
		open_socks.push_back(*client);
		ktcp_lo_addr a(family, port);
		int err = kernel_connect(*client, a.sa(), a.len, O_NONBLOCK);
		EXPECT_TRUE(err == 0 || err == -EINPROGRESS) << err;
		for (int i = 0; i < 100; i++) {
			err = kernel_accept(lsn, server, O_NONBLOCK);
			if (err != -EAGAIN)
				break;
			ktest_tick(1);
		}
		EXPECT_EQ(err, 0);
		if (err)
			return false;
		open_socks.push_back(*server);
		EXPECT_EQ((*client)->sk->skc_state, SK_ST_ESTABLISHED);
		return (*client)->sk->skc_state == SK_ST_ESTABLISHED;
	}
	/* Writes len bytes of a pattern from one end while the other reads them: bytes read, checked. */
	static size_t transfer(struct socket *from, struct socket *to, size_t len, size_t piece = 4000)
	{
		std::vector<char> out(piece), in(65536);
		size_t sent = 0, got = 0;
		int idle = 0;
		while (got < len && idle < 200) {
			bool moved = false;
			if (sent < len) {
				size_t n = std::min(piece, len - sent);
				for (size_t i = 0; i < n; i++)
					out[i] = (char)((sent + i) * 7 + 3);
				struct kvec v = {out.data(), n};
				struct msghdr m = {};
				m.msg_flags = MSG_DONTWAIT;
				int r = kernel_sendmsg(from, &m, &v, 1, n);
				if (r > 0) {
					sent += (size_t)r;
					moved = true;
				} else {
					EXPECT_EQ(r, -EAGAIN);
				}
			}
			struct kvec v = {in.data(), in.size()};
			struct msghdr m = {};
			int r = kernel_recvmsg(to, &m, &v, 1, in.size(), MSG_DONTWAIT);
			if (r > 0) {
				for (int i = 0; i < r; i++)
					if (in[(size_t)i] != (char)((got + (size_t)i) * 7 + 3)) {
						ADD_FAILURE() << "byte " << got + (size_t)i << " differs";
						return got;
					}
				got += (size_t)r;
				moved = true;
			} else {
				EXPECT_EQ(r, -EAGAIN);
			}
			if (moved) {
				idle = 0;
			} else {
				idle++;
				ktest_tick(1);
			}
		}
		return got;
	}
	/* Reads what is there until the end of the stream: bytes read, or -1 when it never ends. */
	static long read_to_end(struct socket *s)
	{
		std::vector<char> in(65536);
		long total = 0;
		for (int idle = 0; idle < 200;) {
			struct kvec v = {in.data(), in.size()};
			struct msghdr m = {};
			int r = kernel_recvmsg(s, &m, &v, 1, in.size(), MSG_DONTWAIT);
			if (r == 0)
				return total;
			if (r > 0) {
				total += r;
				idle = 0;
				continue;
			}
			EXPECT_EQ(r, -EAGAIN);
			idle++;
			ktest_tick(1);
		}
		return -1;
	}
	void close(struct socket *s)
	{
		std::erase(open_socks, s);
		sock_release(s);
	}
	/* Lets timers, softirqs, work and RCU finish what the stack left queued. */
	static void settle(unsigned long ticks = 2)
	{
		ktest_tick(ticks);
		ktest_run_work();
		rcu_test_end_grace_period();
		rcu_test_end_grace_period();
	}
	/* Past TIME-WAIT: 60 s, and the 5.12 s the timer wheel may fire a timer that far out late. */
	static void time_wait_end() { settle(TCP_TIMEWAIT_LEN + 6 * HZ); }
};
