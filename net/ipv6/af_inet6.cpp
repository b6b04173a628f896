// The AF_INET6 socket family: the socket-type registry sockets are created
// from, the family record, and IPv6's ordered start-up. The start-up brings
// up what the system has of IPv6 so far; every step's failure undoes the
// finished ones in reverse.
#define pr_fmt(fmt) "IPv6: " fmt
#include <net/ipv6.h>
#include <net/ipv6_family.h>
#include <net/ip6_fib.h>
#include <net/addrconf.h>
#include <net/ip6_route.h>
#include <net/ipv6_frag.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <net/net_namespace.h>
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
#define MODULE_PARAM_PREFIX "ipv6."
static int disable_ipv6_mod;
module_param_named(disable, disable_ipv6_mod, int, 0444);

int ipv6_mod_enabled(void) { return disable_ipv6_mod == 0; }

/* ---- The socket-type registry ---- */

static struct list_head inetsw6[INET6_SOCK_TYPES];
static DEFINE_SPINLOCK(inetsw6_lock);

void inet6_protosw_setup(void)
{
	for (struct list_head &l : inetsw6)
		INIT_LIST_HEAD(&l);
}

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
		if (!(answer->flags & INET_PROTOSW_PERMANENT))
			break;
		if (answer->protocol == p->protocol) {
			spin_unlock_bh(&inetsw6_lock);
			pr_err("Attempt to override permanent protocol %d\n", p->protocol);
			return -EPERM;
		}
		last_perm = &answer->list;
	}
	list_add_rcu(&p->list, last_perm);
	spin_unlock_bh(&inetsw6_lock);
	return 0;
}

void inet6_unregister_protosw(struct inet_protosw *p)
{
	if (p->flags & INET_PROTOSW_PERMANENT) {
		pr_err("Attempt to unregister permanent protocol %d\n", p->protocol);
		return;
	}
	spin_lock_bh(&inetsw6_lock);
	list_del_rcu(&p->list);
	spin_unlock_bh(&inetsw6_lock);
	synchronize_net();
}

// The entry for type and *protocol, or null with the search's error.
static struct inet_protosw *inet6_protosw_find(int type, int *protocol, int *err)
{
	struct inet_protosw *answer;

	*err = -ESOCKTNOSUPPORT;
	list_for_each_entry_rcu(answer, &inetsw6[type], list) {
		*err = -EPROTONOSUPPORT;
		if (*protocol == answer->protocol) {
			if (*protocol != 0)
				return answer;
		} else {
			// Protocol 0 asks for the first entry that names one.
			if (*protocol == 0 && answer->protocol != 0) {
				*protocol = answer->protocol;
				return answer;
			}
			if (*protocol != 0 && answer->protocol == 0)
				return answer;
		}
	}
	return nullptr;
}

int inet6_create(struct net_namespace *net, struct socket *sock, int protocol, int kern)
{
	struct inet_protosw *answer = nullptr;
	int err;

	if (protocol < 0 || protocol >= IPPROTO_MAX)
		return -EINVAL;
	if ((unsigned int)sock->type >= INET6_SOCK_TYPES)
		return -ESOCKTNOSUPPORT;
	answer = inet_protosw_find_loading(AF_INET6, sock->type, &protocol, inet6_protosw_find, &err);
	if (!answer)
		return err;

	if (sock->type == SOCK_RAW && !kern && !ns_capable(net->owner_user_ns, CAP_NET_RAW))
		return -EPERM;

	sock->ops = answer->ops;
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
	if (sock->type == SOCK_RAW) {
		sk->skc_num = (u16)protocol;
		if (protocol == IPPROTO_RAW)
			inet_set_bit(INET_FLAGS_HDRINCL, sk);
	}
	sk->sk_protocol = (u16)protocol;
	sk->sk_backlog_rcv = sk->skc_prot->backlog_rcv;
	sk->sk_txrehash = READ_ONCE(net->core_settings.txrehash);

	// The IPv4 part serves IPv4-mapped traffic.
	inet->uc_ttl = -1;
	inet_set_bit(INET_FLAGS_MC_LOOP, sk);
	inet->mc_ttl = 1;
	inet->mc_index = 0;
	inet->mc_list = nullptr;
	inet->rcv_tos = 0;
	inet->pmtudisc = READ_ONCE(net->ipv4.inet.sysctl_ip_no_pmtu_disc) ? 0 : 1;

	if (sk->skc_num) {
		// A raw socket is hashed at once by its protocol number.
		inet->inet_sport = htons(sk->skc_num);
		err = sk->skc_prot->hash(sk);
		if (err)
			goto out_release;
	}
	if (sk->skc_prot->init) {
		err = sk->skc_prot->init(sk);
		if (err)
			goto out_release;
	}
	return 0;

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

/* ---- Start-up ---- */

int inet6_init(void)
{
	int err;

	inet6_protosw_setup();
	if (disable_ipv6_mod) {
		pr_info("Loaded, but administratively disabled, reboot required to enable\n");
		return 0;
	}
	err = sock_register(&inet6_family_ops);
	if (err)
		return err;
	err = ipv6_route_setup();
	if (err)
		goto out_family;
	err = ipv6_exthdr_handlers_init();
	if (err)
		goto out_family;
	err = addrconf_init();
	if (err)
		goto out_family;
	err = ipv6_frag_setup();
	if (err)
		goto out_route;
	dev_add_pack(&ipv6_packet_type);
	// Readers of the service records see a finished IPv6.
	smp_mb();
	return 0;

out_route:
	rt6_shutdown();
out_family:
	sock_unregister(AF_INET6);
	return err;
}
device_initcall(inet6_init);
