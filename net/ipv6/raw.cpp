// Raw IPv6 sockets, as far as the kernel's own control sockets need them:
// the record with its defaults, the table by next-header number and
// closing. Sending, receiving, binding and the options come with the rest
// of raw sockets; until then no socket sees a received header, and local
// delivery goes on to the protocol table alone.
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_family.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/udp.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

#define IPPROTO_MH 135

struct raw_hashinfo raw_v6_hashinfo;

bool raw6_local_deliver(struct sk_buff *, int) { return false; }

int raw6_sock_init(struct sock *sk)
{
	struct raw6_socket *rp = (struct raw6_socket *)sk;

	// ICMPv6 and the mobility header always carry a checksum.
	switch (sk->skc_num) {
	case NEXTHDR_ICMP:
		rp->csum_on = 1;
		rp->csum_offset = 2;
		break;
	case IPPROTO_MH:
		rp->csum_on = 1;
		rp->csum_offset = 4;
		break;
	default:
		break;
	}
	return 0;
}

// Connecting, sending and receiving come with raw sockets' packet path; until then they are refused.
static int raw6_connect(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }
static int raw6_sendmsg(struct sock *, struct msghdr *, size_t) { return -EOPNOTSUPP; }
static int raw6_recvmsg(struct sock *, struct msghdr *, size_t, int, int *) { return -EOPNOTSUPP; }

static void raw6_close(struct sock *sk, long timeout)
{
	(void)timeout;
	sk_common_release(sk);
}

// The IPv6 part and the filter sit behind the socket records, which the compiler calls non-standard.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct proto rawv6_prot = {
	.close = raw6_close,
	.connect = raw6_connect,
	.disconnect = __udp_disconnect,
	.init = raw6_sock_init,
	.sendmsg = raw6_sendmsg,
	.recvmsg = raw6_recvmsg,
	.hash = raw_hash_sk,
	.unhash = raw_unhash_sk,
	.obj_size = sizeof(struct raw6_socket),
	.ipv6_pinfo_offset = offsetof(struct raw6_socket, inet6),
	.useroffset = offsetof(struct raw6_socket, type_filter),
	.usersize = sizeof(struct icmp6_filter),
	.h = &raw_v6_hashinfo,
	.name = "RAWv6",
};
#pragma GCC diagnostic pop

static struct inet_protosw rawv6_protosw = {
	.list = {},
	.type = SOCK_RAW,
	.protocol = IPPROTO_IP, // any protocol
	.prot = &rawv6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

int rawv6_init(void)
{
	return inet6_register_protosw(&rawv6_protosw);
}

void rawv6_exit(void)
{
	inet6_unregister_protosw(&rawv6_protosw);
}

// /proc/net/raw6 comes with raw sockets' receive path.
int raw6_proc_init(void) { return 0; }
void raw6_proc_exit(void) {}

/* ---- least form until raw IPv6 sockets land ---- */

#include <zelvo/skbuff.h>

// No raw socket sees errors or router alerts yet.
void raw6_icmp_error(struct sk_buff *, int, u8, u8, int, __be32) {}

int rawv6_rcv(struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
