// ICMPv6 ping sockets: the shared ping machinery with the IPv6 send call,
// the connect check, /proc/net/icmp6 and the IPv6 operations the shared
// code calls.
#include <net/transp_v6.h>
#include <zelvo/bpf-cgroup.h>
#include <net/ping.h>
#include <net/ipv6_family.h>
#include <net/ipv6_startup.h>
#include <net/ipv6_stats.h>
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/ip.h>
#include <net/snmp.h>
#include <net/addrconf.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

/* ---- The IPv6 operations of the shared ping code ---- */

static int ping6_standby_recv_error(struct sock *, struct msghdr *, int, int *) { return -EAFNOSUPPORT; }
// Serves both control message slots of ping6_family_ops, which share this signature.
static void ping6_standby_cmsg(struct sock *, struct msghdr *, struct sk_buff *) {}
static int ping6_standby_err_convert(u8, u8, int *) { return -EAFNOSUPPORT; }
static void ping6_standby_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}
// With no IPv6 address code connected, no address counts as local.
static bool ping6_standby_chk_addr(struct net_namespace *, const struct in6_addr *, const struct net_device *, int)
{
	return false;
}

static int ping6_err_convert(u8 type, u8 code, int *err) { return icmpv6_err_convert(type, code, err); }

// Every slot always holds a function, so the shared ping code can call without testing for null.
// pingv6_init puts the real functions in and pingv6_exit_ops brings these back.
struct ping6_ops ping6_family_ops = {
	.recv_error_queue = ping6_standby_recv_error,
	.recv_pktinfo = ping6_standby_cmsg,
	.recv_header_ctl = ping6_standby_cmsg,
	.err_convert = ping6_standby_err_convert,
	.icmp_error = ping6_standby_icmp_error,
	.chk_addr = ping6_standby_chk_addr,
};

/* ---- Sending ---- */

int ping6_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// The trailing 4-byte scope id may be left out: of the structure's 28 bytes, 24 are enough
	// here, while ping6_sendmsg asks for all of them.
	if (addr_len < (int)sizeof(struct sockaddr_in6) - 4)
		return -EINVAL;
	return cgroup_bpf_run_sock_addr_locked(sk, uaddr, &addr_len, cg_connect6, nullptr, nullptr);
}

// The echo data: copied and summed into the piece, which the push adds up.
static int ping6_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	// from is the pfh that ping6_sendmsg hands to ip6_append_data; the bytes come from its
	// message, not from the header in it.
	struct pingfakehdr *pfh = (struct pingfakehdr *)from;

	return ip_generic_getfrag(pfh->msg, to, offset, fraglen, odd, skb);
}

// A socket bound to an L3 master may also send through that master's slaves: bound to 10, it may
// use interface 3 if 3 is enslaved to 10. An index with no device does not fit.
static bool ping6_dev_fits(struct net_namespace *net, int bound, int oif)
{
	if (oif == bound)
		return true;
	// Both the device and its master are borrowed pointers, valid only inside this section.
	rcu_read_lock();
	struct net_device *dev = dev_get_by_index_rcu(net, oif);
	bool ok = false;
	if (dev && netif_is_l3_slave(dev)) {
		struct net_device *master = netdev_master_upper_dev_get_rcu(dev);
		ok = master && master->ifindex == bound;
	}
	rcu_read_unlock();
	return ok;
}

// Sends one echo message: checks the user's header, settles destination and interface, looks up
// the route, then queues and pushes the data under the socket lock. Returns len or a negative
// error. Every return before the route lookup succeeds has nothing to release.
int ping6_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct net_namespace *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct icmp6hdr user_icmph;
	struct pingfakehdr pfh;
	struct ipcm6_cookie ipc6;
	struct ipv6_txoptions opt_space = {};
	struct flowi6 fl6;
	const struct in6_addr *daddr;
	struct dst_entry *dst;
	int oif = 0, err;

	// Also copies the user's ICMP header into user_icmph, from which type, code and sequence are
	// taken later.
	err = ping_common_sendmsg(AF_INET6, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	memset(&fl6, 0, sizeof(fl6));
	if (msg->msg_name) {
		struct sockaddr_in6 *u = (struct sockaddr_in6 *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*u))
			return -EINVAL;
		if (u->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		daddr = &u->sin6_addr;
		// Without this option the caller's flow information is ignored and the label stays 0.
		if (np->send_flowinfo)
			fl6.flowlabel = u->sin6_flowinfo & htonl(IPV6_FLOWINFO_MASK);
		if (udp6_addr_needs_scope(daddr))
			oif = (int)u->sin6_scope_id;
	} else {
		// Without an address in the call, the destination has to come from an earlier connect.
		if (sk->skc_state != SK_ST_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = &sk->skc_v6_daddr;
		fl6.flowlabel = np->flowinfo_out;
	}
	// The interface is taken from the first source that names one: the scope id, the bound device,
	// the sticky packet information, and last the multicast or unicast default. 0 means still
	// undecided.
	if (!oif)
		oif = sk->skc_bound_dev_if;
	if (!oif)
		oif = np->sticky_info.ifindex;
	if (!oif && ipv6_addr_is_multicast(daddr))
		oif = READ_ONCE(np->mc_oif);
	else if (!oif)
		oif = READ_ONCE(np->uc_oif);

	// A scoped address is ambiguous without an interface, and a mapped one stands for IPv4, which
	// this path does not send.
	if ((udp6_addr_needs_scope(daddr) && !oif) || udp6_addr_mapped(daddr))
		return -EINVAL;
	if (sk->skc_bound_dev_if && oif && !ping6_dev_fits(net, sk->skc_bound_dev_if, oif))
		return -EINVAL;

	// The socket's own settings go in first, so that control messages parsed below can override
	// them for this one send.
	ipcm6_init(&ipc6);
	ipc6.tclass = (s16)np->traffic_class;
	ipc6.dontfrag = (s8)np->no_frag;
	ipc6.tsflags = READ_ONCE(sk->sk_tsflags);
	ipc6.mark = READ_ONCE(sk->sk_mark);
	if (msg->msg_controllen) {
		// The send's control messages are read, but their headers are not sent.
		opt_space.tot_len = sizeof(opt_space);
		ipc6.opt = &opt_space;
		err = ip6_datagram_send_ctl(net, sk, msg, &fl6, &ipc6);
		ipc6.opt = nullptr;
		if (err)
			return err;
	}

	fl6.common.oif = oif;
	fl6.common.proto = IPPROTO_ICMPV6;
	fl6.saddr = np->src_addr;
	fl6.daddr = *daddr;
	fl6.common.mark = ipc6.mark;
	fl6.common.uid = sk->sk_uid;
	// Type and code stand where a transport would have ports, so a policy lookup on the flow can
	// match them.
	fl6_icmp_type(&fl6) = user_icmph.icmp6_type;
	fl6_icmp_code(&fl6) = user_icmph.icmp6_code;
	// The traffic class sits above the 20-bit label: class 0x20 with label 0x12345 gives
	// 0x02012345. Class bits that came in with the caller's flow information are masked off.
	fl6.flowlabel = (__be32)(htonl((u32)ipc6.tclass << 20) | (fl6.flowlabel & htonl(IPV6_FLOWLABEL_MASK)));

	// On success dst carries a reference that is held until the release at the end, past both the
	// queueing and the push.
	dst = ip6_sk_dst_lookup_flow(sk, &fl6, daddr, false);
	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);
	if (!fl6.common.oif && ipv6_addr_is_multicast(&fl6.daddr))
		fl6.common.oif = READ_ONCE(np->mc_oif);
	else if (!fl6.common.oif)
		fl6.common.oif = READ_ONCE(np->uc_oif);

	memset(&pfh, 0, sizeof(pfh));
	pfh.icmph.type = user_icmph.icmp6_type;
	pfh.icmph.code = user_icmph.icmp6_code;
	pfh.icmph.checksum = 0;
	// The identifier is the socket's own port, whatever the user wrote, because replies are
	// matched to sockets by it. The sequence number is kept from the user's header.
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.icmp6_dataun.un_data16[1];
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET6;

	// A negative value means no control message set it. The socket's multicast or unicast setting
	// comes next, and if that is negative too, the route decides; this is why it has to follow the
	// lookup.
	if (ipc6.hlimit < 0) {
		int h = ipv6_addr_is_multicast(&fl6.daddr) ? np->mc_hops : np->uc_hops;
		ipc6.hlimit = (s16)(h >= 0 ? h : ip6_dst_hoplimit(dst));
	}

	// Held from the first append to the push or flush, so another sender cannot mix its data into
	// the pending queue.
	lock_sock(sk);
	err = ip6_append_data(sk, ping6_getfrag, &pfh, len, sizeof(struct icmp6hdr), &ipc6, &fl6,
			      (struct rt6_info *)dst, MSG_DONTWAIT);
	// A failed append may leave pieces queued, and the flush removes them so the next send starts
	// empty. The error is counted for the namespace, and for the device if it keeps such counters.
	if (err) {
		struct inet6_dev *idev = __in6_dev_get(dst->dev);
		if (idev && idev->stats.icmpv6dev)
			snmp_add(&((struct icmpv6_mib_device *)idev->stats.icmpv6dev)->mibs[(int)icmpv6_mib::OutErrors], 1);
		snmp_add(&net->ipv6.mib6.icmp6.mibs[(int)icmpv6_mib::OutErrors], 1);
		ip6_flush_pending_frames(sk);
	} else {
		struct icmp6hdr hdr;
		memcpy(&hdr, &pfh.icmph, sizeof(hdr));
		err = icmpv6_push_pending_frames(sk, &fl6, &hdr, (int)len);
	}
	release_sock(sk);
	dst_release(dst);
	return err ? err : (int)len;
}

/* ---- The protocol record ---- */

static int ping6_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	// The shared option code takes a tagged pointer; this one is marked as pointing to user
	// memory.
	return ipv6_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
// Fixes the memory layout of a ping socket: the IPv6 part follows the inet_sock. obj_size and
// ipv6_pinfo_offset in ping6_prot are computed from this type, so a field added here is picked up
// by both. Having a base class is what makes offsetof need the silenced warning.
struct ping6_sock : inet_sock {
	struct ipv6_pinfo inet6;
};

// Binding, hashing and receiving come from the shared ping code, while connecting, options and
// sending are IPv6's. Giving up the port and leaving the hash are one operation, hence ping_unhash
// in both slots.
struct proto ping6_prot = {
	.close = ping_close,
	.pre_connect = ping6_pre_connect,
	.connect = ip6_datagram_connect_v6_only,
	.disconnect = __udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ping6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.sendmsg = ping6_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.put_port = ping_unhash,
	.obj_size = sizeof(struct ping6_sock),
	.ipv6_pinfo_offset = offsetof(struct ping6_sock, inet6),
	.name = "PINGv6",
};
#pragma GCC diagnostic pop

// Ties a datagram socket asking for ICMPv6 to ping6_prot.
static struct inet_protosw pingv6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_ICMPV6,
	.prot = &ping6_prot,
	.ops = &inet6_sockraw_ops,
	.flags = INET_PROTOSW_REUSE,
};

/* ---- /proc/net/icmp6 ---- */

static void *ping6_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET6); }

static int ping6_seq_show(struct seq_file *seq, void *v)
{
	// The iterator yields this marker before the first socket, and it must not be treated as one.
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, IP6_DGRAM_SEQ_HEADER);
		return 0;
	}
	// The bucket is read by raw offset, which holds only while the shared iterator keeps it
	// directly behind the namespace record.
	struct sock *sp = (struct sock *)v;
	// The shared iterator's state: the namespace record, then the bucket.
	int bucket = *(int *)((char *)seq->private_ + sizeof(struct seq_netns_state));
	ip6_dgram_sock_seq_line(seq, sp, ntohs(inet_sk(sp)->inet_sport), ntohs(sp->skc_dport),
				sk_rmem_alloc_get(sp), bucket);
	return 0;
}

static const struct seq_operations ping6_seq_ops = {
	.start = ping6_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping6_seq_show,
};

// The 8 extra bytes are room for two 4-byte values, the bucket that ping6_seq_show reads and the
// family. A change to the shared state must be matched in both places.
static int ping6_proc_init_net(struct net_namespace *net)
{
	// The shared iterator's state: the namespace record, the bucket and the family.
	if (!proc_create_net_data("icmp6", 0444, net->proc_dir, &ping6_seq_ops, sizeof(struct seq_netns_state) + 8,
				  nullptr))
		return -ENOMEM;
	return 0;
}

static void ping6_proc_exit_net(struct net_namespace *net) { remove_proc_entry("icmp6", net->proc_dir); }

// Gives each network namespace its own icmp6 entry, made and removed along with it.
static struct pernet_operations ping6_net_ops = {.init = ping6_proc_init_net, .exit = ping6_proc_exit_net};

/* ---- Start-up ---- */

int pingv6_init(void)
{
	// The protocol record is registered first and the socket type last, so no ping socket can be
	// opened through it before the operations are in place.
	int ret = proto_register(&ping6_prot, 1);
	if (ret)
		return ret;
	ret = register_pernet_subsys(&ping6_net_ops);
	if (ret)
		goto out_record;
	ping6_family_ops.recv_error_queue = ipv6_recv_error_queue;
	ping6_family_ops.recv_pktinfo = ip6_datagram_recv_pktinfo;
	ping6_family_ops.recv_header_ctl = ip6_datagram_recv_header_ctl;
	ping6_family_ops.err_convert = ping6_err_convert;
	ping6_family_ops.icmp_error = ipv6_icmp_error;
	ping6_family_ops.chk_addr = ipv6_chk_addr;
	ret = inet6_register_protosw(&pingv6_protosw);
	if (ret)
		goto out_ops;
	return 0;
// The labels undo the finished steps in reverse; the step that failed is not undone itself.
out_ops:
	pingv6_exit_ops();
	unregister_pernet_subsys(&ping6_net_ops);
out_record:
	proto_unregister(&ping6_prot);
	return ret;
}

// Also used by pingv6_init when its last step fails, so it must not depend on the socket type
// being registered.
void pingv6_exit_ops(void)
{
	ping6_family_ops.recv_error_queue = ping6_standby_recv_error;
	ping6_family_ops.recv_pktinfo = ping6_standby_cmsg;
	ping6_family_ops.recv_header_ctl = ping6_standby_cmsg;
	ping6_family_ops.err_convert = ping6_standby_err_convert;
	ping6_family_ops.icmp_error = ping6_standby_icmp_error;
	ping6_family_ops.chk_addr = ping6_standby_chk_addr;
}

// Undoes all four steps of a successful pingv6_init; after a failed one there is nothing left for
// it to undo.
void pingv6_exit(void)
{
	pingv6_exit_ops();
	unregister_pernet_subsys(&ping6_net_ops);
	inet6_unregister_protosw(&pingv6_protosw);
	proto_unregister(&ping6_prot);
}
