// The connection-socket core's port-binding helpers that datagram
// protocols share: the ephemeral range, reserved ports and bound-address
// collisions. IPv6 sockets join the comparison with their family.
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <zelvo/bitops.h>
#include <zelvo/seqlock.h>
#include <uapi/socket_numbers.h>

bool inet_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2, bool match_wildcard)
{
	if (sk2->skc_ipv6only)
		return false;
	if (sk->skc_rcv_saddr == sk2->skc_rcv_saddr)
		return true;
	return match_wildcard && (!sk->skc_rcv_saddr || !sk2->skc_rcv_saddr);
}

void inet_get_local_port_range(const struct net_namespace *net, int *low, int *high)
{
	const struct netns_inet *in = &net->ipv4.inet;
	unsigned int seq;

	do {
		seq = read_seqbegin(&in->ip_local_ports_lock);
		*low = in->ip_local_ports_range[0];
		*high = in->ip_local_ports_range[1];
	} while (read_seqretry(&in->ip_local_ports_lock, seq));
}

void inet_sk_get_local_port_range(const struct sock *sk, int *low, int *high)
{
	const struct inet_sock *inet = inet_sk(sk);
	int lo, hi;

	inet_get_local_port_range(sock_net(sk), &lo, &hi);
	*low = lo;
	*high = hi;
	int sk_lo = inet->local_port_range.lo, sk_hi = inet->local_port_range.hi;
	if (sk_lo >= lo && sk_lo <= hi)
		*low = sk_lo;
	if (sk_hi >= lo && sk_hi <= hi)
		*high = sk_hi;
}

bool inet_is_local_reserved_port(const struct net_namespace *net, unsigned short port)
{
	const unsigned long *map = net->ipv4.inet.sysctl_local_reserved_ports;

	return map && test_bit(port, map);
}
