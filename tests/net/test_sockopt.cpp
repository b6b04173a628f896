// SOL_SOCKET options on a test sock: buffer sizes, privileges, value
// lengths, timeouts, linger, the peer's name and credentials, cookies,
// timestamping requests, device binding and the refused numbers.
#include <cstring>
#include "ktest.h"
#include "support/kboot.h"
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/errno.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <net/net_namespace.h>
#include <uapi/socket.h>
#include <uapi/socket_numbers.h>
#include "support/klog.h"
#include "support/kcred.h"
#include "support/ksockproto.h"

namespace {

// SetUp registers the protocol, installs the socket's ops and then makes the sock on that socket,
// so a test starts with sk attached to s. set and get go straight to the SOL_SOCKET handlers with
// kernel pointers, so values can live on the test's stack. Tests also read and write fields of sk
// directly, either to prepare a state no option reaches or to see what an option stored.
struct sockopt : ::testing::Test {
	static void SetUpTestSuite() { ksock_boot(); }
	ktest_proto proto{"KSOCKOPT"};
	ksock_socket s{SOCK_DGRAM};
	struct proto_ops ops = {};
	struct sock *sk = nullptr;
	// What getname returns: an IPv4-sized name.
	static int getname16(struct socket *, struct sockaddr *addr, int)
	{
		memset(addr, 0, 16);
		addr->sa_family = AF_INET;
		// sa_data follows the two-byte family, so this mark lands at byte 2 of the copied name,
		// where the peer name test looks for it.
		addr->sa_data[0] = 0x1f;
		return 16;
	}

	void SetUp() override
	{
		ASSERT_EQ(proto.reg(), 0);
		// The other entries of ops stay null, so a test that leads the code to another operation
		// must fill that entry first.
		ops.getname = getname16;
		s.sock.ops = &ops;
		sk = ksock_new(&proto, 0, &s.sock);
		ASSERT_NE(sk, nullptr);
	}
	void TearDown() override
	{
		// The socket lets go of the sock before its reference is dropped, so that s does not point
		// at a freed sock when it is destroyed after TearDown.
		s.sock.sk = nullptr;
		sock_put(sk);
	}
	int set(int opt, const void *v, unsigned int len)
	{
		// The cast is there because string literals and const values are passed through the same
		// wrapper as buffers to be filled.
		return sk_setsockopt(sk, SOL_SOCKET, opt, KERNEL_SOCKOPT(const_cast<void *>(v)), len);
	}
	int set_int(int opt, int v) { return set(opt, &v, sizeof(v)); }
	int get(int opt, void *v, int *len) { return sk_getsockopt(sk, SOL_SOCKET, opt, KERNEL_SOCKOPT(v), KERNEL_SOCKOPT(len)); }
	int get_int(int opt)
	{
		// The odd starting value makes a getter that reports success without storing anything show
		// up as -12345 in the caller's comparison.
		int v = -12345, len = sizeof(v);
		EXPECT_EQ(get(opt, &v, &len), 0) << opt;
		EXPECT_EQ(len, 4) << opt;
		return v;
	}
};

} // namespace

TEST_F(sockopt, buffer_sizes_are_doubled_capped_and_floored)
{
	struct {
		int opt, val, reads;
	} cases[] = {
		{SO_RCVBUF, 1000, 2240},   {SO_RCVBUF, 65536, 131072}, {SO_RCVBUF, 4000000, 360448},
		{SO_RCVBUF, -1, 360448},   {SO_SNDBUF, 0, 4480},       {SO_SNDBUF, 4000000, 360448},
	};
	// The cap is applied before the doubling: 4000000 is cut to 180224 and reads 360448, and -1
	// ends at the same cap, as a huge unsigned number would. 65536 is under the cap and simply
	// doubles to 131072. 1000 would double to 2000, which is under the receive floor of 2240; 0
	// for sending rises to its own floor, 4480.
	for (auto &c : cases) {
		EXPECT_EQ(set_int(c.opt, c.val), 0);
		EXPECT_EQ(get_int(c.opt), c.reads) << c.opt << " " << c.val;
	}
	// Moved off their defaults, the caps and the starting sizes follow the settings.
	const int rmax = sysctl_rmem_max, wmax = sysctl_wmem_max, rdef = sysctl_rmem_default, wdef = sysctl_wmem_default;
	sysctl_rmem_max = 100000;
	sysctl_wmem_max = 50000;
	// With the cap now 100000 the same request reads 200000, so the limit is looked up at the call
	// and not remembered by the sock.
	EXPECT_EQ(set_int(SO_RCVBUF, 4000000), 0);
	EXPECT_EQ(get_int(SO_RCVBUF), 200000);
	EXPECT_EQ(set_int(SO_SNDBUF, 4000000), 0);
	EXPECT_EQ(get_int(SO_SNDBUF), 100000);
	sysctl_rmem_default = 70000;
	sysctl_wmem_default = 60000;
	struct sock *fresh = ksock_new(&proto, 0, nullptr);
	ASSERT_NE(fresh, nullptr);
	// A new sock takes the default sizes as they stand; 70000 is not doubled, since doubling
	// belongs to the option.
	EXPECT_EQ(fresh->sk_rcvbuf, 70000);
	EXPECT_EQ(fresh->sk_sndbuf, 60000);
	sock_put(fresh);
	// These settings are globals that outlive the fixture, so the saved values go back before
	// other tests depend on them.
	sysctl_rmem_max = rmax;
	sysctl_wmem_max = wmax;
	sysctl_rmem_default = rdef;
	sysctl_wmem_default = wdef;
	// Setting both sizes explicitly above has locked both, which gives the two low bits and the 3
	// read next. The value 4 lies outside those bits and is refused, while 1 replaces the pair and
	// so releases one of the locks.
	EXPECT_EQ(sk->sk_userlocks & 3, SK_USERLOCK_SNDBUF | SK_USERLOCK_RCVBUF);
	EXPECT_EQ(get_int(SO_BUF_LOCK), 3);
	EXPECT_EQ(set_int(SO_BUF_LOCK, 4), -EINVAL);
	EXPECT_EQ(set_int(SO_BUF_LOCK, 1), 0);
	EXPECT_EQ(get_int(SO_BUF_LOCK), 1);
}

TEST_F(sockopt, privileged_values_need_their_capability)
{
	{
		// The unprivileged identity lasts until the end of this block; the reads and the forced
		// size after it need the test's own rights back.
		as_user u(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
		EXPECT_EQ(set_int(SO_PRIORITY, 7), -EPERM);
		EXPECT_EQ(set_int(SO_PRIORITY, 6), 0);
		EXPECT_EQ(set_int(SO_MARK, 5), -EPERM);
		EXPECT_EQ(set_int(SO_DEBUG, 1), -EACCES);
		EXPECT_EQ(set_int(SO_RCVBUFFORCE, 1 << 20), -EPERM);
		struct sock_txtime t = {0, 0};
		EXPECT_EQ(set(SO_TXTIME, &t, sizeof(t)), -EPERM) << "clock 0 is not the monotonic clock";
		t.clockid = 1;
		EXPECT_EQ(set(SO_TXTIME, &t, sizeof(t)), 0);
	}
	EXPECT_EQ(get_int(SO_PRIORITY), 6) << "refusals leave the value";
	EXPECT_EQ(get_int(SO_MARK), 0);
	EXPECT_EQ(set_int(SO_RCVBUFFORCE, 1 << 20), 0) << "past rmem_max with the capability";
	// The forced size is still doubled: 1048576 reads 2097152, far beyond the 360448 at which the
	// ordinary option stops.
	EXPECT_EQ(get_int(SO_RCVBUF), 2 << 20);
}

TEST_F(sockopt, a_short_value_is_refused_for_every_option_but_the_device_name)
{
	short two = 1;
	// The length is judged before the option number. SO_TYPE, which cannot be set, answers -EINVAL
	// to two bytes here but -ENOPROTOOPT below, where it gets a full int.
	for (int opt = 1; opt <= SO_OPTION_LAST; opt++)
		if (opt != SO_BINDTODEVICE)
			EXPECT_EQ(set(opt, &two, 2), -EINVAL) << opt;
	EXPECT_EQ(set(SO_BINDTODEVICE, "", 1), 0);
	for (int opt : {0, 78, SO_TYPE, SO_PEERCRED, SO_PEERSEC}) {
		int v = 0, len = 4;
		EXPECT_EQ(set_int(opt, 1), -ENOPROTOOPT) << opt;
		// SO_TYPE and SO_PEERCRED refuse a set but can be read, so the read is expected to fail
		// just for the other three numbers.
		if (opt == 0 || opt == 78 || opt == SO_PEERSEC)
			EXPECT_EQ(get(opt, &v, &len), -ENOPROTOOPT) << opt;
	}
}

TEST_F(sockopt, timeouts_round_up_to_ticks_and_a_negative_one_is_logged)
{
	KlogCapture log;
	struct {
		s32 sec, usec;
		int err;
		long ticks;
	} cases[] = {
		{0, 1, 0, 1},
		{1, 999999, 0, 200},
		{0, 0, 0, MAX_SCHEDULE_TIMEOUT},
		{21474835, 0, 0, MAX_SCHEDULE_TIMEOUT},
		{21474834, 0, 0, 2147483400},
		{-1, 0, 0, 0},
		{0, 1000000, -EDOM, 0},
	};
	// The expected ticks are those of 100 a second. One microsecond rounds up to 1 tick, and
	// 1.999999 s is 100 ticks plus 99.9999 rounded up to 100, so 200. Zero means no limit.
	// 21474834 s still converts, to 2147483400 ticks, and one second more already counts as the
	// longest wait.
	for (auto &c : cases) {
		// 77 is put back for each case so that a refused value must leave it, and an accepted one
		// cannot pass on what the case before it stored.
		sk->sk_rcvtimeo = 77;
		struct sock_timeval_old tv = {c.sec, c.usec};
		EXPECT_EQ(set(SO_RCVTIMEO_OLD, &tv, sizeof(tv)), c.err) << c.sec << "." << c.usec;
		EXPECT_EQ(sk->sk_rcvtimeo, c.err ? 77 : c.ticks) << c.sec << "." << c.usec;
	}
	EXPECT_TRUE(log.contains("tries to set negative timeout")) << log.joined();
	struct sock_timeval_old tv = {1, 0};
	EXPECT_EQ(set(SO_RCVTIMEO_OLD, &tv, 7), -EINVAL);

	struct sock_timeval_new nt = {2, 500000};
	EXPECT_EQ(set(SO_SNDTIMEO_NEW, &nt, 8), -EINVAL) << "the new form is 16 bytes";
	EXPECT_EQ(set(SO_SNDTIMEO_NEW, &nt, sizeof(nt)), 0);
	// Two and a half seconds are 250 ticks exactly, so nothing is rounded and the value reads back
	// as 2 s and 500000 us.
	EXPECT_EQ(sk->sk_sndtimeo, 250);
	struct sock_timeval_new back = {};
	int len = sizeof(back);
	EXPECT_EQ(get(SO_SNDTIMEO_NEW, &back, &len), 0);
	EXPECT_EQ(len, 16);
	EXPECT_EQ(back.tv_sec, 2);
	EXPECT_EQ(back.tv_usec, 500000);
	// The nines make sure the zeros checked below were written by the getter and were not there
	// before.
	struct sock_timeval_old old = {9, 9};
	len = sizeof(old);
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
	EXPECT_EQ(get(SO_RCVTIMEO_OLD, &old, &len), 0);
	EXPECT_EQ(len, 8);
	EXPECT_EQ(old.tv_sec, 0) << "no timeout reads as zero";
	EXPECT_EQ(old.tv_usec, 0);
}

TEST_F(sockopt, the_negative_timeout_line_is_printed_at_most_ten_times)
{
	KlogCapture log;
	struct sock_timeval_old tv = {-1, 0};
	// Limiting the log must not limit the option: all 30 calls succeed and store a zero timeout.
	// The count has just an upper bound, because the timeouts test logs the same line and may have
	// used part of the allowance.
	for (int i = 0; i < 30; i++) {
		EXPECT_EQ(set(SO_RCVTIMEO_OLD, &tv, sizeof(tv)), 0);
		EXPECT_EQ(sk->sk_rcvtimeo, 0);
	}
	int n = 0;
	for (auto &t : log.texts())
		n += t.find("tries to set negative timeout") != std::string::npos;
	EXPECT_LE(n, 10);
}

TEST_F(sockopt, linger_reads_back_in_seconds)
{
	struct {
		struct linger set;
		struct linger reads;
	} cases[] = {{{1, 5}, {1, 5}}, {{1, -1}, {1, 21474836}}, {{0, 9}, {0, 21474836}}};
	// The order of the cases matters. A linger of -1 is taken as a huge unsigned number and
	// becomes the longest wait, which reads 21474836 s. Switching linger off with 9 does not store
	// the 9, so the third case still reads the time left by the second.
	for (auto &c : cases) {
		EXPECT_EQ(set(SO_LINGER, &c.set, sizeof(c.set)), 0);
		struct linger l = {};
		int len = sizeof(l);
		EXPECT_EQ(get(SO_LINGER, &l, &len), 0);
		EXPECT_EQ(len, 8);
		EXPECT_EQ(l.l_onoff, c.reads.l_onoff) << c.set.l_linger;
		EXPECT_EQ(l.l_linger, c.reads.l_linger) << c.set.l_linger;
	}
	struct linger l = {1, 1};
	EXPECT_EQ(set(SO_LINGER, &l, 4), -EINVAL);
	// From the largest number of seconds the wait can hold in ticks, it is the longest wait.
	const int top = (int)(MAX_SCHEDULE_TIMEOUT / HZ);
	// At 100 ticks a second top is 21474836. One second less is stored as the plain product,
	// 2147483500 ticks, while top itself is stored as MAX_SCHEDULE_TIMEOUT and not as 2147483600.
	l = {1, top - 1};
	EXPECT_EQ(set(SO_LINGER, &l, sizeof(l)), 0);
	EXPECT_EQ(sk->sk_lingertime, (long)(top - 1) * HZ);
	l = {1, top};
	EXPECT_EQ(set(SO_LINGER, &l, sizeof(l)), 0);
	EXPECT_EQ(sk->sk_lingertime, MAX_SCHEDULE_TIMEOUT);
}

TEST_F(sockopt, peer_name_cookie_and_credentials_copy_what_fits)
{
	char name[128] = {};
	int len = 128;
	EXPECT_EQ(get(SO_PEERNAME, name, &len), -EINVAL) << "more room than the name";
	len = 16;
	EXPECT_EQ(get(SO_PEERNAME, name, &len), 0);
	// The family is put together low byte first, so the test expects a little-endian machine.
	EXPECT_EQ(name[0] | name[1] << 8, AF_INET | 0) << "family first";
	EXPECT_EQ(name[2], 0x1f);

	u64 cookie = 0, again = 0;
	len = 4;
	EXPECT_EQ(get(SO_COOKIE, &cookie, &len), -EINVAL);
	// The length is both input and output, so it is set again before a call whose room matters.
	len = 8;
	EXPECT_EQ(get(SO_COOKIE, &cookie, &len), 0);
	len = 8;
	EXPECT_EQ(get(SO_COOKIE, &again, &len), 0);
	EXPECT_NE(cookie, 0u);
	EXPECT_EQ(cookie, again);
	len = 4;
	EXPECT_EQ(get(SO_NETNS_COOKIE, &cookie, &len), -EINVAL);

	// No peer yet: no credentials, and ids of -1.
	struct ucred cred = {};
	// The record is three 32-bit fields, 12 bytes, so 40 is cut to 12. A length of 6 is no error
	// either: the copy stops in the middle of the second field and 6 is reported.
	len = 40;
	EXPECT_EQ(get(SO_PEERCRED, &cred, &len), 0);
	EXPECT_EQ(len, 12) << "at most the record, and the length copied";
	EXPECT_EQ(cred.uid, (u32)-1);
	len = 6;
	EXPECT_EQ(get(SO_PEERCRED, &cred, &len), 0);
	EXPECT_EQ(len, 6);
	len = 64;
	u32 groups[16];
	EXPECT_EQ(get(SO_PEERGROUPS, groups, &len), -ENODATA);

	// With credentials of two groups, a short buffer learns the length needed.
	struct cred *c = prepare_creds();
	struct group_info *gi = groups_alloc(2);
	gi->gid[0] = make_kgid(&init_user_ns, 10);
	gi->gid[1] = make_kgid(&init_user_ns, 20);
	set_groups(c, gi);
	// set_groups has its own hold on the group list, so the one from groups_alloc is dropped here.
	// The reference from prepare_creds is not dropped but left to the sock through sk_peer_cred.
	put_group_info(gi);
	sk->sk_peer_cred = c;
	len = 4;
	EXPECT_EQ(get(SO_PEERGROUPS, groups, &len), -ERANGE);
	// Two ids of 4 bytes need 8. The failed call has written that into len, and the next call uses
	// it unchanged.
	EXPECT_EQ(len, 8);
	EXPECT_EQ(get(SO_PEERGROUPS, groups, &len), 0);
	EXPECT_EQ(groups[0], 10u);
	EXPECT_EQ(groups[1], 20u);
}

TEST_F(sockopt, a_refused_timestamping_request_changes_nothing)
{
	struct {
		int flags, err;
	} cases[] = {
		{0x1000, -EINVAL},  // statistics without timestamps only
		{0x1800, 0},
		{0x20000, -EINVAL}, // beyond the known flags
		{0x10000, -EINVAL}, // TCP's key without an id
		{0x8000, -EOPNOTSUPP}, // a hardware clock without a device
	};
	for (auto &c : cases) {
		// The old flags are set again for each case. A refusal must leave 0x11, and the accepted
		// request replaces them, giving 0x1800 and not 0x1811.
		sk->sk_tsflags = 0x11;
		EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, c.flags), c.err) << std::hex << c.flags;
		EXPECT_EQ(sk->sk_tsflags, c.err ? 0x11u : (u32)c.flags) << std::hex << c.flags;
	}
	struct so_timestamping req = {SOF_TIMESTAMPING_RX_SOFTWARE, 0};
	EXPECT_EQ(set(SO_TIMESTAMPING_NEW, &req, sizeof(req)), 0);
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE));
	struct so_timestamping back = {};
	int len = sizeof(back);
	EXPECT_EQ(get(SO_TIMESTAMPING_NEW, &back, &len), 0);
	EXPECT_EQ(back.flags, SOF_TIMESTAMPING_RX_SOFTWARE);
	EXPECT_EQ(get(SO_TIMESTAMPING_OLD, &back, &len), 0);
	EXPECT_EQ(set_int(SO_TIMESTAMPING_OLD, 0), 0);
	EXPECT_FALSE(sock_flag(sk, SK_FLAG_TIMESTAMPING_RX_SOFTWARE));

	// One request is seen through several options: the option that matches the form asked for
	// reads 1, and the old nanosecond and microsecond forms read 0.
	EXPECT_EQ(set_int(SO_TIMESTAMPNS_NEW, 1), 0);
	EXPECT_EQ(get_int(SO_TIMESTAMPNS_NEW), 1);
	EXPECT_EQ(get_int(SO_TIMESTAMPNS_OLD), 0);
	EXPECT_EQ(get_int(SO_TIMESTAMP_OLD), 0);
}

TEST_F(sockopt, device_binding_by_name_and_index)
{
	// Written straight into the field, the index needs no device behind it; it just has to be
	// non-zero for the unbinding to show.
	sk->skc_bound_dev_if = 3;
	EXPECT_EQ(set(SO_BINDTODEVICE, "", 1), 0) << "an empty name unbinds";
	EXPECT_EQ(sk->skc_bound_dev_if, 0);
	char devname[16] = {};
	int len = sizeof(devname);
	EXPECT_EQ(get(SO_BINDTODEVICE, devname, &len), 0);
	EXPECT_EQ(len, 0) << "not bound";

	sk->skc_bound_dev_if = 3;
	EXPECT_EQ(set(SO_BINDTODEVICE, nullptr, 0), 0) << "no name at all unbinds too";
	EXPECT_EQ(sk->skc_bound_dev_if, 0);

	const char *twenty = "abcdefghijklmnopqrst";
	// Twenty characters do not fit a 16-byte device name, yet the answer is that of an unknown
	// device and not a length error. The length that is -1 as an int is refused as invalid.
	EXPECT_EQ(set(SO_BINDTODEVICE, twenty, 20), -ENODEV);
	EXPECT_EQ(set(SO_BINDTODEVICE, twenty, (unsigned int)-1), -EINVAL);

	EXPECT_EQ(set_int(SO_BINDTOIFINDEX, -1), -EINVAL);
	EXPECT_EQ(set_int(SO_BINDTOIFINDEX, 7), 0) << "the index is not looked up";
	EXPECT_EQ(get_int(SO_BINDTOIFINDEX), 7);

	// Reading the bound device's name takes room for a whole name.
	ASSERT_TRUE(init_net.loopback);
	EXPECT_EQ(set_int(SO_BINDTOIFINDEX, init_net.loopback->ifindex), 0);
	// 15 bytes would hold "lo" easily, but the room is checked against the longest name and not
	// the actual one. On success the length is that of the name with its NUL, 3.
	len = sizeof(devname) - 1;
	EXPECT_EQ(get(SO_BINDTODEVICE, devname, &len), -EINVAL);
	len = sizeof(devname);
	EXPECT_EQ(get(SO_BINDTODEVICE, devname, &len), 0);
	EXPECT_STREQ(devname, "lo");
	EXPECT_EQ(len, 3);
	// This identity lasts to the end of the test, so it comes after the steps that need privilege.
	// The sock is bound to the loopback device by now, which makes index 8 a change of binding.
	as_user u(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
	EXPECT_EQ(set_int(SO_BINDTOIFINDEX, 8), -EPERM) << "changing a binding needs CAP_NET_RAW";
}

TEST_F(sockopt, family_and_value_checks_of_single_options)
{
	EXPECT_EQ(set_int(SO_REUSEPORT, 1), -EOPNOTSUPP) << "not an internet sock";
	EXPECT_EQ(set_int(SO_REUSEPORT, 0), 0);
	EXPECT_EQ(set_int(SO_ZEROCOPY, 2), -EOPNOTSUPP) << "only internet and RDS socks";
	// From here on the sock passes for an internet datagram sock. The same SO_ZEROCOPY value of 2
	// now fails with -EINVAL instead of -EOPNOTSUPP, so the family is checked before the value.
	sk->skc_family = AF_INET;
	sk->sk_type = SOCK_DGRAM;
	sk->sk_protocol = 17;
	EXPECT_EQ(set_int(SO_ZEROCOPY, 2), -EINVAL);
	EXPECT_EQ(set_int(SO_ZEROCOPY, 1), 0);
	EXPECT_EQ(get_int(SO_ZEROCOPY), 1);
	EXPECT_EQ(set_int(SO_REUSEPORT, 1), 0);
	EXPECT_EQ(get_int(SO_REUSEPORT), 1);

	EXPECT_EQ(set_int(SO_TXREHASH, 2), -EINVAL);
	for (u8 ns_setting : {1, 0}) {
		sock_net(sk)->core_settings.txrehash = ns_setting;
		EXPECT_EQ(set_int(SO_TXREHASH, -1), 0);
		EXPECT_EQ(get_int(SO_TXREHASH), ns_setting) << "the namespace's setting";
	}
	EXPECT_EQ(set_int(SO_TXREHASH, -2), -EINVAL);
	// The namespace's setting is 1 again before 0 is set, so the 0 read back can come from the
	// sock alone.
	sock_net(sk)->core_settings.txrehash = 1;
	EXPECT_EQ(set_int(SO_TXREHASH, 0), 0);
	EXPECT_EQ(get_int(SO_TXREHASH), 0) << "0 is a value of its own, not the namespace's";
	EXPECT_EQ(set_int(SO_BUSY_POLL, -1), -EINVAL);
	EXPECT_EQ(set_int(SO_BUSY_POLL, 0), 0);
	EXPECT_EQ(get_int(SO_BUSY_POLL), 0);
	EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 70000), -EINVAL);
	EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 65536), -EINVAL);
	EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 65535), 0);
	EXPECT_EQ(sk->sk_busy_poll_budget, 65535) << "not readable: the field itself";
	// Set while privileged, 8 is the budget that the unprivileged calls below are measured
	// against: 8 again passes and 9 does not.
	EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 8), 0);
	{
		// Without the capability the budget may stay, or shrink, but not grow.
		as_user u(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
		EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 8), 0);
		EXPECT_EQ(set_int(SO_BUSY_POLL_BUDGET, 9), -EPERM);
	}
	// A low-water mark of 0 is stored as 1, and a negative one as the largest int.
	EXPECT_EQ(set_int(SO_RCVLOWAT, 0), 0);
	EXPECT_EQ(get_int(SO_RCVLOWAT), 1);
	EXPECT_EQ(set_int(SO_RCVLOWAT, -5), 0);
	EXPECT_EQ(get_int(SO_RCVLOWAT), 0x7FFFFFFF);
	EXPECT_EQ(set_int(SO_PEEK_OFF, 3), -EOPNOTSUPP) << "the family has no peek offset";
	EXPECT_EQ(set_int(SO_DETACH_FILTER, 0), -ENOENT);
	// The filter lock works one way: once it is on, even this privileged caller cannot take it
	// off.
	EXPECT_EQ(set_int(SO_LOCK_FILTER, 1), 0);
	EXPECT_EQ(set_int(SO_LOCK_FILTER, 0), -EPERM);

	sk->sk_err = 0;
	sk->sk_err_soft = 0;
	// With sk_err at zero the pending soft error is what SO_ERROR reports. It comes back as a
	// positive number, and reading it clears it.
	sk->sk_err_soft = 113;
	EXPECT_EQ(get_int(SO_ERROR), 113);
	EXPECT_EQ(get_int(SO_ERROR), 0) << "taken once";
	EXPECT_EQ(get_int(SO_TYPE), SOCK_DGRAM);
	int v = 77, zero = 0;
	EXPECT_EQ(get(SO_TYPE, &v, &zero), 0) << "a length of 0 is a read of nothing";
	EXPECT_EQ(zero, 0);
	EXPECT_EQ(v, 77);
	// Device ids below 2 are no receive queue's.
	for (unsigned int id : {1u, 2u}) {
		sk->sk_napi_id = id;
		EXPECT_EQ(get_int(SO_INCOMING_NAPI_ID), id < 2 ? 0 : (int)id);
	}
	EXPECT_EQ(get_int(SO_SNDLOWAT), 1);
	EXPECT_EQ(get_int(SO_BPF_EXTENSIONS), 64);
	EXPECT_EQ(set_int(SO_PASSCRED, 1), 0);
	// This flag is kept in the socket and not in the sock, so the option needs the socket that
	// SetUp attached.
	EXPECT_TRUE(test_bit(SOCK_PASSCRED, &s.sock.flags));
	EXPECT_EQ(get_int(SO_PASSCRED), 1);
}
