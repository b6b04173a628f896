// UDP-Lite over IPv6: the UDP-over-IPv6 code with its own table, protocol
// number 136 and socket record.
#define pr_fmt(fmt) "UDPLite6: " fmt
#include <net/transp_v6.h>
#include <net/ipv6_family.h>
#include <net/ipv6_startup.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

// UDP-Lite charges UDP's pool through its own forward-allocation cache.
static int udplite6_memory_per_cpu_fw_alloc;
// Set by the first UDP-Lite socket; a race at worst prints the notice twice.
static bool udplite6_warned;

int udplite6_sock_init(struct sock *sk)
{
	udp6_sock_init(sk);
	if (!READ_ONCE(udplite6_warned)) {
		WRITE_ONCE(udplite6_warned, true);
		pr_warn("UDP-Lite over IPv6 is deprecated and scheduled to be removed in 2025, "
			"please contact the networking developers' mailing list\n");
	}
	return 0;
}

int udplite6_rcv(struct sk_buff *skb) { return udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }

int udplite6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info)
{
	return udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

static const struct inet6_protocol udplite6_protocol = {
	.handler = udplite6_rcv,
	.err_handler = udplite6_err,
	.flags = INET6_PROTO_NOPOLICY | INET6_PROTO_FINAL,
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
struct proto udplite6_prot = {
	.close = udp_lib_close,
	.connect = ip6_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite6_sock_init,
	.destroy = udp6_sock_destroy,
	.setsockopt = udp6_setsockopt,
	.getsockopt = udp6_getsockopt,
	.sendmsg = udpv6_sendmsg,
	.recvmsg = udp6_recvmsg,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp6_rehash,
	.get_port = udp6_get_port,
	.memory_allocated = &udp_memory_allocated,
	.per_cpu_fw_alloc = &udplite6_memory_per_cpu_fw_alloc,
	.sysctl_mem = sysctl_udp_mem,
	.obj_size = sizeof(struct udp6_sock),
	.ipv6_pinfo_offset = offsetof(struct udp6_sock, inet6),
	.h = &udplite_table,
	.name = "UDPLITEv6",
};
#pragma GCC diagnostic pop

static struct inet_protosw udplite6_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite6_prot,
	.ops = &inet6_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

int udplitev6_init(void)
{
	int ret = proto_register(&udplite6_prot, 1);
	if (ret)
		return ret;
	ret = inet6_add_protocol(&udplite6_protocol, IPPROTO_UDPLITE);
	if (ret) {
		proto_unregister(&udplite6_prot);
		return -EAGAIN;
	}
	ret = inet6_register_protosw(&udplite6_protosw);
	if (ret) {
		inet6_del_protocol(&udplite6_protocol, IPPROTO_UDPLITE);
		proto_unregister(&udplite6_prot);
		return ret;
	}
	return 0;
}

void udplitev6_exit(void)
{
	inet6_unregister_protosw(&udplite6_protosw);
	inet6_del_protocol(&udplite6_protocol, IPPROTO_UDPLITE);
	proto_unregister(&udplite6_prot);
}

/* ---- /proc/net/udplite6 ---- */

static struct udp_seq_afinfo udplite6_seq_afinfo = {.family = AF_INET6, .udp_table = &udplite_table};

static int udplite6_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_data("udplite6", 0444, net->proc_dir, udp6_seq_operations(), UDP_SEQ_STATE_SIZE,
				  &udplite6_seq_afinfo))
		return -ENOMEM;
	return 0;
}

static void udplite6_proc_exit_net(struct net_namespace *net) { remove_proc_entry("udplite6", net->proc_dir); }

static struct pernet_operations udplite6_net_ops = {.init = udplite6_proc_init_net,
						     .exit = udplite6_proc_exit_net};

int udplite6_proc_init(void) { return register_pernet_subsys(&udplite6_net_ops); }
void udplite6_proc_exit(void) { unregister_pernet_subsys(&udplite6_net_ops); }
