// TCP's level of setsockopt and getsockopt, the setters other kernel code
// uses on TCP sockets, and the connection-information record. Each option
// is a row of a table: its bounds, whether it runs without the socket lock,
// and its handler, so that the error rules are data.
#define pr_fmt(fmt) "TCP: " fmt
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_ulp.h>
#include <net/tcp_sockopt.h>
#include <net/tcp_zerocopy.h>
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>
#include <net/inet_hashtables.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/netlink.h>
#include <zelvo/ethertype.h>
#include <uapi/tcp.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/ktime.h>
#include <zelvo/kernel.h>
#include <zelvo/math64.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/win_minmax.h>
#include <crypto/utils.h>

#define TCP_MSS_MIN 88
#define TCP_MAX_KEEPIDLE 32767
#define TCP_MAX_KEEPINTVL 32767
// Probe and SYN retry counts live in u8 fields where 0 stands for the namespace's default, so a
// value set here has to lie between 1 and 127.
#define TCP_MAX_KEEPCNT 127
#define TCP_MAX_SYNCNT 127
#define TCP_MAX_WSCALE 14
#define TCP_WINDOW_CLAMP_MIN 1120 // SOCK_MIN_RCVBUF / 2
#define TCP_FIN_WAIT2_MAX_SECS 120
#define TCP_DEFER_STEP_MAX 120
#define TCP_CA_INFO_MAX 64

namespace {

// The capability is checked in the user namespace that owns the socket's network namespace, so a
// container's own network admin qualifies without rights on the host.
bool tcp_net_admin(const struct sock *sk) { return ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN); }

// Finds the smallest count of doubling steps whose sum covers the seconds. The steps run 1, 2, 4
// up to 64 and then stay at 120. For 10 seconds the sums are 1, 3, 7, 15, so the count is 4. Zero
// or a negative value gives 0, and the count stops at 255 to fit the u8.
u8 tcp_defer_accept_count(int seconds)
{
	if (seconds <= 0)
		return 0;
	int count = 1, period = 1, step = 1;
	while (seconds > period && count < 255) {
		count++;
		step = min(2 * step, TCP_DEFER_STEP_MAX);
		period += step;
	}
	return (u8)count;
}

// Walks the same steps as tcp_defer_accept_count, so the two must change together. It gives the
// time covered, not the seconds once asked for: 10 was stored as 4 and reads back as 15.
int tcp_defer_accept_seconds(u8 count)
{
	if (!count)
		return 0;
	int period = 1, step = 1;
	for (int i = 1; i < count; i++) {
		step = min(2 * step, TCP_DEFER_STEP_MAX);
		period += step;
	}
	return period;
}

// Drops the cork and pushes what it held back. If NODELAY is set as well, the push flag goes back
// on first, so that a short last segment need not wait.
void tcp_uncork(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	tp->nonagle &= ~TCP_NAGLE_CORK;
	if (tp->nonagle & TCP_NAGLE_OFF)
		tp->nonagle |= TCP_NAGLE_PUSH;
	tcp_push_pending(sk, tcp_effective_mss(sk), tp->nonagle);
}

// Switching on pushes data already queued, while switching off sends nothing and only changes
// later decisions. The cork bit is left alone, so both options are remembered side by side. The
// caller holds the socket lock.
void tcp_set_nodelay_locked(struct sock *sk, bool on)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (on) {
		tp->nonagle |= TCP_NAGLE_OFF | TCP_NAGLE_PUSH;
		tcp_push_pending(sk, tcp_effective_mss(sk), tp->nonagle);
	} else {
		tp->nonagle &= ~TCP_NAGLE_OFF;
	}
}

void tcp_set_cork_locked(struct sock *sk, bool on)
{
	if (on)
		tcp_sk(sk)->nonagle |= TCP_NAGLE_CORK;
	else
		tcp_uncork(sk);
}

// Zero goes back to delayed ACKs. An odd value turns quick ACKs on and leaves them on. An even
// one, such as 2, flushes the ACK now scheduled and then returns to delaying; with none scheduled,
// or in another state, it acts like 1.
void tcp_set_quickack_locked(struct sock *sk, int val)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!val) {
		icsk->icsk_ack.pingpong = 1;
		return;
	}
	icsk->icsk_ack.pingpong = 0;
	if ((1 << sk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT)) && (icsk->icsk_ack.pending & ICSK_ACK_SCHED)) {
		icsk->icsk_ack.pending |= ICSK_ACK_PUSHED;
		tcp_cleanup_rbuf(sk, 1);
		if (!(val & 1))
			icsk->icsk_ack.pingpong = 1;
	}
}

// The time is kept in ticks. When a keepalive timer may already be running it is re-armed, because
// otherwise the new time would count only after the old one had expired. The caller holds the
// socket lock.
int tcp_set_keepidle_locked(struct sock *sk, int seconds)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (seconds < 1 || seconds > TCP_MAX_KEEPIDLE)
		return -EINVAL;
	WRITE_ONCE(tp->keepalive_time, (u32)seconds * HZ);
	if (sock_flag(sk, SK_FLAG_KEEPOPEN) && !((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN)))) {
		u32 now = tcp_jiffies32();
		// Idle time counts from the later of the last data and the last ACK received, hence the
		// smaller difference; unsigned subtraction keeps it right when jiffies wrap. Setting 60
		// seconds after 20 idle ones leaves 40 on the timer, and after 90 idle ones it leaves 0.
		u32 idle = min(now - inet_csk(sk)->icsk_ack.lrcvtime, now - tp->rcv_tstamp);
		u32 when = tp->keepalive_time > idle ? tp->keepalive_time - idle : 0;
		inet_csk_reset_keepalive_timer(sk, when);
	}
	return 0;
}

// Repair records: MSS, window scales, SACK and timestamps as a peer agreed them before.
int tcp_repair_options_est(struct sock *sk, struct sockopt_ptr optbuf, unsigned int len)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_repair_record rec;
	unsigned int off = 0;

	// A tail shorter than one record is ignored. Records take effect as they are read, so an error
	// halfway leaves the earlier ones applied.
	while (len - off >= sizeof(rec)) {
		// The kernel flag travels with the advanced pointer, so that the copy still knows which
		// address space it reads from.
		struct sockopt_ptr at = {(char *)optbuf.p + off, optbuf.kernel};
		if (copy_from_sockopt(&rec, at, sizeof(rec)))
			return -EFAULT;
		off += sizeof(rec);
		// A code without a case here is passed over without an error.
		switch (rec.code) {
		case TCP_REPAIR_CODE_MSS:
			tp->rx_opt.mss_clamp = (u16)rec.value;
			tcp_mtup_init(sk);
			break;
		case TCP_REPAIR_CODE_WSCALE: {
			// The send shift is in the low half and the receive shift in the high half: 0x00080007
			// means send 7, receive 8. Both are checked before either is stored, so a bad pair
			// changes nothing.
			u16 snd = (u16)(rec.value & 0xFFFF), rcv = (u16)(rec.value >> 16);
			if (snd > TCP_MAX_WSCALE || rcv > TCP_MAX_WSCALE)
				return -EFBIG;
			tp->rx_opt.snd_wscale = snd & 0xF;
			tp->rx_opt.rcv_wscale = rcv & 0xF;
			tp->rx_opt.wscale_ok = 1;
			break;
		}
		case TCP_REPAIR_CODE_SACK:
			// The presence of the record is the whole message, so a value other than 0 is refused.
			// The timestamp record follows the same rule.
			if (rec.value)
				return -EINVAL;
			tp->rx_opt.sack_ok |= 1; // TCP_SACK_SEEN
			break;
		case TCP_REPAIR_CODE_TIMESTAMP:
			if (rec.value)
				return -EINVAL;
			tp->rx_opt.tstamp_ok = 1;
			break;
		}
	}
	return 0;
}

// Every check comes before the first store, so a refused record leaves the connection's window
// state as it was. The caller must already be in repair mode and pass exactly one record.
int tcp_repair_set_window(struct tcp_sock *tp, struct sockopt_ptr optbuf, unsigned int len)
{
	struct tcp_repair_window_args w;

	if (!tp->repair)
		return -EPERM;
	if (len != sizeof(w))
		return -EINVAL;
	if (copy_from_sockopt(&w, optbuf, sizeof(w)))
		return -EFAULT;
	// The largest window the peer has offered cannot be smaller than the one it offers now.
	if (w.max_window < w.snd_wnd)
		return -EINVAL;
	// The segment that last updated the send window cannot start beyond the right edge of the
	// receive window. The comparison is modulo 2^32, so it holds across a sequence wrap.
	if (after(w.snd_wl1, tp->rcv_nxt + w.rcv_wnd))
		return -EINVAL;
	// The receive window was last advertised at a point that has already been received, so it
	// cannot lie ahead of rcv_nxt.
	if (after(w.rcv_wup, tp->rcv_nxt))
		return -EINVAL;
	tp->snd_wl1 = w.snd_wl1;
	tp->snd_wnd = w.snd_wnd;
	tp->max_window = w.max_window;
	tp->rcv_wnd = w.rcv_wnd;
	tp->rcv_wup = w.rcv_wup;
	return 0;
}

/* ---- Setting: one row per option ---- */

enum : u8 {
	OPT_UNLOCKED = 1, // a single store readers tolerate
	OPT_BOUNDED = 2,  // val outside [lo, hi] is -EINVAL
};

// The bounds are looked at only when OPT_BOUNDED is set. The handler gets the integer already
// copied in, and also the raw buffer and its length, because the repair options and the repair
// window read whole records from there.
struct tcp_set_row {
	int opt;
	u8 flags;
	int lo, hi;
	int (*set)(struct sock *sk, int val, struct sockopt_ptr optval, unsigned int optlen);
};

// The handlers share one signature so that they fit the table's function pointer; the casts to
// void in SET_UNUSED keep the compiler quiet about parameters a handler ignores.
#define SET_ARGS struct sock *sk, int val, struct sockopt_ptr optval, unsigned int optlen
#define SET_UNUSED (void)sk, (void)val, (void)optval, (void)optlen

int set_nodelay(SET_ARGS)
{
	SET_UNUSED;
	tcp_set_nodelay_locked(sk, val);
	return 0;
}
// Zero withdraws the user's MSS, while 1 to 87 is refused. Because of that gap a single range in
// the table cannot express the rule, and the row is left unbounded.
int set_maxseg(SET_ARGS)
{
	SET_UNUSED;
	if (val && (val < TCP_MSS_MIN || val > 32767))
		return -EINVAL;
	tcp_sk(sk)->rx_opt.user_mss = (u16)val;
	return 0;
}
int set_cork(SET_ARGS)
{
	SET_UNUSED;
	tcp_set_cork_locked(sk, val);
	return 0;
}
int set_keepidle(SET_ARGS)
{
	SET_UNUSED;
	return tcp_set_keepidle_locked(sk, val);
}
// Runs without the socket lock: one WRITE_ONCE, paired with the READ_ONCE in get_keepintvl. The
// row has limited val to 32767, so the product with HZ is formed from a small positive number.
int set_keepintvl(SET_ARGS)
{
	SET_UNUSED;
	WRITE_ONCE(tcp_sk(sk)->keepalive_intvl, (u32)val * HZ);
	return 0;
}
int set_keepcnt(SET_ARGS)
{
	SET_UNUSED;
	WRITE_ONCE(tcp_sk(sk)->keepalive_probes, (u8)val);
	return 0;
}
int set_syncnt(SET_ARGS)
{
	SET_UNUSED;
	WRITE_ONCE(inet_csk(sk)->icsk_syn_retries, (u8)val);
	return 0;
}
// A negative value is stored as -1, and 0 stays 0, which reads back as the namespace's default.
// More than 120 seconds is cut to 120, so 300 is stored as 120 * HZ; testing before multiplying
// keeps a huge value from overflowing.
int set_fin_wait2(SET_ARGS)
{
	SET_UNUSED;
	int v = val < 0 ? -1 : val > TCP_FIN_WAIT2_MAX_SECS ? TCP_FIN_WAIT2_MAX_SECS * HZ : val * HZ;
	WRITE_ONCE(tcp_sk(sk)->linger2, v);
	return 0;
}
int set_defer_accept(SET_ARGS)
{
	SET_UNUSED;
	WRITE_ONCE(inet_csk(sk)->icsk_accept_queue.rskq_defer_accept, tcp_defer_accept_count(val));
	return 0;
}
int set_window_clamp(SET_ARGS)
{
	SET_UNUSED;
	return tcp_window_clamp_set(sk, val);
}
int set_quickack(SET_ARGS)
{
	SET_UNUSED;
	tcp_set_quickack_locked(sk, val);
	return 0;
}
int set_thin_linear(SET_ARGS)
{
	SET_UNUSED;
	tcp_sk(sk)->thin_lto = val & 1;
	return 0;
}
// The option is accepted without effect: its row still enforces 0 or 1, and reading it gives 0.
int set_nothing(SET_ARGS)
{
	SET_UNUSED;
	return 0;
}
int set_user_timeout(SET_ARGS)
{
	SET_UNUSED;
	WRITE_ONCE(inet_csk(sk)->icsk_user_timeout, (u32)val);
	return 0;
}
// Any value but TCP_REPAIR_ENTER leaves repair mode, and only TCP_REPAIR_LEAVE then probes the
// peer's window; the remaining value leaves quietly. Entering forces address reuse, and leaving
// resets reuse to none whatever it was before.
int set_repair(SET_ARGS)
{
	SET_UNUSED;
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tcp_net_admin(sk) || sk->skc_state == SK_ST_LISTEN)
		return -EPERM;
	if (val == TCP_REPAIR_ENTER) {
		tp->repair = 1;
		sk->skc_reuse = SK_FORCE_REUSE;
		// No queue is selected on entry, so TCP_SO_REPAIR_QUEUE has to come before
		// TCP_SO_QUEUE_SEQ, which otherwise fails with -EINVAL.
		tp->repair_queue = TCP_REPAIR_QUEUE_NONE;
	} else {
		tp->repair = 0;
		sk->skc_reuse = 0 /* no reuse */;
		if (val == TCP_REPAIR_LEAVE)
			tcp_probe_peer_window(sk);
	}
	return 0;
}
int set_repair_queue(SET_ARGS)
{
	SET_UNUSED;
	if (!tcp_sk(sk)->repair)
		return -EPERM;
	tcp_sk(sk)->repair_queue = (u8)val;
	return 0;
}
// Sequence numbers may move only while the socket is closed and the chosen queue holds nothing
// numbered by the old ones: no segment awaiting an ACK, or no received byte still unread. The
// value is taken as unsigned, so -1 sets 4294967295, and the row therefore has no bounds.
int set_queue_seq(SET_ARGS)
{
	SET_UNUSED;
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->skc_state != SK_ST_CLOSE)
		return -EPERM;
	if (tp->repair_queue == TCP_REPAIR_QUEUE_SEND) {
		if (!RB_EMPTY_ROOT(&tp->tcp_rtx_queue))
			return -EPERM;
		WRITE_ONCE(tp->write_seq, (u32)val);
	} else if (tp->repair_queue == TCP_REPAIR_QUEUE_RECV) {
		if (tp->rcv_nxt != tp->copied_seq)
			return -EPERM;
		// Both ends of the receive queue move together; if only one did, the difference would look
		// like unread data.
		WRITE_ONCE(tp->rcv_nxt, (u32)val);
		WRITE_ONCE(tp->copied_seq, (u32)val);
	} else {
		return -EINVAL;
	}
	return 0;
}
// These options are normally agreed in the handshake, so they can be restored only on an
// established connection that has not sent a segment yet.
int set_repair_options(SET_ARGS)
{
	SET_UNUSED;
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->repair)
		return -EINVAL;
	if (sk->skc_state != SK_ST_ESTABLISHED || tp->segs_out)
		return -EPERM;
	return tcp_repair_options_est(sk, optval, optlen);
}
int set_fastopen(SET_ARGS)
{
	SET_UNUSED;
	if (!((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		return -EINVAL;
	tcp_fo_key_init(sock_net(sk));
	// The queue length is cut to the limit in force now: asking for 5000 with somaxconn at 4096
	// stores 4096. Raising the limit later does not change a stored length.
	int somaxconn = READ_ONCE(sock_net(sk)->core_settings.somaxconn);
	WRITE_ONCE(inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen, min(val, somaxconn));
	return 0;
}
// Stores the distance from the millisecond clock to the wanted value, so the timestamp runs on
// from there. With the clock at 1000 and val 250 the offset is -750 modulo 2^32, and five
// milliseconds later get_timestamp returns 255.
int set_timestamp(SET_ARGS)
{
	SET_UNUSED;
	struct tcp_sock *tp = tcp_sk(sk);

	if (!tp->repair)
		return -EPERM;
	tp->tsoffset = (u32)val - (u32)(tcp_clock_ns() / NSEC_PER_MSEC);
	return 0;
}
// A higher limit can make the socket writable again, so waiting writers are notified here; without
// this they could sleep until some other event.
int set_notsent_lowat(SET_ARGS)
{
	SET_UNUSED;
	WRITE_ONCE(tcp_sk(sk)->notsent_lowat, (u32)val);
	sk->sk_write_space(sk);
	return 0;
}
int set_save_syn(SET_ARGS)
{
	SET_UNUSED;
	tcp_sk(sk)->save_syn = val & 3;
	return 0;
}
int set_repair_window(SET_ARGS)
{
	SET_UNUSED;
	return tcp_repair_set_window(tcp_sk(sk), optval, optlen);
}
int set_fastopen_connect(SET_ARGS)
{
	SET_UNUSED;
	if (!(READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fastopen) & TFO_CLIENT_ENABLE))
		return -EOPNOTSUPP;
	if (sk->skc_state != SK_ST_CLOSE)
		return -EINVAL;
	tcp_sk(sk)->fastopen_connect = val & 1;
	return 0;
}
int set_fastopen_no_cookie(SET_ARGS)
{
	SET_UNUSED;
	if (!((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		return -EINVAL;
	tcp_sk(sk)->fastopen_no_cookie = val & 1;
	return 0;
}
int set_recv_inq(SET_ARGS)
{
	SET_UNUSED;
	tcp_sk(sk)->recvmsg_inq = val & 1;
	return 0;
}
// The enabling flag is global, not per socket: the first nonzero delay turns it on, and setting a
// delay back to 0 does not turn it off.
int set_tx_delay(SET_ARGS)
{
	SET_UNUSED;
	if (val && !READ_ONCE(tcp_tx_delay_enabled)) {
		WRITE_ONCE(tcp_tx_delay_enabled, true);
		pr_info("TCP_TX_DELAY enabled\n");
	}
	WRITE_ONCE(tcp_sk(sk)->tcp_tx_delay, (u32)val);
	return 0;
}

// Rows without bounds check their values themselves.
#define ANY INT_MIN, INT_MAX

// The order of the rows does not matter, as they are searched by option number. A row may carry
// OPT_UNLOCKED only if its handler does no more than one WRITE_ONCE to the socket; a handler that
// pushes data, touches a timer or changes a bit-field needs the lock.
constexpr tcp_set_row tcp_set_rows[] = {
	{TCP_SO_NODELAY, 0, ANY, set_nodelay},
	{TCP_SO_MAXSEG, 0, ANY, set_maxseg},
	{TCP_SO_CORK, 0, ANY, set_cork},
	{TCP_SO_KEEPIDLE, 0, ANY, set_keepidle},
	{TCP_SO_KEEPINTVL, OPT_UNLOCKED | OPT_BOUNDED, 1, TCP_MAX_KEEPINTVL, set_keepintvl},
	{TCP_SO_KEEPCNT, OPT_UNLOCKED | OPT_BOUNDED, 1, TCP_MAX_KEEPCNT, set_keepcnt},
	{TCP_SO_SYNCNT, OPT_UNLOCKED | OPT_BOUNDED, 1, TCP_MAX_SYNCNT, set_syncnt},
	{TCP_SO_FIN_WAIT2, OPT_UNLOCKED, ANY, set_fin_wait2},
	{TCP_SO_DEFER_ACCEPT, OPT_UNLOCKED, ANY, set_defer_accept},
	{TCP_SO_WINDOW_CLAMP, 0, ANY, set_window_clamp},
	{TCP_SO_QUICKACK, 0, ANY, set_quickack},
	{TCP_SO_THIN_LINEAR, OPT_BOUNDED, 0, 1, set_thin_linear},
	{TCP_SO_THIN_DUPACK, OPT_BOUNDED, 0, 1, set_nothing},
	{TCP_SO_USER_TIMEOUT, OPT_UNLOCKED | OPT_BOUNDED, 0, INT_MAX, set_user_timeout},
	{TCP_SO_REPAIR, OPT_BOUNDED, -1, 1, set_repair},
	{TCP_SO_REPAIR_QUEUE, OPT_BOUNDED, 0, 2, set_repair_queue},
	{TCP_SO_QUEUE_SEQ, 0, ANY, set_queue_seq},
	{TCP_SO_REPAIR_OPTIONS, 0, ANY, set_repair_options},
	{TCP_SO_FASTOPEN, OPT_BOUNDED, 0, INT_MAX, set_fastopen},
	{TCP_SO_TIMESTAMP, 0, ANY, set_timestamp},
	{TCP_SO_NOTSENT_LOWAT, 0, ANY, set_notsent_lowat},
	{TCP_SO_SAVE_SYN, OPT_BOUNDED, 0, 2, set_save_syn},
	{TCP_SO_REPAIR_WINDOW, 0, ANY, set_repair_window},
	{TCP_SO_FASTOPEN_CONNECT, OPT_BOUNDED, 0, 1, set_fastopen_connect},
	{TCP_SO_FASTOPEN_NO_COOKIE, OPT_BOUNDED, 0, 1, set_fastopen_no_cookie},
	{TCP_SO_RECV_INQ, OPT_BOUNDED, 0, 1, set_recv_inq},
	{TCP_TX_DELAY, 0, ANY, set_tx_delay},
};

const tcp_set_row *tcp_set_row_of(int opt)
{
	for (const tcp_set_row &r : tcp_set_rows)
		if (r.opt == opt)
			return &r;
	return nullptr;
}

// Options whose value is a name: 1 to 15 bytes.
int tcp_set_name_option(struct sock *sk, int optname, struct sockopt_ptr optval, unsigned int optlen)
{
	char name[TCP_CA_NAME_MAX];

	if (optlen < 1)
		return -EINVAL;
	// A longer name is cut, not refused, and one byte stays free for the terminator, so the
	// caller's string need not end in a zero byte.
	unsigned int n = min(optlen, (unsigned int)sizeof(name) - 1);
	if (copy_from_sockopt(name, optval, n))
		return -EFAULT;
	name[n] = '\0';
	// The lock is taken only after the name has been copied, since a copy from user memory may
	// fault and sleep.
	sockopt_lock_sock(sk);
	int err = optname == TCP_SO_CONGESTION ? tcp_set_congestion_control(sk, name, !optval.kernel, tcp_net_admin(sk))
					       : tcp_set_ulp(sk, name);
	sockopt_release_sock(sk);
	return err;
}

// The length decides the meaning: one key length sets a primary key alone, two set a primary
// followed by a backup, and anything else is refused.
int tcp_set_fastopen_key(struct sock *sk, struct sockopt_ptr optval, unsigned int optlen)
{
	u8 key[TCP_FASTOPEN_KEY_LENGTH * 2];

	if (optlen != TCP_FASTOPEN_KEY_LENGTH && optlen != TCP_FASTOPEN_KEY_LENGTH * 2)
		return -EINVAL;
	if (copy_from_sockopt(key, optval, optlen))
		return -EFAULT;
	const u8 *backup = optlen == TCP_FASTOPEN_KEY_LENGTH * 2 ? key + TCP_FASTOPEN_KEY_LENGTH : nullptr;
	int err = tcp_fastopen_reset_cipher(sock_net(sk), sk, key, backup);
	// The key must not linger on the stack. A plain memset of a buffer that is not used again
	// could be optimised away, which memzero_explicit prevents.
	memzero_explicit(key, sizeof(key));
	return err;
}

} // namespace

// Zero removes the clamp, which is allowed only on a closed socket; other values, negative ones
// included, are raised to at least 1120. On a real change rcv_ssthresh is brought into line with
// the new clamp. The option handler calls this with the socket lock held.
int tcp_window_clamp_set(struct sock *sk, int val)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (!val) {
		if (sk->skc_state != SK_ST_CLOSE)
			return -EINVAL;
		WRITE_ONCE(tp->window_clamp, 0);
		return 0;
	}
	u32 old = tp->window_clamp;
	u32 now = (u32)max(val, TCP_WINDOW_CLAMP_MIN);
	if (now == old)
		return 0;
	WRITE_ONCE(tp->window_clamp, now);
	if (now < old) {
		tp->rcv_ssthresh = min(tp->rcv_ssthresh, now);
		// Memory reserved but not in use still backs the receive window.
		int unused = sk->sk_reserved_mem - sk->sk_wmem_queued - sk_rmem_alloc_get(sk);
		// scaling_ratio counts in 256ths: 8192 unused bytes at a ratio of 128 support a window of
		// 4096. The 64-bit product cannot overflow before the shift.
		if (unused > 0)
			tp->rcv_ssthresh = max(tp->rcv_ssthresh, (u32)((u64)unused * tp->scaling_ratio >> 8));
	} else {
		// Raising the clamp lifts rcv_ssthresh no further than the window already in use: with
		// rcv_ssthresh 10000, rcv_wnd 20000 and a new clamp of 50000 it becomes 20000.
		tp->rcv_ssthresh = max(tp->rcv_ssthresh, min(tp->rcv_wnd, now));
	}
	return 0;
}

int do_tcp_setsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, unsigned int optlen)
{
	(void)level;
	// Names and keys are handled before the integer path because a name may be shorter than an int
	// and would fail the length check below.
	switch (optname) {
	case TCP_SO_CONGESTION:
	case TCP_SO_ULP:
		return tcp_set_name_option(sk, optname, optval, optlen);
	case TCP_SO_FASTOPEN_KEY:
		return tcp_set_fastopen_key(sk, optval, optlen);
	}
	if (optlen < sizeof(int))
		return -EINVAL;
	int val;
	if (copy_from_sockopt(&val, optval, sizeof(val)))
		return -EFAULT;
	const tcp_set_row *row = tcp_set_row_of(optname);
	// An unknown option is reported only after the length check and the copy, so with a short
	// buffer the caller sees -EINVAL instead.
	if (!row)
		return -ENOPROTOOPT;
	if ((row->flags & OPT_BOUNDED) && (val < row->lo || val > row->hi))
		return -EINVAL;
	// Bounds are already checked here, so an unlocked handler can store its value directly.
	if (row->flags & OPT_UNLOCKED)
		return row->set(sk, val, optval, optlen);
	sockopt_lock_sock(sk);
	int err = row->set(sk, val, optval, optlen);
	sockopt_release_sock(sk);
	return err;
}

// Options of another level go to the address family's handler, with the pointer marked as a user
// address in both cases.
int tcp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, ukptr_user((void __user *)optval),
							     optlen);
	return do_tcp_setsockopt(sk, level, optname, USER_SOCKOPT((void __user *)optval), optlen);
}

/* ---- The kernel's own setters ---- */

void tcp_sock_set_nodelay_locked(struct sock *sk, bool on) { tcp_set_nodelay_locked(sk, on); }
// For callers that already hold the socket lock; the variants below without "locked" or "value" in
// their names either take it themselves or need none.
void tcp_sock_set_cork_locked(struct sock *sk, bool on) { tcp_set_cork_locked(sk, on); }
int tcp_sock_set_keepidle_value(struct sock *sk, int seconds) { return tcp_set_keepidle_locked(sk, seconds); }

// Takes the socket lock itself, so a caller that already holds it must use the locked variant or
// it would wait for itself.
void tcp_sock_set_nodelay(struct sock *sk)
{
	lock_sock(sk);
	tcp_set_nodelay_locked(sk, true);
	release_sock(sk);
}

void tcp_sock_set_cork(struct sock *sk, bool on)
{
	lock_sock(sk);
	tcp_set_cork_locked(sk, on);
	release_sock(sk);
}

void tcp_sock_set_quickack(struct sock *sk, int val)
{
	lock_sock(sk);
	tcp_set_quickack_locked(sk, val);
	release_sock(sk);
}

// A single store, so no lock is taken. The limits repeat those of the TCP_SO_SYNCNT row and have
// to stay in step with it, as do those of the keepalive setters below with their rows.
int tcp_sock_set_syncnt(struct sock *sk, int val)
{
	if (val < 1 || val > TCP_MAX_SYNCNT)
		return -EINVAL;
	WRITE_ONCE(inet_csk(sk)->icsk_syn_retries, (u8)val);
	return 0;
}

int tcp_sock_set_user_timeout(struct sock *sk, int val)
{
	if (val < 0)
		return -EINVAL;
	WRITE_ONCE(inet_csk(sk)->icsk_user_timeout, (u32)val);
	return 0;
}

int tcp_sock_set_keepidle(struct sock *sk, int val)
{
	lock_sock(sk);
	int err = tcp_set_keepidle_locked(sk, val);
	release_sock(sk);
	return err;
}

int tcp_sock_set_keepintvl(struct sock *sk, int val)
{
	if (val < 1 || val > TCP_MAX_KEEPINTVL)
		return -EINVAL;
	WRITE_ONCE(tcp_sk(sk)->keepalive_intvl, (u32)val * HZ);
	return 0;
}

int tcp_sock_set_keepcnt(struct sock *sk, int val)
{
	if (val < 1 || val > TCP_MAX_KEEPCNT)
		return -EINVAL;
	WRITE_ONCE(tcp_sk(sk)->keepalive_probes, (u8)val);
	return 0;
}

/* ---- The connection-information record ---- */

namespace {

// All ones means no limit. Where unsigned long has 32 bits, plain widening would turn that into a
// real rate of 4294967295, so it is mapped to all ones in 64 bits.
u64 tcp_rate_u64(unsigned long rate) { return rate == ~0UL ? ~0ULL : (u64)rate; }

// Time spent in each limitation, in µs: 10,000 per tick.
void tcp_info_chrono_stats(const struct tcp_sock *tp, struct tcp_conn_info *info)
{
	u64 stats[3];

	for (int i = TCP_CHRONO_BUSY; i <= TCP_CHRONO_SNDBUF_LIMITED; i++) {
		// The types count from 1 and the array from 0. The type now running has not had its
		// current stretch added to the array yet, so that is added here.
		u64 ticks = tp->chrono_stat[i - 1];
		if (i == tp->chrono_type)
			ticks += tcp_jiffies32() - tp->chrono_start;
		stats[i - 1] = ticks * (USEC_PER_SEC / HZ);
	}
	// Only one type runs at a time, and the two limited states count as busy too. With 5, 2 and 1
	// ticks the result is 80,000 µs busy, of which 20,000 limited by the receive window and 10,000
	// by the send buffer.
	info->busy_time_us = stats[0] + stats[1] + stats[2];
	info->rwnd_limited_us = stats[1];
	info->sndbuf_limited_us = stats[2];
}

// Turns the best rate sample into bytes per second: 10 packets of 1448 bytes in 5000 µs give
// 2,896,000. Without a sample the result is 0, which also keeps the division from a zero interval.
u64 tcp_delivery_rate(const struct tcp_sock *tp)
{
	if (!tp->rate_delivered || !tp->rate_interval_us)
		return 0;
	return div_u64((u64)tp->rate_delivered * tp->mss_cache * USEC_PER_SEC, tp->rate_interval_us);
}

} // namespace

void tcp_get_info(struct sock *sk, struct tcp_conn_info *info)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct inet_connection_sock *icsk = inet_csk(sk);

	// The record is copied to user space as a block, so padding and fields not filled on an early
	// return must be zero rather than old stack contents.
	memset(info, 0, sizeof(*info));
	if (sk->sk_type != SOCK_STREAM)
		return;
	info->state = READ_ONCE(sk->skc_state);
	info->pacing_rate = tcp_rate_u64(READ_ONCE(sk->sk_pacing_rate));
	info->max_pacing_rate = tcp_rate_u64(READ_ONCE(sk->sk_max_pacing_rate));
	info->reordering = tp->reordering;
	info->snd_cwnd = tcp_snd_cwnd(tp);
	// For a listener, unacked and sacked carry the present and the greatest accept backlog instead
	// of segment counts. It returns before the lock is taken.
	if (info->state == SK_ST_LISTEN) {
		info->unacked = READ_ONCE(sk->sk_ack_backlog);
		info->sacked = READ_ONCE(sk->sk_max_ack_backlog);
		return;
	}

	// The lock keeps the counters consistent with each other. The result tells which way it was
	// taken and must be handed to unlock_sock_fast.
	bool slow = __lock_sock_fast(sk);
	u32 now = tcp_jiffies32();
	info->ca_state = icsk->icsk_ca_state;
	info->retransmits = icsk->icsk_retransmits;
	info->probes = icsk->icsk_probes_out;
	info->backoff = icsk->icsk_backoff;
	if (tp->rx_opt.tstamp_ok)
		info->options |= TCP_INFO_OPT_TIMESTAMPS;
	if (tp->rx_opt.sack_ok)
		info->options |= TCP_INFO_OPT_SACK;
	if (tp->rx_opt.wscale_ok) {
		info->options |= TCP_INFO_OPT_WSCALE;
		// The send shift fills bits 12 to 15 and the receive shift bits 8 to 11, so 7 and 8 give
		// 0x7800. The application-limited and Fast Open bits are added below them further down.
		info->scales_flags = (u16)(tp->rx_opt.snd_wscale << 12 | tp->rx_opt.rcv_wscale << 8);
	}
	if (tp->ecn_flags & TCP_ECN_OK)
		info->options |= TCP_INFO_OPT_ECN;
	if (tp->ecn_flags & TCP_ECN_SEEN)
		info->options |= TCP_INFO_OPT_ECN_SEEN;
	if (tp->syn_data_acked)
		info->options |= TCP_INFO_OPT_SYN_DATA;
	info->scales_flags |= (u16)(tp->rate_app_limited << 7 | tp->fastopen_client_fail << 5);
	info->rto_us = jiffies_to_usecs(icsk->icsk_rto);
	info->ato_us = jiffies_to_usecs(min(icsk->icsk_ack.ato, tcp_delack_ceiling(sk)));
	info->snd_mss = tp->mss_cache;
	info->rcv_mss = icsk->icsk_ack.rcv_mss;
	info->unacked = tp->packets_out;
	info->sacked = tp->sacked_out;
	info->lost = tp->lost_out;
	info->retrans = tp->retrans_out;
	info->last_data_sent_ms = jiffies_to_msecs(now - tp->lsndtime);
	info->last_data_recv_ms = jiffies_to_msecs(now - icsk->icsk_ack.lrcvtime);
	info->last_ack_recv_ms = jiffies_to_msecs(now - tp->rcv_tstamp);
	info->pmtu = icsk->icsk_pmtu_cookie;
	info->rcv_ssthresh = tp->rcv_ssthresh;
	// srtt_us holds eight times the smoothed RTT and mdev_us four times the deviation: a stored
	// 160,000 is an RTT of 20,000 µs.
	info->rtt_us = tp->srtt_us >> 3;
	info->rttvar_us = tp->mdev_us >> 2;
	info->snd_ssthresh = tp->snd_ssthresh;
	info->advmss = tp->advmss;
	info->rcv_rtt_us = tp->rcv_rtt_est.rtt_us >> 3;
	info->rcv_space = tp->rcvq_space.space;
	info->total_retrans = tp->total_retrans;
	info->bytes_acked = tp->bytes_acked;
	info->bytes_received = tp->bytes_received;
	info->segs_out = tp->segs_out;
	info->segs_in = tp->segs_in;
	// The difference is taken as signed, so if snd_nxt is ahead of write_seq the result is 0 and
	// not a number near four billion.
	info->notsent_bytes = (u32)max(0, (int)(READ_ONCE(tp->write_seq) - tp->snd_nxt));
	info->min_rtt_us = minmax_get(&tp->rtt_min);
	info->data_segs_in = tp->data_segs_in;
	info->data_segs_out = tp->data_segs_out;
	info->delivery_rate = tcp_delivery_rate(tp);
	tcp_info_chrono_stats(tp, info);
	info->delivered = tp->delivered;
	info->delivered_ce = tp->delivered_ce;
	info->bytes_sent = tp->bytes_sent;
	info->bytes_retrans = tp->bytes_retrans;
	info->dsack_dups = tp->dsack_dups;
	info->reord_seen = tp->reord_seen;
	info->rcv_ooopack = tp->rcv_ooopack;
	info->snd_wnd = tp->snd_wnd;
	info->rcv_wnd = tp->rcv_wnd;
	info->rehash = tp->timeout_rehash + tp->plb_rehash;
	info->total_rto = tp->total_rto;
	info->total_rto_recoveries = tp->total_rto_recoveries;
	info->total_rto_time = tp->total_rto_time;
	// A timeout recovery still under way is not in the total yet, so the time since its start is
	// added.
	if (tp->rto_stamp)
		info->total_rto_time += tcp_clock_ms(tp) - tp->rto_stamp;
	unlock_sock_fast(sk, slow);
}

/* ---- Statistics for timestamp-only notifications ---- */

namespace {

// The statistics block's fixed size: an attribute that no longer fits is left out.
constexpr unsigned int TCP_OPT_STATS_SPACE = 256;

struct tcp_stats_block {
	struct sk_buff *skb;

	// 64-bit values go unpadded, as in every netlink message of this system:
	// the 27 attributes then fill the 256 bytes exactly.
	void put(int type, const void *value, int len)
	{
		// An attribute takes a 4-byte header plus its value rounded up to 4 bytes: 12 bytes for a
		// u64 and 8 for the smaller types. Ten of the first and 17 of the second make 120 + 136 =
		// 256.
		if (skb->len + nla_total_size(len) > TCP_OPT_STATS_SPACE)
			return;
		__nla_put(skb, type, len, value);
	}
	void u64v(int type, u64 v) { put(type, &v, sizeof(v)); }
	void u32v(int type, u32 v) { put(type, &v, sizeof(v)); }
	void u16v(int type, u16 v) { put(type, &v, sizeof(v)); }
	void u8v(int type, u8 v) { put(type, &v, sizeof(v)); }
};

} // namespace

// Allocates without sleeping and returns nullptr when that fails; otherwise the caller owns the
// buffer. ack_skb may be null, and then the TTL attribute is missing.
struct sk_buff *tcp_get_timestamping_opt_stats(const struct sock *sk, const struct sk_buff *orig_skb,
					       const struct sk_buff *ack_skb)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb = alloc_skb(TCP_OPT_STATS_SPACE, GFP_ATOMIC);
	if (!skb)
		return nullptr;

	// Only the three time fields are filled and only those are read, so the rest of the record is
	// left uninitialised.
	struct tcp_conn_info times;
	tcp_info_chrono_stats(tp, &times);
	tcp_stats_block b{skb};
	// The order decides what survives when space runs out: an attribute added here would push out
	// later ones, without an error.
	b.u64v(TCP_STAT_BUSY, times.busy_time_us);
	b.u64v(TCP_STAT_RWND_LIMITED, times.rwnd_limited_us);
	b.u64v(TCP_STAT_SNDBUF_LIMITED, times.sndbuf_limited_us);
	b.u64v(TCP_STAT_DATA_SEGS_OUT, tp->data_segs_out);
	b.u64v(TCP_STAT_TOTAL_RETRANS, tp->total_retrans);
	b.u64v(TCP_STAT_PACING_RATE, tcp_rate_u64(READ_ONCE(sk->sk_pacing_rate)));
	b.u64v(TCP_STAT_DELIVERY_RATE, tcp_delivery_rate(tp));
	b.u32v(TCP_STAT_SND_CWND, tcp_snd_cwnd(tp));
	b.u32v(TCP_STAT_REORDERING, tp->reordering);
	b.u32v(TCP_STAT_MIN_RTT, minmax_get(&tp->rtt_min));
	b.u8v(TCP_STAT_RECUR_RETRANS, inet_csk(sk)->icsk_retransmits);
	b.u8v(TCP_STAT_DELIVERY_RATE_APP_LMT, (u8)tp->rate_app_limited);
	b.u32v(TCP_STAT_SND_SSTHRESH, tp->snd_ssthresh);
	b.u32v(TCP_STAT_DELIVERED, tp->delivered);
	b.u32v(TCP_STAT_DELIVERED_CE, tp->delivered_ce);
	b.u32v(TCP_STAT_SNDQ_SIZE, tp->write_seq - tp->snd_una);
	b.u8v(TCP_STAT_CA_STATE, inet_csk(sk)->icsk_ca_state);
	b.u64v(TCP_STAT_BYTES_SENT, tp->bytes_sent);
	b.u64v(TCP_STAT_BYTES_RETRANS, tp->bytes_retrans);
	b.u32v(TCP_STAT_DSACK_DUPS, tp->dsack_dups);
	b.u32v(TCP_STAT_REORD_SEEN, tp->reord_seen);
	b.u32v(TCP_STAT_SRTT, tp->srtt_us >> 3);
	b.u16v(TCP_STAT_TIMEOUT_REHASH, tp->timeout_rehash);
	b.u32v(TCP_STAT_BYTES_NOTSENT, (u32)max(0, (int)(tp->write_seq - tp->snd_nxt)));
	b.u64v(TCP_STAT_EDT, (u64)orig_skb->tstamp);
	if (ack_skb) {
		u8 ttl = 0;
		// The TTL is byte 8 of an IPv4 header, and the hop limit is byte 7 of an IPv6 header.
		// Another protocol reports 0.
		if (ack_skb->protocol == htons(ETHERTYPE_IPV4))
			ttl = skb_network_header(ack_skb)[8];
		else if (ack_skb->protocol == htons(ETHERTYPE_IPV6))
			ttl = skb_network_header(ack_skb)[7];
		b.u8v(TCP_STAT_TTL, ttl);
	}
	b.u32v(TCP_STAT_REHASH, tp->timeout_rehash + tp->plb_rehash);
	return skb;
}

/* ---- Reading ---- */

namespace {

// A read of an integer option: its value, or an error.
struct tcp_get_int_row {
	int opt;
	// Returns 0 with *val set, or a negative error, in which case *val is not to be read.
	int (*get)(struct sock *sk, int *val);
};

#define GET_ARGS struct sock *sk, int *val

// The comma expression stores the value and then returns 0 for success; the other short getters
// use the same form.
int get_nodelay(GET_ARGS) { return *val = !!(tcp_sk(sk)->nonagle & TCP_NAGLE_OFF), 0; }
int get_maxseg(GET_ARGS)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	*val = (int)tp->mss_cache;
	// A closed or listening socket reports the MSS the user asked for, if there is one. Repair
	// mode is tested last so that the clamp agreed with the peer overrides both other values.
	if (tp->rx_opt.user_mss && ((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		*val = tp->rx_opt.user_mss;
	if (tp->repair)
		*val = tp->rx_opt.mss_clamp;
	return 0;
}
int get_cork(GET_ARGS) { return *val = !!(tcp_sk(sk)->nonagle & TCP_NAGLE_CORK), 0; }
// A stored 0 means never set, so the namespace's default is reported, converted from ticks to
// seconds.
int get_keepidle(GET_ARGS)
{
	u32 t = READ_ONCE(tcp_sk(sk)->keepalive_time);
	return *val = (int)((t ? t : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time)) / HZ), 0;
}
int get_keepintvl(GET_ARGS)
{
	u32 t = READ_ONCE(tcp_sk(sk)->keepalive_intvl);
	return *val = (int)((t ? t : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_intvl)) / HZ), 0;
}
int get_keepcnt(GET_ARGS)
{
	u8 n = READ_ONCE(tcp_sk(sk)->keepalive_probes);
	return *val = n ? n : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_probes), 0;
}
int get_syncnt(GET_ARGS)
{
	u8 n = READ_ONCE(inet_csk(sk)->icsk_syn_retries);
	return *val = n ? n : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_syn_retries), 0;
}
int get_fin_wait2(GET_ARGS)
{
	int l = READ_ONCE(tcp_sk(sk)->linger2);
	// Returned before the division, because -1 / HZ would round to 0 and hide that the caller had
	// set a negative value.
	if (l < 0)
		return *val = l, 0;
	return *val = (l ? l : READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_fin_timeout)) / HZ, 0;
}
int get_defer_accept(GET_ARGS)
{
	return *val = tcp_defer_accept_seconds(READ_ONCE(inet_csk(sk)->icsk_accept_queue.rskq_defer_accept)), 0;
}
int get_window_clamp(GET_ARGS) { return *val = (int)READ_ONCE(tcp_sk(sk)->window_clamp), 0; }
int get_quickack(GET_ARGS) { return *val = !inet_csk(sk)->icsk_ack.pingpong, 0; }
int get_thin_linear(GET_ARGS) { return *val = tcp_sk(sk)->thin_lto, 0; }
int get_zero(GET_ARGS) { return (void)sk, *val = 0, 0; }
int get_user_timeout(GET_ARGS) { return *val = (int)READ_ONCE(inet_csk(sk)->icsk_user_timeout), 0; }
int get_repair(GET_ARGS) { return *val = tcp_sk(sk)->repair, 0; }
int get_repair_queue(GET_ARGS)
{
	if (!tcp_sk(sk)->repair)
		return -EINVAL;
	return *val = tcp_sk(sk)->repair_queue, 0;
}
int get_queue_seq(GET_ARGS)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	if (tp->repair_queue == TCP_REPAIR_QUEUE_SEND)
		return *val = (int)READ_ONCE(tp->write_seq), 0;
	if (tp->repair_queue == TCP_REPAIR_QUEUE_RECV)
		return *val = (int)READ_ONCE(tp->rcv_nxt), 0;
	return -EINVAL;
}
int get_fastopen(GET_ARGS) { return *val = READ_ONCE(inet_csk(sk)->icsk_accept_queue.fastopenq.max_qlen), 0; }
int get_timestamp(GET_ARGS)
{
	return *val = (int)((u32)(tcp_clock_ns() / NSEC_PER_MSEC) + tcp_sk(sk)->tsoffset), 0;
}
int get_notsent_lowat(GET_ARGS) { return *val = (int)READ_ONCE(tcp_sk(sk)->notsent_lowat), 0; }
int get_save_syn(GET_ARGS) { return *val = tcp_sk(sk)->save_syn, 0; }
int get_fastopen_connect(GET_ARGS) { return *val = tcp_sk(sk)->fastopen_connect, 0; }
int get_fastopen_no_cookie(GET_ARGS) { return *val = tcp_sk(sk)->fastopen_no_cookie, 0; }
int get_recv_inq(GET_ARGS) { return *val = tcp_sk(sk)->recvmsg_inq, 0; }
int get_tx_delay(GET_ARGS) { return *val = (int)READ_ONCE(tcp_sk(sk)->tcp_tx_delay), 0; }

constexpr tcp_get_int_row tcp_get_int_rows[] = {
	{TCP_SO_NODELAY, get_nodelay},
	{TCP_SO_MAXSEG, get_maxseg},
	{TCP_SO_CORK, get_cork},
	{TCP_SO_KEEPIDLE, get_keepidle},
	{TCP_SO_KEEPINTVL, get_keepintvl},
	{TCP_SO_KEEPCNT, get_keepcnt},
	{TCP_SO_SYNCNT, get_syncnt},
	{TCP_SO_FIN_WAIT2, get_fin_wait2},
	{TCP_SO_DEFER_ACCEPT, get_defer_accept},
	{TCP_SO_WINDOW_CLAMP, get_window_clamp},
	{TCP_SO_QUICKACK, get_quickack},
	{TCP_SO_THIN_LINEAR, get_thin_linear},
	{TCP_SO_THIN_DUPACK, get_zero},
	{TCP_SO_USER_TIMEOUT, get_user_timeout},
	{TCP_SO_REPAIR, get_repair},
	{TCP_SO_REPAIR_QUEUE, get_repair_queue},
	{TCP_SO_QUEUE_SEQ, get_queue_seq},
	{TCP_SO_FASTOPEN, get_fastopen},
	{TCP_SO_TIMESTAMP, get_timestamp},
	{TCP_SO_NOTSENT_LOWAT, get_notsent_lowat},
	{TCP_SO_SAVE_SYN, get_save_syn},
	{TCP_SO_FASTOPEN_CONNECT, get_fastopen_connect},
	{TCP_SO_FASTOPEN_NO_COOKIE, get_fastopen_no_cookie},
	{TCP_SO_RECV_INQ, get_recv_inq},
	{TCP_TX_DELAY, get_tx_delay},
};

// Writes the length back, then len bytes of what src holds.
int tcp_put_option(struct sockopt_ptr optval, struct sockopt_ptr optlen, const void *src, int len)
{
	if (copy_to_sockopt(optlen, &len, sizeof(len)))
		return -EFAULT;
	// The length has been written by now, so on this failure the caller may see a new length
	// beside an error. A length of 0 skips the copy, which is why src may then be null.
	if (len && copy_to_sockopt(optval, src, (size_t)len))
		return -EFAULT;
	return 0;
}

// The saved SYN can be read once: a successful read frees it, and the next one returns length 0.
// The lock is held throughout, so two readers cannot copy and free the same record.
int tcp_get_saved_syn(struct sock *sk, struct sockopt_ptr optval, struct sockopt_ptr optlen, int len)
{
	struct tcp_sock *tp = tcp_sk(sk);

	sockopt_lock_sock(sk);
	struct tcp_saved_syn *syn = tp->saved_syn;
	int err = 0;
	if (!syn) {
		err = tcp_put_option(optval, optlen, nullptr, 0);
	} else {
		int n = (int)(syn->mac_hdrlen + syn->network_hdrlen + syn->tcp_hdrlen);
		// A buffer that is too small gets the needed length back with -EINVAL, and the record is
		// kept so that the caller can try again.
		if (len < n) {
			err = copy_to_sockopt(optlen, &n, sizeof(n)) ? -EFAULT : -EINVAL;
		} else {
			err = tcp_put_option(optval, optlen, syn->data, n);
			// The record is freed only once the copy has succeeded; after a fault it is still
			// there.
			if (!err) {
				kfree(syn);
				tp->saved_syn = nullptr;
			}
		}
	}
	sockopt_release_sock(sk);
	return err;
}

int tcp_get_fastopen_key(struct sock *sk, struct sockopt_ptr optval, struct sockopt_ptr optlen, int len)
{
	u64 key[4];
	struct net_namespace *net = sock_net(sk);
	int n = tcp_fastopen_get_cipher(net, sk, key);

	// The namespace's server key would let a caller forge cookies for every listener: only for its admin.
	if (!n) {
		if (!tcp_net_admin(sk))
			return -EPERM;
		n = tcp_fastopen_get_cipher(net, nullptr, key);
	}
	// n counts keys, so the length returned shows whether there was one or two; a shorter buffer
	// gets only the leading bytes.
	len = min(len, n * TCP_FASTOPEN_KEY_LENGTH);
	int err = tcp_put_option(optval, optlen, key, len);
	memzero_explicit(key, sizeof(key));
	return err;
}

} // namespace

int do_tcp_getsockopt(struct sock *sk, int level, int optname, struct sockopt_ptr optval, struct sockopt_ptr optlen)
{
	(void)level;
	int len;

	// The length goes both ways: the buffer size comes in here, and tcp_put_option writes the size
	// of the result back.
	if (copy_from_sockopt(&len, optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	for (const tcp_get_int_row &r : tcp_get_int_rows) {
		if (r.opt != optname)
			continue;
		int val;
		int err = r.get(sk, &val);
		if (err)
			return err;
		// A buffer shorter than an int gets just the first bytes of the value, and the length
		// reported back is cut to match.
		return tcp_put_option(optval, optlen, &val, min(len, (int)sizeof(int)));
	}

	switch (optname) {
	case TCP_SO_CONN_INFO: {
		struct tcp_conn_info info;
		tcp_get_info(sk, &info);
		return tcp_put_option(optval, optlen, &info, min(len, (int)sizeof(info)));
	}
	case TCP_SO_CONGESTION: {
		// Cleared first, so that the bytes after the name are zero when the whole array is copied
		// out.
		char name[TCP_CA_NAME_MAX] = {};
		strscpy(name, inet_csk(sk)->icsk_ca_ops->name, sizeof(name));
		return tcp_put_option(optval, optlen, name, min(len, TCP_CA_NAME_MAX));
	}
	case TCP_SO_CA_INFO: {
		const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
		u8 info[TCP_CA_INFO_MAX] = {};
		int attr, size = 0;
		// An algorithm without get_info leaves size at 0, and the caller then receives an empty
		// result and no error.
		if (ca && ca->get_info)
			size = (int)ca->get_info(sk, ~0U, &attr, info);
		return tcp_put_option(optval, optlen, info, min(len, size));
	}
	case TCP_SO_SAVED_SYN:
		return tcp_get_saved_syn(sk, optval, optlen, len);
	case TCP_SO_REPAIR_WINDOW: {
		const struct tcp_sock *tp = tcp_sk(sk);
		if (len != sizeof(struct tcp_repair_window_args))
			return -EINVAL;
		if (!tp->repair)
			return -EPERM;
		// The values are matched by position, so their order must follow the declaration of
		// tcp_repair_window_args. The record can be handed back unchanged to
		// tcp_repair_set_window.
		struct tcp_repair_window_args w = {tp->snd_wl1, tp->snd_wnd, tp->max_window, tp->rcv_wnd, tp->rcv_wup};
		return tcp_put_option(optval, optlen, &w, len);
	}
	case TCP_SO_ULP: {
		const struct tcp_ulp_ops *ulp = inet_csk(sk)->icsk_ulp_ops;
		char name[TCP_ULP_NAME_MAX] = {};
		// With no upper-layer protocol attached the read succeeds with length 0.
		if (!ulp)
			return tcp_put_option(optval, optlen, name, 0);
		strscpy(name, ulp->name, sizeof(name));
		return tcp_put_option(optval, optlen, name, min(len, TCP_ULP_NAME_MAX));
	}
	case TCP_SO_FASTOPEN_KEY:
		return tcp_get_fastopen_key(sk, optval, optlen, len);
	case TCP_SO_ZEROCOPY_RECEIVE:
		return tcp_zc_getsockopt(sk, optval, optlen, len);
	}
	return -ENOPROTOOPT;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return do_tcp_getsockopt(sk, level, optname, USER_SOCKOPT((void __user *)optval),
				 USER_SOCKOPT((void __user *)optlen));
}

// The zero-copy receive option runs the socket layer's BPF hook itself.
bool tcp_bpf_bypass_getsockopt(int level, int optname) { return level == SOL_TCP && optname == TCP_SO_ZEROCOPY_RECEIVE; }
