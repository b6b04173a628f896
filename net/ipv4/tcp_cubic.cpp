// CUBIC: after a reduction the window follows a cubic curve of the time
// since it, centred on the window where the loss happened, never growing
// slower than Reno would; HyStart ends slow start early on ACK trains that
// stretch to the minimum RTT or on a rising RTT. The default algorithm.
#include <zelvo/bpf.h>
#include <zelvo/bpf_struct_ops.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_cubic.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <zelvo/bitops.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktime.h>
#include <zelvo/math64.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

#define HYSTART_ACK_TRAIN 1
#define HYSTART_DELAY 2
#define HYSTART_MIN_SAMPLES 8
#define HYSTART_DELAY_MIN_US 4000u
#define HYSTART_DELAY_MAX_US 16000u
#define BICTCP_BETA_SCALE 1024
#define CUBIC_QUIET_JIFFIES HZ // RTT samples this soon after a reduction come from recovery traffic

static int fast_convergence = 1;
static int beta = 717; // 0.7 in 1/1024
static int initial_ssthresh;
static int bic_scale = 41;
static int tcp_friendliness = 1;
static int hystart = 1;
static int hystart_detect = HYSTART_ACK_TRAIN | HYSTART_DELAY;
static int hystart_low_window = 16;
static int hystart_ack_delta_us = 2000;

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "tcp_cubic."
module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta_us, int, 0644);

struct cubic_derived cubic_derived_values;

static_assert(sizeof(struct cubic_state) <= ICSK_CA_PRIV_SIZE, "CUBIC's state must fit the private area");

namespace {

inline struct cubic_state *cubic_of(struct sock *sk) { return (struct cubic_state *)inet_csk_ca(sk); }

void cubic_reset(struct cubic_state *ca)
{
	memset(ca, 0, offsetof(struct cubic_state, reno_cwnd) + sizeof(ca->reno_cwnd));
	ca->found = 0;
}

void hystart_round_reset(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct cubic_state *ca = cubic_of(sk);

	ca->round_start_us = ca->last_ack_us = (u32)tp->tcp_mstamp;
	ca->round_end_seq = tp->snd_nxt;
	ca->round_min_rtt_us = ~0u;
	ca->samples = 0;
}

void cubic_init(struct sock *sk)
{
	struct cubic_state *ca = cubic_of(sk);

	cubic_reset(ca);
	if (hystart)
		hystart_round_reset(sk);
	else if (initial_ssthresh)
		tcp_sk(sk)->snd_ssthresh = (u32)initial_ssthresh;
}

void cubic_cwnd_event(struct sock *sk, int event)
{
	if (event != 0) // only: transmission starts after idle
		return;
	struct cubic_state *ca = cubic_of(sk);
	u32 now = tcp_jiffies32();
	s32 idle = (s32)(now - tcp_sk(sk)->lsndtime);

	// The idle time is not growth time: the curve resumes where it paused.
	if (ca->epoch_start && idle > 0) {
		ca->epoch_start += (u32)idle;
		if (after(ca->epoch_start, now))
			ca->epoch_start = now;
	}
}

// The growth divisor for window w, at most once per jiffy.
void cubic_update(struct cubic_state *ca, u32 w, u32 acked)
{
	const struct cubic_derived &d = cubic_derived_values;
	u32 now = tcp_jiffies32();

	ca->reno_acked += acked;
	if (ca->last_cwnd == w && (s32)(now - ca->last_update) <= 3)
		return;
	if (!(ca->epoch_start && now == ca->last_update)) {
		ca->last_cwnd = w;
		ca->last_update = now;
		if (ca->epoch_start == 0) {
			ca->epoch_start = now;
			ca->reno_acked = acked;
			ca->reno_cwnd = w;
			if (ca->max_cwnd <= w) {
				ca->k = 0;
				ca->origin = w;
			} else {
				ca->k = cubic_root(d.cube_factor * (ca->max_cwnd - w));
				ca->origin = ca->max_cwnd;
			}
		}
		u64 t = (u64)(now - ca->epoch_start) + DIV_ROUND_UP(ca->min_rtt_us, USEC_PER_SEC / HZ);
		t = div_u64(t << 10, HZ);
		u64 offs = t < ca->k ? ca->k - t : t - ca->k;
		u32 delta = (u32)((d.rtt_scale * offs * offs * offs) >> 40);
		u32 target = t < ca->k ? ca->origin - delta : ca->origin + delta;

		ca->growth_div = target > w ? w / (target - w) : 100 * w;
		// A fresh connection grows at least 5 % per RTT.
		if (ca->max_cwnd == 0 && ca->growth_div > 20)
			ca->growth_div = 20;
	}
	if (tcp_friendliness) {
		u32 step = (w * d.friendliness_scale) >> 3;

		while (ca->reno_acked > step) {
			ca->reno_acked -= step;
			ca->reno_cwnd++;
		}
		if (ca->reno_cwnd > w) {
			u32 bound = w / (ca->reno_cwnd - w);
			if (ca->growth_div > bound)
				ca->growth_div = bound;
		}
	}
	// One packet of growth per two acknowledged at most.
	ca->growth_div = max(ca->growth_div, 2u);
}

void cubic_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct cubic_state *ca = cubic_of(sk);

	(void)ack;
	if (!tcp_is_cwnd_limited(sk))
		return;
	if (tcp_in_slow_start(tp)) {
		acked = tcp_slow_start(tp, acked);
		if (!acked)
			return;
	}
	cubic_update(ca, tcp_snd_cwnd(tp), acked);
	tcp_cong_avoid_ai(tp, ca->growth_div, acked);
}

u32 cubic_ssthresh(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct cubic_state *ca = cubic_of(sk);
	u32 w = tcp_snd_cwnd(tp);

	ca->epoch_start = 0;
	// Losing below the last maximum means others want the bandwidth: yield more.
	if (w < ca->max_cwnd && fast_convergence)
		ca->max_cwnd = (w * (BICTCP_BETA_SCALE + beta)) / (2 * BICTCP_BETA_SCALE);
	else
		ca->max_cwnd = w;
	return max((w * beta) / BICTCP_BETA_SCALE, 2u);
}

void cubic_set_state(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		cubic_reset(cubic_of(sk));
		hystart_round_reset(sk);
	}
}

// The time a GSO burst takes to leave at the pacing rate, up to 1 ms: ACKs
// of one burst come that much apart without meaning a longer path.
u32 hystart_ack_delay(const struct sock *sk)
{
	unsigned long rate = READ_ONCE(sk->sk_pacing_rate);

	if (!rate)
		return 0;
	u64 d = div64_u64((u64)sk->sk_gso_max_size * 4 * USEC_PER_SEC, rate);
	return (u32)min(d, (u64)USEC_PER_MSEC);
}

void hystart_found(struct sock *sk, ext_mib detect, ext_mib cwnd)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);

	cubic_of(sk)->found = 1;
	ext_stats_inc(net, detect);
	ext_stats_add(net, cwnd, tcp_snd_cwnd(tp));
	tp->snd_ssthresh = tcp_snd_cwnd(tp);
}

void hystart_update(struct sock *sk, u32 delay)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct cubic_state *ca = cubic_of(sk);

	if (after(tp->snd_una, ca->round_end_seq))
		hystart_round_reset(sk);
	if (tcp_snd_cwnd(tp) < (u32)hystart_low_window)
		return;
	if (hystart_detect & HYSTART_ACK_TRAIN) {
		u32 now = (u32)tp->tcp_mstamp;

		if ((s32)(now - ca->last_ack_us) <= hystart_ack_delta_us) {
			ca->last_ack_us = now;
			u32 threshold = ca->min_rtt_us + hystart_ack_delay(sk);
			// Without pacing the train leaves at once: half the RTT already fills the pipe.
			if (!sk->sk_pacing_status)
				threshold >>= 1;
			if ((s32)(now - ca->round_start_us) > (s32)threshold) {
				hystart_found(sk, ext_mib::TCPHystartTrainDetect, ext_mib::TCPHystartTrainCwnd);
				return;
			}
		}
	}
	if (hystart_detect & HYSTART_DELAY) {
		if (ca->round_min_rtt_us > delay)
			ca->round_min_rtt_us = delay;
		if (ca->samples < HYSTART_MIN_SAMPLES)
			ca->samples++;
		if (ca->samples >= HYSTART_MIN_SAMPLES) {
			u32 margin = clamp(ca->min_rtt_us >> 3, HYSTART_DELAY_MIN_US, HYSTART_DELAY_MAX_US);
			if (ca->round_min_rtt_us > ca->min_rtt_us + margin)
				hystart_found(sk, ext_mib::TCPHystartDelayDetect, ext_mib::TCPHystartDelayCwnd);
		}
	}
}

void cubic_pkts_acked(struct sock *sk, const struct tcp_ack_sample *sample)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct cubic_state *ca = cubic_of(sk);

	if (sample->rtt_us < 0)
		return;
	if (ca->epoch_start && (s32)(tcp_jiffies32() - ca->epoch_start) < CUBIC_QUIET_JIFFIES)
		return;
	u32 delay = max((u32)sample->rtt_us, 1u);
	if (ca->min_rtt_us == 0 || ca->min_rtt_us > delay)
		ca->min_rtt_us = delay;
	if (!ca->found && tcp_in_slow_start(tp) && hystart)
		hystart_update(sk, delay);
}

// Approximate cube roots of 0..63, scaled by 64.
const u8 cube_root_table[64] = {
	0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
	157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
	200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
	231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
};

} // namespace

u32 cubic_root(u64 a)
{
	u32 b = (u32)fls64(a);

	if (b < 7)
		return ((u32)cube_root_table[(u32)a] + 35) >> 6;
	b = ((b * 84) >> 8) - 1;
	u32 x = (((u32)cube_root_table[(u32)(a >> (b * 3))] + 10) << b) >> 6;
	// The only 64-bit division on the ACK path.
	x = 2 * x + (u32)div64_u64(a, (u64)x * (u64)(x - 1));
	return (x * 341) >> 10;
}

struct tcp_congestion_ops tcp_cubic_ops = {
	.ssthresh = cubic_ssthresh,
	.cong_avoid = cubic_cong_avoid,
	.set_state = cubic_set_state,
	.cwnd_event = cubic_cwnd_event,
	.in_ack_event = nullptr,
	.pkts_acked = cubic_pkts_acked,
	.min_tso_segs = nullptr,
	.cong_control = nullptr,
	.undo_cwnd = tcp_reno_undo_cwnd,
	.sndbuf_expand = nullptr,
	.get_info = nullptr,
	.name = "cubic",
	.owner = nullptr,
	.list = {},
	.key = 0,
	.flags = 0,
	.init = cubic_init,
	.release = nullptr,
};

// CUBIC's operations as kernel functions for congestion-control programs;
// the set stays empty until kernel type descriptions exist.
static const struct btf_kfunc_id_set tcp_cubic_kfunc_set = { nullptr, nullptr };

int tcp_cubic_register(void)
{
	struct cubic_derived &d = cubic_derived_values;

	d.friendliness_scale = 8u * (BICTCP_BETA_SCALE + beta) / 3 / (BICTCP_BETA_SCALE - beta);
	d.rtt_scale = (u32)bic_scale * 10;
	d.cube_factor = div64_u64(1ULL << 40, d.rtt_scale);
	int ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_STRUCT_OPS, &tcp_cubic_kfunc_set);
	if (ret)
		return ret;
	return tcp_register_congestion_control(&tcp_cubic_ops);
}
device_initcall(tcp_cubic_register);

// The initial namespace's default; the choice also opens "cubic" to every user.
static int tcp_cubic_make_default(void) { return tcp_set_default_congestion_control(&init_net, "cubic"); }
late_initcall(tcp_cubic_make_default);
