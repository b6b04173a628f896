// MPTCP socket options through user memory: reads of level SOL_MPTCP
// (options 1-4 with arbitrary query headers, lengths and array addresses)
// and sets and reads of levels 1, 0, 41 and 6, on an established
// connection with up to three subflows.
//
// Input: a set-up byte (bits 0-1 the number of subflows, bit 2 fallen
// back to TCP), then records of an operation byte (bit 7 read, else set;
// bits 0-2 the level: 0 socket, 1 IPv4, 2 IPv6, 3 TCP, 4-7 MPTCP), an
// option byte, a 16-bit length and that many bytes, put at the start of
// the simulated user range. The two array addresses of the full query
// are taken from the bytes as they are: anything outside the user range
// faults there.
//
// Invariants: every answer is 0 or an error the options can give; a read
// writes back a length no larger than the one given; a query's
// kernel-owned fields are the kernel's (sizes 248, 256, 260 and the
// number of subflows), whatever the caller put there; the connection is
// not left locked; nothing leaks once the connection is gone.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "support/ktcp.h"
#include "../../net/mptcp/protocol.h"
#include <arch/uaccess.h>
#include <zelvo/net.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <net/tcp_cong.h>
#include <net/tcp_cubic.h>
#include <uapi/mptcp.h>
#include <uapi/tcp.h>

namespace {

const int levels[] = {SOL_SOCKET, SOL_IP, SOL_IPV6, SOL_TCP, SOL_MPTCP, SOL_MPTCP, SOL_MPTCP, SOL_MPTCP};

bool expected(int err)
{
	switch (-err) {
	case 0:
	case EINVAL:
	case EFAULT:
	case ENOPROTOOPT:
	case EOPNOTSUPP:
	case EPERM:
	case ENOENT:
	case ENOMEM:
	case EBUSY:
	case ENODEV:
	case ENOTCONN:
	case EEXIST:
	case EDOM:
	case ENOBUFS:
		return true;
	}
	return false;
}

struct conn {
	struct socket *s = nullptr;
	struct sock *sk = nullptr;
	std::vector<struct sock *> ssks;

	explicit conn(unsigned int nsub, bool fallback)
	{
		fuzz_check(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &s, 0) == 0);
		sk = s->sk;
		struct mptcp_sock *msk = mptcp_sk(sk);
		mptcp_set_state(sk, SK_ST_ESTABLISHED);
		msk->write_seq = msk->snd_nxt = msk->snd_una = 1000;
		msk->wnd_end = 1000 + 100000;
		for (unsigned int i = 0; i < nsub; i++) {
			struct sock *ssk = ktcp_sock();
			fuzz_check(ssk);
			struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(ssk, GFP_KERNEL);
			ctx->conn = sk;
			ctx->subflow_id = i + 1;
			tcp_sk(ssk)->is_mptcp = true;
			ssk->skc_state = SK_ST_ESTABLISHED;
			ssk->skc_daddr = htonl(0x0a000001);
			ssk->skc_dport = htons(80);
			inet_sk(ssk)->inet_sport = htons((u16)(4000 + i));
			ktcp_capture_on(ssk);
			list_add_tail(&ctx->node, &msk->conn_list);
			if (i == 0)
				msk->first = ssk;
			ssks.push_back(ssk);
		}
		if (fallback && nsub)
			set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	}
	~conn()
	{
		struct mptcp_sock *msk = mptcp_sk(sk);
		struct mptcp_data_frag *dfrag, *tmp;

		mptcp_stop_rtx_timer(sk);
		mptcp_stop_tout_timer(sk);
		list_for_each_entry_safe (dfrag, tmp, &msk->rtx_queue, list)
			dfrag_clear(sk, dfrag);
		msk->first_pending = nullptr;
		for (auto *ssk : ssks) {
			struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
			list_del_init(&ctx->node);
			inet_csk(ssk)->icsk_ulp_data = nullptr;
			kfree(ctx);
			tcp_sk(ssk)->is_mptcp = false;
			ssk->skc_state = SK_ST_CLOSE;
			tcp_close(ssk, 0);
		}
		msk->first = nullptr;
		mptcp_set_state(sk, SK_ST_CLOSE);
		sock_release(s);
	}
};

char *U(unsigned int off = 0) { return (char *)HOST_USER_START + off; }

void put(unsigned int off, const void *v, size_t n)
{
	allow_user_access();
	memcpy(U(off), v, n);
	prevent_user_access();
}

void take(unsigned int off, void *v, size_t n)
{
	allow_user_access();
	memcpy(v, U(off), n);
	prevent_user_access();
}

// The length word lives past the largest value a record can carry.
constexpr unsigned int LEN_AT = 70000;

void check_query(int opt, int given, int got, unsigned int nsub)
{
	fuzz_check(got >= 0 && (given < 0 || got <= given || opt == MPTCP_INFO), "option %d: length %d from %d", opt,
		   got, given);
	if (opt == MPTCP_INFO) {
		fuzz_check(got <= (int)sizeof(struct mptcp_conn_info), "summary of %d bytes", got);
		return;
	}
	if (opt == MPTCP_FULL_INFO) {
		struct mptcp_full_query f;
		take(0, &f, sizeof(f));
		fuzz_check(f.size_tcpinfo_kernel == 248 && f.size_sfinfo_kernel == 260, "sizes %u %u",
			   f.size_tcpinfo_kernel, f.size_sfinfo_kernel);
		fuzz_check(f.num_subflows == nsub, "%u subflows of %u", f.num_subflows, nsub);
		fuzz_check(f.size_tcpinfo_user <= 248 && f.size_sfinfo_user <= 260, "caps %u %u", f.size_tcpinfo_user,
			   f.size_sfinfo_user);
		return;
	}
	struct mptcp_subflow_query q;
	take(0, &q, sizeof(q));
	fuzz_check(q.size_kernel == (opt == MPTCP_TCPINFO ? 248u : 256u), "element size %u", q.size_kernel);
	fuzz_check(q.num_subflows == nsub, "%u subflows of %u", q.num_subflows, nsub);
	fuzz_check(q.size_user <= q.size_kernel, "wanted %u", q.size_user);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktcp_boot();
	if (tcp_cubic_register())
		abort();
	// One-time state the first connection creates (the namespace's counters).
	{
		conn warm(1, false);
	}
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 8192)
		return 0;
	fuzz::Input in(data, size);
	u8 setup = in.u8();
	unsigned int nsub = setup & 3;
	host_user_reset();
	rcu_test_end_grace_period();
	fuzz::NoLeaks no_leaks;
	{
		conn c(nsub, setup & 4);
		struct sock *sk = c.sk;

		while (in.n) {
			u8 op = in.u8();
			int opt = in.u8();
			unsigned int len = in.u16();
			std::vector<u8> buf(len);
			for (unsigned int i = 0; i < len; i++)
				buf[i] = in.u8();
			int level = levels[op & 7];
			int err;

			host_user_strict = true;
			if (len)
				put(0, buf.data(), len);
			if ((op & 0x80) || level == SOL_MPTCP) {
				// The length word: the record's length, or its first four bytes when it has them.
				int given = (int)len;
				if (len >= 4 && (op & 0x40))
					memcpy(&given, buf.data(), 4);
				put(LEN_AT, &given, sizeof(given));
				err = sk->skc_prot->getsockopt(sk, level, opt, U(0), (int *)U(LEN_AT));
				int got;
				take(LEN_AT, &got, sizeof(got));
				if (!err && level == SOL_MPTCP && !(setup & 4) && opt >= 1 && opt <= 4)
					check_query(opt, given, got, nsub);
				else if (!err && level != SOL_MPTCP)
					fuzz_check(given < 0 || got <= given || given == 0, "level %d option %d: %d of %d", level,
						   opt, got, given);
			} else {
				err = sk->skc_prot->setsockopt(sk, level, opt, U(0), len);
			}
			host_user_strict = false;
			fuzz_check(expected(err), "level %d option %d %s answered %d", level, opt,
				   (op & 0x80) ? "read" : "set", err);
			fuzz_check(!sock_owned_by_user(sk), "level %d option %d left the connection locked", level, opt);
		}
	}
	rcu_test_end_grace_period();
	return 0;
}
