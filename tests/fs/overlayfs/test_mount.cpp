// Mounting overlays on tmpfs layers: what a mount leaves and shows, the
// layer checks and their messages, busy upper directories, the fall-backs
// of an upper file system without features, volatile mounts, statfs and
// the stored uuid, and that a failed mount leaves nothing behind.
#include "ovl_test.h"

#include <zelvo/errseq.h>
#include <zelvo/fault_inject.h>
#include <zelvo/file.h>
#include <uapi/fcntl.h>
#include <zelvo/statfs.h>

namespace {

using ovl_mount_test = ovl_test;

// The usual layers: a below, u as upper and w as work directory. Tests append further options with
// a leading comma, and compare the string with the mount's shown options, so the order of the
// three parts matters.
std::string std_opts(const ovl_test &t) { return "lowerdir=" + t.p("a") + ",upperdir=" + t.p("u") + ",workdir=" + t.p("w"); }

TEST_F(ovl_mount_test, mount_leaves_its_work_directory_and_attributes)
{
	KlogCapture log;
	ASSERT_EQ(ovl_mount(std_opts(*this)), 0) << log.joined();
	// Shown options begin with a comma and repeat the layers as given. The uuid mode appears
	// although nobody asked for it, because the mount settled on storing one.
	EXPECT_EQ(options_of(), "," + std_opts(*this) + ",uuid=on");
	struct vfs_kstat st = {};
	ASSERT_EQ(init_stat(p("w/work").c_str(), &st, 0), 0);
	// Compares the whole mode and not just the type, so the work directory must have no permission
	// bits at all.
	EXPECT_EQ(st.mode, (umode_t)S_IFDIR);
	EXPECT_EQ(xattr_len(p("w/work"), "trusted.overlay.opaque"), -ENODATA) << "the probe's attribute is gone";
	EXPECT_EQ(xattr_len(p("u"), "trusted.overlay.uuid"), 16);
	// The marks on the upper and work directories are what a second overlay runs into; they must
	// last as long as the mount and no longer.
	EXPECT_TRUE(busy(p("u")));
	EXPECT_TRUE(busy(p("w")));
	struct ovl_fs *ofs = ofs_at();
	ASSERT_TRUE(ofs);
	EXPECT_TRUE(ofs->has_tmpfile);
	EXPECT_FALSE(ofs->no_xattr);
	EXPECT_EQ(ofs->opts.uuid_mode, OVL_UUID_ON) << "a fresh upper layer gets a uuid";
	EXPECT_EQ(ofs->ino_bits, 0) << "one file system for every layer";
	EXPECT_EQ(sb_at()->s_maxbytes, 0xffffffff000LL);
	EXPECT_EQ(sb_at()->s_stack_depth, 1);
	EXPECT_FALSE(log.contains("does not support")) << log.joined();

	// Gone again with the unmount: the marks, and the mount is made again on the same directories.
	umount_last();
	EXPECT_FALSE(busy(p("u")));
	EXPECT_FALSE(busy(p("w")));
	EXPECT_EQ(ovl_mount(std_opts(*this)), 0);
}

// What an earlier mount left in the work directory goes at the next mount,
// whatever the names: short ones and those beginning with a dot too.
TEST_F(ovl_mount_test, leftovers_in_the_work_directory_go_whatever_their_names)
{
	// Plays the part of an earlier mount by filling the work directory by hand before any overlay
	// exists.
	ASSERT_EQ(init_mkdir(p("w/work").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("w/work/d").c_str(), 0755), 0);
	// Only "." and ".." may be passed over while emptying a directory. A check of just the first
	// character or the length would miss some of these names, and d could then not be removed.
	for (const char *name : {"x", ".h", "..x", "name"}) {
		struct file *f = filp_open(p(std::string("w/work/d/") + name).c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR(f)) << name;
		fput(f);
	}
	KlogCapture log;
	ASSERT_EQ(ovl_mount(std_opts(*this)), 0) << log.joined();
	struct vfs_kstat st = {};
	EXPECT_EQ(init_stat(p("w/work/d").c_str(), &st, 0), -ENOENT) << log.joined();
	ASSERT_EQ(init_stat(p("w/work").c_str(), &st, 0), 0);
	// An empty directory has two links; a subdirectory such as d would add a third.
	EXPECT_EQ(st.nlink, 2u) << "made afresh, empty";
}

// Every allocation of a new mount context may fail: the context is not made.
TEST_F(ovl_mount_test, a_mount_context_without_memory_fails_with_enomem)
{
	struct file_system_type *type = get_fs_type("overlay");
	ASSERT_NE(type, nullptr);
	// Fails the first allocation, then the second, and so on, until a round ends without the
	// injected failure being reached. If a context took four allocations, rounds 1 to 4 would fail
	// and round 5 would succeed and end the loop.
	for (unsigned long nth = 1;; nth++) {
		alloc_fault_inject_nth(nth);
		struct fs_context *fc = fs_context_for_mount(type, 0);
		// The count has to be read before the reset, which also keeps the failure from hitting the
		// cleanup and the checks that follow.
		bool failed = alloc_fault_inject_count() != 0;
		alloc_fault_inject_reset();
		if (!failed) {
			ASSERT_FALSE(IS_ERR(fc));
			put_fs_context(fc);
			break;
		}
		EXPECT_EQ(PTR_ERR(fc), -ENOMEM) << nth;
		if (!IS_ERR(fc))
			put_fs_context(fc);
		// Bounds the loop in case the injection keeps being reached.
		ASSERT_LT(nth, 20u);
	}
	// Gives back the reference that get_fs_type took.
	put_filesystem(type);
}

TEST_F(ovl_mount_test, layer_errors)
{
	// A second tmpfs supplies a work directory on another mount. The directories made next nest
	// work in upper, upper in work and lower in upper, one for each kind of overlap in the table.
	ASSERT_EQ(fs_mount("tmpfs", p("other")), 0);
	ASSERT_EQ(init_mkdir(p("u/w").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("w/u").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("u/l").c_str(), 0755), 0);
	const std::string a = p("a"), u = p("u"), w = p("w");
	// Each row gives the options, the expected error and a part of the message that must be
	// logged. Options that are wrong in themselves give -EINVAL, layers that overlap or repeat
	// give -ELOOP.
	struct {
		std::string options;
		int result;
		const char *message;
	} cases[] = {
		{"lowerdir=" + a, -EINVAL, "at least 2 lowerdir are needed while upperdir nonexistent"},
		{"datadir+=" + a + ",datadir+=" + p("b") + ",metacopy=on", -EINVAL, "at least one non-data lowerdir is required"},
		{"upperdir=" + u + ",workdir=" + w, -EINVAL, "missing 'lowerdir'"},
		{"lowerdir=" + a + ",upperdir=" + u, -EINVAL, "missing 'workdir'"},
		{"lowerdir=" + a + ",upperdir=" + u + ",workdir=" + u, -EINVAL, "workdir and upperdir must be separate subtrees"},
		{"lowerdir=" + a + ",upperdir=" + u + ",workdir=" + u + "/w", -EINVAL, "workdir and upperdir must be separate subtrees"},
		{"lowerdir=" + a + ",upperdir=" + w + "/u,workdir=" + w, -EINVAL, "workdir and upperdir must be separate subtrees"},
		{"lowerdir=" + a + ",upperdir=" + u + ",workdir=" + p("other"), -EINVAL, "workdir and upperdir must reside under the same mount"},
		{"lowerdir=" + u + "/l,upperdir=" + u + ",workdir=" + w, -ELOOP, "overlapping lowerdir path"},
		{"lowerdir=" + a + ":" + a, -ELOOP, "conflicting lowerdir path"},
	};
	for (auto &c : cases) {
		// A fresh capture for each row, so that a message of an earlier row cannot satisfy a later
		// one.
		KlogCapture log;
		EXPECT_EQ(ovl_mount(c.options), c.result) << c.options;
		EXPECT_TRUE(log.contains(c.message)) << c.options << "\n" << log.joined();
		// Nothing stays taken.
		EXPECT_FALSE(busy(u)) << c.options;
		// A failure may come after a directory was marked, so every row checks that the marks were
		// released; otherwise the next rows and the final mount could fail for the wrong reason.
		EXPECT_FALSE(busy(w)) << c.options;
	}
	// After all the failures the ordinary layers must still mount.
	EXPECT_EQ(ovl_mount(std_opts(*this)), 0);
}

TEST_F(ovl_mount_test, stacking_depth_is_two)
{
	ASSERT_EQ(ovl_mount(std_opts(*this), p("m1")), 0);
	// The deepest layer counts: m1 has depth 1, so m2 has depth 2 although its other layer is a
	// plain directory. An overlay on m2 would reach 3 and is refused.
	ASSERT_EQ(ovl_mount("lowerdir=" + p("m1") + ":" + p("b"), p("m2")), 0);
	EXPECT_EQ(sb_at(p("m2"))->s_stack_depth, 2);
	KlogCapture log;
	EXPECT_EQ(ovl_mount("lowerdir=" + p("m2") + ":" + p("b"), p("m3")), -EINVAL);
	EXPECT_TRUE(log.contains("overlayfs: maximum fs stacking depth exceeded")) << log.joined();
	log.clear();
	// Depth is no obstacle here, as m1 is only at 1; an overlay is refused as an upper layer for
	// what it is.
	EXPECT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("m1") + ",workdir=" + p("w")), -EINVAL);
	EXPECT_TRUE(log.contains("filesystem on " + p("m1") + " not supported as upperdir")) << log.joined();
}

// With an index the upper root names its lower root and the index directory
// names the upper root: layers swapped under either refuse the mount.
TEST_F(ovl_mount_test, index_directory_names_its_layers)
{
	// The first mount with an index writes both attributes; the later ones compare their layers
	// with them.
	ASSERT_EQ(ovl_mount(std_opts(*this) + ",index=on"), 0);
	EXPECT_GT(xattr_len(p("u"), "trusted.overlay.origin"), 0) << "the upper root's origin";
	EXPECT_GT(xattr_len(p("w/index"), "trusted.overlay.upper"), 0) << "the index directory's upper root";
	EXPECT_EQ(xattr_len(p("w/index"), "trusted.overlay.origin"), -ENODATA);
	umount_last();
	ASSERT_EQ(ovl_mount(std_opts(*this) + ",index=on"), 0) << "the same layers verify";
	umount_last();

	KlogCapture log;
	// The upper root u still names a as its origin, so putting b in its place is found out.
	EXPECT_EQ(ovl_mount("lowerdir=" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w") + ",index=on"), -ESTALE);
	EXPECT_TRUE(log.contains("overlayfs: failed to verify upper root origin")) << log.joined();
	EXPECT_FALSE(busy(p("u")));
	// Needed for the check below that no origin message was logged, since the failure just above
	// logged one.
	log.clear();
	ASSERT_EQ(init_mkdir(p("u2").c_str(), 0755), 0);
	// The new u2 has no origin yet and passes that check; the index directory in w still names u
	// and stops the mount.
	EXPECT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("u2") + ",workdir=" + p("w") + ",index=on"), -ESTALE);
	EXPECT_TRUE(log.contains("overlayfs: failed to verify index dir 'upper' xattr")) << log.joined();
	EXPECT_TRUE(log.contains("overlayfs: try deleting index dir or mounting with '-o index=off' to disable inodes index."))
		<< log.joined();
	EXPECT_FALSE(log.contains("upper root origin")) << "a fresh upper root takes its origin";
	EXPECT_FALSE(busy(p("w")));
	// Without the index nothing is checked.
	EXPECT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("u2") + ",workdir=" + p("w") + ",index=off"), 0);
}

TEST_F(ovl_mount_test, busy_upper_directory)
{
	// A work directory of its own leaves the upper directory as the only thing the two mounts
	// contend for.
	ASSERT_EQ(init_mkdir(p("w2").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(std_opts(*this) + ",index=on", p("m1")), 0);
	EXPECT_TRUE(ofs_at(p("m1"))->index_dir) << "the index directory";
	struct vfs_kstat st = {};
	EXPECT_EQ(init_stat(p("w/index").c_str(), &st, 0), 0);
	// The lower layer differs from the first mount's too, so only the shared upper directory can
	// explain the refusal.
	const std::string second = "lowerdir=" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w2");

	KlogCapture log;
	// With an index the shared upper directory is an error, while the same layers with index=off
	// further down mount with a warning.
	EXPECT_EQ(ovl_mount(second + ",index=on", p("m2")), -EBUSY);
	EXPECT_TRUE(log.contains("overlayfs: upperdir is in-use as upperdir/workdir of another mount, mount with '-o index=off' to override exclusive upperdir protection.")) << log.joined();
	EXPECT_TRUE(busy(p("u"))) << "the first mount's mark stays";
	// The refused mount must not leave its own work directory marked.
	EXPECT_FALSE(busy(p("w2")));
	log.clear();
	EXPECT_EQ(ovl_mount(second + ",index=off", p("m2")), 0);
	EXPECT_TRUE(log.contains("overlayfs: upperdir is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in undefined behavior.")) << log.joined();
	// The second mount never took the mark, so its end leaves the first's.
	umount_last();
	EXPECT_TRUE(busy(p("u")));
}

TEST_F(ovl_mount_test, upper_without_features_falls_back)
{
	// Set only around the mount call: the file system made in between lacks these features, and
	// later mounts are not affected.
	kfeaturefs_lacks = KFEATUREFS_XATTRS | KFEATUREFS_TMPFILE | KFEATUREFS_WHITEOUT | KFEATUREFS_DTYPE |
			   KFEATUREFS_FILE_HANDLES;
	ASSERT_EQ(fs_mount("featurefs", p("f")), 0);
	kfeaturefs_lacks = 0;
	ASSERT_EQ(init_mkdir(p("f/u").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("f/w").c_str(), 0755), 0);
	KlogCapture log;
	const std::string options = "lowerdir=" + p("a") + ",upperdir=" + p("f/u") + ",workdir=" + p("f/w");
	ASSERT_EQ(ovl_mount(options + ",index=on"), 0) << log.joined();
	// The fall-backs have to be logged in this order. The loop below moves on to the next text
	// only when the current one has been seen, so other messages may stand between them, but a
	// swapped pair leaves the count short of the end.
	std::vector<std::string> expect = {
		"overlayfs: upper fs needs to support d_type.",
		"overlayfs: upper fs does not support tmpfile.",
		"overlayfs: upper fs does not support RENAME_WHITEOUT.",
		"overlayfs: failed to set xattr on upper",
		"overlayfs: ...falling back to redirect_dir=nofollow.",
		"overlayfs: ...falling back to index=off.",
		"overlayfs: ...falling back to uuid=null.",
	};
	size_t at = 0;
	for (auto &t : log.texts())
		if (at < expect.size() && t == expect[at])
			at++;
	EXPECT_EQ(at, expect.size()) << "in this order:\n" << log.joined();
	struct ovl_fs *ofs = ofs_at();
	ASSERT_TRUE(ofs);
	EXPECT_TRUE(ofs->no_xattr);
	EXPECT_FALSE(ofs->has_tmpfile);
	EXPECT_TRUE(ofs->no_fh);
	// Differs from the 0 of a mount whose layers all share one ordinary tmpfs.
	EXPECT_EQ(ofs->ino_bits, -1);
	// The index=on that was asked for is not shown any more, while the two fall-backs are.
	EXPECT_EQ(options_of(), "," + options + ",redirect_dir=nofollow,uuid=null");
	// Missing features cost options, but the overlay must stay writable.
	EXPECT_FALSE(sb_rdonly(sb_at())) << "the work directory was made";
}

TEST_F(ovl_mount_test, a_lower_layer_without_file_handles_turns_the_index_off)
{
	// Only the lower layer lacks handles here; upper and work directories are on the ordinary
	// tmpfs.
	kfeaturefs_lacks = KFEATUREFS_FILE_HANDLES;
	ASSERT_EQ(fs_mount("featurefs", p("f")), 0);
	kfeaturefs_lacks = 0;
	ASSERT_EQ(init_mkdir(p("f/l").c_str(), 0755), 0);
	KlogCapture log;
	// The index alone asks for handles: no export option is given.
	const std::string options = "lowerdir=" + p("f/l") + ",upperdir=" + p("u") + ",workdir=" + p("w");
	ASSERT_EQ(ovl_mount(options + ",index=on"), 0) << log.joined();
	// The message has to name the layer at fault by its path as given.
	EXPECT_TRUE(log.contains("overlayfs: fs on '" + p("f/l") +
				 "' does not support file handles, falling back to index=off,nfs_export=off."))
		<< log.joined();
	ASSERT_TRUE(ofs_at());
	EXPECT_FALSE(ofs_at()->opts.index);
}

TEST_F(ovl_mount_test, appended_layers_show_as_they_were_given)
{
	// The results are ignored because it does not matter whether the directories are already
	// there.
	init_mkdir(p("b").c_str(), 0755);
	init_mkdir(p("c").c_str(), 0755);
	// The last merged layer and the first data layer side by side.
	const std::string layers = "lowerdir+=" + p("a") + ",lowerdir+=" + p("b") + ",datadir+=" + p("c");
	KlogCapture log;
	ASSERT_EQ(ovl_mount(layers + ",metacopy=on"), 0) << log.joined();
	// rfind with position 0 tests only the beginning of the string. The comma after the layers
	// makes sure the last path ends there and is not just a prefix of a longer one; whatever
	// options follow are left open.
	EXPECT_EQ(options_of().rfind("," + layers + ",", 0), 0u) << options_of();
}

TEST_F(ovl_mount_test, volatile_mounts_report_new_upper_errors)
{
	struct super_block *upper_sb = sb_at(p("u"));
	ASSERT_TRUE(upper_sb);
	// Records a write error on the upper file system that nobody has looked at yet.
	errseq_set(&upper_sb->s_wb_err, -EIO);
	KlogCapture log;
	EXPECT_EQ(ovl_mount(std_opts(*this) + ",volatile"), -EIO);
	EXPECT_TRUE(log.contains("Cannot mount volatile when upperdir has an unseen error. Sync upperdir fs to clear state.")) << log.joined();
	EXPECT_FALSE(busy(p("u")));
	// Seen once, the error no longer stops a mount.
	errseq_t since = 0;
	// Marks the recorded error as seen. The cursor itself is thrown away; the side effect on
	// s_wb_err is what lets the next mount through.
	errseq_check_and_advance(&upper_sb->s_wb_err, &since);

	ASSERT_EQ(ovl_mount(std_opts(*this) + ",volatile"), 0) << log.joined();
	EXPECT_EQ(options_of(), "," + std_opts(*this) + ",uuid=on,volatile");
	struct vfs_kstat st = {};
	EXPECT_EQ(init_stat(p("w/work/incompat/volatile/dirty").c_str(), &st, 0), 0);
	struct super_block *sb = sb_at();
	// The old error was there before the mount, so it is not reported; only errors recorded after
	// it count.
	EXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
	errseq_set(&upper_sb->s_wb_err, -EIO);
	EXPECT_EQ(sb->s_op->sync_fs(sb, 1), -EIO);
	// The error is reported again, and also without waiting: a failed sync does not use it up.
	EXPECT_EQ(sb->s_op->sync_fs(sb, 0), -EIO);
	umount_last();

	// The chain stays and refuses the next mount of that work directory.
	log.clear();
	// Dropping the volatile option does not help, because the directories left in the work
	// directory are what refuses the mount.
	EXPECT_EQ(ovl_mount(std_opts(*this)), -EINVAL);
	EXPECT_TRUE(log.contains("overlayfs: overlay with incompat feature 'volatile' cannot be mounted")) << log.joined();
	EXPECT_FALSE(busy(p("u")));
}

TEST_F(ovl_mount_test, statfs_and_the_stored_uuid)
{
	ASSERT_EQ(ovl_mount(std_opts(*this)), 0);
	struct super_block *sb = sb_at();
	u8 uuid[16];
	// Copied out because the superblock is gone after the unmount, and the next mount's uuid is
	// compared with these bytes.
	memcpy(uuid, sb->s_uuid, 16);
	struct path path;
	ASSERT_EQ(kern_path(p("m").c_str(), WALK_FOLLOW, &path), 0);
	struct kstatfs st = {};
	ASSERT_EQ(vfs_statfs(&path, &st), 0);
	// Put before the unmount below, as a held path would keep the mount in use.
	path_put(&path);
	EXPECT_EQ((unsigned long)st.f_type, OVL_SUPER_MAGIC);
	// Reads four uuid bytes from i on as a little-endian number. Each half of the fsid is one such
	// word of the first eight bytes XORed with its counterpart in the last eight: words of 1 at
	// byte 0 and 3 at byte 8 give 2 in val[0].
	auto le = [&](int i) { return (u32)uuid[i] | (u32)uuid[i + 1] << 8 | (u32)uuid[i + 2] << 16 | (u32)uuid[i + 3] << 24; };
	EXPECT_EQ((u32)st.f_fsid.val[0], le(0) ^ le(8));
	EXPECT_EQ((u32)st.f_fsid.val[1], le(4) ^ le(12));
	umount_last();

	ASSERT_EQ(ovl_mount(std_opts(*this)), 0);
	EXPECT_EQ(memcmp(sb_at()->s_uuid, uuid, 16), 0) << "the second mount reads the stored uuid";
	umount_last();

	// uuid=off asks for the real root's id.
	ASSERT_EQ(ovl_mount(std_opts(*this) + ",uuid=off"), 0);
	EXPECT_EQ(options_of(), "," + std_opts(*this) + ",uuid=off");
}

TEST_F(ovl_mount_test, root_reaches_its_real_objects)
{
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ":" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w")), 0);
	struct super_block *sb = sb_at();
	struct dentry *root = sb->s_root;
	struct ovl_fs *ofs = OVL_FS(sb);
	struct path upper, lower, real;
	// The two paths are held to the end of the test, so the dentry pointers compared below stay
	// valid; both are put at the end.
	ASSERT_EQ(kern_path(p("u").c_str(), 0, &upper), 0);
	ASSERT_EQ(kern_path(p("a").c_str(), 0, &lower), 0);

	EXPECT_EQ(ovl_upper_of(root), upper.dentry);
	EXPECT_EQ(ovl_lower_of(root), lower.dentry);
	// Lower layers count from 1 in this array, so a, the first in lowerdir, is layers[1].
	EXPECT_EQ(ovl_lower_layer_of(root), &ofs->layers[1]);
	EXPECT_EQ(ovl_real_of(root), upper.dentry);
	EXPECT_EQ(OVL_I(d_inode(root))->entry->lower_count, 2u) << "both regular lower roots";
	// The merged root takes its inode number from the upper directory.
	EXPECT_EQ(d_inode(root)->i_number, d_inode(upper.dentry)->i_number);
	EXPECT_EQ(ovl_path_kind(root), (unsigned int)(OVL_PATH_UPPER | OVL_PATH_MERGE));
	EXPECT_EQ(ovl_real_path(root, &real), (unsigned int)(OVL_PATH_UPPER | OVL_PATH_MERGE));
	EXPECT_EQ(real.mnt, ovl_upper_mnt(ofs));
	EXPECT_EQ(real.dentry, upper.dentry);
	EXPECT_EQ(ovl_real_inode(d_inode(root)), d_inode(upper.dentry));
	EXPECT_EQ(ovl_lower_inode(d_inode(root)), d_inode(lower.dentry));
	EXPECT_TRUE(ovl_has_upper_alias(root));
	EXPECT_TRUE(ovl_d_flag_test(OVL_D_CONNECTED, root));
	EXPECT_FALSE(ovl_is_opaque(root));
	EXPECT_TRUE(test_bit(OVL_I_MERGED_DIR, &OVL_I(d_inode(root))->flags));
	EXPECT_TRUE(ovl_upper_has_data(d_inode(root)));
	EXPECT_FALSE(ovl_is_metacopy(root));
	EXPECT_EQ(ovl_d_real_of(root), root) << "only regular files hand out a real dentry";

	// Copy-up readiness: the root is upper already.
	EXPECT_TRUE(ovl_is_copied_up(root, O_WRONLY));
	// A result of 1 means there is nothing to copy up, even for a truncating open.
	EXPECT_EQ(ovl_copy_up_begin(root, O_WRONLY | O_TRUNC), 1);
	EXPECT_FALSE(ovl_copy_up_needs_index(root)) << "no index";
	EXPECT_FALSE(ovl_open_needs_data(root, O_RDWR));

	// Real files open with the current credentials; the overlay never touches access times.
	struct file *f = ovl_open_real(&upper, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_TRUE(f->f_flags & O_NOATIME);
	fput(f);
	// Takes all access from everybody but the owner, so that the open as another user has to fail.
	ASSERT_EQ(init_chmod(p("u").c_str(), 0700), 0);
	{
		// The other identity ends with this scope; restoring the mode below needs the former one.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(PTR_ERR(ovl_open_real(&upper, O_RDONLY)), -EACCES);
	}
	ASSERT_EQ(init_chmod(p("u").c_str(), 0755), 0);

	// The times follow the real directory, and a merged directory's version moves.
	inode_lock(d_inode(root));
	// Version and times are read and changed under the directory's lock, so the step of exactly
	// one can be tied to this call.
	u64 version = ovl_dir_version_of(d_inode(root));
	// Sets the time on the upper inode alone; it can only show up on the overlay root if
	// ovl_dir_changed carries it over.
	d_inode(upper.dentry)->i_mtime_ts = {12345, 6};
	ovl_dir_changed(root, false);
	EXPECT_EQ(ovl_dir_version_of(d_inode(root)), version + 1);
	inode_unlock(d_inode(root));
	EXPECT_EQ(d_inode(root)->i_mtime_ts.tv_sec, 12345);
	path_put(&upper);
	path_put(&lower);
}

TEST_F(ovl_mount_test, failed_mount_leaves_nothing_behind)
{
	dev_t before;
	// Takes the lowest free anonymous device number and gives it back at once, just to learn which
	// it is. If the failed mount kept a device, the same probe afterwards would return a different
	// number.
	ASSERT_EQ(get_anon_bdev(&before), 0);
	free_anon_bdev(before);
	// The lower layer sits under the upper: everything up to the overlap check is built.
	ASSERT_EQ(init_mkdir(p("u/l").c_str(), 0755), 0);
	EXPECT_EQ(ovl_mount("lowerdir=" + p("u/l") + ",upperdir=" + p("u") + ",workdir=" + p("w")), -ELOOP);
	dev_t after;
	ASSERT_EQ(get_anon_bdev(&after), 0);
	free_anon_bdev(after);
	EXPECT_EQ(after, before) << "anonymous devices given back";
	EXPECT_FALSE(busy(p("u")));
	EXPECT_FALSE(busy(p("w")));
	// The final proof that no mark or half-made state is left to block these directories.
	ASSERT_EQ(ovl_mount(std_opts(*this)), 0) << "the same layers mount again";
}

} // namespace
