// The load log over a user buffer in the simulated user range, an absent
// page right after it and one before its page: request checks, the fixed
// and rotating modes, resets, the kernel-log mode, faults, and a seeded
// comparison of both modes against the unbounded text.
#include <algorithm>
#include <random>
#include "ktest.h"
#include "support/klog.h"
#include "../kernel/printk/printk_ringbuffer.h"
#include "support/kwarn.h"
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>

namespace {

constexpr unsigned long BUF_END = HOST_USER_START + 8 * PAGE_SIZE;
constexpr u8 CANARY = 0xa5, JUNK = 0x5a;

struct bpf_log_test : ::testing::Test {
	struct bpf_verifier_log *log = nullptr;
	char *ubuf = nullptr;
	u32 len = 0;

	void SetUp() override
	{
		host_user_reset();
		log = new bpf_verifier_log();
	}
	void TearDown() override
	{
		delete log;
		host_user_reset();
	}
	// A buffer of n bytes ending at a page boundary; the rest of its first
	// page holds a canary, the pages around are absent.
	char *user_buf(u32 n)
	{
		len = n;
		ubuf = (char *)(BUF_END - n);
		unsigned long first = (unsigned long)ubuf & ~(PAGE_SIZE - 1);
		memset((void *)first, CANARY, (unsigned long)ubuf - first);
		memset(ubuf, JUNK, n);
		host_user_set_pages(first - PAGE_SIZE, PAGE_SIZE, HOST_USER_ABSENT);
		host_user_set_pages(BUF_END, PAGE_SIZE, HOST_USER_ABSENT);
		return ubuf;
	}
	bool canary_intact() const
	{
		unsigned long first = (unsigned long)ubuf & ~(PAGE_SIZE - 1);
		for (const u8 *p = (const u8 *)first; p < (const u8 *)ubuf; p++)
			if (*p != CANARY)
				return false;
		return true;
	}
	std::string text() const { return std::string(ubuf, strnlen(ubuf, len)); }
	void init(u32 level, u32 n)
	{
		ASSERT_EQ(bpf_vlog_init(log, level, n ? user_buf(n) : nullptr, n), 0);
	}
};

TEST_F(bpf_log_test, request_checks)
{
	struct {
		u32 level;
		bool buf;
		u32 size;
		int want;
	} cases[] = {
		{ BPF_LOG_LEVEL1, false, 0, 0 },
		{ 0, false, 0, 0 },
		{ BPF_LOG_LEVEL1, true, 16, 0 },
		{ 15, true, BPF_LOG_MAX_LEN, 0 },
		{ BPF_LOG_LEVEL1, true, 0, -EINVAL },	// buffer without a size
		{ BPF_LOG_LEVEL1, false, 16, -EINVAL }, // size without a buffer
		{ 0, true, 16, -EINVAL },		// a buffer for no log
		{ 16, true, 16, -EINVAL },		// the kernel-log mode
		{ 16, false, 0, -EINVAL },
		{ 0x21, true, 16, -EINVAL },
		{ BPF_LOG_LEVEL1, true, 0x40000000, -EINVAL },
	};
	for (const auto &c : cases) {
		memset(log, 0, sizeof(*log));
		char __user *b = c.buf ? (char *)HOST_USER_START : nullptr;
		EXPECT_EQ(bpf_vlog_init(log, c.level, b, c.size), c.want)
			<< "level " << c.level << " buf " << c.buf << " size " << c.size;
		// Stored before they are checked.
		EXPECT_EQ(log->level, c.level);
		EXPECT_EQ(log->len_total, c.size);
	}
}

TEST_F(bpf_log_test, level_without_buffer_only_counts)
{
	init(BPF_LOG_LEVEL1, 0);
	bpf_log(log, "%s", "hello ");
	bpf_log(log, "%d\n", 42);
	u32 out = 7;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(out, strlen("hello 42\n") + 1);
}

TEST_F(bpf_log_test, no_log_writes_and_reports_nothing)
{
	init(0, 0);
	bpf_log(log, "ignored");
	bpf_log(nullptr, "ignored");
	EXPECT_EQ(log->end_pos, 0u);
	u32 out = 7;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(out, 0u);
	out = 7;
	EXPECT_EQ(bpf_vlog_finalize(nullptr, &out), 0);
	EXPECT_EQ(out, 0u);
}

TEST_F(bpf_log_test, fixed_mode_keeps_the_head)
{
	init(BPF_LOG_LEVEL1 | BPF_LOG_FIXED, 10);
	bpf_log(log, "%s", "abcdefghijklmnopqrstuvwxy");
	EXPECT_EQ(log->len_max, 26u);
	EXPECT_EQ(log->end_pos, 25u) << "grows by the characters, not the zero";
	EXPECT_EQ(std::string(ubuf, 10), std::string("abcdefghi\0", 10));
	bpf_log(log, "more");
	EXPECT_EQ(log->len_max, 30u);
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -ENOSPC);
	EXPECT_EQ(out, 30u);
	EXPECT_EQ(text(), "abcdefghi");
	EXPECT_TRUE(canary_intact());
}

TEST_F(bpf_log_test, fixed_mode_messages_append)
{
	init(BPF_LOG_LEVEL2 | BPF_LOG_FIXED, 10);
	bpf_log(log, "abc");
	bpf_log(log, "def");
	EXPECT_EQ(std::string(ubuf, 7), std::string("abcdef\0", 7));
	// A text that fills the buffer exactly is no truncation.
	bpf_log(log, "ghi");
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(out, 10u);
	EXPECT_EQ(text(), "abcdefghi");
}

TEST_F(bpf_log_test, rotating_mode_keeps_the_tail)
{
	init(BPF_LOG_LEVEL1, 10);
	bpf_log(log, "%s", "0123456789abc");
	EXPECT_EQ(log->start_pos, 4u);
	EXPECT_EQ(log->end_pos, 13u);
	// The ring before rotation: the message wrapped around the end.
	EXPECT_EQ(std::string(ubuf, 10), std::string("abc\0" "456789", 10));
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -ENOSPC);
	EXPECT_EQ(out, 14u);
	EXPECT_EQ(std::string(ubuf, 10), std::string("456789abc\0", 10));
	EXPECT_TRUE(canary_intact());
}

TEST_F(bpf_log_test, rotating_mode_exact_fit)
{
	init(BPF_LOG_LEVEL1, 14);
	bpf_log(log, "%s", "0123456789abc");
	EXPECT_EQ(log->start_pos, 0u);
	EXPECT_EQ(log->len_max, 14u);
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(out, 14u);
	EXPECT_EQ(text(), "0123456789abc");
}

TEST_F(bpf_log_test, rotating_message_filling_the_ring_after_earlier_text)
{
	// The second message ends on the ring's boundary and is longer than
	// the ring: copied in the wrapped form from the same start.
	init(BPF_LOG_LEVEL1, 8);
	bpf_log(log, "ab");
	bpf_log(log, "%s", "cdefghijklmn");
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -ENOSPC);
	EXPECT_EQ(out, 15u);
	EXPECT_EQ(text(), "hijklmn");
}

TEST_F(bpf_log_test, long_message_cut_by_staging_buffer)
{
	std::string big(1100, 'x');
	for (u32 level : { (u32)BPF_LOG_LEVEL1, (u32)(BPF_LOG_LEVEL1 | BPF_LOG_FIXED) }) {
		memset(log, 0, sizeof(*log));
		init(level, 2000);
		bpf_log(log, "%s", big.c_str());
		EXPECT_EQ(log->end_pos, 1023u);
		EXPECT_EQ(log->len_max, 1024u);
		u32 out = 0;
		EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
		EXPECT_EQ(out, 1024u);
		EXPECT_EQ(text(), std::string(1023, 'x'));
	}
}

TEST_F(bpf_log_test, kernel_mode_adds_one_newline)
{
	log->level = BPF_LOG_KERNEL;
	KlogCapture k;
	bpf_log(log, "first\n");
	bpf_log(log, "second");
	bpf_log(log, "%s", "");
	auto lines = k.lines();
	ASSERT_EQ(lines.size(), 3u) << k.joined();
	EXPECT_EQ(lines[0].text, "BPF: first");
	EXPECT_EQ(lines[1].text, "BPF: second");
	EXPECT_EQ(lines[2].text, "BPF: ");
	// Each record ends its line, whether the newline was the message's or added.
	for (const auto &l : lines) {
		EXPECT_EQ(l.level, 3);
		EXPECT_EQ(l.flags & LOG_NEWLINE, (unsigned)LOG_NEWLINE) << l.text;
	}
	EXPECT_EQ(log->len_max, 0u);
	EXPECT_EQ(log->end_pos, 0u);
	// Resets and finalisation leave a kernel-mode log alone.
	log->end_pos = 5;
	bpf_vlog_reset(log, 2);
	EXPECT_EQ(log->end_pos, 5u);
	u32 out = 7;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(out, 0u);
}

TEST_F(bpf_log_test, rotating_reset_before_start_empties_the_window)
{
	init(BPF_LOG_LEVEL1, 10);
	bpf_log(log, "%s", "0123456789abc");
	bpf_vlog_reset(log, 2);
	EXPECT_EQ(log->start_pos, 2u);
	EXPECT_EQ(log->end_pos, 2u);
	EXPECT_EQ(ubuf[2], '\0') << "the zero lands at new_pos mod len_total";
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -ENOSPC);
	EXPECT_EQ(out, 14u) << "a reset never lowers the needed length";
	EXPECT_EQ(text(), "");
}

TEST_F(bpf_log_test, rotating_reset_inside_the_window)
{
	init(BPF_LOG_LEVEL1, 10);
	bpf_log(log, "%s", "0123456789abc");
	bpf_vlog_reset(log, 8);
	EXPECT_EQ(log->start_pos, 4u);
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -ENOSPC);
	EXPECT_EQ(text(), "4567");
}

TEST_F(bpf_log_test, fixed_reset_terminates_one_past_the_new_end)
{
	init(BPF_LOG_LEVEL1 | BPF_LOG_FIXED, 10);
	bpf_log(log, "abcdef");
	bpf_vlog_reset(log, 3);
	EXPECT_EQ(log->end_pos, 3u);
	EXPECT_EQ(std::string(ubuf, 7), std::string("abcd\0f\0", 7));
	bpf_log(log, "XY");
	EXPECT_EQ(text(), "abcXY");
	// A reset to the current end still terminates one past it.
	ubuf[6] = 'J';
	bpf_vlog_reset(log, 5);
	EXPECT_EQ(ubuf[6], '\0');
	// At the last position of the buffer the zero falls outside: nothing written.
	bpf_log(log, "1234");
	bpf_vlog_reset(log, 9);
	EXPECT_EQ(text(), "abcXY1234");
	EXPECT_TRUE(canary_intact());
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(out, 10u);
}

TEST_F(bpf_log_test, reset_past_the_end_changes_nothing)
{
	ktest_expect_warning("kernel/bpf/log.cpp:");
	init(BPF_LOG_LEVEL1, 10);
	bpf_log(log, "abc");
	bpf_vlog_reset(log, 4);
	EXPECT_EQ(log->end_pos, 3u);
	bpf_log(log, "d");
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), 0);
	EXPECT_EQ(text(), "abcd");
}

TEST_F(bpf_log_test, fault_half_way_only_counts_afterwards)
{
	for (u32 level : { (u32)BPF_LOG_LEVEL1, (u32)(BPF_LOG_LEVEL1 | BPF_LOG_FIXED) }) {
		// 16 bytes across a page boundary whose second page goes away.
		host_user_reset();
		memset(log, 0, sizeof(*log));
		char *b = (char *)(HOST_USER_START + 2 * PAGE_SIZE - 8);
		ASSERT_EQ(bpf_vlog_init(log, level, b, 16), 0);
		bpf_log(log, "abc");
		host_user_set_pages(HOST_USER_START + 2 * PAGE_SIZE, PAGE_SIZE, HOST_USER_ABSENT);
		bpf_log(log, "defghij");
		EXPECT_EQ(log->ubuf, nullptr) << "level " << level;
		bpf_log(log, "klm");
		EXPECT_EQ(log->len_max, 14u);
		u32 out = 0;
		EXPECT_EQ(bpf_vlog_finalize(log, &out), -EFAULT) << "level " << level;
		EXPECT_EQ(out, 14u);
	}
}

TEST_F(bpf_log_test, buffer_outside_user_space_faults_at_finalisation)
{
	memset(log, 0, sizeof(*log));
	ASSERT_EQ(bpf_vlog_init(log, BPF_LOG_LEVEL1, (char *)TASK_SIZE, 16), 0);
	bpf_log(log, "abc");
	EXPECT_EQ(log->ubuf, nullptr);
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -EFAULT);
	EXPECT_EQ(out, 4u);
}

TEST_F(bpf_log_test, reset_write_fault_drops_the_buffer)
{
	init(BPF_LOG_LEVEL1, 10);
	bpf_log(log, "abc");
	host_user_set_pages((unsigned long)ubuf, len, HOST_USER_ABSENT);
	bpf_vlog_reset(log, 1);
	EXPECT_EQ(log->ubuf, nullptr);
	u32 out = 0;
	EXPECT_EQ(bpf_vlog_finalize(log, &out), -EFAULT);
}

TEST_F(bpf_log_test, rotation_fault_drops_the_buffer)
{
	// A buffer that can no longer be written, or no longer read.
	for (auto state : { HOST_USER_RO, HOST_USER_ABSENT }) {
		memset(log, 0, sizeof(*log));
		init(BPF_LOG_LEVEL1, 10);
		bpf_log(log, "%s", "0123456789abc");
		host_user_set_pages((unsigned long)ubuf, len, state);
		u32 out = 0;
		EXPECT_EQ(bpf_vlog_finalize(log, &out), -EFAULT) << state;
		EXPECT_EQ(log->ubuf, nullptr);
		EXPECT_EQ(out, 14u);
		host_user_reset();
	}
}

// The needed length saturates instead of wrapping.
TEST_F(bpf_log_test, needed_length_saturates)
{
	init(BPF_LOG_LEVEL1, 0);
	log->end_pos = 0xfffffffeULL;
	bpf_log(log, "x");
	EXPECT_EQ(log->len_max, 0xffffffffU);
}

// Random messages and withdrawals against the unbounded text: fixed mode
// keeps its head, rotating mode its tail (never text it dropped before).
TEST_F(bpf_log_test, matches_model_of_unbounded_text)
{
	std::mt19937 rng(20270101);
	std::vector<u32> sizes;
	for (u32 s = 1; s <= 64; s++)
		sizes.push_back(s);
	// Rings larger than two rotation chunks.
	for (u32 s : { 1023u, 1500u, 3000u, 5000u })
		sizes.push_back(s);

	for (bool fixed : { true, false }) {
		for (u32 size : sizes) {
			for (int round = 0; round < 4; round++) {
				host_user_reset();
				memset(log, 0, sizeof(*log));
				u32 level = BPF_LOG_LEVEL1 | (fixed ? BPF_LOG_FIXED : 0);
				ASSERT_EQ(bpf_vlog_init(log, level, user_buf(size), size), 0);

				std::string model;
				size_t low = 0, need = 0;
				int ops = 1 + (int)(rng() % 12);
				for (int i = 0; i < ops; i++) {
					// Fixed mode ends on a write: its withdrawal leaves
					// one old character that the next message covers.
					bool last = i == ops - 1;
					if (model.size() && rng() % 4 == 0 && !(fixed && last)) {
						size_t pos = rng() % (model.size() + 1);
						bpf_vlog_reset(log, pos);
						model.resize(pos);
						low = std::min(low, pos);
						continue;
					}
					size_t n = 1 + rng() % 1100;
					std::string msg(n, '\0');
					for (auto &ch : msg)
						ch = (char)('a' + rng() % 26);
					bpf_log(log, "%s", msg.c_str());
					model += msg.substr(0, BPF_VERIFIER_TMP_LOG_SIZE - 1);
					need = std::max(need, model.size() + 1);
					if (model.size() + 1 > size)
						low = std::max(low, model.size() + 1 - size);
				}

				std::string want = fixed ? model.substr(0, size - 1) : model.substr(low);
				u32 out = 0;
				int err = bpf_vlog_finalize(log, &out);
				SCOPED_TRACE(testing::Message() << (fixed ? "fixed" : "rotating") << " size " << size
								<< " round " << round);
				EXPECT_EQ(err, need > size ? -ENOSPC : 0);
				EXPECT_EQ(out, need);
				ASSERT_LE(want.size() + 1, size);
				EXPECT_EQ(std::string(ubuf, want.size() + 1), want + std::string(1, '\0'));
				EXPECT_TRUE(canary_intact());
			}
		}
	}
}

} // namespace
