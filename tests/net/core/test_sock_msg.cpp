// Control data of sends and receives: control messages written with their
// truncation rule, the socket-level send control messages, receive stamps
// and the stamp ioctls, the in-kernel message calls and received sockets.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfiles.h"
#include "support/kpipe.h"
#include "support/ksockfamily.h"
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

constexpr int FAM = AF_MAX - 6;

/* A control message as user space reads it. */
struct cmsg_seen {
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
		c.len = get_unaligned_be32(buf + off);
		c.level = (int)get_unaligned_be32(buf + off + 4);
		c.type = (int)get_unaligned_be32(buf + off + 8);
		if (c.len < 12 || c.len > used - off)
			break;
		c.data.assign(buf + off + 12, buf + off + c.len);
		out.push_back(c);
		off += CMSG_ALIGN(c.len);
	}
	return out;
}

s64 be64_at(const std::vector<u8> &d, size_t off) { return (s64)get_unaligned_be64(d.data() + off); }
s32 be32_at(const std::vector<u8> &d, size_t off) { return (s32)get_unaligned_be32(d.data() + off); }

/* A kernel control buffer of n bytes on a receive message. */
struct control {
	std::vector<u8> buf;
	struct msghdr msg = {};
	explicit control(size_t n) : buf(n ? n : 1, 0xEE)
	{
		msg.msg_control = n ? buf.data() : nullptr;
		msg.msg_controllen = (unsigned int)n;
	}
	size_t used() const { return buf.size() - msg.msg_controllen; }
	std::vector<cmsg_seen> seen() const { return parse(buf.data(), msg.msg_control ? used() : 0); }
};

/* Builds a send's control buffer from messages {level, type, payload}, lengths overridable. */
struct send_control {
	std::vector<u8> buf;
	void add(int level, int type, const std::vector<u8> &payload, int len = -1)
	{
		size_t at = buf.size();
		u32 l = len < 0 ? (u32)(12 + payload.size()) : (u32)len;
		buf.resize(at + CMSG_ALIGN(12 + payload.size()));
		put_unaligned_be32(l, &buf[at]);
		put_unaligned_be32((u32)level, &buf[at + 4]);
		put_unaligned_be32((u32)type, &buf[at + 8]);
		memcpy(&buf[at + 12], payload.data(), payload.size());
	}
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
		fam = new ksock_family(FAM);
		ASSERT_EQ(fam->reg(), 0);
		ASSERT_EQ(sock_create_kern(&init_net, FAM, SOCK_DGRAM, 0, &sock), 0);
		sk = sock->sk;
	}
	void TearDown() override
	{
		sock_release(sock);
		delete fam;
		pipe_files_test::TearDown();
	}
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
	struct {
		size_t room;
		int len;
		u32 header_len;
		size_t data_bytes, left;
		bool cut;
	} cases[] = {
		{20, 16, 20, 8, 0, true},  // the header says the cut length
		{40, 16, 28, 16, 12, false},
		{40, 5, 17, 5, 20, false}, // the next message starts 4-aligned
		{18, 5, 17, 5, 0, false},  // alignment never runs past the buffer
		{11, 4, 0, 0, 11, true},   // no room for a header: nothing written
		{0, 4, 0, 0, 0, true},     // no buffer at all
	};
	for (auto &c : cases) {
		control ctl(c.room);
		EXPECT_EQ(put_cmsg(&ctl.msg, SOL_SOCKET, SO_MARK, c.len, data), 0);
		EXPECT_EQ((ctl.msg.msg_flags & MSG_CTRUNC) != 0, c.cut) << c.room << "/" << c.len;
		EXPECT_EQ(ctl.msg.msg_controllen, c.left) << c.room << "/" << c.len;
		if (!c.header_len)
			continue;
		EXPECT_EQ(get_unaligned_be32(ctl.buf.data()), c.header_len);
		EXPECT_EQ(get_unaligned_be32(ctl.buf.data() + 8), (u32)SO_MARK);
		EXPECT_EQ(memcmp(ctl.buf.data() + 12, data, c.data_bytes), 0);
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
	msg.msg_control_user = (void __user *)kbuf;
	msg.msg_controllen = 16;
	EXPECT_EQ(put_cmsg(&msg, SOL_SOCKET, SO_MARK, 4, &v), -EFAULT);
}

TEST_F(sock_msg, send_control_messages_are_checked_before_anything_is_set)
{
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
			 s.add(SOL_SOCKET, SO_MARK, be32v(9));
			 s.add(SOL_SOCKET, 99, {});
		 },
		 -EINVAL},
		{"other levels skipped, passed files left to the family",
		 [](send_control &s) {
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
	EXPECT_EQ(skb->tstamp, now);
	kfree_skb(skb);
}

TEST_F(sock_msg, the_stamp_ioctl_answers_from_the_last_read)
{
	auto ioctl_stamp = [&](bool timeval, bool time32, s64 *sec, s64 *frac) {
		int err = sock_gettstamp(sock, user(0), timeval, time32);
		auto b = get_user_bytes(0, 16);
		std::vector<u8> d(b.begin(), b.end());
		*sec = time32 ? be32_at(d, 0) : be64_at(d, 0);
		*frac = time32 ? be32_at(d, 4) : be64_at(d, 8);
		return err;
	};
	s64 sec, frac;
	EXPECT_EQ(ioctl_stamp(false, false, &sec, &frac), -ENOENT) << "nothing read yet";
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_TIMESTAMP)) << "asking turns stamping on";

	s64 t = 1600000000LL * 1000000000LL + 987654321;
	struct sk_buff *skb = packet(t);
	control none(0);
	sock_recv_cmsgs_gate(&none.msg, sk, skb);
	kfree_skb(skb);
	EXPECT_EQ(none.msg.msg_flags, 0u) << "no control message without asking";
	EXPECT_EQ(ioctl_stamp(false, false, &sec, &frac), 0);
	EXPECT_EQ(sec, 1600000000);
	EXPECT_EQ(frac, 987654321);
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
	std::vector<s64> want = {3, 1, 0, 0, 7, 2};
	for (size_t i = 0; i < 6; i++)
		EXPECT_EQ(be64_at(seen[0].data, 8 * i), want[i]) << i;

	// Bound to a hardware clock: no hardware stamp, the old 24-byte form.
	sock_reset_flag(sk, SK_FLAG_TSTAMP_NEW);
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
	EXPECT_EQ(be32_at(seen[0].data, 0), 3);
	EXPECT_EQ(be32_at(seen[0].data, 16), 0) << "no hardware stamp";
	kfree_skb(skb);
}

TEST_F(sock_msg, drop_counts_and_marks_follow_the_stamp)
{
	struct sk_buff *skb = packet(0);
	*sock_skb_dropcount(skb) = 3;
	skb->mark = 0x55;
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
	u8 flags = 0x80;
	__sock_tx_timestamp(SK_TS_TX_HARDWARE | SK_TS_BIND_PHC | SK_TS_TX_SCHED, &flags);
	EXPECT_EQ(flags, 0x80 | SKB_TSTAMP_HW | SKB_TSTAMP_HW_CYCLES | SKB_TSTAMP_SCHED);
	flags = 0;
	__sock_tx_timestamp(SK_TS_TX_SOFTWARE | SK_TS_RX_SOFTWARE, &flags);
	EXPECT_EQ(flags, SKB_TSTAMP_SW);
}

TEST_F(sock_msg, in_kernel_sends_keep_the_callers_address)
{
	static char seen_addr;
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
	fam->ops.sendmsg_locked = [](struct sock *, struct msghdr *m, size_t len) { return (int)len + 100; };
	EXPECT_EQ(kernel_sendmsg_locked(sk, &msg, &vec, 1, sizeof(data)), 105);

	control ctl(16);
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
	other->sk->sk_cgrp_data.classid = 7;
	int fd = receive_fd_user(f, (int __user *)user(0), 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(other->sk->sk_cgrp_data.classid, 0u);
	EXPECT_EQ(receive_fd_user(f, nullptr, 0), -EFAULT);
	fput(f);
	close_fd((unsigned int)fd);
	settle();
}
