// Socket options of an MPTCP connection: what each level accepts, how a
// value set on the connection reaches its present subflows, and how a
// subflow attached later catches up (a sequence value that moves with each
// change). The connection's own queries of level SOL_MPTCP are in info.cpp.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/capability.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_sockopt.h>
#include <uapi/errno.h>
#include <uapi/in.h>
#include <uapi/in6.h>
#include <uapi/socket.h>
#include <uapi/tcp.h>
#include <uapi/mptcp.h>

namespace {

/* ---- The supported sets ---- */

// The numbers below are this platform's; the named ones are checked against its headers.
static_assert(IP_TOS == 1 && IP_FREEBIND == 15 && IP_TRANSPARENT == 19 && IP_RECVERR_RFC4884 == 26);
static_assert(IPV6_V6ONLY == 26 && IPV6_TRANSPARENT_PROXY == 75 && IPV6_NONLOCAL_BIND == 78);
static_assert(TCP_SO_NODELAY == 1 && TCP_SO_CORK == 3 && TCP_SO_KEEPIDLE == 4 && TCP_SO_KEEPINTVL == 5 &&
	      TCP_SO_KEEPCNT == 6 && TCP_SO_DEFER_ACCEPT == 9 && TCP_SO_CONGESTION == 13 && TCP_SO_FASTOPEN == 23 &&
	      TCP_SO_FASTOPEN_CONNECT == 30 && TCP_SO_FASTOPEN_KEY == 33 && TCP_SO_FASTOPEN_NO_COOKIE == 34 &&
	      TCP_SO_RECV_INQ == 36 && TCP_TX_DELAY == 37);
static_assert(SO_DEBUG == 1 && SO_REUSEADDR == 2 && SO_SNDBUF == 7 && SO_RCVBUF == 8 && SO_KEEPALIVE == 9 &&
	      SO_PRIORITY == 12 && SO_LINGER == 13 && SO_REUSEPORT == 15 && SO_RCVLOWAT == 16 &&
	      SO_RCVTIMEO_OLD == 18 && SO_SNDTIMEO_OLD == 19 && SO_BINDTODEVICE == 25 && SO_SNDBUFFORCE == 32 &&
	      SO_RCVBUFFORCE == 33 && SO_MARK == 36 && SO_TIMESTAMPING_OLD == 37 && SO_BUSY_POLL == 46 &&
	      SO_INCOMING_CPU == 49 && SO_BINDTOIFINDEX == 62 && SO_TIMESTAMPING_NEW == 65 && SO_RCVTIMEO_NEW == 66 &&
	      SO_SNDTIMEO_NEW == 67 && SO_PREFER_BUSY_POLL == 69 && SO_BUSY_POLL_BUDGET == 70);

// Being listed only gets an option past the first gate of mptcp_setsockopt. A listed number that
// mptcp_setsockopt_v4 has no case for, such as 2, ends in EOPNOTSUPP rather than ENOPROTOOPT,
// unless the connection has fallen back and TCP takes the option itself.
constexpr u8 v4_supported[] = {1, 2, 6, 7, 8, 10, 11, 12, 13, 15, 18, 19, 20, 21, 23, 24, 25, 26};
constexpr u8 v6_supported[] = {2,  3,  4,  5,  6,  8,  11, 16, 23, 24, 25, 26, 31, 32, 33, 49, 50, 51,
			       53, 56, 58, 60, 62, 66, 67, 70, 73, 74, 75, 77, 78};
// A listed number without a case in mptcp_setsockopt_sol_tcp, such as 2, reaches the default there
// and gets ENOPROTOOPT. Its value is read first, so a buffer shorter than an int gets EINVAL
// instead.
constexpr u8 tcp_supported[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 16, 17, 18, 23, 24, 25, 27, 30, 33, 34, 36, 37};

// Each entry widens to int for the comparison, so optname is never cut to a byte: 257 does not
// match 1, and a negative number matches nothing.
template <size_t N> bool in_set(const u8 (&set)[N], int optname)
{
	for (u8 v : set)
		if (v == optname)
			return true;
	return false;
}

// SOL_SOCKET is not judged here, as mptcp_setsockopt sends it off before asking. SOL_MPTCP falls
// to the final false, so that level can be read but not set.
bool mptcp_supported_sockopt(int level, int optname)
{
	switch (level) {
	case SOL_IP:
		return in_set(v4_supported, optname);
	case SOL_IPV6:
		return in_set(v6_supported, optname);
	case SOL_TCP:
		return in_set(tcp_supported, optname);
	}
	return false;
}

// The bounds TCP's keep-alive setters apply, so that a value stored with no subflow yet is one they take.
constexpr int MPTCP_MAX_KEEPIDLE = 32767;
constexpr int MPTCP_MAX_KEEPINTVL = 32767;
constexpr int MPTCP_MAX_KEEPCNT = 127;

/* ---- Helpers ---- */

struct sock *ssk_of(const struct mptcp_subflow_context *subflow) { return subflow->tcp_sock; }

// The step to the next subflow reads the link of the current one, so a loop body must not unlink
// the subflow it is visiting.
#define mptcp_for_each_subflow(msk, sf) list_for_each_entry (sf, &(msk)->conn_list, node)

// A subflow whose own setsockopt_seq differs from the connection's is out of date, and
// mptcp_sockopt_sync then copies the options to it. Call this with the connection locked. The
// count uses the low 24 bits and wraps inside them: in state 1, 0x01ffffff becomes 0x01000000,
// with no carry into the state byte.
void mptcp_sockopt_seq_inc(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	u32 seq = msk->setsockopt_seq;

	// The state in the top byte keeps a listener's value apart from its children's.
	msk->setsockopt_seq = ((u32)sk->skc_state << 24) + ((seq + 1) & 0xffffff);
}

// The first subflow of a connection that fell back to TCP: it takes the options itself.
struct sock *mptcp_tcp_fallback_sk(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk, *ssk = nullptr;

	lock_sock(sk);
	// Null is returned both without a fallback and for a fallen-back connection that has no first
	// subflow. Either way the callers go on to handle the option at the MPTCP level.
	if (mptcp_is_fallen_back(msk))
		ssk = msk->first;
	release_sock(sk);
	return ssk;
}

// A buffer longer than an int is accepted and only its first bytes are used. A shorter one is
// refused before user memory is touched.
int mptcp_get_int_option(int *val, void *optval, unsigned int optlen)
{
	if (optlen < sizeof(int))
		return -EINVAL;
	if (copy_from_user(val, (const void __user *)optval, sizeof(int)))
		return -EFAULT;
	return 0;
}

// Sets a socket-level option on sk from a kernel value.
int sk_setsockopt_kernel(struct sock *sk, int optname, void *val, unsigned int len)
{
	return sk_setsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKOPT(val), len);
}

/* ---- Socket level ---- */

void mptcp_sol_socket_sync_intval(struct mptcp_sock *msk, int optname, int val)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;

	// The sequence moves before the loop so that each subflow visited can be stamped with the new
	// value. mptcp_sockopt_sync then finds it current and skips the full copy, while a subflow
	// that turns up later with another value still catches up.
	mptcp_sockopt_seq_inc(msk);
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		bool slow = __lock_sock_fast(ssk);

		switch (optname) {
		case SO_DEBUG:
			sock_valbool_flag(ssk, SK_FLAG_DBG, val != 0);
			break;
		case SO_KEEPALIVE:
			if (ssk->skc_prot->keepalive)
				ssk->skc_prot->keepalive(ssk, val != 0);
			sock_valbool_flag(ssk, SK_FLAG_KEEPOPEN, val != 0);
			break;
		case SO_PRIORITY:
			WRITE_ONCE(ssk->sk_priority, (u32)val);
			break;
		case SO_SNDBUF:
		case SO_SNDBUFFORCE:
			// The size copied is the connection's sk_sndbuf and not val, because sk_setsockopt has
			// already turned the request into the size in force. cached_sndbuf has to move along
			// with it; otherwise subflow_write_space would see a difference and delegate a
			// needless send-buffer run.
			ssk->sk_userlocks |= SK_USERLOCK_SNDBUF;
			WRITE_ONCE(ssk->sk_sndbuf, sk->sk_sndbuf);
			subflow->cached_sndbuf = sk->sk_sndbuf;
			break;
		case SO_RCVBUF:
		case SO_RCVBUFFORCE:
			ssk->sk_userlocks |= SK_USERLOCK_RCVBUF;
			WRITE_ONCE(ssk->sk_rcvbuf, sk->sk_rcvbuf);
			break;
		case SO_MARK:
			// The cached route may have been chosen by the old mark, so it is dropped when the
			// mark changes. Setting the same mark again keeps the route.
			if (READ_ONCE(ssk->sk_mark) != sk->sk_mark) {
				WRITE_ONCE(ssk->sk_mark, sk->sk_mark);
				sk_dst_reset(ssk);
			}
			break;
		case SO_INCOMING_CPU:
			WRITE_ONCE(ssk->skc_incoming_cpu, val);
			break;
		}
		subflow->setsockopt_seq = msk->setsockopt_seq;
		unlock_sock_fast(ssk, slow);
	}
}

int mptcp_setsockopt_sol_socket_int(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	int val, ret;

	// User memory is read once and the kernel copy serves both the connection and its subflows, so
	// they can't end up with different values if the program changes the buffer meanwhile.
	ret = mptcp_get_int_option(&val, optval, optlen);
	if (ret)
		return ret;
	if (optname == SO_INCOMING_CPU) {
		WRITE_ONCE(sk->skc_incoming_cpu, val);
	} else {
		// The connection's own socket takes the value first. If the socket layer refuses it, the
		// call ends here with the sequence and the subflows untouched.
		ret = sk_setsockopt_kernel(sk, optname, &val, sizeof(val));
		if (ret)
			return ret;
	}
	lock_sock(sk);
	mptcp_sol_socket_sync_intval(msk, optname, val);
	release_sock(sk);
	return 0;
}

// Reuse and device binding belong to the first subflow, which is what binds.
int mptcp_setsockopt_sol_socket_first(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct sock *ssk;
	int ret;

	lock_sock(sk);
	ssk = __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk)) {
		release_sock(sk);
		return (int)PTR_ERR(ssk);
	}
	ret = sk_setsockopt(ssk, SOL_SOCKET, optname, USER_SOCKOPT((void __user *)optval), optlen);
	if (!ret) {
		// What the TCP socket now holds is copied back, not what the user passed, so the
		// connection records the accepted setting. mptcp_sync_socket_options later hands
		// skc_bound_dev_if on to other subflows.
		switch (optname) {
		case SO_REUSEADDR:
			sk->skc_reuse = ssk->skc_reuse;
			break;
		case SO_REUSEPORT:
			sk->skc_reuseport = ssk->skc_reuseport;
			break;
		case SO_BINDTODEVICE:
		case SO_BINDTOIFINDEX:
			sk->skc_bound_dev_if = ssk->skc_bound_dev_if;
			break;
		}
	}
	release_sock(sk);
	return ret;
}

int mptcp_setsockopt_sol_socket_tstamp(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	int val, ret;

	ret = mptcp_get_int_option(&val, optval, optlen);
	if (ret)
		return ret;
	ret = sk_setsockopt_kernel(sk, optname, &val, sizeof(val));
	if (ret)
		return ret;
	// Subflows get a plain 0 or 1, so a user value of 8 reaches them as 1. Their results are not
	// looked at, since the connection has already accepted the option.
	val = val != 0;
	lock_sock(sk);
	mptcp_for_each_subflow(msk, subflow)
		sk_setsockopt_kernel(ssk_of(subflow), optname, &val, sizeof(val));
	release_sock(sk);
	return 0;
}

int mptcp_setsockopt_sol_socket_timestamping(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	struct so_timestamping ts = {};
	int ret;

	// Two layouts are told apart by their exact length: the whole structure, or a bare int that
	// holds just the flags. With the int, bind_phc stays 0 from the initializer. From here on the
	// full structure is used for both.
	if (optlen == sizeof(ts)) {
		if (copy_from_user(&ts, (const void __user *)optval, sizeof(ts)))
			return -EFAULT;
	} else if (optlen == sizeof(int)) {
		if (copy_from_user(&ts.flags, (const void __user *)optval, sizeof(int)))
			return -EFAULT;
	} else {
		return -EINVAL;
	}
	ret = sk_setsockopt_kernel(sk, optname, &ts, sizeof(ts));
	if (ret)
		return ret;
	lock_sock(sk);
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		bool slow = __lock_sock_fast(ssk);

		sock_set_timestamping(ssk, optname, ts.flags, ts.bind_phc);
		unlock_sock_fast(ssk, slow);
	}
	release_sock(sk);
	return 0;
}

int mptcp_setsockopt_sol_socket_linger(struct mptcp_sock *msk, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	struct linger ling;
	int ret;

	if (optlen < sizeof(ling))
		return -EINVAL;
	if (copy_from_user(&ling, (const void __user *)optval, sizeof(ling)))
		return -EFAULT;
	ret = sk_setsockopt_kernel(sk, SO_LINGER, &ling, sizeof(ling));
	if (ret)
		return ret;
	lock_sock(sk);
	mptcp_sockopt_seq_inc(msk);
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		bool slow = __lock_sock_fast(ssk);

		// Switching linger off clears the flag and leaves the stored time alone. When it is
		// switched on, the time is taken from the connection as sk_setsockopt stored it, so no
		// conversion is repeated here.
		if (!ling.l_onoff) {
			sock_reset_flag(ssk, SK_FLAG_LINGER);
		} else {
			ssk->sk_lingertime = sk->sk_lingertime;
			sock_set_flag(ssk, SK_FLAG_LINGER);
		}
		subflow->setsockopt_seq = msk->setsockopt_seq;
		unlock_sock_fast(ssk, slow);
	}
	release_sock(sk);
	return 0;
}

int mptcp_setsockopt_sol_socket(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;

	switch (optname) {
	case SO_REUSEADDR:
	case SO_REUSEPORT:
	case SO_BINDTODEVICE:
	case SO_BINDTOIFINDEX:
		return mptcp_setsockopt_sol_socket_first(msk, optname, optval, optlen);
	case SO_DEBUG:
	case SO_SNDBUF:
	case SO_RCVBUF:
	case SO_KEEPALIVE:
	case SO_PRIORITY:
	case SO_SNDBUFFORCE:
	case SO_RCVBUFFORCE:
	case SO_MARK:
	case SO_INCOMING_CPU:
		return mptcp_setsockopt_sol_socket_int(msk, optname, optval, optlen);
	case SO_TIMESTAMP_OLD:
	case SO_TIMESTAMPNS_OLD:
	case SO_TIMESTAMP_NEW:
	case SO_TIMESTAMPNS_NEW:
		return mptcp_setsockopt_sol_socket_tstamp(msk, optname, optval, optlen);
	case SO_TIMESTAMPING_OLD:
	case SO_TIMESTAMPING_NEW:
		return mptcp_setsockopt_sol_socket_timestamping(msk, optname, optval, optlen);
	case SO_LINGER:
		return mptcp_setsockopt_sol_socket_linger(msk, optval, optlen);
	case SO_RCVLOWAT:
	case SO_RCVTIMEO_OLD:
	case SO_RCVTIMEO_NEW:
	case SO_SNDTIMEO_OLD:
	case SO_SNDTIMEO_NEW:
	case SO_BUSY_POLL:
	case SO_PREFER_BUSY_POLL:
	case SO_BUSY_POLL_BUDGET:
		// The connection's own: subflows never look at these.
		return sk_setsockopt(sk, SOL_SOCKET, optname, USER_SOCKOPT((void __user *)optval), optlen);
	// These are accepted and ignored: the program sees success, but nothing is stored on the
	// connection or on a subflow. An option found in none of the groups gets EOPNOTSUPP below.
	case SO_DONTROUTE:
	case SO_BROADCAST:
	case SO_NO_CHECK:
	case SO_BSDCOMPAT:
	case SO_PASSCRED:
	case SO_PASSSEC:
	case SO_RXQ_OVFL:
	case SO_WIFI_STATUS:
	case SO_NOFCS:
	case SO_SELECT_ERR_QUEUE:
	case SO_PASSPIDFD:
		return 0;
	}
	return -EOPNOTSUPP;
}

/* ---- IPv4 and IPv6 levels ---- */

int mptcp_setsockopt_v4_first(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	// mptcp_setsockopt_v4 sends just IP_FREEBIND and IP_TRANSPARENT here, so whatever is not the
	// first is taken as the second. Routing a third option to this function would set the
	// transparent flag.
	int bit = optname == IP_FREEBIND ? INET_FLAGS_FREEBIND : INET_FLAGS_TRANSPARENT;
	struct sock *ssk;
	int err;

	err = ip_setsockopt(sk, SOL_IP, optname, ukptr_user((void __user *)optval), optlen);
	if (err)
		return err;
	lock_sock(sk);
	ssk = __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk)) {
		release_sock(sk);
		return (int)PTR_ERR(ssk);
	}
	// The flag is copied from the connection, where ip_setsockopt has already checked and stored
	// it, instead of parsing the user's value a second time.
	inet_assign_bit(bit, ssk, inet_test_bit(bit, sk));
	// Just the first subflow was updated. Moving the sequence makes the others pick the flag up
	// from the connection at their next mptcp_sockopt_sync.
	mptcp_sockopt_seq_inc(msk);
	release_sock(sk);
	return 0;
}

int mptcp_setsockopt_v4_tos(struct mptcp_sock *msk, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	int err;

	err = ip_setsockopt(sk, SOL_IP, IP_TOS, ukptr_user((void __user *)optval), optlen);
	if (err)
		return err;
	lock_sock(sk);
	mptcp_sockopt_seq_inc(msk);
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		bool slow = __lock_sock_fast(ssk);

		// The TOS is read back from the connection, so subflows get the form ip_setsockopt stored
		// rather than the raw user value.
		__ip_sock_set_tos(ssk, READ_ONCE(inet_sk(sk)->tos));
		unlock_sock_fast(ssk, slow);
	}
	release_sock(sk);
	return 0;
}

int mptcp_setsockopt_v4(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	switch (optname) {
	case IP_FREEBIND:
	case IP_TRANSPARENT:
		return mptcp_setsockopt_v4_first(msk, optname, optval, optlen);
	case IP_TOS:
		return mptcp_setsockopt_v4_tos(msk, optval, optlen);
	}
	return -EOPNOTSUPP;
}

int mptcp_setsockopt_v6(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct sock *ssk;
	int ret;

	switch (optname) {
	case IPV6_V6ONLY:
	case IPV6_TRANSPARENT_PROXY:
	case IPV6_NONLOCAL_BIND:
		break;
	default:
		return -EOPNOTSUPP;
	}
	lock_sock(sk);
	ssk = __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk)) {
		release_sock(sk);
		return (int)PTR_ERR(ssk);
	}
	// The order is the reverse of the IPv4 setters: the first subflow judges the option, and the
	// connection copies the result. On a refusal neither the connection's fields nor the sequence
	// change.
	ret = tcp_setsockopt(ssk, SOL_IPV6, optname, optval, optlen);
	if (!ret) {
		mptcp_sockopt_seq_inc(msk);
		switch (optname) {
		case IPV6_V6ONLY:
			sk->skc_ipv6only = ssk->skc_ipv6only;
			break;
		// IPv4 and IPv6 share this flag, so setting IPV6_TRANSPARENT_PROXY also shows up when
		// IP_TRANSPARENT is read. IPV6_NONLOCAL_BIND and IP_FREEBIND are tied together in the same
		// way.
		case IPV6_TRANSPARENT_PROXY:
			inet_assign_bit(INET_FLAGS_TRANSPARENT, sk, inet_test_bit(INET_FLAGS_TRANSPARENT, ssk));
			break;
		case IPV6_NONLOCAL_BIND:
			inet_assign_bit(INET_FLAGS_FREEBIND, sk, inet_test_bit(INET_FLAGS_FREEBIND, ssk));
			break;
		}
	}
	release_sock(sk);
	return ret;
}

/* ---- TCP level ---- */

int mptcp_setsockopt_sol_tcp_congestion(struct mptcp_sock *msk, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	char name[TCP_CA_NAME_MAX];
	unsigned int n;
	bool cap_net_admin;
	int ret = 0;

	if (optlen < 1)
		return -EINVAL;
	// One byte is kept for the terminator, so a longer name is cut rather than refused. The user's
	// string need not end in a zero, as byte n is written here.
	n = min(optlen, (unsigned int)sizeof(name) - 1);
	if (copy_from_user(name, (const void __user *)optval, n))
		return -EFAULT;
	name[n] = 0;
	// The caller's right is looked up once, before the locks, in the user namespace that owns the
	// socket's network namespace, and the same answer is used for each subflow.
	cap_net_admin = ns_capable(sock_net(sk)->owner_user_ns, CAP_NET_ADMIN);

	lock_sock(sk);
	mptcp_sockopt_seq_inc(msk);
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		int err;

		lock_sock(ssk);
		err = tcp_set_congestion_control(ssk, name, true, cap_net_admin);
		// The first error is kept and the loop goes on, so one refusing subflow does not stop the
		// others from switching. ca_name, which later subflows copy, changes only if none refused.
		if (err < 0 && ret == 0)
			ret = err;
		subflow->setsockopt_seq = msk->setsockopt_seq;
		release_sock(ssk);
	}
	if (ret == 0)
		strscpy(msk->ca_name, name, sizeof(msk->ca_name));
	release_sock(sk);
	return ret;
}

// Options only the first subflow can carry out (it is the one that listens or connects).
int mptcp_setsockopt_first_sf_only(struct mptcp_sock *msk, int level, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct sock *ssk;
	int ret;

	lock_sock(sk);
	ssk = __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk))
		ret = (int)PTR_ERR(ssk);
	else
		ret = tcp_setsockopt(ssk, level, optname, optval, optlen);
	release_sock(sk);
	return ret;
}

// Applies a keep-alive value to every subflow: the first refusal wins and nothing is stored.
int mptcp_setsockopt_keepalive_value(struct mptcp_sock *msk, int optname, int val)
{
	struct mptcp_subflow_context *subflow;
	int max = optname == TCP_SO_KEEPCNT ? MPTCP_MAX_KEEPCNT
					    : optname == TCP_SO_KEEPINTVL ? MPTCP_MAX_KEEPINTVL : MPTCP_MAX_KEEPIDLE;
	int ret = 0;

	// The range is checked before a subflow is touched: for TCP_SO_KEEPCNT 127 passes and 128 is
	// refused. Refusing 0 as well is what lets a stored 0 mean "not set" in
	// mptcp_getsockopt_sol_tcp and mptcp_sync_socket_options.
	if (val < 1 || val > max)
		return -EINVAL;
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		int err;

		lock_sock(ssk);
		if (optname == TCP_SO_KEEPIDLE)
			err = tcp_sock_set_keepidle_value(ssk, val);
		else if (optname == TCP_SO_KEEPINTVL)
			err = tcp_sock_set_keepintvl(ssk, val);
		else
			err = tcp_sock_set_keepcnt(ssk, val);
		release_sock(ssk);
		if (err && !ret)
			ret = err;
	}
	if (ret)
		return ret;
	if (optname == TCP_SO_KEEPIDLE)
		msk->keepalive_idle = val;
	else if (optname == TCP_SO_KEEPINTVL)
		msk->keepalive_intvl = val;
	else
		msk->keepalive_cnt = val;
	mptcp_sockopt_seq_inc(msk);
	return 0;
}

int mptcp_setsockopt_sol_tcp(struct mptcp_sock *msk, int optname, void *optval, unsigned int optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	int val, ret;

	// These options are picked out before the connection is locked below, because their handlers
	// take that lock themselves. They also read the user's buffer in their own way, so the int
	// read must not come first.
	switch (optname) {
	case TCP_SO_CONGESTION:
		return mptcp_setsockopt_sol_tcp_congestion(msk, optval, optlen);
	case TCP_SO_DEFER_ACCEPT:
		// Only a listener's first subflow acts on it; there is nothing to report.
		mptcp_setsockopt_first_sf_only(msk, SOL_TCP, optname, optval, optlen);
		return 0;
	case TCP_SO_FASTOPEN:
	case TCP_SO_FASTOPEN_CONNECT:
	case TCP_SO_FASTOPEN_KEY:
	case TCP_SO_FASTOPEN_NO_COOKIE:
		return mptcp_setsockopt_first_sf_only(msk, SOL_TCP, optname, optval, optlen);
	}

	ret = mptcp_get_int_option(&val, optval, optlen);
	if (ret)
		return ret;

	lock_sock(sk);
	switch (optname) {
	case TCP_SO_NODELAY:
		msk->nodelay = val != 0;
		mptcp_sockopt_seq_inc(msk);
		mptcp_for_each_subflow(msk, subflow) {
			struct sock *ssk = ssk_of(subflow);

			lock_sock(ssk);
			tcp_sock_set_nodelay_locked(ssk, val != 0);
			release_sock(ssk);
		}
		// Data may have been held back to fill a larger segment. Turning nodelay on removes the
		// reason to wait, so pending data is pushed while the connection is still locked.
		// TCP_SO_CORK does the same, but when it is cleared.
		if (val)
			__mptcp_push_pending(sk, 0);
		ret = 0;
		break;
	case TCP_SO_CORK:
		msk->cork = val != 0;
		mptcp_sockopt_seq_inc(msk);
		mptcp_for_each_subflow(msk, subflow) {
			struct sock *ssk = ssk_of(subflow);

			lock_sock(ssk);
			tcp_sock_set_cork_locked(ssk, val != 0);
			release_sock(ssk);
		}
		if (!val)
			__mptcp_push_pending(sk, 0);
		ret = 0;
		break;
	case TCP_SO_KEEPIDLE:
	case TCP_SO_KEEPINTVL:
	case TCP_SO_KEEPCNT:
		ret = mptcp_setsockopt_keepalive_value(msk, optname, val);
		break;
	// Unlike nodelay and cork, this takes exactly 0 or 1. It stays on the connection and no
	// subflow has a copy, so the sequence does not move.
	case TCP_SO_RECV_INQ:
		if (val < 0 || val > 1) {
			ret = -EINVAL;
			break;
		}
		msk->recvmsg_inq = val;
		ret = 0;
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return ret;
}

/* ---- Reading ---- */

int mptcp_getsockopt_v4(struct mptcp_sock *msk, int optname, char *optval, int *optlen)
{
	struct sock *sk = (struct sock *)msk;

	switch (optname) {
	case IP_TOS:
		return mptcp_put_int_option(optval, optlen, READ_ONCE(inet_sk(sk)->tos));
	case IP_FREEBIND:
		return mptcp_put_int_option(optval, optlen, inet_test_bit(INET_FLAGS_FREEBIND, sk));
	case IP_TRANSPARENT:
		return mptcp_put_int_option(optval, optlen, inet_test_bit(INET_FLAGS_TRANSPARENT, sk));
	}
	return -EOPNOTSUPP;
}

int mptcp_getsockopt_v6(struct mptcp_sock *msk, int optname, char *optval, int *optlen)
{
	struct sock *sk = (struct sock *)msk;

	switch (optname) {
	case IPV6_V6ONLY:
		return mptcp_put_int_option(optval, optlen, sk->skc_ipv6only);
	case IPV6_TRANSPARENT_PROXY:
		return mptcp_put_int_option(optval, optlen, inet_test_bit(INET_FLAGS_TRANSPARENT, sk));
	case IPV6_NONLOCAL_BIND:
		return mptcp_put_int_option(optval, optlen, inet_test_bit(INET_FLAGS_FREEBIND, sk));
	}
	return -EOPNOTSUPP;
}

int mptcp_getsockopt_first_sf_only(struct mptcp_sock *msk, int level, int optname, char *optval, int *optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct sock *ssk;
	int ret;

	lock_sock(sk);
	// A connected socket still has its first subflow; only one that has none yet gets it made.
	ssk = msk->first ? msk->first : __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk))
		ret = (int)PTR_ERR(ssk);
	else
		ret = tcp_getsockopt(ssk, level, optname, optval, optlen);
	release_sock(sk);
	return ret;
}

int mptcp_getsockopt_sol_tcp(struct mptcp_sock *msk, int optname, char *optval, int *optlen)
{
	struct net_namespace *net = sock_net((struct sock *)msk);

	// The first group is state that TCP holds, so the first subflow answers for it. The options
	// after it were recorded on the connection by mptcp_setsockopt_sol_tcp and are read from there
	// without a lock.
	switch (optname) {
	case TCP_SO_DEFER_ACCEPT:
	case TCP_SO_CONN_INFO:
	case TCP_SO_CONGESTION:
	case TCP_SO_FASTOPEN:
	case TCP_SO_CA_INFO:
	case TCP_SO_FASTOPEN_CONNECT:
	case TCP_SO_ULP:
	case TCP_SO_FASTOPEN_KEY:
	case TCP_SO_FASTOPEN_NO_COOKIE:
		return mptcp_getsockopt_first_sf_only(msk, SOL_TCP, optname, optval, optlen);
	case TCP_SO_NODELAY:
		return mptcp_put_int_option(optval, optlen, msk->nodelay);
	case TCP_SO_CORK:
		return mptcp_put_int_option(optval, optlen, msk->cork);
	case TCP_SO_RECV_INQ:
		return mptcp_put_int_option(optval, optlen, msk->recvmsg_inq);
	// A stored 0 means the user never set a value, and the namespace default is reported instead.
	// The two time defaults are in jiffies and are divided by HZ: with HZ at 1000, 7200000 is
	// reported as 7200. The probe count is no time and is not divided.
	case TCP_SO_KEEPIDLE:
		return mptcp_put_int_option(optval, optlen,
					    msk->keepalive_idle ?: READ_ONCE(net->ipv4.sysctl_tcp_keepalive_time) / HZ);
	case TCP_SO_KEEPINTVL:
		return mptcp_put_int_option(optval, optlen,
					    msk->keepalive_intvl ?: READ_ONCE(net->ipv4.sysctl_tcp_keepalive_intvl) / HZ);
	case TCP_SO_KEEPCNT:
		return mptcp_put_int_option(optval, optlen,
					    msk->keepalive_cnt ?: READ_ONCE(net->ipv4.sysctl_tcp_keepalive_probes));
	}
	return -EOPNOTSUPP;
}

} // namespace

/* ---- Entry points ---- */

int mptcp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct sock *ssk;

	// The socket level skips both the supported sets and the fallback shortcut, because its
	// handlers write the connection's own socket and reach the subflows themselves.
	if (level == SOL_SOCKET)
		return mptcp_setsockopt_sol_socket(msk, optname, optval, optlen);
	// Refused before anything is locked.
	if (!mptcp_supported_sockopt(level, optname))
		return -ENOPROTOOPT;

	// After a fallback the TCP socket judges the option, so the switch below and its narrower
	// choice of options no longer apply.
	ssk = mptcp_tcp_fallback_sk(msk);
	if (ssk)
		return tcp_setsockopt(ssk, level, optname, optval, optlen);

	switch (level) {
	case SOL_IP:
		return mptcp_setsockopt_v4(msk, optname, optval, optlen);
	case SOL_IPV6:
		return mptcp_setsockopt_v6(msk, optname, optval, optlen);
	case SOL_TCP:
		return mptcp_setsockopt_sol_tcp(msk, optname, optval, optlen);
	}
	return -EOPNOTSUPP;
}

int mptcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct sock *ssk;

	// No supported set is consulted for reading. A fallen-back connection answers through TCP at
	// whatever level is asked, SOL_MPTCP included; otherwise a level missing from the switch, such
	// as SOL_SOCKET, gets EOPNOTSUPP.
	ssk = mptcp_tcp_fallback_sk(msk);
	if (ssk)
		return tcp_getsockopt(ssk, level, optname, optval, optlen);

	switch (level) {
	case SOL_IP:
		return mptcp_getsockopt_v4(msk, optname, optval, optlen);
	case SOL_IPV6:
		return mptcp_getsockopt_v6(msk, optname, optval, optlen);
	case SOL_TCP:
		return mptcp_getsockopt_sol_tcp(msk, optname, optval, optlen);
	case SOL_MPTCP:
		return mptcp_getsockopt_sol_mptcp(msk, optname, optval, optlen);
	}
	return -EOPNOTSUPP;
}

int mptcp_put_int_option(char *optval, int *optlen, int val)
{
	int len;

	if (copy_from_user(&len, (const void __user *)optlen, sizeof(len)))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;
	// A buffer of one to three bytes gets a small value as a single byte: 40 with a length of 2
	// writes length 1 and the byte 40. A value of 300 does not fit a byte, so the first two bytes
	// of the int are copied instead.
	if (len > 0 && len < (int)sizeof(int) && val >= 0 && val <= 255) {
		u8 c = (u8)val;

		len = 1;
		if (copy_to_user((void __user *)optlen, &len, sizeof(len)) ||
		    copy_to_user((void __user *)optval, &c, 1))
			return -EFAULT;
		return 0;
	}
	// The length reported back is the number of bytes written, at most that of an int. A length of
	// 0 is no error: it is written back as 0 and no value follows.
	len = min(len, (int)sizeof(int));
	if (copy_to_user((void __user *)optlen, &len, sizeof(len)) ||
	    copy_to_user((void __user *)optval, &val, (unsigned long)len))
		return -EFAULT;
	return 0;
}

/* ---- Subflows catching up ---- */

void mptcp_sync_socket_options(struct mptcp_sock *msk, struct sock *ssk)
{
	// Copies the connection's option state to one subflow, without regard to which option changed.
	// The caller must have ssk locked and stamps the sequence afterwards, as mptcp_sockopt_sync
	// does.
	constexpr int tx_rx_locks = SK_USERLOCK_SNDBUF | SK_USERLOCK_RCVBUF;
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = (struct sock *)msk;
	bool keep_open = sock_flag(sk, SK_FLAG_KEEPOPEN);
	const struct tcp_congestion_ops *ca;

	if (ssk->skc_prot->keepalive)
		ssk->skc_prot->keepalive(ssk, keep_open);
	sock_valbool_flag(ssk, SK_FLAG_KEEPOPEN, keep_open);

	WRITE_ONCE(ssk->sk_priority, sk->sk_priority);
	ssk->skc_bound_dev_if = sk->skc_bound_dev_if;
	WRITE_ONCE(ssk->skc_incoming_cpu, READ_ONCE(sk->skc_incoming_cpu));
	ssk->skc_ipv6only = sk->skc_ipv6only;
	__ip_sock_set_tos(ssk, inet_sk(sk)->tos);

	// Buffer sizes are copied only when the user fixed them; otherwise the subflow keeps the size
	// TCP gave it. Each direction is tested on its own, so a fixed send buffer leaves the receive
	// buffer alone.
	if (sk->sk_userlocks & tx_rx_locks) {
		ssk->sk_userlocks |= sk->sk_userlocks & tx_rx_locks;
		if (sk->sk_userlocks & SK_USERLOCK_SNDBUF) {
			WRITE_ONCE(ssk->sk_sndbuf, sk->sk_sndbuf);
			subflow->cached_sndbuf = sk->sk_sndbuf;
		}
		if (sk->sk_userlocks & SK_USERLOCK_RCVBUF)
			WRITE_ONCE(ssk->sk_rcvbuf, sk->sk_rcvbuf);
	}

	if (sock_flag(sk, SK_FLAG_LINGER)) {
		ssk->sk_lingertime = sk->sk_lingertime;
		sock_set_flag(ssk, SK_FLAG_LINGER);
	} else {
		sock_reset_flag(ssk, SK_FLAG_LINGER);
	}

	if (sk->sk_mark != ssk->sk_mark) {
		WRITE_ONCE(ssk->sk_mark, sk->sk_mark);
		sk_dst_reset(ssk);
	}
	sock_valbool_flag(ssk, SK_FLAG_DBG, sock_flag(sk, SK_FLAG_DBG));

	// Comparing the names first spares a subflow that already runs the right algorithm from having
	// it set up again. The last argument is true where the setter passes the caller's capability,
	// since that right was examined when the name was set.
	ca = inet_csk(ssk)->icsk_ca_ops;
	if (!ca || strcmp(ca->name, msk->ca_name))
		tcp_set_congestion_control(ssk, msk->ca_name, false, true);
	tcp_sock_set_cork_locked(ssk, msk->cork);
	tcp_sock_set_nodelay_locked(ssk, msk->nodelay);
	// A 0 means the user never set the value, and the subflow then keeps TCP's own default. The
	// same goes for the interval and the count.
	if (msk->keepalive_idle)
		tcp_sock_set_keepidle_value(ssk, msk->keepalive_idle);
	if (msk->keepalive_intvl)
		tcp_sock_set_keepintvl(ssk, msk->keepalive_intvl);
	if (msk->keepalive_cnt)
		tcp_sock_set_keepcnt(ssk, msk->keepalive_cnt);

	inet_assign_bit(INET_FLAGS_TRANSPARENT, ssk, inet_test_bit(INET_FLAGS_TRANSPARENT, sk));
	inet_assign_bit(INET_FLAGS_FREEBIND, ssk, inet_test_bit(INET_FLAGS_FREEBIND, sk));
}

void mptcp_sockopt_sync(struct mptcp_sock *msk, struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	// Checking the sequence before locking makes the usual case, a subflow that is up to date,
	// cost no lock.
	if (READ_ONCE(subflow->setsockopt_seq) == msk->setsockopt_seq)
		return;
	bool slow = __lock_sock_fast(ssk);
	mptcp_sync_socket_options(msk, ssk);
	subflow->setsockopt_seq = msk->setsockopt_seq;
	unlock_sock_fast(ssk, slow);
}

void mptcp_sockopt_sync_locked(struct mptcp_sock *msk, struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	// This must stay ahead of the early return, because it applies even to a subflow whose options
	// are current. The low-water mark that counts is the connection's, set by mptcp_set_rcvlowat.
	WRITE_ONCE(ssk->sk_rcvlowat, 0);
	if (READ_ONCE(subflow->setsockopt_seq) == msk->setsockopt_seq)
		return;
	mptcp_sync_socket_options(msk, ssk);
	subflow->setsockopt_seq = msk->setsockopt_seq;
}

/* ---- Receive low-water mark ---- */

int mptcp_set_rcvlowat(struct sock *sk, int val)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_subflow_context *subflow;
	int cap;
	u64 space;

	// A plain TCP socket handed out by accept keeps MPTCP's operations table.
	if (sk->sk_protocol == IPPROTO_TCP)
		return -EINVAL;
	// The mark is limited to half the receive buffer: the user's size if it was fixed, else the
	// largest size tuning may reach. With a fixed sk_rcvbuf of 131072 a request for 100000 becomes
	// 65536. A mark of 0 is stored as 1.
	if (sk->sk_userlocks & SK_USERLOCK_RCVBUF)
		cap = READ_ONCE(sk->sk_rcvbuf) >> 1;
	else
		cap = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_rmem[2]) >> 1;
	val = min(val, cap);
	WRITE_ONCE(sk->sk_rcvlowat, val ? val : 1);

	// Lowering the mark can make data that is already waiting enough. No new packet need arrive to
	// wake the reader, so it is woken here; under memory pressure even a smaller amount will do.
	u64 avail = READ_ONCE(msk->bytes_received) - READ_ONCE(msk->bytes_consumed);
	if (avail && (avail >= (u64)READ_ONCE(sk->sk_rcvlowat) || sk_under_memory_pressure(sk)))
		sk->sk_data_ready(sk);

	if (sk->sk_userlocks & SK_USERLOCK_RCVBUF)
		return 0;
	// The ratio comes from TCP and is never 0 there; a 0 would only mean no growth.
	if (!msk->scaling_ratio)
		return 0;
	// Turns payload bytes into buffer memory, the inverse of mptcp_scale_space: 65536 bytes at a
	// ratio of 128 need 131072. The product is formed in 64 bits and then limited to what an int
	// holds. The buffer is only ever grown below.
	space = (u64)(unsigned int)val * 256 / msk->scaling_ratio;
	if (space > 0x7fffffff)
		space = 0x7fffffff;
	if ((int)space <= READ_ONCE(sk->sk_rcvbuf))
		return 0;
	WRITE_ONCE(sk->sk_rcvbuf, (int)space);
	mptcp_for_each_subflow(msk, subflow) {
		struct sock *ssk = ssk_of(subflow);
		bool slow = __lock_sock_fast(ssk);

		WRITE_ONCE(ssk->sk_rcvbuf, (int)space);
		// The two limits use different units: sk_rcvbuf counts memory and gets the scaled size,
		// while the window clamp counts payload and gets val itself.
		WRITE_ONCE(tcp_sk(ssk)->window_clamp, (u32)val);
		unlock_sock_fast(ssk, slow);
	}
	return 0;
}
