// Overlay name changes with the upper and work directories on JFFS2 (on a
// NOR flash model), which keeps whiteouts and the overlay's private
// attributes: a removed lower name stays removed across remounts of the
// flash, a new file replaces its whiteout, renames exchange with whiteouts,
// and an opaque directory keeps hiding what is below it.
#include "../jffs2/vfs_env.h"
#include "ovl_test.h"

#include <algorithm>

#include <zelvo/file.h>
#include <zelvo/stat.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

using jffs2_media::read_file;
using jffs2_vfs_env::two_parts;

struct ovl_jffs2_test : ovl_test {
	static void SetUpTestSuite()
	{
		jffs2_vfs_env::vfs_suite::SetUpTestSuite();
		ovl_test::SetUpTestSuite();
	}
	two_parts *flash = nullptr;
	void SetUp() override
	{
		ovl_test::SetUp();
		flash = new two_parts(flash_mtd::NOR, 1u << 20, read_file(JFFS2_VFS_IMAGE));
		ASSERT_EQ(mount_jffs2(), 0);
		ASSERT_EQ(init_mkdir(p("j/u").c_str(), 0755), 0);
		ASSERT_EQ(init_mkdir(p("j/w").c_str(), 0755), 0);
	}
	void TearDown() override
	{
		ovl_test::TearDown();
		delete flash;
	}
	int mount_jffs2() { return fs_mount_source("mtd:jffs2a", "jffs2", p("j")); }
	int fs_mount_source(const char *source, const char *type, const std::string &dir)
	{
		init_mkdir(dir.c_str(), 0755);
		int err = init_mount(source, dir.c_str(), type, 0, nullptr);
		if (!err)
			mounts.push_back(dir);
		return err;
	}
	std::string opts() const { return "lowerdir=" + p("a") + ",upperdir=" + p("j/u") + ",workdir=" + p("j/w"); }
	// Unmounts the overlay and the flash, then mounts both again.
	void remount_all()
	{
		// Closed files go first, as on a return to user space.
		ktest_vfs_settle();
		KlogCapture log;
		umount_last();
		umount_last();
		// Every inode the overlay made on the flash was let go.
		EXPECT_FALSE(log.contains("VFS: Busy inodes")) << log.joined();
		ASSERT_EQ(mount_jffs2(), 0);
		ASSERT_EQ(ovl_mount(opts()), 0);
	}
	static struct filename *k(const std::string &s) { return getname_kernel(s.c_str()); }
	static void put(const std::string &name, const std::string &data)
	{
		struct file *f = filp_open(name.c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR(f)) << name << " " << PTR_ERR(f);
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
		fput(f);
	}
	static int lstat(const std::string &name, struct vfs_kstat *st)
	{
		return init_stat(name.c_str(), st, AT_SYMLINK_NOFOLLOW);
	}
	static bool is_whiteout(const std::string &name)
	{
		struct vfs_kstat st = {};
		return !lstat(name, &st) && st.mode == S_IFCHR && st.rdev == WHITEOUT_DEV;
	}
	static bool exists(const std::string &name)
	{
		struct vfs_kstat st;
		return !lstat(name, &st);
	}
	// Entries of the work directory that are not whiteouts.
	std::vector<std::string> work_leftovers()
	{
		std::vector<std::string> left;
		struct file *f = filp_open(p("j/w/work").c_str(), O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(f))
			return {"<" + std::to_string(PTR_ERR(f)) + ">"};
		struct collect {
			struct dir_context ctx;
			std::vector<std::string> *out;
		} c = {};
		c.out = &left;
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int) {
			std::string n(name, (size_t)len);
			if (n != "." && n != "..")
				container_of(ctx, struct collect, ctx)->out->push_back(n);
			return true;
		};
		EXPECT_EQ(iterate_dir(f, &c.ctx), 0);
		fput(f);
		std::vector<std::string> real;
		for (auto &n : left)
			if (!is_whiteout(p("j/w/work/" + n)))
				real.push_back(n);
		return real;
	}
};

TEST_F(ovl_jffs2_test, removed_lower_names_stay_removed_across_remounts)
{
	put(p("a/f"), "lower");
	put(p("a/g"), "gee");
	put(p("a/h"), "aitch");
	{
		KlogCapture log;
		ASSERT_EQ(ovl_mount(opts()), 0);
		EXPECT_FALSE(log.contains("overlayfs: failed to set xattr on upper")) << log.joined();
	}
	ASSERT_EQ(do_unlinkat(AT_FDCWD, k(p("m/f"))), 0);
	ASSERT_EQ(do_unlinkat(AT_FDCWD, k(p("m/h"))), 0);
	// g's name exists below: the rename exchanges it with the whiteout at h.
	ASSERT_EQ(rename_by_name(AT_FDCWD, k(p("m/g")), AT_FDCWD, k(p("m/h")), 0), 0);
	put(p("m/new"), "fresh");

	remount_all();
	EXPECT_TRUE(is_whiteout(p("j/u/f")));
	EXPECT_TRUE(is_whiteout(p("j/u/g")));
	EXPECT_FALSE(exists(p("m/f")));
	EXPECT_FALSE(exists(p("m/g")));
	struct vfs_kstat st;
	ASSERT_EQ(lstat(p("m/h"), &st), 0);
	EXPECT_EQ(st.size, 3) << "h is g's data now";
	ASSERT_EQ(lstat(p("m/new"), &st), 0);
	EXPECT_EQ(st.size, 5);
	EXPECT_EQ(work_leftovers(), std::vector<std::string>{});
	// Buffered reads go through to the flash file, which has no direct I/O.
	{
		struct file *f = filp_open(p("m/new").c_str(), O_RDONLY, 0);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		char buf[8] = {};
		loff_t pos = 0;
		EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 5);
		EXPECT_EQ(std::string(buf, 5), "fresh");
		fput(f);
	}

	// A new file replaces the whiteout, and stays after another remount.
	put(p("m/f"), "again");
	remount_all();
	ASSERT_EQ(lstat(p("j/u/f"), &st), 0);
	EXPECT_TRUE(S_ISREG(st.mode));
	EXPECT_EQ(st.size, 5);
	ASSERT_EQ(lstat(p("a/f"), &st), 0);
	EXPECT_EQ(st.size, 5) << "\"lower\" is untouched";
}

// The flash takes names of at most 254 bytes, the lower layer 255: a name
// too long for the upper layer is simply not there, and the lower one shows.
TEST_F(ovl_jffs2_test, a_name_too_long_for_the_upper_layer_is_found_below)
{
	const std::string name(255, 'n');
	put(p("a/" + name), "long");
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct vfs_kstat st;
	ASSERT_EQ(lstat(p("m/" + name), &st), 0);
	EXPECT_EQ(st.size, 4);
}

TEST_F(ovl_jffs2_test, opaque_directories_keep_hiding_the_lower_layer_across_remounts)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	put(p("a/d/x"), "x");
	ASSERT_EQ(init_mkdir(p("a/e").c_str(), 0755), 0);
	put(p("a/e/y"), "y");
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(do_unlinkat(AT_FDCWD, k(p("m/d/x"))), 0);
	EXPECT_EQ(rmdir_by_name(AT_FDCWD, k(p("m/d"))), 0);
	EXPECT_FALSE(exists(p("m/d")));
	ASSERT_EQ(do_unlinkat(AT_FDCWD, k(p("m/e/y"))), 0);
	ASSERT_EQ(rmdir_by_name(AT_FDCWD, k(p("m/e"))), 0);
	EXPECT_TRUE(is_whiteout(p("j/u/e")));
	// A directory made over that whiteout is opaque: the lower y stays hidden.
	ASSERT_EQ(mkdir_by_name(AT_FDCWD, k(p("m/e")), 0755), 0);
	EXPECT_FALSE(exists(p("m/e/y")));

	remount_all();
	EXPECT_FALSE(exists(p("m/d")));
	EXPECT_TRUE(exists(p("m/e")));
	EXPECT_FALSE(exists(p("m/e/y")));
	EXPECT_EQ(work_leftovers(), std::vector<std::string>{});
	EXPECT_TRUE(exists(p("a/d/x")));
	EXPECT_TRUE(exists(p("a/e/y")));
}

} // namespace
