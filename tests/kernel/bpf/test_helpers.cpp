// The helpers any program may call, called directly as a program would:
// the base prototypes by capability, bounded loops, string conversion,
// formatted output and its buffer levels, spin locks, timers in map
// values with both cancellation deadlocks, dynamic pointers, and the
// kernel functions for objects, lists and trees.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/bpf_helpers.h>
#include <net/xdp.h>
#include <zelvo/capability.h>
#include <zelvo/cgroup.h>
#include <zelvo/timekeeping.h>
#include <zelvo/cred.h>
#include <zelvo/file.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/ksyscall.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/kernfs.h>
#include <zelvo/pid.h>
#include "kernel/cgroup/cgroup_files.h"
#include "support/kwarn.h"

namespace {

// Offsets from HOST_USER_START at which the tests place bytes in user memory. They lie 0x2000
// apart, so a bpf() call that writes its attributes does not disturb the string kept at USTR.
constexpr unsigned long ATTR = 0x1000, USTR = 0x3000;

// The helpers take their arguments as 64-bit words, as from program registers, so an address is
// widened through unsigned long first.
u64 P(const void *p) { return (u64)(unsigned long)p; }
// Helper results come back unsigned. Without this cast a returned -EINVAL would be a huge positive
// number and could not be compared with a negative error code.
s64 S(u64 v) { return (s64)v; }

struct helpers : files_test {
	// The credentials in force before the first keep_caps() of a test, or null if it made none.
	// TearDown() goes back to these.
	const struct cred *saved_cred = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		// Creating the thread only makes it known to the scheduler; ktest_run_tasks() below lets
		// it run up to its first wait, before a test depends on it.
		ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		ktest_run_tasks();
		// High-resolution timers from here on, a jiffy per 10 ms.
		ktest_tick(2);
		ktest_tick(2);
		// bpf_mem_alloc_init() answers 0 on success, hence the negation. The flag keeps the global
		// allocator from being set up again when this function runs for another suite.
		if (!bpf_global_ma_set)
			bpf_global_ma_set = !bpf_mem_alloc_init(&bpf_global_ma, 0, false);
	}
	void TearDown() override
	{
		// The original credentials return before the base class cleans up, so that cleanup does
		// not run with the reduced capabilities of the test.
		if (saved_cred)
			revert_creds(saved_cred);
		saved_cred = nullptr;
		files_test::TearDown();
		settle();
		drain();
	}
	// Grace periods of both kinds and the work they queue.
	static void drain()
	{
		// One pass is not enough: a task can queue work, work can wait for a grace period, and the
		// callbacks after it can queue more work. Repeating the four steps lets such chains run to
		// their end.
		for (int i = 0; i < 20; i++) {
			ktest_run_tasks();
			ktest_run_work();
			rcu_test_end_grace_period();
			ktest_tick(1);
		}
	}
	// Replaces the effective set with exactly the given capabilities. Calls do not add up:
	// keep_caps({CAP_PERFMON}) after keep_caps({CAP_BPF}) leaves CAP_PERFMON alone.
	void keep_caps(std::initializer_list<int> caps)
	{
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		for (int cap : caps)
			cap_raise(c->cap_effective, cap);
		const struct cred *old = override_creds(c);
		// Only the first override hands back the credentials the test began with. A later one
		// returns the set made by the previous call, which nobody needs any more, so its reference
		// is dropped.
		if (!saved_cred)
			saved_cred = old;
		else
			put_cred(old);
		// Gives up the reference from prepare_creds(); the override keeps the new credentials
		// alive from here on.
		put_cred(c);
	}
	// Issues the system call as a user process would, with the attributes copied to user memory
	// first. The whole union is passed, so callers zero it before they set their fields.
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	// Turns a descriptor into its map. The file reference is dropped before returning, so the
	// pointer is good only while something else holds the map; tests that close the descriptor and
	// go on call bpf_map_inc() first.
	static struct bpf_map *map_of(long fd)
	{
		struct file *f = fget((unsigned int)fd);
		struct bpf_map *map = __bpf_map_get(f);
		fput(f);
		return map;
	}
	// snprintf through the helper: the result and the text.
	static std::pair<s64, std::string> fmt(const char *format, std::vector<u64> args, u32 size = 64)
	{
		char out[256];
		// A nonzero fill, so that a missing terminator would show as stray bytes after the text.
		memset(out, 0x7f, sizeof(out));
		s64 r = S(bpf_snprintf(P(out), size, P(format), args.empty() ? 0 : P(args.data()), args.size() * 8));
		// With a size of 0 nothing is written, not even a terminator, and reading out as a string
		// would run through the fill and past the array. The text is therefore left empty then,
		// and also on an error.
		return {r, r > 0 && size ? std::string(out) : std::string()};
	}
};

// ---- Prototypes ----

TEST_F(helpers, base_prototypes_follow_the_callers_capabilities)
{
	// With no capability at all only the first group is open. Each later step swaps in another set
	// and looks at one helper from each group that opens or stays shut.
	keep_caps({});
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_map_lookup_elem)->func, bpf_map_lookup_elem) << "open to all";
	EXPECT_TRUE(bpf_base_func_proto(BPF_FUNC_map_lookup_elem)->pkt_access);
	EXPECT_NE(bpf_base_func_proto(BPF_FUNC_ringbuf_output), nullptr);
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_spin_lock), nullptr) << "needs CAP_BPF or CAP_SYS_ADMIN";
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_get_current_task), nullptr);

	keep_caps({CAP_PERFMON});
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_spin_lock), nullptr) << "CAP_PERFMON alone opens nothing";
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_snprintf), nullptr);

	keep_caps({CAP_BPF});
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_spin_lock)->func, bpf_spin_lock);
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_cgrp_storage_get)->func, bpf_cgrp_storage_get);
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_snprintf), nullptr) << "the third group needs CAP_PERFMON too";

	keep_caps({CAP_SYS_ADMIN});
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_spin_lock)->func, bpf_spin_lock) << "CAP_SYS_ADMIN stands in for both";
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_snprintf)->func, bpf_snprintf);

	keep_caps({CAP_BPF, CAP_PERFMON});
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_snprintf)->func, bpf_snprintf);
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_trace_printk), nullptr);
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_trace_vprintk), nullptr);
	// Two kinds of null are told apart here: no record means the helper is refused, while a record
	// whose func is null means it is granted but has no function to compare.
	const struct bpf_func_proto *task = bpf_base_func_proto(BPF_FUNC_get_current_task);
	ASSERT_NE(task, nullptr);
	EXPECT_EQ(task->func, nullptr) << "a record without a function";
	EXPECT_EQ(bpf_base_func_proto(BPF_FUNC_tail_call)->func, nullptr);
	EXPECT_EQ(bpf_base_func_proto(4), nullptr) << "ids outside every group";
	EXPECT_EQ(bpf_base_func_proto(300), nullptr);
}

// ---- Loops and strings ----

int loop_calls;
u64 loop_stop_at;
// Returns 1 to end the loop at index loop_stop_at and 0 to go on.
u64 count_until(u64 i, u64 ctx, u64, u64, u64)
{
	loop_calls++;
	EXPECT_EQ(ctx, 0x1234u);
	return i == loop_stop_at;
}

TEST_F(helpers, loop_counts_stops_and_limits)
{
	loop_calls = 0;
	// An index no loop here reaches, so the callback does not stop it.
	loop_stop_at = ~0ULL;
	EXPECT_EQ(bpf_loop(0, P((void *)count_until), 0x1234, 0, 0), 0u);
	EXPECT_EQ(loop_calls, 0);
	// The count is still 0 from the empty loop above, so the 7 below belongs to this call alone.
	EXPECT_EQ(bpf_loop(7, P((void *)count_until), 0x1234, 0, 0), 7u);
	EXPECT_EQ(loop_calls, 7);

	loop_calls = 0;
	loop_stop_at = 4;
	// Indexes 0 to 4 are called and the last one asks to stop. The result counts the calls made,
	// that one included, which gives 5 and not 4.
	EXPECT_EQ(bpf_loop(10, P((void *)count_until), 0x1234, 0, 0), 5u) << "stops after index 4";
	EXPECT_EQ(loop_calls, 5);

	// Stopping at index 0 lets the largest permitted count be tried without running eight million
	// rounds.
	loop_stop_at = 0;
	EXPECT_EQ(bpf_loop(8388608, P((void *)count_until), 0x1234, 0, 0), 1u) << "2^23 accepted";
	EXPECT_EQ(S(bpf_loop(8388609, P((void *)count_until), 0x1234, 0, 0)), -E2BIG);
	// The fourth argument is the flags word, which has to be 0.
	EXPECT_EQ(S(bpf_loop(1, P((void *)count_until), 0x1234, 1, 0)), -EINVAL);
}

// On success the helpers return how many characters they consumed, with leading space, sign and
// prefix counted: "  0x1f" gives 2 + 4 = 6. Parsing ends at the first character that is no digit
// in the base, so "19z" in base 8 consumes 1 and yields 1.
TEST_F(helpers, string_to_integer)
{
	// The flags carry the base, where 0 means to judge by the prefix; 7 is no accepted base and
	// 0x20 is no accepted bit. The limits are those of a 32-bit long: 4294967295 and -2147483648
	// still fit, one step further is -ERANGE. An error row expects the value 0.
	struct {
		const char *text;
		u64 flags;
		bool is_signed;
		s64 ret;
		s64 value;
	} cases[] = {
		{"-1", 0, false, -EINVAL, 0},
		{"4294967296", 0, false, -ERANGE, 0},
		{"4294967295", 0, false, 10, 4294967295LL},
		{"  0x1f", 0, false, 6, 31},
		{"0x1f", 16, false, 4, 31},
		{"017", 0, false, 3, 15},
		{"017", 10, false, 3, 17},
		{"19z", 8, false, 1, 1},
		{"12", 7, false, -EINVAL, 0},
		{"12", 0x20 | 10, false, -EINVAL, 0},
		{"   ", 0, false, -EINVAL, 0},
		{"-", 0, true, -EINVAL, 0},
		{"x", 0, true, -EINVAL, 0},
		{"99999999999999999999", 0, false, -ERANGE, 0},
		{"-2147483649", 0, true, -ERANGE, 0},
		{"-2147483648", 0, true, 11, -2147483648LL},
		{"2147483647", 0, true, 10, 2147483647},
		{"2147483648", 0, true, -ERANGE, 0},
		{"-9223372036854775808", 0, true, -ERANGE, 0},
		{"\t-12 rest", 10, true, 4, -12},
		// "0x" without a hex digit after it is the number 0, not a prefix.
		{"0xg", 16, false, 1, 0},
		{"0xg", 0, false, 1, 0},
	};
	for (const auto &c : cases) {
		// A recognisable start value: a failing call that left the result untouched would show
		// 0x5555 instead of 0.
		s64 res = 0x5555;
		u64 r = (c.is_signed ? bpf_strtol : bpf_strtoul)(P(c.text), strlen(c.text), c.flags, P(&res), 0);
		EXPECT_EQ(S(r), c.ret) << c.text;
		EXPECT_EQ(res, c.value) << c.text << ": zeroed first, written on success";
	}
	// The length bounds the text; at most 63 bytes after the sign are parsed.
	s64 res;
	EXPECT_EQ(S(bpf_strtoul(P("123"), 2, 0, P(&res), 0)), 2);
	EXPECT_EQ(res, 12);
	EXPECT_EQ(S(bpf_strtoul(P("1"), 0, 0, P(&res), 0)), -EINVAL);
	// Seventy digits are cut, not refused: 63 are consumed and the caller can see from the count
	// that some are left.
	std::string zeros(70, '0');
	EXPECT_EQ(S(bpf_strtoul(P(zeros.c_str()), zeros.size(), 10, P(&res), 0)), 63);
	// Three characters compare equal as "abc"; with a length of 4 the comparison reaches 'd'
	// against 'z' and turns negative.
	EXPECT_EQ(S(bpf_strncmp(P("abcd"), 3, P("abcz"), 0, 0)), 0);
	EXPECT_LT(S(bpf_strncmp(P("abcd"), 4, P("abcz"), 0, 0)), 0);
}

// ---- Formatted output ----

TEST_F(helpers, snprintf_renders_each_conversion)
{
	// One string lies in kernel memory and one in user memory, as plain %s has to cope with both,
	// while %pks and %pus each name one kind. The copies are 5 bytes long to take the terminator
	// along.
	char *kstr = (char *)kmalloc(8, GFP_KERNEL);
	memcpy(kstr, "kern", 5);
	put_user_bytes(USTR, std::string("user", 5));
	// Zeroed memory, so only the first two bytes and the last need setting to get fe80::1.
	u8 *ip6 = (u8 *)kzalloc(16, GFP_KERNEL);
	ip6[0] = 0xfe;
	ip6[1] = 0x80;
	ip6[15] = 1;
	u8 *ip4 = (u8 *)kmalloc(4, GFP_KERNEL);
	memcpy(ip4, "\x0a\x00\x00\x01", 4);

	// Some rows show how a 64-bit argument is narrowed: %d takes the low 32 bits, so 0xffffffff
	// prints -1, and %c takes the low byte, so 0x100 | 'k' prints k. Address 16 cannot be read and
	// %s then yields an empty string, not an error. %px prints 8 digits because a pointer has 32
	// bits here.
	struct {
		const char *format;
		std::vector<u64> args;
		std::string text;
	} cases[] = {
		{"%5u|", {42}, "   42|"},
		{"%-8x|", {0xab}, "ab      |"},
		{"%llx", {0x123456789abcdefULL}, "123456789abcdef"},
		{"%lld", {(u64)-5}, "-5"},
		{"%d", {0xffffffffULL}, "-1"},
		{"%ld %i", {7, 8}, "7 8"},
		{"%c%c", {'o', 0x100 | 'k'}, "ok"},
		{"%s", {P(kstr)}, "kern"},
		{"%s", {HOST_USER_START + USTR}, "user"},
		{"%pks|%pus", {P(kstr), HOST_USER_START + USTR}, "kern|user"},
		{"[%s]", {16}, "[]"},
		{"%pI4", {P(ip4)}, "10.0.0.1"},
		{"%pi4", {P(ip4)}, "010.000.000.001"},
		{"%pi6", {P(ip6)}, "fe800000000000000000000000000001"},
		{"%%", {}, "%"},
		{"100%% %02x", {5}, "100% 05"},
		{"%+d % d", {3, 4}, "+3  4"},
		{"%px", {0x1234}, "00001234"},
		{"%px %d", {0x1234, 7}, "00001234 7"},
		{"%10d|%-12u|", {5, 6}, "         5|6           |"},
		{"%9u|", {1}, "        1|"},
	};
	for (const auto &c : cases) {
		auto [r, text] = fmt(c.format, c.args);
		EXPECT_EQ(text, c.text) << c.format;
		// The result counts the terminator: "   42|" has 6 characters and answers 7.
		EXPECT_EQ(r, (s64)c.text.size() + 1) << c.format;
	}
	// A symbol is rendered when prepared and takes its one argument.
	auto [rb, tb] = fmt("%pB|%d", {P((void *)bpf_snprintf), 7});
	// The name of the symbol is not fixed, so only its presence is checked: "|7" and the
	// terminator make 3, and anything above that is symbol text.
	EXPECT_GT(rb, 3);
	EXPECT_TRUE(tb.size() > 2 && tb.ends_with("|7")) << tb;
	kfree(kstr);
	kfree(ip6);
	kfree(ip4);
}

TEST_F(helpers, snprintf_refuses_bad_arguments_and_formats)
{
	u64 args[13] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
	char out[64];
	// Twelve arguments at most, in whole 8-byte words, from a non-null array.
	EXPECT_EQ(S(bpf_snprintf(P(out), 64, P("%d"), P(args), 97)), -EINVAL);
	// 104 bytes are thirteen whole words, one too many. The 97 above and the 12 below break the
	// 8-byte rule, and 97 is over the limit of 96 as well.
	EXPECT_EQ(S(bpf_snprintf(P(out), 64, P("%d"), P(args), 104)), -EINVAL);
	EXPECT_EQ(S(bpf_snprintf(P(out), 64, P("%d"), P(args), 12)), -EINVAL);
	EXPECT_EQ(S(bpf_snprintf(P(out), 64, P("%d"), 0, 8)), -EINVAL);
	// Exactly twelve arguments pass. Their digits make 15 characters, and the terminator brings
	// the result to 16.
	EXPECT_EQ(S(bpf_snprintf(P(out), 64, P("%d%d%d%d%d%d%d%d%d%d%d%d"), P(args), 96)), 16);
	EXPECT_STREQ(out, "123456789101112");

	const char *bad[] = {
		"%d %d",	  // two conversions, one argument
		"%5.2d",	  // a precision
		"%.d",		  //
		"a\x80",	  // not ASCII
		"a\x01",	  // a control character
		"%q",		  // an unknown conversion
		"%lf",		  //
		"%lld%",	  // a conversion with no argument left
		"%pZ",		  // an unknown pointer kind
		"%pI5",		  //
		"%hd",		  //
		"%p%p%p",	  // a pointer takes its argument too
	};
	for (const char *f : bad) {
		u64 two[2] = {1, 2};
		// The length is in bytes. Two formats get a single word so that an argument runs short;
		// the others get both words, which leaves the format itself, or a third conversion, as the
		// reason for the refusal.
		u32 n = !strcmp(f, "%d %d") ? 8 : 16;
		if (!strcmp(f, "%lld%"))
			n = 8;
		EXPECT_EQ(S(bpf_snprintf(P(out), 64, P(f), P(two), n)), -EINVAL) << f;
	}
	// White space is text, not a control character.
	EXPECT_EQ(fmt("a\tb\n", {}).second, "a\tb\n");

	// A short or empty output still answers the full length plus one.
	EXPECT_EQ(fmt("%d-%d", {1234, 5678}, 0).first, 10);
	// Four bytes hold three characters and the terminator, yet the result speaks of the full text:
	// "1234-5678" is 9 characters, plus one.
	auto [r, text] = fmt("%d-%d", {1234, 5678}, 4);
	EXPECT_EQ(r, 10);
	EXPECT_EQ(text, "123");
}

TEST_F(helpers, printf_buffers_nest_three_deep)
{
	// The fourth nested prepare below warns on purpose, so the warning is announced beforehand.
	ktest_expect_warning("kernel/bpf/helpers.cpp:");
	struct bpf_bprintf_data d[4] = {};
	u64 arg = 1;
	// Asking for binary arguments is what makes a prepare take one of the buffer levels.
	for (auto &x : d)
		x.get_bin_args = true;
	// None of these is released yet, so after the loop the three levels are all in use.
	for (int i = 0; i < 3; i++)
		ASSERT_EQ(bpf_bprintf_prepare("%d", 3, &arg, 1, &d[i]), 0) << i;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &arg, 1, &d[3]), -EBUSY);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "reported as an inconsistency";
	// Each level is its own area.
	EXPECT_NE(d[0].bin_args, d[1].bin_args);
	// Levels are given back in the reverse order of taking. d[3] then gets the level d[2] held,
	// and has to be released before d[1] and d[0].
	bpf_bprintf_release(&d[2]);
	EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &arg, 1, &d[3]), 0) << "a released level is free again";
	bpf_bprintf_release(&d[3]);
	bpf_bprintf_release(&d[1]);
	bpf_bprintf_release(&d[0]);

	// A failed walk gives its level back, and validation alone takes none.
	struct bpf_bprintf_data e = {};
	e.get_bin_args = true;
	// Four failures are one more than there are levels. If a failed prepare kept its level, the
	// last one would answer -EBUSY instead of -EINVAL.
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(bpf_bprintf_prepare("%q", 3, &arg, 1, &e), -EINVAL);
	// No binary arguments are asked for, so the format is only checked. Four successes without a
	// release show that no level is held.
	struct bpf_bprintf_data v = {};
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(bpf_bprintf_prepare("%d", 3, &arg, 1, &v), 0);
	EXPECT_EQ(v.bin_args, nullptr);
	EXPECT_EQ(bpf_bprintf_prepare("%d", 2, &arg, 1, &v), -EINVAL) << "no NUL within the size";
	// Binary arguments that do not fit the 512-byte area.
	std::string big(600, 'x');
	char *kbig = (char *)kmalloc(big.size() + 1, GFP_KERNEL);
	memcpy(kbig, big.c_str(), big.size() + 1);
	// Both words point to the same string. Where the second conversion is %p or %c, the address
	// itself serves as the value and the string is not read again.
	u64 sargs[2] = {P(kbig), P(kbig)};
	e = {};
	e.get_bin_args = true;
	// The first string is cut to fill the whole area, which leaves no byte for the second.
	EXPECT_EQ(bpf_bprintf_prepare("%s%s", 5, sargs, 2, &e), -ENOSPC);
	e = {};
	e.get_bin_args = true;
	ASSERT_EQ(bpf_bprintf_prepare("%s", 3, sargs, 1, &e), 0) << "one string is cut to the area";
	// 511 characters and the terminator make up the 512 bytes.
	EXPECT_EQ(strlen((char *)e.bin_args), MAX_BPRINTF_BIN_ARGS - 1u);
	bpf_bprintf_release(&e);
	// A pointer word in the last 4 bytes of the area, and none in 3.
	for (u32 len : {507u, 508u}) {
		// A terminator at len cuts the string to len characters, which take len + 1 bytes. For 507
		// that is 508 and leaves the 4 bytes a pointer needs; for 508 it leaves 3.
		kbig[len] = 0;
		e = {};
		e.get_bin_args = true;
		EXPECT_EQ(bpf_bprintf_prepare("%s%p", 5, sargs, 2, &e), len == 507 ? 0 : -ENOSPC) << len;
		bpf_bprintf_release(&e);
		// Restores the character, so that the next length is not cut short by this terminator.
		kbig[len] = 'x';
	}
	// A character in the last byte of the area, and none past it.
	for (u32 len : {510u, 511u}) {
		// The same count for a single byte: 510 characters take 511 bytes and leave one, 511 take
		// the whole area.
		kbig[len] = 0;
		e = {};
		e.get_bin_args = true;
		EXPECT_EQ(bpf_bprintf_prepare("%s%c", 5, sargs, 2, &e), len == 510 ? 0 : -ENOSPC) << len;
		bpf_bprintf_release(&e);
		kbig[len] = 'x';
	}
	kfree(kbig);
}

// ---- Spin locks ----

TEST_F(helpers, spin_lock_masks_interrupts_and_copies_around_fields)
{
	// Interrupts have to be on beforehand, or the check after the unlock could not tell a restored
	// state from one that was left alone.
	local_irq_enable();
	struct bpf_spin_lock lock = {0};
	bpf_spin_lock(P(&lock), 0, 0, 0, 0);
	EXPECT_EQ(lock.val, 1u);
	EXPECT_TRUE(irqs_disabled());
	bpf_spin_unlock(P(&lock), 0, 0, 0, 0);
	EXPECT_EQ(lock.val, 0u);
	EXPECT_FALSE(irqs_disabled()) << "the saved state comes back";

	// A 16-byte value: the lock at 4, then data.
	struct btf_record *rec = (struct btf_record *)kzalloc(sizeof(*rec) + sizeof(struct btf_field), GFP_KERNEL);
	// A record made by hand in place of one derived from type information. It says that bytes 4 to
	// 7 of the value are a lock, which copying has to step around.
	rec->cnt = 1;
	rec->field_mask = BPF_SPIN_LOCK;
	rec->spin_lock_off = 4;
	rec->timer_off = -EINVAL;
	rec->fields[0] = {4, 4, BPF_SPIN_LOCK, {}};
	struct bpf_map map = {};
	map.value_size = 16;
	map.record = rec;
	u8 src[16], dst[16];
	memset(src, 0xaa, 16);
	memset(dst, 0x11, 16);
	// The copy takes the lock inside dst, so these bytes must read as unlocked. With the 0x11 fill
	// the lock would look held and nobody would ever release it.
	memset(dst + 4, 0, 4);
	// The last argument picks the lock of dst, not the one in src, whose bytes are 0xaa. Bytes 4
	// to 7 end as 0 because the lock was taken, released and not copied over.
	copy_map_value_locked(&map, dst, src, false);
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(dst[i], i >= 4 && i < 8 ? 0 : 0xaa) << i;
	EXPECT_FALSE(irqs_disabled());
	kfree(rec);
}

// ---- Timers ----

struct timer_fixture : helpers {
	struct bpf_map *map = nullptr;
	struct bpf_prog *prog = nullptr;
	// Set back to -1 by tests that close the map themselves, so that TearDown() does not close the
	// number a second time.
	long fd = -1;
	// Two 24-byte values: a counter, then the timer slot at 8.
	struct value {
		u64 runs;
		struct bpf_timer_kern timer;
		// Fills the slot up to 16 bytes, which makes the value 8 + 16 = 24 bytes long.
		u8 pad[16 - sizeof(struct bpf_timer_kern)];
	};

	void SetUp() override
	{
		helpers::SetUp();
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_ARRAY;
		a.key_size = 4;
		a.value_size = sizeof(value);
		a.max_entries = 2;
		fd = bpf(BPF_MAP_CREATE, a);
		ASSERT_GE(fd, 0);
		map = map_of(fd);
		// The map was created without type information and so knows of no timer. Attaching the
		// record is what marks offset 8 as one, and the record belongs to the map from then on.
		map->record = timer_record();
		prog = bpf_prog_alloc(bpf_prog_size(1), 0);
		// The one reference of the fixture itself. Each timer with this program as its callback
		// adds one, which is how the tests see who still holds it.
		atomic64_set(&prog->aux->refcnt, 1);
	}
	void TearDown() override
	{
		// The order matters: closing the map frees its timers, settling and draining let the
		// deferred part of that finish, and only then can the count be back at 1. The program is
		// freed directly afterwards, so a timer still holding it would be left with a dangling
		// pointer.
		if (fd >= 0)
			close_fd((int)fd);
		settle();
		drain();
		EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1) << "the timers let go of the program";
		__bpf_prog_free(prog);
		helpers::TearDown();
	}
	// The value's one special field: the timer slot at 8.
	static struct btf_record *timer_record()
	{
		auto *rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
		rec->cnt = 1;
		rec->field_mask = BPF_TIMER;
		// A negative offset says that the value has no such field.
		rec->spin_lock_off = -EINVAL;
		rec->timer_off = 8;
		rec->fields[0] = {8, 16, BPF_TIMER, {}};
		return rec;
	}
	// Points straight into the storage of the array, where element i starts i * elem_size bytes
	// in. The pointer is valid only as long as the map is.
	struct value *val(u32 i)
	{
		return (struct value *)(void *)((char *)container_of(map, struct bpf_array, map)->ptrs +
						i * container_of(map, struct bpf_array, map)->elem_size);
	}
	u64 slot(u32 i) { return P(&val(i)->timer); }
	// Moves the clock only. The tests follow it with ktest_tick(), in which the expired timers
	// run.
	static void pass_ns(u64 ns) { ktest_clock_advance_ns(ns); }
};

// The key seen by the latest count_cb() call.
u32 last_key;
// The callback gets addresses, not contents: key points to the key and value to the map value, so
// the run is counted inside the value that owns the timer.
u64 count_cb(u64 map, u64 key, u64 value, u64, u64)
{
	(void)map;
	last_key = *(u32 *)(unsigned long)key;
	((timer_fixture::value *)(unsigned long)value)->runs++;
	return 0;
}

TEST_F(timer_fixture, init_arm_and_expire)
{
	EXPECT_EQ(S(bpf_timer_init(slot(1), P(map), 2, 0, 0)), -EINVAL) << "clock 2";
	EXPECT_EQ(S(bpf_timer_init(slot(1), P(map), 16 | 1, 0, 0)), -EINVAL) << "a clock id of 16 or more";
	EXPECT_EQ(S(bpf_timer_init(slot(1), P(map), 16, 0, 0)), -EINVAL) << "16 is not clock 0";
	// An empty slot refuses each operation with -EINVAL. Once a timer exists, cancelling an idle
	// one gives 0 instead, as seen further down.
	EXPECT_EQ(S(bpf_timer_start(slot(1), 1000, 0, 0, 0)), -EINVAL) << "not initialised";
	EXPECT_EQ(S(bpf_timer_set_callback(slot(1), P((void *)count_cb), P(prog), 0, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_timer_cancel(slot(1), 0, 0, 0, 0)), -EINVAL);
	for (u64 clock : {0ULL, 1ULL, 7ULL}) {
		EXPECT_EQ(bpf_timer_init(slot(0), P(map), clock, 0, 0), 0u) << clock;
		EXPECT_EQ(S(bpf_timer_init(slot(0), P(map), clock, 0, 0)), -EBUSY) << clock;
		// Relative real-time timers run on the monotonic base.
		EXPECT_EQ(val(0)->timer.timer->timer.base->clockid, clock ? (clockid_t)clock : CLOCK_MONOTONIC);
		// Empties the slot again, or the first init for the next clock would answer -EBUSY.
		bpf_timer_slot_free(&val(0)->timer);
	}
	EXPECT_EQ(bpf_timer_init(slot(1), P(map), 1, 0, 0), 0u);

	// The required order is init, then a callback, then start.
	EXPECT_EQ(S(bpf_timer_start(slot(1), 1000000, 0, 0, 0)), -EINVAL) << "no callback yet";
	EXPECT_EQ(bpf_timer_set_callback(slot(1), P((void *)count_cb), P(prog), 0, 0), 0u);
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 2) << "the timer holds the program";
	EXPECT_EQ(bpf_timer_set_callback(slot(1), P((void *)count_cb), P(prog), 0, 0), 0u);
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 2) << "the same program once";
	EXPECT_EQ(S(bpf_timer_start(slot(1), 1000000, 2, 0, 0)), -EINVAL) << "flags 2";
	EXPECT_EQ(bpf_timer_start(slot(1), 1000000, 0, 0, 0), 0u);
	pass_ns(2000000);
	ktest_tick(1);
	EXPECT_EQ(val(1)->runs, 1u);
	EXPECT_EQ(last_key, 1u) << "an array passes its index as the key";
	// The callback returned without starting its timer again, so another 20 ms bring no second
	// run.
	pass_ns(20000000);
	ktest_tick(1);
	EXPECT_EQ(val(1)->runs, 1u) << "not restarted by itself";

	// Cancel: 1 while queued, 0 after; the program is let go.
	EXPECT_EQ(bpf_timer_start(slot(1), 50000000, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_timer_cancel(slot(1), 0, 0, 0, 0), 1u);
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1);
	// Cancelling takes away the callback and its program but leaves the timer itself. A start
	// therefore fails, while the second cancel below finds a timer with nothing queued and answers
	// 0.
	EXPECT_EQ(S(bpf_timer_start(slot(1), 1000, 0, 0, 0)), -EINVAL) << "cancelled: no program any more";
	EXPECT_EQ(bpf_timer_cancel(slot(1), 0, 0, 0, 0), 0u);
	// 100 ms lie well past the cancelled expiry at 50 ms.
	pass_ns(100000000);
	ktest_tick(1);
	EXPECT_EQ(val(1)->runs, 1u);

	// An absolute expiry.
	EXPECT_EQ(bpf_timer_set_callback(slot(1), P((void *)count_cb), P(prog), 0, 0), 0u);
	// Flag 1 makes the second argument a point in time instead of a delay. The callback had to be
	// set again above because the cancel removed it.
	EXPECT_EQ(bpf_timer_start(slot(1), ktime_get() + 1000000, 1, 0, 0), 0u);
	pass_ns(2000000);
	ktest_tick(1);
	EXPECT_EQ(val(1)->runs, 2u);

	// An armed timer freed with its value never runs.
	EXPECT_EQ(bpf_timer_start(slot(1), 1000000, 0, 0, 0), 0u);
	// The timer could be armed above without a new callback, since expiring leaves the callback in
	// place. Freeing the slot dequeues the timer and gives up its program, so the count falls to
	// 1.
	bpf_timer_slot_free(&val(1)->timer);
	pass_ns(5000000);
	ktest_tick(1);
	EXPECT_EQ(val(1)->runs, 2u);
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1);
	EXPECT_EQ(bpf_timer_init(slot(1), P(map), 1, 0, 0), 0u);

	// Deleting the value frees its timer; a new init works again.
	bpf_timer_slot_free(&val(1)->timer);
	EXPECT_EQ(val(1)->timer.timer, nullptr);
	EXPECT_EQ(bpf_timer_init(slot(1), P(map), 1, 0, 0), 0u);
}

TEST_F(timer_fixture, a_hash_element_passes_its_key)
{
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_HASH;
	a.key_size = 4;
	a.value_size = sizeof(value);
	a.max_entries = 4;
	long hfd = bpf(BPF_MAP_CREATE, a);
	ASSERT_GE(hfd, 0);
	struct bpf_map *h = map_of(hfd);
	h->record = timer_record();
	u32 key = 77;
	// Zeroed, so that the timer slot of the new element starts out empty.
	value v = {};
	// The map operations are called directly here, so the test has to take the read lock that they
	// expect around them.
	rcu_read_lock();
	EXPECT_EQ(h->ops->map_update_elem(h, &key, &v, BPF_ANY), 0);
	auto *e = (value *)h->ops->map_lookup_elem(h, &key);
	rcu_read_unlock();
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(bpf_timer_init(P(&e->timer), P(h), 1, 0, 0), 0u);
	EXPECT_EQ(bpf_timer_set_callback(P(&e->timer), P((void *)count_cb), P(prog), 0, 0), 0u);
	EXPECT_EQ(bpf_timer_start(P(&e->timer), 1000000, 0, 0, 0), 0u);
	// Cleared so that a key left by another test cannot pass for this one.
	last_key = 0;
	pass_ns(2000000);
	ktest_tick(1);
	EXPECT_EQ(e->runs, 1u);
	EXPECT_EQ(last_key, 77u) << "the key kept before the value, padded to 8";

	// Deleting the element frees its timer, which lets the program go.
	EXPECT_EQ(bpf_timer_start(P(&e->timer), 1000000, 0, 0, 0), 0u);
	rcu_read_lock();
	EXPECT_EQ(h->ops->map_delete_elem(h, &key), 0);
	rcu_read_unlock();
	// The memory and the timer of a deleted element may go only after grace periods, so these are
	// run before the count is read.
	drain();
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1);
	close_fd((int)hfd);
}

// When user space lets go, an array's armed timers are cancelled and let
// go of their program; the array itself lives on while a program holds it.
TEST_F(timer_fixture, the_last_user_reference_cancels_armed_array_timers)
{
	// Both slots are armed, to show that the whole array is walked. With the reference of the
	// fixture the count comes to 3.
	for (u32 i : {0u, 1u}) {
		ASSERT_EQ(bpf_timer_init(slot(i), P(map), 1, 0, 0), 0u);
		ASSERT_EQ(bpf_timer_set_callback(slot(i), P((void *)count_cb), P(prog), 0, 0), 0u);
		ASSERT_EQ(bpf_timer_start(slot(i), 1000000, 0, 0, 0), 0u);
	}
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 3);
	// An ordinary reference, not a user one: closing the descriptor still drops the last user
	// reference, while the values stay readable for the checks.
	bpf_map_inc(map);
	close_fd((int)fd);
	fd = -1;
	settle();
	EXPECT_EQ(val(0)->timer.timer, nullptr);
	EXPECT_EQ(val(1)->timer.timer, nullptr);
	EXPECT_EQ(atomic64_read(&prog->aux->refcnt), 1);
	pass_ns(5000000);
	ktest_tick(1);
	EXPECT_EQ(val(0)->runs + val(1)->runs, 0u) << "neither ran";
	bpf_map_put(map);
}

// A value without a timer is left as it is: no word of it is taken for one.
TEST_F(timer_fixture, the_last_user_reference_leaves_values_without_timers)
{
	// Replaces the record by one with a lock in bytes 20 to 23, the end of the 24-byte value, and
	// no timer.
	auto *rec = (struct btf_record *)kzalloc(sizeof(struct btf_record) + sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 1;
	rec->field_mask = BPF_SPIN_LOCK;
	rec->spin_lock_off = 20;
	rec->timer_off = rec->refcount_off = -EINVAL;
	rec->fields[0] = {20, 4, BPF_SPIN_LOCK, {}};
	// The map owns its record, so the old one is freed before the pointer is overwritten.
	btf_record_free(map->record);
	map->record = rec;
	// A nonzero pattern in the place where a timer pointer would be: code that went by offset 8
	// regardless of the record would follow 0x5a bytes as an address, or clear them.
	memset(val(0), 0x5a, sizeof(value));
	memset(val(1), 0x5a, sizeof(value));
	bpf_map_inc(map);
	close_fd((int)fd);
	fd = -1;
	settle();
	EXPECT_EQ(std::string((char *)val(0), sizeof(value)), std::string(sizeof(value), '\x5a'));
	EXPECT_EQ(std::string((char *)val(1), sizeof(value)), std::string(sizeof(value), '\x5a'));
	memset(val(0), 0, sizeof(value));
	memset(val(1), 0, sizeof(value));
	bpf_map_put(map);
}

TEST_F(timer_fixture, a_map_without_user_references_refuses_timers)
{
	ASSERT_EQ(bpf_timer_init(slot(0), P(map), 1, 0, 0), 0u);
	bpf_map_inc(map);
	close_fd((int)fd);
	fd = -1;
	settle();
	ASSERT_EQ(atomic64_read(&map->usercnt), 0);
	// The step that frees the timers of a map when its last user reference goes has already
	// passed. A timer created now would miss it, so init refuses.
	EXPECT_EQ(S(bpf_timer_init(slot(1), P(map), 1, 0, 0)), -EPERM);
	EXPECT_EQ(val(1)->timer.timer, nullptr) << "freed at once";
	// Slot 0's timer went with the last user reference.
	EXPECT_EQ(S(bpf_timer_set_callback(slot(0), P((void *)count_cb), P(prog), 0, 0)), -EINVAL);
	bpf_map_put(map);
}

// The timer that cancel_cb() cancels; null means the one it runs for.
struct bpf_timer_kern *cb_other;
// What the cancel inside the callback answered, for the test to read after the tick.
s64 cb_result;
bool cb_mark_own_cancelling;
// Cancels a timer from within a timer callback, where waiting for a running callback could mean
// waiting for itself.
u64 cancel_cb(u64, u64, u64 value, u64, u64)
{
	auto *v = (timer_fixture::value *)(unsigned long)value;
	v->runs++;
	if (cb_mark_own_cancelling)
		// As if another processor were cancelling this timer right now.
		atomic_inc(&v->timer.timer->cancelling);
	cb_result = S(bpf_timer_cancel(P(cb_other ? cb_other : &v->timer), 0, 0, 0, 0));
	// Lowered again before returning, so that the next round does not start with a cancellation
	// pending.
	if (cb_mark_own_cancelling)
		atomic_dec(&v->timer.timer->cancelling);
	return 0;
}

TEST_F(timer_fixture, cancelling_from_callbacks_never_deadlocks)
{
	// Slot 1 is given a callback but is not started. Its program pointer is the mark: it stays set
	// after a refused cancel and becomes null after one that went through.
	for (u32 i : {0u, 1u}) {
		ASSERT_EQ(bpf_timer_init(slot(i), P(map), 1, 0, 0), 0u);
		ASSERT_EQ(bpf_timer_set_callback(slot(i), P((void *)cancel_cb), P(prog), 0, 0), 0u);
	}
	// Its own timer.
	cb_other = nullptr;
	cb_mark_own_cancelling = false;
	bpf_timer_start(slot(0), 1000, 0, 0, 0);
	pass_ns(1000000);
	ktest_tick(1);
	ASSERT_EQ(val(0)->runs, 1u);
	// A cancel waits for the running callback to end, and here that callback is the caller.
	EXPECT_EQ(cb_result, -EDEADLK);

	// Another timer while this one is being cancelled: each would wait for the other.
	cb_other = &val(1)->timer;
	cb_mark_own_cancelling = true;
	// The refused cancel left the callback of slot 0 in place, so it can simply be started again.
	bpf_timer_start(slot(0), 1000, 0, 0, 0);
	pass_ns(1000000);
	ktest_tick(1);
	ASSERT_EQ(val(0)->runs, 2u);
	EXPECT_EQ(cb_result, -EDEADLK);
	EXPECT_EQ(atomic_read(&val(1)->timer.timer->cancelling), 0) << "the raised count is lowered again";
	EXPECT_NE(val(1)->timer.timer->prog, nullptr) << "nothing was cancelled";

	// Another timer with no cancellation of this one: it goes through.
	cb_mark_own_cancelling = false;
	bpf_timer_start(slot(0), 1000, 0, 0, 0);
	pass_ns(1000000);
	ktest_tick(1);
	ASSERT_EQ(val(0)->runs, 3u);
	// Timer 1 was not queued, so the answer is 0 and not 1. The cancel still took its program
	// away, which the next check shows.
	EXPECT_EQ(cb_result, 0);
	EXPECT_EQ(val(1)->timer.timer->prog, nullptr);
	EXPECT_EQ(atomic_read(&val(1)->timer.timer->cancelling), 0);
	// The pointer leads into the map of this test, which is gone once the fixture ends.
	cb_other = nullptr;
}

// ---- Dynamic pointers ----

TEST_F(helpers, dynamic_pointers_check_bounds_and_kinds)
{
	char mem[8] = "abcdefg";
	struct bpf_dynptr_kern d;
	EXPECT_EQ(S(bpf_dynptr_from_mem(P(mem), 0x1000000, 0, P(&d), 0)), -E2BIG);
	EXPECT_EQ(d.data, nullptr) << "made null on error";
	// Only the length is looked at. mem has 8 bytes, so nothing is read through a pointer of this
	// size.
	EXPECT_EQ(bpf_dynptr_from_mem(P(mem), 0xffffff, 0, P(&d), 0), 0u) << "the largest size";
	EXPECT_EQ(bpf_dynptr_length(&d), 0xffffff);
	EXPECT_EQ(S(bpf_dynptr_from_mem(P(mem), 8, 1, P(&d), 0)), -EINVAL);
	ASSERT_EQ(bpf_dynptr_from_mem(P(mem), 8, 0, P(&d), 0), 0u);
	EXPECT_EQ(d.size, 8u | 1u << 28) << "local type in bits 28-30";
	EXPECT_EQ(bpf_dynptr_length(&d), 8);

	char buf[8] = {};
	// Three bytes from offset 5 are 'f', 'g' and the terminator, which end exactly at size 8.
	EXPECT_EQ(bpf_dynptr_read(P(buf), 3, P(&d), 5, 0), 0u);
	EXPECT_EQ(std::string(buf, 3), std::string("fg\0", 3));
	EXPECT_EQ(S(bpf_dynptr_read(P(buf), 1, P(&d), 8, 0)), -E2BIG) << "a byte at offset = size";
	EXPECT_EQ(S(bpf_dynptr_read(P(buf), 9, P(&d), 0, 0)), -E2BIG);
	EXPECT_EQ(S(bpf_dynptr_read(P(buf), 1, P(&d), 0, 1)), -EINVAL) << "flags";
	EXPECT_EQ(bpf_dynptr_read(P(buf), 0, P(&d), 8, 0), 0u) << "nothing at the end is fine";
	EXPECT_EQ(bpf_dynptr_write(P(&d), 1, P("XY"), 2, 0), 0u);
	EXPECT_EQ(std::string(mem), "aXYdefg");
	EXPECT_EQ(S(bpf_dynptr_write(P(&d), 1, P("XY"), 2, 1)), -EINVAL);
	// Offset 6 plus 2 bytes reaches the end at 8 and fits; offset 7 would need 9. This helper
	// returns an address, so it refuses with null and not with an error code.
	EXPECT_EQ(bpf_dynptr_data(P(&d), 6, 2, 0, 0), P(mem + 6));
	EXPECT_EQ(bpf_dynptr_data(P(&d), 7, 2, 0, 0), 0u);

	// Start and end count from the current view: 2 to 6 leaves 4 bytes beginning at mem + 2. After
	// that an end of 5 lies outside, although mem itself is longer.
	ASSERT_EQ(bpf_dynptr_narrow(&d, 2, 6), 0);
	EXPECT_EQ(bpf_dynptr_length(&d), 4);
	EXPECT_EQ(bpf_dynptr_data(P(&d), 0, 1, 0, 0), P(mem + 2));
	EXPECT_EQ(bpf_dynptr_narrow(&d, 3, 2), -EINVAL);
	EXPECT_EQ(bpf_dynptr_narrow(&d, 0, 5), -ERANGE);
	struct bpf_dynptr_kern whole = d;
	EXPECT_EQ(bpf_dynptr_narrow(&whole, 0, 4), 0) << "up to the end";
	EXPECT_EQ(bpf_dynptr_length(&whole), 4);
	struct bpf_dynptr_kern copy;
	// Only the record is copied; both pointers lead to the same bytes.
	EXPECT_EQ(bpf_dynptr_copy_rec(&d, &copy), 0);
	EXPECT_EQ(copy.data, d.data);

	bpf_dynptr_set_rdonly(&d);
	EXPECT_TRUE(bpf_dynptr_rdonly_test(&d));
	EXPECT_EQ(S(bpf_dynptr_write(P(&d), 0, P("Z"), 1, 0)), -EINVAL) << "read-only";
	EXPECT_EQ(bpf_dynptr_data(P(&d), 0, 1, 0, 0), 0u);
	// A read-only pointer refuses the writable view and gives the plain one, which begins at mem +
	// 2 because of the narrowing above.
	EXPECT_EQ(bpf_dynptr_view_rw(&d, 0, nullptr, 1), nullptr);
	EXPECT_EQ(bpf_dynptr_view(&d, 0, nullptr, 1), mem + 2);
	EXPECT_EQ(bpf_dynptr_read(P(buf), 1, P(&d), 0, 0), 0u) << "still readable";

	struct bpf_dynptr_kern skb;
	// mem is no packet buffer. The refusal rests on the kind alone, so it is not touched as one.
	bpf_dynptr_init(&skb, mem, BPF_DYNPTR_TYPE_SKB, 0, 8);
	EXPECT_EQ(bpf_dynptr_data(P(&skb), 0, 1, 0, 0), 0u) << "packet bytes are not handed out";

	// An XDP buffer: its bytes through the accessor, up to the last one.
	char frame[6] = "vwxyz";
	struct xdp_buff xdp = {};
	xdp.data = frame;
	// The frame ends before the terminator of the string, which leaves the 5 bytes "vwxyz".
	xdp.end = frame + 5;
	struct bpf_dynptr_kern x;
	// The pointer refers to the xdp_buff, not to the bytes, so reads and writes have to find the
	// frame through it.
	bpf_dynptr_init(&x, &xdp, BPF_DYNPTR_TYPE_XDP, 0, 5);
	EXPECT_EQ(bpf_dynptr_read(P(buf), 1, P(&x), 4, 0), 0u) << "the last byte";
	EXPECT_EQ(buf[0], 'z');
	EXPECT_EQ(bpf_dynptr_write(P(&x), 4, P("Q"), 1, 0), 0u);
	EXPECT_EQ(frame[4], 'Q');
	EXPECT_EQ(S(bpf_dynptr_write(P(&x), 4, P("Q"), 1, 1)), -EINVAL) << "flags";
	EXPECT_EQ(bpf_dynptr_data(P(&x), 0, 1, 0, 0), 0u);
	EXPECT_EQ(bpf_dynptr_view(&x, 3, nullptr, 2), frame + 3);
	EXPECT_EQ(bpf_dynptr_view(&x, 0, nullptr, 5), frame) << "the whole frame";
	// A pointer larger than the frame still stops at the frame's end.
	bpf_dynptr_init(&x, &xdp, BPF_DYNPTR_TYPE_XDP, 0, 8);
	// Offset 5 is within the 8 bytes the pointer claims, so its own bound lets it pass. The frame
	// has only 5 bytes and refuses, which shows as -EINVAL in place of -E2BIG.
	EXPECT_EQ(S(bpf_dynptr_read(P(buf), 1, P(&x), 5, 0)), -EINVAL);
	EXPECT_EQ(bpf_dynptr_view(&x, 4, nullptr, 2), nullptr);

	struct bpf_dynptr_kern null;
	bpf_dynptr_set_null(&null);
	EXPECT_TRUE(bpf_dynptr_null_test(&null));
	EXPECT_FALSE(bpf_dynptr_rdonly_test(&null));
	EXPECT_EQ(bpf_dynptr_length(&null), -EINVAL);
	// Even a read of nothing fails on a null pointer, whereas the same read at the end of a valid
	// one succeeded above.
	EXPECT_EQ(S(bpf_dynptr_read(P(buf), 0, P(&null), 0, 0)), -EINVAL);
	// copy still holds the earlier pointer. A failed copy must not leave it usable, so it is made
	// null.
	EXPECT_EQ(bpf_dynptr_copy_rec(&null, &copy), -EINVAL);
	EXPECT_EQ(copy.data, nullptr);

	// An impossible kind is reported once per helper and refused.
	KlogCapture log;
	struct bpf_dynptr_kern odd;
	bpf_dynptr_init(&odd, mem, (enum bpf_dynptr_type)6, 0, 8);
	EXPECT_EQ(S(bpf_dynptr_read(P(buf), 1, P(&odd), 0, 0)), -EFAULT);
	EXPECT_EQ(S(bpf_dynptr_write(P(&odd), 0, P("Z"), 1, 0)), -EFAULT);
	EXPECT_EQ(bpf_dynptr_data(P(&odd), 0, 1, 0, 0), 0u);
	EXPECT_TRUE(log.contains("bpf_dynptr_read: unknown dynptr type 6")) << log.joined();
	EXPECT_TRUE(log.contains("bpf_dynptr_write: unknown dynptr type 6"));
	EXPECT_TRUE(log.contains("bpf_dynptr_data: unknown dynptr type 6"));
}

TEST_F(helpers, task_and_cgroup_references)
{
	struct cgroup *root = &cgrp_dfl_root.cgrp;
	ASSERT_EQ(root->level, 0);
	EXPECT_EQ(bpf_cgroup_ref_ancestor(root, -1), nullptr);
	EXPECT_EQ(bpf_cgroup_ref_ancestor(root, 1), nullptr) << "deeper than the group";

	struct task_struct *task = ktest_sleeping_task("found");
	// Read before the lookup, so that exactly one added reference can be seen. The test owns that
	// one and gives it back below.
	int refs = refcount_read(&task->refs);
	struct task_struct *t = bpf_task_by_pid(task->pid);
	EXPECT_EQ(t, task);
	EXPECT_EQ(refcount_read(&task->refs), refs + 1) << "found with a reference";
	if (t)
		bpf_task_ref_put(t);
	ktest_task_finish(task);
	EXPECT_EQ(bpf_task_by_pid(30000), nullptr);
}

TEST_F(helpers, current_cgroup_ids_by_level)
{
	// The mount outlives a single test, so it is made once per process even if this test is
	// repeated.
	static bool mounted;
	if (!mounted) {
		cgroup_test_boot();
		ASSERT_EQ(init_mkdir("/cgh", 0755), 0);
		ASSERT_EQ(init_mount("none", "/cgh", "cgroup2", 0, nullptr), 0);
		mounted = true;
	}
	ASSERT_EQ(init_mkdir("/cgh/a", 0755), 0);
	ASSERT_EQ(init_mkdir("/cgh/a/b", 0755), 0);
	// The walk returns each node with a reference, which is put after the comparison. The nodes
	// supply the ids to expect: a is at level 1, b at level 2.
	struct kernfs_node *a = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, "a", nullptr);
	struct kernfs_node *b = kernfs_walk_and_get_ns(cgrp_dfl_root.cgrp.kn, "a/b", nullptr);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	u64 root_id = cgrp_dfl_root.cgrp.kn->id;
	std::vector<u64> got;
	// The helpers answer for the current task, so a process moves itself into b and asks from
	// there. The answers are collected and compared outside.
	EXPECT_TRUE(ktest_as_process([&] {
		std::string pid = std::to_string(task_pid_vnr(current));
		ASSERT_EQ(cgfs_write("/cgh/a/b/cgroup.procs", pid), (long)pid.size());
		got.push_back(bpf_get_current_cgroup_id(0, 0, 0, 0, 0));
		// Levels count down from the root. For a task in b, level 2 is b itself, level 3 is deeper
		// than its group and -1 is no level, so both of these give 0. The double cast extends the
		// sign, as a program register would hold it.
		for (int level = -1; level <= 3; level++)
			got.push_back(bpf_get_current_ancestor_cgroup_id((u64)(s64)level, 0, 0, 0, 0));
		// Back to the root group: a group that still has a process in it cannot be removed.
		EXPECT_EQ(cgfs_write("/cgh/cgroup.procs", pid), (long)pid.size());
	}));
	EXPECT_EQ(got, (std::vector<u64>{b->id, 0, root_id, a->id, b->id, 0}))
		<< "the group, then levels -1 to 3 (0 the root)";
	kernfs_put(a);
	kernfs_put(b);
	// The child goes first, as a group with children cannot be removed.
	EXPECT_EQ(init_rmdir("/cgh/a/b"), 0);
	EXPECT_EQ(init_rmdir("/cgh/a"), 0);
	cgroup_test_settle();
}

TEST_F(helpers, per_cpu_pointers_and_pointer_exchange)
{
	int v;
	// On this single processor the per-CPU address of processor 0 is the address itself. Processor
	// 1 does not exist and gives null.
	EXPECT_EQ(bpf_per_cpu_ptr(P(&v), 0, 0, 0, 0), P(&v));
	EXPECT_EQ(bpf_per_cpu_ptr(P(&v), 1, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_this_cpu_ptr(P(&v), 0, 0, 0, 0), P(&v));
	void *slot = &v;
	int w;
	// The old pointer comes back to the caller and the new one takes its place in the slot.
	EXPECT_EQ(bpf_kptr_xchg(P(&slot), P(&w), 0, 0, 0), P(&v));
	EXPECT_EQ(slot, &w);
	EXPECT_EQ(bpf_get_smp_processor_id(0, 0, 0, 0, 0), 0u);
	u64 pid_tgid = bpf_get_current_pid_tgid(0, 0, 0, 0, 0);
	// The low half is the thread's own id, the high half that of its thread group.
	EXPECT_EQ((u32)pid_tgid, (u32)current->pid);
	EXPECT_EQ((u32)(pid_tgid >> 32), (u32)current->thread_group_id);
	char comm[4];
	EXPECT_EQ(bpf_get_current_comm(P(comm), sizeof(comm), 0, 0, 0), 0u);
	EXPECT_EQ(comm[3], 0) << "cut and terminated";
	EXPECT_EQ(std::string(comm), std::string(current->command_name, 3));
}

// ---- Objects, lists and trees ----

struct node_obj {
	int key;
	struct bpf_rb_node_kern rb;
	struct bpf_list_node_kern ln;
	refcount_t ref;
};

// The tree knows only the embedded nodes, so the objects around them are recovered before their
// keys are compared.
bool node_less(struct bpf_rb_node_kern *a, const struct bpf_rb_node_kern *b)
{
	return container_of(a, node_obj, rb)->key < container_of(b, const node_obj, rb)->key;
}

TEST_F(helpers, objects_lists_and_trees)
{
	// Describes where the special fields of node_obj lie. bpf_obj_new() needs it to initialise
	// them, and bpf_obj_free_ref() to find the count.
	struct btf_record *rec = (struct btf_record *)kzalloc(sizeof(*rec) + 3 * sizeof(struct btf_field), GFP_KERNEL);
	rec->cnt = 3;
	rec->field_mask = BPF_RB_NODE | BPF_LIST_NODE | BPF_REFCOUNT;
	rec->refcount_off = offsetof(node_obj, ref);
	rec->fields[0] = {(u32)offsetof(node_obj, rb), 32, BPF_RB_NODE, {}};
	rec->fields[1] = {(u32)offsetof(node_obj, ln), 24, BPF_LIST_NODE, {}};
	rec->fields[2] = {(u32)offsetof(node_obj, ref), 4, BPF_REFCOUNT, {}};

	node_obj *n[3];
	// Out of order on purpose, so that the leftmost node cannot be the right one merely by being
	// inserted first.
	const int keys[3] = {5, 1, 3};
	for (int i = 0; i < 3; i++) {
		n[i] = (node_obj *)bpf_obj_new(sizeof(node_obj), rec);
		ASSERT_NE(n[i], nullptr);
		EXPECT_EQ(n[i]->key, 0) << "zeroed";
		// An empty list node points to itself, so zeroed memory alone would not do: the special
		// fields have been initialised after the clearing.
		EXPECT_TRUE(list_empty(&n[i]->ln.list_head));
		EXPECT_TRUE(RB_EMPTY_NODE(&n[i]->rb.rb_node));
		EXPECT_EQ(refcount_read(&n[i]->ref), 1);
		n[i]->key = keys[i];
	}

	struct bpf_list_head_kern head;
	memset(&head, 0, sizeof(head));
	EXPECT_EQ(bpf_list_take_first(&head), nullptr) << "a zeroed head is an empty list";
	EXPECT_EQ(bpf_list_add_last(&head, &n[0]->ln), 0);
	EXPECT_EQ(bpf_list_add_first(&head, &n[1]->ln), 0);
	// The refused add leaves n[0] where it is and does not use up its reference, as the count of 1
	// further down confirms.
	EXPECT_EQ(bpf_list_add_last(&head, &n[0]->ln), -EINVAL) << "already in a list";
	EXPECT_EQ(bpf_list_take_last(&head), &n[0]->ln);
	// Taking a node out clears its owner, which is what allows it to be added somewhere again.
	EXPECT_EQ(n[0]->ln.owner, nullptr);
	EXPECT_EQ(bpf_list_take_first(&head), &n[1]->ln);
	EXPECT_EQ(bpf_list_take_first(&head), nullptr);

	struct bpf_rb_root_kern root;
	memset(&root, 0, sizeof(root));
	// The same objects can go into a tree because that uses a node of its own, rb, next to ln.
	for (auto *o : n)
		EXPECT_EQ(bpf_tree_insert(&root, &o->rb, node_less), 0);
	EXPECT_EQ(bpf_tree_insert(&root, &n[0]->rb, node_less), -EINVAL);
	EXPECT_EQ(bpf_tree_leftmost(&root), &n[1]->rb) << "key 1";
	struct bpf_rb_root_kern other;
	memset(&other, 0, sizeof(other));
	// A node remembers the root it was inserted under. The wrong root gets null and the node stays
	// in its tree, so the next removal still succeeds.
	EXPECT_EQ(bpf_tree_remove(&other, &n[1]->rb), nullptr) << "not that tree's node";
	EXPECT_EQ(bpf_tree_remove(&root, &n[1]->rb), &n[1]->rb);
	EXPECT_EQ(bpf_tree_leftmost(&root), &n[2]->rb) << "key 3 is the smallest now";
	bpf_tree_remove(&root, &n[2]->rb);
	bpf_tree_remove(&root, &n[0]->rb);
	EXPECT_EQ(bpf_tree_leftmost(&root), nullptr);

	EXPECT_EQ(bpf_obj_ref_get(n[0], rec), n[0]);
	// The count goes from 1 to 2 and back, so the object survives this call.
	bpf_obj_free_ref(n[0], rec);
	EXPECT_EQ(refcount_read(&n[0]->ref), 1) << "one reference left";
	// Drops the last reference of each object. They have left the list and the tree by now, so no
	// link leads to freed memory, and the record is still there for the calls that need it.
	for (auto *o : n)
		bpf_obj_free_ref(o, rec);
	kfree(rec);
}

} // namespace
