// Protective load balancing: after enough congested rounds in a row a
// connection draws a new transmit hash, which switches use to choose among
// equal paths. An RTO already re-draws it, so after one PLB pauses for a
// while rather than move the flow back onto a path that lost everything.
#include <net/tcp.h>
#include <net/tcp_plb.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/random.h>

void tcp_plb_update_state(const struct sock *sk, struct tcp_plb_state *plb, int cong_ratio)
{
	const struct net_namespace *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_plb_enabled) || cong_ratio < 0)
		return;
	if (cong_ratio < READ_ONCE(net->ipv4.sysctl_tcp_plb_cong_thresh)) {
		tcp_plb_set_cong_rounds(plb, 0);
		return;
	}
	u8 n = tcp_plb_cong_rounds(plb);
	if (n < READ_ONCE(net->ipv4.sysctl_tcp_plb_rehash_rounds))
		tcp_plb_set_cong_rounds(plb, (u8)(n + 1));
}

void tcp_plb_check_rehash(struct sock *sk, struct tcp_plb_state *plb)
{
	struct net_namespace *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_plb_enabled))
		return;
	u8 n = tcp_plb_cong_rounds(plb);
	int idle_rounds = READ_ONCE(net->ipv4.sysctl_tcp_plb_idle_rehash_rounds);
	bool due = n >= READ_ONCE(net->ipv4.sysctl_tcp_plb_rehash_rounds) ||
		   (idle_rounds && !tcp_sk(sk)->packets_out && n >= idle_rounds);
	if (!due)
		return;
	if (plb->pause_until) {
		u32 now = tcp_jiffies32();
		u32 longest = (u32)READ_ONCE(net->ipv4.sysctl_tcp_plb_suspend_rto_sec) * HZ * 2;
		// A pause ending further off than it can last means jiffies wrapped: it is over.
		if (before(now, plb->pause_until) && !before(now + longest, plb->pause_until))
			return;
		plb->pause_until = 0;
	}
	(void)sk_txhash_redraw(sk);
	tcp_plb_set_cong_rounds(plb, 0);
	tcp_sk(sk)->plb_rehash++;
	ext_stats_inc(net, ext_mib::TCPPLBRehash);
}

void tcp_plb_update_state_upon_rto(struct sock *sk, struct tcp_plb_state *plb)
{
	const struct net_namespace *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_plb_enabled))
		return;
	u32 pause = (u32)READ_ONCE(net->ipv4.sysctl_tcp_plb_suspend_rto_sec) * HZ;
	if (pause)
		pause += get_random_u32_below(pause);
	plb->pause_until = tcp_jiffies32() + pause;
	tcp_plb_set_cong_rounds(plb, 0);
}
