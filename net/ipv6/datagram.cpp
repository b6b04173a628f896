// Errors an IPv6 datagram send reports to its socket.
#include <net/ipv6.h>

/* ---- least form until datagram socket errors land ---- */

// No error queue exists yet: the send's own return value carries the error.
void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}
void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}

/* ---- least form until IPv6 datagram routines land ---- */

#include <net/ipv6_sock.h>
#include <net/sock.h>
#include <zelvo/errno.h>
#include <zelvo/seq_file.h>
#include <zelvo/uidgid.h>
#include <zelvo/fs.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>

// Connecting IPv6 datagram sockets, ancillary data and the error queue come with their own code.
int ip6_datagram_connect(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }
int ip6_datagram_connect_v6_only(struct sock *, struct sockaddr *, int) { return -EOPNOTSUPP; }
void ip6_datagram_release_cb(struct sock *) {}
int ip6_datagram_send_ctl(struct net_namespace *, struct sock *, struct msghdr *, struct flowi6 *,
			  struct ipcm6_cookie *)
{
	return 0;
}
void ip6_datagram_recv_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}
void ip6_datagram_recv_pktinfo(struct sock *, struct msghdr *, struct sk_buff *) {}
void ip6_datagram_recv_header_ctl(struct sock *, struct msghdr *, struct sk_buff *) {}
void ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}
int ipv6_recv_error_queue(struct sock *, struct msghdr *, int, int *) { return -EAGAIN; }
int ipv6_recv_pmtu_notice(struct sock *, struct msghdr *, int, int *) { return -EAGAIN; }

void ip6_dgram_sock_seq_line(struct seq_file *seq, struct sock *sp, u16 srcp, u16 destp, int rqueue, int bucket)
{
	const struct in6_addr *src = &sp->skc_v6_rcv_saddr, *dest = &sp->skc_v6_daddr;

	seq_printf(seq, "%5d: %08X%08X%08X%08X:%04X %08X%08X%08X%08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u\n",
		   bucket, src->s6_addr32[0], src->s6_addr32[1], src->s6_addr32[2], src->s6_addr32[3], srcp,
		   dest->s6_addr32[0], dest->s6_addr32[1], dest->s6_addr32[2], dest->s6_addr32[3], destp,
		   sp->skc_state, (u32)sk_wmem_alloc_get(sp), (u32)rqueue, 0, 0ul, 0u,
		   from_kuid_munged(seq->file ? seq->file->f_cred->user_ns : &init_user_ns, sock_i_uid(sp)), 0, sock_i_ino(sp),
		   (int)refcount_read(&sp->skc_refcnt), sp, (u32)atomic_read(&sp->sk_drops));
}
