// UDP port binding against a model of the taken ports: up to 24 steps
// bind one of eight sockets (a port from a small set or 0 for the search,
// one of three addresses, with or without address reuse) or close it.
// The ephemeral range is 8 ports, so that searches run out.
//
// Invariants: a bind succeeds exactly when the model finds no conflicting
// bound socket (for the search: when some port of the range is free), a
// searched port lies in the range and was free; every bound socket is
// found by a lookup of its address and port; closing every socket empties
// the tables.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	// Any address binds: the model is about ports.
	init_net.ipv4.inet.sysctl_ip_nonlocal_bind = 1;
	init_net.ipv4.inet.ip_local_ports_range[0] = 41000;
	init_net.ipv4.inet.ip_local_ports_range[1] = 41007;
	return 0;
}

namespace {

struct model_sock {
	struct socket *s = nullptr;
	bool bound = false;
	u16 port = 0;
	__be32 addr = 0;
	bool reuse = false;
};

const __be32 addrs[3] = {0, htonl(0x0a000001), htonl(0x0a000002)};
const u16 ports[4] = {41000, 41003, 7000, 7001};

bool conflicts(const std::vector<model_sock> &m, size_t self, u16 port, __be32 addr, bool reuse)
{
	for (size_t i = 0; i < m.size(); i++) {
		const model_sock &o = m[i];
		if (i == self || !o.bound || o.port != port)
			continue;
		if (o.reuse && reuse)
			continue;
		if (o.addr == addr || !o.addr || !addr)
			return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 256)
		return 0;
	fuzz::Input in(data, size);
	// The search may yield to other kernel threads, whose allocations are theirs: count sockets instead.
	int sockets_before = sock_inuse_get(&init_net);
	std::vector<model_sock> m(8);

	for (int steps = 0; in.n && steps < 24; steps++) {
		u8 op = in.u8();
		size_t i = op & 7;
		model_sock &ms = m[i];
		if (op & 0x80) {
			if (ms.s)
				sock_release(ms.s);
			ms = model_sock();
			continue;
		}
		if (ms.bound)
			continue;
		if (!ms.s && sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 0, &ms.s))
			abort();
		ms.reuse = op & 0x40;
		ms.s->sk->skc_reuse = ms.reuse;
		__be32 addr = addrs[((op >> 3) & 3) % 3];
		u16 port = (op & 0x20) ? 0 : ports[(op >> 3) & 3];
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = addr;
		int err = ms.s->ops->bind(ms.s, (struct sockaddr *)&sin, sizeof(sin));
		if (port) {
			bool busy = conflicts(m, i, port, addr, ms.reuse);
			fuzz_check(err == (busy ? -EADDRINUSE : 0), "bind %u: %d, model %d", port, err, busy);
		} else {
			bool any_free = false;
			for (u16 p = 41000; p <= 41007; p++)
				any_free |= !conflicts(m, i, p, addr, ms.reuse);
			fuzz_check(err == (any_free ? 0 : -EADDRINUSE), "search: %d, model %d", err, any_free);
			if (!err) {
				u16 got = ms.s->sk->skc_num;
				fuzz_check(got >= 41000 && got <= 41007, "searched %u", got);
				fuzz_check(!conflicts(m, i, got, addr, ms.reuse), "searched a taken port %u", got);
			}
		}
		if (!err) {
			ms.bound = true;
			ms.port = ms.s->sk->skc_num;
			ms.addr = addr;
		} else {
			sock_release(ms.s);
			ms.s = nullptr;
		}
	}
	for (auto &ms : m) {
		if (!ms.bound)
			continue;
		rcu_read_lock();
		__be32 daddr = ms.addr ? ms.addr : htonl(0x0a000003);
		struct sock *sk = __udp4_lib_lookup(&init_net, htonl(0x0a0000fe), htons(1), daddr, htons(ms.port), 0, 0,
						    init_net.ipv4.inet.udp_table, nullptr);
		rcu_read_unlock();
		fuzz_check(sk, "bound %u not found", ms.port);
	}
	for (auto &ms : m)
		if (ms.s)
			sock_release(ms.s);
	rcu_test_end_grace_period();
	// Closed sockets leave both tables and the in-use count.
	const struct udp_table *t = init_net.ipv4.inet.udp_table;
	for (unsigned int slot = 0; slot <= t->mask; slot++)
		fuzz_check(!t->hash[slot].count && !t->hash2[slot].count, "slot %u keeps sockets", slot);
	fuzz_check(sock_prot_inuse_get(&init_net, &udp_prot) == 0);
	fuzz_check(sock_inuse_get(&init_net) == sockets_before, "sockets %d -> %d", sockets_before,
		   sock_inuse_get(&init_net));
	return 0;
}
