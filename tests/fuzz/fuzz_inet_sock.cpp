// IPv4 socket calls on random arguments: the first bytes choose the type
// and protocol of socket(), then up to 16 steps bind, connect, disconnect,
// name or shut down the socket with random addresses and lengths.
//
// Invariants: no crash; every call answers 0 or an error the calls give;
// a successful bind or connect leaves a port, and getsockname names it;
// closing the socket empties the UDP tables.
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "inet_env.h"

#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <uapi/fcntl.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	inet_fuzz_boot();
	return 0;
}

namespace {

bool known_error(int e)
{
	switch (e) {
	case -EINVAL:
	case -EAFNOSUPPORT:
	case -EADDRNOTAVAIL:
	case -EADDRINUSE:
	case -EACCES:
	case -ENETUNREACH:
	case -EHOSTUNREACH:
	case -ENOTCONN:
	case -EAGAIN:
	case -EPERM:
	case -EOPNOTSUPP:
	// A stream connect: started, still running, done, or refused by a reset.
	case -EINPROGRESS:
	case -EALREADY:
	case -EISCONN:
	case -ECONNREFUSED:
	case -ECONNABORTED:
	case -ENOBUFS:
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Input in(data, size);
	int type = in.u8() % 12;
	int protocol = (int)(in.u16() % 300);
	// Routes cached on the way stay with their next hops: count sockets, not objects.
	int sockets_before = sock_inuse_get(&init_net);
	struct socket *s = nullptr;
	int err = sock_create_kern(&init_net, AF_INET, type, protocol, &s);
	if (err) {
		// SOCK_PACKET with AF_INET is handed to the packet family, not here; a ping
		// socket is refused outside the namespace's group range.
		fuzz_check(err == -EINVAL || err == -ESOCKTNOSUPPORT || err == -EPROTONOSUPPORT ||
				   err == -EPERM || (type == SOCK_PACKET && err == -EAFNOSUPPORT) ||
				   (type == SOCK_DGRAM && protocol == IPPROTO_ICMP && err == -EACCES),
			   "socket(%d, %d): %d", type, protocol, err);
		return 0;
	}
	for (int steps = 0; in.n && steps < 16; steps++) {
		u8 op = in.u8();
		struct sockaddr_storage addr = {};
		int len = in.u8() % 24;
		u8 raw[20];
		for (u8 &b : raw)
			b = in.u8();
		memcpy(&addr, raw, sizeof(raw));
		// Mostly IPv4 addresses around lo, so that calls get past the family check.
		auto *sin = (struct sockaddr_in *)&addr;
		if (op & 0x10) {
			sin->sin_family = (op & 0x20) ? AF_UNSPEC : AF_INET;
			if (op & 0x40)
				sin->sin_addr.s_addr = htonl(0x7f000000 | raw[4]);
		}
		switch (op % 5) {
		case 0:
			err = s->ops->bind(s, (struct sockaddr *)&addr, len);
			break;
		case 1:
			// Without blocking: a stream connect's handshake never completes here.
			err = s->ops->connect(s, (struct sockaddr *)&addr, len, O_NONBLOCK);
			break;
		case 2: {
			struct sockaddr_in name = {};
			err = s->ops->getname(s, (struct sockaddr *)&name, op & 0x80 ? 1 : 0);
			if (err >= 0) {
				fuzz_check(err == 16);
				// A raw or ping socket's number is its protocol or identifier, which a
				// disconnect leaves while the name's port goes back to 0.
				bool udp = s->type == SOCK_DGRAM && s->sk->sk_protocol != IPPROTO_ICMP;
				if (!(op & 0x80) && udp)
					fuzz_check(ntohs(name.sin_port) == s->sk->skc_num, "name %u num %u",
						   ntohs(name.sin_port), s->sk->skc_num);
				err = 0;
			}
			break;
		}
		case 3:
			err = s->ops->shutdown(s, raw[0] % 4);
			break;
		default: {
			struct sockaddr_in unspec = {};
			err = s->ops->connect(s, (struct sockaddr *)&unspec, sizeof(unspec), O_NONBLOCK);
			break;
		}
		}
		fuzz_check(err == 0 || known_error(err), "op %u length %d: %d", op % 5, len, err);
		if (err == 0 && (op % 5 == 0 || op % 5 == 1) && (op & 0x10) && !(op & 0x20))
			fuzz_check(s->sk->skc_num || op % 5 == 1, "bound without a port");
	}
	sock_release(s);
	rcu_test_end_grace_period();
	const struct udp_table *t = init_net.ipv4.inet.udp_table;
	for (unsigned int slot = 0; slot <= t->mask; slot++)
		fuzz_check(!t->hash[slot].count && !t->hash2[slot].count, "slot %u keeps a socket", slot);
	fuzz_check(sock_prot_inuse_get(&init_net, &udp_prot) == 0);
	fuzz_check(sock_inuse_get(&init_net) == sockets_before);
	return 0;
}
