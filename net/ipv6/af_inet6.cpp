// The AF_INET6 socket family: the socket-type registry sockets are created
// from, the family record, the calls every IPv6 socket shares (bind,
// getname, release) and IPv6's ordered start-up. Every start-up step's
// failure undoes the finished ones in reverse.
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_startup.h>
#include <net/ipv6_service.h>
#include <net/ipv6_stats.h>
#include <net/ip6_route.h>
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/udp.h>
#include <net/datagram.h>
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ipv6_frag.h>
#include <net/ndisc.h>
#include <net/mld.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/transp_v6.h>
#include <net/xfrm.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kmod.h>
#include <zelvo/moduleparam.h>
#include <zelvo/net.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

#undef MODULE_PARAM_PREFIX
// Makes IPv6 known to the socket layer and carries its sockets from creation to teardown.
// Transports put inet_protosw entries into per-type lists, and inet6_create searches the list of
// the requested type to pick a socket's operations and protocol record. The two proto_ops tables
// then lead bind, getname, ioctl and release back into the functions here, while the remaining
// slots go to shared helpers. inet6_init prepares the lists before anything can register, runs the
// start-up calls in a fixed order and publishes the service pointers for outside code last.
#define MODULE_PARAM_PREFIX "ipv6."
// Zero means enabled; a nonzero value turns IPv6 off. Mode 0444 makes the value readable but not
// writable at run time, so inet6_init can test it once and act on it for good.
static int disable_ipv6_mod;
module_param_named(disable, disable_ipv6_mod, int, 0444);

// Reports only what the parameter asked for. It returns 1 even before inet6_init has run, or after
// it has failed and undone its steps.
int ipv6_mod_enabled(void) { return disable_ipv6_mod == 0; }

/* ---- The socket-type registry ---- */

static struct list_head inetsw6[INET6_SOCK_TYPES];
// Serialises changes to the inetsw6 lists. The search in inet6_protosw_find does not take it, so
// additions and removals have to use the RCU list operations.
static DEFINE_SPINLOCK(inetsw6_lock);

// Must run before the first registration or search: a zeroed list head is not an empty list, and
// walking it would follow a null pointer.
void inet6_protosw_setup(void)
{
	for (struct list_head &l : inetsw6)
		INIT_LIST_HEAD(&l);
}

// Puts p itself, not a copy, into the list of its socket type, so p must stay alive while it is
// listed. With permanent entries A and B and an older ordinary entry C, registering D gives A, B,
// D, C, and a search meets D before C.
int inet6_register_protosw(struct inet_protosw *p)
{
	if (p->type >= INET6_SOCK_TYPES) {
		pr_err("Ignoring attempt to register invalid socket type %d\n", p->type);
		return -EINVAL;
	}
	spin_lock_bh(&inetsw6_lock);
	struct list_head *last_perm = &inetsw6[p->type];
	struct inet_protosw *answer;

	// A new entry goes after the permanent ones and ahead of older others.
	list_for_each_entry(answer, &inetsw6[p->type], list) {
		// Relies on the permanent entries forming one run at the head of the list. Past that run
		// an equal protocol is no conflict, so a newer ordinary entry can shadow an older one.
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (answer->protocol == p->protocol) {
			spin_unlock_bh(&inetsw6_lock);
			pr_err("Attempt to override permanent protocol %d\n", p->protocol);
			return -EPERM;
		}
		last_perm = &answer->list;
	}
	// The RCU insertion fills p's own links before making p reachable, so a concurrent search sees
	// either the old list or the complete new one.
	list_add_rcu(&p->list, last_perm);
	spin_unlock_bh(&inetsw6_lock);
	return 0;
}

// A permanent entry is refused with a log message only, since the return type gives the caller no
// error to test.
void inet6_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	spin_lock_bh(&inetsw6_lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(&inetsw6_lock);
	// Waits for searches that may still be looking at p, so that the caller can reuse its memory
	// after the return. The wait can sleep, which is why it comes after the spinlock is dropped.
	synchronize_net();
}

// The entry for type and *protocol, or null with the search's error.
static struct inet_protosw *inet6_protosw_find(int type, int *protocol, int *err)
{
	// The error narrows as the search goes: an empty list leaves -ESOCKTNOSUPPORT, and the first
	// entry visited changes it to -EPROTONOSUPPORT. The type indexes the array unchecked, so the
	// caller must have bounded it, as inet6_create does.
	struct inet_protosw *answer;

	*err = -ESOCKTNOSUPPORT;
	list_for_each_entry_rcu(answer, &inetsw6[type], list) {
		*err = -EPROTONOSUPPORT;
		// When both the request and the entry say 0, neither names a protocol, so the search moves
		// on to the next entry.
		if (*protocol == answer->protocol) {
			if (*protocol != 0)
				return answer;
		} else {
			// Protocol 0 asks for the first entry that names one.
			if (*protocol == 0 && answer->protocol != 0) {
				*protocol = answer->protocol;
				return answer;
			}
			// An entry with protocol 0 accepts whatever nonzero protocol was asked for and leaves
			// *protocol alone: a request for 58 that matches here creates a socket with protocol
			// 58.
			if (*protocol != 0 && answer->protocol == 0)
				return answer;
		}
	}
	return nullptr;
}

// Fills in the common state of a new socket, then lets the protocol's hash and init hooks and the
// cgroup program finish it. Failures up to sk_alloc have no sock to undo; from the hash step on
// they must leave through out_release. A nonzero kern marks a socket made by the kernel, which
// skips the raw capability check and the cgroup program.
int inet6_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	struct inet_protosw *answer = nullptr;
	int err;

	if (protocol < 0 || protocol >= IPPROTO_MAX)
		return -EINVAL;
	if ((unsigned int)sock->type >= INET6_SOCK_TYPES)
		return -ESOCKTNOSUPPORT;
	// The search may rewrite protocol: a request for 0 comes back as the number of the entry
	// found, and that number is what the socket stores below.
	answer = inet_protosw_find_loading(AF_INET6, sock->type, &protocol, inet6_protosw_find, &err);
	if (!answer)
		return err;

	// Tested after the lookup, so an unknown type or protocol is reported as such before a missing
	// privilege is. The capability is judged in the user namespace that owns the network
	// namespace.
	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->owner_user_ns, CAP_NET_RAW))
		return -EPERM;

	sock->ops = answer->ops;
	// What is needed from the entry is copied out before the allocation, which may sleep; answer
	// is not read after these lines.
	struct proto *answer_prot = answer->prot;
	u8 answer_flags = answer->flags;

	WARN_ON(!answer_prot->slab);
	struct sock *sk = sk_alloc(net, AF_INET6, GFP_KERNEL, answer_prot, kern);
	if (!sk)
		return -ENOBUFS;
	sock_init_data(sock, sk);

	if (answer_flags & INET_PROTOSW_REUSE)
		sk->skc_reuse = 1;
	inet_assign_bit(INET_FLAGS_IS_ICSK, sk, answer_flags & INET_PROTOSW_ICSK);

	struct inet_sock *inet = inet_sk(sk);
	// For a raw socket the protocol number takes the place of a local port, and setting skc_num
	// also triggers the hash step below. IPPROTO_RAW further means that the sender supplies the IP
	// header itself.
	if (sock->type == SOCK_RAW) {
		sk->skc_num = (u16)protocol;
		if (protocol == IPPROTO_RAW)
			inet_set_bit(INET_FLAGS_HDRINCL, sk);
	}
	sk->sk_protocol = (u16)protocol;
	sk->sk_destruct = inet6_sock_destruct;
	sk->sk_backlog_rcv = sk->skc_prot->backlog_rcv;

	// The IPv6 part lies where the protocol's record says; a record that gives no place has none.
	struct ipv6_pinfo *np = answer_prot->ipv6_pinfo_offset
					? (struct ipv6_pinfo *)((char *)sk + answer_prot->ipv6_pinfo_offset)
					: nullptr;
	// inet6_cleanup_sock finds the IPv6 state through this pointer, so it is set before the first
	// step that can fail into out_release.
	inet->pinet6 = np;
	if (np) {
		// -1 stands for no hop limit chosen by the user, while multicast starts at 1 and so stays
		// on the local link unless it is raised.
		np->uc_hops = -1;
		np->mc_hops = 1;
		np->mc_loopback = 1;
		np->mc_all_groups = 1;
		np->pmtu_mode = IPV6_PMTUDISC_WANT;
		np->reflect_label = READ_ONCE(net->ipv6.sysctl.flowlabel_reflect) & 1;
	}
	sk->skc_ipv6only = READ_ONCE(net->ipv6.sysctl.bindv6only) ? 1 : 0;
	sk->sk_txrehash = READ_ONCE(net->core_settings.txrehash);

	// The IPv4 part serves IPv4-mapped traffic.
	inet->uc_ttl = -1;
	inet_set_bit(INET_FLAGS_MC_LOOP, sk);
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;
	// The setting has the opposite sense: a nonzero no_pmtu_disc gives 0 here, and zero gives 1.
	inet->pmtudisc = READ_ONCE(net->ipv4.inet.sysctl_ip_no_pmtu_disc) ? 0 : 1;

	if (sk->skc_num) {
		// A raw socket is hashed at once by its protocol number.
		inet->inet_sport = htons(sk->skc_num);
		err = sk->skc_prot->hash(sk);
		if (err)
			goto out_release;
	}
	// Comes after the defaults above, so the protocol's hook can build on them or replace them.
	if (sk->skc_prot->init) {
		err = sk->skc_prot->init(sk);
		if (err)
			goto out_release;
	}
	if (!kern && cgroup_bpf_enabled(cg_sock_create)) {
		err = __cgroup_bpf_run_filter_sk(sk, cg_sock_create);
		if (err)
			goto out_release;
	}
	return 0;

// Clearing sock->sk keeps the released sock from being released again: inet6_release turns back on
// a null sk.
out_release:
	sk_common_release(sk);
	sock->sk = nullptr;
	return err;
}

const struct net_proto_family inet6_family_ops = {
	.family = AF_INET6,
	.create = inet6_create,
	.owner = nullptr,
};

/* ---- Socket calls ---- */

void inet6_cleanup_sock(struct sock *sk)
{
	// Not by family: a socket converted to IPv4 releases its IPv6 state after the family changed.
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;

	// A protocol whose record gave no ipv6_pinfo offset has no IPv6 state to free.
	if (!np)
		return;
	// Kept packets go as dropped.
	struct sk_buff *skb = xchg(&np->saved_pkt, (struct sk_buff *)nullptr);
	if (skb)
		kfree_skb(skb);
	// Taking the pointer and leaving null in one step means each buffer is freed by whoever took
	// it, so a second call for the same socket finds nothing left to free.
	skb = xchg(&np->pmtu_notice, (struct sk_buff *)nullptr);
	if (skb)
		kfree_skb(skb);
	fl6_release_all(sk);
	ipv6_txopt_release(sk, xchg(&np->sticky_opts, (struct ipv6_txoptions *)nullptr));
}

// The IPv6 state goes first, because it is reached through the inet part that the shared
// destructor then tears down.
void inet6_sock_destruct(struct sock *sk)
{
	inet6_cleanup_sock(sk);
	inet_sock_destruct(sk);
}

int inet6_release(struct socket *sock)
{
	if (!sock->sk)
		return -EINVAL;
	// Group memberships are dropped while the sock is still attached; inet_release comes last
	// because it gives the sock up.
	ipv6_sock_mc_close(sock->sk);
	ipv6_sock_ac_close(sock->sk);
	// The router-alert chain holds a reference that would keep the socket alive.
	if (sock->sk->sk_type == SOCK_RAW && sock->sk->skc_num == IPPROTO_RAW)
		ipv6_ra_chain_control(sock->sk, -1);
	return inet_release(sock);
}

// Link-local addresses and interface- or link-scoped groups mean something on one link only.
static bool ipv6_addr_needs_scope(int type)
{
	return (type & IPV6_ADDR_LINKLOCAL) || ((type & IPV6_ADDR_MULTICAST) && (type & IPV6_ADDR_LOOPBACK));
}

// Checks the address, stores it in the socket and then asks the protocol for the port, taking the
// address back if that fails. It locks the socket itself only with BIND_WITH_LOCK; without the
// flag, locking is left to the caller. inet6_bind_sk and the inet6_bind slot of ipv6_bpf_services
// both lead here.
int inet6_bind_address(struct sock *sk, struct sockaddr *uaddr, int addr_len, u32 flags)
{
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net_namespace *net = sock_net(sk);
	__be32 v4addr = 0;
	int addr_type, err = 0;

	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	addr_type = ipv6_addr_type(&addr->sin6_addr);
	if ((addr_type & IPV6_ADDR_MULTICAST) && sk->sk_type == SOCK_STREAM)
		return -EINVAL;

	// Ports below the namespace's limit need a capability: with a limit of 1024, port 80 needs it
	// and port 1024 does not. Port 0 is exempt, as it names no particular port.
	unsigned short snum = ntohs(addr->sin6_port);
	if (!(flags & BIND_NO_CAP_NET_BIND_SERVICE) && snum &&
	    snum < (unsigned int)READ_ONCE(net->ipv4.inet.sysctl_ip_prot_sock) &&
	    !ns_capable(net->owner_user_ns, CAP_NET_BIND_SERVICE))
		return -EACCES;

	if (flags & BIND_WITH_LOCK)
		lock_sock(sk);

	bool nonlocal = inet_test_bit(INET_FLAGS_FREEBIND, sk) || inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
	bool saved_ipv6only = sk->skc_ipv6only;
	// A nonzero skc_num means the socket already has its number, so a second bind fails. Raw
	// sockets get theirs at creation and would be refused here.
	if (sk->skc_state != SK_ST_CLOSE || sk->skc_num) {
		err = -EINVAL;
		goto out;
	}

	if (addr_type == IPV6_ADDR_MAPPED) {
		struct net_device *dev = nullptr;
		int chk_addr_ret;

		// A socket that takes IPv6 only cannot stand for an IPv4 address.
		if (sk->skc_ipv6only) {
			err = -EINVAL;
			goto out;
		}
		// dev_get_by_index_rcu takes no reference, so dev may be used only inside this read
		// section; just the resulting address type is carried out of it.
		rcu_read_lock();
		if (sk->skc_bound_dev_if) {
			dev = dev_get_by_index_rcu(net, sk->skc_bound_dev_if);
			if (!dev) {
				rcu_read_unlock();
				err = -ENODEV;
				goto out;
			}
		}
		// The last word of ::ffff:a.b.c.d is a.b.c.d, already in network order.
		v4addr = addr->sin6_addr.s6_addr32[3];
		chk_addr_ret = (int)inet_addr_type_dev_table(net, dev, v4addr);
		rcu_read_unlock();
		if (!(READ_ONCE(net->ipv4.inet.sysctl_ip_nonlocal_bind) || nonlocal) && v4addr != htonl(INADDR_ANY) &&
		    chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
	} else if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = nullptr;

		rcu_read_lock();
		if (ipv6_addr_needs_scope(addr_type)) {
			// A scoped address names its link by the scope id, or by the socket's device.
			if (addr_len >= (int)sizeof(struct sockaddr_in6) && addr->sin6_scope_id)
				sk->skc_bound_dev_if = (int)addr->sin6_scope_id;
			if (!sk->skc_bound_dev_if) {
				rcu_read_unlock();
				err = -EINVAL;
				goto out;
			}
		}
		if (sk->skc_bound_dev_if) {
			dev = dev_get_by_index_rcu(net, sk->skc_bound_dev_if);
			if (!dev) {
				rcu_read_unlock();
				err = -ENODEV;
				goto out;
			}
		}
		// Multicast groups skip the ownership test, since a group is not an address assigned to an
		// interface.
		if (!(addr_type & IPV6_ADDR_MULTICAST) &&
		    !(READ_ONCE(net->ipv6.sysctl.ip_nonlocal_bind) || nonlocal) &&
		    !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
			rcu_read_unlock();
			err = -EADDRNOTAVAIL;
			goto out;
		}
		rcu_read_unlock();
		// No IPv4 packet is ever addressed to the marker.
		v4addr = htonl(IPV6_BOUND_V4_MARKER);
	}

	// The address goes in before get_port runs, because that hook receives only the socket and the
	// port number and has to find the address in the socket.
	inet->inet_saddr = v4addr;
	sk->skc_rcv_saddr = v4addr;
	sk->skc_v6_rcv_saddr = addr->sin6_addr;
	// A group can be listened to but cannot be a source address, so src_addr keeps its value for
	// multicast.
	if (np && !(addr_type & IPV6_ADDR_MULTICAST))
		np->src_addr = addr->sin6_addr;
	if (addr_type != IPV6_ADDR_ANY && addr_type != IPV6_ADDR_MAPPED)
		sk->skc_ipv6only = 1;

	// With port 0 and either no-port option, get_port is skipped and skc_num stays 0, leaving the
	// port to be picked later. Without them, port 0 asks get_port to choose one now.
	if (snum || !(inet_test_bit(INET_FLAGS_BIND_ADDRESS_NO_PORT, sk) || (flags & BIND_FORCE_ADDRESS_NO_PORT))) {
		err = sk->skc_prot->get_port ? sk->skc_prot->get_port(sk, snum) : 0;
		// Tells the two failures apart for the rollback: when the cgroup program refuses, a port
		// is already held and must be given back; when get_port refuses, there is none.
		bool port_taken = !err;
		if (!err && !(flags & BIND_FROM_BPF) && cgroup_bpf_enabled(cg_post_bind6))
			err = __cgroup_bpf_run_filter_sk(sk, cg_post_bind6);
		if (err) {
			sk->skc_ipv6only = saved_ipv6only;
			inet->inet_saddr = 0;
			sk->skc_rcv_saddr = 0;
			memset(&sk->skc_v6_rcv_saddr, 0, sizeof(sk->skc_v6_rcv_saddr));
			if (np)
				memset(&np->src_addr, 0, sizeof(np->src_addr));
			if (port_taken && sk->skc_prot->put_port)
				sk->skc_prot->put_port(sk);
			goto out;
		}
	}

	// Records which parts the user chose. Binding to the wildcard with port 0 sets neither flag.
	if (addr_type != IPV6_ADDR_ANY)
		sk->sk_userlocks |= SK_USERLOCK_BINDADDR;
	if (snum)
		sk->sk_userlocks |= SK_USERLOCK_BINDPORT;
	// Read from skc_num, not snum, because get_port may have made the choice: for a request of 0
	// that ended at 40000, the source port becomes 40000.
	inet->inet_sport = htons(sk->skc_num);
	sk->skc_dport = 0;
	sk->skc_daddr = 0;
out:
	if (flags & BIND_WITH_LOCK)
		release_sock(sk);
	return err;
}

// A protocol with its own bind hook takes over completely, so neither the length check nor the
// cgroup program below applies to it.
int inet6_bind_sk(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	if (sk->skc_prot->bind)
		return sk->skc_prot->bind(sk, uaddr, addr_len);
	u32 flags = BIND_WITH_LOCK;

	// The scope id may be left out: 24 bytes are the smallest address.
	if (addr_len < 24)
		return -EINVAL;
	// Runs before inet6_bind_address on the same buffer, so an address or port rewritten by the
	// program is what gets checked and bound.
	if (cgroup_bpf_enabled(cg_bind6)) {
		u32 ret_flags = 0;
		int err = cgroup_bpf_run_sock_addr_locked(sk, uaddr, &addr_len, cg_bind6, nullptr, &ret_flags);
		if (err)
			return err;
		// A program may vouch for a privileged port.
		if (ret_flags & BPF_RET_BIND_NO_CAP_NET_BIND_SERVICE)
			flags |= BIND_NO_CAP_NET_BIND_SERVICE;
	}
	return inet6_bind_address(sk, uaddr, addr_len, flags);
}

int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	return inet6_bind_sk(sock->sk, uaddr, addr_len);
}

// Returns the address length, or -ENOTCONN when the peer is asked for and there is none. With peer
// equal to 1, a closed or SYN_SENT socket also counts as unconnected; other nonzero values need
// only a destination port.
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int peer)
{
	struct sockaddr_in6 *sin = (struct sockaddr_in6 *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);

	sin->sin6_family = AF_INET6;
	sin->sin6_flowinfo = 0;
	sin->sin6_scope_id = 0;
	lock_sock(sk);
	if (peer) {
		if (!sk->skc_dport || (peer == 1 && (sk->skc_state == SK_ST_CLOSE || sk->skc_state == SK_ST_SYN_SENT))) {
			release_sock(sk);
			return -ENOTCONN;
		}
		sin->sin6_port = sk->skc_dport;
		sin->sin6_addr = sk->skc_v6_daddr;
		if (np && np->send_flowinfo)
			sin->sin6_flowinfo = np->flowinfo_out;
	} else {
		// A socket bound to the wildcard reports src_addr instead, which a connect may have filled
		// with the source that routing chose.
		if (ipv6_addr_type(&sk->skc_v6_rcv_saddr) == IPV6_ADDR_ANY && np)
			sin->sin6_addr = np->src_addr;
		else
			sin->sin6_addr = sk->skc_v6_rcv_saddr;
		sin->sin6_port = inet->inet_sport;
	}
	int sin_addr_len = (int)sizeof(*sin);
	enum cgroup_bpf_attach_type atype = peer ? cg_getpeername6 : cg_getsockname6;
	if (cgroup_bpf_enabled(atype))
		__cgroup_bpf_run_filter_sock_addr(sk, uaddr, &sin_addr_len, atype, nullptr, nullptr);
	// Worked out after the cgroup program, which may have changed the address, so the scope id
	// fits the address that is returned.
	if (ipv6_addr_needs_scope(ipv6_addr_type(&sin->sin6_addr)))
		sin->sin6_scope_id = (u32)sk->skc_bound_dev_if;
	release_sock(sk);
	return sin_addr_len;
}

// Route and address requests are answered here for the socket's namespace, whatever its protocol;
// the remaining commands go to the protocol's hook, if it has one.
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	struct net_namespace *net = sock_net(sk);
	void __user *p = (void __user *)arg;

	switch (cmd) {
	case SIOCADDRT:
	case SIOCDELRT: {
		struct in6_rtmsg rtmsg;
		if (copy_from_user(&rtmsg, p, sizeof(rtmsg)))
			return -EFAULT;
		return ipv6_route_ioctl(net, cmd, &rtmsg);
	}
	case SIOCSIFADDR:
		return addrconf_add_ifaddr(net, p);
	case SIOCDIFADDR:
		return addrconf_del_ifaddr(net, p);
	case SIOCSIFDSTADDR:
		return addrconf_set_dstaddr(net, p);
	default:
		if (!sk->skc_prot->ioctl)
			return -ENOIOCTLCMD;
		return sk_ioctl(sk, cmd, p);
	}
}

static int inet6_sendmsg(struct socket *sock, struct msghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;

	// Whatever made the preparation fail, the sender sees -EAGAIN.
	if (inet_send_prepare(sk))
		return -EAGAIN;
	return sk->skc_prot->sendmsg(sk, msg, size);
}

const struct proto_ops inet6_dgram_ops = {
	.family = AF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = udp_poll,
	.ioctl = inet6_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet6_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = nullptr,
	.set_peek_off = sk_set_peek_off,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = udp_read_skb,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

// Shares most calls with inet6_dgram_ops, but polls and receives through the generic datagram
// helpers and offers no peek offset or buffer reader.
const struct proto_ops inet6_sockraw_ops = {
	.family = AF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = inet6_bind,
	.connect = inet_dgram_connect,
	.socketpair = sock_no_socketpair,
	.accept = sock_no_accept,
	.getname = inet6_getname,
	.poll = datagram_poll,
	.ioctl = inet6_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = sock_no_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.show_fdinfo = nullptr,
	.sendmsg = inet_sendmsg,
	.recvmsg = sock_common_recvmsg,
	.mmap = sock_no_mmap,
	.splice_read = nullptr,
	.splice_eof = nullptr,
	.set_peek_off = nullptr,
	.peek_len = nullptr,
	.read_sock = nullptr,
	.read_skb = nullptr,
	.sendmsg_locked = nullptr,
	.set_rcvlowat = nullptr,
};

// ip6_route_input returns nothing; its verdict is the error field of the route it attached to the
// packet, with 0 for success.
int ipv6_route_input(struct sk_buff *skb)
{
	ip6_route_input(skb);
	return skb_dst(skb)->error;
}

/* ---- Namespace set-up ---- */

static int inet6_net_init(struct net_namespace *net)
{
	struct net_ipv6_state::ipv6_ns_settings *s = &net->ipv6.sysctl;

	s->bindv6only = 0;
	s->icmpv6_time = 1 * HZ;
	s->icmpv6_echo_ignore_all = 0;
	s->icmpv6_echo_ignore_multicast = 0;
	s->icmpv6_echo_ignore_anycast = 0;
	s->icmpv6_error_anycast_as_unicast = 0;
	// Error messages are limited, packet-too-big is not: types 0..127 but 2.
	memset(s->icmpv6_ratemask, 0, sizeof(s->icmpv6_ratemask));
	// One bit per ICMPv6 type, spread over unsigned longs. Where a long has 32 bits, type 33 is
	// bit 1 of word 1; with 64 bits it is bit 33 of word 0. Types from 128 up stay clear.
	for (unsigned int t = 0; t < 128; t++)
		if (t != 2)
			s->icmpv6_ratemask[t / (8 * sizeof(unsigned long))] |= 1UL << (t % (8 * sizeof(unsigned long)));
	s->flowlabel_consistency = 1;
	s->auto_flowlabels = 1;
	s->idgen_retries = 3;
	s->idgen_delay = 1 * HZ;
	s->flowlabel_state_ranges = 0;
	s->max_dst_opts_cnt = 8;
	s->max_hbh_opts_cnt = 8;
	s->max_dst_opts_len = INT_MAX;
	s->max_hbh_opts_len = INT_MAX;
	s->seg6_flowlabel = 0;
	s->ioam6_id = 0xffffff;
	s->ioam6_id_wide = 0x00ffffffffffffffULL;
	atomic_set(&net->ipv6.fib6_sernum, 1);
	// The statistics blocks live in the namespace record; the UDP, TCP and anycast files come with their code.
	memset(&net->ipv6.mib6, 0, sizeof(net->ipv6.mib6));
	return 0;
}

// Nothing to free: inet6_net_init allocates no memory and only writes into the namespace record.
static void inet6_net_exit(struct net_namespace *) {}

static struct pernet_operations inet6_net_ops = {.init = inet6_net_init, .exit = inet6_net_exit};

/* ---- Start-up ---- */

// What code outside IPv6 calls once IPv6 is up: the slots whose code exists
// here, the default answers in the others until their code arrives.
static struct ipv6_stub ipv6_services;
static const struct ipv6_bpf_stub ipv6_bpf_services = {
	.inet6_bind = inet6_bind_address,
	.udp6_lib_lookup = __udp6_lib_lookup,
	.ipv6_dev_get_saddr = ipv6_dev_get_saddr,
	.ipv6_setsockopt = ipv6_setsockopt,
	.ipv6_getsockopt_int = ipv6_getsockopt_int,
};
// Stays null while start-up is unfinished, when it fails and when IPv6 is disabled, so its users
// have to allow for null.
const struct ipv6_bpf_stub *ipv6_bpf_stub;

static void ipv6_services_fill(void)
{
	// The copy of the defaults must come first, as it overwrites the whole table, including the
	// slots set below.
	ipv6_services = ipv6_stub_default;
	ipv6_services.ipv6_route_input = ipv6_route_input;
	ipv6_services.fib6_get_table = fib6_get_table;
	ipv6_services.fib6_lookup = fib6_result_lookup;
	ipv6_services.fib6_table_lookup = fib6_table_select;
	ipv6_services.fib6_select_path = fib6_path_choose;
	ipv6_services.ip6_mtu_from_fib6 = ip6_fib_result_mtu;
	ipv6_services.ip6_del_rt = ip6_del_rt;
	ipv6_services.ipv6_dst_lookup_flow = ip6_dst_lookup_flow;
	ipv6_services.ndisc_send_na = ndisc_send_na;
	ipv6_services.nd_tbl = &nd_tbl;
	ipv6_services.ipv6_fragment = ip6_fragment;
	ipv6_services.ipv6_sock_mc_join = ipv6_sock_mc_join;
	ipv6_services.ipv6_sock_mc_drop = ipv6_sock_mc_drop;
	ipv6_services.fib6_nh_init = fib6_nh_setup;
	ipv6_services.fib6_nh_release = fib6_nh_release;
	ipv6_services.udpv6_encap_enable = udpv6_encap_enable;
	ipv6_services.xfrm6_local_rxpmtu = xfrm6_local_rxpmtu;
	ipv6_services.xfrm6_udp_encap_rcv = xfrm6_udp_encap_rcv;
	ipv6_services.xfrm6_rcv_encap = xfrm6_rcv_encap;
}

// Test-only: when set, called before each numbered start-up call; non-zero fails that call with it.
int (*inet6_init_fault)(int call);

// When the hook returns an error, fn does not run, so the caller unwinds only the earlier steps,
// exactly as if fn itself had failed.
static int inet6_call(int call, int (*fn)(void))
{
	if (inet6_init_fault) {
		int err = inet6_init_fault(call);
		if (err)
			return err;
	}
	return fn();
}

static int inet6_register_raw_record(void) { return proto_register(&rawv6_prot, 1); }
static int inet6_register_family(void) { return sock_register(&inet6_family_ops); }
static int inet6_register_net_ops(void) { return register_pernet_subsys(&inet6_net_ops); }

// A failing step jumps to the label that undoes its predecessor and falls through the rest: if
// ip6_mr_init fails, out_net_ops removes the namespace operations, then the family, the raw
// protocol and its record. A new step needs its call here and its cleanup at the mirrored place
// below.
int inet6_init(void)
{
	int err;

	inet6_protosw_setup();
	raw_hashinfo_init(&raw_v6_hashinfo);
	// Tested after the two set-ups above, so the registry and the raw hash table are usable even
	// when IPv6 is disabled. Returning 0 means this is not reported as a failure.
	if (disable_ipv6_mod) {
		pr_info("Loaded, but administratively disabled, reboot required to enable\n");
		return 0;
	}

	// The TCP, UDP, UDP-Lite and ping records register here, ahead of raw, with their transports.
	err = inet6_call(INET6_CALL_PROTO_RAW, inet6_register_raw_record);
	if (err)
		goto out;
	err = inet6_call(INET6_CALL_RAW_PROTOSW, rawv6_init);
	if (err)
		goto out_unregister_raw_proto;
	err = inet6_call(INET6_CALL_FAMILY, inet6_register_family);
	if (err)
		goto out_rawv6;
	err = inet6_call(INET6_CALL_NET_OPS, inet6_register_net_ops);
	if (err)
		goto out_sock_register;
	err = inet6_call(INET6_CALL_MROUTE, ip6_mr_init);
	if (err)
		goto out_net_ops;
	err = inet6_call(INET6_CALL_ICMP, icmpv6_setup);
	if (err)
		goto out_mroute;
	err = inet6_call(INET6_CALL_NDISC, ndisc_init);
	if (err)
		goto out_icmp;
	err = inet6_call(INET6_CALL_MLD, mld_setup);
	if (err)
		goto out_ndisc;
	err = inet6_call(INET6_CALL_NF, ipv6_nf_ops_publish);
	if (err)
		goto out_mld;

	// The /proc steps report a lack of memory, whatever went wrong.
	err = -ENOMEM;
	if (inet6_call(INET6_CALL_PROC_RAW, raw6_proc_init))
		goto out_nf;
	if (inet6_call(INET6_CALL_PROC_UDPLITE, udplite6_proc_init))
		goto out_proc_raw;
	if (inet6_call(INET6_CALL_PROC_MISC, ipv6_misc_proc_setup))
		goto out_proc_udplite;
	if (inet6_call(INET6_CALL_PROC_IFADDR, if6_proc_init))
		goto out_proc_misc;

	err = inet6_call(INET6_CALL_ROUTE, ipv6_route_setup);
	if (err)
		goto out_proc_ifaddr;
	err = inet6_call(INET6_CALL_NDISC_LATE, ndisc_late_init);
	if (err)
		goto out_route;
	err = inet6_call(INET6_CALL_FLOWLABEL, ip6_flowlabel_init);
	if (err)
		goto out_ndisc_late;
	err = inet6_call(INET6_CALL_ANYCAST, ipv6_anycast_init);
	if (err)
		goto out_flowlabel;
	err = inet6_call(INET6_CALL_ADDRCONF, addrconf_init);
	if (err)
		goto out_anycast;

	err = inet6_call(INET6_CALL_EXTHDRS, ipv6_exthdr_handlers_init);
	if (err)
		goto out_addrconf;
	err = inet6_call(INET6_CALL_FRAG, ipv6_frag_setup);
	if (err)
		goto out_exthdrs;

	err = inet6_call(INET6_CALL_UDP, udpv6_init);
	if (err)
		goto out_frag;
	err = inet6_call(INET6_CALL_UDPLITE, udplitev6_init);
	if (err)
		goto out_udp;
	err = inet6_call(INET6_CALL_UDP_OFFLOAD, udp6_offload_init);
	if (err)
		goto out_udplite;
	err = inet6_call(INET6_CALL_TCP, tcpv6_init);
	if (err)
		goto out_udp_offload;

	// From here on received IPv6 packets are delivered, so the extension-header, fragment, UDP and
	// TCP handlers are registered first.
	dev_add_pack(&ipv6_packet_type);

	err = inet6_call(INET6_CALL_PING, pingv6_init);
	if (err)
		goto out_pack;
	err = inet6_call(INET6_CALL_SEG6, seg6_init);
	if (err)
		goto out_ping;
	err = inet6_call(INET6_CALL_IOAM6, ioam6_setup);
	if (err)
		goto out_seg6;
	err = inet6_call(INET6_CALL_MLD_LATE, mld_late_setup);
	if (err)
		goto out_ioam6;
	err = inet6_call(INET6_CALL_SYSCTL, ipv6_sysctl_register);
	if (err)
		goto out_mld_late;

	// Code outside IPv6 sees the services only after everything above is visible.
	ipv6_services_fill();
	// Orders the writes that filled the table before the store of its pointer, so that a CPU which
	// sees the new pointer does not find unfilled slots.
	smp_mb();
	ipv6_stub = &ipv6_services;
	ipv6_bpf_stub = &ipv6_bpf_services;
	return 0;

out_mld_late:
	mld_late_cleanup();
out_ioam6:
	ioam6_teardown();
out_seg6:
	seg6_exit();
out_ping:
	pingv6_exit();
// Undoes two steps: dev_add_pack reports no failure and so has no label of its own, and a failing
// pingv6_init has to take back both it and TCP.
out_pack:
	dev_remove_pack(&ipv6_packet_type);
	tcpv6_exit();
out_udp_offload:
	udp6_offload_exit();
out_udplite:
	udplitev6_exit();
out_udp:
	udpv6_exit();
out_frag:
	ipv6_frag_teardown();
out_exthdrs:
	ipv6_exthdr_handlers_exit();
out_addrconf:
	addrconf_cleanup();
out_anycast:
	ipv6_anycast_cleanup();
out_flowlabel:
	ip6_flowlabel_cleanup();
out_ndisc_late:
	ndisc_late_cleanup();
out_route:
	rt6_shutdown();
out_proc_ifaddr:
	if6_proc_exit();
out_proc_misc:
	ipv6_misc_proc_exit();
out_proc_udplite:
	udplite6_proc_exit();
out_proc_raw:
	raw6_proc_exit();
out_nf:
	ipv6_nf_ops_withdraw();
out_mld:
	mld_cleanup();
out_ndisc:
	ndisc_cleanup();
out_icmp:
	icmpv6_cleanup();
out_mroute:
	ip6_mr_cleanup();
out_net_ops:
	unregister_pernet_subsys(&inet6_net_ops);
out_sock_register:
	sock_unregister(AF_INET6);
out_rawv6:
	rawv6_exit();
out_unregister_raw_proto:
	proto_unregister(&rawv6_prot);
out:
	return err;
}
device_initcall(inet6_init);
