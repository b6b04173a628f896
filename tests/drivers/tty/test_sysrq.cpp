// SysRq: the enable mask on the driver path, the /proc file that ignores
// it, the help line, and the key registration rules.
#include "ktest.h"
#include "support/kfiles.h"
#include "support/klog.h"
#include "../../fs/proc/proc_env.h"
#include <zelvo/sysrq.h>
#include <zelvo/printk.h>

// Presses SysRq keys through handle_sysrq, through __handle_sysrq and through writes to
// sysrq-trigger in a proc mount made for each write. Results are judged by the captured kernel log
// and by console_loglevel. The mask and the log level are global, so the fixture saves them before
// each test and puts them back afterwards.
int sysrq_init(void);

namespace {

int count_of(const std::vector<std::string> &texts, const std::string &needle)
{
	int n = 0;
	// The search resumes one character after each hit, so several matches in one text count, even
	// overlapping ones.
	for (const auto &t : texts)
		for (size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1))
			n++;
	return n;
}

struct sysrq : files_test {
	int saved_mask = 1, saved_level = 7;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		proc_test_boot();
		ASSERT_EQ(sysrq_init(), 0);
	}
	void SetUp() override
	{
		files_test::SetUp();
		saved_mask = sysrq_mask();
		saved_level = console_loglevel;
	}
	void TearDown() override
	{
		sysrq_toggle_support(saved_mask);
		console_loglevel = saved_level;
		files_test::TearDown();
	}
	// A write from user memory, as a program makes it.
	ssize_t trigger(const std::string &bytes)
	{
		struct vfsmount *m = proc_test_mount();
		if (IS_ERR(m))
			return PTR_ERR(m);
		struct file *f = proc_test_open(m, "sysrq-trigger", O_WRONLY);
		// This is the open's error code if the open failed; otherwise the write result replaces
		// it.
		ssize_t n = PTR_ERR(f);
		if (!IS_ERR(f)) {
			put_user_bytes(0, bytes);
			loff_t pos = 0;
			n = vfs_write(f, user(), bytes.size(), &pos);
			proc_test_close(f);
		}
		proc_test_umount(m);
		return n;
	}
};

} // namespace

TEST_F(sysrq, the_mask_limits_the_driver_path_only)
{
	KlogCapture log;
	sysrq_toggle_support(0x10);
	handle_sysrq('s');
	EXPECT_TRUE(log.contains("sysrq: Emergency Sync")) << log.joined();
	log.clear();
	handle_sysrq('b');
	EXPECT_EQ(log.texts(), std::vector<std::string>{"sysrq: This sysrq operation is disabled."});
	handle_sysrq('q');
	EXPECT_FALSE(log.contains("Show clockevent")) << "mask bit 0 runs only with everything enabled";

	log.clear();
	sysrq_toggle_support(0);
	handle_sysrq('s');
	handle_sysrq('h');
	EXPECT_TRUE(log.texts().empty()) << log.joined();
	// Both bytes are reported as written, though the newline is not treated as a second key.
	EXPECT_EQ(trigger("s\n"), 2) << "the file ignores the mask and acts on the first byte";
	EXPECT_EQ(count_of(log.texts(), "sysrq: Emergency Sync"), 1) << log.joined();
	EXPECT_EQ(trigger(""), 0);
}

TEST_F(sysrq, a_reboot_through_the_file_runs_whatever_the_mask)
{
	// In this style the child process runs the test again from the start instead of continuing
	// from a fork.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_EXIT(
		{
			sysrq_toggle_support(0x10);
			trigger("b");
		},
		testing::ExitedWithCode(0), "machine_restart");
}

TEST_F(sysrq, an_unknown_key_prints_each_action_once)
{
	KlogCapture log;
	__handle_sysrq('h', true);
	std::string all = log.joined();
	EXPECT_NE(all.find("sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) "), std::string::npos)
		<< all;
	// The loglevel action serves ten keys but is listed once.
	EXPECT_EQ(count_of(log.texts(), "loglevel(0-9)"), 1);
	EXPECT_NE(all.find("show-blocked-tasks(w) \n"), std::string::npos) << all;
}

TEST_F(sysrq, loglevel_keys_set_the_console_level)
{
	KlogCapture log;
	__handle_sysrq('3', false);
	EXPECT_TRUE(log.contains("sysrq: Changing Loglevel"));
	EXPECT_TRUE(log.contains("sysrq: Loglevel set to 3"));
	EXPECT_EQ(console_loglevel, 3);
}

TEST_F(sysrq, registration_fills_empty_slots_only)
{
	static const struct sysrq_key_op op = {[](u8) {}, "test(x)", "Test", 0};
	EXPECT_EQ(register_sysrq_key('b', &op), -1) << "taken";
	// Success is reported although '#' has no slot, which the failing unregister below confirms.
	EXPECT_EQ(register_sysrq_key('#', &op), 0) << "no slot, nothing installed";
	EXPECT_EQ(unregister_sysrq_key('#', &op), -1);
	EXPECT_EQ(register_sysrq_key('X', &op), 0);
	KlogCapture log;
	__handle_sysrq('X', false);
	EXPECT_TRUE(log.contains("sysrq: Test"));
	// Without this the table would keep the test's action for later tests.
	EXPECT_EQ(unregister_sysrq_key('X', &op), 0);
	EXPECT_EQ(unregister_sysrq_key('X', &op), -1);
}
