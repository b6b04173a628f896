// Passed files and credentials: the send-side parser with its limits and
// permission checks, and delivering files into a receive's control buffer.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include "support/kfiles.h"
#include "support/kpipe.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/ksockfamily.h"
#include <net/sock.h>
#include <net/scm.h>
#include <net/af_unix.h>
#include <net/net_namespace.h>
#include <zelvo/net.h>
#include <zelvo/file.h>
#include <zelvo/fcntl.h>
#include <zelvo/socket.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/unaligned.h>
#include <uapi/socket_numbers.h>

namespace {

// Drives control messages through the send-side parser and, in some tests, on into a receive. A
// test packs messages into a cbuf, has scm_send turn them into an scm_cookie holding file
// references and credentials, then either drops the cookie with scm_destroy or delivers it with
// scm_detach_fds or scm_recv_unix. SetUp opens three files, and the tests watch their reference
// counts: a count that does not come back to its starting value means a reference was leaked or
// dropped twice. The credential test also changes the caller's capabilities around each send.
struct scm : pipe_files_test {
	ksock_family *fam = nullptr;
	struct socket *unix_sock = nullptr, *other_sock = nullptr;
	std::vector<int> fds;
	std::vector<struct file *> files;

	static void SetUpTestSuite()
	{
		pipe_files_test::SetUpTestSuite();
		ktest_process_boot();
		ksockfs_boot();
	}
	void SetUp() override
	{
		pipe_files_test::SetUp();
		fam = new ksock_family(AF_UNIX);
		ASSERT_EQ(fam->reg(), 0);
		ASSERT_EQ(sock_create_kern(&init_net, AF_UNIX, SOCK_DGRAM, 0, &unix_sock), 0);
		ASSERT_EQ(sock_create_lite(AF_INET, SOCK_DGRAM, 0, &other_sock), 0);
		for (int i = 0; i < 3; i++) {
			fds.push_back(open_fd(make(("f" + std::to_string(i)).c_str()), O_RDWR));
			// The reference is given back at once, so files holds bare pointers that stay valid
			// only while the descriptors in fds are open. The counts the tests read are then not
			// raised by the fixture itself.
			files.push_back(fget((unsigned int)fds.back()));
			fput(files.back());
		}
	}
	void TearDown() override
	{
		sock_release(unix_sock);
		sock_release(other_sock);
		delete fam;
		pipe_files_test::TearDown();
	}
	// Tests compare this with a value read earlier rather than with a fixed number.
	long refs(int i) { return atomic_long_read(&files[i]->f_count); }
};

/* A send's control buffer, in the target's byte order. */
struct cbuf {
	std::vector<u8> buf;
	// A negative len writes the true length, 12 + 4 per word, so two words give 20. Any other len
	// is written as it stands, which lets a test make a header that disagrees with its data.
	// Messages follow each other without padding, as each one is a multiple of 4 bytes.
	void add(int type, const std::vector<u32> &words, int len = -1, int level = SOL_SOCKET)
	{
		size_t at = buf.size();
		buf.resize(at + 12 + 4 * words.size());
		// The header is three 4-byte fields: length, level and type, with the data words from byte
		// 12.
		put_unaligned_be32(len < 0 ? (u32)(12 + 4 * words.size()) : (u32)len, &buf[at]);
		put_unaligned_be32((u32)level, &buf[at + 4]);
		put_unaligned_be32((u32)type, &buf[at + 8]);
		for (size_t i = 0; i < words.size(); i++)
			put_unaligned_be32(words[i], &buf[at + 12 + 4 * i]);
	}
	// The result points into buf, so the cbuf must outlive it, and a later add() may move the
	// bytes away from under it.
	struct msghdr msg()
	{
		struct msghdr m = {};
		m.msg_control = buf.data();
		m.msg_controllen = (unsigned int)buf.size();
		return m;
	}
};

} // namespace

TEST_F(scm, the_parser_refuses_bad_messages_and_releases_what_it_took)
{
	u32 fd0 = (u32)fds[0], me = (u32)task_tgid_vnr(current);
	std::vector<u32> many(SCM_MAX_FD, fd0);
	struct {
		const char *what;
		std::function<void(cbuf &)> build;
		bool on_unix;
		int err;
	} cases[] = {
		{"header of length 11", [&](cbuf &c) { c.add(SCM_RIGHTS, {fd0}, 11); }, true, -EINVAL},
		{"files on another family", [&](cbuf &c) { c.add(SCM_RIGHTS, {fd0}); }, false, -EINVAL},
		{"a closed descriptor after a good one", [&](cbuf &c) { c.add(SCM_RIGHTS, {fd0, 99}); }, true, -EBADF},
		{"a negative descriptor", [&](cbuf &c) { c.add(SCM_RIGHTS, {fd0, (u32)-1}); }, true, -EBADF},
		{"254 in one message",
		 [&](cbuf &c) {
			 auto w = many;
			 w.push_back(fd0);
			 c.add(SCM_RIGHTS, w);
		 },
		 true, -EINVAL},
		{"254 in two messages",
		 [&](cbuf &c) {
			 // 200 + 54 = 254: each message is within the limit alone, so only a count kept across
			 // messages can refuse the second.
			 c.add(SCM_RIGHTS, std::vector<u32>(200, fd0));
			 c.add(SCM_RIGHTS, std::vector<u32>(54, fd0));
		 },
		 true, -EINVAL},
		{"credentials of length 20", [&](cbuf &c) { c.add(SCM_CREDENTIALS, {me, 0}); }, true, -EINVAL},
		{"unknown type after files",
		 [&](cbuf &c) {
			 // The files come first, so the parser already holds a reference when it meets the
			 // type it must refuse.
			 c.add(SCM_RIGHTS, {fd0});
			 c.add(77, {});
		 },
		 true, -EINVAL},
	};
	for (auto &c : cases) {
		cbuf b;
		c.build(b);
		struct msghdr m = b.msg();
		// Left uninitialised on purpose of the check below: a null fp after a failure can only
		// have been written by scm_send.
		struct scm_cookie cookie;
		long before = refs(0);
		EXPECT_EQ(scm_send(c.on_unix ? unix_sock : other_sock, &m, &cookie, false), c.err) << c.what;
		EXPECT_EQ(cookie.fp, nullptr) << c.what;
		EXPECT_EQ(refs(0), before) << c.what << ": a reference leaked";
	}

	// An 11-byte buffer holds no message.
	cbuf b;
	b.add(77, {});
	struct msghdr m = b.msg();
	// The 12-byte message is cut to less than one header, so its unknown type 77 is not reached
	// and the send succeeds with nothing attached.
	m.msg_controllen = 11;
	struct scm_cookie cookie;
	EXPECT_EQ(scm_send(unix_sock, &m, &cookie, false), 0);
	EXPECT_EQ(cookie.fp, nullptr);
}

// The limit holds for one message as for a list made of several: 253 pass, 254 do not.
TEST_F(scm, one_message_of_253_descriptors_passes_and_254_do_not)
{
	u32 fd0 = (u32)fds[0];
	for (size_t n : {(size_t)SCM_MAX_FD, (size_t)SCM_MAX_FD + 1}) {
		cbuf b;
		b.add(SCM_RIGHTS, std::vector<u32>(n, fd0));
		struct msghdr m = b.msg();
		struct scm_cookie cookie;
		long before = refs(0);
		if (n == SCM_MAX_FD) {
			ASSERT_EQ(scm_send(unix_sock, &m, &cookie, false), 0) << n;
			ASSERT_NE(cookie.fp, nullptr);
			EXPECT_EQ(cookie.fp->count, SCM_MAX_FD);
			// The same descriptor repeated still takes one reference per entry, so the count rises
			// by 253.
			EXPECT_EQ(refs(0), before + SCM_MAX_FD);
			scm_destroy(&cookie);
		} else {
			EXPECT_EQ(scm_send(unix_sock, &m, &cookie, false), -EINVAL) << n;
			EXPECT_EQ(cookie.fp, nullptr);
		}
		EXPECT_EQ(refs(0), before) << n;
	}
}

TEST_F(scm, a_full_list_counts_its_unix_sockets_and_drops_every_reference)
{
	struct socket *peer;
	ASSERT_EQ(sock_create(AF_UNIX, SOCK_DGRAM, 0, &peer), 0);
	struct file *pf = sock_alloc_file(peer, 0, nullptr);
	ASSERT_FALSE(IS_ERR(pf));
	int pfd = get_unused_fd_flags(0);
	// From here the descriptor table owns the file's reference, and close_fd at the end gives it
	// up.
	fd_install((unsigned int)pfd, pf);
	EXPECT_EQ(unix_get_socket(pf), static_cast<struct unix_sock *>(peer->sk));
	EXPECT_EQ(unix_get_socket(files[0]), nullptr);

	cbuf b;
	// 252 entries for a plain file and one for the socket fill the list to exactly 253 across two
	// messages.
	b.add(SCM_RIGHTS, std::vector<u32>(SCM_MAX_FD - 1, (u32)fds[0]));
	b.add(SCM_RIGHTS, {(u32)pfd});
	struct msghdr m = b.msg();
	struct scm_cookie cookie;
	long before = refs(0);
	ASSERT_EQ(scm_send(unix_sock, &m, &cookie, false), 0);
	ASSERT_NE(cookie.fp, nullptr);
	EXPECT_EQ(cookie.fp->count, SCM_MAX_FD);
	EXPECT_EQ(cookie.fp->count_unix, 1);
	EXPECT_EQ(cookie.fp->user, current_user());
	EXPECT_EQ(refs(0), before + SCM_MAX_FD - 1);

	// The copy takes references of its own, which gives 2 * 252 on the plain file. Either list can
	// then be destroyed without the other.
	struct scm_fp_list *dup = scm_fp_dup(cookie.fp);
	ASSERT_NE(dup, nullptr);
	EXPECT_EQ(dup->max, SCM_MAX_FD);
	EXPECT_EQ(refs(0), before + 2 * (SCM_MAX_FD - 1));
	// A zeroed cookie carries no pid, so destroying it releases just the copied list.
	struct scm_cookie other = {};
	other.fp = dup;
	scm_destroy(&other);
	scm_destroy(&cookie);
	EXPECT_EQ(cookie.fp, nullptr);
	EXPECT_EQ(refs(0), before);
	close_fd((unsigned int)pfd);
	settle();
}

TEST_F(scm, credentials_need_the_right_to_claim_them)
{
	auto send = [&](u32 pid, u32 uid, u32 gid, struct scm_cookie *cookie) {
		cbuf b;
		// Three words make a length of 24, the size the parser accepts; the 20-byte form is
		// refused in the first test.
		b.add(SCM_CREDENTIALS, {pid, uid, gid});
		struct msghdr m = b.msg();
		return scm_send(unix_sock, &m, cookie, false);
	};
	// Run as a process of its own, so that its pid names a live process.
	EXPECT_TRUE(ktest_as_process([&] {
		u32 me = (u32)task_tgid_vnr(current);
		u32 uid = (u32)current_cred()->uid, gid = (u32)current_cred()->gid;
		struct scm_cookie cookie;
		{
			// With an empty capability set the caller may claim only its own ids. Each send below
			// changes one value, so each refusal belongs to one check.
			as_user plain(current_cred()->fsuid, current_cred()->fsgid, 0);
			EXPECT_EQ(send(me + 1, uid, gid, &cookie), -EPERM) << "another process's pid";
			EXPECT_EQ(send(me, uid + 5, gid, &cookie), -EPERM) << "another uid";
			EXPECT_EQ(send(me, uid, gid + 5, &cookie), -EPERM) << "another gid";
			EXPECT_EQ(cookie.pid, nullptr);
		}
		{
			// This capability gets a foreign pid past the permission check, so the failure is now
			// the lookup: -ESRCH instead of -EPERM.
			as_user admin(current_cred()->fsuid, current_cred()->fsgid, cap(CAP_SYS_ADMIN));
			EXPECT_EQ(send(999999, uid, gid, &cookie), -ESRCH) << "no such process";
			EXPECT_EQ(cookie.pid, nullptr);
		}
		{
			// The pid is the caller's own and needs no right; the two capabilities cover the
			// foreign uid and gid. The offsets 5 and 6 differ so that swapped ids would show.
			as_user setid(current_cred()->fsuid, current_cred()->fsgid, cap(CAP_SETUID) | cap(CAP_SETGID));
			ASSERT_EQ(send(me, uid + 5, gid + 6, &cookie), 0);
		}
		EXPECT_EQ(cookie.creds.pid, me);
		EXPECT_EQ(pid_vnr(cookie.pid), (pid_t)me);
		EXPECT_EQ(cookie.creds.uid, (kuid_t)(uid + 5));
		EXPECT_EQ(cookie.creds.gid, (kgid_t)(gid + 6));
		scm_destroy(&cookie);
		EXPECT_EQ(cookie.pid, nullptr);
	}));
}

TEST_F(scm, files_that_do_not_fit_are_closed_and_the_cut_is_marked)
{
	auto take = [&](struct scm_cookie *cookie) {
		cbuf b;
		b.add(SCM_RIGHTS, {(u32)fds[0], (u32)fds[1], (u32)fds[2]});
		struct msghdr m = b.msg();
		ASSERT_EQ(scm_send(unix_sock, &m, cookie, false), 0);
	};
	long before[3] = {refs(0), refs(1), refs(2)};
	struct scm_cookie cookie;
	take(&cookie);

	struct msghdr msg = {};
	msg.msg_control_user = user(0);
	msg.msg_control_is_user = true;
	msg.msg_controllen = 12 + 2 * 4; // room for two
	msg.msg_flags = MSG_CMSG_CLOEXEC;
	scm_detach_fds(&msg, &cookie);
	EXPECT_EQ(cookie.fp, nullptr);
	EXPECT_TRUE(msg.msg_flags & MSG_CTRUNC);
	// The 20 bytes written use up all the room, and msg_controllen is left holding what remains.
	EXPECT_EQ(msg.msg_controllen, 0u);
	std::string got = get_user_bytes(0, 20);
	const u8 *g = (const u8 *)got.data();
	EXPECT_EQ(get_unaligned_be32(g), 20u);
	EXPECT_EQ(get_unaligned_be32(g + 4), (u32)SOL_SOCKET);
	EXPECT_EQ(get_unaligned_be32(g + 8), (u32)SCM_RIGHTS);
	for (int i = 0; i < 2; i++) {
		int nfd = (int)get_unaligned_be32(g + 12 + 4 * i);
		struct file *f = fget((unsigned int)nfd);
		EXPECT_EQ(f, files[i]) << i;
		// Dropped before the count is read, otherwise fget's own reference would be counted too.
		fput(f);
		EXPECT_TRUE(get_close_on_exec((unsigned int)nfd)) << i;
		EXPECT_EQ(refs(i), before[i] + 1) << "the new descriptor's reference only";
		close_fd((unsigned int)nfd);
	}
	EXPECT_EQ(refs(2), before[2]) << "the third was closed";

	// A kernel control buffer cannot take descriptors: a warning, and nothing leaks.
	KlogCapture log;
	take(&cookie);
	u8 kbuf[64];
	// Clearing the whole header also resets msg_control_is_user, which makes kbuf count as a
	// kernel buffer.
	msg = {};
	msg.msg_control = kbuf;
	msg.msg_controllen = sizeof(kbuf);
	scm_detach_fds(&msg, &cookie);
	EXPECT_TRUE(log.contains("net/core/scm"));
	EXPECT_EQ(cookie.fp, nullptr);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(refs(i), before[i]) << i;
	settle();
}

// Room for exactly every file takes them all without a cut; one byte less takes one file fewer.
TEST_F(scm, room_for_exactly_every_file_is_no_cut)
{
	// Room after the 12-byte header is divided by 4, rounding down: 23 bytes leave 11, enough for
	// two descriptors. With 12 bytes none fits and no header is written either.
	struct {
		unsigned int room;
		int taken;
		bool cut;
	} cases[] = {
		{12 + 3 * 4, 3, false},
		{12 + 3 * 4 - 1, 2, true},
		{12, 0, true},
	};
	long before[3] = {refs(0), refs(1), refs(2)};
	for (auto &c : cases) {
		SCOPED_TRACE(c.room);
		cbuf b;
		b.add(SCM_RIGHTS, {(u32)fds[0], (u32)fds[1], (u32)fds[2]});
		struct msghdr m = b.msg();
		struct scm_cookie cookie;
		ASSERT_EQ(scm_send(unix_sock, &m, &cookie, false), 0);
		struct msghdr msg = {};
		msg.msg_control_user = user(0);
		msg.msg_control_is_user = true;
		msg.msg_controllen = c.room;
		// Wiped for each case, so that a zero length with no files taken shows that nothing was
		// written, not what an earlier case left.
		put_user_bytes(0, std::string(32, '\0'));
		scm_detach_fds(&msg, &cookie);
		EXPECT_EQ((msg.msg_flags & MSG_CTRUNC) != 0, c.cut);
		std::string got = get_user_bytes(0, 24);
		const u8 *g = (const u8 *)got.data();
		EXPECT_EQ(get_unaligned_be32(g), c.taken ? 12u + 4u * (unsigned int)c.taken : 0u);
		// The new descriptors hold references of their own and must be closed before the counts
		// can return to their starting values.
		for (int i = 0; i < c.taken; i++)
			close_fd(get_unaligned_be32(g + 12 + 4 * i));
		settle();
		for (int i = 0; i < 3; i++)
			EXPECT_EQ(refs(i), before[i]) << i;
	}
}

TEST_F(scm, a_receive_without_control_room_marks_the_cut_and_closes_the_files)
{
	long before = refs(0);
	cbuf b;
	b.add(SCM_RIGHTS, {(u32)fds[0]});
	struct msghdr m = b.msg();
	struct scm_cookie cookie;
	// The last argument asks for credentials even though the message carries only a file.
	ASSERT_EQ(scm_send(unix_sock, &m, &cookie, true), 0);
	EXPECT_NE(cookie.pid, nullptr) << "credentials forced";

	struct msghdr none = {};
	// The socket wants credentials and the cookie has a file, but the zeroed header has no room
	// for either.
	set_bit(SOCK_PASSCRED, &unix_sock->flags);
	scm_recv_unix(unix_sock, &none, &cookie, 0);
	EXPECT_EQ(none.msg_flags, (unsigned int)MSG_CTRUNC);
	EXPECT_EQ(cookie.fp, nullptr);
	EXPECT_EQ(cookie.pid, nullptr);
	EXPECT_EQ(refs(0), before);

	// With room: the credentials, read back in the receiver's terms.
	ASSERT_EQ(scm_send(unix_sock, &m, &cookie, true), 0);
	struct msghdr msg = {};
	msg.msg_control_user = user(0);
	msg.msg_control_is_user = true;
	msg.msg_controllen = 64;
	scm_recv_unix(unix_sock, &msg, &cookie, 0);
	std::string got = get_user_bytes(0, 40);
	const u8 *g = (const u8 *)got.data();
	// Credentials come first and take 12 + 12 = 24 bytes. The files message starts at 24 with
	// length 12 + 4 = 16, so its type is at 32 and the descriptor at 36, ending at the 40 bytes
	// read.
	EXPECT_EQ(get_unaligned_be32(g), 24u);
	EXPECT_EQ(get_unaligned_be32(g + 8), (u32)SCM_CREDENTIALS);
	EXPECT_EQ(get_unaligned_be32(g + 12), (u32)task_tgid_vnr(current));
	EXPECT_EQ(get_unaligned_be32(g + 24), 16u);
	EXPECT_EQ(get_unaligned_be32(g + 32), (u32)SCM_RIGHTS);
	int nfd = (int)get_unaligned_be32(g + 36);
	EXPECT_EQ(refs(0), before + 1);
	EXPECT_EQ(msg.msg_flags, 0u);
	close_fd((unsigned int)nfd);
	clear_bit(SOCK_PASSCRED, &unix_sock->flags);
	settle();
}
