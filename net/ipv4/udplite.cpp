// UDP-Lite: UDP with a checksum that may cover only the start of a
// datagram. It shares UDP's code; what differs is its own table, its
// registration and the coverage options.
#define pr_fmt(fmt) "UDPLite: " fmt
#include <net/udp.h>
#include <net/protocol.h>
#include <net/inet_sock.h>
#include <net/sock.h>
#include <zelvo/errno.h>
#include <zelvo/net.h>
#include <zelvo/printk.h>
#include <zelvo/proc_fs.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

struct udp_table udplite_table;
// UDP-Lite charges UDP's pool through its own forward-allocation cache.
static int udplite_memory_per_cpu_fw_alloc;

static int udplite_sk_init(struct sock *sk)
{
	pr_warn_once("UDP-Lite is deprecated and scheduled to be removed in 2025, please contact the netdev mailing list\n");
	return udp_init_sock(sk);
}

int udplite_rcv(struct sk_buff *skb) { return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE); }
int udplite_err(struct sk_buff *skb, u32 info) { return __udp4_lib_err(skb, info, &udplite_table); }

struct proto udplite_prot = {
	.close = udp_lib_close,
	.connect = ip4_datagram_connect,
	.disconnect = udp_disconnect,
	.ioctl = udp_ioctl,
	.init = udplite_sk_init,
	.destroy = udp_destroy_sock,
	.setsockopt = udp_setsockopt,
	.getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg,
	.recvmsg = udp_recvmsg,
	.hash = udp_lib_hash,
	.unhash = udp_lib_unhash,
	.rehash = udp_v4_rehash,
	.get_port = udp_v4_get_port,
	.memory_allocated = &udp_memory_allocated,
	.per_cpu_fw_alloc = &udplite_memory_per_cpu_fw_alloc,
	.sysctl_mem = sysctl_udp_mem,
	.obj_size = sizeof(struct udp_sock),
	.h = &udplite_table,
	.name = "UDP-Lite",
};

static struct inet_protosw udplite4_protosw = {
	.list = {},
	.type = SOCK_DGRAM,
	.protocol = IPPROTO_UDPLITE,
	.prot = &udplite_prot,
	.ops = &inet_dgram_ops,
	.flags = INET_PROTOSW_PERMANENT,
};

static struct udp_seq_afinfo udplite4_seq_afinfo = {.family = AF_INET, .udp_table = &udplite_table};

static int udplite4_proc_init_net(struct net_namespace *net)
{
	if (!proc_create_net_data("udplite", 0444, net->proc_dir, &udp_seq_ops, UDP_SEQ_STATE_SIZE,
				  &udplite4_seq_afinfo))
		return -ENOMEM;
	return 0;
}

static void udplite4_proc_exit_net(struct net_namespace *net) { remove_proc_entry("udplite", net->proc_dir); }

static struct pernet_operations udplite4_net_ops = {.init = udplite4_proc_init_net, .exit = udplite4_proc_exit_net};

static const struct net_protocol udplite_protocol = {udplite_rcv, udplite_err, NET_PROTO_NO_POLICY};

void udplite4_register(void)
{
	udp_table_init(&udplite_table, "UDP-Lite");
	if (proto_register(&udplite_prot, 1))
		goto out_register_err;
	if (inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE) < 0)
		goto out_unregister_proto;
	inet_register_protosw(&udplite4_protosw);
	if (register_pernet_subsys(&udplite4_net_ops))
		pr_err("%s: Cannot register /proc!\n", __func__);
	return;

out_unregister_proto:
	proto_unregister(&udplite_prot);
out_register_err:
	pr_crit("%s: Cannot add UDP-Lite protocol\n", __func__);
}
