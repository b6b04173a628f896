// TCP's socket options: arbitrary (option, length, bytes) pairs set and
// read on a fresh TCP socket put in one of six states, repair mode and its
// records included.
//
// Input: a set-up byte (bits 0-2 the state, bit 3 repair mode on, bit 4
// keepalive on, bit 5 an ACK scheduled), then records of an operation byte
// (bit 7 read, else set; the rest the option number), a length byte and
// that many bytes.
//
// Invariants: every answer is 0 or an error the options can give; a read
// never writes back more than it was given room for, except a saved SYN's
// needed length with -EINVAL; nothing leaks once the socket is closed.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>

#include "fuzz.h"
#include "support/ktcp.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_cubic.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_sockopt.h>
#include <net/sock.h>
#include <uapi/tcp.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>

namespace {

int no_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl)
{
	(void)sk, (void)fl;
	kfree_skb(skb);
	return 0;
}

const int states[] = {SK_ST_CLOSE, SK_ST_LISTEN, SK_ST_ESTABLISHED, SK_ST_CLOSE_WAIT, SK_ST_SYN_SENT, SK_ST_FIN_WAIT2};

bool expected(int err)
{
	switch (err) {
	case 0:
	case -EINVAL:
	case -ENOPROTOOPT:
	case -EPERM:
	case -EFBIG:
	case -ENOENT:
	case -EEXIST:
	case -ENOTCONN:
	case -EOPNOTSUPP:
	case -EBUSY:
	case -ENOMEM:
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktcp_boot();
	if (tcp_cubic_register())
		abort();
	// One-time state the options create on first use.
	tcp_fo_key_init(&init_net);
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1 || size > 4096)
		return 0;
	fuzz::Input in(data, size);
	u8 setup = in.u8();
	rcu_test_end_grace_period();
	fuzz::NoLeaks no_leaks;
	{
		struct sock *sk = ktcp_sock();
		fuzz_check(sk);
		static struct inet_connection_sock_af_ops ops;
		ops = ipv4_specific;
		ops.queue_xmit = no_xmit;
		inet_csk(sk)->icsk_af_ops = &ops;
		struct tcp_sock *tp = tcp_sk(sk);
		tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 1000;
		tp->mss_cache = tp->advmss = 1000;
		tp->tcp_header_len = 20;
		sk->skc_state = (u8)states[(setup & 7) % 6];
		if (setup & 8)
			tp->repair = 1;
		if (setup & 16)
			sock_set_flag(sk, SK_FLAG_KEEPOPEN);
		if (setup & 32)
			inet_csk(sk)->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;

		while (in.n) {
			u8 op = in.u8();
			unsigned int len = in.u8();
			std::vector<u8> buf(len + 8, 0);
			for (unsigned int i = 0; i < len; i++)
				buf[i] = in.u8();
			int opt = op & 0x7f;
			int err;
			if (op & 0x80) {
				int given = (int)len;
				int outlen = given;
				err = do_tcp_getsockopt(sk, SOL_TCP, opt, KERNEL_SOCKOPT(buf.data()), KERNEL_SOCKOPT(&outlen));
				if (!err)
					fuzz_check(outlen >= 0 && outlen <= given, "option %d wrote %d bytes into %d", opt,
						   outlen, given);
			} else {
				err = do_tcp_setsockopt(sk, SOL_TCP, opt, KERNEL_SOCKOPT(buf.data()), len);
			}
			fuzz_check(expected(err), "option %d %s answered %d", opt, (op & 0x80) ? "read" : "set", err);
		}
		// Back to a state the close path knows for a socket that never connected.
		sk->skc_state = SK_ST_CLOSE;
		tp->repair = 0;
		tcp_close(sk, 0);
	}
	rcu_test_end_grace_period();
	return 0;
}
