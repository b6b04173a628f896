// Root mounting: the root switches, naming the root device, the choice of
// the initial root's type, mount attempts and their failure reports.
#include <list>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "sim/fake_bdev.h"
#include <zelvo/init.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/kdev_t.h>
#include <zelvo/blkdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/mount.h>


namespace {

// Feeds boot options, root names and mount requests to the kernel's root-mounting code and checks
// the globals, log lines, panic texts and mounts that result. The tests set the root globals
// directly or through the command-line parser, then call one step of the mounting. The fixture
// puts those globals back to fixed values before each test and restores the task's root and
// working directory afterwards. Panics are caught and their message compared, so one test can go
// through several failing boots.
char *cmdline(const std::string &s)
{
	// Each line stays allocated until the process ends, since the parser may keep pointers into
	// it. A list never moves its elements, so earlier lines stay valid as more are added.
	static std::list<std::vector<char>> kept;
	kept.emplace_back(s.begin(), s.end());
	kept.back().push_back(0);
	return kept.back().data();
}

struct do_mounts : ::testing::Test {
	struct path saved_root{}, saved_pwd{};
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		init_mkdir("/root", 0700);
		init_mkdir("/dev", 0755);
	}
	void SetUp() override
	{
		ktest_fs_reset();
		root_device_text[0] = 0;
		root_fs_list = nullptr;
		root_mount_options = nullptr;
		// Read-only is the starting state, which is why later tests expect "readonly" in the mount
		// message unless they change the flags.
		root_mount_flags = MS_RDONLY | MS_SILENT;
		root_wait_ms = 0;
		root_dev_number = 0;
		// These calls take references, which TearDown drops only after it has made the saved paths
		// current again.
		get_fs_root(current->fs, &saved_root);
		get_fs_pwd(current->fs, &saved_pwd);
	}
	void TearDown() override
	{
		set_fs_root(current->fs, &saved_root);
		set_fs_pwd(current->fs, &saved_pwd);
		path_put(&saved_root);
		path_put(&saved_pwd);
		ktest_vfs_settle();
	}
};

} // namespace

TEST_F(do_mounts, rootwait_takes_seconds_and_refuses_what_overflows)
{
	// The value is in seconds and is kept as milliseconds in an int. 2147483 s gives 2147483000,
	// just below the limit of 2147483647, while 3000000 s would need 3000000000 and is refused.
	// Hexadecimal is read too: 0x10 is 16 s. A refused value leaves -1, the same as "rootwait"
	// with no value.
	struct {
		const char *line;
		int want_ms;
		const char *warning;
	} cases[] = {
		{"rootwait=10", 10000, nullptr},
		{"rootwait=0x10", 16000, nullptr},
		{"rootwait=2147483", 2147483000, nullptr},
		{"rootwait=3000000", -1, "ignoring excessive rootwait value"},
		{"rootwait=-5", -1, "ignoring invalid rootwait value"},
		{"rootwait=ten", -1, "ignoring invalid rootwait value"},
		{"rootwait", -1, nullptr},
	};
	for (auto &c : cases) {
		// Starting from 0 makes sure that an expected -1 was set by this parse and not left by the
		// case before.
		root_wait_ms = 0;
		KlogCapture log;
		parse_kernel_command_line(cmdline(c.line));
		EXPECT_EQ(root_wait_ms, c.want_ms) << c.line;
		if (c.warning)
			EXPECT_TRUE(log.contains(c.warning)) << c.line << log.joined();
	}
	// The root text is bounded: 63 characters and its end.
	parse_kernel_command_line(cmdline("root=" + std::string(80, 'r')));
	EXPECT_EQ(strlen(root_device_text), 63u);
}

TEST_F(do_mounts, root_texts_name_devices_or_special_roots)
{
	// A pair "31:2" is decimal major and minor, and anything after a second colon is ignored.
	// Without a colon the text is hexadecimal with the minor in the low byte, so "1f02" is 0x1f =
	// 31 and 2. "/dev/nfs" must match as a whole: "/dev/nfsroot" is looked up as a disk and gives
	// 0.
	struct {
		const char *text;
		u32 want;
	} cases[] = {
		{"ubi0:x", ROOT_DEV_GENERIC},
		{"mtd:rootfs", ROOT_DEV_GENERIC},
		{"fit0", ROOT_DEV_GENERIC},
		{"/dev/nfs", ROOT_DEV_NFS},
		{"/dev/cifs", ROOT_DEV_CIFS},
		{"/dev/ram", ROOT_DEV_RAM0},
		{"31:2", MKDEV(31, 2)},
		{"1:2:3", MKDEV(1, 2)},
		{"1f02", MKDEV(31, 2)},
		{"/dev/sda1", 0}, // no disks are registered
		{"PARTUUID=00112233-01", 0},
		{"/dev/nfsroot", 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(root_device_parse(c.text), c.want) << c.text;
	// Major 1, minor 0, with the major above 20 bits of minor: 1 << 20.
	EXPECT_EQ(ROOT_DEV_RAM0, 0x100000u);

	// A text that can never name a device turns waiting off.
	root_wait_ms = -1;
	KlogCapture log;
	EXPECT_EQ(root_device_parse("1:2x"), 0u);
	EXPECT_TRUE(log.contains("Disabling rootwait; root= is invalid.")) << log.joined();
	EXPECT_EQ(root_wait_ms, 0);
	// One that might name a device later keeps it.
	root_wait_ms = -1;
	EXPECT_EQ(root_device_parse("/dev/mmcblk0p2"), 0u);
	EXPECT_EQ(root_wait_ms, -1);

	// A registered disk is found by its name under "/dev/" (a bare name is no number), and listed.
	fake_bdev disk("sdz", 16);
	// 2048 sectors of 512 bytes are the 1024 KiB blocks in the listing below, where "0810" is
	// major 8 and minor 0x10 = 16 in hexadecimal.
	disk.bdev.nr_sectors = 2048;
	EXPECT_EQ(root_device_parse("/dev/sdz"), MKDEV(8, 16));
	EXPECT_EQ(root_device_parse("sdz"), 0u);
	KlogCapture parts;
	print_all_partitions();
	EXPECT_TRUE(parts.contains("0810            1024 sdz  (driver?)")) << parts.joined();
}

TEST_F(do_mounts, the_initial_root_is_tmpfs_unless_something_else_is_asked)
{
	// With neither a root device nor a type list the answer is tmpfs. Once either is given, only a
	// list that names tmpfs gives it, as the last case does with a device set as well.
	struct {
		const char *root;
		const char *types;
		bool tmpfs;
	} cases[] = {
		{"", nullptr, true},
		{"/dev/mtdblock2", nullptr, false},
		{"", "squashfs", false},
		{"/dev/x", "ramfs,tmpfs", true},
	};
	bool saved = rootfs_is_tmpfs;
	for (auto &c : cases) {
		// Cleared for each case so that a true can only come from this call; the value from boot
		// is put back after the loop.
		rootfs_is_tmpfs = false;
		strscpy(root_device_text, c.root, sizeof(root_device_text));
		root_fs_list = c.types;
		rootfs_type_choice();
		EXPECT_EQ(rootfs_is_tmpfs, c.tmpfs) << c.root << " " << (c.types ? c.types : "-");
	}
	rootfs_is_tmpfs = saved;
}

TEST_F(do_mounts, mount_data_is_a_page_cut_to_4095_characters)
{
	std::string data(5000, 'o');
	// 5000 characters go in; one page of 4096 bytes holds 4095 of them and the terminating NUL.
	ASSERT_EQ(root_mount_one("none", "ktestoldfs", MS_SILENT, data.c_str()), 0);
	EXPECT_EQ(strlen(ktest_fs.legacy_data), 4095u);
	// The bits above the 20-bit minor are the major: 0 means that the mounted root has no block
	// device behind it.
	EXPECT_EQ(root_dev_number >> 20, 0u);
	// Takes the mount off /root so that the next attempt starts from the bare directory.
	ASSERT_EQ(init_umount("/root", MNT_DETACH), 0);

	KlogCapture log;
	ASSERT_EQ(root_mount_one("none", "ktestoldfs", MS_SILENT | MS_RDONLY, "a=1"), 0);
	EXPECT_STREQ(ktest_fs.legacy_data, "a=1");
	// The text stops at "0:" because the minor of such a device is handed out at mount time and
	// can differ between runs.
	EXPECT_TRUE(log.contains("VFS: Mounted root (ktestoldfs filesystem) readonly on device 0:")) << log.joined();
	ASSERT_EQ(init_umount("/root", MNT_DETACH), 0);
	EXPECT_EQ(root_mount_one("none", "nosuchfs", 0, nullptr), -ENODEV);
}

TEST_F(do_mounts, when_every_type_refuses_the_report_lists_them_and_panics)
{
	// No block file-system type is registered here: nothing can be tried.
	std::string msg;
	KlogCapture log;
	// The root number is still 0 from SetUp, hence the (0,0) in the panic text.
	EXPECT_TRUE(ktest_catch_panic([] { root_mount_main(root_device_text); }, &msg));
	EXPECT_EQ(msg, "VFS: Unable to mount root fs on unknown-block(0,0)");
	EXPECT_TRUE(log.contains("No filesystem could mount root, tried: ")) << log.joined();
	EXPECT_TRUE(log.contains("List of all partitions:"));

	// Named types that refuse (-EINVAL) are each tried, writable then read-only.
	root_fs_list = "ktestfs,,ktestfs";
	// Leaving out MS_RDONLY makes the first attempt writable; with the flag set there would be no
	// second, read-only round to count.
	root_mount_flags = MS_SILENT;
	ktest_fs.fill_error = -EINVAL;
	strscpy(root_device_text, "/dev/mtdblock9", sizeof(root_device_text));
	root_dev_number = MKDEV(31, 9);
	KlogCapture log2;
	EXPECT_TRUE(ktest_catch_panic([] { root_mount_main(root_device_text); }, &msg));
	EXPECT_EQ(msg, "VFS: Unable to mount root fs on unknown-block(31,9)");
	EXPECT_TRUE(log2.contains("No filesystem could mount root, tried:  ktestfs  ktestfs")) << log2.joined();
	// The empty item between the commas is skipped, so two names tried in two rounds make four
	// calls.
	EXPECT_EQ(ktest_fs.fill_super, 4);

	// Another error is the device's fault: the other report.
	ktest_fs_reset();
	// The reset clears the fake file system's state, but the root text, number and type list set
	// above still apply. -EIO is the -5 in the report.
	ktest_fs.fill_error = -EIO;
	KlogCapture log3;
	EXPECT_TRUE(ktest_catch_panic([] { root_mount_main(root_device_text); }, &msg));
	EXPECT_EQ(msg, "VFS: Unable to mount root fs on unknown-block(31,9)");
	EXPECT_TRUE(log3.contains("VFS: Cannot open root device \"/dev/mtdblock9\" or unknown-block(31,9): error -5"))
		<< log3.joined();
	EXPECT_TRUE(log3.contains("Please append a correct \"root=\" boot option; here are the available partitions:"));
	EXPECT_TRUE(log3.contains("Can't find any bdev filesystem to be used for mount!"));
	// The node for the device was made on the way.
	struct vfs_kstat st;
	ASSERT_EQ(init_stat("/dev/root", &st, 0), 0);
	EXPECT_EQ(st.mode, S_IFBLK | 0600);
	EXPECT_EQ(st.rdev, MKDEV(31, 9));
}

TEST_F(do_mounts, network_roots_mount_nothing_and_a_nodev_type_becomes_the_root)
{
	root_dev_number = ROOT_DEV_NFS;
	KlogCapture log;
	root_mount_main("/dev/nfs");
	// An empty log, with no panic, shows that this root number takes a path that neither mounts
	// nor complains.
	EXPECT_EQ(log.texts().size(), 0u) << log.joined();

	// "rootfstype=" with a type that needs no device: mounted on /root,
	// then moved onto / and made the root.
	struct path before;
	get_fs_root(current->fs, &before);
	strscpy(root_device_text, "none", sizeof(root_device_text));
	// The unknown first type must not end the search; the second one gets mounted.
	root_fs_list = "nosuchfs,ktestfs";
	root_namespace_prepare();
	EXPECT_TRUE(log.contains("VFS: Mounted root (ktestfs filesystem) readonly on device 0:")) << log.joined();
	struct path now;
	get_fs_root(current->fs, &now);
	// The reference held in before keeps the old mount alive, so a new one cannot reuse its
	// address and compare equal.
	EXPECT_NE(now.mnt, before.mnt);
	EXPECT_STREQ(now.mnt->mnt_sb->s_type->name, "ktestfs");
	// The task's root must be the very top of the new mount, not a directory inside it.
	EXPECT_EQ(now.dentry, now.mnt->mnt_root);
	path_put(&now);
	path_put(&before);
}
