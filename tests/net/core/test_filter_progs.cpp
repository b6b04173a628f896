// Networking programs end to end: loaded through bpf() by a simulated
// user caller with the real verifier, attached with the socket options,
// and run by the socket paths on real buffers.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kbpf.h"
#include "support/kcred.h"
#include "support/kfiles.h"
#include "support/ksockproto.h"
#include "support/ksyscall.h"
#include <net/pkt_cls.h>
#include <net/sock.h>
#include <net/sock_reuseport.h>
#include <uapi/bpf_ctx.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/syscalls.h>

using namespace kbpf;

namespace {

// User memory: the attribute record, the instructions and the log.
constexpr unsigned long ATTR = 0x1000, INSNS = 0x2000, LOG = 0x8000;
constexpr u32 LOG_SIZE = 0x4000;
constexpr u8 R0 = 0, R1 = 1, R2 = 2, R3 = 3;
#define OFF(f) ((s16)offsetof(struct __sk_buff, f))

struct filter_progs : files_test {
	ktest_proto p{"KPROG"};
	std::vector<struct sock *> socks;
	int saved_jit = 0;

	static void SetUpTestSuite() { ksock_boot(); }
	void SetUp() override
	{
		files_test::SetUp();
		saved_jit = bpf_jit_enable;
		bpf_jit_enable = 0;
		if (!current->files)
			current->files = dup_fd(&init_files, nullptr);
	}
	void TearDown() override
	{
		for (auto *sk : socks)
			sock_put(sk);
		socks.clear();
		rcu_test_end_grace_period();
		bpf_jit_enable = saved_jit;
		files_test::TearDown();
	}
	// bpf(BPF_PROG_LOAD) from user space as root: the descriptor or the error, the log kept.
	long load(u32 type, const prog &insns, std::string *log = nullptr)
	{
		memcpy((void *)(HOST_USER_START + INSNS), insns.data(), insns.size() * sizeof(insns[0]));
		memset((void *)(HOST_USER_START + LOG), 0, LOG_SIZE);
		union bpf_attr a = {};
		a.prog_type = type;
		a.insn_cnt = (u32)insns.size();
		a.insns = HOST_USER_START + INSNS;
		a.log_level = 1;
		a.log_size = LOG_SIZE;
		a.log_buf = HOST_USER_START + LOG;
		memcpy((void *)(HOST_USER_START + ATTR), &a, sizeof(a));
		as_user root(0, 0, cap(CAP_SYS_ADMIN));
		long fd = ksyscall(sys_bpf, BPF_PROG_LOAD, HOST_USER_START + ATTR, sizeof(a));
		if (log)
			*log = std::string((const char *)(HOST_USER_START + LOG));
		return fd;
	}
	struct sock *udp_sock()
	{
		struct sock *sk = ksock_new(&p);
		sk->skc_family = AF_INET;
		sk->sk_type = SOCK_DGRAM;
		sk->sk_protocol = IPPROTO_UDP;
		socks.push_back(sk);
		return sk;
	}
	int set_fd_option(struct sock *sk, int optname, long fd)
	{
		u32 ufd = (u32)fd;
		return sk_setsockopt(sk, SOL_SOCKET, optname, KERNEL_SOCKOPT(&ufd), sizeof(ufd));
	}
	static struct sk_buff *packet(unsigned int len)
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		memset(skb_put(skb, len), 0x42, len);
		return skb;
	}
};

TEST_F(filter_progs, a_socket_filter_reading_len_and_cb_trims_packets)
{
	// Keeps half the packet plus what the scratch word held (cleared for it), then marks the word.
	long fd = load(BPF_PROG_TYPE_SOCKET_FILTER, {
						       ldx(BPF_W, R2, R1, OFF(len)),
						       ldx(BPF_W, R3, R1, OFF(cb)),
						       stx(BPF_W, R1, R2, OFF(cb) + 4),
						       mov64_reg(R0, R2),
						       alu64_imm(BPF_RSH, R0, 1),
						       alu64_reg(BPF_ADD, R0, R3),
						       exit_insn(),
					       });
	ASSERT_GE(fd, 0);
	struct sock *sk = udp_sock();
	ASSERT_EQ(set_fd_option(sk, SO_ATTACH_BPF, fd), 0);
	for (unsigned int len : {40u, 13u}) {
		struct sk_buff *skb = packet(len);
		u8 *scratch = bpf_skb_cb(skb)->data;
		memset(scratch, 0x9, BPF_SKB_CB_DATA_LEN);
		EXPECT_EQ(sk_filter_trim_cap(sk, skb, 1), 0);
		EXPECT_EQ(skb->len, len / 2) << "the program saw its length and a cleared word";
		EXPECT_EQ(scratch[4], 0x9) << "the caller's control block came back";
		kfree_skb(skb);
	}
	EXPECT_EQ(sk_detach_filter(sk), 0);
	close_fd((unsigned int)fd);
}

TEST_F(filter_progs, a_mark_write_by_a_socket_filter_is_refused_by_the_verifier)
{
	std::string log;
	long fd = load(BPF_PROG_TYPE_SOCKET_FILTER, {raw(BPF_ST | BPF_MEM | BPF_W, R1, 0, OFF(mark), 1), mov64_imm(R0, 0), exit_insn()}, &log);
	EXPECT_EQ(fd, -EACCES);
	EXPECT_NE(log.find("invalid bpf_context access off=8 size=4\n"), std::string::npos) << log;
}

TEST_F(filter_progs, a_port_group_program_decides_the_selection)
{
	long drop = load(BPF_PROG_TYPE_SK_REUSEPORT, {mov64_imm(R0, SK_DROP), exit_insn()});
	long pass = load(BPF_PROG_TYPE_SK_REUSEPORT, {mov64_imm(R0, SK_PASS), exit_insn()});
	ASSERT_GE(drop, 0);
	ASSERT_GE(pass, 0);
	struct sock *a = udp_sock(), *b = udp_sock();
	a->skc_reuseport = b->skc_reuseport = 1;
	ASSERT_EQ(reuseport_alloc(a, false), 0);
	ASSERT_EQ(reuseport_add_sock(b, a, false), 0);
	struct sk_buff *skb = packet(20);

	ASSERT_EQ(set_fd_option(a, SO_ATTACH_REUSEPORT_EBPF, drop), 0);
	EXPECT_EQ(PTR_ERR(reuseport_select_sock(a, 0x80000000u, skb, 0)), -ECONNREFUSED) << "the program refused";
	ASSERT_EQ(set_fd_option(a, SO_ATTACH_REUSEPORT_EBPF, pass), 0);
	// Passing without a choice leaves it to the hash: the upper half of the range picks the second member.
	EXPECT_EQ(reuseport_select_sock(a, 0x80000000u, skb, 0), b);
	EXPECT_EQ(reuseport_select_sock(a, 0x1u, skb, 0), a);

	kfree_skb(skb);
	reuseport_detach_sock(b);
	reuseport_detach_sock(a);
	close_fd((unsigned int)drop);
	close_fd((unsigned int)pass);
}

// The traffic-control run stores the linear end the program bounds its reads with.
TEST_F(filter_progs, a_classifier_reads_up_to_the_stored_end)
{
	// Answers the 30th packet byte when the linear part holds it, else 0; chooses class 0x2a.
	long fd = load(3 /* traffic-control classifier */, {
						    ldx(BPF_W, R2, R1, OFF(data)),
						    ldx(BPF_W, R3, R1, OFF(data_end)),
						    raw(BPF_ST | BPF_MEM | BPF_W, R1, 0, OFF(tc_classid), 0x2a),
						    mov64_imm(R0, 0),
						    mov64_reg(4, R2),
						    alu64_imm(BPF_ADD, 4, 30),
						    jmp_reg(BPF_JGT, 4, R3, 1),
						    ldx(BPF_B, R0, R2, 29),
						    exit_insn(),
					    });
	ASSERT_GE(fd, 0);
	struct bpf_prog *prog = bpf_prog_get((u32)fd);
	ASSERT_FALSE(IS_ERR(prog));
	struct bpf_mprog_entry entry = {};
	entry.progs[0] = prog;
	for (unsigned int linear : {30u, 29u}) {
		struct sk_buff *skb = packet(linear);
		skb->data[linear - 1] = 0x5a;
		memset(skb->cb, 0xff, sizeof(skb->cb));
		EXPECT_EQ(tc_progs_run(&entry, skb), linear == 30 ? 0x5a : 0) << linear;
		EXPECT_EQ(((struct tc_skb_cb *)skb->cb)->bpf.tc_classid, 0x2a) << "the class the index is taken from";
		kfree_skb(skb);
	}
	bpf_prog_put(prog);
	close_fd((unsigned int)fd);
}

} // namespace
