// /dev/kmsg readers and the syslog actions over a small log of their own,
// read into simulated user memory.
#include "../cred_env.h"
#include "../kernel/printk/internal.h"
#include <zelvo/printk.h>
#include <zelvo/syslog.h>
#include <zelvo/sysctl.h>
#include <zelvo/uio.h>
#include <zelvo/sprintf.h>
#include <uapi/fs.h>
#include <uapi/poll.h>

namespace {

// A log of 16 records and 16 KiB of text, without time stamps.
class syslog_test : public CredTest {
protected:
	std::vector<char> text = std::vector<char>(16384);
	std::vector<log_desc> descs = std::vector<log_desc>(16);
	std::vector<log_info> infos = std::vector<log_info>(16);
	struct log_ring ring;
	// The member initialisers save these globals when the fixture is constructed, before SetUp
	// changes any of them.
	struct log_ring *saved_ring = printk_ring;
	bool saved_time = printk_time;
	int saved_restrict = dmesg_restrict;
	int saved_mode = devkmsg_mode;
	int saved_console[4] = {};
	u64 saved_read_seq = 0;
	u64 saved_cleared = 0;
	std::vector<struct kmsg_reader *> readers;

	void SetUp() override
	{
		CredTest::SetUp();
		// 14 and 4 are powers of two and must match the vectors above: 2^14 is 16384 bytes of
		// text, 2^4 is 16 descriptors and infos.
		log_ring_init(&ring, text.data(), 14, descs.data(), 4, infos.data());
		printk_ring = &ring;
		printk_time = false;
		memcpy(saved_console, console_printk, sizeof(saved_console));
		saved_read_seq = syslog_read_seq;
		saved_cleared = syslog_cleared_seq_get();
		// The read position and the clear mark are sequence numbers of the previous ring. The new
		// ring counts from 0, so both must start there too.
		syslog_read_seq = 0;
		syslog_cleared_seq_set(0);
	}
	void TearDown() override
	{
		// Readers go before the ring is switched back, because releasing one may log a line about
		// suppressed writes, and that line belongs in the test's ring.
		for (auto *r : readers)
			kmsg_reader_release(r);
		printk_ring = saved_ring;
		printk_time = saved_time;
		dmesg_restrict = saved_restrict;
		devkmsg_mode = saved_mode;
		memcpy(console_printk, saved_console, sizeof(saved_console));
		syslog_read_seq = saved_read_seq;
		syslog_cleared_seq_set(saved_cleared);
		CredTest::TearDown();
	}

	// The fixture owns the returned reader and releases it in TearDown. A test that releases one
	// itself must first take it off the readers list. Returns null if the open gave no reader.
	struct kmsg_reader *open_reader(bool write_only = false)
	{
		struct kmsg_reader *r = nullptr;
		EXPECT_EQ(kmsg_reader_open(write_only, &r), 0);
		if (r)
			readers.push_back(r);
		return r;
	}
	static ssize_t write(struct kmsg_reader *r, const std::string &s)
	{
		std::string copy = s;
		struct kvec v = {copy.data(), copy.size()};
		struct iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, &v, 1, copy.size());
		return kmsg_reader_write(r, &it);
	}
	// One record as /dev/kmsg returns it, or the error as text.
	static std::string read(struct kmsg_reader *r, size_t room = 256)
	{
		// The last argument asks the read not to wait, so an exhausted log comes back as "error
		// -11" (EAGAIN) instead of blocking the test.
		char __user *buf = uptr<char>(0);
		ssize_t n = kmsg_reader_read(r, buf, room, true);
		if (n < 0)
			return "error " + std::to_string(n);
		return std::string(buf, (size_t)n);
	}
	// A syslog action into user memory; the bytes returned go to *out.
	static int action(int type, int len, std::string *out = nullptr, int source = SYSLOG_FROM_READER)
	{
		// This buffer starts 0x1000 above the one read() uses, which keeps the two apart for the
		// sizes used here.
		char __user *buf = uptr<char>(0x1000);
		int n = syslog_do_action(type, buf, len, source);
		// On an error or a return of 0, *out keeps its earlier content, so check the returned
		// count before trusting the string.
		if (out && n > 0)
			*out = std::string(buf, (size_t)n);
		return n;
	}
	static void drop_to(std::initializer_list<int> keep)
	{
		// Starts from an empty effective set and raises just the listed capabilities, so
		// drop_to({}) leaves the task with none in effect.
		struct cred *c = prepare_creds();
		c->cap_effective = CAP_EMPTY_SET;
		for (int cap : keep)
			cap_raise(c->cap_effective, cap);
		become(c);
	}
};

} // namespace

TEST_F(syslog_test, kmsg_writes_take_level_and_facility_from_the_prefix)
{
	struct kmsg_reader *r = open_reader();
	// Set explicitly, since under DEVKMSG_MODE_OFF a write is accepted but stores nothing.
	devkmsg_mode = DEVKMSG_MODE_ON;
	// The return value counts the whole input, prefix included: 4 bytes of "<14>" plus 5 of
	// "hello" make 9.
	EXPECT_EQ(write(r, "<14>hello"), 9);
	EXPECT_EQ(write(r, "<3>disk"), 7);
	EXPECT_EQ(write(r, "<30>daemon"), 10);
	EXPECT_EQ(write(r, "<9x>plain"), 9);
	// 1024 bytes including the newline is still accepted; 1025 is refused.
	EXPECT_EQ(write(r, std::string(1023, 'a') + "\n"), 1024);
	EXPECT_EQ(write(r, std::string(1025, 'a')), -EINVAL);
	EXPECT_EQ(write(r, "end\n"), 4);

	// The number is facility * 8 + level: 14 is facility 1, level 6. Below, "<3>" becomes 1 * 8 +
	// 3 = 11, and an unusable prefix becomes 1 * 8 + 4 = 12.
	EXPECT_EQ(read(r).substr(0, 3), "14,");
	std::string rec = read(r);
	EXPECT_EQ(rec.substr(0, 3), "11,") << "a number below 8 keeps facility 1";
	EXPECT_EQ(rec.substr(rec.find(';')), ";disk\n");
	EXPECT_EQ(read(r).substr(0, 3), "30,");
	rec = read(r);
	EXPECT_EQ(rec.substr(0, 3), "12,") << "no '>' after the number: default level";
	EXPECT_EQ(rec.substr(rec.find(';')), ";<9x>plain\n");
	// The record holds 1023 bytes of text, which the default room of 256 could not take.
	rec = read(r, 2048);
	EXPECT_EQ(rec.substr(rec.find(';')), ";" + std::string(1023, 'a') + "\n") << rec.substr(0, 20);
	rec = read(r);
	EXPECT_EQ(rec.substr(rec.find(';')), ";end\n");
	// Six records were stored and six were read, so the refused 1025-byte write left nothing
	// behind.
	EXPECT_EQ(read(r), "error -11");
}

TEST_F(syslog_test, kmsg_reads_one_record_each_and_report_lost_records_once)
{
	for (int i = 0; i < 4; i++)
		printk(KERN_INFO "line %02d\n", i);
	struct kmsg_reader *r = open_reader();
	EXPECT_EQ(read(r, 10), "error -22") << "too small: the record is consumed";
	// The second field is the sequence number. Record 0 went with the failed read, so this is
	// record 1.
	EXPECT_EQ(read(r), "6,1,0,-;line 01\n");
	EXPECT_EQ(kmsg_reader_poll(r), (unsigned)(EPOLLIN | EPOLLRDNORM));

	// More records than the ring keeps: -32 once, then the oldest kept.
	for (int i = 4; i < 40; i++)
		printk(KERN_INFO "line %02d\n", i);
	// The reader stands at record 2, but 40 records have gone through 16 descriptors, so its
	// record is overwritten. Poll reports the loss with EPOLLERR and EPOLLPRI on top of the
	// readable bits.
	EXPECT_EQ(kmsg_reader_poll(r), (unsigned)(EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI));
	EXPECT_EQ(read(r), "error -32");
	u64 oldest = log_ring_first_valid_seq(&ring);
	// Each printk made one record, so the line number equals the sequence number. At least 24 of
	// the 40 are gone, so it has two digits and to_string matches "%02d".
	EXPECT_EQ(read(r), "6," + std::to_string(oldest) + ",0,-;line " + std::to_string(oldest) + "\n");

	EXPECT_EQ(kmsg_reader_seek(r, 0, SEEK_END), 0);
	EXPECT_EQ(kmsg_reader_poll(r), 0u);
	EXPECT_EQ(read(r), "error -11");
	// An offset other than 0 is refused with ESPIPE, and SEEK_CUR is refused even with offset 0.
	EXPECT_EQ(kmsg_reader_seek(r, 1, SEEK_SET), -ESPIPE);
	EXPECT_EQ(kmsg_reader_seek(r, 0, SEEK_CUR), -EINVAL);

	// The data position is the first record after a syslog clear.
	EXPECT_EQ(action(SYSLOG_ACTION_CLEAR, 0), 0);
	printk(KERN_INFO "after clear\n");
	EXPECT_EQ(kmsg_reader_seek(r, 0, SEEK_DATA), 0);
	std::string after = read(r);
	EXPECT_EQ(after.substr(after.find(';')), ";after clear\n");
	// Clearing only moved a mark and deleted no records, so position 0 still leads to the oldest
	// record in the ring.
	EXPECT_EQ(kmsg_reader_seek(r, 0, SEEK_SET), 0);
	oldest = log_ring_first_valid_seq(&ring);
	EXPECT_EQ(read(r).substr(0, 2 + std::to_string(oldest).size()), "6," + std::to_string(oldest));
}

TEST_F(syslog_test, kmsg_opening_and_the_write_limit_follow_the_mode)
{
	struct kmsg_reader *r = nullptr;
	devkmsg_mode = DEVKMSG_MODE_OFF;
	EXPECT_EQ(kmsg_reader_open(true, &r), -EPERM);

	devkmsg_mode = DEVKMSG_MODE_RATELIMIT;
	drop_to({});
	// The refusal depends on dmesg_restrict being 1, which this test leaves at its existing value.
	EXPECT_EQ(kmsg_reader_open(false, &r), -EPERM) << "reading needs CAP_SYSLOG while dmesg is restricted";
	// A write-only open succeeds without any capability, unlike the read open just above.
	struct kmsg_reader *w = open_reader(true);
	ASSERT_NE(w, nullptr);
	for (int i = 0; i < 12; i++)
		EXPECT_EQ(write(w, "spam\n"), 5);
	// Records 0 to 9 were stored. The two dropped writes still returned their full 5 bytes, so a
	// writer cannot tell from the return value.
	EXPECT_EQ(log_ring_next_seq(&ring), 10u) << "a burst of 10, the rest dropped";
	// The list holds just w, since the failed opens added nothing. Emptying it keeps TearDown from
	// releasing w a second time.
	readers.clear();
	kmsg_reader_release(w);
	struct log_info info;
	char line[128];
	struct log_record rec = {&info, line, sizeof(line)};
	// Releasing the writer logged the number of dropped lines, which became record 10.
	ASSERT_TRUE(log_ring_read_valid(&ring, 10, &rec));
	std::string text(line, info.text_len);
	EXPECT_NE(text.find(": 2 output lines suppressed due to ratelimiting"), std::string::npos) << text;
	EXPECT_EQ(info.level, 4);

	// Off: writes are accepted and ignored.
	u64 next = log_ring_next_seq(&ring);
	// Opened while the mode is still RATELIMIT, because OFF refuses the open. The later switch
	// then acts on a reader that is already open.
	w = open_reader(true);
	devkmsg_mode = DEVKMSG_MODE_OFF;
	EXPECT_EQ(write(w, "ignored"), 7);
	EXPECT_EQ(log_ring_next_seq(&ring), next);
}

TEST_F(syslog_test, devkmsg_sysctl_and_switch)
{
	// A local entry lets the handler be called directly, without registering a table.
	struct ctl_table t = {"printk_devkmsg", devkmsg_log_str, DEVKMSG_STR_MAX_SIZE, 0644, 0, devkmsg_mode_sysctl,
			      nullptr, nullptr, nullptr};
	// TearDown puts back devkmsg_mode but not this string, so the test saves and restores it
	// itself.
	char saved_str[DEVKMSG_STR_MAX_SIZE];
	memcpy(saved_str, devkmsg_log_str, sizeof(saved_str));
	auto put = [&](const char *s) {
		char buf[32];
		strscpy(buf, s, sizeof(buf));
		size_t len = strlen(buf);
		loff_t pos = 0;
		return devkmsg_mode_sysctl(&t, 1, buf, &len, &pos);
	};
	devkmsg_mode = DEVKMSG_MODE_RATELIMIT;
	EXPECT_EQ(put("on\n"), 0);
	EXPECT_EQ(devkmsg_mode, DEVKMSG_MODE_ON);
	// A value must be a known word followed by exactly one newline. These lack the newline, have
	// an extra character, are cut short, have a second newline, or are unknown; each must leave
	// both mode and string alone.
	for (const char *bad : {"off", "offx\n", "of\n", "ratelimit\n\n", "bogus\n"}) {
		EXPECT_EQ(put(bad), -EINVAL) << bad;
		EXPECT_EQ(devkmsg_mode, DEVKMSG_MODE_ON) << bad;
		EXPECT_STREQ(devkmsg_log_str, "on") << bad;
	}
	EXPECT_EQ(put("ratelimit\n"), 0);
	EXPECT_EQ(devkmsg_mode, DEVKMSG_MODE_RATELIMIT);

	KlogCapture log;
	char bad[] = "maybe";
	devkmsg_mode_setup(bad);
	EXPECT_TRUE(log.contains("printk: printk.devkmsg: bad option string 'maybe'"));
	EXPECT_EQ(devkmsg_mode, DEVKMSG_MODE_RATELIMIT);
	char off[] = "off";
	devkmsg_mode_setup(off);
	// The command line sets a lock bit beside the mode. From then on even a valid sysctl write
	// fails.
	EXPECT_EQ(devkmsg_mode, DEVKMSG_MODE_OFF | DEVKMSG_MODE_LOCK);
	EXPECT_STREQ(devkmsg_log_str, "off");
	EXPECT_EQ(put("on\n"), -EINVAL) << "the command line locked it";
	memcpy(devkmsg_log_str, saved_str, sizeof(saved_str));
}

TEST_F(syslog_test, syslog_permissions)
{
	dmesg_restrict = 0;
	drop_to({});
	EXPECT_GT(action(SYSLOG_ACTION_SIZE_BUFFER, 0), 0);
	// The log is still empty, so being allowed to read gives 0 bytes rather than an error.
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 64), 0);
	EXPECT_EQ(action(SYSLOG_ACTION_CLEAR, 0), -EPERM);
	printk(KERN_INFO "one\n");
	// "<6>one\n" is 7 bytes: 3 of prefix, 3 of text and the newline.
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 64, nullptr, SYSLOG_FROM_PROC), 7)
		<< "reads through /proc/kmsg were checked at open";
	// Opening is where the /proc path is checked, so it fails without capabilities even though
	// dmesg_restrict is 0.
	EXPECT_EQ(action(SYSLOG_ACTION_OPEN, 0, nullptr, SYSLOG_FROM_PROC), -EPERM);
	dmesg_restrict = 1;
	EXPECT_EQ(action(SYSLOG_ACTION_SIZE_BUFFER, 0), -EPERM);

	drop_to({CAP_SYSLOG});
	EXPECT_EQ(action(SYSLOG_ACTION_CLEAR, 0), 0);

	KlogCapture log;
	drop_to({CAP_SYS_ADMIN});
	// CAP_SYS_ADMIN alone still grants the action. Two calls are made to show that the warning
	// appears once, not per call.
	EXPECT_EQ(action(SYSLOG_ACTION_CLEAR, 0), 0);
	EXPECT_EQ(action(SYSLOG_ACTION_CLEAR, 0), 0);
	int warnings = 0;
	for (auto &t : log.texts())
		warnings += t.find("Attempt to access syslog with CAP_SYS_ADMIN but no CAP_SYSLOG (deprecated).") !=
			    std::string::npos;
	EXPECT_EQ(warnings, 1);
}

TEST_F(syslog_test, syslog_arguments_and_console_levels)
{
	EXPECT_EQ(action(11, 0), -EINVAL);
	EXPECT_EQ(action(-1, 0), -EINVAL);
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ, nullptr, 10, SYSLOG_FROM_READER), -EINVAL);
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, -1), -EINVAL);
	// A length of 0 returns at once, even though the log is empty and there is nothing to wait
	// for.
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 0), 0);
	// 16 bytes from TASK_SIZE - 8 run 8 bytes past the end of user space. The log is empty, so the
	// range is refused before any record is copied.
	EXPECT_EQ(syslog_do_action(SYSLOG_ACTION_READ_ALL, (char __user *)(TASK_SIZE - 8), 16, SYSLOG_FROM_READER),
		  -EFAULT);

	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_LEVEL, 0), -EINVAL);
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_LEVEL, 9), -EINVAL);
	minimum_console_loglevel = 2;
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_LEVEL, 1), 0);
	EXPECT_EQ(console_loglevel, 2) << "never below the minimum";
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_LEVEL, 5), 0);
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_OFF, 0), 0);
	EXPECT_EQ(console_loglevel, 2);
	// A second OFF must not save the lowered level 2 over the saved 5, or the ON below would bring
	// back 2.
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_OFF, 0), 0);
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_ON, 0), 0);
	EXPECT_EQ(console_loglevel, 5) << "the level saved by the first off";
	// Nothing is saved any more, so a second ON leaves the level as it is.
	EXPECT_EQ(action(SYSLOG_ACTION_CONSOLE_ON, 0), 0);
	EXPECT_EQ(console_loglevel, 5);
	EXPECT_EQ(action(SYSLOG_ACTION_SIZE_BUFFER, 0), (int)log_buf_len_get());
}

TEST_F(syslog_test, syslog_reads_continue_inside_a_record)
{
	for (int i = 0; i < 3; i++)
		printk(KERN_INFO "line %02d\n", i); // "<6>line NN\n": 11 bytes each
	// For a reader the unread size is in bytes, 3 * 11 = 33; for /proc it is the number of
	// records, 3.
	EXPECT_EQ(action(SYSLOG_ACTION_SIZE_UNREAD, 0), 33);
	EXPECT_EQ(action(SYSLOG_ACTION_SIZE_UNREAD, 0, nullptr, SYSLOG_FROM_PROC), 3);

	std::string got;
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 5, &got), 5);
	EXPECT_EQ(got, "<6>li");
	// Five of the 33 bytes are consumed, and the position inside record 0 is remembered for the
	// next read.
	EXPECT_EQ(action(SYSLOG_ACTION_SIZE_UNREAD, 0), 28);
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 5, &got), 5);
	EXPECT_EQ(got, "ne 00");
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 5, &got), 1) << "the rest of a record, not the start of the next";
	EXPECT_EQ(got, "\n");
	// Only whole records are left: two of 11 bytes fit into the 64 asked for.
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 64, &got), 22);
	EXPECT_EQ(got, "<6>line 01\n<6>line 02\n");
	EXPECT_EQ(action(SYSLOG_ACTION_SIZE_UNREAD, 0), 0);

	// Records overwritten meanwhile are skipped.
	for (int i = 3; i < 40; i++)
		printk(KERN_INFO "line %02d\n", i);
	// The read position was at record 3, which the ring has since overwritten; 11 bytes is exactly
	// one record.
	EXPECT_EQ(action(SYSLOG_ACTION_READ, 11, &got), 11);
	char oldest[16];
	snprintf(oldest, sizeof(oldest), "%02llu", (unsigned long long)log_ring_first_valid_seq(&ring));
	EXPECT_EQ(got, std::string("<6>line ") + oldest + "\n") << "the oldest kept record";
}

TEST_F(syslog_test, syslog_read_all_gives_the_newest_that_fit_and_can_clear)
{
	for (int i = 0; i < 5; i++)
		printk(KERN_INFO "line %02d\n", i);
	std::string got;
	// Only whole records are returned: two take 22 of the 30 bytes, and a third would need 33.
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 30, &got), 22);
	EXPECT_EQ(got, "<6>line 03\n<6>line 04\n");
	// All five records fit, 5 * 11 = 55 bytes, and the same call moves the clear mark past them.
	EXPECT_EQ(action(SYSLOG_ACTION_READ_CLEAR, 64, &got), 55);
	EXPECT_EQ(got.substr(0, 11), "<6>line 00\n");
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 64, &got), 0) << "cleared";
	printk(KERN_INFO "line 05\n");
	EXPECT_EQ(action(SYSLOG_ACTION_READ_ALL, 64, &got), 11);
	EXPECT_EQ(got, "<6>line 05\n");

	struct pt_regs regs = {};
	// The system call takes its arguments from gpr 3 to 5: action, buffer, length. READ_ALL
	// consumes nothing, so the 11 bytes read above come back again.
	regs.gpr[3] = SYSLOG_ACTION_READ_ALL;
	regs.gpr[4] = uaddr(0x2000);
	regs.gpr[5] = 64;
	EXPECT_EQ(sys_syslog(&regs), 11);
	EXPECT_EQ(std::string(uptr<char>(0x2000), 11), "<6>line 05\n");
}
