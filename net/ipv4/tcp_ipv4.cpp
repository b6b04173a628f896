// TCP over IPv4: start-up, the per-namespace TCP state and settings.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/net_namespace.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/module_ref.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>

int tcp_v4_sock_init(struct sock *sk)
{
	tcp_init_sock(sk);
	return 0;
}

void tcp_v4_destroy_sock(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (hrtimer_try_to_cancel(&tp->pacing_timer) == 1)
		__sock_put(sk);
	if (hrtimer_try_to_cancel(&tp->compressed_ack_timer) == 1)
		__sock_put(sk);
	inet_csk_clear_xmit_timers(sk);
	tcp_ca_cleanup(sk);
	tcp_purge_send_queues(sk);
	tcp_fastopen_active_disable_ofo_check(sk);
	skb_rbtree_purge(&tp->out_of_order_queue);
	if (inet_csk(sk)->icsk_bind_hash)
		inet_put_port(sk);
	WARN_ON(tp->fastopen_rsk);
	tcp_fastopen_req_free(sk);
	kfree(tp->saved_syn);
	tp->saved_syn = nullptr;

	unsigned long flags;
	local_irq_save(flags);
	tcp_sockets_allocated--;
	local_irq_restore(flags);
}

static int tcp_memory_per_cpu_fw_alloc;

struct proto tcp_prot = {
	.close = tcp_close,
	.disconnect = tcp_disconnect,
	.init = tcp_v4_sock_init,
	.destroy = tcp_v4_destroy_sock,
	.shutdown = tcp_shutdown,
	.hash = inet_hash,
	.unhash = inet_unhash,
	.put_port = inet_put_port,
	.enter_memory_pressure = tcp_enter_memory_pressure,
	.leave_memory_pressure = tcp_leave_memory_pressure,
	.memory_allocated = &tcp_memory_allocated,
	.per_cpu_fw_alloc = &tcp_memory_per_cpu_fw_alloc,
	// Both counters are 32 bits wide here.
	.memory_pressure = (unsigned long *)&tcp_memory_pressure,
	.sysctl_mem = sysctl_tcp_mem,
	.sysctl_wmem_offset = offsetof(struct net_namespace, ipv4.sysctl_tcp_wmem),
	.sysctl_rmem_offset = offsetof(struct net_namespace, ipv4.sysctl_tcp_rmem),
	.max_header = 320,
	.no_autobind = true,
	.obj_size = sizeof(struct tcp_sock),
	.slab_flags = SLAB_TYPESAFE_BY_RCU,
	.orphan_count = (unsigned int *)&tcp_orphan_count,
	.h = nullptr,
	.name = "TCP",
	.diag_destroy = tcp_abort,
};

static int tcp_net_init(struct net_namespace *net)
{
	net->ipv4.sysctl_tcp_timestamps = 1;
	net->ipv4.sysctl_tcp_reordering = 3;
	net->ipv4.sysctl_tcp_fin_timeout = TCP_FIN_TIMEOUT;
	if (net != &init_net) {
		memcpy(net->ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(init_net.ipv4.sysctl_tcp_wmem));
		memcpy(net->ipv4.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(init_net.ipv4.sysctl_tcp_rmem));
	}

	// A child namespace starts with its creator's algorithm when that can be pinned, else Reno.
	const struct tcp_congestion_ops *ca = net != &init_net ? READ_ONCE(init_net.ipv4.tcp_congestion_control) : nullptr;
	if (!ca || !try_module_get(ca->owner))
		ca = &tcp_reno;
	net->ipv4.tcp_congestion_control = ca;
	return 0;
}

static void tcp_net_exit(struct net_namespace *net)
{
	const struct tcp_congestion_ops *ca = net->ipv4.tcp_congestion_control;

	if (ca)
		module_put(ca->owner);
}

static struct pernet_operations tcp_sk_ops = {
	.ops_link = {},
	.init = tcp_net_init,
	.pre_exit = nullptr,
	.exit = tcp_net_exit,
	.exit_batch = nullptr,
	.rtnl_exit_batch = nullptr,
	.id = nullptr,
	.size = 0,
};

void tcp_v4_boot_init(void)
{
	if (register_pernet_subsys(&tcp_sk_ops))
		panic("Failed to create the TCP control socket.\n");
}
