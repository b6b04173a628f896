// The BPF iterator "unix": every sock of the namespace once, a sock whose
// program run asks for it again shown again by the next read, and the
// last call with no sock.
#include "net/unix/unix_env.h"
#include "support/kbpf.h"
#include "support/ksyscall.h"
#include <algorithm>
#include <zelvo/bpf.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>

namespace {

struct seen_state {
	std::vector<struct sock *> socks;
	struct sock *retry;
	bool retried;
};
seen_state seen;

// The program's helper: the sock (null at the end), and whether to ask again.
u64 record_sock(u64 ctx_p, u64, u64, u64, u64)
{
	auto *ctx = (const u64 *)(unsigned long)ctx_p;
	auto *meta = (struct bpf_iter_meta *)(unsigned long)ctx[0];
	auto *sk = (struct sock *)(unsigned long)ctx[1];
	if (sk && sk == seen.retry && !seen.retried) {
		seen.retried = true;
		return 1;
	}
	seen.socks.push_back(sk);
	seq_puts(meta->seq, "s\n");
	return 0;
}

struct unix_bpf_iter : unix_test {
	long link_fd = -1;

	void SetUp() override
	{
		unix_test::SetUp();
		seen = {};
		kbpf::prog p = {
			kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(record_sock)),
			kbpf::exit_insn(),
		};
		struct bpf_prog *prog = kbpf::make(p);
		ASSERT_NE(prog, nullptr);
		prog->type = BPF_PROG_TYPE_TRACING;
		prog->expected_attach_type = BPF_TRACE_ITER;
		prog->aux->attach_func_name = "bpf_iter_unix";
		prog->aux->attach_btf_id = 900;
		ASSERT_TRUE(bpf_iter_prog_supported(prog));
		union bpf_attr a = {};
		link_fd = bpf_iter_link_attach(&a, USER_BPFPTR(nullptr), prog);
		ASSERT_GE(link_fd, 0);
	}
	void TearDown() override
	{
		close_fd((unsigned int)link_fd);
		unix_test::TearDown();
	}
	long iter_fd()
	{
		struct bpf_link *link = bpf_link_get_from_fd((u32)link_fd);
		long fd = bpf_iter_open_fd(link);
		bpf_link_put(link);
		return fd;
	}
	static long read_once(long fd, size_t n = 4096)
	{
		return ksyscall(sys_read, (unsigned long)fd, HOST_USER_START + 0x8000, n);
	}
};

TEST_F(unix_bpf_iter, every_sock_once_then_the_end)
{
	std::vector<struct sock *> made;
	for (int i = 0; i < 20; i++)
		made.push_back(make(i % 2 ? SOCK_DGRAM : SOCK_STREAM)->sk);
	long fd = iter_fd();
	ASSERT_GE(fd, 0);
	// Reads of two records each: the walk resumes inside buckets.
	long r;
	while ((r = read_once(fd, 4)) > 0)
		;
	EXPECT_EQ(r, 0);
	ASSERT_FALSE(seen.socks.empty());
	EXPECT_EQ(seen.socks.back(), nullptr);
	for (struct sock *sk : made)
		EXPECT_EQ(std::count(seen.socks.begin(), seen.socks.end(), sk), 1);
	EXPECT_EQ(seen.socks.size(), made.size() + 1);
	close_fd((unsigned int)fd);
}

TEST_F(unix_bpf_iter, sock_asked_for_again_comes_first_in_the_next_read)
{
	struct sock *a = make(SOCK_DGRAM)->sk, *b = make(SOCK_DGRAM)->sk;
	long fd = iter_fd();
	// The retry goes to whichever sock the walk meets second.
	seen.retry = nullptr;
	while (read_once(fd) > 0)
		;
	ASSERT_EQ(seen.socks.size(), 3u);
	struct sock *second = seen.socks[1];
	close_fd((unsigned int)fd);

	seen = {};
	seen.retry = second;
	fd = iter_fd();
	long first = read_once(fd);
	EXPECT_EQ(first, 2);
	EXPECT_EQ(seen.socks.size(), 1u);
	while (read_once(fd) > 0)
		;
	ASSERT_EQ(seen.socks.size(), 3u);
	EXPECT_EQ(seen.socks[1], second);
	EXPECT_TRUE((seen.socks[0] == a && second == b) || (seen.socks[0] == b && second == a));
	close_fd((unsigned int)fd);
}

} // namespace
