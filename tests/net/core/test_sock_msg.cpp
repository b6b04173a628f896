// Control data of sends and receives: control messages written with their
// truncation rule, the socket-level send control messages, receive stamps
// and the stamp ioctls, the in-kernel message calls and received sockets.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfiles.h"
#include "support/kpipe.h"
#include "support/ksockfamily.h"
#include "net/core/skb_env.h"
#include <net/sock.h>
#include <net/scm.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/file.h>
#include <zelvo/socket.h>
#include <zelvo/skbuff.h>
#include <zelvo/timekeeping.h>
#include <zelvo/unaligned.h>
#include <uapi/socket_numbers.h>

namespace {

// The fixture registers its stub family under this number and creates its sockets by it, so it has
// to stay below AF_MAX and clear of any family already registered.
constexpr int FAM = AF_MAX - 6;

/* A control message as user space reads it. */
struct cmsg_seen {
	// The length counts the 12 header bytes as well as the payload, while data holds the payload
	// alone: a 4-byte mark has len 16 and four bytes in data.
	u32 len;
	int level, type;
	std::vector<u8> data;
};

/* Parses a control buffer written in the target's byte order. */
std::vector<cmsg_seen> parse(const u8 *buf, size_t used)
{
	std::vector<cmsg_seen> out;
	size_t off = 0;
	while (used - off >= 12) {
		cmsg_seen c;
		// The header is three big-endian 32-bit words: length, level, type. They are read
		// byte-wise because a plain vector or array promises no alignment and the host may use
		// another byte order.
		c.len = get_unaligned_be32(buf + off);
		c.level = (int)get_unaligned_be32(buf + off + 4);
		c.type = (int)get_unaligned_be32(buf + off + 8);
		// A length shorter than the header or past the written part ends the parse. The caller
		// then gets fewer messages, which the tests notice through their checks on the count.
		if (c.len < 12 || c.len > used - off)
			break;
		c.data.assign(buf + off + 12, buf + off + c.len);
		out.push_back(c);
		off += CMSG_ALIGN(c.len);
	}
	return out;
}

// Offsets count from the start of the payload, not from the header. The results are signed so that
// a time before the epoch reads back as a negative number of seconds.
s64 be64_at(const std::vector<u8> &d, size_t off) { return (s64)get_unaligned_be64(d.data() + off); }
s32 be32_at(const std::vector<u8> &d, size_t off) { return (s32)get_unaligned_be32(d.data() + off); }

/* A kernel control buffer of n bytes on a receive message. */
struct control {
	std::vector<u8> buf;
	struct msghdr msg = {};
	// The 0xEE fill lets a test tell untouched bytes from written ones. The vector keeps one byte
	// even for n = 0, and the message then gets a null pointer and length 0, which stands for a
	// receive without a control buffer.
	explicit control(size_t n) : buf(n ? n : 1, 0xEE)
	{
		msg.msg_control = n ? buf.data() : nullptr;
		msg.msg_controllen = (unsigned int)n;
	}
	// Writing a message lowers msg_controllen by the space it took, so the used part is the
	// difference. In a 64-byte buffer, a message with an 8-byte payload takes 20 bytes, leaves 44
	// and gives 20 here.
	size_t used() const { return buf.size() - msg.msg_controllen; }
	// With a null control pointer the placeholder byte would count as used, so the length is
	// forced to 0 and the result is empty.
	std::vector<cmsg_seen> seen() const { return parse(buf.data(), msg.msg_control ? used() : 0); }
};

/* Builds a send's control buffer from messages {level, type, payload}, lengths overridable. */
struct send_control {
	std::vector<u8> buf;
	// A negative len writes the true length, 12 plus the payload. An override changes only the
	// header field and not the space reserved, so a 4-byte payload with len 17 claims one byte
	// more than its 16-byte buffer has.
	void add(int level, int type, const std::vector<u8> &payload, int len = -1)
	{
		size_t at = buf.size();
		u32 l = len < 0 ? (u32)(12 + payload.size()) : (u32)len;
		// The buffer grows before any address in it is taken, because resizing may move it. The
		// reserved space is rounded up so that the next message starts aligned.
		buf.resize(at + CMSG_ALIGN(12 + payload.size()));
		put_unaligned_be32(l, &buf[at]);
		put_unaligned_be32((u32)level, &buf[at + 4]);
		put_unaligned_be32((u32)type, &buf[at + 8]);
		memcpy(&buf[at + 12], payload.data(), payload.size());
	}
	// The header points into buf and does not own it. Call this after the last add, since a later
	// one may move the bytes, and keep this object alive while the header is in use.
	struct msghdr msg()
	{
		struct msghdr m = {};
		m.msg_control = buf.data();
		m.msg_controllen = (unsigned int)buf.size();
		return m;
	}
};

std::vector<u8> be32v(u32 v)
{
	std::vector<u8> d(4);
	put_unaligned_be32(v, d.data());
	return d;
}

// Each test gets a freshly registered family and one datagram socket of it. Tests shape behaviour
// by setting flags and fields on sk, or by replacing handlers in fam->ops, and call the socket
// layer directly. Nothing carries over, as both objects are rebuilt for the next test.
struct sock_msg : pipe_files_test {
	ksock_family *fam = nullptr;
	struct socket *sock = nullptr;
	struct sock *sk = nullptr;

	static void SetUpTestSuite()
	{
		pipe_files_test::SetUpTestSuite();
		ksockfs_boot();
	}
	void SetUp() override
	{
		pipe_files_test::SetUp();
		// The family must be registered before the socket is created, because creation looks it up
		// by number.
		fam = new ksock_family(FAM);
		ASSERT_EQ(fam->reg(), 0);
		ASSERT_EQ(sock_create_kern(&init_net, FAM, SOCK_DGRAM, 0, &sock), 0);
		sk = sock->sk;
	}
	void TearDown() override
	{
		// Undoes SetUp in reverse: the socket goes while its family and the handlers in it still
		// exist, and the base fixture comes last.
		sock_release(sock);
		delete fam;
		pipe_files_test::TearDown();
	}
	// Makes a 10-byte packet carrying the given receive stamp in nanoseconds, where 0 means it was
	// never stamped. The caller owns the buffer and frees it; reading its control data does not
	// consume it.
	struct sk_buff *packet(s64 tstamp)
	{
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb_put(skb, 10);
		skb->tstamp = tstamp;
		return skb;
	}
};

} // namespace

TEST(put_cmsg, writes_what_fits_and_marks_the_cut)
{
	u8 data[16];
	for (int i = 0; i < 16; i++)
		data[i] = (u8)i;
	// Each row gives the buffer size and payload length, then the expected length field, payload
	// bytes written, space left and truncation flag. With room 20 and payload 16, the header takes
	// 12, 8 bytes fit and the length says 20. With room 40 and payload 5, the message is 17 long
	// but takes 20, leaving 20; with room 18 the same message leaves 0.
	struct {
		size_t room;
		int len;
		u32 header_len;
		size_t data_bytes, left;
		bool cut;
	} cases[] = {
		{20, 16, 20, 8, 0, true},  // the header says the cut length
		{28, 16, 28, 16, 0, false}, // exactly the message
		{27, 16, 27, 15, 0, true},  // one byte short of it
		{12, 4, 12, 0, 0, true},    // exactly a header: the header alone
		{40, 16, 28, 16, 12, false},
		{40, 5, 17, 5, 20, false}, // the next message starts 4-aligned
		{18, 5, 17, 5, 0, false},  // alignment never runs past the buffer
		{11, 4, 0, 0, 11, true},   // no room for a header: nothing written
		{0, 4, 0, 0, 0, true},     // no buffer at all
	};
	for (auto &c : cases) {
		control ctl(c.room);
		// A cut message is not an error: the call still returns 0, and MSG_CTRUNC is the only sign
		// of the loss.
		EXPECT_EQ(put_cmsg(&ctl.msg, SOL_SOCKET, SO_MARK, c.len, data), 0);
		EXPECT_EQ((ctl.msg.msg_flags & MSG_CTRUNC) != 0, c.cut) << c.room << "/" << c.len;
		EXPECT_EQ(ctl.msg.msg_controllen, c.left) << c.room << "/" << c.len;
		// Without room for a header nothing was written, and the buffer is too short to read a
		// header from.
		if (!c.header_len)
			continue;
		EXPECT_EQ(get_unaligned_be32(ctl.buf.data()), c.header_len);
		EXPECT_EQ(get_unaligned_be32(ctl.buf.data() + 8), (u32)SO_MARK);
		EXPECT_EQ(memcmp(ctl.buf.data() + 12, data, c.data_bytes), 0);
		// The byte after the data must still hold the fill, so alignment padding is left unwritten
		// too. When the data ends at the end of the buffer, as with 12 + 16 in 28, there is no
		// such byte to look at.
		if (12 + c.data_bytes < c.room)
			EXPECT_EQ(ctl.buf[12 + c.data_bytes], 0xEE) << "nothing past the data";
	}
}

TEST_F(sock_msg, put_cmsg_to_user_memory_faults_on_a_kernel_address)
{
	struct msghdr msg = {};
	u32 v = 7;
	msg.msg_control_user = user(0);
	msg.msg_control_is_user = true;
	msg.msg_controllen = 16;
	ASSERT_EQ(put_cmsg(&msg, SOL_SOCKET, SO_MARK, 4, &v), 0);
	auto seen = parse((const u8 *)get_user_bytes(0, 16).data(), 16);
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].len, 16u);
	EXPECT_EQ(msg.msg_controllen, 0u);

	u8 kbuf[16];
	// The pointer is still marked as user memory but now holds a kernel stack address, so the copy
	// itself has to fail.
	msg.msg_control_user = (void __user *)kbuf;
	// The first message used up all 16 bytes. Without a fresh length there would be no room for a
	// header and the copy would not be tried.
	msg.msg_controllen = 16;
	EXPECT_EQ(put_cmsg(&msg, SOL_SOCKET, SO_MARK, 4, &v), -EFAULT);
}

TEST_F(sock_msg, send_control_messages_are_checked_before_anything_is_set)
{
	// With the transmit-time option on, the SCM_TXTIME row below can fail only for its length. The
	// missing option is checked separately further down.
	sock_set_flag(sk, SK_FLAG_TXTIME);
	std::vector<u8> txtime(8);
	put_unaligned_be64(123456789ULL, txtime.data());
	struct {
		const char *what;
		std::function<void(send_control &)> build;
		int err;
	} cases[] = {
		{"header of length 11", [](send_control &s) { s.add(SOL_SOCKET, SO_MARK, be32v(1), 11); }, -EINVAL},
		{"length past the buffer", [](send_control &s) { s.add(SOL_SOCKET, SO_MARK, be32v(1), 17); }, -EINVAL},
		{"SO_MARK of length 20", [](send_control &s) { s.add(SOL_SOCKET, SO_MARK, std::vector<u8>(8)); }, -EINVAL},
		{"timestamping bit outside the transmit ones",
		 [](send_control &s) { s.add(SOL_SOCKET, SO_TIMESTAMPING_OLD, be32v(0x4)); }, -EINVAL},
		{"timestamping of length 20",
		 [](send_control &s) { s.add(SOL_SOCKET, SO_TIMESTAMPING_NEW, std::vector<u8>(8)); }, -EINVAL},
		{"SCM_TXTIME of length 16", [](send_control &s) { s.add(SOL_SOCKET, SCM_TXTIME, be32v(1)); }, -EINVAL},
		{"unknown type", [](send_control &s) { s.add(SOL_SOCKET, 99, be32v(1)); }, -EINVAL},
		{"error after a good one",
		 [](send_control &s) {
			 // A valid first message does not rescue the call: the unknown type behind it still
			 // makes the whole send fail.
			 s.add(SOL_SOCKET, SO_MARK, be32v(9));
			 s.add(SOL_SOCKET, 99, {});
		 },
		 -EINVAL},
		{"other levels skipped, passed files left to the family",
		 [](send_control &s) {
			 // The 5-byte payload makes this message 17 bytes long, so the next starts at 20.
			 // Skipping a foreign level has to round up in the same way, or the following headers
			 // would be misread.
			 s.add(41, 99, std::vector<u8>(5));
			 s.add(SOL_SOCKET, SCM_RIGHTS, be32v(3));
			 s.add(SOL_SOCKET, SCM_CREDENTIALS, std::vector<u8>(12));
		 },
		 0},
	};
	for (auto &c : cases) {
		send_control s;
		c.build(s);
		struct msghdr m = s.msg();
		struct sock_tx_params p = {};
		EXPECT_EQ(sock_cmsg_send(sk, &m, &p), c.err) << c.what;
	}

	// An 11-byte buffer holds no message and is ignored.
	send_control s;
	// Type 99 would give -EINVAL if it were read, so a result of 0 shows that the short buffer was
	// not parsed at all.
	s.add(SOL_SOCKET, 99, {}, 11);
	struct msghdr m = s.msg();
	m.msg_controllen = 11;
	struct sock_tx_params p = {};
	EXPECT_EQ(sock_cmsg_send(sk, &m, &p), 0);

	// Good values land; only the transmit request bits change.
	send_control good;
	good.add(SOL_SOCKET, SO_MARK, be32v(0xabc));
	good.add(SOL_SOCKET, SO_TIMESTAMPING_NEW, be32v(SK_TS_TX_SOFTWARE | SK_TS_TX_ACK));
	good.add(SOL_SOCKET, SCM_TXTIME, txtime);
	m = good.msg();
	p = {};
	// The starting flags mix a transmit request with an option. The message replaces the request,
	// so the hardware bit goes and the software and ACK bits come, while SK_TS_OPT_ID stays.
	p.tsflags = SK_TS_TX_HARDWARE | SK_TS_OPT_ID;
	ASSERT_EQ(sock_cmsg_send(sk, &m, &p), 0);
	EXPECT_EQ(p.mark, 0xabcu);
	EXPECT_EQ(p.tsflags, (u32)(SK_TS_TX_SOFTWARE | SK_TS_TX_ACK | SK_TS_OPT_ID));
	EXPECT_EQ(p.transmit_time, 123456789ULL);

	// Without the transmit-time option, or without the capability for marks.
	sock_reset_flag(sk, SK_FLAG_TXTIME);
	send_control tx;
	tx.add(SOL_SOCKET, SCM_TXTIME, txtime);
	m = tx.msg();
	EXPECT_EQ(sock_cmsg_send(sk, &m, &p), -EINVAL);
	send_control mark;
	mark.add(SOL_SOCKET, SO_MARK, be32v(1));
	m = mark.msg();
	p = {};
	{
		// Each identity object lives only inside its block. The same message is refused without
		// capabilities and accepted with CAP_NET_ADMIN alone, although the user id is the same.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(sock_cmsg_send(sk, &m, &p), -EPERM);
	}
	{
		as_user admin(1000, 1000, cap(CAP_NET_ADMIN));
		EXPECT_EQ(sock_cmsg_send(sk, &m, &p), 0);
	}
	EXPECT_EQ(p.mark, 1u);
}

TEST_F(sock_msg, receive_stamps_take_the_form_the_sock_asked_for)
{
	// Splits into 1700000000 seconds and 123456789 nanoseconds. The microsecond forms divide the
	// remainder by 1000 and drop the rest, giving 123456.
	s64 t = 1700000000LL * 1000000000LL + 123456789;
	struct {
		bool nano, is_new;
		int type;
		size_t len;
		s64 sec, frac;
	} cases[] = {
		{false, false, SO_TIMESTAMP_OLD, 8, 1700000000, 123456},
		{true, false, SO_TIMESTAMPNS_OLD, 8, 1700000000, 123456789},
		{false, true, SO_TIMESTAMP_NEW, 16, 1700000000, 123456},
		{true, true, SO_TIMESTAMPNS_NEW, 16, 1700000000, 123456789},
	};
	for (auto &c : cases) {
		// All rows share one sock, so the two form flags are written either way each time;
		// otherwise a flag from an earlier row would change the form of a later one.
		sock_set_flag(sk, SK_FLAG_RCVTSTAMP);
		sock_valbool_flag(sk, SK_FLAG_RCVTSTAMPNS, c.nano);
		sock_valbool_flag(sk, SK_FLAG_TSTAMP_NEW, c.is_new);
		struct sk_buff *skb = packet(t);
		control ctl(64);
		sock_recv_cmsgs_gate(&ctl.msg, sk, skb);
		auto seen = ctl.seen();
		ASSERT_EQ(seen.size(), 1u) << c.type;
		EXPECT_EQ(seen[0].type, c.type);
		ASSERT_EQ(seen[0].data.size(), c.len);
		// The new forms carry two 64-bit values and the old ones two 32-bit values, so the second
		// value sits at offset 8 or 4.
		if (c.len == 16) {
			EXPECT_EQ(be64_at(seen[0].data, 0), c.sec);
			EXPECT_EQ(be64_at(seen[0].data, 8), c.frac);
		} else {
			EXPECT_EQ(be32_at(seen[0].data, 0), c.sec);
			EXPECT_EQ(be32_at(seen[0].data, 4), c.frac);
		}
		kfree_skb(skb);
	}

	// Nanoseconds before the epoch round toward minus infinity.
	sock_reset_flag(sk, SK_FLAG_RCVTSTAMPNS);
	// Minus one nanosecond is second -1 plus 999999999 ns, which is 999999 in microseconds. The
	// last row above left the new form switched on, hence the 64-bit reads.
	struct sk_buff *skb = packet(-1);
	control ctl(64);
	sock_recv_cmsgs_gate(&ctl.msg, sk, skb);
	auto seen = ctl.seen();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(be64_at(seen[0].data, 0), -1);
	EXPECT_EQ(be64_at(seen[0].data, 8), 999999);
	kfree_skb(skb);
}

TEST_F(sock_msg, a_packet_queued_before_stamps_were_asked_reports_its_read_time)
{
	struct sk_buff *skb = packet(0);
	// Moves the clock on after the packet was made, so that the time of reading differs from the
	// time of queueing.
	ktest_clock_advance_ns(5000);
	sock_enable_timestamps(sk);
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_TIMESTAMP));
	s64 now = (s64)ktime_get_real();
	control ctl(64);
	sock_recv_cmsgs_gate(&ctl.msg, sk, skb);
	auto seen = ctl.seen();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].type, SO_TIMESTAMPNS_OLD);
	EXPECT_EQ((s64)be32_at(seen[0].data, 0) * 1000000000LL + be32_at(seen[0].data, 4), now);
	// The read writes the time it chose back into the packet, which had no stamp before.
	EXPECT_EQ(skb->tstamp, now);
	kfree_skb(skb);
}

TEST_F(sock_msg, the_stamp_ioctl_answers_from_the_last_read)
{
	// Runs the ioctl and decodes its answer from user memory. timeval selects microseconds over
	// nanoseconds, and time32 selects two 32-bit values over two 64-bit ones; 16 bytes cover both.
	// After an error the two outputs mean nothing.
	auto ioctl_stamp = [&](bool timeval, bool time32, s64 *sec, s64 *frac) {
		int err = sock_gettstamp(sock, user(0), timeval, time32);
		auto b = get_user_bytes(0, 16);
		std::vector<u8> d(b.begin(), b.end());
		*sec = time32 ? be32_at(d, 0) : be64_at(d, 0);
		*frac = time32 ? be32_at(d, 4) : be64_at(d, 8);
		return err;
	};
	s64 sec, frac;
	// This failing call matters for the steps below: it switches stamping on, and so the next read
	// keeps the packet's own stamp for the ioctl.
	EXPECT_EQ(ioctl_stamp(false, false, &sec, &frac), -ENOENT) << "nothing read yet";
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_TIMESTAMP)) << "asking turns stamping on";

	s64 t = 1600000000LL * 1000000000LL + 987654321;
	struct sk_buff *skb = packet(t);
	// With no buffer, any attempt to write a control message would raise MSG_CTRUNC, so flags of 0
	// prove that none was tried.
	control none(0);
	sock_recv_cmsgs_gate(&none.msg, sk, skb);
	kfree_skb(skb);
	EXPECT_EQ(none.msg.msg_flags, 0u) << "no control message without asking";
	EXPECT_EQ(ioctl_stamp(false, false, &sec, &frac), 0);
	EXPECT_EQ(sec, 1600000000);
	EXPECT_EQ(frac, 987654321);
	// Asking again gives the same stored stamp in another form: 987654321 ns become 987654
	// microseconds.
	EXPECT_EQ(ioctl_stamp(true, true, &sec, &frac), 0);
	EXPECT_EQ(sec, 1600000000);
	EXPECT_EQ(frac, 987654);
}

TEST_F(sock_msg, without_stamps_asked_the_first_ioctl_after_a_read_gives_the_current_time)
{
	struct sk_buff *skb = packet(1234);
	control none(0);
	sock_recv_cmsgs_gate(&none.msg, sk, skb);
	kfree_skb(skb);
	// Three states are told apart: never read, which the ioctl answers with -ENOENT; 0, read while
	// stamping was off; and a real time. On 0 the ioctl takes the current time and stores it, so
	// later calls repeat it.
	EXPECT_EQ(sock_read_timestamp(sk), 0) << "the never stamp became 0, not the packet's";
	s64 now = (s64)ktime_get_real();
	ASSERT_EQ(sock_gettstamp(sock, user(0), false, false), 0);
	auto b = get_user_bytes(0, 16);
	std::vector<u8> d(b.begin(), b.end());
	EXPECT_EQ(be64_at(d, 0) * 1000000000LL + be64_at(d, 8), now);
	EXPECT_EQ(sock_read_timestamp(sk), now) << "and is kept";
}

TEST_F(sock_msg, timestamping_reports_software_and_raw_hardware_stamps)
{
	struct sk_buff *skb = packet(3000000001LL);
	skb_shinfo(skb)->hwtstamps = 7000000002LL;
	sock_set_flag(sk, SK_FLAG_TSTAMP_NEW);
	WRITE_ONCE(sk->sk_tsflags, SK_TS_SOFTWARE | SK_TS_RAW_HARDWARE);
	control ctl(128);
	sock_recv_cmsgs_gate(&ctl.msg, sk, skb);
	auto seen = ctl.seen();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].type, SO_TIMESTAMPING_NEW);
	ASSERT_EQ(seen[0].data.size(), 48u);
	// The payload is three pairs of seconds and nanoseconds: the software stamp, an unused pair of
	// zeros and the raw hardware stamp. 3000000001 ns become 3 and 1, and 7000000002 ns become 7
	// and 2.
	std::vector<s64> want = {3, 1, 0, 0, 7, 2};
	for (size_t i = 0; i < 6; i++)
		EXPECT_EQ(be64_at(seen[0].data, 8 * i), want[i]) << i;

	// Bound to a hardware clock: no hardware stamp, the old 24-byte form.
	sock_reset_flag(sk, SK_FLAG_TSTAMP_NEW);
	// The hardware stamp is held back and no software stamp was asked for, so there is nothing to
	// report and no message is written, not even one of zeros.
	WRITE_ONCE(sk->sk_tsflags, SK_TS_RAW_HARDWARE | SK_TS_BIND_PHC);
	control bound(128);
	sock_recv_cmsgs_gate(&bound.msg, sk, skb);
	EXPECT_TRUE(bound.seen().empty());
	WRITE_ONCE(sk->sk_tsflags, SK_TS_SOFTWARE | SK_TS_RAW_HARDWARE | SK_TS_BIND_PHC);
	control old(128);
	sock_recv_cmsgs_gate(&old.msg, sk, skb);
	seen = old.seen();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].type, SO_TIMESTAMPING_OLD);
	ASSERT_EQ(seen[0].data.size(), 24u);
	// Six 32-bit values make 24 bytes, so offset 16 is the fifth one, the seconds of the hardware
	// pair.
	EXPECT_EQ(be32_at(seen[0].data, 0), 3);
	EXPECT_EQ(be32_at(seen[0].data, 16), 0) << "no hardware stamp";
	kfree_skb(skb);
}

TEST_F(sock_msg, drop_counts_and_marks_follow_the_stamp)
{
	struct sk_buff *skb = packet(0);
	*sock_skb_dropcount(skb) = 3;
	skb->mark = 0x55;
	// No stamp option is on, so these are the only two messages. Their order is fixed: the drop
	// count comes first, then the mark.
	sock_set_flag(sk, SK_FLAG_RXQ_OVFL);
	sock_set_flag(sk, SK_FLAG_RCVMARK);
	control ctl(64);
	sock_recv_cmsgs_gate(&ctl.msg, sk, skb);
	auto seen = ctl.seen();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[0].type, SO_RXQ_OVFL);
	EXPECT_EQ(be32_at(seen[0].data, 0), 3);
	EXPECT_EQ(seen[1].type, SO_MARK);
	EXPECT_EQ(be32_at(seen[1].data, 0), 0x55);
	kfree_skb(skb);
}

TEST(sock_tx_timestamp, requests_become_transmit_flags)
{
	// The bit set beforehand must survive, as the requests are added to the flags and do not
	// replace them. A hardware request bound to a clock yields two bits, SKB_TSTAMP_HW and
	// SKB_TSTAMP_HW_CYCLES.
	u8 flags = 0x80;
	__sock_tx_timestamp(SK_TS_TX_HARDWARE | SK_TS_BIND_PHC | SK_TS_TX_SCHED, &flags);
	EXPECT_EQ(flags, 0x80 | SKB_TSTAMP_HW | SKB_TSTAMP_HW_CYCLES | SKB_TSTAMP_SCHED);
	flags = 0;
	// SK_TS_RX_SOFTWARE concerns receiving only and adds no transmit flag.
	__sock_tx_timestamp(SK_TS_TX_SOFTWARE | SK_TS_RX_SOFTWARE, &flags);
	EXPECT_EQ(flags, SKB_TSTAMP_SW);
}

TEST_F(sock_msg, in_kernel_sends_keep_the_callers_address)
{
	// Static because the handler is a plain function pointer, so the lambda can't capture a local.
	static char seen_addr;
	// This handler overwrites the address and shortens its length on purpose. The caller's array,
	// pointer and length must come out unchanged, so the handler has to be working on a copy.
	fam->ops.sendmsg = [](struct socket *, struct msghdr *m, size_t len) {
		seen_addr = ((char *)m->msg_name)[0];
		((char *)m->msg_name)[0] = 'X';
		m->msg_namelen = 1;
		iov_iter_advance(&m->msg_iter, len);
		return (int)len;
	};
	char addr[16] = {'a'}, data[5] = {};
	struct kvec vec = {data, sizeof(data)};
	struct msghdr msg = {};
	msg.msg_name = addr;
	msg.msg_namelen = sizeof(addr);
	EXPECT_EQ(kernel_sendmsg(sock, &msg, &vec, 1, sizeof(data)), 5);
	EXPECT_EQ(seen_addr, 'a');
	EXPECT_EQ(addr[0], 'a');
	EXPECT_EQ(msg.msg_name, (void *)addr);
	EXPECT_EQ(msg.msg_namelen, (int)sizeof(addr));

	EXPECT_EQ(kernel_sendmsg_locked(sk, &msg, &vec, 1, sizeof(data)), -EOPNOTSUPP);
	// The extra 100 marks the result as this handler's own: 5 bytes give 105, so the value is
	// passed through unaltered.
	fam->ops.sendmsg_locked = [](struct sock *, struct msghdr *m, size_t len) { return (int)len + 100; };
	EXPECT_EQ(kernel_sendmsg_locked(sk, &msg, &vec, 1, sizeof(data)), 105);

	control ctl(16);
	// Set against the facts beforehand, to show that kernel_recvmsg clears it itself and does not
	// rely on the caller.
	ctl.msg.msg_control_is_user = true;
	EXPECT_EQ(kernel_recvmsg(sock, &ctl.msg, &vec, 1, sizeof(data), MSG_DONTWAIT), 0);
	EXPECT_FALSE(ctl.msg.msg_control_is_user) << "the control buffer is kernel memory";
	EXPECT_EQ(fam->recv_flags.back(), (unsigned int)MSG_DONTWAIT);
}

TEST_F(sock_msg, a_received_socket_takes_the_receivers_class_id)
{
	struct socket *other;
	ASSERT_EQ(sock_create(FAM, SOCK_DGRAM, 0, &other), 0);
	struct file *f = sock_alloc_file(other, 0, nullptr);
	ASSERT_FALSE(IS_ERR(f));
	// A nonzero class makes the change visible: after the file is received, the socket carries the
	// class of the receiving task, which is 0 here.
	other->sk->sk_cgrp_data.classid = 7;
	int fd = receive_fd_user(f, (int __user *)user(0), 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(other->sk->sk_cgrp_data.classid, 0u);
	// The descriptor number can't be stored at a null address. The file reference stays with the
	// caller on this failure, so fput below drops it, and close_fd drops the one held by the
	// installed descriptor.
	EXPECT_EQ(receive_fd_user(f, nullptr, 0), -EFAULT);
	fput(f);
	close_fd((unsigned int)fd);
	settle();
}

namespace {
/* What the locked send got: the bytes, the flags of each call; each call takes at most 8 bytes. */
std::vector<u8> sent_bytes;
std::vector<unsigned int> sent_flags;
// Bytes the handler will still accept. A negative value means no limit and 0 means it takes
// nothing more; each test step sets it before sending.
int send_budget;
int chunked_send(struct sock *, struct msghdr *m, size_t len)
{
	size_t n = len < 8 ? len : 8;
	if (send_budget >= 0 && (int)n > send_budget)
		n = (size_t)send_budget;
	if (!n)
		return 0;
	std::vector<u8> b(n);
	EXPECT_EQ(_copy_from_iter(b.data(), n, &m->msg_iter), n);
	sent_bytes.insert(sent_bytes.end(), b.begin(), b.end());
	sent_flags.push_back(m->msg_flags);
	// Only a positive budget is counted down, so -1 stays unlimited. A budget of 11 offered long
	// pieces gives 8, then 3, then 0.
	if (send_budget > 0)
		send_budget -= (int)n;
	return (int)n;
}
} // namespace

TEST_F(sock_msg, a_buffer_is_sent_part_by_part_from_an_offset)
{
	skb_test_layout member;
	member.linear = 5;
	member.frags = {7};
	skb_test_layout l;
	// The bytes lie in order as 10 in the head, 20 and 13 in the page fragments, then two member
	// buffers of 5 + 7 each, 67 in all.
	l.linear = 10;
	l.frags = {20, 13};
	l.frag_offset = 3;
	l.members = {member, member};
	struct sk_buff *skb = skb_test_build(l);
	std::vector<u8> all = skb_test_pattern(l.total(), 0);

	// Has to run before the handler is installed, as the missing handler is what is being checked.
	EXPECT_EQ(skb_send_sock_locked(sk, skb, 4, 40), -EOPNOTSUPP) << "no locked send";

	fam->ops.sendmsg_locked = chunked_send;
	struct {
		// The ranges are chosen to cross borders. 31 starts one byte into the second fragment and
		// ends inside the first member; 45 starts inside the first member's head and ends in the
		// second member.
		int offset, len;
	} cases[] = {{0, (int)l.total()}, {4, 40}, {31, 20}, {45, 12}};
	for (auto &c : cases) {
		sent_bytes.clear();
		sent_flags.clear();
		send_budget = -1;
		EXPECT_EQ(skb_send_sock_locked(sk, skb, c.offset, c.len), c.len) << c.offset;
		EXPECT_EQ(sent_bytes, std::vector<u8>(all.begin() + c.offset, all.begin() + c.offset + c.len)) << c.offset;
	}
	sent_flags.clear();
	send_budget = -1;
	ASSERT_EQ(skb_send_sock_locked(sk, skb, 0, 18), 18);
	// The 10 head bytes take two calls, 8 and 2, without splicing. The remaining 8 come from a
	// page fragment in one call, and only that one carries MSG_SPLICE_PAGES.
	EXPECT_EQ(sent_flags, (std::vector<unsigned int>{MSG_DONTWAIT, MSG_DONTWAIT, MSG_SPLICE_PAGES | MSG_DONTWAIT}));

	// A send that stops after some bytes went: the count, not the stop.
	send_budget = 11;
	EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 30), 11);
	send_budget = 0;
	EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 30), 0);

	// The ordinary send goes through the socket's send.
	fam->ops.sendmsg = [](struct socket *sock, struct msghdr *m, size_t len) { return chunked_send(sock->sk, m, len); };
	sent_bytes.clear();
	send_budget = -1;
	EXPECT_EQ(skb_send_sock(sk, skb, 2, 50), 50);
	EXPECT_EQ(sent_bytes, std::vector<u8>(all.begin() + 2, all.begin() + 52));
	kfree_skb(skb);
}

namespace {
// Builds an error-queue entry with a zeroed record, so fields not set here read as 0. The caller
// owns it until sock_queue_err_skb succeeds and must free it if that call fails.
struct sk_buff *notification(u8 origin, u32 err, unsigned int len = 0)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, len);
	memset(SKB_EXT_ERR(skb), 0, sizeof(struct sock_err_record));
	SKB_EXT_ERR(skb)->ee.ee_origin = origin;
	SKB_EXT_ERR(skb)->ee.ee_errno = err;
	return skb;
}

void drain(struct sock *sk)
{
	struct sk_buff *skb;
	while ((skb = sock_dequeue_err_skb(sk)))
		kfree_skb(skb);
}
} // namespace

TEST_F(sock_msg, the_error_queue_raises_the_pending_error_of_the_next_icmp_error)
{
	ASSERT_EQ(sock_queue_err_skb(sk, notification(SO_EE_ORIGIN_ICMP, 111)), 0);
	ASSERT_EQ(sock_queue_err_skb(sk, notification(SO_EE_ORIGIN_TIMESTAMPING, ENOMSG)), 0);
	ASSERT_EQ(sock_queue_err_skb(sk, notification(SO_EE_ORIGIN_ICMP6, 113)), 0);
	ASSERT_EQ(sock_queue_err_skb(sk, notification(SO_EE_ORIGIN_ICMP, 101)), 0);
	EXPECT_GT(sk_rmem_alloc_get(sk), 0) << "charged to the sock";
	// Set by hand to match the first queued error, so the steps below can watch each dequeue
	// replace it.
	sk->sk_err = 111;
	// After each dequeue the pending error depends on the entry now at the head, not on the one
	// taken. Taking 113 leaves 101 in front and raises it; taking 101 leaves an empty queue and
	// clears it.
	struct {
		u32 errno_taken;
		int sk_err_after;
	} steps[] = {
		{111, 0},      // an ICMP error followed by a stamp clears it
		{ENOMSG, 113}, // a stamp followed by an ICMP error raises that one
		{113, 101},
		{101, 0},
	};
	for (auto &s : steps) {
		struct sk_buff *skb = sock_dequeue_err_skb(sk);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(skb->pkt_type, PKT_TYPE_OUTGOING);
		EXPECT_EQ(SKB_EXT_ERR(skb)->ee.ee_errno, s.errno_taken);
		EXPECT_EQ(sk->sk_err, s.sk_err_after) << s.errno_taken;
		kfree_skb(skb);
	}
	EXPECT_EQ(sock_dequeue_err_skb(sk), nullptr);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "freeing gives the charge back";

	// The purge keeps stamps and zerocopy completions.
	for (u8 origin : {SO_EE_ORIGIN_ICMP, SO_EE_ORIGIN_TIMESTAMPING, SO_EE_ORIGIN_ZEROCOPY, SO_EE_ORIGIN_ICMP6})
		ASSERT_EQ(sock_queue_err_skb(sk, notification(origin, 1)), 0);
	skb_errqueue_purge(&sk->sk_error_queue);
	ASSERT_EQ(skb_queue_len(&sk->sk_error_queue), 2u);
	EXPECT_EQ(SKB_EXT_ERR(skb_peek(&sk->sk_error_queue))->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
	drain(sk);

	// A full queue refuses and leaves the buffer to the caller.
	sk->sk_rcvbuf = 1;
	// With a receive buffer of 1 any charge is too large. The refused entry has no owning sock, so
	// the caller frees it without a charge to return.
	struct sk_buff *skb = notification(SO_EE_ORIGIN_ICMP, 1);
	EXPECT_EQ(sock_queue_err_skb(sk, skb), -ENOMEM);
	EXPECT_EQ(skb->sk, nullptr);
	kfree_skb(skb);
}

TEST_F(sock_msg, an_error_queue_charge_reaching_the_receive_buffer_is_refused)
{
	struct sk_buff *probe = notification(SO_EE_ORIGIN_ICMP, 1);
	// Measured on a throwaway entry because the charge is the buffer's full memory size, which
	// depends on the allocator and not on the data length.
	const int truesize = (int)probe->truesize;
	kfree_skb(probe);
	ASSERT_EQ(sk_rmem_alloc_get(sk), 0);
	struct {
		int rcvbuf, err;
	} cases[] = {
		{truesize + 1, 0},   // the last buffer size that takes it
		{truesize, -ENOMEM}, // the charge would reach the buffer exactly
	};
	for (auto &c : cases) {
		sk->sk_rcvbuf = c.rcvbuf;
		struct sk_buff *skb = notification(SO_EE_ORIGIN_ICMP, 1);
		ASSERT_EQ((int)skb->truesize, truesize);
		int rc = sock_queue_err_skb(sk, skb);
		EXPECT_EQ(rc, c.err) << c.rcvbuf;
		if (rc) {
			EXPECT_EQ(skb->sk, nullptr);
			kfree_skb(skb);
		}
		EXPECT_EQ(skb_queue_len(&sk->sk_error_queue), c.err ? 0u : 1u) << c.rcvbuf;
		// Returns the charge so that the next row starts from zero; a leftover would shift the
		// limit being tested.
		drain(sk);
	}
}

TEST_F(sock_msg, reading_the_error_queue_gives_the_data_and_the_record)
{
	// An empty queue is reported before the message is touched, which is why a null message will
	// do here.
	EXPECT_EQ(sock_recv_errqueue(sk, nullptr, 0, 0, 0), -EAGAIN);
	struct sk_buff *n = notification(SO_EE_ORIGIN_ICMP, 111, 6);
	SKB_EXT_ERR(n)->ee.ee_type = 3;
	SKB_EXT_ERR(n)->ee.ee_code = 1;
	SKB_EXT_ERR(n)->ee.ee_info = 0x01020304;
	SKB_EXT_ERR(n)->ee.ee_data = 9;
	ASSERT_EQ(sock_queue_err_skb(sk, n), 0);
	control ctl(64);
	char data[1];
	// A zero-length destination leaves no room for the 6 data bytes. The call still succeeds and
	// delivers the record, with MSG_TRUNC telling of the lost data.
	struct kvec vec = {data, 0};
	iov_iter_kvec(&ctl.msg.msg_iter, ITER_DEST, &vec, 1, 0);
	EXPECT_EQ(sock_recv_errqueue(sk, &ctl.msg, 0, 0 /* IP */, 11), 0);
	EXPECT_EQ(ctl.msg.msg_flags, (unsigned int)(MSG_TRUNC | MSG_ERRQUEUE));
	auto seen = ctl.seen();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(seen[0].level, 0);
	EXPECT_EQ(seen[0].type, 11);
	// The record in order: errno 111 in four bytes, origin, type 3, code 1, a zero pad byte, then
	// info and data in four bytes each. The info value has four different bytes, so a wrong byte
	// order would show.
	EXPECT_EQ(seen[0].data, (std::vector<u8>{0, 0, 0, 111, SO_EE_ORIGIN_ICMP, 3, 1, 0, 1, 2, 3, 4, 0, 0, 0, 9}));
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "the buffer was freed";
}

TEST_F(sock_msg, transmit_stamps_follow_the_socks_options_and_rights)
{
	struct sk_buff *sent = packet(0);
	skb_shinfo(sent)->tskey = 1000;
	// Sets the sock's options and the packet's flags, requests one software stamp and returns the
	// length of the error queue. It does not empty the queue, so each caller takes or drains the
	// entry before asking again.
	auto stamps = [&](u32 tsflags, u8 tx_flags) {
		WRITE_ONCE(sk->sk_tsflags, tsflags);
		skb_shinfo(sent)->tx_flags = tx_flags;
		__skb_tstamp_tx(sent, nullptr, nullptr, sk, SCM_TSTAMP_SCHED);
		int n = (int)skb_queue_len(&sk->sk_error_queue);
		return n;
	};
	int saved = sysctl_tstamp_allow_data;
	sysctl_tstamp_allow_data = 0;
	EXPECT_EQ(stamps(SK_TS_OPT_TSONLY, 0), 1) << "a stamp without data needs no right";
	struct sk_buff *skb = sock_dequeue_err_skb(sk);
	EXPECT_EQ(skb->len, 0u);
	EXPECT_EQ(SKB_EXT_ERR(skb)->ee.ee_origin, SO_EE_ORIGIN_TIMESTAMPING);
	EXPECT_EQ(SKB_EXT_ERR(skb)->ee.ee_info, (u32)SCM_TSTAMP_SCHED);
	EXPECT_EQ(SKB_EXT_ERR(skb)->ee.ee_errno, (u32)ENOMSG);
	EXPECT_EQ(skb->tstamp, (s64)ktime_get_real());
	kfree_skb(skb);
	EXPECT_EQ(stamps(0, 0), 0) << "the packet's data needs CAP_NET_RAW at open";
	// The setting is global, so the saved value is put back; with it the same request now queues a
	// copy.
	sysctl_tstamp_allow_data = saved;
	EXPECT_EQ(stamps(0, 0), 1);
	skb = sock_dequeue_err_skb(sk);
	EXPECT_EQ(skb->len, sent->len) << "a copy of the packet";
	kfree_skb(skb);

	// A hardware stamp on its way holds the software one back, unless both were asked.
	EXPECT_EQ(stamps(SK_TS_OPT_TSONLY, SKB_TSTAMP_HW_IN_PROGRESS), 0);
	EXPECT_EQ(stamps(SK_TS_OPT_TSONLY | SK_TS_OPT_TX_SWHW, SKB_TSTAMP_HW_IN_PROGRESS), 1);
	drain(sk);

	// The key: as given, or for a stream an offset from the sock's counter.
	EXPECT_EQ(stamps(SK_TS_OPT_TSONLY | SK_TS_OPT_ID, 0), 1);
	EXPECT_EQ(SKB_EXT_ERR(skb_peek(&sk->sk_error_queue))->ee.ee_data, 1000u);
	drain(sk);
	sk->sk_type = SOCK_STREAM;
	sk->sk_protocol = 6;
	// With the packet's key at 1000 and the counter at 400, the stream sock reports 600, where the
	// datagram sock above reported the key itself.
	atomic_set(&sk->sk_tskey, 400);
	EXPECT_EQ(stamps(SK_TS_OPT_TSONLY | SK_TS_OPT_ID, 0), 1);
	EXPECT_EQ(SKB_EXT_ERR(skb_peek(&sk->sk_error_queue))->ee.ee_data, 600u);
	drain(sk);
	sk->sk_type = SOCK_DGRAM;
	sk->sk_protocol = 0;

	// A hardware stamp goes in the shared record.
	s64 hw = 55;
	WRITE_ONCE(sk->sk_tsflags, SK_TS_OPT_TSONLY);
	// Passing a hardware time replaces the software stamp, which the earlier calls asked for with
	// a null pointer. The value travels in the queued buffer's shared info, not in its tstamp
	// field.
	__skb_tstamp_tx(sent, nullptr, &hw, sk, SCM_TSTAMP_SND);
	skb = sock_dequeue_err_skb(sk);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb_shinfo(skb)->hwtstamps, 55);
	kfree_skb(skb);
	kfree_skb(sent);
}
