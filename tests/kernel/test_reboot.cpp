// Restart, halt and power-off: the "reboot=" switch, the mode attribute,
// sys-off handlers and their chains, the reboot system call's checks, and
// the transitions themselves (each ends the program, so they run as death
// tests and the host machine layer names the final step on stderr).
#include "cred_env.h"
#include <zelvo/reboot.h>
#include <zelvo/notifier.h>
#include <zelvo/umh.h>
#include <zelvo/sysrq.h>
#include <uapi/reboot.h>

namespace {

// Restores the global reboot modes and clears the board hook after each test, so one test's
// settings do not leak into the next.
class reboot : public CredTest {
protected:
	void SetUp() override
	{
		CredTest::SetUp();
		saved_mode_ = reboot_mode;
		saved_panic_mode_ = panic_reboot_mode;
	}
	void TearDown() override
	{
		reboot_mode = saved_mode_;
		panic_reboot_mode = saved_panic_mode_;
		pm_power_off = nullptr;
		CredTest::TearDown();
	}
	// Takes the command first and defaults both guards to accepted values, so a test spells out
	// just the argument it varies. reboot_call itself wants the guards first.
	static long call(unsigned int cmd, unsigned int m1 = REBOOT_GUARD_1, unsigned int m2 = REBOOT_GUARD_2C,
			 void __user *arg = nullptr)
	{
		return reboot_call(m1, m2, cmd, arg);
	}
	enum reboot_mode saved_mode_ = REBOOT_COLD, saved_panic_mode_ = REBOOT_UNDEFINED;
};

std::vector<std::string> calls;

// Logs "data:mode:command", with "-" for a null command. Returning NOTIFY_DONE lets the chain go
// on to the next handler.
int record(struct sys_off_data *d)
{
	calls.push_back(std::string((const char *)d->cb_data) + ":" + std::to_string(d->mode) + ":" +
			(d->cmd ? d->cmd : "-"));
	return NOTIFY_DONE;
}

void legacy_off() { calls.push_back("pm_power_off"); }

} // namespace

TEST_F(reboot, the_switch_sets_the_restart_and_panic_modes)
{
	// Options are separated by commas, and a "panic_" prefix sends a mode to the panic setting:
	// "panic_warm,cold" gives warm for a panic and cold otherwise. The row of other words leaves
	// both modes at their reset values.
	struct {
		const char *text;
		enum reboot_mode mode, panic;
	} cases[] = {
		{"panic_warm,cold", REBOOT_COLD, REBOOT_WARM},
		{"w", REBOOT_WARM, REBOOT_UNDEFINED},
		{"hard", REBOOT_HARD, REBOOT_UNDEFINED},
		{"s", REBOOT_SOFT, REBOOT_UNDEFINED},
		{"smp", REBOOT_SOFT, REBOOT_UNDEFINED},
		{"gpio,panic_s", REBOOT_GPIO, REBOOT_SOFT},
		{"bios,acpi,kbd,triple,efi,pci,force,x", REBOOT_COLD, REBOOT_UNDEFINED},
	};
	for (auto &c : cases) {
		// Both modes are reset for each row, because an option that names no mode leaves the old
		// value standing.
		reboot_mode = REBOOT_COLD;
		panic_reboot_mode = REBOOT_UNDEFINED;
		std::string s = c.text;
		EXPECT_EQ(reboot_switch_setup(s.data()), 1);
		EXPECT_EQ(reboot_mode, c.mode) << c.text;
		EXPECT_EQ(panic_reboot_mode, c.panic) << c.text;
	}
	KlogCapture log;
	// Starting from warm makes a misreading visible: "s2" taken as "s" would change the mode to
	// soft.
	reboot_mode = REBOOT_WARM;
	std::string s = "s2";
	reboot_switch_setup(s.data());
	EXPECT_EQ(reboot_mode, REBOOT_WARM) << "a processor number is not a mode";
	EXPECT_TRUE(log.contains("reboot: Ignoring the CPU number in reboot= option. CPU 2 exceeds possible cpu number 1"));
}

TEST_F(reboot, the_mode_attribute)
{
	char buf[32];
	reboot_mode = REBOOT_SOFT;
	// The result is the text's length with its newline and without the terminator: "soft\n" is 5.
	EXPECT_EQ(reboot_mode_show(buf), 5);
	EXPECT_STREQ(buf, "soft\n");
	EXPECT_EQ(reboot_mode_store("warmer", 6), 6) << "four characters decide";
	EXPECT_EQ(reboot_mode, REBOOT_WARM);
	// Too short to match a mode name, unlike "warmer", whose first four characters match "warm".
	EXPECT_EQ(reboot_mode_store("wa", 2), -EINVAL);
	EXPECT_EQ(reboot_mode_store("none\n", 5), -EINVAL);
	reboot_mode = REBOOT_UNDEFINED;
	reboot_mode_show(buf);
	EXPECT_STREQ(buf, "undefined\n");
	// Done last, since stores by this user are refused from here on.
	become(user_cred(1000, 1000));
	EXPECT_EQ(reboot_mode_store("cold", 4), -EPERM);
}

TEST_F(reboot, sys_off_handlers_and_their_priorities)
{
	calls.clear();
	struct sys_off_handler *a = register_sys_off_handler(SYS_OFF_MODE_RESTART, 128, record, (void *)"a");
	ASSERT_FALSE(IS_ERR(a));
	// Priority 128 holds one handler per mode, so a second registration is refused, while priority
	// 0 below takes two.
	EXPECT_EQ(PTR_ERR(register_sys_off_handler(SYS_OFF_MODE_RESTART, 128, record, (void *)"b")), -EBUSY);
	struct sys_off_handler *z1 = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, record, (void *)"z1");
	struct sys_off_handler *z2 = register_sys_off_handler(SYS_OFF_MODE_RESTART, 0, record, (void *)"z2");
	ASSERT_FALSE(IS_ERR(z1));
	ASSERT_FALSE(IS_ERR(z2)) << "the default priority is shared";
	EXPECT_EQ(PTR_ERR(register_sys_off_handler((enum sys_off_mode)7, 5, record, nullptr)), -EINVAL);

	// Warm is the mode printed as 1 in the expected "a:1:fw".
	reboot_mode = REBOOT_WARM;
	char cmd[] = "fw";
	do_restart_handlers(cmd);
	// All three handlers must run, but just the first one's place is checked; the order of the two
	// equal priorities is left open.
	ASSERT_EQ(calls.size(), 3u);
	EXPECT_EQ(calls[0], "a:1:fw") << "highest priority first, with the mode";
	unregister_sys_off_handler(a);
	unregister_sys_off_handler(z1);
	unregister_sys_off_handler(z2);
	// Null and error pointers must be tolerated, so a caller may pass back whatever registration
	// returned.
	unregister_sys_off_handler(nullptr);
	unregister_sys_off_handler((struct sys_off_handler *)ERR_PTR(-ENOMEM));

	// The platform record is single; the board's old hook joins the chain for one call.
	EXPECT_FALSE(kernel_can_power_off());
	ASSERT_EQ(register_platform_power_off(legacy_off), 0);
	EXPECT_EQ(register_platform_power_off(legacy_off), -EBUSY);
	EXPECT_TRUE(kernel_can_power_off());
	calls.clear();
	do_power_off_handlers();
	EXPECT_EQ(calls, std::vector<std::string>{"pm_power_off"});
	unregister_platform_power_off(legacy_off);
	EXPECT_FALSE(kernel_can_power_off());
	// Nothing is registered here: setting the pointer alone must make power-off possible.
	pm_power_off = legacy_off;
	EXPECT_TRUE(kernel_can_power_off());
	calls.clear();
	do_power_off_handlers();
	EXPECT_EQ(calls, std::vector<std::string>{"pm_power_off"});
	// With the pointer gone, a true answer below could come only from a handler left behind on the
	// chain.
	pm_power_off = nullptr;
	EXPECT_FALSE(kernel_can_power_off()) << "the temporary handler is gone again";
}

TEST_F(reboot, the_system_call_checks_guards_commands_and_the_capability)
{
	EXPECT_EQ(call(REBOOT_CMD_CAD_ON, 0x12345678), -EINVAL);
	// The first guard's value is not accepted as the second one; the calls below go through with
	// 2A and 2D.
	EXPECT_EQ(call(REBOOT_CMD_CAD_ON, REBOOT_GUARD_1, REBOOT_GUARD_1), -EINVAL);
	EXPECT_EQ(call(0x11111111), -EINVAL);
	EXPECT_EQ(call(REBOOT_CMD_CAD_OFF, REBOOT_GUARD_1, REBOOT_GUARD_2A), 0);
	EXPECT_EQ(C_A_D, 0);
	EXPECT_EQ(call(REBOOT_CMD_CAD_ON, REBOOT_GUARD_1, REBOOT_GUARD_2D), 0);
	EXPECT_EQ(C_A_D, 1);
	// The command string lies 16 bytes past the user range, so copying it fails and the call
	// returns before any restart begins.
	EXPECT_EQ(call(REBOOT_CMD_RESTART2, REBOOT_GUARD_1, REBOOT_GUARD_2B, (void __user *)(TASK_SIZE + 16)),
		  -EFAULT);
	become(user_cred(1000, 1000));
	EXPECT_EQ(call(REBOOT_CMD_CAD_OFF), -EPERM);
	// The refused call must leave the setting as the privileged one made it.
	EXPECT_EQ(C_A_D, 1);
}

TEST_F(reboot, transitions_run_their_chains_and_end_in_the_machine_step)
{
	// Each EXPECT_EXIT body runs in a child process, so handlers registered in one do not exist
	// for the parent or for the next check.
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// Without power-off handlers a power-off request halts.
	EXPECT_EXIT(call(REBOOT_CMD_POWER_OFF), testing::ExitedWithCode(0), "machine_halt");
	// With a power-off handler registered, the same command now reaches the power-off step instead
	// of halting.
	EXPECT_EXIT(
		{
			calls.clear();
			register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, 0, record, (void *)"off");
			register_sys_off_handler(SYS_OFF_MODE_POWER_OFF_PREPARE, 0, record, (void *)"prep");
			call(REBOOT_CMD_POWER_OFF);
		},
		testing::ExitedWithCode(0), "machine_power_off");
	// The notifier writes to stderr, where the pattern looks for it: its line, with event 1 and
	// the command, must come before the machine step.
	EXPECT_EXIT(
		{
			static struct notifier_block nb = {};
			nb.notifier_call = [](struct notifier_block *, unsigned long ev, void *data) {
				fprintf(stderr, "notifier %lu %s\n", ev, data ? (const char *)data : "-");
				return NOTIFY_DONE;
			};
			register_reboot_notifier(&nb);
			char cmd[] = "recovery";
			kernel_restart(cmd);
		},
		testing::ExitedWithCode(0), "notifier 1 recovery(.|\n)*machine_restart\\(recovery\\)");
	EXPECT_EXIT(
		{
			// Helpers are off at the start of a transition; the forced power-off goes on.
			hw_protection_shutdown("too hot", 0);
			hw_protection_shutdown("still hot", 0);
			ktest_run_work();
		},
		testing::ExitedWithCode(0), "machine_power_off");
}

TEST_F(reboot, sysrq_o_queues_the_power_off)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	// The key leaves the power-off to a work item, so the child has to run pending work to reach
	// the machine step.
	EXPECT_EXIT(
		{
			sysrq_poweroff_register();
			handle_sysrq('o');
			ktest_run_work();
		},
		testing::ExitedWithCode(0), "machine_power_off");
}
