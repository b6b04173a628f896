// What a program or a monitoring tool can read of an MPTCP connection at
// level SOL_MPTCP: its summary, every subflow's TCP information and
// addresses, or all of it in one call. Input records are checked before
// anything is locked, and fields the kernel owns are never taken from the
// caller.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ipv6_sock.h>
#include <net/tcp.h>
#include <net/tcp_sockopt.h>
#include <uapi/errno.h>
#include <uapi/tcp.h>
#include <uapi/mptcp.h>

// The structure goes to user space as raw bytes and its size is reported as the kernel's element
// size, so a change of layout has to show up at build time.
static_assert(sizeof(struct tcp_conn_info) == 248);

// Gathers the summary in stages, each group of fields under the lock that guards it. It takes the
// data lock and then the socket lock itself, so a caller must hold neither.
void mptcp_diag_fill_info(struct mptcp_sock *msk, struct mptcp_conn_info *info)
{
	struct sock *sk = (struct sock *)msk;
	u32 flags = 0;
	bool slow;

	// Callers copy the structure out byte for byte, so stale stack contents must be gone first. It
	// also gives defined zeros to a listener, which returns after the path-manager counters, and
	// to the limits when the path manager is not the kernel's.
	memset(info, 0, sizeof(*info));
	// The path-manager counters are read as they are: each byte is consistent on its own.
	info->subflows = READ_ONCE(msk->pm.subflows);
	info->add_addr_signaled = READ_ONCE(msk->pm.add_addr_signaled);
	info->add_addr_accepted = READ_ONCE(msk->pm.add_addr_accepted);
	info->local_addr_used = READ_ONCE(msk->pm.local_addr_used);

	if (sk->skc_state == SK_ST_LISTEN)
		return;

	if (mptcp_pm_is_kernel(msk)) {
		info->subflows_max = (u8)mptcp_pm_get_subflows_max(msk);
		info->add_addr_signal_max = (u8)mptcp_pm_get_add_addr_signal_max(msk);
		info->add_addr_accept_max = (u8)mptcp_pm_get_add_addr_accept_max(msk);
		info->local_addr_max = (u8)mptcp_pm_get_local_addr_max(msk);
	}

	if (mptcp_is_fallen_back(msk))
		flags |= MPTCP_INFO_FLAG_FALLBACK;
	if (READ_ONCE(msk->can_ack))
		flags |= MPTCP_INFO_FLAG_REMOTE_KEY_RECEIVED;
	info->flags = flags;

	// These three fields change together when data is acknowledged or received, also from softirq,
	// so they are read in one hold of the data lock.
	mptcp_data_lock(sk);
	info->snd_una = msk->snd_una;
	info->rcv_nxt = msk->ack_seq;
	info->bytes_acked = msk->bytes_acked;
	mptcp_data_unlock(sk);

	slow = __lock_sock_fast(sk);
	info->csum_enabled = READ_ONCE(msk->csum_enabled);
	info->token = READ_ONCE(msk->token);
	info->write_seq = READ_ONCE(msk->write_seq);
	info->retransmits = inet_csk(sk)->icsk_retransmits;
	info->bytes_sent = msk->bytes_sent;
	info->bytes_received = msk->bytes_received;
	info->bytes_retrans = msk->bytes_retrans;
	unlock_sock_fast(sk, slow);
}

namespace {

constexpr unsigned int MPTCP_QUERY_HDR = sizeof(struct mptcp_subflow_query);
// The caller's part of the full query: everything before the summary.
constexpr unsigned int MPTCP_FULL_HDR = offsetof(struct mptcp_full_query, mptcp_info);
static_assert(MPTCP_FULL_HDR == 40);

int get_len(int *optlen, int *len)
{
	return copy_from_user(len, (const void __user *)optlen, sizeof(*len)) ? -EFAULT : 0;
}

int put_len(int *optlen, int len)
{
	return copy_to_user((void __user *)optlen, &len, sizeof(len)) ? -EFAULT : 0;
}

int mptcp_getsockopt_info(struct mptcp_sock *msk, char *optval, int *optlen)
{
	struct mptcp_conn_info m_info;
	int len;

	if (get_len(optlen, &len))
		return -EFAULT;
	// A negative length is a very large one.
	unsigned int copylen = min((unsigned int)len, (unsigned int)sizeof(m_info));

	mptcp_diag_fill_info(msk, &m_info);
	if (put_len(optlen, (int)copylen))
		return -EFAULT;
	if (copy_to_user((void __user *)optval, &m_info, copylen))
		return -EFAULT;
	return 0;
}

// Reads and checks the header of a per-subflow query: the bytes left for elements, or an error.
int mptcp_get_subflow_query(struct mptcp_subflow_query *sfinfo, char *optval, int *optlen)
{
	int len;

	if (get_len(optlen, &len))
		return -EFAULT;
	// The cast keeps the comparison signed. Against the unsigned header size a length of -1 would
	// turn into a huge number and pass.
	if (len < (int)MPTCP_QUERY_HDR)
		return -EINVAL;
	memset(sfinfo, 0, sizeof(*sfinfo));
	if (copy_from_user(sfinfo, (const void __user *)optval, MPTCP_QUERY_HDR))
		return -EFAULT;
	if (sfinfo->size_query > 0x7fffffffu || sfinfo->size_user > 0x7fffffffu)
		return -EINVAL;
	// size_query tells where the caller's elements start. It must cover the header and stay within
	// len, so the remainder returned below is never negative: len 300 with size_query 40 leaves
	// 260 bytes.
	if (sfinfo->size_query < MPTCP_QUERY_HDR || sfinfo->size_query > (unsigned int)len)
		return -EINVAL;
	if (sfinfo->num_subflows || sfinfo->size_kernel)
		return -EINVAL;
	return len - (int)sfinfo->size_query;
}

int mptcp_put_subflow_query(struct mptcp_subflow_query *sfinfo, char *optval, unsigned int copied, int *optlen)
{
	unsigned int copylen = min(sfinfo->size_query, MPTCP_QUERY_HDR);

	// On entry copied counts element bytes alone. Two elements of 100 bytes behind a size_query of
	// 40 are reported as 240; when no element was written, the length is that of the header.
	if (copied)
		copied += sfinfo->size_query;
	else
		copied = copylen;
	if (put_len(optlen, (int)copied))
		return -EFAULT;
	if (copy_to_user((void __user *)optval, sfinfo, copylen))
		return -EFAULT;
	return 0;
}

// One element per subflow, as many as fit; the count includes those that did not.
template <typename Fill>
int mptcp_getsockopt_each_subflow(struct mptcp_sock *msk, char *optval, int *optlen, unsigned int size_kernel,
				  Fill fill)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	struct mptcp_subflow_query sfinfo;
	unsigned int copied = 0;
	// User addresses as numbers: a caller's sizes may carry them past the end of the range.
	unsigned long infoptr;
	int len;

	len = mptcp_get_subflow_query(&sfinfo, optval, optlen);
	if (len < 0)
		return len;
	sfinfo.size_kernel = size_kernel;
	// An element is cut to the smaller of the two sizes, so a caller with a shorter structure gets
	// the prefix it knows. The fill callbacks copy size bytes from a stack structure without
	// checking, and depend on this bound.
	sfinfo.size_user = min(sfinfo.size_user, size_kernel);
	infoptr = (unsigned long)optval + sfinfo.size_query;

	// The socket lock keeps the subflow list stable during the walk. The user copies inside may
	// fault and sleep, which this lock permits and a spinlock would not.
	lock_sock(sk);
	list_for_each_entry (subflow, &msk->conn_list, node) {
		sfinfo.num_subflows++;
		// With 250 bytes left, a size_user of 100 and three subflows, two elements are copied, 50
		// bytes stay unused and num_subflows still ends at 3. A size_user of 0 yields just the
		// count.
		if (len && len >= (int)sfinfo.size_user) {
			if (fill(subflow->tcp_sock, (char *)infoptr, sfinfo.size_user)) {
				release_sock(sk);
				return -EFAULT;
			}
			infoptr += sfinfo.size_user;
			copied += sfinfo.size_user;
			len -= (int)sfinfo.size_user;
		}
	}
	release_sock(sk);
	return mptcp_put_subflow_query(&sfinfo, optval, copied, optlen);
}

int copy_tcpinfo(struct sock *ssk, char *to, unsigned int size)
{
	struct tcp_conn_info info;

	tcp_get_info(ssk, &info);
	return copy_to_user((void __user *)to, &info, size) ? -EFAULT : 0;
}

int copy_addrs(struct sock *ssk, char *to, unsigned int size)
{
	struct mptcp_subflow_addr_pair a;

	mptcp_get_sub_addrs(ssk, &a);
	return copy_to_user((void __user *)to, &a, size) ? -EFAULT : 0;
}

int mptcp_getsockopt_tcpinfo(struct mptcp_sock *msk, char *optval, int *optlen)
{
	return mptcp_getsockopt_each_subflow(msk, optval, optlen, sizeof(struct tcp_conn_info), copy_tcpinfo);
}

int mptcp_getsockopt_subflow_addrs(struct mptcp_sock *msk, char *optval, int *optlen)
{
	return mptcp_getsockopt_each_subflow(msk, optval, optlen, sizeof(struct mptcp_subflow_addr_pair), copy_addrs);
}

// A user address of the full query: one a 32-bit process cannot have is a fault, never a truncated pointer.
bool user_addr_of(u64 v, unsigned long *out)
{
	if (v > (u64)(unsigned long)-1)
		return false;
	*out = (unsigned long)v;
	return true;
}

int mptcp_getsockopt_full_info(struct mptcp_sock *msk, char *optval, int *optlen)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	struct mptcp_full_query mfi;
	unsigned int sfcount = 0, copylen = 0;
	unsigned long tcpinfoptr, sfinfoptr;
	int len;

	if (get_len(optlen, &len))
		return -EFAULT;
	if (len < (int)MPTCP_FULL_HDR)
		return -EINVAL;
	memset(&mfi, 0, sizeof(mfi));
	if (copy_from_user(&mfi, (const void __user *)optval, MPTCP_FULL_HDR))
		return -EFAULT;
	if (mfi.size_tcpinfo_kernel || mfi.size_sfinfo_kernel || mfi.num_subflows)
		return -EINVAL;
	if (mfi.size_sfinfo_user > 0x7fffffffu || mfi.size_tcpinfo_user > 0x7fffffffu)
		return -EINVAL;

	// A buffer of exactly the 40 header bytes has no room for the summary, so gathering it is
	// skipped. The fill has to come before lock_sock below, because it takes the socket lock
	// itself.
	int bytes = len - (int)MPTCP_FULL_HDR;
	if (bytes > 0) {
		mptcp_diag_fill_info(msk, &mfi.mptcp_info);
		copylen = min((unsigned int)bytes, (unsigned int)sizeof(struct mptcp_conn_info));
	}

	mfi.size_tcpinfo_kernel = sizeof(struct tcp_conn_info);
	mfi.size_tcpinfo_user = min(mfi.size_tcpinfo_user, (u32)sizeof(struct tcp_conn_info));
	mfi.size_sfinfo_kernel = sizeof(struct mptcp_subflow_entry);
	mfi.size_sfinfo_user = min(mfi.size_sfinfo_user, (u32)sizeof(struct mptcp_subflow_entry));
	if (!user_addr_of(mfi.subflow_info, &sfinfoptr) || !user_addr_of(mfi.tcp_info, &tcpinfoptr))
		return -EFAULT;

	lock_sock(sk);
	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		struct mptcp_subflow_entry entry;

		// Counting goes on after the caller's arrays are full, so num_subflows tells how many
		// slots are needed. A size_arrays_user of 0 asks for the count without touching either
		// array.
		if (sfcount++ >= mfi.size_arrays_user)
			continue;
		memset(&entry, 0, sizeof(entry));
		entry.id = subflow->subflow_id;
		// The addresses are collected only if the caller's entry reaches past their offset; a
		// shorter entry gets no more than the fields before them.
		if (mfi.size_sfinfo_user > offsetof(struct mptcp_subflow_entry, addrs))
			mptcp_get_sub_addrs(ssk, &entry.addrs);
		if (copy_to_user((void __user *)sfinfoptr, &entry, mfi.size_sfinfo_user))
			goto fault;
		if (mfi.size_tcpinfo_user && copy_tcpinfo(ssk, (char *)tcpinfoptr, mfi.size_tcpinfo_user))
			goto fault;
		tcpinfoptr += mfi.size_tcpinfo_user;
		sfinfoptr += mfi.size_sfinfo_user;
	}
	release_sock(sk);

	// The header goes out last, since the count is known only after the walk. The summary directly
	// follows it in the structure, so one copy of 40 + copylen bytes delivers both, with the
	// clamped element sizes in the header.
	mfi.num_subflows = sfcount;
	if (put_len(optlen, (int)(copylen + MPTCP_FULL_HDR)))
		return -EFAULT;
	if (copy_to_user((void __user *)optval, &mfi, copylen + MPTCP_FULL_HDR))
		return -EFAULT;
	return 0;

fault:
	release_sock(sk);
	return -EFAULT;
}

} // namespace

void mptcp_get_sub_addrs(const struct sock *ssk, struct mptcp_subflow_addr_pair *a)
{
	const struct inet_sock *inet = inet_sk(ssk);

	// The pair is copied to user space whole, so unused bytes must be zero. A socket of neither
	// family, or an IPv6 one without its ipv6_pinfo, yields an all-zero pair with family 0.
	memset(a, 0, sizeof(*a));
	if (ssk->skc_family == AF_INET) {
		a->local.sin.sin_family = AF_INET;
		a->local.sin.sin_port = inet->inet_sport;
		// A zero receive address means the socket is not bound to a particular one; the source
		// address it sends from is shown instead. The IPv6 branch makes the same choice with
		// np->src_addr.
		a->local.sin.sin_addr.s_addr = ssk->skc_rcv_saddr ? ssk->skc_rcv_saddr : inet->inet_saddr;
		a->remote.sin.sin_family = AF_INET;
		a->remote.sin.sin_port = ssk->skc_dport;
		a->remote.sin.sin_addr.s_addr = ssk->skc_daddr;
	} else if (ssk->skc_family == AF_INET6) {
		const struct ipv6_pinfo *np = inet6_sk(ssk);
		static const struct in6_addr any = {};

		if (WARN_ON_ONCE(!np))
			return;
		a->local.sin6.sin6_family = AF_INET6;
		a->local.sin6.sin6_port = inet->inet_sport;
		if (memcmp(&ssk->skc_v6_rcv_saddr, &any, sizeof(any)))
			a->local.sin6.sin6_addr = ssk->skc_v6_rcv_saddr;
		else
			a->local.sin6.sin6_addr = np->src_addr;
		a->remote.sin6.sin6_family = AF_INET6;
		a->remote.sin6.sin6_port = ssk->skc_dport;
		a->remote.sin6.sin6_addr = ssk->skc_v6_daddr;
	}
}

int mptcp_getsockopt_sol_mptcp(struct mptcp_sock *msk, int optname, char *optval, int *optlen)
{
	switch (optname) {
	case MPTCP_INFO:
		return mptcp_getsockopt_info(msk, optval, optlen);
	case MPTCP_TCPINFO:
		return mptcp_getsockopt_tcpinfo(msk, optval, optlen);
	case MPTCP_SUBFLOW_ADDRS:
		return mptcp_getsockopt_subflow_addrs(msk, optval, optlen);
	case MPTCP_FULL_INFO:
		return mptcp_getsockopt_full_info(msk, optval, optlen);
	}
	// An unknown name is refused before the caller's length or buffer is touched.
	return -EOPNOTSUPP;
}
