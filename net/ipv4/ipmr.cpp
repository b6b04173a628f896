// IPv4 multicast routing, as far as sockets reach it: without a multicast
// routing daemon's tables no option of the router is known yet.
#include <net/ip.h>
#include <zelvo/errno.h>

int ip_mroute_setsockopt(struct sock *sk, int optname, struct ukptr optval, unsigned int optlen)
{
	(void)sk;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -ENOPROTOOPT;
}

int ip_mroute_getsockopt(struct sock *sk, int optname, char __user *optval, int __user *optlen)
{
	(void)sk;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -ENOPROTOOPT;
}
