// Socket options from programs: a fixed set of options of the socket a
// program runs for, read and changed through the socket layer's own option
// code with kernel buffers, and the SYN's headers for socket-operations
// programs.
#include <net/bpf_sock_helpers.h>
#include <net/inet_connection_sock.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ipv6_service.h>
#include <net/request_sock.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_sockopt.h>
#include <uapi/in.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/ukptr.h>

// Checks a program's option request level by level before the kernel's option code sees it. The
// helper bodies at the end turn 64-bit registers back into a socket, a buffer and a length, then
// call __bpf_setsockopt or __bpf_getsockopt, which accept full sockets and switch on the level.
// The per-level functions let through listed options of the right length and answer -EINVAL for
// others. Getters take the length by pointer, so a shorter result can be reported and the rest of
// the buffer zeroed. The SYN headers take a separate path that also works while the socket is
// still a connection request.
enum { LVL_IP = 0, LVL_SOCKET = 1, LVL_TCP = 6, LVL_IPV6 = 41 };

enum {
	OPT_TCP_CONGESTION = 13,
	OPT_TCP_SAVED_SYN = 28,
	OPT_SO_BINDTODEVICE = 25,
	OPT_IP_TOS = 1,
	OPT_IPV6_TCLASS = 67,
	OPT_IPV6_AUTOFLOWLABEL = 70,
};

// Delayed-ACK and retransmission minimums programs may choose, in ticks.
#define BPF_TIMEOUT_MIN 2UL
// Both bounds are allowed values. They count ticks, so at 100 ticks a second they mean 20 to 200
// milliseconds.
#define BPF_TIMEOUT_MAX 20UL

// Socket-level options taking one int.
static constexpr int sol_socket_int_opts[] = {2, 7, 8, 9, 12, 15, 16, 36, 47, 62, 74};
// TCP options taking one int, handled by the TCP option code.
static constexpr int sol_tcp_int_opts[] = {1, 2, 4, 5, 6, 7, 10, 16, 18, 25, 27};

template <size_t N> static constexpr bool opt_in(const int (&list)[N], int optname)
{
	for (int o : list)
		if (o == optname)
			return true;
	return false;
}

// The device option skips the four-byte check because its value is a name of varying length, not
// an int.
static int bpf_sol_socket_set(struct sock *sk, int optname, void *optval, int optlen)
{
	if (optname == OPT_SO_BINDTODEVICE)
		return sk_setsockopt(sk, LVL_SOCKET, optname, KERNEL_SOCKOPT(optval), (unsigned int)optlen);
	if (!opt_in(sol_socket_int_opts, optname) || optlen != (int)sizeof(int))
		return -EINVAL;
	return sk_setsockopt(sk, LVL_SOCKET, optname, KERNEL_SOCKOPT(optval), (unsigned int)optlen);
}

// There is no branch for the device option here, and its number 25 is not in the list, so reading
// it gives -EINVAL.
static int bpf_sol_socket_get(struct sock *sk, int optname, void *optval, int *optlen)
{
	if (!opt_in(sol_socket_int_opts, optname) || *optlen != (int)sizeof(int))
		return -EINVAL;
	return sk_getsockopt(sk, LVL_SOCKET, optname, KERNEL_SOCKOPT(optval), KERNEL_SOCKOPT(optlen));
}

static int bpf_sol_ip_set(struct sock *sk, int optname, void *optval, int optlen)
{
	if (sk->skc_family != AF_INET || optname != OPT_IP_TOS || optlen != (int)sizeof(int))
		return -EINVAL;
	return ip_setsockopt(sk, LVL_IP, optname, ukptr_kernel(optval), (unsigned int)optlen);
}

static int bpf_sol_ip_get(struct sock *sk, int optname, void *optval, int *optlen)
{
	if (sk->skc_family != AF_INET || optname != OPT_IP_TOS || *optlen != (int)sizeof(int))
		return -EINVAL;
	int val = READ_ONCE(inet_sk(sk)->tos);
	memcpy(optval, &val, sizeof(val));
	return 0;
}

static bool ipv6_opt_ok(const struct sock *sk, int optname, int optlen)
{
	return sk->skc_family == AF_INET6 && (optname == OPT_IPV6_TCLASS || optname == OPT_IPV6_AUTOFLOWLABEL) &&
	       optlen == (int)sizeof(int);
}

static int bpf_sol_ipv6_set(struct sock *sk, int optname, void *optval, int optlen)
{
	// The pointer is loaded once so that the one tested for null is the one called through. A null
	// stub gives -EINVAL.
	const struct ipv6_bpf_stub *stub = READ_ONCE(ipv6_bpf_stub);

	if (!ipv6_opt_ok(sk, optname, optlen) || !stub)
		return -EINVAL;
	return stub->ipv6_setsockopt(sk, LVL_IPV6, optname, ukptr_kernel(optval), (unsigned int)optlen);
}

static int bpf_sol_ipv6_get(struct sock *sk, int optname, void *optval, int *optlen)
{
	const struct ipv6_bpf_stub *stub = READ_ONCE(ipv6_bpf_stub);
	int val;

	if (!ipv6_opt_ok(sk, optname, *optlen) || !stub)
		return -EINVAL;
	// val is set by the call, so it is copied out only on success; after an error __bpf_getsockopt
	// clears the buffer.
	int err = stub->ipv6_getsockopt_int(sk, optname, &val);
	if (!err)
		memcpy(optval, &val, sizeof(val));
	return err;
}

// The options programs change that the TCP option code does not know.
static int bpf_sol_tcp_set_private(struct sock *sk, int optname, const void *optval, int optlen)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	unsigned long timeout;
	int val;

	if (optlen != (int)sizeof(int))
		return -EINVAL;
	// The buffer is an untyped pointer with no promised alignment, so the int is copied out rather
	// than read through a cast.
	memcpy(&val, optval, sizeof(val));
	switch (optname) {
	// Data carried in the SYN does not count as data sent: with syn_data 1, a data_segs_out of 1
	// still passes and 2 is refused.
	case TCP_BPF_IW:
		// Only before data left: afterwards the window has a life of its own.
		if (val <= 0 || tp->data_segs_out > tp->syn_data)
			return -EINVAL;
		tcp_snd_cwnd_set(tp, (u32)val);
		return 0;
	case TCP_BPF_SNDCWND_CLAMP:
		if (val <= 0)
			return -EINVAL;
		tp->snd_cwnd_clamp = (u32)val;
		tp->snd_ssthresh = (u32)val;
		return 0;
	case TCP_BPF_DELACK_MAX:
	case TCP_BPF_RTO_MIN:
		// A negative value turns into a huge unsigned one and fails the upper bound. At 100 ticks
		// a second, 40000 microseconds is 4 ticks and passes, while 10000 is 1 tick and is
		// refused.
		timeout = usecs_to_jiffies((unsigned int)val);
		if (timeout < BPF_TIMEOUT_MIN || timeout > BPF_TIMEOUT_MAX)
			return -EINVAL;
		if (optname == TCP_BPF_DELACK_MAX)
			icsk->icsk_delack_max = (u32)timeout;
		else
			icsk->icsk_rto_min = (u32)timeout;
		return 0;
	}
	return -EINVAL;
}

static int bpf_sol_tcp_set_congestion(struct sock *sk, void *optval, int optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// The shortest name is one character and its terminator. The comparison below covers at most
	// optlen bytes and stops at a terminator, so a terminated "cdg" matches with length 4 or 16,
	// while "cdgx" with length 4 does not.
	if (optlen < 2)
		return -EINVAL;
	// That one keeps memory of its own in the socket, which a program's change would leak.
	if (optlen >= 3 && !strncmp("cdg", (const char *)optval, (size_t)optlen))
		return -ENOTSUPP;
	// Its initialisation may run programs that would change it again.
	if (tp->bpf_chg_cc_inprogress)
		return -EBUSY;
	// The flag spans the whole call: a program run from inside it that tries to change the
	// algorithm again gets -EBUSY instead of recursing. It must be cleared on failure too, so err
	// is kept and returned afterwards.
	tp->bpf_chg_cc_inprogress = 1;
	int err = do_tcp_setsockopt(sk, LVL_TCP, OPT_TCP_CONGESTION, KERNEL_SOCKOPT(optval), (unsigned int)optlen);
	tp->bpf_chg_cc_inprogress = 0;
	return err;
}

static int bpf_sol_tcp_set(struct sock *sk, int optname, void *optval, int optlen)
{
	if (sk->sk_protocol != IPPROTO_TCP)
		return -EINVAL;
	if (opt_in(sol_tcp_int_opts, optname)) {
		if (optlen != (int)sizeof(int))
			return -EINVAL;
		return do_tcp_setsockopt(sk, LVL_TCP, optname, KERNEL_SOCKOPT(optval), (unsigned int)optlen);
	}
	switch (optname) {
	case OPT_TCP_CONGESTION:
		return bpf_sol_tcp_set_congestion(sk, optval, optlen);
	case OPT_TCP_SAVED_SYN:
		if (optlen < 1)
			return -EINVAL;
		return do_tcp_setsockopt(sk, LVL_TCP, optname, KERNEL_SOCKOPT(optval), (unsigned int)optlen);
	case TCP_BPF_IW:
	case TCP_BPF_SNDCWND_CLAMP:
	case TCP_BPF_DELACK_MAX:
	case TCP_BPF_RTO_MIN:
		return bpf_sol_tcp_set_private(sk, optname, optval, optlen);
	}
	return -EINVAL;
}

// The saved bytes lie in the order MAC, network, TCP header; mac_hdrlen is 0 when no MAC header
// was kept.
static u32 saved_syn_len(const struct tcp_saved_syn *s) { return s->mac_hdrlen + s->network_hdrlen + s->tcp_hdrlen; }

static int bpf_sol_tcp_get(struct sock *sk, int optname, void *optval, int *optlen)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (sk->sk_protocol != IPPROTO_TCP)
		return -EINVAL;
	if (opt_in(sol_tcp_int_opts, optname)) {
		if (*optlen != (int)sizeof(int))
			return -EINVAL;
		return do_tcp_getsockopt(sk, LVL_TCP, optname, KERNEL_SOCKOPT(optval), KERNEL_SOCKOPT(optlen));
	}
	switch (optname) {
	// With a 16-byte buffer, byte 15 is set to 0 and the TCP code is offered only 15 bytes, so it
	// cannot overwrite the terminator. The length it reports goes back to the caller, which zeroes
	// the remainder.
	case OPT_TCP_CONGESTION: {
		if (*optlen < 2 || !inet_csk(sk)->icsk_ca_ops)
			return -EINVAL;
		// The last byte stays 0: the name is always terminated.
		((char *)optval)[*optlen - 1] = 0;
		int len = *optlen - 1;
		int err = do_tcp_getsockopt(sk, LVL_TCP, optname, KERNEL_SOCKOPT(optval), KERNEL_SOCKOPT(&len));
		if (!err)
			*optlen = len;
		return err;
	}
	// A request may ask for a prefix but not for more than was saved: with 60 bytes saved, 20
	// returns the first 20 and 61 is refused. The saved copy stays in place for later readers.
	case OPT_TCP_SAVED_SYN:
		if (*optlen < 1 || !tp->saved_syn || (u32)*optlen > saved_syn_len(tp->saved_syn))
			return -EINVAL;
		memcpy(optval, tp->saved_syn->data, (size_t)*optlen);
		return 0;
	}
	return -EINVAL;
}

int __bpf_setsockopt(struct sock *sk, int level, int optname, const void *optval, int optlen)
{
	// The setters take a plain pointer, so const is dropped here. The program's buffer is declared
	// read-only in SET_BUF, so no setter may write to it.
	void *buf = (void *)optval;

	// Connection requests and time-wait entries are smaller objects without the fields the setters
	// touch.
	if (!sk_fullsock(sk))
		return -EINVAL;
	switch (level) {
	case LVL_SOCKET:
		return bpf_sol_socket_set(sk, optname, buf, optlen);
	case LVL_IP:
		return bpf_sol_ip_set(sk, optname, buf, optlen);
	case LVL_IPV6:
		return bpf_sol_ipv6_set(sk, optname, buf, optlen);
	case LVL_TCP:
		return bpf_sol_tcp_set(sk, optname, buf, optlen);
	}
	return -EINVAL;
}

int __bpf_getsockopt(struct sock *sk, int level, int optname, void *optval, int optlen)
{
	int saved_optlen = optlen;
	int err = -EINVAL;

	if (optlen < 0)
		return -EINVAL;
	if (sk_fullsock(sk)) {
		switch (level) {
		case LVL_SOCKET:
			err = bpf_sol_socket_get(sk, optname, optval, &optlen);
			break;
		case LVL_IP:
			err = bpf_sol_ip_get(sk, optname, optval, &optlen);
			break;
		case LVL_IPV6:
			err = bpf_sol_ipv6_get(sk, optname, optval, &optlen);
			break;
		case LVL_TCP:
			err = bpf_sol_tcp_get(sk, optname, optval, &optlen);
			break;
		}
	}
	// The program never sees stale bytes: nothing on failure, zeros after a short result.
	if (err || optlen < 0)
		optlen = 0;
	// After an error optlen is 0, so a 16-byte buffer is cleared whole.
	if (optlen < saved_optlen)
		memset((u8 *)optval + optlen, 0, (size_t)(saved_optlen - optlen));
	return err;
}

// ---- The SYN's headers ----

static u32 skb_network_hlen(const struct sk_buff *skb) { return (u32)(skb->transport_header - skb->network_header); }
static u32 skb_mac_hlen(const struct sk_buff *skb) { return (u32)(skb->network_header - skb->mac_header); }

// Returns the length of the headers asked for and points *start at them, inside the packet or the
// saved copy; no bytes are copied and no reference is taken. On an error *start is left unset, so
// callers must test the result first.
int bpf_sock_ops_get_syn(struct bpf_sock_ops_kern *ctx, int optname, const u8 **start)
{
	struct sk_buff *syn_skb = ctx->syn_skb;
	const u8 *hdr_start;
	int ret;

	if (optname != TCP_BPF_SYN && optname != TCP_BPF_SYN_IP && optname != TCP_BPF_SYN_MAC)
		return -EINVAL;
	if (syn_skb) {
		u32 th_len = tcp_hdrlen(tcp_hdr(syn_skb));
		// The three choices end at the same byte and differ in where they begin. With a 14-byte
		// MAC, 20-byte network and 40-byte TCP header the lengths are 40, 60 and 74.
		if (optname == TCP_BPF_SYN) {
			hdr_start = syn_skb->data;
			ret = (int)th_len;
		} else if (optname == TCP_BPF_SYN_IP) {
			hdr_start = skb_network_header(syn_skb);
			ret = (int)(skb_network_hlen(syn_skb) + th_len);
		} else {
			hdr_start = skb_mac_header(syn_skb);
			ret = (int)(skb_mac_hlen(syn_skb) + skb_network_hlen(syn_skb) + th_len);
		}
	} else {
		// Without the packet, the saved copy is used. A connection request is not a tcp_sock, so
		// its copy must be fetched through inet_reqsk.
		struct sock *sk = ctx->sk;
		struct tcp_saved_syn *saved_syn =
			sk->skc_state == SK_ST_NEW_SYN_RECV ? inet_reqsk(sk)->saved_syn : tcp_sk(sk)->saved_syn;
		if (!saved_syn)
			return -ENOENT;
		if (optname == TCP_BPF_SYN) {
			hdr_start = saved_syn->data + saved_syn->mac_hdrlen + saved_syn->network_hdrlen;
			ret = (int)saved_syn->tcp_hdrlen;
		} else if (optname == TCP_BPF_SYN_IP) {
			hdr_start = saved_syn->data + saved_syn->mac_hdrlen;
			ret = (int)(saved_syn->network_hdrlen + saved_syn->tcp_hdrlen);
		} else {
			if (!saved_syn->mac_hdrlen)
				return -ENOENT;
			hdr_start = saved_syn->data;
			ret = (int)saved_syn_len(saved_syn);
		}
	}
	*start = hdr_start;
	return ret;
}

// ---- Helper bodies ----

static u64 helper_result(int err) { return (u64)(s64)err; }

u64 bpf_sock_ops_setsockopt(u64 ctxp, u64 level, u64 optname, u64 optval, u64 optlen)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;
	return helper_result(
		__bpf_setsockopt(ctx->sk, (int)level, (int)optname, (const void *)(unsigned long)optval, (int)optlen));
}

u64 bpf_sock_ops_getsockopt(u64 ctxp, u64 level, u64 optname, u64 optvalp, u64 optlenp)
{
	struct bpf_sock_ops_kern *ctx = (struct bpf_sock_ops_kern *)(unsigned long)ctxp;
	u8 *optval = (u8 *)(unsigned long)optvalp;
	int optlen = (int)optlenp;

	// This path goes before __bpf_getsockopt because that one refuses connection requests, for
	// which the SYN can still be read.
	if ((int)level == LVL_TCP && (int)optname >= TCP_BPF_SYN && (int)optname <= TCP_BPF_SYN_MAC) {
		const u8 *start;
		int copy_len = 0;
		int ret = bpf_sock_ops_get_syn(ctx, (int)optname, &start);
		if (ret > 0) {
			copy_len = ret;
			// For 60 header bytes and a 40-byte buffer, 40 are copied and -ENOSPC is returned.
			// With an 80-byte buffer 60 are copied, the last 20 zeroed, and 60 returned. After an
			// error copy_len is 0 and the whole buffer is zeroed.
			if (optlen < copy_len) {
				copy_len = optlen;
				ret = -ENOSPC;
			}
			memcpy(optval, start, (size_t)copy_len);
		}
		if (optlen > copy_len)
			memset(optval + copy_len, 0, (size_t)(optlen - copy_len));
		return helper_result(ret);
	}
	return helper_result(__bpf_getsockopt(ctx->sk, (int)level, (int)optname, optval, optlen));
}

u64 bpf_sock_addr_setsockopt(u64 ctxp, u64 level, u64 optname, u64 optval, u64 optlen)
{
	struct bpf_sock_addr_kern *ctx = (struct bpf_sock_addr_kern *)(unsigned long)ctxp;
	return helper_result(
		__bpf_setsockopt(ctx->sk, (int)level, (int)optname, (const void *)(unsigned long)optval, (int)optlen));
}

u64 bpf_sock_addr_getsockopt(u64 ctxp, u64 level, u64 optname, u64 optval, u64 optlen)
{
	struct bpf_sock_addr_kern *ctx = (struct bpf_sock_addr_kern *)(unsigned long)ctxp;
	return helper_result(
		__bpf_getsockopt(ctx->sk, (int)level, (int)optname, (void *)(unsigned long)optval, (int)optlen));
}

u64 bpf_sk_setsockopt(u64 skp, u64 level, u64 optname, u64 optval, u64 optlen)
{
	return helper_result(__bpf_setsockopt((struct sock *)(unsigned long)skp, (int)level, (int)optname,
					      (const void *)(unsigned long)optval, (int)optlen));
}

u64 bpf_sk_getsockopt(u64 skp, u64 level, u64 optname, u64 optval, u64 optlen)
{
	return helper_result(__bpf_getsockopt((struct sock *)(unsigned long)skp, (int)level, (int)optname,
					      (void *)(unsigned long)optval, (int)optlen));
}

// ARG_CONST_SIZE in the fifth place ties the length to the buffer in the fourth, so the bodies
// above use it without comparing it with the real buffer.
#define SOCKOPT_PROTO(fn, a1, a4)                                                                                  \
	const struct bpf_func_proto fn##_proto = {                                                                 \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,                     \
		.arg1_type = (u32)(a1), .arg2_type = ARG_ANYTHING, .arg3_type = ARG_ANYTHING, .arg4_type = (u32)(a4), \
		.arg5_type = ARG_CONST_SIZE, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr,  \
		.arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,           \
	};
#define SET_BUF ((u32)ARG_PTR_TO_MEM | (u32)MEM_RDONLY)
// Uninitialised memory is allowed because the getters fill the buffer completely, with data or
// zeros.
#define GET_BUF ((u32)ARG_PTR_TO_MEM | (u32)MEM_UNINIT | ARG_MEM_WRITE)
SOCKOPT_PROTO(bpf_sock_ops_setsockopt, ARG_PTR_TO_CTX, SET_BUF)
SOCKOPT_PROTO(bpf_sock_ops_getsockopt, ARG_PTR_TO_CTX, GET_BUF)
SOCKOPT_PROTO(bpf_sock_addr_setsockopt, ARG_PTR_TO_CTX, SET_BUF)
SOCKOPT_PROTO(bpf_sock_addr_getsockopt, ARG_PTR_TO_CTX, GET_BUF)
SOCKOPT_PROTO(bpf_sk_setsockopt, ARG_PTR_TO_BTF_ID_SOCK_COMMON, SET_BUF)
SOCKOPT_PROTO(bpf_sk_getsockopt, ARG_PTR_TO_BTF_ID_SOCK_COMMON, GET_BUF)
