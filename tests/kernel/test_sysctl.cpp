// Sysctl value handlers: the text syntax, the vector loops, the write-position
// rule, strings, bitmaps and the special entries, driven as /proc/sys would
// drive them (kernel buffers, a length and a position in and out).
#include "ktest.h"
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/string.h>
#include <zelvo/sysctl.h>
#include <zelvo/bitmap.h>
#include <zelvo/jump_label.h>
#include <zelvo/panic.h>
#include <zelvo/pid.h>
#include <zelvo/reboot.h>
#include <zelvo/sysrq.h>
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"

namespace {

// len and pos go in with the request and hold what the handler made of them. text is filled for
// reads alone, cut to len.
struct io {
	int err;
	size_t len;
	loff_t pos;
	std::string text;
};

io do_write(proc_handler_t *h, const struct ctl_table *t, const std::string &text, loff_t pos = 0)
{
	std::string buf = text;
	size_t len = buf.size();
	int err = h(t, 1, buf.data(), &len, &pos);
	return {err, len, pos, ""};
}

io do_read(proc_handler_t *h, const struct ctl_table *t, size_t room = 64, loff_t pos = 0)
{
	// The filler is a byte that no expected text contains, so a length that claims more than was
	// stored would show up in text.
	std::string buf(room, '\x7f');
	size_t len = room;
	int err = h(t, 0, buf.data(), &len, &pos);
	return {err, len, pos, buf.substr(0, len)};
}

// lo and hi become extra1 and extra2, pointers to bounds in the type the handler expects. Null
// means no bound on that side.
struct ctl_table entry(const char *name, void *data, int maxlen, proc_handler_t *h, void *lo = nullptr,
		       void *hi = nullptr)
{
	struct ctl_table t = {};
	t.procname = name;
	t.data = data;
	t.maxlen = maxlen;
	t.mode = 0644;
	t.proc_handler = h;
	t.extra1 = lo;
	t.extra2 = hi;
	return t;
}

class sysctl : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override { saved_mode_ = sysctl_writes_strict; }
	void TearDown() override
	{
		sysctl_writes_strict = saved_mode_;
		ASSERT_EQ(saved_cred_, nullptr) << "credentials left changed";
	}
	// Runs as a task without capabilities until back_to_admin().
	void drop_capabilities()
	{
		// The reference taken here keeps the old credentials alive while the reduced copy is in
		// force, and back_to_admin hands it to commit_creds, so the two calls must come in pairs.
		// There is one slot for it, so they do not nest.
		saved_cred_ = get_cred(current_cred());
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		ASSERT_EQ(commit_creds(c), 0);
	}
	void back_to_admin()
	{
		commit_creds((struct cred *)saved_cred_);
		saved_cred_ = nullptr;
	}
	int saved_mode_ = 0;
	const struct cred *saved_cred_ = nullptr;
};

} // namespace

TEST_F(sysctl, one_int_parses_by_the_shared_syntax)
{
	// Failing rows list -1 because v starts at -1 and must stay there. The base comes from the
	// prefix: 0x1F is 1 x 16 + 15 = 31, 010 is 8, and 08 fails since 8 is no octal digit.
	// 4294967296 is 2^32 and would become 0 if it were narrowed to 32 bits before the range check.
	struct {
		const char *text;
		int err;
		int value;
	} cases[] = {
		{"  42\n", 0, 42},
		{"0x1F", 0, 31},
		{"0X1f\t", 0, 31},
		{"010", 0, 8},
		{"-2147483648", 0, INT_MIN},
		{"2147483647\n", 0, INT_MAX},
		{"\xa0\x37", 0, 7}, // the hard space is white space too
		{"42x", -EINVAL, -1},
		{"08", -EINVAL, -1},
		{"0x", -EINVAL, -1},
		{"2147483648", -EINVAL, -1},
		{"-2147483649", -EINVAL, -1},
		{"4294967296", -EINVAL, -1},
		{"--1", -EINVAL, -1},
		{"-", -EINVAL, -1},
		{" \n\t", -EINVAL, -1},
		// 21 digits: the number could go on beyond what was looked at.
		{"000000000000000000001", -EINVAL, -1},
	};
	for (auto &c : cases) {
		int v = -1;
		struct ctl_table t = entry("v", &v, sizeof(v), proc_dointvec);
		io r = do_write(proc_dointvec, &t, c.text);
		EXPECT_EQ(r.err, c.err) << c.text;
		EXPECT_EQ(v, c.value) << c.text;
		if (!c.err) {
			EXPECT_EQ(r.len, strlen(c.text)) << c.text;
			EXPECT_EQ(r.pos, (loff_t)strlen(c.text)) << c.text;
		}
	}
}

TEST_F(sysctl, int_vectors_store_what_parsed_and_read_back_tab_separated)
{
	int v[2] = {0, 0};
	struct ctl_table t = entry("v", v, sizeof(v), proc_dointvec);

	// The third number stays unconsumed.
	io r = do_write(proc_dointvec, &t, "1 2 3");
	EXPECT_EQ(r.err, 0);
	// "1 2 " is taken, the separator included, so the caller sees 4 of 5 bytes consumed.
	EXPECT_EQ(r.len, 4u);
	EXPECT_EQ(v[0], 1);
	EXPECT_EQ(v[1], 2);

	// A failing second element leaves the first one stored.
	r = do_write(proc_dointvec, &t, "7 x");
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(v[0], 7);
	EXPECT_EQ(v[1], 2);

	v[0] = 1;
	v[1] = -2;
	r = do_read(proc_dointvec, &t);
	EXPECT_EQ(r.err, 0);
	// One tab between the numbers and one newline at the end: 1 + 1 + 2 + 1 = 5 bytes. A read at
	// that position gives length 0, which ends a reader's loop.
	EXPECT_EQ(r.text, "1\t-2\n");
	EXPECT_EQ(r.pos, 5);
	EXPECT_EQ(do_read(proc_dointvec, &t, 64, 5).len, 0u);
	// A short buffer gets what fits, without the newline.
	EXPECT_EQ(do_read(proc_dointvec, &t, 3).text, "1\t-");
}

TEST_F(sysctl, writes_at_a_non_zero_position_follow_the_write_mode)
{
	int v = 1;
	struct ctl_table t = entry("answer", &v, sizeof(v), proc_dointvec);

	// The strict mode swallows the late write: it reports success, consumes the byte and moves the
	// position from 3 to 4, so the writer has no reason to retry, yet v stays 1.
	sysctl_writes_strict = SYSCTL_WRITES_STRICT;
	io r = do_write(proc_dointvec, &t, "5", 3);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.len, 1u);
	EXPECT_EQ(r.pos, 4);
	EXPECT_EQ(v, 1);

	KlogCapture log;
	sysctl_writes_strict = SYSCTL_WRITES_WARN;
	EXPECT_EQ(do_write(proc_dointvec, &t, "5", 3).err, 0);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(do_write(proc_dointvec, &t, "6", 3).err, 0);
	EXPECT_EQ(v, 6);
	int warnings = 0;
	for (auto &l : log.lines())
		if (l.text.find(" wrote to answer when file position was not 0!") != std::string::npos) {
			warnings++;
			EXPECT_EQ(l.level, 4);
			EXPECT_NE(l.text.find("set kernel.sysctl_writes_strict = -1"), std::string::npos);
		}
	EXPECT_EQ(warnings, 1);

	log.clear();
	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	EXPECT_EQ(do_write(proc_dointvec, &t, "7", 3).err, 0);
	EXPECT_EQ(v, 7);
	EXPECT_FALSE(log.contains("wrote to"));
}

TEST_F(sysctl, bounded_and_time_unit_ints)
{
	int v = 5;
	int lo = 0, hi = 10;
	struct ctl_table t = entry("v", &v, sizeof(v), proc_dointvec_minmax, &lo, &hi);
	EXPECT_EQ(do_write(proc_dointvec_minmax, &t, "11").err, -EINVAL);
	EXPECT_EQ(do_write(proc_dointvec_minmax, &t, "-1").err, -EINVAL);
	EXPECT_EQ(v, 5);
	EXPECT_EQ(do_write(proc_dointvec_minmax, &t, "10").err, 0);
	EXPECT_EQ(v, 10);
	t.extra1 = nullptr; // a missing bound is no bound
	EXPECT_EQ(do_write(proc_dointvec_minmax, &t, "-100").err, 0);
	EXPECT_EQ(v, -100);

	// Seconds over ticks.
	v = 250;
	// One second is 100 ticks, and reading divides with truncation, 250 / 100 = 2. Writing
	// multiplies, so the largest input is 21474836: times 100 it is 2147483600, while 21474837
	// would give 2147483700, above INT_MAX.
	t = entry("s", &v, sizeof(v), proc_dointvec_jiffies);
	EXPECT_EQ(do_read(proc_dointvec_jiffies, &t).text, "2\n");
	EXPECT_EQ(do_write(proc_dointvec_jiffies, &t, "3").err, 0);
	EXPECT_EQ(v, 300);
	EXPECT_EQ(do_write(proc_dointvec_jiffies, &t, "-3").err, 0);
	EXPECT_EQ(v, -300);
	EXPECT_EQ(do_read(proc_dointvec_jiffies, &t).text, "-3\n");
	EXPECT_EQ(do_write(proc_dointvec_jiffies, &t, "21474837").err, -EINVAL);
	EXPECT_EQ(do_write(proc_dointvec_jiffies, &t, "21474836").err, 0);
	EXPECT_EQ(v, 2147483600);

	t = entry("u", &v, sizeof(v), proc_dointvec_userhz_jiffies);
	EXPECT_EQ(do_write(proc_dointvec_userhz_jiffies, &t, "123").err, 0);
	EXPECT_EQ(v, 123);

	// Milliseconds over ticks: rounded up, out of range means the longest offset.
	t = entry("ms", &v, sizeof(v), proc_dointvec_ms_jiffies);
	// A tick is 10 ms, so 1 ms takes a whole tick and 15 ms takes 2. A negative or too long time
	// is no error but becomes 0x3ffffffe, which is 1073741822 ticks.
	struct {
		const char *text;
		int ticks;
	} ms[] = {{"0", 0}, {"1", 1}, {"10", 1}, {"15", 2}, {"-1", 0x3ffffffe}, {"2147483648", 0x3ffffffe}};
	for (auto &c : ms) {
		EXPECT_EQ(do_write(proc_dointvec_ms_jiffies, &t, c.text).err, 0) << c.text;
		EXPECT_EQ(v, c.ticks) << c.text;
	}
	// Ten times the longest offset passes 32 bits.
	EXPECT_EQ(do_read(proc_dointvec_ms_jiffies, &t).text, "10737418220\n");

	// The bound is in ticks and applies to the converted value: 1000 ms is 100 ticks, while 1001
	// ms rounds up to 101.
	int tick_hi = 100;
	t = entry("msb", &v, sizeof(v), sysctl_dointvec_ms_jiffies_minmax, nullptr, &tick_hi);
	EXPECT_EQ(do_write(sysctl_dointvec_ms_jiffies_minmax, &t, "1000").err, 0);
	EXPECT_EQ(v, 100);
	EXPECT_EQ(do_write(sysctl_dointvec_ms_jiffies_minmax, &t, "1001").err, -EINVAL);
	EXPECT_EQ(v, 100);
}

TEST_F(sysctl, unsigned_single_values_bytes_and_booleans)
{
	unsigned int u = 7;
	struct ctl_table t = entry("u", &u, sizeof(u), proc_douintvec);
	EXPECT_EQ(do_write(proc_douintvec, &t, "x").err, -EINVAL);
	EXPECT_EQ(do_write(proc_douintvec, &t, "-1").err, -EINVAL);
	EXPECT_EQ(do_write(proc_douintvec, &t, "  ").err, -EINVAL);
	EXPECT_EQ(u, 7u);
	// Success leaves length and position as they were.
	io r = do_write(proc_douintvec, &t, " 4294967295\n");
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.len, 12u);
	EXPECT_EQ(r.pos, 0);
	EXPECT_EQ(u, 4294967295u);
	EXPECT_EQ(do_read(proc_douintvec, &t).text, "4294967295\n");

	unsigned int two[2] = {};
	struct ctl_table vec = entry("vec", two, sizeof(two), proc_douintvec);
	r = do_read(proc_douintvec, &vec);
	EXPECT_EQ(r.err, -EINVAL);
	EXPECT_EQ(r.len, 0u);

	unsigned int lo = 3, hi = 9;
	t = entry("um", &u, sizeof(u), proc_douintvec_minmax, &lo, &hi);
	EXPECT_EQ(do_write(proc_douintvec_minmax, &t, "10").err, -EINVAL);
	EXPECT_EQ(do_write(proc_douintvec_minmax, &t, "9").err, 0);
	EXPECT_EQ(u, 9u);

	u8 b = 4;
	unsigned int big = 300;
	t = entry("b", &b, 1, proc_dou8vec_minmax);
	// With no bounds given, the range of the type still applies: 256 would be stored as 0 if it
	// were simply cut to a u8.
	EXPECT_EQ(do_write(proc_dou8vec_minmax, &t, "256").err, -EINVAL);
	EXPECT_EQ(do_write(proc_dou8vec_minmax, &t, "255").err, 0);
	EXPECT_EQ(b, 255);
	EXPECT_EQ(do_read(proc_dou8vec_minmax, &t).text, "255\n");
	// Bounds a u8 can hold: 255 is one, 256 is not, as either bound.
	unsigned int at_top = 255, past_top = 256;
	t.extra2 = &at_top;
	EXPECT_EQ(do_write(proc_dou8vec_minmax, &t, "254").err, 0);
	EXPECT_EQ(b, 254);
	// The bound itself is checked, not just the value against it, so a read fails too although it
	// stores nothing.
	t.extra2 = &past_top;
	EXPECT_EQ(do_read(proc_dou8vec_minmax, &t).err, -EINVAL);
	t.extra2 = nullptr;
	t.extra1 = &at_top;
	EXPECT_EQ(do_write(proc_dou8vec_minmax, &t, "255").err, 0);
	t.extra1 = &past_top;
	EXPECT_EQ(do_read(proc_dou8vec_minmax, &t).err, -EINVAL);
	t.extra1 = nullptr;
	t.extra2 = &big;
	EXPECT_EQ(do_read(proc_dou8vec_minmax, &t).err, -EINVAL);
	EXPECT_EQ(do_write(proc_dou8vec_minmax, &t, "1").err, -EINVAL);
	EXPECT_EQ(b, 255);
	t = entry("b4", &b, 4, proc_dou8vec_minmax);
	EXPECT_EQ(do_read(proc_dou8vec_minmax, &t).err, -EINVAL);

	bool flag = false;
	t = entry("f", &flag, 1, proc_dobool);
	// A nonzero number becomes true and reads back as 1, not as the 5 that was written.
	EXPECT_EQ(do_write(proc_dobool, &t, "5").err, 0);
	EXPECT_TRUE(flag);
	EXPECT_EQ(do_read(proc_dobool, &t).text, "1\n");
	EXPECT_EQ(do_write(proc_dobool, &t, "0").err, 0);
	EXPECT_FALSE(flag);
	t.maxlen = 4;
	EXPECT_EQ(do_write(proc_dobool, &t, "1").err, -EINVAL);
	EXPECT_FALSE(flag);
}

TEST_F(sysctl, unsigned_long_vectors_with_bounds_and_millisecond_scaling)
{
	unsigned long v[2] = {1, 2};
	unsigned long lo = 1, hi = 1000;
	struct ctl_table t = entry("l", v, sizeof(v), proc_doulongvec_minmax, &lo, &hi);
	EXPECT_EQ(do_write(proc_doulongvec_minmax, &t, "-1").err, -EINVAL);
	// Elements are stored as they are parsed: 5 is in place when 1001 breaks the bound, and v[1]
	// keeps its 2.
	EXPECT_EQ(do_write(proc_doulongvec_minmax, &t, "5 1001").err, -EINVAL);
	EXPECT_EQ(v[0], 5u);
	EXPECT_EQ(v[1], 2u);
	EXPECT_EQ(do_write(proc_doulongvec_minmax, &t, "10\t20\n").err, 0);
	EXPECT_EQ(do_read(proc_doulongvec_minmax, &t).text, "10\t20\n");

	unsigned long ticks = 0;
	t = entry("lms", &ticks, sizeof(ticks), proc_doulongvec_ms_jiffies_minmax);
	// 1509 x 100 / 1000 = 150.9 is cut to 150, where the int handler above rounds up, so 1500
	// comes back.
	EXPECT_EQ(do_write(proc_doulongvec_ms_jiffies_minmax, &t, "1509").err, 0);
	EXPECT_EQ(ticks, 150u);
	EXPECT_EQ(do_read(proc_doulongvec_ms_jiffies_minmax, &t).text, "1500\n");
	// In 32-bit arithmetic 100 x ms would wrap; wide arithmetic keeps the value.
	EXPECT_EQ(do_write(proc_doulongvec_ms_jiffies_minmax, &t, "4294967295").err, 0);
	EXPECT_EQ(ticks, 429496729u);
	ticks = 4294967295u;
	EXPECT_EQ(do_read(proc_doulongvec_ms_jiffies_minmax, &t).text, "42949672950\n");
}

TEST_F(sysctl, strings_are_written_from_the_position_and_read_in_pieces)
{
	char s[8] = "abc";
	struct ctl_table t = entry("s", s, sizeof(s), proc_dostring);

	// Position 3 is the end of "abc", so the write appends. SetUp keeps the write mode as it finds
	// it, so this relies on the strict mode being in force.
	io r = do_write(proc_dostring, &t, "de", 3);
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.len, 2u);
	EXPECT_EQ(r.pos, 5);
	EXPECT_STREQ(s, "abcde");
	// Beyond the end nothing changes and the position stays.
	r = do_write(proc_dostring, &t, "zz", 9);
	EXPECT_EQ(r.pos, 9);
	EXPECT_STREQ(s, "abcde");
	// Eight bytes hold seven characters and the terminator; the rest of the input is dropped
	// without an error.
	EXPECT_EQ(do_write(proc_dostring, &t, "0123456789").err, 0);
	EXPECT_STREQ(s, "0123456");
	// The value ends at the newline, but the z after it is counted as consumed, so the writer does
	// not send it again.
	EXPECT_EQ(do_write(proc_dostring, &t, "xy\nz").len, 4u);
	EXPECT_STREQ(s, "xy");

	memcpy(s, "abc", 4);
	// The reads follow the position: "ab" moves it to 2, "c\n" to 4, and at 4 nothing is left. The
	// newline is added by the read; s does not hold it.
	r = do_read(proc_dostring, &t, 2);
	EXPECT_EQ(r.text, "ab");
	r = do_read(proc_dostring, &t, 64, r.pos);
	EXPECT_EQ(r.text, "c\n");
	EXPECT_EQ(do_read(proc_dostring, &t, 64, 4).len, 0u);

	// Other modes always write from the start.
	sysctl_writes_strict = SYSCTL_WRITES_LEGACY;
	EXPECT_EQ(do_write(proc_dostring, &t, "q", 2).err, 0);
	EXPECT_STREQ(s, "q");
}

TEST_F(sysctl, large_bitmaps_read_and_write_range_lists)
{
	unsigned long bits[2] = {};
	unsigned long *map = bits;
	// data points to the pointer to the map, not to the map itself, and maxlen counts bits instead
	// of bytes.
	struct ctl_table t = entry("map", &map, 64, proc_do_large_bitmap);

	EXPECT_EQ(do_read(proc_do_large_bitmap, &t).text, "\n");
	io r = do_write(proc_do_large_bitmap, &t, "1-3,7\n");
	EXPECT_EQ(r.err, 0);
	EXPECT_EQ(r.len, 6u);
	EXPECT_EQ(do_read(proc_do_large_bitmap, &t).text, "1-3,7\n");
	// A write further on adds to what is there; one at 0 replaces it.
	EXPECT_EQ(do_write(proc_do_large_bitmap, &t, "5", 10).err, 0);
	EXPECT_EQ(do_read(proc_do_large_bitmap, &t).text, "1-3,5,7\n");
	EXPECT_EQ(do_write(proc_do_large_bitmap, &t, "\n\n63").err, 0);
	EXPECT_EQ(do_read(proc_do_large_bitmap, &t).text, "63\n");

	// Bit 63 is the last of 64, so 64 is just out of range. "3;4" begins with a good 3, yet the
	// map is unchanged: unlike the int vectors, a bad list leaves nothing of itself behind.
	for (const char *bad : {"9-2", "64", "1-64", "-1", "1-x", "3;4"}) {
		EXPECT_EQ(do_write(proc_do_large_bitmap, &t, bad).err, -EINVAL) << bad;
		EXPECT_EQ(do_read(proc_do_large_bitmap, &t).text, "63\n") << bad;
	}

	// A write longer than a page: the number cut at the end waits for the next write.
	std::string text;
	// The loop stops at 4094 bytes, so a 4096-byte page ends after "12". That could be the start
	// of a longer number, so it is left unconsumed instead of being taken as bit 12.
	while (text.size() < 4093)
		text += "0,";
	size_t cut = text.size();
	text += "123,4";
	unsigned long wide[4] = {};
	map = wide;
	t.maxlen = 128;
	r = do_write(proc_do_large_bitmap, &t, text);
	ASSERT_EQ(r.err, 0);
	EXPECT_EQ(r.len, cut);
	EXPECT_TRUE(test_bit(0, wide));
	EXPECT_FALSE(test_bit(123, wide));
}

TEST_F(sysctl, taint_writes_need_the_administrator_and_only_add_bits)
{
	unsigned long scratch = 0;
	struct ctl_table t = entry("tainted", &scratch, sizeof(scratch), sysctl_taint_handler);

	drop_capabilities();
	EXPECT_EQ(do_write(sysctl_taint_handler, &t, "4").err, -EPERM);
	EXPECT_FALSE(test_taint(2));
	back_to_admin();

	EXPECT_EQ(do_write(sysctl_taint_handler, &t, "4").err, 0);
	EXPECT_TRUE(test_taint(2));
	// Compared with the whole mask, not with 4, because other taints may be set already and a
	// write does not clear them.
	EXPECT_EQ(std::stoul(do_read(sysctl_taint_handler, &t).text), taint_mask_get());

	// Taints a user asks for may be kept from panicking the machine.
	unsigned long saved_pot = panic_on_taint;
	bool saved_nut = panic_on_taint_nousertaint;
	// 512 is 1 << 9, the taint set to panic. The second setting makes the write fail before it
	// gets that far, so both must be in place first, and both are put back afterwards.
	panic_on_taint = 1UL << 9;
	panic_on_taint_nousertaint = true;
	EXPECT_EQ(do_write(sysctl_taint_handler, &t, "512").err, -EINVAL);
	EXPECT_FALSE(test_taint(9));
	panic_on_taint = saved_pot;
	panic_on_taint_nousertaint = saved_nut;
}

TEST_F(sysctl, cad_pid_sysrq_and_static_key_entries)
{
	int scratch = 0;
	struct ctl_table t = entry("cad_pid", &scratch, sizeof(int), sysctl_cad_pid_handler);
	struct pid *old = cad_pid;
	EXPECT_EQ(do_write(sysctl_cad_pid_handler, &t, "31999").err, -ESRCH);
	EXPECT_EQ(cad_pid, old);
	struct task_struct *target = ktest_sleeping_task("cad");
	std::string nr = std::to_string(task_pid_vnr(target));
	struct pid *theirs = get_task_pid(target, PIDTYPE_PID);
	unsigned int refs = refcount_read(&theirs->refs);
	EXPECT_EQ(do_write(sysctl_cad_pid_handler, &t, nr).err, 0);
	EXPECT_EQ(cad_pid, theirs);
	EXPECT_EQ(do_read(sysctl_cad_pid_handler, &t).text, nr + "\n");
	// The entry holds one reference of its own, dropped when it is replaced.
	EXPECT_EQ(refcount_read(&theirs->refs), refs + 1);
	// Writing the same pid takes a new reference and drops the previous one, so the count does not
	// move.
	EXPECT_EQ(do_write(sysctl_cad_pid_handler, &t, nr).err, 0);
	EXPECT_EQ(refcount_read(&theirs->refs), refs + 1);
	put_pid(theirs);
	// The exchange puts the old value back and returns the entry's pid, whose reference is dropped
	// here; the line before dropped the test's own.
	put_pid(__atomic_exchange_n(&cad_pid, old, __ATOMIC_ACQ_REL));
	ktest_task_finish(target);

	t = entry("sysrq", &scratch, sizeof(int), sysctl_sysrq_handler);
	int mask = sysrq_mask();
	EXPECT_EQ(do_write(sysctl_sysrq_handler, &t, "0x30").err, 0);
	EXPECT_EQ(sysrq_mask(), 0x30);
	EXPECT_EQ(do_read(sysctl_sysrq_handler, &t).text, "48\n");
	sysrq_toggle_support(mask);

	static struct static_key key;
	bool was_ready = static_key_initialized;
	// Static keys are meant to be switched after this mark, so it is set for the test and the
	// earlier state comes back at the end.
	static_keys_mark_initialised();
	// The handler shows the key as the number 0 or 1, so maxlen is that of an int although data
	// points to the key.
	t = entry("key", &key, sizeof(int), sysctl_static_key_handler);
	EXPECT_EQ(do_write(sysctl_static_key_handler, &t, "2").err, -EINVAL);
	EXPECT_EQ(do_write(sysctl_static_key_handler, &t, "1").err, 0);
	EXPECT_TRUE(static_key_enabled(&key));
	EXPECT_EQ(do_read(sysctl_static_key_handler, &t).text, "1\n");
	drop_capabilities();
	EXPECT_EQ(do_write(sysctl_static_key_handler, &t, "0").err, -EPERM);
	EXPECT_TRUE(static_key_enabled(&key));
	back_to_admin();
	EXPECT_EQ(do_write(sysctl_static_key_handler, &t, "0").err, 0);
	EXPECT_FALSE(static_key_enabled(&key));
	static_key_initialized = was_ready;
}
