// Test runs: the shared input, context and output steps at their limits,
// the run loop's repeat, signal and timing rules, and the syscall type's
// run through bpf().
#include "support/kbpf_prog.h"
#include "support/kboot.h"
#include "support/ksockproto.h"
#include <zelvo/bpf_test_run.h>
#include <zelvo/bpf_trampoline.h>
#include <zelvo/errno.h>
#include <zelvo/fault_inject.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <uapi/bpf_ctx.h>
#include <net/netfilter/nf_bpf_link.h>
#include <net/sock.h>
#include <net/filter_xdp.h>
#include <net/xdp.h>
#include <arch/uaccess.h>

using namespace kprog;

namespace {

// The fixture addresses user memory by fixed slots: BUF holds the input, KEY doubles as the output
// area, VAL carries contexts and ATTR receives the attribute that read_back() fetches. The tests
// below share these slots and refill them before use, because an earlier case's bytes stay there
// until something overwrites them.
struct test_run : bpf_prog_test {
	// A size_out of 0 means no limit on the copy, not an empty output. Passing out = false leaves
	// the output address null instead, and then just the size and results go back.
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
	// The whole 4096 bytes are readable, so the refusals of 3775 and 4096 must come from the size
	// check and not from a fault while copying.
	put_user_bytes(BUF, std::string(4096, 'x'));
	// A packet run's head- and tailroom leave 4096 - 66 - 256 for the input.
	const struct {
		u32 size;
		int want;
	} cases[] = { { 13, -EINVAL }, { 14, 0 }, { 3774, 0 }, { 3775, -EINVAL }, { 4096, -EINVAL } };
	for (const auto &c : cases) {
		union bpf_attr a = data_attr(c.size);
		// The headroom comes first in the buffer, so p[65] is its last byte and p[66] the first
		// input byte. With 14 bytes of input the data fills p[66] to p[79] and p[80] is the first
		// byte after it; with 3774 bytes that byte is p[3840], which leaves exactly 256 up to
		// 4096.
		void *d = test_run_data_in(&a, c.size, 66, 256);
		if (c.want) {
			EXPECT_EQ(d, ERR_PTR(c.want)) << c.size;
			// An error pointer must neither be read through nor handed to kfree(), so a refused
			// size ends its case here.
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
	// Null means that no context was asked for and is not an error. The later checks therefore use
	// IS_ERR_OR_NULL, since a null result would be wrong once an address is given.
	EXPECT_EQ(test_run_ctx_in(&a, 24), nullptr) << "no context in or out";

	// The input is 32 bytes against a maximum of 24. Byte 23 is the last one that can reach the
	// context and byte 24 the first one beyond it, so marking these two bytes tests both sides of
	// the limit.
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

	// One nonzero byte past the maximum is enough for a refusal, because accepting it would
	// silently drop something the caller set.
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
	// The packet holds 1 to 60, with no zero and no 0xee, so a byte that was never copied cannot
	// pass for packet data.
	u8 pkt[60];
	for (u32 i = 0; i < sizeof(pkt); i++)
		pkt[i] = (u8)(i + 1);
	put_user_bytes(KEY, std::string(64, '\xee'));
	put_user_bytes(ATTR, std::string(sizeof(union bpf_attr), '\0'));
	auto *ua = (union bpf_attr __user *)(HOST_USER_START + ATTR);

	union bpf_attr a = data_attr(60, 10);
	// The trailing arguments are the fragments and their count, the total size, the return value
	// and the duration. The -ENOSPC does not stop the results: the caller still learns the full
	// size of 60, with 5 and 77, and can come back with a larger buffer.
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
	// The size of 16 is the total, fragments included, so the linear part is 16 - 4 - 2 = 10 bytes
	// although pkt itself is longer. Byte 16 of the output must keep its 0xee filler.
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, frags, 2, 16, 0, 0), 0);
	got = get_user_bytes(KEY, 17);
	EXPECT_EQ(got.substr(0, 10), std::string((const char *)pkt, 10));
	EXPECT_EQ(got.substr(10, 6), std::string("\xa1\xa2\xa3\xa4\xb1\xb2"));
	EXPECT_EQ((u8)got[16], 0xee);
	put_user_bytes(KEY, std::string(64, '\xee'));
	// Twelve bytes take the 10 linear ones and the first two of f1. f2 is not reached, yet the
	// reported size stays 16.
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
	// The 10 linear bytes end exactly at 0x8000, where the absent page starts. They copy without
	// trouble and the first byte of f1 is the one that faults, which singles out the fragment
	// path.
	a.test.data_out = uptr(0x8000 - 10);
	host_user_set_pages(HOST_USER_START + 0x8000, 4096, HOST_USER_ABSENT);
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, frags, 2, 16, 0, 0), -EFAULT);
	// The page has to be made writable again, since the mapping outlives this step and later runs
	// use the same user memory.
	host_user_set_pages(HOST_USER_START + 0x8000, 4096, HOST_USER_RW);

	// Without an output address only the size and results go back.
	a = data_attr(60, 10, false);
	// The capacity is still compared with the size when there is nowhere to copy to: 10 is less
	// than 60, so the call reports -ENOSPC.
	EXPECT_EQ(test_run_data_out(&a, ua, pkt, nullptr, 0, 60, 0, 0), -ENOSPC);
	EXPECT_EQ((u32)read_back().test.data_size_out, 60u);

	// Results that cannot be written back are a fault, before a short capacity.
	host_user_set_pages(HOST_USER_START + ATTR, sizeof(union bpf_attr), HOST_USER_RO);
	// With a writable attribute a capacity of 0 would succeed and 10 would give -ENOSPC. Both turn
	// into -EFAULT here, which shows that the failed write-back takes precedence.
	for (u32 cap : { 0u, 10u }) {
		a = data_attr(60, cap);
		EXPECT_EQ(test_run_data_out(&a, ua, pkt, nullptr, 0, 60, 0, 0), -EFAULT) << cap;
	}
	host_user_set_pages(HOST_USER_START + ATTR, sizeof(union bpf_attr), HOST_USER_RW);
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
	// Five bytes are copied and the sixth keeps its zero. As with packet data, the size written
	// back is the full 8 and not the 5 that fitted.
	EXPECT_EQ(get_user_bytes(VAL, 6), std::string("\1\2\3\4\5\0", 6));
	EXPECT_EQ((u32)read_back().test.ctx_size_out, 8u);
	a.test.ctx_size_out = 8;
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), 0);
	EXPECT_EQ(get_user_bytes(VAL, 8), std::string((const char *)ctx, 8));
	a.test.ctx_out = 0x10;
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), -EFAULT);
	// So is a context size that cannot be written back.
	a.test.ctx_out = uptr(VAL);
	host_user_set_pages(HOST_USER_START + ATTR, sizeof(union bpf_attr), HOST_USER_RO);
	EXPECT_EQ(test_run_ctx_out(&a, ua, ctx, 8), -EFAULT);
	host_user_set_pages(HOST_USER_START + ATTR, sizeof(union bpf_attr), HOST_USER_RW);
}

// Counts its runs; raises a signal on the run given.
u32 loop_runs, loop_signal_at;
u64 count_run(u64, u64, u64, u64, u64)
{
	if (++loop_runs == loop_signal_at)
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
	// Returning the running count lets the test tell which run's result the loop kept: after five
	// runs the value has to be 5.
	return loop_runs;
}

TEST_F(test_run, loop_repeat_signal_and_duration)
{
	// The program is a bare call of the host function followed by exit, so the function's return
	// value is left in the result register and becomes the program's return value.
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
		// The odd starting duration shows whether the loop stored one. It is checked for completed
		// runs alone, since an interrupted run promises no average.
		u32 retval = 0, duration = 0xdead;
		EXPECT_EQ(test_run_loop(fp, nullptr, c.repeat, &retval, &duration), c.want) << c.repeat;
		// The flag sits on the current task and would otherwise end the next case's loop after its
		// first run. The case of three runs also leaves it set, because that loop finishes without
		// looking at it.
		clear_tsk_thread_flag(current, _TIF_SIGPENDING);
		EXPECT_EQ(loop_runs, c.runs) << c.repeat;
		EXPECT_EQ(retval, c.runs) << "the last run's result";
		if (!c.want)
			EXPECT_NE(duration, 0xdeadu);
	}
	// A program with control-group storage gets its own for the run; without memory it does not run.
	union bpf_attr m = {};
	m.map_type = BPF_MAP_TYPE_CGROUP_STORAGE;
	m.key_size = 8;
	m.value_size = 8;
	long map_fd = bpf(BPF_MAP_CREATE, m);
	ASSERT_GE(map_fd, 0);
	// The map reference taken here is dropped by bpf_map_put() below. The pointer is then cleared
	// before __bpf_prog_free(), so the program is not freed while still naming a map whose
	// reference is gone.
	fp->aux->cgroup_storage[0] = bpf_map_get((u32)map_fd);
	ASSERT_FALSE(IS_ERR(fp->aux->cgroup_storage[0]));
	// The failing round goes first, so the round after it also shows that a failed storage
	// allocation leaves the program able to run.
	for (bool fail : { true, false }) {
		loop_runs = loop_signal_at = 0;
		u32 retval = 0, duration = 0;
		if (fail)
			alloc_fault_inject_nth(1);
		EXPECT_EQ(test_run_loop(fp, nullptr, 1, &retval, &duration), fail ? -ENOMEM : 0);
		alloc_fault_inject_reset();
		EXPECT_EQ(loop_runs, fail ? 0u : 1u);
	}
	bpf_map_put(fp->aux->cgroup_storage[0]);
	fp->aux->cgroup_storage[0] = nullptr;
	close_fd((int)map_fd);
	__bpf_prog_free(fp);

	// The average is clamped to 32 bits.
	struct test_run_timer t = { NO_MIGRATE, 0, 0, 0 };
	test_run_timer_enter(&t);
	t.time_spent = 0x100000000ULL * 4;
	// Starting from 1 shows that finishing the last repeat sets the error to 0 and does not just
	// leave it alone.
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
	// Bytes 12 and 13 form the EtherType 0x0800. It turns up at offset 10 of the returned keys
	// still in network order, which is why the two bytes are compared one by one.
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
	// Copying the field out avoids reading a 16-bit value through a character buffer that need not
	// be aligned for it.
	memcpy(&nhoff, keys.data(), 2);
	EXPECT_EQ(nhoff, 14) << "dissection starts after the Ethernet header";
	EXPECT_EQ((u8)keys[9], 17) << "the program's answer";
	EXPECT_EQ((u8)keys[10], 0x08);
	EXPECT_EQ((u8)keys[11], 0x00);
	EXPECT_EQ((u32)read_back().test.data_size_out, 56u);

	// Flags are the only thing a context may carry.
	std::string ctx(56, '\0');
	// The flags take up bytes 48 to 51 of the 56-byte keys. Bytes 47 and 52, refused further down,
	// are their direct neighbours on either side.
	ctx[48] = 0x12;
	put_user_bytes(VAL, ctx);
	a.test.ctx_in = uptr(VAL);
	a.test.ctx_size_in = 56;
	ASSERT_EQ(run(a), 0);
	u32 flags;
	memcpy(&flags, get_user_bytes(KEY + 48, 4).data(), 4);
	EXPECT_EQ(flags, 0x12u);

	// A ctx_byte of 56 lies past the end and means that the context stays zero, so those cases
	// fail through their attribute change alone. The last two do the reverse and leave the
	// attribute as it is.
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
		// Starting from a copy of the attribute that was just accepted leaves one difference per
		// case, so an -EINVAL can be put down to that difference.
		union bpf_attr b = a;
		r.set(b);
		EXPECT_EQ(run(b), -EINVAL) << r.what;
	}
	// An Ethernet header alone is enough.
	put_user_bytes(VAL, std::string(56, '\0'));
	// The context was zeroed just above because the last refused case left its byte set in VAL,
	// and this attribute still points there.
	union bpf_attr least = a;
	least.test.data_size_in = 14;
	EXPECT_EQ(run(least), 0);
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
	// The largest context access is set by hand to the three words the program touches. That makes
	// 12 the smallest context size this program accepts, and 11 is refused below.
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
	// Without memory for the context the program does not run.
	words[2] = 0;
	// The third word goes back to 0 first, since the 42 from the successful run would hide whether
	// the program ran again.
	put_user_bytes(VAL, std::string((const char *)words, sizeof(words)));
	alloc_fault_inject_flags(GFP_USER);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOMEM);
	alloc_fault_inject_reset();
	memcpy(words, get_user_bytes(VAL, 12).data(), sizeof(words));
	EXPECT_EQ(words[2], 0u);

	// Each entry makes one change to an attribute that has already run with success. Even a repeat
	// of 1 is refused, so this type insists on the field being left at 0.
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
	// One byte more than the limit is mapped and filled, so the refusal of 65536 is due to the
	// size and not to memory that cannot be read.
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

// These functions exist to be attached to, so their arithmetic must stay predictable. The second
// raises b from 5 to 6 and returns 1 + 6 = 7; the third raises it to 7 and returns the sum of its
// values, 28.
TEST_F(test_run, tracing_targets)
{
	EXPECT_EQ(bpf_fentry_test1(41), 42);
	int b = 5;
	EXPECT_EQ(bpf_modify_return_test(1, &b), 7);
	EXPECT_EQ(b, 6);
	EXPECT_EQ(bpf_modify_return_test2(1, &b, 2, 3, (void *)4, 5, 6), 1 + 7 + 2 + 3 + 4 + 5 + 6);
	EXPECT_EQ(b, 7);
}

TEST_F(test_run, in_kernel_callers)
{
	int fd = (int)load(adder());
	ASSERT_GE(fd, 0);
	struct bpf_prog *p = prog_of(fd);
	p->aux->max_ctx_offset = 12;
	// Type 1 is made loadable to get a valid program of another type. The -EINVAL it earns below
	// is then about its type and not about a bad descriptor.
	make_loadable({ 1 });
	int other = (int)load(ret0(), 1);
	ASSERT_GE(other, 0);

	u32 words[3] = { 1, 2, 0 };
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	// An in-kernel caller passes a plain kernel pointer where the system call expects a user
	// address. The program works directly on words, with no copy in or out, and the return value
	// lands in the caller's own attribute.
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
	// The raised per-processor count is what marks the program as running. The call after the
	// count is lowered must succeed again, which also shows that the refused call left the count
	// balanced.
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), -EBUSY);
	(*this_cpu_ptr(p->recursion))--;
	EXPECT_EQ(kern_sys_bpf(BPF_PROG_TEST_RUN, &a, sizeof(a)), 0);
	close_fd(fd);
	close_fd(other);
}

TEST_F(test_run, type_without_a_run)
{
	// Loading works for this type but running does not, and the two are separate abilities. In the
	// networking fixture below, which boots more of the system first, programs of the same type do
	// run.
	make_loadable({ 1 });
	int fd = (int)load(ret0(), 1);
	ASSERT_GE(fd, 0);
	union bpf_attr a = {};
	a.test.prog_fd = (u32)fd;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOTSUPP);
	close_fd(fd);
}

// ---- Networking runs ----

// Runs on a booted device core: the namespace's loopback device is there.
struct test_run_net : test_run {
	// A static function of this name hides the base class's version, so the base setup has to be
	// called explicitly, and it comes before the network boot.
	static void SetUpTestSuite()
	{
		test_run::SetUpTestSuite();
		ksock_boot();
	}
	static union bpf_attr run_attr(int fd, u32 size, u32 size_out = 0)
	{
		union bpf_attr a = data_attr(size, size_out);
		a.test.prog_fd = (u32)fd;
		return a;
	}
	// A program that calls fn with its context and returns fn's result.
	static int load_probe(u64 (*fn)(u64, u64, u64, u64, u64), u32 type, u32 expected = 0)
	{
		// The call is the first instruction, so the first argument register still holds the
		// context the program was entered with. The probe functions rely on this and cast their r1
		// back to the context type.
		kbpf::prog p = { kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(fn)), kbpf::exit_insn() };
		return (int)load(p, type, expected);
	}
	static void put_ctx(const void *ctx, u32 size) { put_user_bytes(VAL, std::string((const char *)ctx, size)); }
	// Input and output contexts lie 0x400 apart, so a context that was never written back cannot
	// be mistaken for the input. A size_out of 0 leaves the output address null and asks for no
	// context at all.
	static void with_ctx(union bpf_attr &a, u32 size_in, u32 size_out)
	{
		a.test.ctx_in = uptr(VAL);
		a.test.ctx_size_in = size_in;
		a.test.ctx_out = size_out ? uptr(VAL + 0x400) : 0;
		a.test.ctx_size_out = size_out;
	}
	// This reads whatever the output slot holds and cannot tell whether the last run wrote it. Use
	// it after a successful run that asked for a context of the same type.
	template <typename T> static T ctx_back()
	{
		T c;
		memcpy(&c, get_user_bytes(VAL + 0x400, sizeof(c)).data(), sizeof(c));
		return c;
	}
};

// A 60-byte IPv4 frame from 10.0.0.1 to 10.0.0.2.
std::string ipv4_frame(u32 size = 60)
{
	std::string f(size, '\0');
	for (u32 i = 0; i < size; i++)
		f[i] = (char)(i + 0x20);
	// The two landmarks tell the test where a program's view begins: 0xaa opens the link-layer
	// header, and 0x45 at byte 14 opens an IPv4 header of version 4 with five 32-bit words. The
	// addresses start at 14 + 12 = 26, so a frame needs at least 34 bytes.
	f[0] = '\xaa';
	f[12] = 0x08, f[13] = 0x00;
	f[14] = 0x45;
	const char addrs[8] = { 10, 0, 0, 1, 10, 0, 0, 2 };
	memcpy(&f[26], addrs, 8);
	return f;
}

// This is the channel from the probe to the test. The test clears it before a run, so a calls
// value of 0 afterwards shows that the program never started.
struct skb_seen {
	u32 len, protocol, family, ifindex, wire_len, calls;
	u8 first, saddr[4], daddr[4], saddr6, daddr6;
	bool direct, owned;
} seen_skb;

// Records what the program saw and changes the mark and the control block.
u64 probe_skb(u64 r1, u64, u64, u64, u64)
{
	auto *skb = (struct sk_buff *)(unsigned long)r1;
	seen_skb.len = skb->len;
	seen_skb.protocol = be16_to_cpu(skb->protocol);
	seen_skb.owned = skb->sk != nullptr;
	// The value 0xffff marks a packet without a socket. It differs from AF_UNSPEC, which a packet
	// with a socket has when its network header is too short.
	seen_skb.family = skb->sk ? skb->sk->skc_family : 0xffff;
	if (skb->sk) {
		memcpy(seen_skb.saddr, &skb->sk->skc_rcv_saddr, 4);
		memcpy(seen_skb.daddr, &skb->sk->skc_daddr, 4);
		memcpy(&seen_skb.saddr6, &skb->sk->skc_v6_rcv_saddr, 1);
		memcpy(&seen_skb.daddr6, &skb->sk->skc_v6_daddr, 1);
	}
	seen_skb.ifindex = (u32)skb->dev->ifindex;
	seen_skb.first = skb->data[0];
	// The end pointer in the control block is set up for program types that read packet bytes
	// directly. Comparing it with the end of the linear part shows whether that preparation took
	// place for the type under test.
	seen_skb.direct = bpf_skb_cb(skb)->data_end == skb->data + skb_headlen(skb);
	seen_skb.wire_len = bpf_skb_cb(skb)->wire_len;
	seen_skb.calls++;
	// The mark and the first control-block byte are changed so that the test can find them in the
	// returned context. The return value of 9 is as recognisable in the results.
	skb->mark = 0x77;
	bpf_skb_cb(skb)->data[0] = 0x5a;
	return 9;
}

TEST_F(test_run_net, skb_run_views_and_write_back)
{
	const std::string frame = ipv4_frame();
	const struct {
		u32 type, len;
		u8 first;
		bool direct;
	} types[] = {
		{ 1, 46, 0x45, false },	 // socket filter: from the network header
		{ 3, 60, 0xaa, true },	 // classifier: from the link-layer header
		{ 10, 46, 0x45, true }, // tunnel input: network header, direct access
	};
	for (const auto &t : types) {
		int fd = load_probe(probe_skb, t.type);
		ASSERT_GE(fd, 0) << t.type;
		put_user_bytes(BUF, frame);
		put_user_bytes(KEY, std::string(64, '\xee'));
		seen_skb = {};
		union bpf_attr a = run_attr(fd, 60);
		// Three runs share one packet. The length and first byte recorded come from the last of
		// them, so they also show that the view is still right after the earlier runs.
		a.test.repeat = 3;
		struct __sk_buff ctx = {};
		put_ctx(&ctx, sizeof(ctx));
		with_ctx(a, sizeof(ctx), sizeof(ctx));
		ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0) << t.type;
		EXPECT_EQ(seen_skb.calls, 3u);
		EXPECT_EQ(seen_skb.len, t.len) << t.type;
		EXPECT_EQ(seen_skb.first, t.first) << t.type;
		EXPECT_EQ(seen_skb.direct, t.direct) << t.type;
		EXPECT_EQ(seen_skb.protocol, 0x0800u);
		EXPECT_TRUE(seen_skb.owned);
		EXPECT_EQ(seen_skb.family, (u32)AF_INET);
		EXPECT_EQ(std::string((char *)seen_skb.saddr, 4), std::string("\x0a\0\0\x01", 4));
		EXPECT_EQ(std::string((char *)seen_skb.daddr, 4), std::string("\x0a\0\0\x02", 4));
		EXPECT_EQ(seen_skb.ifindex, 1u) << "the loopback device";
		EXPECT_EQ(seen_skb.wire_len, t.len) << "a wire length of 0 is the packet's length";
		union bpf_attr back = read_back();
		EXPECT_EQ((u32)back.test.retval, 9u);
		EXPECT_EQ((u32)back.test.data_size_out, 60u);
		std::string out = get_user_bytes(KEY, 60);
		// What the program did not see comes back as a zeroed link-layer header.
		if (t.len == 46)
			EXPECT_EQ(out, std::string(14, '\0') + frame.substr(14)) << t.type;
		else
			EXPECT_EQ(out, frame) << t.type;
		auto c = ctx_back<struct __sk_buff>();
		EXPECT_EQ(c.mark, 0x77u);
		EXPECT_EQ(((u8 *)c.cb)[0], 0x5a);
		EXPECT_EQ(c.ifindex, 1u);
		// The packet had a length while the program ran, yet the returned field is 0. A caller has
		// to take the size from data_size_out instead.
		EXPECT_EQ(c.len, 0u) << "only the settable fields come back";
		close_fd(fd);
	}

	// An IPv6 frame gives the socket the family and the header's addresses.
	std::string v6(80, '\0');
	v6[12] = (char)0x86, v6[13] = (char)0xdd;
	// The IPv6 header starts at 14, with the source address 8 bytes into it and the destination
	// 24. The probe records the first byte of each, so one distinct byte per address is enough.
	v6[14 + 8] = 0x20, v6[14 + 24] = 0x30;
	put_user_bytes(BUF, v6);
	int fd = load_probe(probe_skb, 1);
	seen_skb = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 80)), 0);
	EXPECT_EQ(seen_skb.family, (u32)AF_INET6);
	EXPECT_EQ(seen_skb.saddr6, 0x20);
	EXPECT_EQ(seen_skb.daddr6, 0x30);
	// A family needs the whole network header.
	const struct {
		std::string frame;
		u32 size, family;
	} headers[] = {
		{ v6, 54, AF_INET6 }, { v6, 53, AF_UNSPEC }, { ipv4_frame(), 34, AF_INET }, { ipv4_frame(), 33, AF_UNSPEC },
	};
	for (const auto &h : headers) {
		put_user_bytes(BUF, h.frame);
		seen_skb = {};
		ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, h.size)), 0);
		EXPECT_EQ(seen_skb.family, h.family) << h.size;
	}
	close_fd(fd);
}

TEST_F(test_run_net, skb_run_input_output_and_refusals)
{
	int fd = load_probe(probe_skb, 1);
	ASSERT_GE(fd, 0);
	put_user_bytes(BUF, ipv4_frame(4096));
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 13)), -EINVAL);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 14)), 0);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 4096)), -EINVAL);

	// A 60-byte packet into 10 bytes: 10 copied, 60 reported.
	put_user_bytes(BUF, ipv4_frame());
	put_user_bytes(KEY, std::string(64, '\xee'));
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 60, 10)), -ENOSPC);
	// A socket filter's output begins with the 14 zeroed link-layer bytes, so the first 10 bytes
	// are zeros and not the frame's 0xaa. Byte 10 keeps the filler.
	EXPECT_EQ(get_user_bytes(KEY, 11), std::string(10, '\0') + "\xee");
	EXPECT_EQ((u32)read_back().test.data_size_out, 60u);
	EXPECT_EQ((u32)read_back().test.retval, 9u);

	const struct {
		const char *what;
		void (*set)(union bpf_attr &);
	} refused[] = {
		{ "flags", [](union bpf_attr &x) { x.test.flags = 1; } },
		{ "cpu", [](union bpf_attr &x) { x.test.cpu = 1; } },
		{ "batch", [](union bpf_attr &x) { x.test.batch_size = 1; } },
	};
	for (const auto &r : refused) {
		union bpf_attr b = run_attr(fd, 60);
		r.set(b);
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, b), -EINVAL) << r.what;
	}
	close_fd(fd);
}

TEST_F(test_run_net, skb_run_context_rules)
{
	int fd = load_probe(probe_skb, 1);
	ASSERT_GE(fd, 0);
	put_user_bytes(BUF, ipv4_frame());
	auto run = [&](const struct __sk_buff &c) {
		put_ctx(&c, sizeof(c));
		union bpf_attr a = run_attr(fd, 60);
		with_ctx(a, sizeof(c), sizeof(c));
		return bpf(BPF_PROG_TEST_RUN, a);
	};
	// One byte set at each offset: the settable fields pass, every other one is refused.
	const struct {
		u32 off;
		int want;
	} bytes[] = {
		{ 0, -EINVAL },	 { 4, -EINVAL },   { 8, 0 },	     { 11, 0 },	       { 12, -EINVAL }, { 31, -EINVAL },
		{ 32, 0 },	 { 36, 0 },	   { 40, 0 },       { 44, -EINVAL }, { 47, -EINVAL }, { 48, 0 },
		{ 67, 0 },	 { 68, -EINVAL },  { 151, -EINVAL }, { 152, 0 },      { 159, 0 },      { 164, 0 },
		{ 168, -EINVAL }, { 175, -EINVAL }, { 176, 0 },      { 179, 0 },      { 180, -EINVAL }, { 183, -EINVAL },
		{ 184, 0 },	 { 191, 0 },
	};
	for (const auto &b : bytes) {
		struct __sk_buff c = {};
		((u8 *)&c)[b.off] = 1;
		EXPECT_EQ(run(c), b.want) << "byte " << b.off;
	}

	// The wire length lies between the packet's length (46 past the Ethernet header) and 65536.
	const struct {
		u32 wire_len, gso_segs;
		int want;
	} limits[] = {
		{ 45, 0, -EINVAL }, { 46, 0, 0 }, { 65536, 0, 0 }, { 65537, 0, -EINVAL },
		{ 0, 65535, 0 },    { 0, 65536, -EINVAL },
	};
	for (const auto &l : limits) {
		struct __sk_buff c = {};
		c.wire_len = l.wire_len;
		c.gso_segs = l.gso_segs;
		seen_skb = {};
		EXPECT_EQ(run(c), l.want) << l.wire_len << " " << l.gso_segs;
		if (!l.want && l.wire_len)
			EXPECT_EQ(seen_skb.wire_len, l.wire_len);
		if (l.want)
			EXPECT_EQ(seen_skb.calls, 0u) << "refused before the run";
	}

	// Fields go in and come back.
	struct __sk_buff c = {};
	c.priority = 5;
	c.ingress_ifindex = 7;
	c.tstamp = 0x123456789ULL;
	c.gso_size = 1400;
	c.gso_segs = 3;
	c.hwtstamp = 42;
	c.cb[4] = 0xabcd;
	ASSERT_EQ(run(c), 0);
	auto back = ctx_back<struct __sk_buff>();
	EXPECT_EQ(back.priority, 5u);
	EXPECT_EQ(back.ingress_ifindex, 7u);
	EXPECT_EQ(back.tstamp, 0x123456789ULL);
	EXPECT_EQ(back.gso_size, 1400u);
	EXPECT_EQ(back.gso_segs, 3u);
	EXPECT_EQ(back.hwtstamp, 42u);
	EXPECT_EQ(back.cb[4], 0xabcdu);
	// The wire length was not given, so the packet's own length of 46 comes back in its place: the
	// 60-byte frame less its 14-byte Ethernet header.
	EXPECT_EQ(back.wire_len, 46u);

	// An interface index above 1 names a device; an unknown one is refused.
	c = {};
	c.ifindex = 99;
	EXPECT_EQ(run(c), -ENODEV);
	c.ifindex = 1;
	EXPECT_EQ(run(c), 0);
	close_fd(fd);
}

// The moved field counts runs that did not start from a pristine 64-byte frame. It says something
// for tests with such frames alone, because the probe raises it for other sizes as well.
struct xdp_seen {
	u32 linear, meta, nr_frags, frags_size, frag_len, ifindex, queue, dispatched, calls, moved;
	u8 first;
} seen_xdp;
// This verdict and the switches below it are globals that outlast a test. Whoever turns a switch
// on has to turn it off after the run, or a later test's frames change as well.
u32 xdp_verdict;
// Whether the program moves the frame's start, as a head adjustment would.
bool xdp_move_start;
// Bytes the program adds at the frame's end, as a tail adjustment would.
u32 xdp_grow_tail;
// Whether the program moves the metadata's start, or marks the frame's flags.
bool xdp_move_meta, xdp_mark_flags;

// Records the frame the program runs on; returns the verdict the test chose.
u64 probe_xdp(u64 r1, u64, u64, u64, u64)
{
	auto *xdp = (struct xdp_buff *)(unsigned long)r1;
	seen_xdp.linear = (u32)((u8 *)xdp->end - (u8 *)xdp->data);
	seen_xdp.meta = (u32)((u8 *)xdp->data - (u8 *)xdp->meta);
	seen_xdp.first = *(u8 *)xdp->data;
	seen_xdp.nr_frags = 0;
	// The shared info at the end of the frame is read just when the flag says there are fragments.
	// Without the flag its contents mean nothing and the count stays 0.
	if (xdp->flags & XDP_FLAGS_HAS_FRAGS) {
		struct skb_shared_info *sinfo = xdp_buff_shinfo(xdp);
		seen_xdp.nr_frags = sinfo->nr_frags;
		seen_xdp.frags_size = sinfo->xdp_frags_size;
		seen_xdp.frag_len = sinfo->frags[0].len;
	}
	seen_xdp.ifindex = (u32)xdp->rx_queue->device->ifindex;
	seen_xdp.queue = xdp->rx_queue->queue;
	// The dispatcher is sampled from inside the run, because a repeated run takes the program out
	// again before the call returns and the test could not see it there.
	seen_xdp.dispatched = bpf_dispatcher_xdp.num_progs;
	// No run here repeats that often: one that never ends is stopped by a signal.
	if (++seen_xdp.calls == 1000)
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
	// A 64-byte frame without metadata or marks, unless an earlier run's changes stayed.
	if (seen_xdp.linear != 64 || seen_xdp.meta || (xdp->flags & XDP_FLAGS_FRAGS_PF_MEMALLOC))
		seen_xdp.moved++;
	// The changes come after the checks above, so each run judges the frame it was given and then
	// spoils it for the next. With the switches off and a growth of 0 the frame is left as it was.
	if (xdp_move_start)
		xdp->data = (u8 *)xdp->data + 4;
	if (xdp_move_meta)
		xdp->meta = (u8 *)xdp->meta - 4;
	xdp->end = (u8 *)xdp->end + xdp_grow_tail;
	if (xdp_mark_flags)
		xdp->flags |= XDP_FLAGS_FRAGS_PF_MEMALLOC;
	return xdp_verdict;
}

TEST_F(test_run_net, xdp_run_frames_fragments_and_metadata)
{
	int fd = load_probe(probe_xdp, 6);
	ASSERT_GE(fd, 0);
	xdp_verdict = XDP_VERDICT_PASS;

	// 5000 bytes: the linear part holds 4096 - 256 - 256, one page takes the rest.
	const u32 big = 5000;
	std::string in(big, '\0');
	for (u32 i = 0; i < big; i++)
		in[i] = (char)(i * 7 + 1);
	put_user_bytes(0x10000, in);
	union bpf_attr a = run_attr(fd, big);
	a.test.data_in = uptr(0x10000);
	a.test.data_out = uptr(0x14000);
	seen_xdp = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
	EXPECT_EQ(seen_xdp.linear, 3584u);
	EXPECT_EQ(seen_xdp.nr_frags, 1u);
	EXPECT_EQ(seen_xdp.frags_size, 1416u);
	EXPECT_EQ(seen_xdp.frag_len, 1416u);
	EXPECT_EQ(seen_xdp.ifindex, 1u) << "queue 0 of the loopback device";
	EXPECT_EQ(seen_xdp.queue, 0u);
	EXPECT_EQ(seen_xdp.dispatched, 0u) << "one run needs no dispatcher";
	// A repeat of 0 counts as one run, so 0 and 1 have to behave alike and leave the dispatcher
	// out of it.
	a.test.repeat = 1;
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
	EXPECT_EQ(seen_xdp.dispatched, 0u) << "nor does a repeat of 1";
	a.test.repeat = 0;
	EXPECT_EQ((u32)read_back().test.retval, (u32)XDP_VERDICT_PASS);
	EXPECT_EQ((u32)read_back().test.data_size_out, big);
	EXPECT_EQ(get_user_bytes(0x14000, big), in) << "linear part, then the fragment";
	// A cut copy ends inside the fragment.
	a.test.data_size_out = 4000;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOSPC);
	EXPECT_EQ((u32)read_back().test.data_size_out, big);

	// Fragments of a page each, 17 at most; an unreadable fragment is a fault.
	const u32 most = 3584 + 17 * 4096;
	// One byte beyond the largest input is mapped too. The -ENOMEM for most + 1 therefore comes
	// from needing an eighteenth fragment and not from unreadable memory.
	put_user_bytes(0x40000, std::string(most + 1, '\x5c'));
	union bpf_attr f = run_attr(fd, most);
	f.test.data_in = uptr(0x40000);
	f.test.data_out = 0;
	seen_xdp = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, f), 0);
	EXPECT_EQ(seen_xdp.nr_frags, 17u);
	EXPECT_EQ(seen_xdp.frag_len, 4096u);
	EXPECT_EQ((u32)read_back().test.data_size_out, most);
	f.test.data_size_in = most + 1;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, f), -ENOMEM);
	f.test.data_size_in = 5000;
	// Just 4000 bytes remain before the end of user memory. The linear part reads 3584 of them
	// without trouble, and the fault comes 416 bytes into the fragment.
	f.test.data_in = uptr(HOST_USER_SIZE - 4000);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, f), -EFAULT);

	// Repeats go through the dispatcher, which is emptied afterwards.
	a.test.data_size_out = 0;
	a.test.repeat = 2;
	seen_xdp = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
	EXPECT_EQ(seen_xdp.calls, 2u);
	EXPECT_EQ(seen_xdp.dispatched, 1u);
	EXPECT_EQ(bpf_dispatcher_xdp.num_progs, 0u);
	// A program the dispatcher already holds (attached to a device) stays there.
	bpf_prog_change_xdp(nullptr, prog_of(fd));
	// Neither a single nor a repeated run may take the program out here, since the dispatcher's
	// entry belongs to the earlier attachment. The run has to give back no more than it added
	// itself.
	for (u32 r : { 1u, 2u }) {
		a.test.repeat = r;
		ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
		EXPECT_EQ(bpf_dispatcher_xdp.num_progs, 1u) << r;
	}
	bpf_prog_change_xdp(prog_of(fd), nullptr);
	EXPECT_EQ(bpf_dispatcher_xdp.num_progs, 0u);

	// Metadata: the first data offset bytes of the input sit in front of the data.
	put_user_bytes(BUF, ipv4_frame(64));
	struct xdp_md md = {};
	// Of the 64 input bytes the first 4 become metadata and the other 60 the frame, so the
	// program's first data byte is input byte 4. The end has to equal the input size, and the
	// returned context uses the same offsets again.
	md.data = 4;
	md.data_end = 64;
	put_ctx(&md, sizeof(md));
	union bpf_attr m = run_attr(fd, 64);
	with_ctx(m, sizeof(md), sizeof(md));
	seen_xdp = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, m), 0);
	EXPECT_EQ(seen_xdp.meta, 4u);
	EXPECT_EQ(seen_xdp.linear, 60u);
	EXPECT_EQ(seen_xdp.first, (u8)ipv4_frame(64)[4]);
	EXPECT_EQ(get_user_bytes(KEY, 64), ipv4_frame(64)) << "metadata and data come back";
	auto back = ctx_back<struct xdp_md>();
	EXPECT_EQ(back.data, 4u);
	EXPECT_EQ(back.data_end, 64u);

	// A device named by index brings its own queue.
	md.ingress_ifindex = 1;
	put_ctx(&md, sizeof(md));
	seen_xdp = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, m), 0);
	EXPECT_EQ(seen_xdp.ifindex, 1u);
	EXPECT_EQ(ctx_back<struct xdp_md>().ingress_ifindex, 1u);
	close_fd(fd);
}

TEST_F(test_run_net, xdp_run_output_is_the_frame_the_program_left)
{
	int fd = load_probe(probe_xdp, 6);
	ASSERT_GE(fd, 0);
	xdp_verdict = XDP_VERDICT_PASS;
	// The last input the linear part holds whole, the first that needs a fragment, and a tail grown by 16.
	const struct {
		u32 size, grow, linear, nr_frags, out;
	} cases[] = {
		{ 3584, 0, 3584, 0, 3584 },
		{ 3585, 0, 3584, 1, 3585 },
		{ 64, 16, 64, 0, 80 },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		std::string in(c.size, '\0');
		for (u32 i = 0; i < c.size; i++)
			in[i] = (char)(i * 5 + 3);
		put_user_bytes(0x10000, in);
		union bpf_attr a = run_attr(fd, c.size);
		a.test.data_in = uptr(0x10000);
		a.test.data_out = uptr(0x14000);
		seen_xdp = {};
		xdp_grow_tail = c.grow;
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
		// The growth is switched off straight after the run because the probe adds it to the frame
		// of any later run as well.
		xdp_grow_tail = 0;
		EXPECT_EQ(seen_xdp.linear, c.linear);
		EXPECT_EQ(seen_xdp.nr_frags, c.nr_frags);
		if (c.nr_frags)
			EXPECT_EQ(seen_xdp.frag_len, 1u);
		EXPECT_EQ((u32)read_back().test.data_size_out, c.out);
		EXPECT_EQ(get_user_bytes(0x14000, c.out), in + std::string(c.grow, '\0')) << "the grown bytes are zero";
	}
	close_fd(fd);
}

TEST_F(test_run_net, xdp_run_refusals)
{
	int fd = load_probe(probe_xdp, 6);
	ASSERT_GE(fd, 0);
	xdp_verdict = XDP_VERDICT_DROP;
	put_user_bytes(BUF, ipv4_frame(64));
	// The live cases use flag 2 and clear the output address, since a live run with an output is
	// refused in its own right. Accepted metadata sizes are multiples of 4 up to 32: 6 fails on
	// the multiple and 36 on the limit.
	const struct {
		const char *what;
		void (*set)(union bpf_attr &, struct xdp_md &);
		int want;
	} cases[] = {
		{ "live batch 300", [](union bpf_attr &x, struct xdp_md &) { x.test.flags = 2, x.test.batch_size = 300, x.test.data_out = 0; }, -E2BIG },
		{ "live batch 256", [](union bpf_attr &x, struct xdp_md &) { x.test.flags = 2, x.test.batch_size = 256, x.test.data_out = 0; }, 0 },
		{ "batch without live", [](union bpf_attr &x, struct xdp_md &) { x.test.batch_size = 1; }, -EINVAL },
		{ "unknown flag", [](union bpf_attr &x, struct xdp_md &) { x.test.flags = 1; }, -EINVAL },
		{ "live output", [](union bpf_attr &x, struct xdp_md &) { x.test.flags = 2; }, -EINVAL },
		{ "metadata 6", [](union bpf_attr &, struct xdp_md &c) { c.data = 6; }, -EINVAL },
		{ "metadata 32", [](union bpf_attr &, struct xdp_md &c) { c.data = 32; }, 0 },
		{ "metadata 36", [](union bpf_attr &, struct xdp_md &c) { c.data = 36; }, -EINVAL },
		{ "metadata beyond the end", [](union bpf_attr &x, struct xdp_md &c) { x.test.data_size_in = 14, c.data = 16, c.data_end = 14; }, -EINVAL },
		{ "metadata the whole input", [](union bpf_attr &x, struct xdp_md &c) { x.test.data_size_in = 16, c.data = 16, c.data_end = 16; }, 0 },
		{ "metadata offset", [](union bpf_attr &, struct xdp_md &c) { c.data_meta = 4; }, -EINVAL },
		{ "end not the size", [](union bpf_attr &, struct xdp_md &c) { c.data_end = 60; }, -EINVAL },
		{ "egress device", [](union bpf_attr &, struct xdp_md &c) { c.egress_ifindex = 1; }, -EINVAL },
		{ "unknown device", [](union bpf_attr &, struct xdp_md &c) { c.ingress_ifindex = 99; }, -ENODEV },
		{ "queue beyond the device's", [](union bpf_attr &, struct xdp_md &c) { c.ingress_ifindex = 1, c.rx_queue_index = 1; }, -EINVAL },
		{ "queue without a device", [](union bpf_attr &, struct xdp_md &c) { c.rx_queue_index = 1; }, -EINVAL },
		{ "live input beyond one page", [](union bpf_attr &x, struct xdp_md &) { x.test.flags = 2, x.test.data_out = 0, x.test.data_size_in = 3521; }, -EINVAL },
		{ "live input at the page's limit", [](union bpf_attr &x, struct xdp_md &) { x.test.flags = 2, x.test.data_out = 0, x.test.data_size_in = 3520; }, 0 },
	};
	put_user_bytes(0x10000, std::string(5000, '\x11'));
	for (const auto &c : cases) {
		union bpf_attr a = run_attr(fd, 64);
		a.test.data_in = uptr(0x10000);
		struct xdp_md md = {};
		md.data_end = 64;
		c.set(a, md);
		// A case that changes the input size but leaves the end at 64 would be refused for the
		// mismatch and never reach the rule it is meant to test. Here the end follows the new
		// size. The case with an end of 60 is not touched, because the mismatch is its point.
		if (md.data_end != a.test.data_size_in && !md.data_meta && md.data_end == 64)
			md.data_end = a.test.data_size_in;
		put_ctx(&md, sizeof(md));
		with_ctx(a, sizeof(md), 0);
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), c.want) << c.what;
	}
	// Device-bound programs, and programs of device and CPU map entries, have no test run.
	prog_of(fd)->aux->dev_bound = 1;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 64)), -EINVAL);
	prog_of(fd)->aux->dev_bound = 0;
	for (u32 expected : { 33u, 35u }) {
		int other = load_probe(probe_xdp, 6, expected);
		ASSERT_GE(other, 0);
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(other, 64)), -EINVAL) << expected;
		close_fd(other);
	}
	close_fd(fd);
}

// Counts the IPv4 packets the receive path delivers.
struct {
	u32 count, len;
	u8 first;
} delivered;
int count_delivered(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	delivered.count++;
	delivered.len = skb->len;
	delivered.first = skb->data[0];
	// The handler receives the buffer for good, so it has to free it after noting the length and
	// first byte.
	kfree_skb(skb);
	return 0;
}

TEST_F(test_run_net, xdp_live_frames)
{
	int fd = load_probe(probe_xdp, 6);
	ASSERT_GE(fd, 0);
	put_user_bytes(BUF, ipv4_frame(64));
	struct packet_type tap = {};
	tap.type = cpu_to_be16(0x0800);
	tap.handler = count_delivered;
	// The handler is registered from a local variable and has to be removed before this function
	// returns. The loop in between uses EXPECT and no ASSERT, so a failed check cannot skip the
	// removal.
	dev_add_pack(&tap);
	// Every verdict, over more frames than one batch holds; only an unknown one is reported.
	for (u32 verdict : { (u32)XDP_VERDICT_DROP, (u32)XDP_VERDICT_PASS, (u32)XDP_VERDICT_TX, 9u }) {
		xdp_verdict = verdict;
		bpf_xdp_action_warned = false;
		union bpf_attr a = run_attr(fd, 64);
		a.test.data_out = 0;
		a.test.flags = 2;
		a.test.batch_size = 4;
		// Ten frames in batches of four make rounds of 4, 4 and 2, so the last batch is a partial
		// one and the count must still be exact.
		a.test.repeat = 10;
		seen_xdp = {};
		delivered = {};
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0) << verdict;
		EXPECT_EQ(seen_xdp.calls, 10u) << verdict;
		// Passed frames go up the stack, past their Ethernet header; no other verdict delivers.
		EXPECT_EQ(delivered.count, verdict == XDP_VERDICT_PASS ? 10u : 0u) << verdict;
		if (verdict == XDP_VERDICT_PASS) {
			// The stack sees 64 - 14 = 50 bytes, starting with the IPv4 header's 0x45.
			EXPECT_EQ(delivered.len, 50u);
			EXPECT_EQ(delivered.first, 0x45);
		}
		EXPECT_EQ(seen_xdp.linear, 64u);
		EXPECT_EQ(seen_xdp.first, 0xaa) << "each page holds a copy of the frame";
		EXPECT_EQ(seen_xdp.dispatched, 1u);
		EXPECT_EQ(bpf_xdp_action_warned, verdict == 9) << verdict;
	}
	dev_remove_pack(&tap);

	// A page whose frame the program changed starts over from the prepared frame, whichever
	// of its start, metadata, end or flags it changed.
	xdp_verdict = XDP_VERDICT_DROP;
	union bpf_attr a = run_attr(fd, 64);
	a.test.data_out = 0;
	a.test.flags = 2;
	a.test.batch_size = 2;
	// Eight runs in batches of two need four rounds, so a page can come round again after a run
	// has changed its frame. A page that kept the change would show up in the moved count.
	a.test.repeat = 8;
	for (int change = 0; change < 4; change++) {
		SCOPED_TRACE(change);
		// One switch is on per round. If several changes were made together, noticing any one of
		// them would be enough to restore the page and would hide that another goes unnoticed.
		xdp_move_start = change == 0;
		xdp_move_meta = change == 1;
		xdp_grow_tail = change == 2 ? 16 : 0;
		xdp_mark_flags = change == 3;
		seen_xdp = {};
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
		xdp_move_start = xdp_move_meta = xdp_mark_flags = false;
		xdp_grow_tail = 0;
		EXPECT_EQ(seen_xdp.calls, 8u);
		EXPECT_EQ(seen_xdp.moved, 0u);
		EXPECT_EQ(bpf_dispatcher_xdp.num_progs, 0u);
	}

	// A batch that gets no page ends the run with -ENOMEM before the program runs. (Should
	// it try again and again, a signal after 100 refusals ends it instead.)
	seen_xdp = {};
	// The filter is a lambda without captures, and a static variable is one it can still reach. It
	// needs the explicit reset on the next line, because its initialiser runs once per process.
	static u32 refused;
	refused = 0;
	alloc_fault_inject_filter(
		[](gfp_t gfp, unsigned int, void *) {
			// Requests without this flag go through, so the run's setup succeeds and the failure
			// falls on the pages of the batch.
			if (!(gfp & __GFP_HIGH))
				return false;
			if (++refused == 100)
				set_tsk_thread_flag(current, _TIF_SIGPENDING);
			return true;
		},
		nullptr);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOMEM);
	alloc_fault_inject_reset();
	// The filter may have raised the signal if the run kept trying. Left pending, it would cut the
	// next run short.
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_GT(refused, 0u);
	EXPECT_EQ(seen_xdp.calls, 0u);
	EXPECT_EQ(bpf_dispatcher_xdp.num_progs, 0u);
	// Passed frames that get no socket buffers end it after the first batch.
	xdp_verdict = XDP_VERDICT_PASS;
	seen_xdp = {};
	alloc_fault_inject_flags(GFP_ATOMIC | __GFP_ZERO);
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, a), -ENOMEM);
	// This makes sure that the filter really refused something. Without it an -ENOMEM from
	// elsewhere could pass for the case under test.
	EXPECT_GT(alloc_fault_inject_count(), 0u);
	alloc_fault_inject_reset();
	// Both frames of the first batch ran before the buffers were needed, and no second batch
	// followed, so the count stops at 2 out of 8.
	EXPECT_EQ(seen_xdp.calls, 2u);
	close_fd(fd);
}

struct lookup_seen {
	u32 calls, started_with_choice, family, protocol, dport;
	__be16 sport;
	u8 daddr6;
	__be32 saddr;
} seen_lookup;
// The probe puts this socket into the context on each run, and null means that it chooses none. It
// has to be null again before the socket is freed, or a later run would hand out a dangling
// pointer.
struct sock *lookup_choice;
bool lookup_no_reuse;

// Records the addresses and chooses the test's socket.
u64 probe_lookup(u64 r1, u64, u64, u64, u64)
{
	auto *ctx = (struct bpf_sk_lookup_kern *)(unsigned long)r1;
	seen_lookup.calls++;
	// The sum counts runs that began with a socket already selected. As the probe selects one each
	// time, a choice left over from the first run would show in the second.
	seen_lookup.started_with_choice += ctx->selected_sk != nullptr;
	seen_lookup.family = ctx->family;
	seen_lookup.protocol = ctx->protocol;
	seen_lookup.dport = ctx->dport;
	seen_lookup.sport = ctx->sport;
	seen_lookup.saddr = ctx->v4.saddr;
	// The IPv6 address is reached through a pointer in the context, so it is followed for that
	// family alone.
	if (ctx->family == AF_INET6)
		seen_lookup.daddr6 = ctx->v6.daddr->s6_addr[0];
	ctx->selected_sk = lookup_choice;
	ctx->no_reuseport = lookup_no_reuse;
	return 1;
}

TEST_F(test_run_net, sk_lookup_run)
{
	int fd = load_probe(probe_lookup, 30, 36);
	ASSERT_GE(fd, 0);
	ktest_proto proto("LOOKUP", {});
	struct sock *sk = ksock_new(&proto);
	ASSERT_NE(sk, nullptr);
	auto run = [&](const struct bpf_sk_lookup &c, union bpf_attr a) {
		put_ctx(&c, sizeof(c));
		a.test.prog_fd = (u32)fd;
		with_ctx(a, sizeof(c), sizeof(c));
		return bpf(BPF_PROG_TEST_RUN, a);
	};
	struct bpf_sk_lookup c = {};
	c.family = AF_INET;
	c.protocol = 6;
	// The remote address and port reach the program with the values given here, while the local
	// port is a plain number whose largest value, 65535, is used to test the limit.
	c.remote_ip4 = 0x01020304;
	c.remote_port = 0x1234;
	c.local_port = 65535;
	lookup_choice = nullptr;
	union bpf_attr a = {};
	a.test.repeat = 2;
	seen_lookup = {};
	ASSERT_EQ(run(c, a), 0);
	EXPECT_EQ(seen_lookup.calls, 2u);
	EXPECT_EQ(seen_lookup.protocol, 6u);
	EXPECT_EQ(seen_lookup.dport, 65535u);
	EXPECT_EQ(seen_lookup.sport, 0x1234);
	EXPECT_EQ(seen_lookup.saddr, 0x01020304u);
	EXPECT_EQ(ctx_back<struct bpf_sk_lookup>().sk, 0u) << "nothing chosen";
	EXPECT_EQ((u32)read_back().test.retval, 1u);

	// A chosen socket's cookie comes back; every run starts without a choice.
	lookup_choice = sk;
	seen_lookup = {};
	ASSERT_EQ(run(c, a), 0);
	EXPECT_EQ(seen_lookup.started_with_choice, 0u);
	EXPECT_EQ(ctx_back<struct bpf_sk_lookup>().sk, sock_gen_cookie(sk));
	// A member of a port-sharing group needs the no-reuse mark.
	sk->sk_reuseport_cb = (struct sock_reuseport *)0x1;
	EXPECT_EQ(run(c, a), -EOPNOTSUPP);
	lookup_no_reuse = true;
	EXPECT_EQ(run(c, a), 0);
	sk->sk_reuseport_cb = nullptr;
	lookup_no_reuse = false;
	lookup_choice = nullptr;

	// IPv6 takes the IPv6 addresses.
	struct bpf_sk_lookup c6 = c;
	c6.family = AF_INET6;
	// The local address is what the probe sees as the destination, so the first byte of daddr has
	// to be 0xfe.
	c6.local_ip6[0] = 0xfe;
	ASSERT_EQ(run(c6, a), 0);
	EXPECT_EQ(seen_lookup.family, (u32)AF_INET6);
	EXPECT_EQ(seen_lookup.daddr6, 0xfe);

	const struct {
		const char *what;
		void (*set)(struct bpf_sk_lookup &, union bpf_attr &);
		int want;
	} refused[] = {
		{ "family 3", [](struct bpf_sk_lookup &x, union bpf_attr &) { x.family = 3; }, -EAFNOSUPPORT },
		{ "local port 70000", [](struct bpf_sk_lookup &x, union bpf_attr &) { x.local_port = 70000; }, -ERANGE },
		{ "local port 65536", [](struct bpf_sk_lookup &x, union bpf_attr &) { x.local_port = 65536; }, -ERANGE },
		{ "socket given", [](struct bpf_sk_lookup &x, union bpf_attr &) { x.sk = 1; }, -EINVAL },
		{ "interface given", [](struct bpf_sk_lookup &x, union bpf_attr &) { x.ingress_ifindex = 1; }, -EINVAL },
		{ "data in", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.data_in = uptr(BUF); }, -EINVAL },
		{ "data size in", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.data_size_in = 1; }, -EINVAL },
		{ "data out", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.data_out = uptr(BUF); }, -EINVAL },
		{ "data size out", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.data_size_out = 1; }, -EINVAL },
		{ "flags", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.flags = 1; }, -EINVAL },
		{ "cpu", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.cpu = 1; }, -EINVAL },
		{ "batch", [](struct bpf_sk_lookup &, union bpf_attr &y) { y.test.batch_size = 1; }, -EINVAL },
	};
	for (const auto &r : refused) {
		struct bpf_sk_lookup x = c;
		union bpf_attr y = a;
		r.set(x, y);
		seen_lookup = {};
		EXPECT_EQ(run(x, y), r.want) << r.what;
		// The program must not have started, so the refusals come from checking the attribute and
		// context and not from the result of a run.
		EXPECT_EQ(seen_lookup.calls, 0u) << r.what;
	}
	// The context is required.
	union bpf_attr none = {};
	none.test.prog_fd = (u32)fd;
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, none), -EINVAL);
	sk_free(sk);
	close_fd(fd);
}

struct nf_seen {
	u32 calls, hook, pf, protocol, len;
	bool in, out, net;
} seen_nf;

u64 probe_nf(u64 r1, u64, u64, u64, u64)
{
	auto *ctx = (struct bpf_nf_ctx *)(unsigned long)r1;
	seen_nf.calls++;
	seen_nf.hook = ctx->state->hook;
	seen_nf.pf = ctx->state->pf;
	seen_nf.in = ctx->state->in != nullptr;
	seen_nf.out = ctx->state->out != nullptr;
	seen_nf.net = ctx->state->net != nullptr;
	seen_nf.protocol = be16_to_cpu(ctx->skb->protocol);
	seen_nf.len = ctx->skb->len;
	return 1;
}

TEST_F(test_run_net, netfilter_run)
{
	int fd = load_probe(probe_nf, 32, 45);
	ASSERT_GE(fd, 0);
	// Without a state: sent locally over IPv4, no devices, from the network header.
	put_user_bytes(BUF, ipv4_frame(60).substr(14));
	union bpf_attr a = run_attr(fd, 20);
	seen_nf = {};
	ASSERT_EQ(bpf(BPF_PROG_TEST_RUN, a), 0);
	EXPECT_EQ(seen_nf.hook, 3u);
	EXPECT_EQ(seen_nf.pf, 2u);
	EXPECT_FALSE(seen_nf.in || seen_nf.out);
	EXPECT_TRUE(seen_nf.net);
	EXPECT_EQ(seen_nf.protocol, 0x0800u);
	EXPECT_EQ(seen_nf.len, 20u);
	EXPECT_EQ((u32)read_back().test.retval, 1u);
	EXPECT_EQ((u32)read_back().test.data_size_out, 0u) << "no data comes back";
	EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, run_attr(fd, 19)), -EINVAL);

	std::string v6(60, '\0');
	v6[12] = (char)0x86, v6[13] = (char)0xdd;
	// Changing the second type byte gives 0x0806, which is neither IPv4 nor IPv6. This earns
	// -EPROTO, whereas an IPv6 frame under the IPv4 family is known but mismatched and gets
	// -EINVAL.
	std::string arp = ipv4_frame(60);
	arp[13] = 0x06;
	// At hook 3 the input has no Ethernet header, so 40 bytes of IPv6 are enough; the other hooks
	// need 14 more, which gives the limits of 54 and 34. The in and out columns follow the
	// packet's way: arriving hooks have an input device, leaving ones an output device and
	// forwarding both.
	const struct {
		u8 hook, pf;
		std::string frame;
		u32 size;
		int want;
		bool in, out;
		u32 protocol;
	} cases[] = {
		{ 0, 2, ipv4_frame(60), 34, 0, true, false, 0x0800 },
		{ 0, 2, ipv4_frame(60), 33, -EINVAL, false, false, 0 },
		{ 1, 2, ipv4_frame(60), 60, 0, true, false, 0x0800 },
		{ 2, 2, ipv4_frame(60), 60, 0, true, true, 0x0800 },
		{ 4, 2, ipv4_frame(60), 60, 0, false, true, 0x0800 },
		{ 5, 2, ipv4_frame(60), 60, 0, false, false, 0x0800 },
		{ 3, 10, v6, 40, 0, false, true, 0x86dd },	 // local out: the family names the protocol
		{ 1, 10, v6, 54, 0, true, false, 0x86dd },
		{ 1, 10, v6, 53, -EINVAL, false, false, 0 },
		{ 1, 10, ipv4_frame(60), 60, -EINVAL, false, false, 0 }, // the frame disagrees with the family
		{ 1, 2, v6, 60, -EINVAL, false, false, 0 },
		{ 1, 2, arp, 60, -EPROTO, false, false, 0 },
		{ 1, 7, ipv4_frame(60), 60, -EINVAL, false, false, 0 },
	};
	for (const auto &c : cases) {
		struct nf_hook_state st = {};
		st.hook = c.hook;
		st.pf = c.pf;
		put_ctx(&st, sizeof(st));
		put_user_bytes(BUF, c.frame);
		union bpf_attr b = run_attr(fd, c.size);
		with_ctx(b, sizeof(st), 0);
		seen_nf = {};
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, b), c.want) << (int)c.hook << " " << (int)c.pf << " " << c.size;
		if (c.want) {
			EXPECT_EQ(seen_nf.calls, 0u);
			continue;
		}
		EXPECT_EQ(seen_nf.hook, c.hook);
		EXPECT_EQ(seen_nf.pf, c.pf);
		EXPECT_EQ(seen_nf.in, c.in) << (int)c.hook;
		EXPECT_EQ(seen_nf.out, c.out) << (int)c.hook;
		EXPECT_EQ(seen_nf.protocol, c.protocol);
	}
	// Only the hook and the family may be set.
	const u32 state_words = sizeof(struct nf_hook_state) / 4;
	// Word 0 holds the hook and the family and is skipped. The rest of the state is otherwise
	// acceptable here, with hook 0, family 2 and a full frame, so each refusal is due to the one
	// word set.
	for (u32 w = 1; w < state_words; w++) {
		struct nf_hook_state st = {};
		st.pf = 2;
		((u32 *)&st)[w] = 0x40;
		put_ctx(&st, sizeof(st));
		put_user_bytes(BUF, ipv4_frame(60));
		union bpf_attr b = run_attr(fd, 60);
		with_ctx(b, sizeof(st), 0);
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, b), -EINVAL) << "word " << w;
	}
	const struct {
		const char *what;
		void (*set)(union bpf_attr &);
	} refused[] = {
		{ "flags", [](union bpf_attr &x) { x.test.flags = 1; } },
		{ "cpu", [](union bpf_attr &x) { x.test.cpu = 1; } },
		{ "batch", [](union bpf_attr &x) { x.test.batch_size = 1; } },
	};
	for (const auto &r : refused) {
		union bpf_attr b = run_attr(fd, 20);
		r.set(b);
		EXPECT_EQ(bpf(BPF_PROG_TEST_RUN, b), -EINVAL) << r.what;
	}
	close_fd(fd);
}

// Fails each allocation of a run in turn: the run ends with -ENOMEM (or
// copes) and leaves nothing behind, until no allocation is left to fail.
void each_allocation_failing(const std::function<long()> &run, const char *what)
{
	for (unsigned long n = 1;; n++) {
		alloc_fault_inject_nth(n);
		long r = run();
		// The count tells whether the nth allocation was reached at all, and it has to be read
		// before the reset. If it was not reached, n has passed the number of allocations in the
		// run, so nothing failed and the result must be 0.
		bool hit = alloc_fault_inject_count();
		alloc_fault_inject_reset();
		kprog::bpf_prog_test::settle();
		if (!hit) {
			EXPECT_EQ(r, 0) << what;
			return;
		}
		// A result of 0 is allowed even when an allocation failed, since some failures can be
		// absorbed. What is ruled out is any other error code.
		EXPECT_TRUE(r == 0 || r == -ENOMEM) << what << " allocation " << n << ": " << r;
		// The bound keeps a run whose allocations never come to an end from looping for good.
		// ASSERT returns from the function it stands in, which works here because the function
		// returns void.
		ASSERT_LT(n, 200u) << what;
	}
}

TEST_F(test_run_net, allocation_failures)
{
	int skb_fd = load_probe(probe_skb, 3), xdp_fd = load_probe(probe_xdp, 6);
	int lookup_fd = load_probe(probe_lookup, 30, 36), nf_fd = load_probe(probe_nf, 32, 45);
	ASSERT_GE(skb_fd, 0);
	ASSERT_GE(xdp_fd, 0);
	ASSERT_GE(lookup_fd, 0);
	ASSERT_GE(nf_fd, 0);
	put_user_bytes(0x10000, ipv4_frame(5000));

	union bpf_attr skb = run_attr(skb_fd, 60);
	skb.test.data_in = uptr(0x10000);
	struct __sk_buff c = {};
	put_ctx(&c, sizeof(c));
	with_ctx(skb, sizeof(c), sizeof(c));
	each_allocation_failing([&] { return bpf(BPF_PROG_TEST_RUN, skb); }, "packet");

	union bpf_attr xdp = run_attr(xdp_fd, 5000);
	xdp.test.data_in = uptr(0x10000);
	xdp.test.data_out = uptr(0x14000);
	// Two runs bring in the dispatcher, and 5000 bytes bring in a fragment, so the allocations of
	// both paths are among those failed in turn.
	xdp.test.repeat = 2;
	xdp_verdict = XDP_VERDICT_PASS;
	each_allocation_failing([&] { return bpf(BPF_PROG_TEST_RUN, xdp); }, "xdp");
	union bpf_attr live = run_attr(xdp_fd, 64);
	live.test.data_in = uptr(0x10000);
	live.test.data_out = 0;
	live.test.flags = 2;
	live.test.batch_size = 2;
	// Three frames in batches of two make a full and a partial batch, and the passing verdict set
	// above sends them up the stack, so the buffers for that are covered too.
	live.test.repeat = 3;
	each_allocation_failing([&] { return bpf(BPF_PROG_TEST_RUN, live); }, "live xdp");

	struct bpf_sk_lookup l = {};
	l.family = AF_INET;
	lookup_choice = nullptr;
	union bpf_attr lookup = {};
	lookup.test.prog_fd = (u32)lookup_fd;
	each_allocation_failing(
		[&] {
			// The context is put in place on each round, so a round does not depend on what the
			// packet runs or an earlier failed round left in the slot.
			put_ctx(&l, sizeof(l));
			with_ctx(lookup, sizeof(l), sizeof(l));
			return bpf(BPF_PROG_TEST_RUN, lookup);
		},
		"socket lookup");

	union bpf_attr nf = run_attr(nf_fd, 40);
	// Without a state the netfilter run starts at the network header, so the input address skips
	// the frame's first 14 bytes.
	nf.test.data_in = uptr(0x10000 + 14);
	each_allocation_failing([&] { return bpf(BPF_PROG_TEST_RUN, nf); }, "netfilter");
	for (int fd : { skb_fd, xdp_fd, lookup_fd, nf_fd })
		close_fd(fd);
}

} // namespace
