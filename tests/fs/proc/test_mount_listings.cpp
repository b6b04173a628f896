// A process's mount listings: "mounts", "mountinfo" and "mountstats" with
// their escapes, fields and propagation tags; what a chrooted reader sees;
// poll after a change; and the open of an exited process's listing.
#include <sstream>

#include "test_pid_env.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/namei.h>
#include <zelvo/poll.h>
#include <zelvo/slab.h>
#include <uapi/mount.h>
#include "../../../fs/mount.h"

namespace {

// The lines of text that contain needle.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle)
{
	std::vector<std::string> out;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		if (line.find(needle) != std::string::npos)
			out.push_back(line);
	return out;
}

struct mount_listings : pid_test {
	static struct mount *mount_at(const char *name)
	{
		struct vfsmount *m = ktest_mount_root_at(name);
		return m ? real_mount(m) : nullptr;
	}
	// What a process of the caller's namespace and root reads in its own listing.
	std::string read_self(const char *file)
	{
		std::string text;
		run_process("reader", [&] { text = proc_test_read(mnt, (std::string("self/") + file).c_str()); });
		return text;
	}
	static std::string info_prefix(struct mount *m)
	{
		dev_t dev = m->mnt.mnt_sb->s_dev;
		return std::to_string(m->mnt_id) + " " + std::to_string(m->mnt_parent->mnt_id) + " " +
		       std::to_string(dev >> 20) + ":" + std::to_string(dev & 0xFFFFF) + " ";
	}
};

} // namespace

TEST_F(mount_listings, records_escape_names_and_show_each_field)
{
	ASSERT_EQ(init_mkdir("/a b", 0755), 0);
	ASSERT_EQ(init_mount("dev#1", "/a b", "tmpfs", MS_NOSUID, nullptr), 0);
	ASSERT_EQ(init_mkdir("/a b/sub", 0755), 0);
	ASSERT_EQ(init_mkdir("/bs", 0755), 0);
	ASSERT_EQ(init_mount("/a b/sub", "/bs", nullptr, MS_BIND, nullptr), 0);
	struct mount *a = mount_at("/a b"), *bs = mount_at("/bs");

	auto mounts = lines_with(read_self("mounts"), "tmpfs");
	ASSERT_EQ(mounts.size(), 2u) << read_self("mounts");
	EXPECT_EQ(mounts[0], "dev\\0431 /a\\040b tmpfs rw,nosuid,relatime 0 0");
	EXPECT_EQ(mounts[1], "dev\\0431 /bs tmpfs rw,nosuid,relatime 0 0");
	auto all = read_self("mounts");
	EXPECT_EQ(all.rfind("rootfs / rootfs rw", 0), 0u) << all;

	auto info = lines_with(read_self("mountinfo"), "tmpfs");
	ASSERT_EQ(info.size(), 2u);
	EXPECT_EQ(info[0], info_prefix(a) + "/ /a\\040b rw,nosuid,relatime - tmpfs dev\\0431 rw");
	// A bind of a subdirectory: that subdirectory is its root, the device is the same.
	EXPECT_EQ(info[1], info_prefix(bs) + "/sub /bs rw,nosuid,relatime - tmpfs dev\\0431 rw");

	auto stats = lines_with(read_self("mountstats"), "tmpfs");
	ASSERT_EQ(stats.size(), 2u);
	EXPECT_EQ(stats[0], "device dev\\0431 mounted on /a\\040b with fstype tmpfs");

	// A mount without a device name.
	const char *saved = bs->mnt_devname;
	bs->mnt_devname = nullptr;
	EXPECT_EQ(lines_with(read_self("mounts"), " /bs ")[0].rfind("none /bs tmpfs", 0), 0u);
	EXPECT_NE(lines_with(read_self("mountinfo"), " /bs ")[0].find("- tmpfs none rw"),
		  std::string::npos);
	EXPECT_EQ(lines_with(read_self("mountstats"), " /bs ")[0], "no device mounted on /bs with fstype tmpfs");
	bs->mnt_devname = saved;

	EXPECT_EQ(init_umount("/bs", 0), 0);
	EXPECT_EQ(init_umount("/a b", 0), 0);
}

TEST_F(mount_listings, propagation_tags_and_a_chrooted_reader)
{
	// A shared group G1 under /r; B, outside /r, its slave and shared
	// itself (G2); C under /r a slave of B.
	ASSERT_EQ(init_mkdir("/r", 0755), 0);
	ASSERT_EQ(init_mkdir("/r/pa", 0755), 0);
	ASSERT_EQ(init_mkdir("/r/pc", 0755), 0);
	ASSERT_EQ(init_mkdir("/pb", 0755), 0);
	ASSERT_EQ(init_mount("tmpfs", "/r/pa", "tmpfs", 0, nullptr), 0);
	ASSERT_EQ(init_mkdir("/r/pa/d", 0755), 0);
	ASSERT_EQ(init_mount(nullptr, "/r/pa", nullptr, MS_SHARED, nullptr), 0);
	ASSERT_EQ(init_mount("/r/pa", "/pb", nullptr, MS_BIND, nullptr), 0);
	ASSERT_EQ(init_mount(nullptr, "/pb", nullptr, MS_SLAVE, nullptr), 0);
	ASSERT_EQ(init_mount(nullptr, "/pb", nullptr, MS_SHARED, nullptr), 0);
	ASSERT_EQ(init_mount("/pb/d", "/r/pc", nullptr, MS_BIND, nullptr), 0);
	ASSERT_EQ(init_mount(nullptr, "/r/pc", nullptr, MS_SLAVE, nullptr), 0);
	struct mount *a = mount_at("/r/pa"), *b = mount_at("/pb"), *c = mount_at("/r/pc");
	int g1 = a->mnt_group_id, g2 = b->mnt_group_id;
	ASSERT_TRUE(g1 && g2 && g1 != g2);
	ASSERT_EQ(c->mnt_master, b);
	std::string sg1 = std::to_string(g1), sg2 = std::to_string(g2);

	auto info = read_self("mountinfo");
	EXPECT_EQ(lines_with(info, " /r/pa ")[0], info_prefix(a) + "/ /r/pa rw,relatime shared:" + sg1 + " - tmpfs tmpfs rw");
	EXPECT_NE(lines_with(info, " /pb ")[0].find(" shared:" + sg2 + " master:" + sg1 + " - "), std::string::npos);
	// B is reachable: no other group to name.
	EXPECT_NE(lines_with(info, " /r/pc ")[0].find(" master:" + sg2 + " - "), std::string::npos);

	std::string chrooted, chrooted_mounts;
	run_process("chrooted", [&] {
		// The reader's root is its own.
		ASSERT_EQ(unshare_fs_struct(), 0);
		ASSERT_EQ(init_chroot("/r"), 0);
		chrooted = proc_test_read(mnt, "self/mountinfo");
		chrooted_mounts = proc_test_read(mnt, "self/mounts");
	});
	// Only what lies at or below the root, relative to it; B is out of reach,
	// so C names the group it receives from through it.
	EXPECT_TRUE(lines_with(chrooted, " /pb ").empty()) << chrooted;
	EXPECT_TRUE(lines_with(chrooted, " rootfs ").empty()) << chrooted;
	ASSERT_EQ(lines_with(chrooted, " /pc ").size(), 1u) << chrooted;
	EXPECT_EQ(lines_with(chrooted, " /pc ")[0],
		  info_prefix(c) + "/d /pc rw,relatime master:" + sg2 + " propagate_from:" + sg1 + " - tmpfs tmpfs rw");
	EXPECT_EQ(lines_with(chrooted_mounts, "tmpfs").size(), 2u) << chrooted_mounts;
	EXPECT_EQ(lines_with(chrooted_mounts, "tmpfs")[0], "tmpfs /pa tmpfs rw,relatime 0 0");

	// Unbindable is tagged.
	ASSERT_EQ(init_mount(nullptr, "/r/pc", nullptr, MS_UNBINDABLE, nullptr), 0);
	EXPECT_NE(lines_with(read_self("mountinfo"), " /r/pc ")[0].find("relatime unbindable - "),
		  std::string::npos);
	EXPECT_EQ(init_umount("/r/pc", 0), 0);
	EXPECT_EQ(init_umount("/pb", 0), 0);
	EXPECT_EQ(init_umount("/r/pa", 0), 0);
}

TEST_F(mount_listings, poll_reports_a_change_once_and_reads_resume)
{
	run_process("reader", [&] {
		struct file *f = proc_test_open(mnt, "self/mountinfo", O_RDONLY);
		ASSERT_FALSE(IS_ERR(f));
		ASSERT_NE(f->f_op->poll, nullptr);
		EXPECT_EQ(f->f_op->poll(f, nullptr), (__poll_t)0x41);
		ASSERT_EQ(init_mkdir("/pl", 0755), 0);
		ASSERT_EQ(init_mount("tmpfs", "/pl", "tmpfs", 0, nullptr), 0);
		EXPECT_EQ(f->f_op->poll(f, nullptr), (__poll_t)0x4B);
		EXPECT_EQ(f->f_op->poll(f, nullptr), (__poll_t)0x41);
		EXPECT_EQ(init_umount("/pl", 0), 0);
		EXPECT_EQ(f->f_op->poll(f, nullptr), (__poll_t)0x4B);

		// A listing longer than one buffer: the first read stops in its middle
		// and the cursor waits there while a mount comes and another goes.
		ASSERT_EQ(init_mount("tmpfs", "/pl", "tmpfs", 0, nullptr), 0);
		for (int i = 0; i < 150; i++) {
			std::string d = "/pl/d" + std::to_string(i);
			ASSERT_EQ(init_mkdir(d.c_str(), 0755), 0);
			ASSERT_EQ(init_mount("/pl", d.c_str(), nullptr, MS_BIND, nullptr), 0);
		}
		ASSERT_EQ(init_mkdir("/pl2", 0755), 0);
		struct file *m = proc_test_open(mnt, "self/mounts", O_RDONLY);
		ASSERT_FALSE(IS_ERR(m));
		char buf[8];
		loff_t pos = 0;
		std::string text;
		ssize_t n = kernel_read(m, buf, sizeof(buf), &pos);
		ASSERT_GT(n, 0);
		text.append(buf, (size_t)n);
		ASSERT_EQ(init_mount("tmpfs", "/pl2", "tmpfs", 0, nullptr), 0);
		ASSERT_EQ(init_umount("/pl/d0", 0), 0);
		while ((n = kernel_read(m, buf, sizeof(buf), &pos)) > 0)
			text.append(buf, (size_t)n);
		EXPECT_EQ(text.rfind("rootfs / rootfs rw", 0), 0u);
		EXPECT_EQ(lines_with(text, " /pl2 ").size(), 1u);
		// Each mount once; the one that left may have been shown before it did.
		EXPECT_LE(lines_with(text, " /pl/d0 ").size(), 1u);
		for (int i = 1; i < 150; i++)
			ASSERT_EQ(lines_with(text, " /pl/d" + std::to_string(i) + " ").size(), 1u) << i;
		EXPECT_EQ(kernel_read(m, buf, sizeof(buf), &pos), 0) << "the end stays the end";
		proc_test_close(m);
		proc_test_close(f);
		EXPECT_EQ(init_umount("/pl2", 0), 0);
		EXPECT_EQ(init_umount("/pl", MNT_DETACH), 0);
	});
}

TEST_F(mount_listings, an_exited_process_has_no_listing)
{
	std::string result;
	run_process("parent", [&] {
		keep_zombies();
		struct task_struct *child = spawn_process([] {});
		pid_t pid = child->pid;
		while (!child->exit_state)
			ktest_yield();
		result = proc_test_read(mnt, (std::to_string(pid) + "/mounts").c_str());
		EXPECT_EQ(task_wait4(pid, nullptr, 0, nullptr), pid);
	});
	EXPECT_EQ(result, "ERR " + std::to_string(-EINVAL));
}
