// The base "kernel" and "vm" tables as /proc/sys shows them: their rows in
// order, the bounds and modes that refuse writes, and the failure message
// of a registration that does not go through.
#include "../fs/proc/proc_env.h"
#include "support/klog.h"

#include <zelvo/sysctl.h>
#include <zelvo/module.h>
#include <zelvo/pid.h>
#include <zelvo/string.h>

namespace {

// The mount lasts for one test, but the values behind its files are kernel globals such as pid_max
// and modules_disabled, which outlive it. A test that changes a value another test reads has to
// put it back, or initial_values_read_back could fail depending on the order of the tests.
struct sysctl_tables : ::testing::Test {
	struct vfsmount *mnt = nullptr;
	static void SetUpTestSuite() { proc_test_boot(); }
	void SetUp() override
	{
		mnt = proc_test_mount();
		ASSERT_FALSE(IS_ERR(mnt));
	}
	void TearDown() override { proc_test_umount(mnt); }
	std::string read(const char *name) { return proc_test_read(mnt, name); }
	ssize_t write(const char *name, const std::string &text) { return proc_test_write(mnt, name, text); }
};

// Stops at the first null procname or after n rows, so the terminator is not in the result: 21
// rows of kern_base_table give 20 names. A null name in the middle of a table would show up as a
// list that is too short.
std::vector<std::string> names_of(const struct ctl_table *t, size_t n)
{
	std::vector<std::string> names;
	for (size_t i = 0; i < n && t[i].procname; i++)
		names.push_back(t[i].procname);
	return names;
}

TEST_F(sysctl_tables, rows_in_order_with_their_terminators)
{
	// The sizes count the terminating row, so the last index, 20 here and 15 for vm, is the one
	// that must have no name.
	EXPECT_EQ(ARRAY_SIZE(kern_base_table), 21u);
	EXPECT_EQ(ARRAY_SIZE(vm_base_table), 16u);
	EXPECT_EQ(kern_base_table[20].procname, nullptr);
	EXPECT_EQ(vm_base_table[15].procname, nullptr);
	EXPECT_EQ(names_of(kern_base_table, 21),
		  (std::vector<std::string>{"panic", "tainted", "sysctl_writes_strict", "print-fatal-signals", "modprobe",
					    "modules_disabled", "hotplug", "sysrq", "cad_pid", "threads-max",
					    "overflowuid", "overflowgid", "pid_max", "panic_on_oops", "panic_print",
					    "ngroups_max", "cap_last_cap", "randomize_va_space", "max_lock_depth",
					    "panic_on_warn"}));
	EXPECT_EQ(names_of(vm_base_table, 16),
		  (std::vector<std::string>{"overcommit_memory", "overcommit_ratio", "overcommit_kbytes", "page-cluster",
					    "dirtytime_expire_seconds", "swappiness", "drop_caches",
					    "page_lock_unfairness", "max_map_count", "vfs_cache_pressure",
					    "legacy_va_layout", "mmap_min_addr", "user_reserve_kbytes",
					    "admin_reserve_kbytes", "mmap_rnd_bits"}));
}

TEST_F(sysctl_tables, initial_values_read_back)
{
	// The newline is part of what a read of the file returns, so each expected text carries it.
	struct {
		const char *name, *text;
	} cases[] = {
		{"sys/kernel/pid_max", "32768\n"},       {"sys/kernel/modprobe", "/sbin/modprobe\n"},
		{"sys/kernel/hotplug", "/sbin/hotplug\n"}, {"sys/kernel/ngroups_max", "65536\n"},
		{"sys/kernel/cap_last_cap", "40\n"},      {"sys/kernel/overflowuid", "65534\n"},
		{"sys/kernel/panic_on_oops", "1\n"},      {"sys/kernel/max_lock_depth", "1024\n"},
		{"sys/vm/swappiness", "60\n"},            {"sys/vm/dirtytime_expire_seconds", "43200\n"},
		{"sys/vm/vfs_cache_pressure", "100\n"},   {"sys/vm/max_map_count", "65530\n"},
	};
	for (auto &c : cases)
		EXPECT_EQ(read(c.name), c.text) << c.name;
}

TEST_F(sysctl_tables, bounds_refuse_writes)
{
	// ret is the number of bytes taken on success, or a negative errno. The rows run in order on
	// the live values: for pid_max, 300 and 32769 lie just outside the range, 301 is accepted with
	// 3, and 32768 with 5 then puts the starting value back. The swappiness rows end on 60 for the
	// same reason.
	struct {
		const char *name, *text;
		ssize_t ret;
	} cases[] = {
		{"sys/kernel/pid_max", "300", -EINVAL},   {"sys/kernel/pid_max", "32769", -EINVAL},
		{"sys/kernel/pid_max", "301", 3},         {"sys/kernel/pid_max", "32768", 5},
		{"sys/kernel/sysctl_writes_strict", "-2", -EINVAL},
		{"sys/kernel/sysctl_writes_strict", "-1", 2},
		{"sys/kernel/sysctl_writes_strict", "1", 1},
		{"sys/kernel/panic_on_warn", "2", -EINVAL},
		{"sys/vm/swappiness", "201", -EINVAL},    {"sys/vm/swappiness", "200", 3},
		{"sys/vm/swappiness", "60", 2},           {"sys/vm/page-cluster", "32", -EINVAL},
		{"sys/vm/mmap_rnd_bits", "10", -EINVAL},  {"sys/vm/mmap_rnd_bits", "18", -EINVAL},
		{"sys/vm/mmap_rnd_bits", "11", 2},
	};
	for (auto &c : cases)
		EXPECT_EQ(write(c.name, c.text), c.ret) << c.name << " " << c.text;
	// The globals themselves are read here, so the accepted writes are known to have reached the
	// variables and not just to have returned a length.
	EXPECT_EQ(sysctl_writes_strict, SYSCTL_WRITES_STRICT);
	EXPECT_EQ(pid_max, 32768);
}

TEST_F(sysctl_tables, modules_disabled_only_ever_becomes_one)
{
	// Zero is refused even before anything was set, so the refusal depends on the value written
	// and not on a change from 1 to 0.
	EXPECT_EQ(write("sys/kernel/modules_disabled", "0"), -EINVAL);
	EXPECT_EQ(write("sys/kernel/modules_disabled", "1"), 1);
	EXPECT_EQ(write("sys/kernel/modules_disabled", "1"), 1) << "setting it again is accepted";
	EXPECT_EQ(write("sys/kernel/modules_disabled", "0"), -EINVAL);
	EXPECT_EQ(modules_disabled, 1);
	// The file takes no 0, so the flag is cleared directly; otherwise modules would stay disabled
	// for the tests that follow in this program.
	modules_disabled = 0;
}

TEST_F(sysctl_tables, modes_and_handlers_refuse)
{
	// Read-only constants and the write-only cache drop: the permission
	// check refuses before any handler runs.
	EXPECT_EQ(write("sys/kernel/ngroups_max", "1"), -EACCES);
	EXPECT_EQ(write("sys/kernel/cap_last_cap", "1"), -EACCES);
	// The read helper returns text, so a failed read arrives as "ERR " and the errno, and is
	// compared as a string.
	EXPECT_EQ(read("sys/vm/drop_caches"), "ERR " + std::to_string(-EACCES));
	EXPECT_EQ(read("sys/kernel/ngroups_max"), "65536\n");
	// No task has that pid.
	EXPECT_EQ(write("sys/kernel/cad_pid", "32000"), -ESRCH);
}

TEST_F(sysctl_tables, a_failed_registration_is_logged_and_start_up_goes_on)
{
	// The capture has to exist before the call below, since the call returns 0 in spite of both
	// failures and the log is the only sign of them.
	KlogCapture log;
	// Everything is registered already: both tables collide with themselves.
	EXPECT_EQ(sysctl_register_base_tables(), 0);
	EXPECT_TRUE(log.contains("failed when register_sysctl_sz kern_table to kernel")) << log.joined();
	// The vm message also shows that the failure of the kernel table did not stop the second
	// registration from being tried.
	EXPECT_TRUE(log.contains("failed when register_sysctl_sz vm_table to vm")) << log.joined();
	EXPECT_EQ(read("sys/kernel/pid_max"), "32768\n") << "the first registration stands";
}

} // namespace
