/*
 * Checks the kernel directory's sysctl entries against the variables they should control, then
 * drives their handlers directly. Suite set-up registers the tables, and kernel_entry finds an
 * entry by walking the registered headers. The test compares data pointers, modes and bounds,
 * writes in and out of bounds as an administrator, and repeats two writes with CAP_SYS_ADMIN
 * lowered.
 */
#include "../cred_env.h"
#include <zelvo/sysctl.h>
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/panic.h>

namespace {

// The tables are registered once, for good, as late start-up does.
class printk_sysctl : public CredTest {
protected:
	static void SetUpTestSuite()
	{
		CredTest::SetUpTestSuite();
		printk_late_checks();
		panic_sysctls_init();
	}
};

// The registered entry of /proc/sys/kernel/<name>, or null.
const struct ctl_table *kernel_entry(const char *name)
{
	struct ctl_table_header *head;
	list_for_each_entry(head, &sysctl_table_root.default_set.headers, set_link) {
		if (strcmp(head->path, "kernel"))
			continue;
		// An entry without a name is passed over before strcmp sees it.
		for (int i = 0; i < head->ctl_table_size; i++)
			if (head->ctl_table[i].procname && !strcmp(head->ctl_table[i].procname, name))
				return &head->ctl_table[i];
	}
	return nullptr;
}

} // namespace

TEST_F(printk_sysctl, tables_and_the_administrator_check)
{
	struct {
		const char *name;
		const void *data;
		int min, max;
	} entries[] = {
		{"printk", console_printk, 0, 0},
		{"printk_ratelimit", &printk_rate_state.interval, 0, 0},
		{"printk_ratelimit_burst", &printk_rate_state.burst, 0, 0},
		{"printk_delay", &printk_delay_msec, 0, 10000},
		{"dmesg_restrict", &dmesg_restrict, 0, 1},
		{"kptr_restrict", &kptr_restrict, 0, 2},
		{"warn_limit", &warn_limit, 0, 0},
	};
	for (auto &e : entries) {
		const struct ctl_table *t = kernel_entry(e.name);
		ASSERT_NE(t, nullptr) << e.name;
		EXPECT_EQ(t->data, e.data) << e.name;
		EXPECT_EQ(t->mode, 0644) << e.name;
		// A max of 0 in the table above means no bounds are checked, so extra1 and extra2 are not
		// dereferenced for that entry.
		if (e.max) {
			EXPECT_EQ(*(int *)t->extra1, e.min) << e.name;
			EXPECT_EQ(*(int *)t->extra2, e.max) << e.name;
		}
	}
	EXPECT_EQ(kernel_entry("printk")->maxlen, 16);
	EXPECT_EQ(dmesg_restrict, 1) << "restricted by default";

	// An administrator writes them within their bounds.
	auto write = [](const char *name, const char *value) {
		const struct ctl_table *t = kernel_entry(name);
		char text[16];
		strscpy(text, value, sizeof(text));
		// The length covers the newline but not the terminator: "2\n" is passed as 2 bytes.
		size_t len = strlen(text);
		loff_t pos = 0;
		return t->proc_handler(t, 1, text, &len, &pos);
	};
	EXPECT_EQ(write("kptr_restrict", "2\n"), 0);
	EXPECT_EQ(kptr_restrict, 2);
	EXPECT_EQ(write("kptr_restrict", "3\n"), -EINVAL);
	EXPECT_EQ(write("kptr_restrict", "0\n"), 0);
	EXPECT_EQ(write("printk_delay", "10001\n"), -EINVAL);
	EXPECT_EQ(printk_delay_msec, 0);

	// Without CAP_SYS_ADMIN the address settings cannot be written.
	struct cred *weak = prepare_creds();
	cap_lower(weak->cap_effective, CAP_SYS_ADMIN);
	become(weak);
	// kptr_restrict is already 0, so for it only the return value shows the refusal;
	// dmesg_restrict is still 1 and would change if the write got through.
	for (const char *name : {"kptr_restrict", "dmesg_restrict"})
		EXPECT_EQ(write(name, "0\n"), -EPERM) << name;
	EXPECT_EQ(dmesg_restrict, 1);
}
