// TCP's socket options: the bounds and errors of the setting table, the
// conversions (defer accept, FIN-WAIT-2, window clamp), quick ACK, repair,
// the Fast Open key read and who may read it, the connection-information
// record of connections and listeners; and the upper-layer protocol
// registry with TCP_ULP.
#include <cstring>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kcred.h"
#include "support/ktcp.h"
#include "support/kmodule_requests.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_fastopen.h>
#include <net/tcp_sockopt.h>
#include <net/tcp_ulp.h>
#include <net/sock.h>
#include <uapi/tcp.h>
#include <zelvo/skbuff.h>
#include <uapi/errqueue.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

// Exercises TCP's socket options by calling do_tcp_setsockopt and do_tcp_getsockopt directly, then
// comparing the return code, the value read back and the fields of the socket. The stack is booted
// once for the suite; each test gets a fresh socket from SetUp, and TearDown closes whatever sk
// then points at, so a test that closes sk early must put a new one there. States are entered by
// writing skc_state, with no handshake behind them, and are set back to SK_ST_CLOSE before the
// socket is closed. Namespace sysctls are shared by the tests, so those changed here are saved and
// restored.
struct tcp_sockopt : ::testing::Test {
	struct sock *sk = nullptr;
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override
	{
		sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
	}
	void TearDown() override { tcp_close(sk, 0); }

	int set(int opt, int val, unsigned int len = 4)
	{
		return do_tcp_setsockopt(sk, SOL_TCP, opt, KERNEL_SOCKOPT(&val), len);
	}
	// The length is the caller's and is not derived from the data, so a test can pass a wrong one
	// on purpose, such as 16 for the repair window or 20 for the Fast Open keys.
	int set_bytes(int opt, const void *p, unsigned int len)
	{
		return do_tcp_setsockopt(sk, SOL_TCP, opt, KERNEL_SOCKOPT(const_cast<void *>(p)), len);
	}
	// The value read, or the error as a string "err N".
	std::string get(int opt)
	{
		// val starts at 0 and the returned length is not looked at, so an option that succeeds
		// without writing anything reads as "0". The saved-SYN check relies on this.
		int val = 0, len = 4;
		int err = do_tcp_getsockopt(sk, SOL_TCP, opt, KERNEL_SOCKOPT(&val), KERNEL_SOCKOPT(&len));
		// The prefix keeps errors apart from negative values: TCP_SO_FIN_WAIT2 can read as "-1",
		// which would otherwise look like an error of -1.
		return err ? "err " + std::to_string(err) : std::to_string(val);
	}
	struct tcp_sock *tp() { return tcp_sk(sk); }
};

TEST_F(tcp_sockopt, setting_bounds_and_conversions)
{
	// The rows run in order on one socket, so a later row sees what earlier ones left. Some values
	// are adjusted instead of refused: FIN_WAIT2 121 is capped at 120 and -5 becomes -1, while
	// NODELAY 7 reads back as 1.
	struct {
		int opt, val, err;
		std::string read; // what reading gives afterwards ("" = not read)
	} cases[] = {
		{TCP_SO_DEFER_ACCEPT, 1, 0, "1"},
		{TCP_SO_DEFER_ACCEPT, 2, 0, "3"}, // count 2 reads as 3 s
		{TCP_SO_DEFER_ACCEPT, 3, 0, "3"},
		{TCP_SO_DEFER_ACCEPT, 4, 0, "7"}, // count 3: 1 + 2 + 4
		{TCP_SO_DEFER_ACCEPT, 0, 0, "0"},
		{TCP_SO_MAXSEG, 87, -EINVAL, ""},
		{TCP_SO_MAXSEG, 88, 0, "88"},
		{TCP_SO_MAXSEG, 32767, 0, "32767"},
		{TCP_SO_MAXSEG, 32768, -EINVAL, ""},
		{TCP_SO_MAXSEG, 536, 0, "536"}, // a closed socket reads its own setting
		{TCP_SO_MAXSEG, 0, 0, std::to_string(tcp_sk(sk)->mss_cache)}, // cleared: the current MSS again
		{TCP_SO_FIN_WAIT2, 121, 0, "120"},
		{TCP_SO_FIN_WAIT2, -5, 0, "-1"},
		{TCP_SO_FIN_WAIT2, 120, 0, "120"},
		{TCP_SO_KEEPIDLE, 0, -EINVAL, ""},
		{TCP_SO_KEEPIDLE, 1, 0, "1"},
		{TCP_SO_KEEPIDLE, 32767, 0, "32767"},
		{TCP_SO_KEEPIDLE, 32768, -EINVAL, ""},
		{TCP_SO_KEEPIDLE, 30, 0, "30"},
		{TCP_SO_KEEPINTVL, 0, -EINVAL, ""},
		{TCP_SO_KEEPINTVL, 1, 0, "1"},
		{TCP_SO_KEEPINTVL, 32767, 0, "32767"},
		{TCP_SO_KEEPINTVL, 32768, -EINVAL, ""},
		{TCP_SO_KEEPCNT, 0, -EINVAL, ""},
		{TCP_SO_KEEPCNT, 1, 0, "1"},
		{TCP_SO_KEEPCNT, 127, 0, "127"},
		{TCP_SO_KEEPCNT, 128, -EINVAL, ""},
		{TCP_SO_KEEPCNT, 9, 0, "9"},
		{TCP_SO_SYNCNT, 0, -EINVAL, ""},
		{TCP_SO_SYNCNT, 1, 0, "1"},
		{TCP_SO_SYNCNT, 127, 0, "127"},
		{TCP_SO_SYNCNT, 128, -EINVAL, ""},
		{TCP_SO_USER_TIMEOUT, -1, -EINVAL, ""},
		{TCP_SO_USER_TIMEOUT, 0, 0, "0"},
		{TCP_SO_USER_TIMEOUT, 300, 0, "300"},
		{TCP_SO_THIN_LINEAR, 1, 0, "1"},
		{TCP_SO_THIN_LINEAR, 2, -EINVAL, ""},
		{TCP_SO_SAVE_SYN, 2, 0, "2"},
		{TCP_SO_SAVE_SYN, 3, -EINVAL, ""},
		{TCP_SO_REPAIR, 2, -EINVAL, ""},
		{TCP_SO_NODELAY, 7, 0, "1"},
		{TCP_SO_CORK, 1, 0, "1"},
		{TCP_SO_CORK, 0, 0, "0"},
		{TCP_SO_RECV_INQ, 1, 0, "1"},
		{TCP_SO_NOTSENT_LOWAT, 16384, 0, "16384"},
		{TCP_SO_NOTSENT_LOWAT, 0, 0, "0"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(set(c.opt, c.val), c.err) << c.opt << " " << c.val;
		if (!c.read.empty())
			EXPECT_EQ(get(c.opt), c.read) << c.opt << " " << c.val;
	}
	EXPECT_EQ(set(TCP_SO_FIN_WAIT2, 121), 0);
	// The option speaks seconds but the field holds ticks, so the capped 120 s is stored as 120 *
	// HZ.
	EXPECT_EQ(tp()->linger2, 120 * HZ);
	// The last TCP_SO_MAXSEG row passed 0, which removes the socket's own limit although other
	// values below 88 are refused.
	EXPECT_EQ(tp()->rx_opt.user_mss, 0);
	// Unknown and read-only numbers, a short length, a faulting buffer.
	for (int opt : {11, 14, 15, 26, 28, 32, 35, 99})
		EXPECT_EQ(set(opt, 1), -ENOPROTOOPT) << opt;
	// 14, 15, 32 and 99 are in both lists and fail in both directions; the remaining numbers are
	// tried in one direction only.
	for (int opt : {0, 14, 15, 22, 32, 99})
		EXPECT_EQ(get(opt), "err " + std::to_string(-ENOPROTOOPT)) << opt;
	EXPECT_EQ(set(TCP_SO_NODELAY, 1, 3), -EINVAL);
	int val = 1;
	// The address is the same kind as before, but marked as a user pointer. The marking decides
	// how the value is fetched, and this fetch must fail with -EFAULT.
	EXPECT_EQ(do_tcp_setsockopt(sk, SOL_TCP, TCP_SO_NODELAY, USER_SOCKOPT((void __user *)&val), 4), -EFAULT);
	int len = -1;
	EXPECT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_NODELAY, KERNEL_SOCKOPT(&val), KERNEL_SOCKOPT(&len)), -EINVAL);
	// Defaults come from the namespace until set.
	tcp_close(sk, 0);
	// The table gave the old socket its own values, which would hide the namespace's. The new one
	// is stored in sk so that TearDown closes it.
	sk = ktcp_sock();
	EXPECT_EQ(get(TCP_SO_KEEPCNT), std::to_string(init_net.ipv4.sysctl_tcp_keepalive_probes));
	// The probe count compares as it is, but the FIN time-out is kept in ticks and needs dividing
	// by HZ to match the seconds read.
	EXPECT_EQ(get(TCP_SO_FIN_WAIT2), std::to_string(init_net.ipv4.sysctl_tcp_fin_timeout / HZ));
	// Moved off their defaults, the namespace's keepalive times are what an unset socket reads.
	const int time = init_net.ipv4.sysctl_tcp_keepalive_time, intvl = init_net.ipv4.sysctl_tcp_keepalive_intvl;
	// sk was created before this change, so reading 44 and 33 shows that the namespace is
	// consulted at each read and not copied at creation. The two values differ so that swapped
	// fields would show.
	init_net.ipv4.sysctl_tcp_keepalive_time = 44 * HZ;
	init_net.ipv4.sysctl_tcp_keepalive_intvl = 33 * HZ;
	EXPECT_EQ(get(TCP_SO_KEEPIDLE), "44");
	EXPECT_EQ(get(TCP_SO_KEEPINTVL), "33");
	// The checks above are EXPECTs, which carry on after a failure; an ASSERT there would return
	// early and leave the changed times to later tests.
	init_net.ipv4.sysctl_tcp_keepalive_time = time;
	init_net.ipv4.sysctl_tcp_keepalive_intvl = intvl;
	// So is the reordering a new socket starts from.
	const int reordering = init_net.ipv4.sysctl_tcp_reordering;
	init_net.ipv4.sysctl_tcp_reordering = 7;
	// Unlike the keepalive times, reordering is checked in the socket's own field, which is filled
	// at creation. The sysctl therefore has to change before this socket is made.
	struct sock *fresh = ktcp_sock();
	EXPECT_EQ(tcp_sk(fresh)->reordering, 7u);
	tcp_close(fresh, 0);
	init_net.ipv4.sysctl_tcp_reordering = reordering;
}

// TCP_NOTSENT_LOWAT: room to write while fewer unsent bytes than the mark wait (twice as many
// counted when a wake-up is asked); the namespace's mark for a socket without its own.
TEST_F(tcp_sockopt, the_unsent_low_water_mark_bounds_the_room_to_write)
{
	// With a wake-up asked, the unsent bytes count double against the mark: 49 gives 98, under
	// 100, while 50 gives 100 and leaves no room. The comparison is strict, so reaching the mark
	// is already too much. A mark of 0 means the socket has none, and the namespace's 200 applies.
	struct {
		u32 own, ns, unsent;
		int wake;
		bool free;
	} cases[] = {
		{100, 0xFFFFFFFF, 99, 0, true},
		{100, 0xFFFFFFFF, 100, 0, false},
		{100, 0xFFFFFFFF, 49, 1, true},
		{100, 0xFFFFFFFF, 50, 1, false},
		{0, 200, 199, 0, true},
		{0, 200, 200, 0, false},
	};
	const u32 saved = init_net.ipv4.sysctl_tcp_notsent_lowat;
	for (auto &c : cases) {
		init_net.ipv4.sysctl_tcp_notsent_lowat = c.ns;
		tp()->notsent_lowat = c.own;
		tp()->snd_nxt = 1000;
		// Unsent bytes are write_seq minus snd_nxt, so moving the sequence numbers is enough and
		// no data needs queueing.
		tp()->write_seq = 1000 + c.unsent;
		EXPECT_EQ(tcp_stream_memory_free(sk, c.wake), c.free) << c.own << "/" << c.ns << " " << c.unsent;
	}
	init_net.ipv4.sysctl_tcp_notsent_lowat = saved;
	tp()->notsent_lowat = 0;
	// No segments back the bytes counted above, so the two numbers are made equal again before
	// TearDown closes the socket.
	tp()->write_seq = tp()->snd_nxt;
}

TEST_F(tcp_sockopt, window_clamp)
{
	EXPECT_EQ(set(TCP_SO_WINDOW_CLAMP, 0), 0) << "0 on a closed socket";
	sk->skc_state = SK_ST_ESTABLISHED;
	// Three different values show which one the threshold follows. A clamp of 100 is raised to the
	// floor of 1120 and pulls the threshold down from 60000; growing the clamp to 50000 then lifts
	// it only to the 30000 of rcv_wnd.
	tp()->window_clamp = 65535;
	tp()->rcv_ssthresh = 60000;
	tp()->rcv_wnd = 30000;
	EXPECT_EQ(set(TCP_SO_WINDOW_CLAMP, 0), -EINVAL);
	EXPECT_EQ(set(TCP_SO_WINDOW_CLAMP, 100), 0);
	EXPECT_EQ(get(TCP_SO_WINDOW_CLAMP), "1120");
	EXPECT_EQ(tp()->rcv_ssthresh, 1120u) << "a shrinking clamp lowers the threshold";
	EXPECT_EQ(set(TCP_SO_WINDOW_CLAMP, 50000), 0);
	EXPECT_EQ(tp()->rcv_ssthresh, 30000u) << "a growing one lifts it to the window";
	// Closing an established socket would start a connection shutdown towards a peer that does not
	// exist.
	sk->skc_state = SK_ST_CLOSE;
}

TEST_F(tcp_sockopt, quickack)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	sk->skc_state = SK_ST_ESTABLISHED;
	// A non-zero value turns quick ACKs on and sends an ACK that is already scheduled. An odd
	// value then keeps pingpong at 0; an even one, such as 2, lasts for that one ACK and sets it
	// back to 1. Zero sets it to 1 and sends nothing.
	struct {
		int val;
		bool scheduled;
		u8 pingpong_after;
		bool sent;
	} cases[] = {
		{2, true, 1, true},   // sent, then back to interactive
		{1, true, 0, true},   // stays quick
		{2, false, 0, false}, // nothing scheduled: stays quick
		{0, true, 1, false},
	};
	ktcp_captured().clear();
	// Segments go to the capture list instead of a real output path, so a sent ACK can be seen
	// there. The list is cleared for each row, or an earlier row's ACK would count again.
	inet_csk(sk)->icsk_af_ops = ktcp_capture_ops();
	for (auto &c : cases) {
		ktcp_captured().clear();
		icsk->icsk_ack.pingpong = 1;
		icsk->icsk_ack.pending = c.scheduled ? (ICSK_ACK_SCHED | ICSK_ACK_TIMER) : 0;
		EXPECT_EQ(set(TCP_SO_QUICKACK, c.val), 0);
		EXPECT_EQ(icsk->icsk_ack.pingpong, c.pingpong_after) << c.val << c.scheduled;
		EXPECT_EQ(!ktcp_captured().pkts.empty(), c.sent) << c.val << c.scheduled;
	}
	// The option reads as the opposite of pingpong, which the last row left at 1.
	EXPECT_EQ(get(TCP_SO_QUICKACK), "0");
	sk->skc_state = SK_ST_CLOSE;
}

TEST_F(tcp_sockopt, repair_needs_rights_and_checks_its_records)
{
	{
		// The reduced rights last until the end of this block; the same call succeeds further down
		// once they are restored.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(set(TCP_SO_REPAIR, 1), -EPERM);
	}
	EXPECT_EQ(set(TCP_SO_REPAIR_QUEUE, 1), -EPERM) << "not in repair mode";
	EXPECT_EQ(get(TCP_SO_REPAIR_QUEUE), "err " + std::to_string(-EINVAL));
	ASSERT_EQ(set(TCP_SO_REPAIR, 1), 0);
	EXPECT_EQ(get(TCP_SO_REPAIR), "1");
	// Repair mode changes the reuse mark to 2 while it lasts, and leaving it must bring the mark
	// back to 0, as the end of the test checks.
	EXPECT_EQ(sk->skc_reuse, 2);

	// Queue sequences while closed.
	EXPECT_EQ(set(TCP_SO_QUEUE_SEQ, 5), -EINVAL) << "no queue chosen";
	// TCP_SO_QUEUE_SEQ acts on the queue chosen last, so each sequence is set right after its
	// choice. The receive side shows up in copied_seq.
	ASSERT_EQ(set(TCP_SO_REPAIR_QUEUE, TCP_REPAIR_QUEUE_SEND), 0);
	EXPECT_EQ(set(TCP_SO_QUEUE_SEQ, 1234), 0);
	EXPECT_EQ(get(TCP_SO_QUEUE_SEQ), "1234");
	ASSERT_EQ(set(TCP_SO_REPAIR_QUEUE, TCP_REPAIR_QUEUE_RECV), 0);
	EXPECT_EQ(set(TCP_SO_QUEUE_SEQ, 777), 0);
	EXPECT_EQ(tp()->copied_seq, 777u);

	// The repair window.
	tp()->rcv_nxt = 1000;
	// One rule is broken at a time. First max_window 4000 is under snd_wnd 5000; with 6000 there,
	// the length is wrong; then rcv_wup 1001 lies past rcv_nxt 1000. Only the record with all
	// three put right is accepted.
	struct tcp_repair_window_args w = {1000, 5000, 4000, 2000, 900};
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL) << "max_window below snd_wnd";
	w.max_window = 6000;
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_WINDOW, &w, 16), -EINVAL);
	w.rcv_wup = 1001;
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_WINDOW, &w, sizeof(w)), -EINVAL) << "rcv_wup after rcv_nxt";
	w.rcv_wup = 900;
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_WINDOW, &w, sizeof(w)), 0);
	struct tcp_repair_window_args back = {};
	int len = sizeof(back);
	ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_REPAIR_WINDOW, KERNEL_SOCKOPT(&back), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_EQ(memcmp(&back, &w, sizeof(w)), 0);

	// Option records on an established socket that has sent nothing.
	struct tcp_repair_record recs[] = {{TCP_REPAIR_CODE_MSS, 1400}, {TCP_REPAIR_CODE_WSCALE, 7u << 16 | 15}};
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_OPTIONS, recs, sizeof(recs)), -EPERM) << "closed";
	sk->skc_state = SK_ST_ESTABLISHED;
	// The low 16 bits of the record carry the send scale and the high 16 the receive scale, so 7u
	// << 16 | 15 asks for 15 and 7. The largest window scale TCP allows is 14.
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_OPTIONS, recs, sizeof(recs)), -EFBIG) << "send scale 15";
	recs[1].value = 7u << 16 | 14;
	EXPECT_EQ(set_bytes(TCP_SO_REPAIR_OPTIONS, recs, sizeof(recs)), 0);
	EXPECT_EQ(tp()->rx_opt.mss_clamp, 1400);
	EXPECT_EQ(tp()->rx_opt.snd_wscale, 14);
	EXPECT_EQ(tp()->rx_opt.rcv_wscale, 7);
	EXPECT_EQ(get(TCP_SO_MAXSEG), "1400") << "repair mode reads the clamp";
	sk->skc_state = SK_ST_CLOSE;
	// -1 is accepted as a way out of repair mode, although the table above shows 2 being refused.
	ASSERT_EQ(set(TCP_SO_REPAIR, -1), 0);
	EXPECT_EQ(sk->skc_reuse, 0);
}

TEST_F(tcp_sockopt, fastopen_key_read_rights)
{
	const u8 ns_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
	// The socket has no key of its own yet, so the reads below fall back to this one, and falling
	// back is what requires the administrator's rights.
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, ns_key, nullptr), 0);
	u8 out[32] = {};
	int len = sizeof(out);
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_FASTOPEN_KEY, KERNEL_SOCKOPT(out), KERNEL_SOCKOPT(&len)),
			  -EPERM) << "the namespace's key is the administrator's";
	}
	ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_FASTOPEN_KEY, KERNEL_SOCKOPT(out), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_EQ(len, 16);
	EXPECT_EQ(memcmp(out, ns_key, 16), 0);

	// A listener's own keys go to its owner, whoever that is.
	const u8 own[32] = {0xa1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xb2};
	// A key is 16 bytes, so 16 sets one and 32 a primary with its backup; 20 is neither.
	EXPECT_EQ(set_bytes(TCP_SO_FASTOPEN_KEY, own, 20), -EINVAL);
	ASSERT_EQ(set_bytes(TCP_SO_FASTOPEN_KEY, own, 32), 0);
	memset(out, 0, sizeof(out));
	// The length goes in as the room available and comes back as the bytes written. The previous
	// read left 16 here, which would leave no room for the second key.
	len = sizeof(out);
	{
		as_user nobody(1000, 1000, 0);
		ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_FASTOPEN_KEY, KERNEL_SOCKOPT(out), KERNEL_SOCKOPT(&len)),
			  0);
	}
	EXPECT_EQ(len, 32);
	EXPECT_EQ(memcmp(out, own, 32), 0);
}

TEST_F(tcp_sockopt, connection_information)
{
	struct tcp_conn_info info;
	int len = 8;
	// The fill pattern shows where writing stopped: with a length of 8, rto_us must still hold
	// 0xee bytes.
	memset(&info, 0xee, sizeof(info));
	sk->skc_state = SK_ST_ESTABLISHED;
	tp()->rx_opt.tstamp_ok = 1;
	tp()->rx_opt.wscale_ok = 1;
	tp()->rx_opt.snd_wscale = 7;
	tp()->rx_opt.rcv_wscale = 9;
	tp()->packets_out = 3;
	tp()->rate_app_limited = 0;
	tp()->bytes_acked = 1 << 20;
	sk->sk_pacing_rate = ~0UL;
	ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_CONN_INFO, KERNEL_SOCKOPT(&info), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(info.state, SK_ST_ESTABLISHED);
	EXPECT_EQ(info.options, TCP_INFO_OPT_TIMESTAMPS | TCP_INFO_OPT_WSCALE);
	// The send scale sits in bits 12 to 15 and the receive scale in bits 8 to 11, giving 0x7900
	// for 7 and 9. The low byte stays 0.
	EXPECT_EQ(info.scales_flags, 7 << 12 | 9 << 8);
	EXPECT_EQ(info.rto_us, 0xeeeeeeeeu) << "only 8 bytes written";

	// More room than the record needs: the length comes back cut to the 248 bytes written.
	len = 300;
	ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_CONN_INFO, KERNEL_SOCKOPT(&info), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_EQ(len, 248);
	EXPECT_EQ(info.unacked, 3u);
	EXPECT_EQ(info.bytes_acked, 1u << 20);
	EXPECT_EQ(info.pacing_rate, ~0ULL) << "unlimited reads as all 64 bits set";
	EXPECT_EQ(info.rto_us, jiffies_to_usecs(inet_csk(sk)->icsk_rto));

	// A listener: backlog at 24 and 28; the rest zero but state, rates, reordering and cwnd.
	sk->skc_state = SK_ST_LISTEN;
	sk->sk_ack_backlog = 4;
	sk->sk_max_ack_backlog = 128;
	// Both info and the socket still hold the earlier values, bytes_acked among them, so the zeros
	// below prove that a listener's record is cleared and those fields skipped.
	tcp_get_info(sk, &info);
	EXPECT_EQ(info.unacked, 4u);
	EXPECT_EQ(info.sacked, 128u);
	EXPECT_EQ(info.options, 0);
	EXPECT_EQ(info.bytes_acked, 0u);
	EXPECT_EQ(info.rto_us, 0u);
	EXPECT_EQ(info.snd_cwnd, tcp_snd_cwnd(tp()));
	sk->skc_state = SK_ST_CLOSE;
	sk->sk_pacing_rate = 0;

	char name[16] = {};
	len = 16;
	ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_CONGESTION, KERNEL_SOCKOPT(name), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_STREQ(name, "reno");
	EXPECT_EQ(set_bytes(TCP_SO_CONGESTION, "reno", 0), -EINVAL);
	EXPECT_EQ(set_bytes(TCP_SO_CONGESTION, "nonesuch", 8), -ENOENT);
	len = 4;
	EXPECT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_CA_INFO, KERNEL_SOCKOPT(name), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_EQ(len, 0) << "Reno reports nothing";
	EXPECT_EQ(get(TCP_SO_SAVED_SYN), "0") << "no SYN saved: length 0";
}

/* ---- Upper-layer protocols ---- */

int ulp_inits;
int ulp_init(struct sock *) { return ulp_inits++, 0; }
int releases;
void ulp_release(struct sock *) { releases++; }
// An empty body is enough, because the listener check is about whether a clone hook is present.
void ulp_clone(const struct request_sock *, struct sock *, gfp_t) {}

std::string available()
{
	char buf[64];
	tcp_ulp_list_available(buf, sizeof(buf));
	return buf;
}

TEST_F(tcp_sockopt, upper_layer_protocols)
{
	EXPECT_EQ(available(), "mptcp") << "TCP's start-up registers MPTCP's subflows";
	// The registry is given pointers to these local objects, so they must be unregistered before
	// the test returns.
	struct tcp_ulp_ops plain = {}, cloning = {};
	plain.init = ulp_init;
	plain.release = ulp_release;
	strscpy(plain.name, "kplain", sizeof(plain.name));
	cloning.init = ulp_init;
	cloning.clone = ulp_clone;
	strscpy(cloning.name, "kclone", sizeof(cloning.name));
	ASSERT_EQ(tcp_register_ulp(&plain), 0);
	ASSERT_EQ(tcp_register_ulp(&cloning), 0);
	EXPECT_EQ(tcp_register_ulp(&plain), -EEXIST);
	EXPECT_EQ(available(), "mptcp kplain kclone");

	// Unknown names are looked for as modules only on behalf of an administrator.
	ktest_module_requests.clear();
	{
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(set_bytes(TCP_SO_ULP, "nonesuch", 8), -ENOENT);
	}
	// Both callers get -ENOENT, so only the list of module requests tells the two cases apart.
	EXPECT_TRUE(ktest_module_requests.empty());
	EXPECT_EQ(set_bytes(TCP_SO_ULP, "nonesuch", 8), -ENOENT);
	ASSERT_EQ(ktest_module_requests.size(), 1u);
	EXPECT_EQ(ktest_module_requests[0], "tcp-ulp-nonesuch");

	// The zero-copy send mark goes only with an attach that succeeds.
	struct socket file_sock = {};
	set_bit(SOCK_SUPPORT_ZC, &file_sock.flags);
	sk->sk_socket = &file_sock;
	sk->skc_state = SK_ST_LISTEN;
	EXPECT_EQ(set_bytes(TCP_SO_ULP, "kplain", 6), -ENOTCONN) << "a listener needs clone";
	EXPECT_TRUE(test_bit(SOCK_SUPPORT_ZC, &file_sock.flags)) << "kept after a refused attach";
	sk->skc_state = SK_ST_CLOSE;
	struct tcp_ulp_ops failing = {};
	failing.init = [](struct sock *) { return -EOPNOTSUPP; };
	strscpy(failing.name, "kfail", sizeof(failing.name));
	ASSERT_EQ(tcp_register_ulp(&failing), 0);
	EXPECT_EQ(set_bytes(TCP_SO_ULP, "kfail", 5), -EOPNOTSUPP);
	EXPECT_TRUE(test_bit(SOCK_SUPPORT_ZC, &file_sock.flags)) << "kept after a failed init";
	tcp_unregister_ulp(&failing);
	ulp_inits = 0;
	EXPECT_EQ(set_bytes(TCP_SO_ULP, "kplain", 6), 0);
	EXPECT_EQ(ulp_inits, 1);
	EXPECT_FALSE(test_bit(SOCK_SUPPORT_ZC, &file_sock.flags)) << "cleared by an attach";
	// file_sock is a local object; the socket must stop pointing at it before it is closed or
	// outlives the test.
	sk->sk_socket = nullptr;
	// A socket holds one protocol at a time, so a second attach fails whether it names the same
	// one or another.
	EXPECT_EQ(set_bytes(TCP_SO_ULP, "kplain", 6), -EEXIST);
	EXPECT_EQ(set_bytes(TCP_SO_ULP, "kclone", 6), -EEXIST);
	char name[16] = {};
	int len = 16;
	ASSERT_EQ(do_tcp_getsockopt(sk, SOL_TCP, TCP_SO_ULP, KERNEL_SOCKOPT(name), KERNEL_SOCKOPT(&len)), 0);
	EXPECT_STREQ(name, "kplain");
	releases = 0;
	tcp_close(sk, 0);
	EXPECT_EQ(releases, 1) << "released with the socket";
	sk = ktcp_sock();

	struct sock *lsk = ktcp_sock();
	lsk->skc_state = SK_ST_LISTEN;
	EXPECT_EQ(tcp_set_ulp(lsk, "kclone"), 0);
	// LISTEN was written by hand with no listen call behind it, so the state goes back before the
	// close.
	lsk->skc_state = SK_ST_CLOSE;
	tcp_close(lsk, 0);
	tcp_unregister_ulp(&plain);
	tcp_unregister_ulp(&cloning);
	EXPECT_EQ(available(), "mptcp");
}

} // namespace

/* ---- Statistics of timestamp-only notifications ---- */

TEST_F(tcp_sockopt, timestamping_statistics)
{
	sk->skc_state = SK_ST_ESTABLISHED;
	// These give the sizes checked below: 1800 - 1000 = 800 bytes in the send queue and 1800 -
	// 1500 = 300 not yet sent. The two rehash counters are reported as their sum, 5.
	tp()->snd_una = 1000;
	tp()->snd_nxt = 1500;
	tp()->write_seq = 1800;
	// Wider than 32 bits on purpose: a truncated counter would read as 2.
	tp()->bytes_sent = 0x100000002ULL;
	tp()->timeout_rehash = 2;
	tp()->plb_rehash = 3;
	struct sk_buff *sent = alloc_skb(0, GFP_KERNEL);
	sent->tstamp = 123456789;
	struct sk_buff *ack = alloc_skb(64, GFP_KERNEL);
	// The network header is marked before the bytes are added, so it points at the start of the
	// 20-byte IPv4 header. Byte 8 of that header is the TTL.
	skb_reset_network_header(ack);
	u8 *iph = (u8 *)skb_put_zero(ack, 20);
	iph[8] = 57;
	ack->protocol = htons(0x0800);

	// The order is that of emission, not of number: 13 and 14 come after 17.
	const int order[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 15, 16, 17, 13, 14, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
	for (bool with_ack : {false, true}) {
		SCOPED_TRACE(with_ack ? "with the ACK" : "without");
		struct sk_buff *st = tcp_get_timestamping_opt_stats(sk, sent, with_ack ? ack : nullptr);
		ASSERT_NE(st, nullptr);
		std::vector<int> types;
		u64 bytes_sent = 0, edt = 0;
		u32 sndq = 0, notsent = 0, rehash = 0;
		int ttl = -1;
		// Each attribute is a 16-bit length, a 16-bit type and the value. Values are copied out
		// with memcpy because an 8-byte one need not be aligned in the buffer.
		for (unsigned int off = 0; off + 4 <= st->len;) {
			u16 alen, type;
			memcpy(&alen, st->data + off, 2);
			memcpy(&type, st->data + off + 2, 2);
			const u8 *v = st->data + off + 4;
			types.push_back(type);
			if (type == TCP_STAT_BYTES_SENT)
				memcpy(&bytes_sent, v, 8);
			if (type == TCP_STAT_EDT)
				memcpy(&edt, v, 8);
			if (type == TCP_STAT_SNDQ_SIZE)
				memcpy(&sndq, v, 4);
			if (type == TCP_STAT_BYTES_NOTSENT)
				memcpy(&notsent, v, 4);
			if (type == TCP_STAT_REHASH)
				memcpy(&rehash, v, 4);
			if (type == TCP_STAT_TTL)
				ttl = v[0];
			// The length includes the 4-byte header but not the padding, so it is rounded up to 4:
			// a one-byte TTL has length 5 and takes 8 bytes.
			off += (alen + 3u) & ~3u;
		}
		std::vector<int> want;
		for (int t : order)
			if (t != TCP_STAT_TTL || with_ack)
				want.push_back(t);
		EXPECT_EQ(types, want) << "every attribute, in order";
		EXPECT_LE(st->len, 256u);
		EXPECT_EQ(bytes_sent, 0x100000002ULL);
		EXPECT_EQ(edt, 123456789u);
		EXPECT_EQ(sndq, 800u);
		EXPECT_EQ(notsent, 300u);
		EXPECT_EQ(rehash, 5u);
		EXPECT_EQ(ttl, with_ack ? 57 : -1);
		kfree_skb(st);
	}

	// A timestamp-only notification of a socket that asked for them carries the block.
	sk->sk_tsflags = SK_TS_OPT_TSONLY | SK_TS_OPT_STATS;
	__skb_tstamp_tx(sent, ack, nullptr, sk, SCM_TSTAMP_ACK);
	// The notification arrives on the socket's error queue; dequeuing it hands the buffer to the
	// test, which frees it.
	struct sk_buff *note = skb_dequeue(&sk->sk_error_queue);
	ASSERT_NE(note, nullptr);
	EXPECT_TRUE(SKB_EXT_ERR(note)->opt_stats);
	EXPECT_EQ(SKB_EXT_ERR(note)->ee.ee_info, (u32)SCM_TSTAMP_ACK);
	EXPECT_GT(note->len, 200u);
	kfree_skb(note);
	sk->sk_tsflags = SK_TS_OPT_TSONLY;
	__skb_tstamp_tx(sent, ack, nullptr, sk, SCM_TSTAMP_ACK);
	note = skb_dequeue(&sk->sk_error_queue);
	ASSERT_NE(note, nullptr);
	EXPECT_FALSE(SKB_EXT_ERR(note)->opt_stats);
	EXPECT_EQ(note->len, 0u) << "without the request, an empty stamp";
	kfree_skb(note);
	sk->sk_tsflags = 0;
	// The notifications were separate buffers, so the two originals still belong to the test.
	kfree_skb(sent);
	kfree_skb(ack);
	sk->skc_state = SK_ST_CLOSE;
}
