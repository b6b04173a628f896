// Pins: killed once when their mount goes or their super block turns
// read-only, and a second killer waits for the first to finish.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/fs_pin.h>
#include <zelvo/fs_context.h>
#include <zelvo/mount.h>
#include <zelvo/rwsem.h>
#include <zelvo/err.h>
#include "../../fs/mount.h"

namespace {

// Exercises pin killing through a callback that counts its runs in the enclosing test_pin and
// finishes the kill with pin_remove. One test hangs pins on a real mount and ends them by a
// read-only remount and by the unmount; the other sends two tasks at one held pin and steps them
// with ktest_run_tasks. The pins are locals of the test bodies, so each must be killed and removed
// before its test returns.
struct test_pin {
	struct fs_pin pin;
	int kills = 0;
	// When set, the kill sleeps until released.
	bool hold = false, released = false;
};

void test_pin_kill(struct fs_pin *p)
{
	auto *t = container_of(p, struct test_pin, pin);
	t->kills++;
	while (t->hold && !READ_ONCE(t->released)) {
		set_current_state(TASK_INTERRUPTIBLE);
		// The flag is read again after the state change: a release and wake-up landing between the
		// loop's test and set_current_state would otherwise be lost, and schedule would sleep with
		// no wake-up to come.
		if (READ_ONCE(t->released))
			break;
		schedule();
	}
	// The break above leaves the task marked interruptible although it never slept, so the running
	// state is restored before pin_remove.
	__set_current_state(TASK_RUNNING);
	pin_remove(p);
}

struct pins : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override { ktest_fs_reset(); }
	void TearDown() override { ktest_vfs_settle(); }
};

struct pin_killers : ktest_task_fixture {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
};

} // namespace

TEST_F(pins, the_last_mount_reference_and_a_remount_read_only_kill_them)
{
	struct vfsmount *m = kern_mount(&ktest_fs_type);
	ASSERT_FALSE(IS_ERR(m));
	struct super_block *sb = m->mnt_sb;
	test_pin a, b;
	init_fs_pin(&a.pin, test_pin_kill);
	init_fs_pin(&b.pin, test_pin_kill);
	pin_insert(&a.pin, m);
	pin_insert(&b.pin, m);

	// Read-only: every pin of the super block goes, and only once.
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, SB_RDONLY, SB_RDONLY);
	ASSERT_FALSE(IS_ERR(fc));
	down_write(&sb->s_umount);
	EXPECT_EQ(reconfigure_super(fc), 0);
	up_write(&sb->s_umount);
	put_fs_context(fc);
	EXPECT_EQ(a.kills, 1);
	EXPECT_EQ(b.kills, 1);
	EXPECT_TRUE(hlist_empty(&sb->s_pins));
	EXPECT_TRUE(hlist_empty(&real_mount(m)->mnt_pins));
	pin_kill(&a.pin);
	EXPECT_EQ(a.kills, 1) << "a finished pin is not killed again";
	pin_kill(nullptr);

	test_pin c;
	init_fs_pin(&c.pin, test_pin_kill);
	pin_insert(&c.pin, m);
	kern_unmount(m);
	ktest_vfs_settle();
	EXPECT_EQ(c.kills, 1) << "the mount's end kills what hangs on it";
}

TEST_F(pin_killers, a_second_killer_waits_for_the_first)
{
	test_pin p;
	p.hold = true;
	init_fs_pin(&p.pin, test_pin_kill);
	std::vector<char> trace;
	struct task_struct *first = ktest_task_create("first", [&] {
		pin_kill(&p.pin);
		trace.push_back('1');
	});
	struct task_struct *second = ktest_task_create("second", [&] {
		pin_kill(&p.pin);
		trace.push_back('2');
	});
	ktest_run_tasks();
	EXPECT_EQ(p.kills, 1);
	// done is -1 while the callback is still running and positive once pin_remove has been
	// reached.
	EXPECT_EQ(p.pin.done, -1);
	EXPECT_TRUE(trace.empty()) << "the second killer sleeps while the first is busy";
	WRITE_ONCE(p.released, true);
	wake_up_process(first);
	ktest_run_tasks();
	EXPECT_EQ(p.kills, 1);
	EXPECT_GT(p.pin.done, 0);
	EXPECT_EQ(trace, (std::vector<char>{'1', '2'}));
	ktest_task_put(first);
	ktest_task_put(second);
}
