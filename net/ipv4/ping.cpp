// Ping sockets: datagram sockets of protocol 1 that let members of the
// namespace's ping group range send echo requests and read the replies
// meant for them, without the rights raw sockets need. The kernel owns the
// identifier (the socket's bound number) and the checksum.
#include <net/ping.h>
#include <zelvo/bpf-cgroup.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/icmpv6.h>
#include <net/addrconf.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/in_device.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/datagram.h>
#include <net/udp.h>
#include <net/l3mdev.h>
#include <net/drop_reasons.h>
#include <net/net_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/proc_fs.h>
#include <zelvo/seq_file.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/user_namespace.h>
#include <zelvo/fs.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/module.h>

#ifndef MSG_DONTROUTE
#define MSG_DONTROUTE 0x4
#endif
#ifndef MSG_PROBE
#define MSG_PROBE 0x10
#endif
#ifndef MSG_CONFIRM
#define MSG_CONFIRM 0x800
#endif
#define PING_FLOW_ANYSRC 0x01
// The limit covers the ICMP header plus the data, since len in ping_common_sendmsg counts both. A
// length of 65535 passes that check and 65536 gets EMSGSIZE.
#define PING_MAX_LEN 0xFFFF

// Changes to the slots and to each member's skc_num are made under the table's lock. Lookups and
// the proc walk take only the RCU read lock, so nodes must be linked and unlinked with the _rcu
// list helpers.
static struct ping_table ping_table;
// The identifier handed out last by the automatic search, in host byte order. It is read and
// written under ping_table.lock, and the next search starts one above it, so a number just
// released is not the first to be reused.
static u16 ping_port_rover;

// The per-namespace salt shifts where a number lands, so equal numbers in two namespaces tend to
// use different slots. A slot still mixes numbers and namespaces, which is why ping_lookup
// compares both on each node.
static unsigned int ping_hashfn(const struct net_namespace *net, unsigned int num)
{
	return (num + net->hash_salt) & PING_HTABLE_MASK;
}

static struct hlist_head *ping_hashslot(const struct net_namespace *net, unsigned int num)
{
	return &ping_table.hash[ping_hashfn(net, num)];
}

// The node lives in the sock_common part, so container_of gives the base and the downcast gives
// the whole socket. This holds because ping_get_port, the one place that links nodes here, is
// given full sockets.
static struct sock *ping_sk_of_node(struct hlist_node *n)
{
	return static_cast<struct sock *>(container_of(n, struct sock_common, skc_node));
}

// Binds sk to ident, in host byte order, and puts it in the table; 0 asks for a free number.
// Returns 0 or -EADDRINUSE, and on failure sk is left as it was. The search, the choice and the
// insertion share one hold of the lock, so two sockets cannot both claim the same free number.
int ping_get_port(struct sock *sk, unsigned short ident)
{
	struct net_namespace *net = sock_net(sk);
	struct hlist_head *hlist;

	spin_lock_bh(&ping_table.lock);
	if (ident == 0) {
		u32 i;
		// The u16 wraps by itself: with the rover at 65535 the sum becomes 0, which the loop turns
		// into 1. The loop counter, not the number, ends the search, so a full table fails after
		// 65536 rounds instead of spinning.
		u16 result = (u16)(ping_port_rover + 1);

		for (i = 0; i < (1u << 16); i++, result++) {
			if (!result)
				result++; // never 0
			hlist = ping_hashslot(net, result);
			bool used = false;
			for (struct hlist_node *n = hlist->first; n; n = n->next) {
				if (ping_sk_of_node(n)->skc_num == result) {
					used = true;
					break;
				}
			}
			// A number held by another socket is passed over here even if both sockets allow
			// reuse; sharing is possible only when the caller names the number.
			if (!used)
				break;
		}
		if (i >= (1u << 16))
			goto fail;
		ping_port_rover = ident = result;
	} else {
		hlist = ping_hashslot(net, ident);
		for (struct hlist_node *n = hlist->first; n; n = n->next) {
			struct sock *sk2 = ping_sk_of_node(n);
			if (sk2->skc_num != ident)
				continue;
			// Sharing needs the reuse flag on both sides, and on each holder of the number: one
			// socket without it is enough to refuse. The loop therefore goes on through the whole
			// slot instead of stopping at the first match.
			if (!sk2->skc_reuse || !sk->skc_reuse)
				goto fail;
		}
	}
	sk->skc_num = ident;
	// The table owns one reference, dropped again by ping_unhash. The RCU-free flag has to be set
	// before the node becomes visible, because readers use the socket without taking a reference
	// and rely on its memory outliving their read section.
	if (hlist_unhashed(&sk->skc_node)) {
		sock_hold(sk);
		sock_set_flag(sk, SK_FLAG_RCU_FREE);
		hlist_add_head_rcu(&sk->skc_node, ping_hashslot(net, ident));
		sock_prot_inuse_add(net, sk->skc_prot, 1);
	}
	spin_unlock_bh(&ping_table.lock);
	return 0;
fail:
	spin_unlock_bh(&ping_table.lock);
	return -EADDRINUSE;
}

int ping_hash(struct sock *sk)
{
	(void)sk;
	// Ping sockets enter the table only through ping_get_port.
	BUG();
	return 0;
}

// Undoes ping_get_port and also serves as put_port. The unhashed test makes a second call, or a
// call on a socket that was never bound, do nothing, so the table's reference and the in-use count
// are dropped once only.
void ping_unhash(struct sock *sk)
{
	spin_lock_bh(&ping_table.lock);
	if (!hlist_unhashed(&sk->skc_node)) {
		hlist_del_init_rcu(&sk->skc_node);
		sk->skc_num = 0;
		inet_sk(sk)->inet_sport = 0;
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
		// Drops the table's reference without the free-on-zero step, so the caller must still hold
		// a reference of its own.
		__sock_put(sk);
	}
	spin_unlock_bh(&ping_table.lock);
}

// The socket that owns an echo reply or the request an error quotes.
static struct sock *ping_lookup(struct net_namespace *net, struct sk_buff *skb, u16 ident)
{
	struct in6_addr daddr6 = {};
	__be32 daddr = 0;
	int dif, sdif = 0;
	u16 family;

	if (skb->protocol == htons(0x0800)) {
		struct ipv4_route *rt = skb_ipv4_route(skb);
		family = AF_INET;
		// The route's input interface is preferred; the device index stored in the packet stands
		// in when there is no route or the route names none.
		dif = rt && rt->rt_iif ? rt->rt_iif : skb->skb_iif;
		daddr = ipv4_hdr(skb)->daddr;
	} else if (skb->protocol == htons(0x86DD)) {
		family = AF_INET6;
		dif = IP6CB(skb)->iif;
		daddr6 = ipv6_hdr(skb)->daddr;
	} else {
		return nullptr;
	}
	struct hlist_head *hslot = ping_hashslot(net, ident);

	// Takes no reference on the result, so callers must hold the RCU read lock until they are done
	// with the socket. The first match wins, and as sockets are added at the head of a slot, the
	// one bound last is found first among several that share a number.
	for (struct hlist_node *n = rcu_dereference((hslot)->first); n; n = rcu_dereference((n)->next)) {
		struct sock *sk = ping_sk_of_node(n);

		if (sk->skc_num != ident || sk->skc_family != family || !net_eq(sock_net(sk), net))
			continue;
		// A bound address of zero accepts any destination. For an ICMP error this is the
		// destination of the error packet itself, which is this host, and not the address that the
		// quoted request was sent to.
		if (family == AF_INET && sk->skc_rcv_saddr && sk->skc_rcv_saddr != daddr)
			continue;
		if (family == AF_INET6 && ipv6_addr_type(&sk->skc_v6_rcv_saddr) != IPV6_ADDR_ANY &&
		    !ipv6_addr_same(&sk->skc_v6_rcv_saddr, &daddr6))
			continue;
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != dif && sk->skc_bound_dev_if != sdif)
			continue;
		return sk;
	}
	return nullptr;
}

// Tests the effective group first, then the supplementary ones; one hit is enough. Both ends are
// included, so a range of 100 to 200 admits group 200, while a range of 1 to 0 admits nobody
// because no number is at least 1 and at most 0.
static bool ping_group_allowed(struct net_namespace *net)
{
	kgid_t low, high;
	unsigned int seq;

	// The two bounds are read as a pair and re-read if a writer came in between; otherwise an old
	// low could be combined with a new high and admit groups that neither setting allows.
	do {
		seq = read_seqbegin(&net->ipv4.inet.ping_group_range_lock);
		low = net->ipv4.inet.ping_group_range[0];
		high = net->ipv4.inet.ping_group_range[1];
	} while (read_seqretry(&net->ipv4.inet.ping_group_range_lock, seq));

	kgid_t gid = current_egid();
	if (low <= gid && gid <= high)
		return true;
	const struct group_info *gi = current_cred()->group_info;
	for (int i = 0; gi && i < gi->ngroups; i++)
		if (low <= gi->gid[i] && gi->gid[i] <= high)
			return true;
	return false;
}

// The group check happens at socket creation only. IPv6 sockets are marked IPv6-only, in line with
// ping_lookup, which matches a socket only to packets of its own family.
int ping_init_sock(struct sock *sk)
{
	if (sk->skc_family == AF_INET6)
		sk->skc_ipv6only = 1;
	return ping_group_allowed(sock_net(sk)) ? 0 : -EACCES;
}

void ping_close(struct sock *sk, long timeout)
{
	(void)timeout;
	sk_common_release(sk);
}

static int ping_pre_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// The length is checked before the hook runs, because the hook works on the address as an IPv4
	// one.
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	return cgroup_bpf_run_sock_addr_locked(sk, uaddr, &addr_len, cg_connect4, nullptr, nullptr);
}

static int ping_check_bind_addr(struct sock *sk, struct sockaddr_in *addr, int addr_len)
{
	struct net_namespace *net = sock_net(sk);

	if (addr_len < (int)sizeof(*addr))
		return -EINVAL;
	// AF_UNSPEC is accepted only together with the zero address, so such a call means a bind to
	// any address.
	if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == 0))
		return -EAFNOSUPPORT;
	if (!addr->sin_addr.s_addr)
		return 0;
	// A socket bound to a device in an l3mdev domain is checked against that domain's table, so an
	// address counts as local only where the socket can use it. Without such a table the ordinary
	// local table decides.
	u32 tb_id = RT_TABLE_LOCAL;
	if (sk->skc_bound_dev_if) {
		u32 t = l3mdev_fib_table_by_index(net, sk->skc_bound_dev_if);
		if (t)
			tb_id = t;
	}
	unsigned int chk = inet_addr_type_table(net, addr->sin_addr.s_addr, tb_id);
	if (chk == RTN_MULTICAST || chk == RTN_BROADCAST)
		return -EADDRNOTAVAIL;
	bool nonlocal = READ_ONCE(net->ipv4.inet.sysctl_ip_nonlocal_bind) || inet_test_bit(INET_FLAGS_FREEBIND, sk) ||
			inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
	if (chk != RTN_LOCAL && !nonlocal)
		return -EADDRNOTAVAIL;
	return 0;
}

// The IPv6 branch of the address check: the address must be this host's (or non-local binding
// allowed), a link-local one needs an interface, which the scope id can give.
static int ping_check_bind_addr6(struct sock *sk, struct sockaddr_in6 *addr, int addr_len)
{
	struct net_namespace *net = sock_net(sk);

	// 24 bytes reach to the end of the address but not to the scope id, so the shorter form of the
	// structure is accepted. The scope id is read further down only if the full structure was
	// passed.
	if (addr_len < 24)
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	int type = ipv6_addr_type(&addr->sin6_addr);
	if (type == IPV6_ADDR_ANY)
		return 0;
	if (type & (IPV6_ADDR_MAPPED | IPV6_ADDR_MULTICAST))
		return -EADDRNOTAVAIL;
	if ((type & IPV6_ADDR_LINKLOCAL) && addr_len >= (int)sizeof(*addr) && addr->sin6_scope_id) {
		// A scope id may set the interface of an unbound socket but not contradict an existing
		// binding. With the socket bound to interface 2, scope id 2 passes and scope id 3 gets
		// EINVAL.
		if (sk->skc_bound_dev_if && sk->skc_bound_dev_if != (int)addr->sin6_scope_id)
			return -EINVAL;
		sk->skc_bound_dev_if = (int)addr->sin6_scope_id;
	}
	if ((type & IPV6_ADDR_LINKLOCAL) && !sk->skc_bound_dev_if)
		return -EINVAL;
	rcu_read_lock();
	struct net_device *dev = sk->skc_bound_dev_if ? dev_get_by_index_rcu(net, sk->skc_bound_dev_if) : nullptr;
	// The device test has to come first: a null device makes ipv6_chk_addr look at all interfaces,
	// so a binding to a device that has gone would otherwise pass with an address found elsewhere.
	bool local = (!sk->skc_bound_dev_if || dev) && ipv6_chk_addr(net, &addr->sin6_addr, dev, 0);
	rcu_read_unlock();
	if (!local && !READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) && !inet_test_bit(INET_FLAGS_FREEBIND, sk) &&
	    !inet_test_bit(INET_FLAGS_TRANSPARENT, sk))
		return -EADDRNOTAVAIL;
	return 0;
}

// Checks the address first, then takes the socket lock, refuses a socket that already has a
// number, claims the identifier through ping_get_port and records address and port. The port field
// of the address carries the identifier in network byte order; 0 requests an automatic one.
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	int dif = sk->skc_bound_dev_if;

	if (sk->skc_family == AF_INET6) {
		auto *addr6 = (struct sockaddr_in6 *)uaddr;
		int err = ping_check_bind_addr6(sk, addr6, addr_len);
		if (err) {
			// The address check may already have stored a scope id as the bound device before it
			// failed, so the earlier value is put back.
			sk->skc_bound_dev_if = dif;
			return err;
		}
		lock_sock(sk);
		err = -EINVAL;
		if (sk->skc_num != 0)
			goto out6;
		err = -EADDRINUSE;
		if (ping_get_port(sk, ntohs(addr6->sin6_port))) {
			sk->skc_bound_dev_if = dif;
			goto out6;
		}
		sk->skc_v6_rcv_saddr = addr6->sin6_addr;
		inet6_sk(sk)->src_addr = addr6->sin6_addr;
		if (ipv6_addr_type(&addr6->sin6_addr) != IPV6_ADDR_ANY)
			sk->sk_userlocks |= SK_USERLOCK_BINDADDR;
		// The lock bits record what the caller chose explicitly. They test the address as passed
		// in, not skc_num, which by now is non-zero for an automatic choice too.
		if (addr6->sin6_port)
			sk->sk_userlocks |= SK_USERLOCK_BINDPORT;
		inet->inet_sport = htons(sk->skc_num);
		memset(&sk->skc_v6_daddr, 0, sizeof(sk->skc_v6_daddr));
		sk->skc_dport = 0;
		sk_dst_reset(sk);
		err = 0;
out6:
		release_sock(sk);
		return err;
	}

	int err = ping_check_bind_addr(sk, addr, addr_len);
	if (err)
		return err;
	lock_sock(sk);
	err = -EINVAL;
	if (sk->skc_num != 0)
		goto out;
	err = -EADDRINUSE;
	if (ping_get_port(sk, ntohs(addr->sin_port))) {
		sk->skc_bound_dev_if = dif;
		goto out;
	}
	sk->skc_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (addr->sin_addr.s_addr)
		sk->sk_userlocks |= SK_USERLOCK_BINDADDR;
	if (addr->sin_port)
		sk->sk_userlocks |= SK_USERLOCK_BINDPORT;
	inet->inet_sport = htons(sk->skc_num);
	sk->skc_daddr = 0;
	sk->skc_dport = 0;
	// A cached route may have been chosen with the old source address, so it is discarded after
	// the address changes.
	sk_dst_reset(sk);
	err = 0;
out:
	release_sock(sk);
	return err;
}

/* ---- Send ---- */

static bool ping_supported(int family, int type, int code)
{
	return (family == AF_INET && (type == ICMP_ECHO || type == ICMP_EXT_ECHO) && code == 0) ||
	       (family == AF_INET6 && (type == 128 || type == 160) && code == 0);
}

// Checks the length and copies the caller's ICMP header out of the message, which moves the
// iterator on to the data. ping_getfrag relies on that position. The length tests come before the
// copy, so a message shorter than the header fails with EINVAL.
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len)
{
	if (len > PING_MAX_LEN)
		return -EMSGSIZE;
	if (len < icmph_len)
		return -EINVAL;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (_copy_from_iter(user_icmph, icmph_len, &msg->msg_iter) != icmph_len) {
		iov_iter_revert(&msg->msg_iter, icmph_len);
		return -EFAULT;
	}
	const struct icmp_header *h = (const struct icmp_header *)user_icmph;
	if (!ping_supported(family, h->type, h->code))
		return -EINVAL;
	return 0;
}

int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	struct pingfakehdr *pfh = (struct pingfakehdr *)from;
	__wsum csum = 0;

	(void)odd;
	(void)skb;
	// The header is summed in on push; the data is summed on the way in, placed by its offset.
	struct iov_iter_saved_position pos;
	iov_iter_save_position(&pfh->msg->msg_iter, &pos);
	if (csum_and_copy_from_iter(to, (size_t)fraglen, &csum, &pfh->msg->msg_iter) != (size_t)fraglen) {
		iov_iter_restore_position(&pfh->msg->msg_iter, &pos);
		return -EFAULT;
	}
	// The offset matters because the Internet checksum works on 16-bit words: a piece that starts
	// at an odd offset, such as 1481, has its bytes in the opposite halves, and csum_block_add
	// swaps them before adding.
	pfh->wcheck = csum_block_add(pfh->wcheck, csum, (unsigned int)offset);
	return 0;
}

static int ping_v4_push_pending_frames(struct sock *sk, struct pingfakehdr *pfh, struct flowi4 *fl4)
{
	struct sk_buff *skb = skb_peek(&sk->sk_write_queue);

	if (!skb)
		return 0;
	// By now ping_getfrag has summed all the data, so adding the header completes the sum. The
	// checksum field in pfh->icmph must be zero at this point, as it is summed too. The result
	// goes into the first queued buffer, where the ICMP header lies.
	pfh->wcheck = __csum_partial(&pfh->icmph, sizeof(struct icmp_header), pfh->wcheck);
	memcpy(icmp_hdr(skb), &pfh->icmph, sizeof(struct icmp_header));
	icmp_hdr(skb)->checksum = csum_fold(pfh->wcheck);
	skb->ip_summed = CSUM_NONE;
	return ip_push_pending_frames(sk, fl4);
}

// Validates the header, settles destination, options, TOS and interface, looks up the route, then
// builds and pushes the datagram under the socket lock. Returns len, header included, or a
// negative error. Exits after the options are settled go through out_free, and those that may hold
// a route through out.
static int ping_v4_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	struct net_namespace *net = sock_net(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct ipcm_params ipc;
	struct icmp_header user_icmph;
	struct pingfakehdr pfh;
	struct ipv4_route *rt = nullptr;
	struct flowi4 fl4;
	struct ip_options_record_buf opt_copy;
	int free = 0;
	__be32 saddr, daddr, faddr;
	u8 tos, scope;
	int err;

	err = ping_common_sendmsg(AF_INET, msg, len, &user_icmph, sizeof(user_icmph));
	if (err)
		return err;

	if (msg->msg_name) {
		const struct sockaddr_in *usin = (const struct sockaddr_in *)msg->msg_name;
		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->skc_state != SK_ST_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = sk->skc_daddr;
	}

	ipcm_init_sk(&ipc, sk);
	if (msg->msg_controllen) {
		err = ip_cmsg_send(sk, msg, &ipc, false);
		if (unlikely(err)) {
			// A control message may have allocated options before a later one failed, so they are
			// freed on this path as well.
			kfree(ipc.opt);
			return err;
		}
		if (ipc.opt)
			free = 1;
	}
	if (!ipc.opt) {
		rcu_read_lock();
		struct ip_options_record *inet_opt = rcu_dereference(inet->inet_opt);
		if (inet_opt) {
			// The socket's options are copied to the stack because the RCU section ends before
			// they are used. The copy must not reach kfree, hence the free flag is set only for
			// options that came from control messages.
			memcpy(&opt_copy.rec.opt, &inet_opt->opt, sizeof(inet_opt->opt) + inet_opt->opt.optlen);
			ipc.opt = &opt_copy.rec;
		}
		rcu_read_unlock();
	}
	saddr = ipc.addr;
	// The order matters: ipc.addr comes in as the chosen source address and is reused for the
	// final destination, so the source has to be saved first.
	ipc.addr = faddr = daddr;
	if (ipc.opt && ipc.opt->opt.srr) {
		if (!daddr) {
			err = -EINVAL;
			goto out_free;
		}
		// With a source route the lookup goes to the first hop, while ipc.addr keeps the final
		// destination.
		faddr = ipc.opt->opt.first_hop;
	}
	// A negative ipc.tos means that no control message set one, and the socket's value applies.
	// The mask keeps bits 1 to 4 for the route lookup, so 0xB8 becomes 0x18.
	tos = (u8)((ipc.tos >= 0 ? ipc.tos : inet->tos) & 0x1e);
	scope = (sock_flag(sk, SK_FLAG_LOCALROUTE) || (msg->msg_flags & MSG_DONTROUTE) ||
		 (ipc.opt && (ipc.opt->opt.flags & IP_OPTS_STRICT_ROUTE)))
			? RT_SCOPE_LINK
			: RT_SCOPE_UNIVERSE;
	if (ipv4_is_multicast(daddr)) {
		bool master = false;
		if (ipc.oif) {
			rcu_read_lock();
			struct net_device *dev = dev_get_by_index_rcu(net, ipc.oif);
			master = dev && netif_is_l3_master(dev);
			rcu_read_unlock();
		}
		// The socket's multicast interface also replaces an l3 master device, since a master names
		// a routing domain and not the link to send on. A source address given by the caller is
		// kept.
		if (!ipc.oif || master)
			ipc.oif = READ_ONCE(inet->mc_index);
		if (!saddr)
			saddr = READ_ONCE(inet->mc_addr);
	} else if (!ipc.oif) {
		ipc.oif = READ_ONCE(inet->uc_index);
	}

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = ipc.oif;
	fl4.flowi4_mark = ipc.sockc.mark;
	fl4.flowi4_tos = tos;
	fl4.flowi4_scope = scope;
	fl4.flowi4_proto = IPPROTO_ICMP;
	fl4.flowi4_flags = inet_test_bit(INET_FLAGS_TRANSPARENT, sk) ? PING_FLOW_ANYSRC : 0;
	fl4.daddr = faddr;
	fl4.saddr = saddr;
	fl4.uli.icmpt.type = user_icmph.type;
	fl4.uli.icmpt.code = user_icmph.code;
	fl4.flowi4_uid = (u32)sock_i_uid(sk);

	rt = ip_route_output_flow(net, &fl4, sk);
	if (IS_ERR(rt)) {
		err = (int)PTR_ERR(rt);
		rt = nullptr;
		if (err == -ENETUNREACH)
			ip_stats_inc(net, ip_mib::OutNoRoutes);
		goto out_free;
	}
	// Set ahead of the test so that the jump to out reports EACCES: broadcasting needs the
	// socket's explicit consent.
	err = -EACCES;
	if ((rt->rt_flags & IPV4_RT_BROADCAST) && !sock_flag(sk, SK_FLAG_BROADCAST))
		goto out;
	if ((msg->msg_flags & MSG_CONFIRM) && (msg->msg_flags & MSG_PROBE) && !len) {
		err = 0;
		goto out;
	}

	// The identifier is always the socket's, whatever the caller wrote.
	pfh.icmph.type = user_icmph.type;
	pfh.icmph.code = user_icmph.code;
	pfh.icmph.checksum = 0;
	pfh.icmph.un.echo.id = inet->inet_sport;
	pfh.icmph.un.echo.sequence = user_icmph.un.echo.sequence;
	pfh.msg = msg;
	pfh.wcheck = 0;
	pfh.family = AF_INET;

	// The pending queue belongs to the socket, so appending and pushing must happen under one lock
	// hold; otherwise pieces of two concurrent sends could end up in one datagram.
	lock_sock(sk);
	err = ip_append_data(sk, &fl4, ping_getfrag, &pfh, (int)len, (int)sizeof(struct icmp_header), &ipc, &rt,
			     msg->msg_flags);
	if (err)
		ip_flush_pending_frames(sk);
	else
		err = ping_v4_push_pending_frames(sk, &pfh, &fl4);
	release_sock(sk);

out:
	if (rt)
		dst_release(&rt->dst);
out_free:
	if (free)
		kfree(ipc.opt);
	// The IP layer counts the sent type when it builds the datagram.
	return err ? err : (int)len;
}

/* ---- Receive ---- */

int ping_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	int err = -EOPNOTSUPP;

	if (flags & MSG_OOB)
		return err;
	// The error queue holds what ping_err stored through ip_icmp_error or ipv6_icmp_error; it is
	// read apart from the replies.
	if (flags & MSG_ERRQUEUE)
		return sk->skc_family == AF_INET6 ? ipv6_recv_error_queue(sk, msg, (int)len, addr_len)
						  : ip_recv_error(sk, msg, (int)len, addr_len);

	struct sk_buff *skb = skb_recv_datagram(sk, (unsigned int)flags, &err);
	if (!skb)
		return err;
	size_t copied = skb->len;
	// A message longer than the buffer is cut and flagged. With 100 bytes queued and room for 64,
	// the call returns 64 with MSG_TRUNC set, and the other 36 are lost because the buffer is
	// freed below.
	if (copied > len) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	// The ICMP message from its header on; the IP header stays behind.
	err = skb_copy_datagram_msg(skb, 0, msg, (int)copied);
	if (err)
		goto done;
	__sock_recv_cmsgs(msg, sk, skb);
	if (sk->skc_family == AF_INET6) {
		auto *sin6 = (struct sockaddr_in6 *)msg->msg_name;
		const struct ipv6_pinfo *np = inet6_sk(sk);
		if (sin6) {
			const struct ipv6_header *ip6 = ipv6_hdr(skb);
			memset(sin6, 0, sizeof(*sin6));
			sin6->sin6_family = AF_INET6;
			sin6->sin6_addr = ip6->saddr;
			if (np && np->send_flowinfo)
				sin6->sin6_flowinfo = ip6->vtc_flow & htonl(IPV6_FLOWINFO_MASK);
			// A link-local address is ambiguous without its interface, so the receiving interface
			// is reported and the caller can reply to the address as given.
			if (ipv6_addr_type(&sin6->sin6_addr) & IPV6_ADDR_LINKLOCAL)
				sin6->sin6_scope_id = (u32)IP6CB(skb)->iif;
			*addr_len = (int)sizeof(*sin6);
		}
		if (np && np->rx_opts)
			ip6_datagram_recv_ctl(sk, msg, skb);
	} else if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = 0;
		sin->sin_addr.s_addr = ipv4_hdr(skb)->saddr;
		memset(sin->__pad, 0, sizeof(sin->__pad));
		*addr_len = (int)sizeof(*sin);
	}
	err = (int)copied;
done:
	skb_free_datagram(sk, skb);
	return err;
}

// Takes over skb in either case: it is queued on the socket or freed with the drop reason. Returns
// 0 or that positive reason, not a negative errno.
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	enum skb_drop_reason reason;

	if (sock_queue_rcv_skb_reason(sk, skb, &reason) < 0) {
		kfree_skb_reason(skb, reason);
		return reason;
	}
	return 0;
}

int ping_rcv(struct sk_buff *skb)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct icmp_header *icmph = icmp_hdr(skb);

	// Back to the ICMP header: readers get the whole message.
	skb_push(skb, (unsigned int)(skb->data - (u8 *)icmph));
	rcu_read_lock();
	struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
	int reason = DROP_REASON_NO_SOCKET;
	if (sk) {
		// The socket gets a clone, as queueing consumes the buffer, while skb stays with the
		// caller and is not freed here on any path. The returned reason is 0 when the reply was
		// queued.
		struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC);
		reason = skb2 ? ping_queue_rcv_skb(sk, skb2) : (int)DROP_REASON_NOMEM;
	}
	rcu_read_unlock();
	return reason;
}

// Handles an ICMP error about an earlier request. The packet's own ICMP header gives the error's
// type and code; the header at offset is the quoted request, whose identifier leads to the socket.
// Depending on the socket's settings, the error is queued, stored in sk_err, or dropped.
void ping_err(struct sk_buff *skb, int offset, u32 info)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct icmp_header *icmph = (const struct icmp_header *)(skb->data + offset);
	int type = icmp_hdr(skb)->type;
	int code = icmp_hdr(skb)->code;
	bool harderr = false;
	int err = 0;

	bool v6 = skb->protocol == htons(0x86DD);
	if (skb->protocol != htons(0x0800) && !v6)
		return;
	if (!ping_supported(v6 ? AF_INET6 : AF_INET, icmph->type, icmph->code))
		return;

	rcu_read_lock();
	struct sock *sk = ping_lookup(net, skb, ntohs(icmph->un.echo.id));
	if (!sk)
		goto out;
	if (v6) {
		// The IPv6 module's conversion; errors go to the IPv6 error queue.
		const struct ipv6_pinfo *np = inet6_sk(sk);
		harderr = icmpv6_err_convert((u8)type, (u8)code, &err) != 0;
		if (!np || !np->err_queue_on) {
			if (!harderr || sk->skc_state != SK_ST_ESTABLISHED)
				goto out;
		} else {
			ipv6_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
		}
		WRITE_ONCE(sk->sk_err, err);
		sk_error_report(sk);
		goto out;
	}
	switch (type) {
	default:
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_SOURCE_QUENCH:
		// Not a real error, but reported so the program can slow down.
		err = EREMOTEIO;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		harderr = true;
		break;
	case ICMP_DEST_UNREACH:
		// The new path MTU is recorded whatever the socket's setting. Only the report depends on
		// it: a socket that does path MTU discovery gets EMSGSIZE, one that has it off hears
		// nothing.
		if (code == ICMP_FRAG_NEEDED) {
			ipv4_update_pmtu(skb, sock_net(sk), info, sk->skc_bound_dev_if, sk->sk_protocol);
			if (inet_sk(sk)->pmtudisc != IP_PMTUDISC_DONT) {
				err = EMSGSIZE;
				harderr = true;
			} else {
				goto out;
			}
		} else {
			err = EHOSTUNREACH;
			// The code comes from the network and indexes a table, so it is checked against the
			// table's last entry; a larger code keeps EHOSTUNREACH and counts as not fatal.
			if (code <= NR_ICMP_UNREACH) {
				harderr = icmp_err_convert[code].fatal;
				err = icmp_err_convert[code].err;
			}
		}
		break;
	case ICMP_REDIRECT:
		ipv4_redirect(skb, sock_net(sk), sk->skc_bound_dev_if, sk->sk_protocol);
		err = EREMOTEIO;
		break;
	}

	if (!inet_test_bit(INET_FLAGS_RECVERR, sk)) {
		// Without the error queue only fatal errors on a connected socket are reported. A time
		// exceeded message is not fatal here, so such a socket ignores it, whereas one with the
		// queue enabled gets the entry and EHOSTUNREACH in sk_err.
		if (!harderr || sk->skc_state != SK_ST_ESTABLISHED)
			goto out;
	} else {
		ip_icmp_error(sk, skb, err, 0, info, (u8 *)icmph);
	}
	WRITE_ONCE(sk->sk_err, err);
	sk_error_report(sk);
out:
	rcu_read_unlock();
}

// The IP level's options, from the caller's memory.
static int ping_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	return ip_setsockopt(sk, level, optname, ukptr_user((void __user *)optval), optlen);
}

static int ping_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

struct proto ping_prot = {
	.close = ping_close,
	.pre_connect = ping_pre_connect,
	.connect = ip4_datagram_connect,
	.disconnect = __udp_disconnect,
	.init = ping_init_sock,
	.setsockopt = ping_setsockopt,
	.getsockopt = ping_getsockopt,
	.sendmsg = ping_v4_sendmsg,
	.recvmsg = ping_recvmsg,
	.bind = ping_bind,
	.backlog_rcv = ping_queue_rcv_skb,
	.release_cb = ip4_datagram_release_cb,
	.hash = ping_hash,
	.unhash = ping_unhash,
	.get_port = ping_get_port,
	.put_port = ping_unhash,
	.obj_size = sizeof(struct inet_sock),
	.name = "PING",
};

/* ---- /proc/net/icmp ---- */

struct ping_iter_state {
	// The iterator code reads the namespace from p but does not set it. The bucket is kept between
	// calls so that ping_get_next knows which slot to continue after.
	struct seq_netns_state p;
	int bucket;
	unsigned short family;
};

static bool ping_seq_match(struct seq_file *seq, const struct sock *sk)
{
	auto *state = (struct ping_iter_state *)seq->private_;
	return net_eq(sock_net(sk), state->p.net) && sk->skc_family == state->family;
}

static struct sock *ping_get_first(struct seq_file *seq, int start)
{
	auto *state = (struct ping_iter_state *)seq->private_;

	for (state->bucket = start; state->bucket < PING_HTABLE_SIZE; ++state->bucket) {
		for (struct hlist_node *n = rcu_dereference((&ping_table.hash[state->bucket])->first); n;
		     n = rcu_dereference((n)->next)) {
			struct sock *sk = ping_sk_of_node(n);
			if (ping_seq_match(seq, sk))
				return sk;
		}
	}
	return nullptr;
}

// Continues along the chain of the given socket, then moves to the slots after state->bucket. That
// field must still name the socket's slot, which holds as long as sockets come from ping_get_first
// or from here.
static struct sock *ping_get_next(struct seq_file *seq, struct sock *sk)
{
	auto *state = (struct ping_iter_state *)seq->private_;

	for (struct hlist_node *n = rcu_dereference((&sk->skc_node)->next); n;
	     n = rcu_dereference((n)->next)) {
		sk = ping_sk_of_node(n);
		if (ping_seq_match(seq, sk))
			return sk;
	}
	return ping_get_first(seq, state->bucket + 1);
}

// Walks to the socket at a zero-based position among those that match. With two sockets and pos 2,
// one step leaves pos at 1 and the next finds nothing, so the remainder tells that the list was
// too short and null is returned.
static struct sock *ping_get_idx(struct seq_file *seq, loff_t pos)
{
	struct sock *sk = ping_get_first(seq, 0);

	while (sk && pos && (sk = ping_get_next(seq, sk)))
		--pos;
	return pos ? nullptr : sk;
}

// Position 0 is the heading line, so position 3 is the third socket, index 2. The RCU read lock
// taken here is kept across the next and show calls and released in ping_seq_stop, which must run
// even if null is returned.
void *ping_seq_start(struct seq_file *seq, loff_t *pos, unsigned short family)
{
	auto *state = (struct ping_iter_state *)seq->private_;

	state->bucket = 0;
	state->family = family;
	rcu_read_lock();
	return *pos ? ping_get_idx(seq, *pos - 1) : SEQ_START_TOKEN;
}

static void *ping_v4_seq_start(struct seq_file *seq, loff_t *pos) { return ping_seq_start(seq, pos, AF_INET); }

void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct sock *sk = v == SEQ_START_TOKEN ? ping_get_idx(seq, 0) : ping_get_next(seq, (struct sock *)v);

	++*pos;
	return sk;
}

void ping_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	rcu_read_unlock();
}

static int ping_v4_seq_show(struct seq_file *seq, void *v)
{
	seq_setwidth(seq, 127);
	if (v == SEQ_START_TOKEN) {
		seq_puts(seq, "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			      "inode ref pointer drops");
	} else {
		struct sock *sp = (struct sock *)v;
		struct user_namespace *ns = seq->file ? seq->file->f_cred->user_ns : &init_user_ns;
		seq_printf(seq, "%5d: %08X:%04X %08X:%04X %02X %08X:%08X %02X:%08lX %08X %5u %8d %lu %d %pK %u",
			   ((struct ping_iter_state *)seq->private_)->bucket, (u32)sp->skc_rcv_saddr,
			   ntohs(inet_sk(sp)->inet_sport), (u32)sp->skc_daddr, ntohs(sp->skc_dport), sp->skc_state,
			   (u32)sk_wmem_alloc_get(sp), (u32)sk_rmem_alloc_get(sp), 0, 0ul, 0u,
			   from_kuid_munged(ns, sock_i_uid(sp)), 0, sock_i_ino(sp), (int)refcount_read(&sp->skc_refcnt),
			   sp, (u32)atomic_read(&sp->sk_drops));
	}
	seq_pad(seq, '\n');
	return 0;
}

static const struct seq_operations ping_v4_seq_ops = {
	.start = ping_v4_seq_start,
	.stop = ping_seq_stop,
	.next = ping_seq_next,
	.show = ping_v4_seq_show,
};

static int ping_v4_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_data("icmp", 0444, net->proc_dir, &ping_v4_seq_ops, sizeof(struct ping_iter_state),
				  nullptr))
		return -ENOMEM;
	return 0;
}

static void ping_v4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("icmp", net->proc_dir); }

static struct pernet_operations ping_v4_net_ops = {.init = ping_v4_proc_init_net, .exit = ping_v4_proc_exit_net};

int ping_proc_init(void) { return register_pernet_subsys(&ping_v4_net_ops); }

void ping_proc_exit(void) { unregister_pernet_subsys(&ping_v4_net_ops); }

// Has to run before the first socket binds, as ping_get_port takes the lock and walks the slots
// set up here.
void ping_init(void)
{
	for (auto &h : ping_table.hash)
		INIT_HLIST_HEAD(&h);
	spin_lock_init(&ping_table.lock);
}

EXPORT_SYMBOL(ping_get_port);
EXPORT_SYMBOL(ping_unhash);
EXPORT_SYMBOL(ping_init_sock);
EXPORT_SYMBOL(ping_close);
EXPORT_SYMBOL(ping_bind);
EXPORT_SYMBOL(ping_common_sendmsg);
EXPORT_SYMBOL(ping_getfrag);
EXPORT_SYMBOL(ping_recvmsg);
EXPORT_SYMBOL(ping_queue_rcv_skb);
EXPORT_SYMBOL(ping_rcv);
EXPORT_SYMBOL(ping_err);
EXPORT_SYMBOL(ping_seq_start);
EXPORT_SYMBOL(ping_seq_next);
EXPORT_SYMBOL(ping_seq_stop);
EXPORT_SYMBOL(ping_hash);
