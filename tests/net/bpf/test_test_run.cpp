// Test runs: the shared input, context and output steps at their limits,
// the run loop's repeat, signal and timing rules, and the syscall type's
// run through bpf().
#include "support/kbpf_prog.h"
#include <zelvo/bpf_test_run.h>
#include <zelvo/errno.h>
#include <arch/uaccess.h>

using namespace kprog;

namespace {

struct test_run : bpf_prog_test {
	static union bpf_attr data_attr(u32 size_in, u32 size_out = 0, bool out = true)
	{
		union bpf_attr a = {};
		a.test.data_size_in = size_in;
		a.test.data_in = uptr(BUF);
		a.test.data_size_out = size_out;
		a.test.data_out = out ? uptr(KEY) : 0;
		return a;
	}
};

TEST_F(test_run, data_in_limits)
{
	put_user_bytes(BUF, std::string(4096, 'x'));
	// A packet run's head- and tailroom leave 4096 - 66 - 256 for the input.
	const struct {
		u32 size;
		int want;
	} cases[] = { { 13, -EINVAL }, { 14, 0 }, { 3774, 0 }, { 3775, -EINVAL }, { 4096, -EINVAL } };
	for (const auto &c : cases) {
		union bpf_attr a = data_attr(c.size);
		void *d = test_run_data_in(&a, c.size, 66, 256);
		if (c.want) {
			EXPECT_EQ(d, ERR_PTR(c.want)) << c.size;
			continue;
		}
		ASSERT_FALSE(IS_ERR(d)) << c.size;
		const u8 *p = (const u8 *)d;
		EXPECT_EQ(p[65], 0);
		EXPECT_EQ(p[66], 'x');
		EXPECT_EQ(p[66 + c.size - 1], 'x');
		// Padding to 32 and the tailroom are zero.
		EXPECT_EQ(p[66 + c.size], 0) << c.size;
		kfree(d);
	}
	// An unreadable input is a fault, not a short copy.
	union bpf_attr a = data_attr(14);
	a.test.data_in = 0x10;
	EXPECT_EQ(test_run_data_in(&a, 14, 0, 0), ERR_PTR(-EFAULT));
}

TEST_F(test_run, ctx_in_tail_and_absence)
{
	union bpf_attr a = {};
	EXPECT_EQ(test_run_ctx_in(&a, 24), nullptr) << "no context in or out";

	std::string in(32, '\0');
	in[0] = 1;
	in[23] = 2;
	put_user_bytes(VAL, in);
	a.test.ctx_in = uptr(VAL);
	a.test.ctx_size_in = 32;
	void *c = test_run_ctx_in(&a, 24);
	ASSERT_FALSE(IS_ERR_OR_NULL(c)) << "zero bytes beyond the maximum are accepted";
	EXPECT_EQ(((u8 *)c)[0], 1);
	EXPECT_EQ(((u8 *)c)[23], 2);
	kfree(c);

	in[24] = 1;
	put_user_bytes(VAL, in);
	EXPECT_EQ(test_run_ctx_in(&a, 24), ERR_PTR(-E2BIG));

	// A short input leaves the rest of the context zero; an output alone gets a zeroed one.
	a.test.ctx_size_in = 1;
	c = test_run_ctx_in(&a, 24);
	ASSERT_FALSE(IS_ERR_OR_NULL(c));
	EXPECT_EQ(((u8 *)c)[23], 0);
	kfree(c);
	union bpf_attr o = {};
	o.test.ctx_out = uptr(VAL);
	c = test_run_ctx_in(&o, 24);
	ASSERT_FALSE(IS_ERR_OR_NULL(c));
	kfree(c);
}

TEST_F(test_run, data_out_truncation_and_fragments)
{
	u8 pkt[60];
	for (u32 i = 0; i < sizeof(pkt); i++)
		pkt[i] = (u8)(i + 1);
	put_user_bytes(KEY, std::string(64, '\xee'));
	put_user_bytes(ATTR, std::string(sizeof(union bpf_attr), '\0'));
	auto *ua = (union bpf_attr __user *)(HOST_USER_START + ATTR);

	union bpf_attr a = data_attr(60, 10);
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, nullptr, 0, 60, 5, 77), -ENOSPC);
	std::string got = get_user_bytes(KEY, 11);
	EXPECT_EQ(got.substr(0, 10), std::string((const char *)pkt, 10));
	EXPECT_EQ((u8)got[10], 0xee) << "nothing beyond the capacity";
	union bpf_attr back = read_back();
	EXPECT_EQ((u32)back.test.data_size_out, 60u);
	EXPECT_EQ((u32)back.test.retval, 5u);
	EXPECT_EQ((u32)back.test.duration, 77u);

	// Capacity exactly the size, and 0 (unlimited), copy everything.
	for (u32 cap : { 60u, 0u }) {
		a = data_attr(60, cap);
		EXPECT_EQ(test_run_data_out(&a, ua, pkt, nullptr, 0, 60, 0, 0), 0) << cap;
		EXPECT_EQ(get_user_bytes(KEY, 60), std::string((const char *)pkt, 60));
	}

	// Linear part first, then the fragments in order; a cut output is a prefix.
	const u8 f1[4] = { 0xa1, 0xa2, 0xa3, 0xa4 }, f2[2] = { 0xb1, 0xb2 };
	const struct test_run_frag frags[] = { { f1, 4 }, { f2, 2 } };
	put_user_bytes(KEY, std::string(64, '\xee'));
	a = data_attr(60, 0);
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, frags, 2, 16, 0, 0), 0);
	got = get_user_bytes(KEY, 17);
	EXPECT_EQ(got.substr(0, 10), std::string((const char *)pkt, 10));
	EXPECT_EQ(got.substr(10, 6), std::string("\xa1\xa2\xa3\xa4\xb1\xb2"));
	EXPECT_EQ((u8)got[16], 0xee);
	put_user_bytes(KEY, std::string(64, '\xee'));
	a = data_attr(60, 12);
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, frags, 2, 16, 0, 0), -ENOSPC);
	got = get_user_bytes(KEY, 13);
	EXPECT_EQ(got.substr(0, 12), std::string((const char *)pkt, 10) + "\xa1\xa2");
	EXPECT_EQ((u8)got[12], 0xee);
	EXPECT_EQ((u32)read_back().test.data_size_out, 16u);

	// An unwritable output is a fault.
	a = data_attr(60, 0);
	a.test.data_out = 0x10;
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, nullptr, 0, 60, 0, 0), -EFAULT);

	// A fault in the fragments' part is a fault too.
	a = data_attr(60, 0);
	a.test.data_out = uptr(0x8000 - 10);
	host_user_set_pages(HOST_USER_START + 0x8000, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, frags, 2, 16, 0, 0), -EFAULT);
	host_user_set_pages(HOST_USER_START + 0x8000, 4096, HOST_USER_RW);

	// Without an output address only the size and results go back.
	a = data_attr(60, 10, false);
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, nullptr, 0, 60, 0, 0), -ENOSPC);
	EXPECT_EQ((u32)read_back().test.data_size_out, 60u);
}

TEST_F(test_run, ctx_out_capacity)
{
	const u8 ctx[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
	auto *ua = (union bpf_attr __user *)(HOST_USER_START + ATTR);
	put_user_bytes(ATTR, std::string(sizeof(union bpf_attr), '\0'));
	put_user_bytes(VAL, std::string(16, '\0'));
	union bpf_attr a = {};
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), 0) << "no output asked for";
	a.test.ctx_out = uptr(VAL);
	a.test.ctx_size_out = 5;
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), -ENOSPC);
	EXPECT_EQ(get_user_bytes(VAL, 6), std::string("\1\2\3\4\5\0", 6));
	EXPECT_EQ((u32)read_back().test.ctx_size_out, 8u);
	a.test.ctx_size_out = 8;
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), 0);
	EXPECT_EQ(get_user_bytes(VAL, 8), std::string((const char *)ctx, 8));
	a.test.ctx_out = 0x10;
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), -EFAULT);
}

// Counts its runs; raises a signal on the run given.
u32 loop_runs, loop_signal_at;
u64 count_run(u64, u64, u64, u64, u64)
{
	if (++loop_runs == loop_signal_at)
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
	return loop_runs;
}

TEST_F(test_run, loop_repeat_signal_and_duration)
{
	kbpf::prog p = { kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(count_run)), kbpf::exit_insn() };
	struct bpf_prog *fp = kbpf::make(p);
	ASSERT_NE(fp, nullptr);
	const struct {
		u32 repeat, signal_at, runs;
		int want;
	} cases[] = {
		{ 0, 0, 1, 0 },	     // 0 counts as 1
		{ 1, 0, 1, 0 },
		{ 5, 0, 5, 0 },
		{ 1000000, 3, 3, -EINTR }, // a signal ends a long repeat after the run that saw it
		{ 3, 3, 3, 0 },	     // the last run ends the loop before the signal is looked at
	};
	for (const auto &c : cases) {
		loop_runs = 0;
		loop_signal_at = c.signal_at;
		u32 retval = 0, duration = 0xdead;
		EXPECT_EQ(test_run_loop(fp, nullptr, c.repeat, &retval, &duration), c.want) << c.repeat;
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
		EXPECT_EQ(loop_runs, c.runs) << c.repeat;
		EXPECT_EQ(retval, c.runs) << "the last run's result";
		if (!c.want)
			EXPECT_NE(duration, 0xdeadu);
	}
	__bpf_prog_free(fp);

	// The average is clamped to 32 bits.
	struct test_run_timer t = { NO_MIGRATE, 0, 0, 0 };
	test_run_timer_enter(&t);
	t.time_spent = 0x100000000ULL * 4;
	int err = 1;
	u32 duration = 0;
	EXPECT_TRUE(test_run_timer_continue(&t, 2, 2, &err, &duration));
	test_run_timer_leave(&t);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(duration, 0xffffffffu);
}

TEST_F(test_run, flow_dissector_run)
{
	// Marks the keys' protocol as UDP through the context's keys pointer; returns 0.
	kbpf::prog p = { kbpf::ldx(BPF_W, 2, 1, 0), kbpf::mov64_imm(3, 17), kbpf::stx(BPF_B, 2, 3, 9),
			 kbpf::mov64_imm(0, 0), kbpf::exit_insn() };
	struct bpf_prog *fp = kbpf::make(p);
	ASSERT_NE(fp, nullptr);
	std::string pkt(40, '\0');
	pkt[12] = 0x08;
	put_user_bytes(BUF, pkt);
	put_user_bytes(ATTR, std::string(sizeof(union bpf_attr), '\0'));
	auto *ua = (union bpf_attr __user *)(HOST_USER_START + ATTR);
	auto run = [&](union bpf_attr a) { return bpf_prog_test_run_flow_dissector(fp, &a, ua); };

	union bpf_attr a = data_attr(40, 0);
	a.test.repeat = 3;
	ASSERT_EQ(run(a), 0);
	std::string keys = get_user_bytes(KEY, 56);
	u16 nhoff;
	memcpy(&nhoff, keys.data(), 2);
	EXPECT_EQ(nhoff, 14) << "dissection starts after the Ethernet header";
	EXPECT_EQ((u8)keys[9], 17) << "the program's answer";
	EXPECT_EQ((u8)keys[10], 0x08);
	EXPECT_EQ((u8)keys[11], 0x00);
	EXPECT_EQ((u32)read_back().test.data_size_out, 56u);

	// Flags are the only thing a context may carry.
	std::string ctx(56, '\0');
	ctx[48] = 0x12;
	put_user_bytes(VAL, ctx);
	a.test.ctx_in = uptr(VAL);
	a.test.ctx_size_in = 56;
	ASSERT_EQ(run(a), 0);
	u32 flags;
	memcpy(&flags, get_user_bytes(KEY + 48, 4).data(), 4);
	EXPECT_EQ(flags, 0x12u);

	const struct {
		const char *what;
		void (*set)(union bpf_attr &);
		u32 ctx_byte;
	} refused[] = {
		{ "flags", [](union bpf_attr &x) { x.test.flags = 1; }, 56 },
		{ "cpu", [](union bpf_attr &x) { x.test.cpu = 1; }, 56 },
		{ "batch", [](union bpf_attr &x) { x.test.batch_size = 1; }, 56 },
		{ "13 bytes", [](union bpf_attr &x) { x.test.data_size_in = 13; }, 56 },
		{ "keys field before the flags", [](union bpf_attr &) {}, 47 },
		{ "keys field after the flags", [](union bpf_attr &) {}, 52 },
	};
	for (const auto &r : refused) {
		std::string c(56, '\0');
		if (r.ctx_byte < 56)
			c[r.ctx_byte] = 1;
		put_user_bytes(VAL, c);
		union bpf_attr b = a;
		r.set(b);
		EXPECT_EQ(run(b), -EINVAL) << r.what;
	}
	__bpf_prog_free(fp);
}

// Adds the context's first two words into its third; returns 7.
kbpf::prog adder()
{
	return { kbpf::ldx(BPF_W, 2, 1, 0), kbpf::ldx(BPF_W, 3, 1, 4), kbpf::alu64_reg(BPF_ADD, 2, 3),
		 kbpf::stx(BPF_W, 1, 2, 8), kbpf::mov64_imm(0, 7), kbpf::exit_insn() };
}

TEST_F(test_run, syscall_run)
{
	int fd = (int)load(adder());
	ASSERT_GE(fd, 0);
	prog_of(fd)->aux->max_ctx_offset = 12;
	u32 words[3] = { 40, 2, 0 };
	put_user_bytes(VAL, std::string((const char *)words, sizeof(words)));
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	a.test.ctx_in = uptr(VAL);
	a.test.ctx_size_in = 12;
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
	EXPECT_EQ((u32)read_back().test.retval, 7u);
	std::string ctx = get_user_bytes(VAL, 12);
	memcpy(words, ctx.data(), sizeof(words));
	EXPECT_EQ(words[2], 42u) << "the context is copied back";

	const struct {
		const char *what;
		void (*set)(union bpf_attr &);
	} refused[] = {
		{ "repeat 1", [](union bpf_attr &x) { x.test.repeat = 1; } },
		{ "data in", [](union bpf_attr &x) { x.test.data_in = uptr(BUF); } },
		{ "data out", [](union bpf_attr &x) { x.test.data_out = uptr(BUF); } },
		{ "context out", [](union bpf_attr &x) { x.test.ctx_out = uptr(BUF), x.test.ctx_size_out = 4; } },
		{ "duration", [](union bpf_attr &x) { x.test.duration = 1; } },
		{ "flags", [](union bpf_attr &x) { x.test.flags = 1; } },
		{ "batch", [](union bpf_attr &x) { x.test.batch_size = 1; } },
		{ "below the largest access", [](union bpf_attr &x) { x.test.ctx_size_in = 11; } },
	};
	for (const auto &r : refused) {
		union bpf_attr b = a;
		r.set(b);
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, b), -EINVAL) << r.what;
	}

	// Without a context the program may touch none; the context size tops out at 65535.
	prog_of(fd)->aux->max_ctx_offset = 0;
	kbpf::prog ret = { kbpf::mov64_imm(0, 3), kbpf::exit_insn() };
	int fd2 = (int)load(ret);
	ASSERT_GE(fd2, 0);
	union bpf_attr n = {};
	n.test.prog_fd = (u32)fd2;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, n), 0);
	EXPECT_EQ((u32)read_back().test.retval, 3u);
	put_user_bytes(BUF, std::string(65536, '\0'));
	n.test.ctx_in = uptr(BUF);
	n.test.ctx_size_in = 65535;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, n), 0);
	n.test.ctx_size_in = 65536;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, n), -EINVAL);
	// An unreadable context is a fault.
	n.test.ctx_in = 0x10;
	n.test.ctx_size_in = 4;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, n), -EFAULT);
	close_fd(fd);
	close_fd(fd2);
}

TEST_F(test_run, in_kernel_callers)
{
	int fd = (int)load(adder());
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of(fd);
	p->aux->max_ctx_offset = 12;
	make_loadable({ 1 });
	int other = (int)load(ret0(), 1);
	ASSERT_GE(other, 0);

	u32 words[3] = { 1, 2, 0 };
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	a.test.ctx_in = (u64)(unsigned long)words;
	a.test.ctx_size_in = 12;
	ASSERT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	EXPECT_EQ((u32)a.test.retval, 7u);
	EXPECT_EQ(words[2], 3u) << "the caller's memory is the context";

	union bpf_attr b = a;
	b.test.data_in = 1;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &b, sizeof(b)), -EINVAL);
	b = a;
	b.test.ctx_size_in = 11;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &b, sizeof(b)), -EINVAL);
	b = a;
	b.test.prog_fd = (u32)other;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &b, sizeof(b)), -EINVAL) << "only syscall programs";
	// A program already running on this processor is not entered again.
	(*this_cpu_ptr(p->recursion))++;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), -EBUSY);
	(*this_cpu_ptr(p->recursion))--;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	close_fd(fd);
	close_fd(other);
}

TEST_F(test_run, type_without_a_run)
{
	make_loadable({ 1 });
	int fd = (int)load(ret0(), 1);
	ASSERT_GE(fd, 0);
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOTSUPP);
	close_fd(fd);
}

} // namespace
