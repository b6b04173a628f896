// The AF_INET family: the registry of socket types that creation
// searches, the family operations every IPv4 socket shares, and the
// start-up that brings the family, its transports and the IP layer up.
#define pr_fmt(fmt) "IPv4: " fmt
#include <net/mroute.h>
#include <net/ip.h>
#include <net/arp.h>
#include <net/in_device.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/ip_fib.h>
#include <net/ip_tunnels.h>
#include <net/l3mdev.h>
#include <net/protocol.h>
#include <zelvo/igmp.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <net/tcp_zerocopy.h>
#include <net/inet_connection_sock.h>
#include <net/snmp.h>
#include <net/datagram.h>
#include <net/icmp.h>
#include <net/ping.h>
#include <net/raw.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <net/inet_frag.h>
#include <zelvo/init.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/kmod.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/byteorder.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/slab.h>
#include <zelvo/wait.h>
#include <zelvo/signal.h>
#include <zelvo/user_namespace.h>
#include <uapi/in.h>
#include <uapi/sockios.h>
#include <uapi/socket_numbers.h>

/* ---- The socket-type registry ---- */

static struct list_head inetsw[SOCK_MAX];
// Serialises changes to the inetsw lists only. Searches walk them under RCU without this lock,
// which is why entries are linked and unlinked with the _rcu list calls.
static DEFINE_SPINLOCK(inetsw_lock);

void inet_register_protosw(struct inet_protosw *p)
{
	if (p->type >= SOCK_MAX) {
		pr_err("Ignoring attempt to register invalid socket type %d\n", p->type);
		return;
	}
	spin_lock_bh(&inetsw_lock);
	// Permanent entries stay at the front of each list, and last_perm tracks the last one seen.
	// Registering ICMP for SOCK_DGRAM after UDP passes the permanent UDP entry, since 1 differs
	// from 17, and links ICMP right behind it. With no permanent entry the new one goes to the
	// head of the list.
	struct list_head *last_perm = &inetsw[p->type];
	struct inet_protosw *answer;

	// A newer entry wins over older non-permanent ones, never over a permanent one.
	list_for_each_entry(answer, &inetsw[p->type], list) {
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (answer->protocol == p->protocol) {
			spin_unlock_bh(&inetsw_lock);
			pr_err("Attempt to override permanent protocol %d\n", p->protocol);
			return;
		}
		last_perm = &answer->list;
	}
	list_add_rcu(&p->list, last_perm);
	spin_unlock_bh(&inetsw_lock);
}

void inet_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	spin_lock_bh(&inetsw_lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(&inetsw_lock);
	// Waits until the RCU readers that may still be standing on p have finished.
	synchronize_net();
}

/* ---- Creation ---- */

// The entry for type and *protocol, or the error of the search.
static struct inet_protosw *inet_protosw_find(int type, int *protocol, int *err)
{
	struct inet_protosw *answer;

	*err = -ESOCKTNOSUPPORT;
	// An empty list leaves -ESOCKTNOSUPPORT; a list without a match ends in -EPROTONOSUPPORT.
	// Protocol 0 works as a wildcard on either side, but not on both. SOCK_STREAM with 0 takes the
	// TCP entry and rewrites *protocol to 6. SOCK_RAW with 89 matches the raw entry, whose
	// protocol is 0. SOCK_RAW with 0 matches nothing, because a raw socket needs a protocol
	// number.
	list_for_each_entry_rcu(answer, &inetsw[type], list) {
		*err = 0;
		if (*protocol == answer->protocol) {
			if (*protocol != 0)
				return answer;
		} else {
			if (*protocol == 0) {
				*protocol = answer->protocol;
				return answer;
			}
			if (answer->protocol == 0)
				return answer;
		}
		*err = -EPROTONOSUPPORT;
	}
	if (!*err)
		*err = -EPROTONOSUPPORT;
	return nullptr;
}

struct inet_protosw *inet_protosw_find_loading(int family, int type, int *protocol, inet_protosw_finder find,
					       int *err)
{
	// A miss asks for the module of the type and protocol, then of the protocol alone.
	for (int tries = 0;;) {
		// The search may rewrite the protocol, so it works on a copy that is stored back only on
		// success. The module names below therefore use the number the caller asked for.
		int proto = *protocol;

		// The read section covers the search alone, because request_module may sleep.
		rcu_read_lock();
		struct inet_protosw *answer = find(type, &proto, err);
		rcu_read_unlock();
		if (answer) {
			*protocol = proto;
			return answer;
		}
		// At most three searches: the first miss loads by protocol and type, the second by
		// protocol alone, and the third gives up with the error that find left in *err.
		if (++tries > 2)
			return nullptr;
		if (tries == 1)
			request_module("net-pf-%d-proto-%d-type-%d", family, *protocol, type);
		else
			request_module("net-pf-%d-proto-%d", family, *protocol);
	}
}

int inet_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	struct inet_protosw *answer = nullptr;
	int err;

	// The cast turns a negative protocol into a huge number, so one comparison rejects both ends
	// of the range.
	if ((unsigned int)protocol >= IPPROTO_MAX)
		return -EINVAL;
	sock->state = SS_UNCONNECTED;
	if ((unsigned int)sock->type >= SOCK_MAX)
		return -ESOCKTNOSUPPORT;
	// On success protocol has been resolved: a caller's 0 for SOCK_STREAM is 6 from here on.
	answer = inet_protosw_find_loading(AF_INET, sock->type, &protocol, inet_protosw_find, &err);
	if (!answer)
		return err;

	// Raw sockets need CAP_NET_RAW in the user namespace that owns the network namespace; sockets
	// the kernel makes for itself are exempt.
	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->owner_user_ns, CAP_NET_RAW))
		return -EPERM;

	sock->ops = answer->ops;
	struct proto *answer_prot = answer->prot;
	u8 answer_flags = answer->flags;

	WARN_ON(!answer_prot->slab);
	struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, answer_prot, kern);
	if (!sk)
		return -ENOMEM;

	if (answer_flags & INET_PROTOSW_REUSE)
		sk->skc_reuse = 1;
	inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer_flags & INET_PROTOSW_ICSK);
	inet_clear_bit(INET_FLAGS_NODEFRAG, sk);

	struct inet_sock *inet = inet_sk(sk);
	// A raw socket has no port, so skc_num holds its protocol number instead. This also makes the
	// socket count as already bound, which __inet_bind and inet_send_prepare test through skc_num.
	if (sock->type == SOCK_RAW) {
		sk->skc_num = (u16)protocol;
		if (protocol == IPPROTO_RAW)
			inet_set_bit(INET_FLAGS_HDRINCL, sk);
	}
	inet->pmtudisc = READ_ONCE(net->ipv4.inet.sysctl_ip_no_pmtu_disc) ? 0 : 1;
	atomic_set(&inet->inet_id, 0);

	sock_init_data(sock, sk);
	sk->sk_destruct = inet_sock_destruct;
	sk->sk_protocol = (u16)protocol;
	sk->sk_backlog_rcv = sk->skc_prot->backlog_rcv;
	sk->sk_txrehash = READ_ONCE(net->core_settings.txrehash);

	inet->uc_ttl = -1;
	inet_set_bit(INET_FLAGS_MC_LOOP, sk);
	inet->mc_ttl = 1;
	inet_set_bit(INET_FLAGS_MC_ALL, sk);
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;

	if (sk->skc_num) {
		// A raw socket is hashed at once by its protocol number.
		inet->inet_sport = htons(sk->skc_num);
		err = sk->skc_prot->hash(sk);
		if (err)
			goto out_release;
	}
	if (sk->skc_prot->init) {
		// Runs after the generic defaults are in place, so the protocol may override them.
		err = sk->skc_prot->init(sk);
		if (err)
			goto out_release;
	}
	// Programs see the socket fully set up, and a refusal undoes it like any other failure. Kernel
	// sockets are not subject to them.
	if (!kern && cgroup_bpf_enabled(cg_sock_create)) {
		err = __cgroup_bpf_run_filter_sk(sk, cg_sock_create);
		if (err)
			goto out_release;
	}
	return 0;

out_release:
	sk_common_release(sk);
	// Leaves the struct socket without a sock, so a later inet_release returns at once and does
	// not close it twice.
	sock->sk = nullptr;
	return err;
}

int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;

	// Nothing to close when creation failed or the socket was released before.
	if (!sk)
		return 0;
	if (!sk->sk_kern_sock && cgroup_bpf_enabled(cg_sock_release))
		__cgroup_bpf_run_filter_sk(sk, cg_sock_release);
	// Groups the socket joined are left before it goes.
	ip_mc_drop_socket(sk);
	// Without SO_LINGER the protocol's close is told not to wait at all.
	long timeout = 0;
	if (sock_flag(sk, SK_FLAG_LINGER))
		timeout = (long)sk->sk_lingertime;
	sock->sk = nullptr;
	sk->skc_prot->close(sk, timeout);
	return 0;
}

/* ---- Re-routing a connected socket ---- */

void inet_sk_flow_fill(const struct sock *sk, struct flowi4 *fl4, __be32 saddr)
{
	const struct inet_sock *inet = inet_sk(sk);
	const struct ip_options_record *opt = inet->inet_opt;

	// Clears the fields that are not set below, as the flow often lives in the socket's cork and
	// still holds an earlier lookup.
	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = sk->skc_bound_dev_if;
	fl4->flowi4_mark = sk->sk_mark;
	// Keeps bits 1 to 4 of the TOS byte for the lookup: 0xb8 becomes 0x18.
	fl4->flowi4_tos = (u8)(inet->tos & 0x1e);
	fl4->flowi4_scope = sock_flag(sk, SK_FLAG_LOCALROUTE) ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
	fl4->flowi4_proto = (u8)sk->sk_protocol;
	fl4->flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? FLOW_FLAG_ANY_SOURCE : 0;
	fl4->flowi4_uid = sk->sk_uid;
	// A source route goes to its first hop.
	fl4->daddr = opt && opt->opt.srr ? opt->opt.first_hop : sk->skc_daddr;
	// A zero saddr leaves the choice of source to the route lookup, which is what
	// inet_sk_reselect_saddr relies on.
	fl4->saddr = saddr;
	fl4->fl4_sport = inet->inet_sport;
	fl4->fl4_dport = sk->skc_dport;
}

// The route failed in SYN-SENT with "ip_dynaddr" set: try the source the
// route now gives, moving the socket to it.
static int inet_sk_reselect_saddr(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);
	__be32 old_saddr = inet->inet_saddr;
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;

	inet_sk_flow_fill(sk, fl4, 0);
	struct ipv4_route *rt = ip_route_output_flow(net, fl4, sk);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	// The lookup was started with source 0 and has written its choice back into the flow.
	__be32 new_saddr = fl4->saddr;
	// Same source as before: only the new route has to be attached, and the tables stay as they
	// are.
	if (new_saddr == old_saddr) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	int err = inet_bhash2_update_saddr(sk, &new_saddr, AF_INET);
	if (err) {
		// The socket did not take the route over, so its reference is dropped here. On the other
		// paths sk_setup_caps receives it.
		dst_release(&rt->dst);
		return err;
	}
	sk_setup_caps(sk, &rt->dst);
	// A setting of 1 moves the address silently; anything above 1 also logs the move.
	if (READ_ONCE(net->ipv4.inet.sysctl_ip_dynaddr) > 1)
		pr_info("%s(): shifting inet->saddr from %pI4 to %pI4\n", "inet_sk_reselect_saddr", &old_saddr,
			&new_saddr);
	// The tables hash the socket by its source: hash it again.
	if (sk->skc_prot->rehash)
		sk->skc_prot->rehash(sk);
	return 0;
}

int inet_sk_rebuild_header(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);

	// The cached route is still valid, so there is nothing to rebuild.
	if (__sk_dst_check(sk, 0))
		return 0;
	struct flowi4 *fl4 = &inet->cork.fl.u.ip4;
	inet_sk_flow_fill(sk, fl4, inet->inet_saddr);
	struct ipv4_route *rt = ip_route_output_flow(net, fl4, sk);
	if (!IS_ERR(rt)) {
		sk_setup_caps(sk, &rt->dst);
		return 0;
	}
	int err = (int)PTR_ERR(rt);
	// These capabilities described the lost route and must not outlive it.
	sk->sk_route_caps = 0;
	// The source may change only while no connection exists yet and the user did not bind an
	// address. In any other state the peer already knows the old address, so the routing error
	// stands.
	if (READ_ONCE(net->ipv4.inet.sysctl_ip_dynaddr) && sk->skc_state == SK_ST_SYN_SENT &&
	    !(sk->sk_userlocks & SK_USERLOCK_BINDADDR))
		err = inet_sk_reselect_saddr(sk);
	// Kept as a positive soft error: it is remembered as the likely cause but does not fail the
	// socket by itself.
	if (err)
		WRITE_ONCE(sk->sk_err_soft, -err);
	return err;
}

void inet_sock_destruct(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);

	// The queued buffers go first, since their memory is charged to the socket and the accounting
	// checks below expect zero.
	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
	skb_queue_purge_reason(&sk->sk_error_queue, DROP_REASON_QUEUE_PURGE);
	sk->sk_reserved_mem = 0;
	sk_mem_reclaim(sk);

	// A stream socket must have reached the closed state, and any socket must be marked dead.
	// Otherwise the function logs and returns before options and routes are touched.
	if (sk->sk_type == SOCK_STREAM && sk->skc_state != SK_ST_CLOSE) {
		pr_err("Attempt to release TCP socket in state %d %p\n", sk->skc_state, sk);
		return;
	}
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		pr_err("Attempt to release alive inet socket %p\n", sk);
		return;
	}
	WARN_ON_ONCE(sk_rmem_alloc_get(sk));
	WARN_ON_ONCE(sk_wmem_alloc_get(sk) > 0);
	WARN_ON_ONCE(sk->sk_wmem_queued);
	WARN_ON_ONCE(sk->sk_forward_alloc);

	// No other user of the socket remains at this point, so the pointer is read without an RCU
	// section; the constant condition 1 states that.
	kfree(rcu_dereference_protected(inet->inet_opt, 1));
	inet->inet_opt = nullptr;
	dst_release(sk->sk_dst_cache);
	sk->sk_dst_cache = nullptr;
	dst_release(sk->sk_rx_dst);
	sk->sk_rx_dst = nullptr;
}

/* ---- Bind ---- */

int inet_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	u32 flags = BIND_WITH_LOCK;

	// A protocol with a bind of its own handles the whole call, including its length check and
	// locking.
	if (sk->skc_prot->bind)
		return sk->skc_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (cgroup_bpf_enabled(cg_bind4)) {
		u32 ret_flags = 0;
		// The program may rewrite the address, so it runs before __inet_bind reads and checks it.
		int err = cgroup_bpf_run_sock_addr_locked(sk, uaddr, &addr_len, cg_bind4, nullptr, &ret_flags);
		if (err)
			return err;
		// A program may vouch for a privileged port.
		if (ret_flags & BPF_RET_BIND_NO_CAP_NET_BIND_SERVICE)
			flags |= BIND_NO_CAP_NET_BIND_SERVICE;
	}
	return __inet_bind(sk, uaddr, addr_len, flags);
}

int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	return inet_bind_sk(sock->sk, uaddr, addr_len);
}

int __inet_bind(struct sock *sk, struct sockaddr *uaddr, int, u32 flags)
{
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct net_namespace *net = sock_net(sk);
	__be32 a = addr->sin_addr.s_addr;
	int err;

	if (addr->sin_family != AF_INET) {
		// Old programs bind to any address with AF_UNSPEC.
		if (addr->sin_family != AF_UNSPEC || a != htonl(INADDR_ANY))
			return -EAFNOSUPPORT;
	}

	// A socket bound to a device in an l3mdev domain has its address checked in that domain's
	// table; 0 means there is none, and the local table is used.
	u32 tb_id = l3mdev_fib_table_by_index(net, sk->skc_bound_dev_if);
	if (!tb_id)
		tb_id = RT_TABLE_LOCAL;
	unsigned int chk_addr_ret = inet_addr_type_table(net, a, tb_id);

	// An address that is not local, multicast or broadcast is refused, unless the namespace
	// setting or one of the two socket flags allows foreign addresses. The wildcard address always
	// passes.
	if (!READ_ONCE(net->ipv4.inet.sysctl_ip_nonlocal_bind) && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
	    !inet_test_bit(INET_FLAGS_TRANSPARENT, sk) && a != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
	    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;

	unsigned short snum = ntohs(addr->sin_port);
	// With the default limit of 1024, port 80 needs the capability and port 8080 does not. Port 0
	// is exempt because it asks for a port to be chosen.
	if (snum && snum < (unsigned int)READ_ONCE(net->ipv4.inet.sysctl_ip_prot_sock) &&
	    !(flags & BIND_NO_CAP_NET_BIND_SERVICE) && !ns_capable(net->owner_user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	if (flags & BIND_WITH_LOCK)
		lock_sock(sk);

	err = -EINVAL;
	// Checked under the lock, since two binds may race. Only a closed socket that has no port yet
	// may be bound.
	if (sk->skc_state != SK_ST_CLOSE || sk->skc_num)
		goto out_release_sock;

	sk->skc_rcv_saddr = inet->inet_saddr = a;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0; // the device chooses

	// Port 0 normally picks a free port right here. With the no-port flag only the address is
	// fixed, skc_num stays 0 and the port is left for later. An explicit port is claimed in either
	// case.
	if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
		err = sk->skc_prot->get_port(sk, snum);
		if (err) {
			// A failed bind must leave no address behind, or the socket would look half bound.
			inet->inet_saddr = sk->skc_rcv_saddr = 0;
			goto out_release_sock;
		}
		if (!(flags & BIND_FROM_BPF) && cgroup_bpf_enabled(cg_post_bind4)) {
			// Runs after the port is claimed, so the program sees the final number. Its refusal
			// therefore has to give back both address and port.
			err = __cgroup_bpf_run_filter_sk(sk, cg_post_bind4);
			if (err) {
				inet->inet_saddr = sk->skc_rcv_saddr = 0;
				if (sk->skc_prot->put_port)
					sk->skc_prot->put_port(sk);
				goto out_release_sock;
			}
		}
	}

	// Records what the user fixed. inet_sk_rebuild_header tests the address bit before it lets the
	// source change.
	if (sk->skc_rcv_saddr)
		sk->sk_userlocks |= SK_USERLOCK_BINDADDR;
	if (snum)
		sk->sk_userlocks |= SK_USERLOCK_BINDPORT;
	inet->inet_sport = htons(sk->skc_num);
	sk->skc_daddr = 0;
	sk->skc_dport = 0;
	// A route cached earlier was chosen for the old source address.
	sk_dst_reset(sk);
	err = 0;
out_release_sock:
	if (flags & BIND_WITH_LOCK)
		release_sock(sk);
	return err;
}

int inet_autobind(struct sock *sk)
{
	lock_sock(sk);
	// Callers test the port without the lock, so it is tested again here; another thread may have
	// bound the socket meanwhile, and a second get_port would replace its port.
	if (!sk->skc_num) {
		if (sk->skc_prot->get_port(sk, 0)) {
			release_sock(sk);
			return -EAGAIN;
		}
		inet_sk(sk)->inet_sport = htons(sk->skc_num);
	}
	release_sock(sk);
	return 0;
}

int inet_send_prepare(struct sock *sk)
{
	// A cheap unlocked test: a socket that has a port skips the lock entirely. Protocols with
	// no_autobind send without being given a port here.
	if (!READ_ONCE(sk->skc_num) && !sk->skc_prot->no_autobind && inet_autobind(sk))
		return -EAGAIN;
	return 0;
}

int inet_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	if (inet_send_prepare(sk))
		return -EAGAIN;
	return sk->skc_prot->sendmsg(sk, msg, size);
}

void inet_splice_eof(struct socket *sock)
{
	struct sock *sk = sock->sk;

	// Nothing can be returned from here, so a failed autobind just ends the call.
	if (inet_send_prepare(sk))
		return;
	if (sk->skc_prot->splice_eof)
		sk->skc_prot->splice_eof(sock);
}

int inet_recvmsg(struct socket *sock, struct msghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;

	int err = sk->skc_prot->recvmsg(sk, msg, size, flags, &addr_len);
	// The name length is reported only for a successful receive; it stays 0 when the protocol
	// supplied no address.
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

/* ---- Connect ---- */

// The protocol's check runs the group's connect programs; it is asked only while some are attached.
static int inet_cgroup_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (!(cgroup_bpf_enabled(cg_connect4) || cgroup_bpf_enabled(cg_connect6)) || !sk->skc_prot->pre_connect)
		return 0;
	return sk->skc_prot->pre_connect(sk, uaddr, addr_len);
}

int inet_dgram_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int)
{
	struct sock *sk = sock->sk;

	// Only the family must be present at this stage, because AF_UNSPEC needs no address. The rest
	// of the length is left to the protocol's connect.
	if (addr_len < (int)sizeof(uaddr->sa_family))
		return -EINVAL;
	if (uaddr->sa_family == AF_UNSPEC)
		return sk->skc_prot->disconnect(sk, 0);
	int err = inet_cgroup_pre_connect(sk, uaddr, addr_len);
	if (err)
		return err;
	// The local port has to exist before connecting, since it becomes part of the flow to the
	// peer.
	if (!READ_ONCE(sk->skc_num) && inet_autobind(sk))
		return -EAGAIN;
	return sk->skc_prot->connect(sk, uaddr, addr_len);
}

// State numbers as bits, so one mask tests a state against several at once: (1 << state) & (A |
// B).
#define TCPF_SYN_SENT (1 << SK_ST_SYN_SENT)
#define TCPF_SYN_RECV (1 << SK_ST_SYN_RECV)

// Sleeps until the handshake leaves SYN_SENT/SYN_RECV: the time left, 0 on a time-out.
static long inet_wait_for_connect(struct sock *sk, long timeo)
{
	struct wait_queue_head *wq = &sk->sk_wq->wait;
	struct wait_queue_entry wait;

	// Belongs with wait_woken: the wake function leaves a mark in the entry, so a wake-up that
	// arrives between release_sock and the sleep is not lost.
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	add_wait_queue(wq, &wait);
	while ((1 << sk->skc_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		if (!timeo || signal_pending(current))
			break;
		// The lock must be free during the sleep, or the segments that finish the handshake could
		// not be processed. The loop tests the state again only after taking it back.
		release_sock(sk);
		timeo = wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
		lock_sock(sk);
	}
	remove_wait_queue(wq, &wait);
	return timeo;
}

// The caller holds the socket lock, which is dropped only while waiting. The work has three
// stages: check or start the connection, wait for the handshake unless non-blocking, then turn the
// resulting state into sock->state and a return value. A null uaddr skips the length and AF_UNSPEC
// checks.
int __inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags, int is_sendmsg)
{
	struct sock *sk = sock->sk;
	int err;

	if (uaddr) {
		if (addr_len < (int)sizeof(uaddr->sa_family))
			return -EINVAL;
		if (uaddr->sa_family == AF_UNSPEC) {
			// Lets a thread that sleeps in a connect on the same socket notice that its attempt
			// was torn down.
			sk->sk_disconnects++;
			err = sk->skc_prot->disconnect(sk, flags);
			sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
			return err;
		}
	}

	switch (sock->state) {
	default:
		return -EINVAL;
	case SS_CONNECTED:
		return -EISCONN;
	// A repeated connect. The error is only provisional: a blocking caller goes on to wait below
	// and returns 0 if the handshake completes.
	case SS_CONNECTING:
		if (inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk))
			err = is_sendmsg ? -EINPROGRESS : -EISCONN;
		else
			err = -EALREADY;
		break;
	case SS_UNCONNECTED:
		// The socket layer says unconnected, but the protocol is already past closed, as for a
		// listening socket.
		if (sk->skc_state != SK_ST_CLOSE)
			return -EISCONN;
		err = inet_cgroup_pre_connect(sk, uaddr, addr_len);
		if (err)
			return err;
		err = sk->skc_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			return err;
		sock->state = SS_CONNECTING;
		// With a deferred connect no SYN has gone out yet, so there is no handshake to wait for
		// and the caller sees success.
		if (!err && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk))
			return 0;
		// The first non-blocking call returns -EINPROGRESS; a second one, coming in through
		// SS_CONNECTING, returns -EALREADY.
		err = -EINPROGRESS;
		break;
	}

	long timeo = (flags & O_NONBLOCK) ? 0 : sk->sk_sndtimeo;
	if ((1 << sk->skc_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)) {
		// Both are remembered because the wait drops the lock: the counter may move meanwhile, and
		// timeo is overwritten with the time left.
		int disconnects = sk->sk_disconnects;
		long start = timeo;

		if (!timeo)
			return err;
		timeo = inet_wait_for_connect(sk, timeo);
		// Time ran out and the handshake is still open. If it finished in the last instant the
		// state has changed, and the call goes on to report the result.
		if (!timeo && ((1 << sk->skc_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV)))
			return err;
		// With an unlimited timeout the call may be restarted after the signal. With a finite one
		// it returns -EINTR, as a restart would begin the full timeout again.
		if (signal_pending(current))
			return start == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
		if (disconnects != sk->sk_disconnects)
			return -EPIPE;
	}

	// The attempt failed, for example by a reset. The pending error is fetched and cleared, with
	// -ECONNABORTED if there is none, and the socket is disconnected so that a new connect may be
	// tried.
	if (sk->skc_state == SK_ST_CLOSE) {
		err = sock_error(sk);
		if (!err)
			err = -ECONNABORTED;
		sock->state = SS_UNCONNECTED;
		sk->sk_disconnects++;
		if (sk->skc_prot->disconnect(sk, flags))
			sock->state = SS_DISCONNECTING;
		return err;
	}
	sock->state = SS_CONNECTED;
	return 0;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	lock_sock(sock->sk);
	int err = __inet_stream_connect(sock, uaddr, addr_len, flags, 0);
	release_sock(sock->sk);
	return err;
}

/* ---- Names, shutdown, ioctls ---- */

int inet_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)uaddr;

	sin->sin_family = AF_INET;
	lock_sock(sk);
	if (peer) {
		// peer equal to 1 demands a live connection. Any other non-zero value also accepts a
		// closed or still connecting socket, as long as a peer port is recorded.
		if (!sk->skc_dport ||
		    (((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | TCPF_SYN_SENT)) && peer == 1)) {
			release_sock(sk);
			return -ENOTCONN;
		}
		sin->sin_port = sk->skc_dport;
		sin->sin_addr.s_addr = sk->skc_daddr;
	} else {
		// A socket bound to a multicast or wildcard address may have a different source, so the
		// bound address is preferred and the source is used only when that is zero.
		__be32 addr = sk->skc_rcv_saddr;

		if (!addr)
			addr = inet->inet_saddr;
		sin->sin_port = inet->inet_sport;
		sin->sin_addr.s_addr = addr;
	}
	int sin_addr_len = sizeof(*sin);
	enum cgroup_bpf_attach_type atype = peer ? cg_getpeername4 : cg_getsockname4;
	// Runs under the lock and may rewrite the address and its length, so the length is returned
	// from the variable and not as a constant.
	if (cgroup_bpf_enabled(atype))
		__cgroup_bpf_run_filter_sock_addr(sk, uaddr, &sin_addr_len, atype, nullptr, nullptr);
	release_sock(sk);
	// Zeroed so that the unused tail of the structure carries no stale bytes to the caller.
	memset(sin->__pad, 0, sizeof(sin->__pad));
	return sin_addr_len;
}

int inet_shutdown(struct socket *sock, int how)
{
	struct sock *sk = sock->sk;
	int err = 0;

	// how 0, 1, 2 become the bits 1 (receive), 2 (send) and both.
	how++;
	// After the increment 2 has become 3 and passes, 3 has become 4 and fails the mask, and -1 has
	// become 0 and fails the second test.
	if ((how & ~(SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN)) || !how)
		return -EINVAL;

	lock_sock(sk);
	// sock->state may lag behind the protocol when a non-blocking connect finished unnoticed, so
	// it is brought up to date first.
	if (sock->state == SS_CONNECTING) {
		if ((1 << sk->skc_state) & (TCPF_SYN_SENT | TCPF_SYN_RECV | (1 << SK_ST_CLOSE)))
			sock->state = SS_DISCONNECTING;
		else
			sock->state = SS_CONNECTED;
	}

	switch (sk->skc_state) {
	case SK_ST_CLOSE:
		err = -ENOTCONN;
		// The bits are set all the same: pollers see the shutdown.
		fallthrough;
	default:
		WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | how);
		if (sk->skc_prot->shutdown)
			sk->skc_prot->shutdown(sk, how);
		break;
	// A listener stops only when the receive side is shut. Shutting the send side alone changes
	// nothing and returns 0.
	case SK_ST_LISTEN:
		if (!(how & SK_RCV_SHUTDOWN))
			break;
		fallthrough;
	// No connection exists yet to be shut in one direction, so the whole attempt is dropped.
	case SK_ST_SYN_SENT:
		err = sk->skc_prot->disconnect(sk, O_NONBLOCK);
		sock->state = err ? SS_DISCONNECTING : SS_UNCONNECTED;
		break;
	}
	// Wakes threads that sleep on the socket, so they see the new state at once.
	sk->sk_state_change(sk);
	release_sock(sk);
	return err;
}

int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sock_net(sk);
	void __user *p = (void __user *)arg;
	struct ipv4_route_req rt;
	struct ifreq ifr;
	int err;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT:
		if (copy_from_user(&rt, p, sizeof(rt)))
			return -EFAULT;
		return ip_rt_ioctl(net, cmd, &rt);
	case SIOCRTMSG:
		return -EINVAL;
	case SIOCDARP:
	case SIOCGARP:
	case SIOCSARP:
		return arp_ioctl(net, cmd, p);
	// These commands read a setting, so the filled ifreq is copied back to the user, but only on
	// success. The group below changes settings and copies in only.
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCGIFPFLAGS:
		if (get_user_ifreq(&ifr, nullptr, p))
			return -EFAULT;
		err = devinet_ioctl(net, cmd, &ifr);
		if (!err && put_user_ifreq(&ifr, p))
			err = -EFAULT;
		return err;
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFNETMASK:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCSIFFLAGS:
		if (get_user_ifreq(&ifr, nullptr, p))
			return -EFAULT;
		return devinet_ioctl(net, cmd, &ifr);
	default:
		// Commands unknown to the family go to the protocol. Without a handler there, -ENOIOCTLCMD
		// tells the caller that nobody recognised the command.
		if (sk->skc_prot->ioctl)
			return sk_ioctl(sk, cmd, p);
		return -ENOIOCTLCMD;
	}
}

/* ---- Listening and accepting ---- */

int __inet_listen_sk(struct sock *sk, int backlog)
{
	int old_state = sk->skc_state;

	// Called with the socket locked. Listening may start from the closed state only; a listener
	// may come back to change its backlog.
	if (!((1 << old_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		return -EINVAL;
	// Stored as unsigned, so a backlog of -1 becomes 4294967295, in practice no limit. It is
	// written before the listener starts, so the limit holds from the first connection.
	WRITE_ONCE(sk->sk_max_ack_backlog, (u32)backlog);
	// Listening already: only the backlog changes.
	if (old_state == SK_ST_LISTEN)
		return 0;
	int err = inet_csk_listen_start(sk);
	if (err)
		return err;
	// Reached only on the change from closed to listening, not when the backlog is adjusted.
	tcp_call_sock_ops(sk, TCP_SOCK_OPS_TCP_LISTEN);
	return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	int err = -EINVAL;

	lock_sock(sk);
	if (sock->state == SS_UNCONNECTED && sock->type == SOCK_STREAM)
		err = __inet_listen_sk(sk, backlog);
	release_sock(sk);
	return err;
}

void __inet_accept(struct socket *sock, struct socket *newsock, struct sock *newsk)
{
	lock_sock(newsk);
	// The peer may close or reset the connection before it is accepted, so closing states and even
	// closed are legitimate here.
	WARN_ON(!((1 << newsk->skc_state) &
		  ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_SYN_RECV) | (1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_FIN_WAIT2) |
		   (1 << SK_ST_CLOSE) | (1 << SK_ST_CLOSE_WAIT) | (1 << SK_ST_CLOSING))));
	if (test_bit(SOCK_SUPPORT_ZC, &sock->flags))
		set_bit(SOCK_SUPPORT_ZC, &newsock->flags);
	// Ties sock and socket together under the lock, so that no state change of the new connection
	// falls in between.
	sock_graft(newsk, newsock);
	newsock->state = SS_CONNECTED;
	release_sock(newsk);
}

int inet_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	// The protocol's accept fills err only when it returns no sock; -EINVAL stands in case it does
	// not.
	int err = -EINVAL;
	struct sock *newsk = sock->sk->skc_prot->accept(sock->sk, flags, &err, kern);

	if (!newsk)
		return err;
	__inet_accept(sock, newsock, newsk);
	return 0;
}

/* ---- The family operation tables ---- */

const struct proto_ops inet_stream_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = inet_accept,
	.getname = inet_getname,
	.poll = tcp_poll,
	.ioctl = inet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = inet_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = tcp_mmap,
	.splice_read = tcp_splice_read,
	.splice_eof = inet_splice_eof,
	.set_peek_off = nullptr,
	.peek_len = tcp_peek_len,
	.read_sock = tcp_read_sock,
	.read_skb = tcp_read_skb,
	.sendmsg_locked = tcp_sendmsg_locked,
	.set_rcvlowat = tcp_set_rcvlowat,
};

// UDP sockets: no listening or accepting, and connect merely fixes the peer, so it goes through
// inet_dgram_connect and waits for no handshake.
const struct proto_ops inet_dgram_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = udp_poll,
	.ioctl = inet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = inet_splice_eof,
	.set_peek_off = sk_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = udp_read_skb,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

// Shared by raw and ping sockets. It differs from the UDP table in its generic datagram_poll and
// in having no peek offset and no read_skb.
const struct proto_ops inet_sockraw_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = inet_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet_getname,
	.poll = datagram_poll,
	.ioctl = inet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = inet_splice_eof,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

static const struct net_proto_family inet_family_ops = {
	.family = AF_INET,
	.create = inet_create,
	.owner = nullptr,
};

// The socket types of the family, each with its protocol's record.
struct inet_protosw inetsw_array[] = {
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_UDP,
		.prot = &udp_prot,
		.ops = &inet_dgram_ops,
		.flags = INET_PROTOSW_PERMANENT,
	},
	{
		.list = {},
		.type = SOCK_STREAM,
		.protocol = IPPROTO_TCP,
		.prot = &tcp_prot,
		.ops = &inet_stream_ops,
		.flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK,
	},
	{
		.list = {},
		.type = SOCK_DGRAM,
		.protocol = IPPROTO_ICMP,
		.prot = &ping_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
	{
		.list = {},
		.type = SOCK_RAW,
		.protocol = IPPROTO_IP, // any protocol
		.prot = &raw_prot,
		.ops = &inet_sockraw_ops,
		.flags = INET_PROTOSW_REUSE,
	},
};

/* ---- Per-namespace defaults ---- */

static int inet_init_net(struct net_namespace *net)
{
	struct netns_inet *in = &net->ipv4.inet;

	seqlock_init(&in->ip_local_ports_lock);
	// Both ends are included, which gives 28232 ports for automatic choice.
	in->ip_local_ports_range[0] = 32768;
	in->ip_local_ports_range[1] = 60999;
	seqlock_init(&in->ping_group_range_lock);
	// Nobody may create ping sockets until the range is opened.
	in->ping_group_range[0] = (kgid_t)1;
	// With the lower bound above the upper one, no group id satisfies 1 <= gid <= 0.
	in->ping_group_range[1] = (kgid_t)0;
	in->sysctl_ip_default_ttl = 64;
	in->sysctl_ip_fwd_update_priority = 1;
	// Off by default: inet_sk_rebuild_header then never moves a connecting socket to another
	// source address.
	in->sysctl_ip_dynaddr = 0;
	in->sysctl_ip_early_demux = 1;
	in->sysctl_udp_early_demux = 1;
	in->sysctl_tcp_early_demux = 1;
	net->ipv4.fib.sysctl_nexthop_compat_mode = 1;
	// Ports below this number need CAP_NET_BIND_SERVICE in __inet_bind.
	in->sysctl_ip_prot_sock = 1024;
	in->sysctl_igmp_max_memberships = 20;
	in->sysctl_igmp_max_msf = 10;
	in->sysctl_igmp_llm_reports = 1;
	in->sysctl_igmp_qrv = 2;
	in->sysctl_fib_notify_on_flag_change = 0;
	return 0;
}

static struct pernet_operations inet_net_ops = {.init = inet_init_net};

int ip_misc_proc_init(void);

// The counter blocks live in the namespace record; TCP's constants are set here.
static int ipv4_mib_init_net(struct net_namespace *net)
{
	unsigned long *tcp = net->ipv4.mib.tcp;

	// The timeouts are in milliseconds, 200 up to 120000, which is two minutes. -1 is the MIB's
	// way to say that the number of connections has no fixed limit.
	tcp[(int)tcp_mib::RtoAlgorithm] = 1;
	tcp[(int)tcp_mib::RtoMin] = 200;
	tcp[(int)tcp_mib::RtoMax] = 120000;
	tcp[(int)tcp_mib::MaxConn] = (unsigned long)-1;
	return 0;
}

static struct pernet_operations ipv4_mib_ops = {.init = ipv4_mib_init_net};

void inet_mibs_setup(void)
{
	// Counters are updated all over the stack without a check, so start-up cannot go on without
	// them.
	if (register_pernet_subsys(&ipv4_mib_ops))
		panic("%s: Cannot init ipv4 mibs\n", "inet_init");
}

// The transport records and the family; an error unregisters what was registered.
int inet_family_register(void)
{
	raw_hashinfo_init(&raw_v4_hashinfo);
	// The 1 asks for a slab cache for the protocol's sockets; inet_create warns when a protocol
	// has none.
	int rc = proto_register(&tcp_prot, 1);
	if (rc)
		return rc;
	rc = proto_register(&udp_prot, 1);
	if (rc)
		goto out_unregister_tcp;
	rc = proto_register(&raw_prot, 1);
	if (rc)
		goto out_unregister_udp;
	rc = proto_register(&ping_prot, 1);
	if (rc)
		goto out_unregister_raw;
	// Comes last, because once the family is registered a socket call can reach inet_create.
	rc = sock_register(&inet_family_ops);
	if (rc)
		goto out_unregister_ping;
	return 0;
// The labels run in reverse order of registration and fall through: if raw_prot fails, the jump
// lands on UDP, then TCP is undone as well.
out_unregister_ping:
	proto_unregister(&ping_prot);
out_unregister_raw:
	proto_unregister(&raw_prot);
out_unregister_udp:
	proto_unregister(&udp_prot);
out_unregister_tcp:
	proto_unregister(&tcp_prot);
	return rc;
}

/* ---- ICMP's steps ---- */

static const struct net_protocol icmp_protocol = {
	.handler = icmp_rcv,
	.err_handler = icmp_err,
	.flags = NET_PROTO_NO_POLICY,
};

void inet_icmp_protocol_setup(void)
{
	// A failure is only logged; incoming ICMP then finds no handler, but the family still comes
	// up.
	if (inet_add_protocol(&icmp_protocol, IPPROTO_ICMP) < 0)
		pr_crit("IPv4: %s: Cannot add ICMP protocol\n", "inet_init");
}

void inet_icmp_setup(void)
{
	// Errors and replies cannot leave without it.
	if (icmp_init() < 0)
		panic("Failed to create the ICMP control socket.\n");
}

int inet_ctl_sock_create(struct sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net_namespace *net)
{
	struct socket *sock;
	// On failure *skp is left untouched, so callers must look at the return value first.
	int rc = sock_create_kern(net, family, type, protocol, &sock);

	if (rc == 0) {
		struct sock *sk = sock->sk;
		// Used from softirq: it must never sleep for memory nor borrow a task's page fragment.
		sk->sk_allocation = GFP_ATOMIC;
		sk->sk_use_task_frag = false;
		// It only sends: no lookup may find it.
		sk->skc_prot->unhash(sk);
		*skp = sk;
	}
	return rc;
}

// UDP's receive and error handlers for protocol 17.
static const struct net_protocol udp_protocol = {udp_rcv, udp_err, NET_PROTO_NO_POLICY};
// TCP's for protocol 6: ICMP errors must quote a segment of ours exactly.
static const struct net_protocol tcp_protocol = {tcp_v4_input, tcp_v4_icmp_error,
						 NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};

void inet_protocols_setup(void)
{
	// A missing handler costs only its protocol: start-up goes on.
	if (inet_add_protocol(&udp_protocol, IPPROTO_UDP) < 0)
		pr_crit("%s: Cannot add UDP protocol\n", "inet_init");
	if (inet_add_protocol(&tcp_protocol, IPPROTO_TCP) < 0)
		pr_crit("%s: Cannot add TCP protocol\n", "inet_init");
}

void inet_protosw_setup(void)
{
	// All heads must be valid empty lists before the first registration, which walks them. Types
	// without an entry keep an empty list, which inet_protosw_find reports as -ESOCKTNOSUPPORT.
	for (auto &head : inetsw)
		INIT_LIST_HEAD(&head);
	for (auto &q : inetsw_array)
		inet_register_protosw(&q);
}

void inet_transports_setup(void)
{
	tcp_boot_init();
	udp_init();
	udplite4_register();
	raw_init();
	ping_init();
}

void inet_pernet_setup(void)
{
	if (register_pernet_subsys(&inet_net_ops))
		pr_crit("%s: Cannot init ipv4 inet pernet ops\n", "inet_init");
	// Without its /proc files the family still works; a failure removes those before it and skips the rest.
	if (raw_proc_init())
		return;
	if (tcp4_proc_register())
		goto out_raw;
	if (udp4_proc_init())
		goto out_tcp;
	if (ping_proc_init())
		goto out_udp;
	if (ip_misc_proc_init())
		goto out_ping;
	return;
out_ping:
	ping_proc_exit();
out_udp:
	// UDP's file has no remover yet; it stays.
out_tcp:
	tcp4_proc_unregister();
out_raw:
	raw_proc_exit();
}

__be32 inet_current_timestamp(void)
{
	struct timespec64 ts;

	ktime_get_real_ts64(&ts);
	// Milliseconds since midnight UTC, in network order. With tv_sec 90061 and half a second,
	// 90061 % 86400 gives 3661 and the result is 3661500. The largest value, 86399999, fits easily
	// in 32 bits.
	u32 secs = (u32)(ts.tv_sec % 86400);
	u32 msecs = secs * 1000 + (u32)(ts.tv_nsec / 1000000);
	return htonl(msecs);
}

// IGMP packets need no error handler and no policy exemption.
static const struct net_protocol igmp_protocol = {igmp_receive, nullptr, 0};

static int inet_init(void)
{
	// The only step whose failure stops the family with an error code. Later steps either log and
	// go on or panic.
	int rc = inet_family_register();
	if (rc)
		return rc;
	ip_route_sysctl_setup();
	inet_icmp_protocol_setup();
	inet_protocols_setup();
	if (inet_add_protocol(&igmp_protocol, IPPROTO_IGMP) < 0)
		pr_crit("IPv4: %s: Cannot add IGMP protocol\n", __func__);
	// Must come before the steps that create kernel sockets, such as ICMP's control socket,
	// because inet_create looks their type up in these lists.
	inet_protosw_setup();
	arp_init();
	ip_layer_setup();
	inet_mibs_setup();
	inet_transports_setup();
	inet_icmp_setup();
	if (ip_mr_init())
		pr_crit("IPv4: %s: Cannot init ipv4 mroute\n", "inet_init");
	inet_pernet_setup();
	ip_frag_setup();
	// Opens the door to incoming IPv4 packets, so it waits until handlers, routes, counters and
	// fragment reassembly are set up.
	dev_add_pack(&ip_packet_type);
	iptun_lwt_register();
	return 0;
}
fs_initcall(inet_init);

// ---- Segmentation and receive offload of IPv4 and IP-in-IP ----

#include <net/gro.h>
#include <net/gso.h>
#include <net/udp.h>
#include <net/udp_tunnel.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>

// Flag bits of the header's frag_off field in host order: 0x4000 forbids fragmentation, 0x2000
// says more fragments follow.
#define IP_HDR_DF 0x4000
#define IP_HDR_MF 0x2000
#define IPPROTO_IPIP_NR 4

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	bool udpfrag = false, fixedid = false, encap;
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	unsigned int offset = 0;

	skb_reset_network_header(skb);
	// Distance from the link header to this IP header. It is the same in every segment, so the
	// loop below finds each segment's header with it.
	int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
	if (!skb_may_pull(skb, sizeof(struct ipv4_header)))
		return segs;
	struct ipv4_header *iph = ipv4_hdr(skb);
	unsigned int ihl = iph->ihl * 4u;
	if (ihl < sizeof(*iph))
		return segs;
	// Copied before the next pull, which may reallocate the data and leave iph pointing to the old
	// place.
	u16 id = ntohs(iph->id);
	u8 proto = iph->protocol;
	// The pull may move the header.
	if (!skb_may_pull(skb, ihl))
		return segs;
	skb_pull(skb, ihl);

	// A non-zero level means an outer header was already handled, so this call works on an inner
	// one. The device must then support the offloads for encapsulated packets.
	encap = skb_segment_cb_of(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev ? skb->dev->encap_features : 0;
	// Adds up the header bytes passed so far. For a tunnelled packet the nested call sees a value
	// above zero.
	skb_segment_cb_of(skb)->encap_level += (int)ihl;
	skb_reset_transport_header(skb);

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	// The GSO type describes the innermost packet, so the outer header of a tunnel is not treated
	// as a UDP fragment or a fixed-identification packet.
	if (!skb->encapsulation || encap) {
		udpfrag = skb_shinfo(skb)->gso_type & SKB_GSO_UDP;
		fixedid = skb_shinfo(skb)->gso_type & SKB_GSO_TCP_FIXEDID;
		// A fixed identification is only sound where nobody reassembles.
		if (fixedid && !(ipv4_hdr(skb)->frag_off & htons(IP_HDR_DF)))
			return segs;
	}

	const struct net_offload *ops = READ_ONCE(inet_offloads[proto]);
	if (ops && ops->callbacks.gso_segment) {
		segs = ops->callbacks.gso_segment(skb, features);
		// No segments and no error means the packet goes out whole. The nested handlers may have
		// moved the network header, so it is put back.
		if (!segs)
			skb->network_header = (u16)(skb->mac_header + nhoff);
	}
	if (IS_ERR_OR_NULL(segs))
		return segs;

	bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
	for (skb = segs; skb; skb = skb->next) {
		unsigned int tot_len;

		iph = (struct ipv4_header *)(skb_mac_header(skb) + nhoff);
		if (udpfrag) {
			// Offsets count units of 8 bytes. With 1480 payload bytes per piece the second gets
			// 1480 >> 3 = 185 and the third 370. Each piece but the last carries the
			// more-fragments bit, and all keep the original identification, by which they are
			// joined again.
			iph->frag_off = htons((u16)(offset >> 3));
			if (skb->next)
				iph->frag_off |= htons(IP_HDR_MF);
			offset += skb->len - (unsigned int)nhoff - ihl;
			tot_len = skb->len - (unsigned int)nhoff;
		} else if (skb_is_gso(skb)) {
			if (!fixedid) {
				iph->id = htons(id);
				// This piece will itself be split later, so it uses up one identification per
				// final packet: starting at 100 with gso_segs 4, the next piece begins at 104.
				id = (u16)(id + skb_shinfo(skb)->gso_segs);
			}
			// The header must describe one final packet, not the whole piece. With the IP header
			// at head + 64, data at head + 116 and gso_size 1448, the length is 1448 + 116 - 64 =
			// 1500.
			if (gso_partial)
				tot_len = skb_shinfo(skb)->gso_size + (unsigned int)skb_segment_cb_of(skb)->data_offset +
					  (unsigned int)(skb->head - (unsigned char *)iph);
			else
				tot_len = skb->len - (unsigned int)nhoff;
		} else {
			if (!fixedid)
				iph->id = htons(id++);
			tot_len = skb->len - (unsigned int)nhoff;
		}
		iph->tot_len = htons((u16)tot_len);
		// Must follow the changes to length, identification and fragment bits, all of which the
		// checksum covers.
		ip_send_check(iph);
		if (encap)
			skb_reset_inner_headers(skb);
		skb->network_header = (u16)((unsigned char *)iph - skb->head);
		skb_update_mac_len(skb);
	}
	return segs;
}

struct sk_buff *inet_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	struct sk_buff *pp = nullptr, *p;
	// Starts as 1, so every early exit passes the packet on unmerged.
	int flush = 1;
	unsigned int off = skb_gro_offset(skb);
	unsigned int hlen = off + sizeof(struct ipv4_header);
	const struct net_offload *ops;

	auto *iph = (struct ipv4_header *)skb_gro_header(skb, hlen, off);
	if (!iph)
		goto out;
	ops = READ_ONCE(inet_offloads[iph->protocol]);
	if (!ops || !ops->callbacks.gro_receive)
		goto out;
	// Only option-less headers line up with the held packets' offsets.
	if (*(const u8 *)iph != 0x45)
		goto out;
	if (ip_is_fragment(iph))
		goto out;
	// Summing a valid header together with its checksum gives 0; anything else is damaged and is
	// not merged.
	if (ip_fast_csum(iph, 5))
		goto out;

	{
		GRO_CB(skb)->l4_proto = iph->protocol;
		u16 id = ntohs(iph->id);
		u16 frag = ntohs(iph->frag_off);
		// Zero only if the IP length equals the bytes present and no fragment bit besides DF is
		// set. A 40-byte packet padded to 46 gives 40 ^ 46 = 6 and is not merged.
		flush = (u16)((ntohs(iph->tot_len) ^ skb_gro_len(skb)) | (frag & ~IP_HDR_DF));

		gro_list_for_each(p, head) {
			if (!gro_flow_match(p))
				continue;
			auto *iph2 = (const struct ipv4_header *)(p->data + off);
			// The XORs are zero only when protocol and both addresses agree; otherwise the held
			// packet is ruled out for the handlers that follow.
			if ((iph->protocol ^ iph2->protocol) | (iph->saddr ^ iph2->saddr) | (iph->daddr ^ iph2->daddr)) {
				gro_set_flow_match(p, false);
				continue;
			}
			// Everything but length, identification and checksum must agree.
			GRO_CB(p)->flush_now |= (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
						      ((iph->frag_off ^ iph2->frag_off) & htons(IP_HDR_DF)));
			GRO_CB(p)->flush_now |= (u16)flush;

			// The distance from the held packet's first identification must equal the segments
			// merged so far: with 100 held and 3 segments, 103 gives 3 ^ 3 = 0, while 105 gives
			// 0xFFFF. If both packets carry DF, the raw distance is kept for the transport to
			// judge.
			u16 flush_id = (u16)(id - ntohs(iph2->id));
			if (!gro_flag(p, GRO_IP_ATOMIC) || !(frag & IP_HDR_DF))
				flush_id = (u16)(flush_id ^ GRO_CB(p)->seg_count) ? 0xFFFF : 0;
			// At this point the flag still describes the header outside this one. If that had DF
			// set, its result may be overwritten; otherwise both results must pass, hence the OR.
			if (gro_flag(skb, GRO_IP_ATOMIC))
				GRO_CB(p)->ip_id_check = flush_id;
			else
				GRO_CB(p)->ip_id_check |= flush_id;
		}

		// Set only after the loop, which needs the outer header's value.
		gro_set_flag(skb, GRO_IP_ATOMIC, frag & IP_HDR_DF);
		GRO_CB(skb)->flush_now |= (u16)flush;
		// Slot 0 is for the outer header and slot 1 for the inner one, marked by ipip_gro_receive.
		GRO_CB(skb)->net_offsets[gro_flag(skb, GRO_ENCAP_MARK) ? 1 : 0] = (u16)off;
		skb_set_network_header(skb, (int)off);
		// Moves the offset behind this header, so the transport handler finds its own header at
		// the start.
		skb_gro_pull(skb, sizeof(*iph));
		skb_set_transport_header(skb, (int)skb_gro_offset(skb));
		pp = call_gro_receive(ops->callbacks.gro_receive, head, skb);
	}
out:
	skb_gro_flush_final(skb, pp, flush);
	return pp;
}

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *iph = (struct ipv4_header *)(skb->data + nhoff);
	unsigned int len = skb->len - (unsigned int)nhoff;
	__be16 old = iph->tot_len;
	// Past 65535 only the segment count tells the size.
	__be16 now = htons(len > 65535 ? 0 : (u16)len);

	// Set only when ipip_gro_complete came first, so this is the inner header and its place is
	// recorded as such.
	if (skb->encapsulation) {
		skb_set_inner_protocol(skb, htons(ETHERTYPE_IPV4));
		skb_set_inner_network_header(skb, nhoff);
	}
	iph->tot_len = now;
	// Adjusts the checksum by the difference between the two lengths, which spares summing the
	// whole header again.
	csum_replace2(&iph->check, old, now);

	const struct net_offload *ops = READ_ONCE(inet_offloads[iph->protocol]);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		return -ENOSYS;
	// Merged packets never carry options.
	return ops->callbacks.gro_complete(skb, nhoff + (int)sizeof(*iph));
}

static struct sk_buff *ipip_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	// Only packets marked for IPv4 tunnelling may be split here. The shared routine then runs a
	// second time, now for the inner header.
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return inet_gso_segment(skb, features);
}

static struct sk_buff *ipip_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	// One tunnel level is merged; deeper ones go up whole.
	if (gro_flag(skb, GRO_ENCAP_MARK)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	// Marks the packet as inside a tunnel: a further IP-in-IP header is refused above, and
	// inet_gro_receive files its offset under slot 1.
	gro_set_flag(skb, GRO_ENCAP_MARK, true);
	return inet_gro_receive(head, skb);
}

static int ipip_gro_complete(struct sk_buff *skb, int nhoff)
{
	// Both marks are needed for a later split: the type lets ipip_gso_segment accept the packet,
	// and the flag tells inet_gso_segment that there is an inner header.
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return inet_gro_complete(skb, nhoff);
}

static struct packet_offload ip_packet_offload = {
	.type = cpu_to_be16(ETHERTYPE_IPV4),
	.priority = 0,
	.callbacks = {
		.gso_segment = inet_gso_segment,
		.gro_receive = inet_gro_receive,
		.gro_complete = inet_gro_complete,
	},
	.list = {},
};

static const struct net_offload ipip_offload = {
	.callbacks = {
		.gso_segment = ipip_gso_segment,
		.gro_receive = ipip_gro_receive,
		.gro_complete = ipip_gro_complete,
	},
	.flags = 0,
};

int ipv4_offload_init(void)
{
	// Each failure is only logged. A protocol without an entry is passed on unmerged, since
	// inet_gro_receive checks for a missing handler.
	if (udpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add UDP protocol offload\n", "ipv4_offload_init");
	if (tcpv4_offload_init() < 0)
		pr_crit("IPv4: %s: Cannot add TCP protocol offload\n", "ipv4_offload_init");
	if (inet_add_offload(&ipip_offload, IPPROTO_IPIP_NR) < 0)
		pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", "ipv4_offload_init");
	// Registered after the transports, so the first IPv4 packet to be merged finds their handlers
	// in place.
	dev_add_offload(&ip_packet_offload);
	return 0;
}
fs_initcall(ipv4_offload_init);
