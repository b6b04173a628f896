// The descriptor-based mount calls over simulated user memory: detached
// copies and new mounts owned by their descriptors, attaching them,
// attribute changes of mounts and trees, and joining a peer group.


#include "ktest.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/init_syscalls.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/namei.h>
#include <zelvo/dcache.h>
#include <zelvo/sched.h>
#include <zelvo/cred.h>
#include <zelvo/user_namespace.h>
#include <zelvo/sched/user.h>
#include <zelvo/proc_ns.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include <uapi/mount.h>
#include <arch/uaccess.h>
#include "../../fs/mount.h"

namespace {

// Drives the descriptor-based mount calls with arguments placed in a simulated user area, then
// checks the resulting struct mount objects directly. The three offsets keep a first path, a
// second path and an attribute record apart, so one call can carry two paths, or a path and a
// record, without one overwriting the other. The fixture's helpers fill these places and make the
// calls. Tests share the current task's mount namespace, so each works below directory names of
// its own and unmounts what it attached. Closing goes through the fixture's close(), which settles
// deferred releases before anything is counted.
constexpr unsigned long U_A = 0, U_B = 0x1000, U_ATTR = 0x2000;

struct mount_api : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		// Child user namespaces need their caches.
		static bool caches;
		// gtest can run a suite's set-up more than once in a process, with --gtest_repeat for one,
		// so the static flag keeps the caches from being created twice.
		if (!caches) {
			caches = true;
			uid_cache_init();
			user_ns_cache_init();
		}
	}
	void SetUp() override { host_user_reset(); }
	void TearDown() override { ktest_vfs_settle(); }

	// Copies the string with its terminator and opens user access just for that copy. The length
	// is not checked: a string at U_A has to fit in 0x1000 bytes, or it runs into the one at U_B.
	// The next call with the same offset overwrites it.
	static const char __user *ustr(unsigned long off, const char *s)
	{
		allow_user_access();
		memcpy((char *)(HOST_USER_START + off), s, strlen(s) + 1);
		prevent_user_access();
		return (const char __user *)(HOST_USER_START + off);
	}
	// Builds a record of usize bytes: the known fields first, then filler bytes of value tail. The
	// whole struct is copied even for a smaller usize, so a short record is short only in the size
	// that setattr passes on.
	static struct mount_attr __user *uattr(const struct mount_attr &a, size_t usize = sizeof(struct mount_attr),
					       unsigned char tail = 0)
	{
		allow_user_access();
		char *p = (char *)(HOST_USER_START + U_ATTR);
		// The fill has to come before the copy, as it starts at the record's first byte and would
		// wipe the fields.
		memset(p, tail, usize);
		memcpy(p, &a, sizeof(a));
		prevent_user_access();
		return (struct mount_attr __user *)p;
	}
	static struct mount *mount_at(const char *name)
	{
		struct vfsmount *m = ktest_mount_root_at(name);
		return m ? real_mount(m) : nullptr;
	}
	// The mkdir result is dropped on purpose: the directory may exist already, and a missing one
	// shows up as the mount's own error.
	static int tmpfs_on(const char *dir)
	{
		init_mkdir(dir, 0755);
		return init_mount("tmpfs", dir, "tmpfs", 0, nullptr);
	}
	// Counts through the instance's own list, so detached copies are seen too, which the current
	// namespace's mount count leaves out.
	static int sb_mounts(struct super_block *sb)
	{
		int n = 0;
		struct mount *m;
		list_for_each_entry(m, &sb->s_mounts, mnt_instance)
			n++;
		return n;
	}
	// fget_raw also accepts path-only descriptors, such as open_tree gives. The file reference is
	// dropped before returning, so the mount pointer is good only while the descriptor or an
	// attachment keeps the mount. The descriptor must be open, since the file is used unchecked.
	static struct mount *fd_mount(int fd)
	{
		struct file *f = fget_raw((unsigned int)fd);
		struct mount *m = real_mount(f->f_path.mnt);
		fput(f);
		return m;
	}
	// The last release of a file is deferred, so the settle is what makes mount counts and busy
	// checks right after a close dependable.
	static void close(int fd)
	{
		close_fd((unsigned int)fd);
		ktest_vfs_settle();
	}
	static long open_tree(const char *path, unsigned int flags)
	{
		return ksys_open_tree(AT_FDCWD, ustr(U_A, path), flags);
	}
	// The target is always looked up by path. With an empty source path and
	// MOVE_MOUNT_F_EMPTY_PATH, the mount that from_fd refers to is moved.
	static long move_mount(int from_fd, const char *from, const char *to, unsigned int flags)
	{
		return ksys_move_mount(from_fd, ustr(U_A, from), AT_FDCWD, ustr(U_B, to), flags);
	}
	static long setattr(const char *path, unsigned int flags, const struct mount_attr &a,
			    size_t usize = sizeof(struct mount_attr), unsigned char tail = 0)
	{
		return ksys_mount_setattr(AT_FDCWD, ustr(U_A, path), flags, uattr(a, usize, tail), usize);
	}
	// A created tmpfs context's descriptor.
	static int tmpfs_context()
	{
		int fd = (int)ksys_fsopen(ustr(U_A, "tmpfs"), 0);
		// EXPECT is used here because gtest's ASSERT macros return without a value and do not
		// compile in a function that returns int. The caller has to close the descriptor.
		EXPECT_GE(fd, 0);
		EXPECT_EQ(ksys_fsconfig(fd, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0), 0);
		return fd;
	}
};

} // namespace

TEST_F(mount_api, open_tree_copies_live_as_long_as_their_descriptor)
{
	ASSERT_EQ(tmpfs_on("/ot"), 0);
	ASSERT_EQ(init_mkdir("/ot/sub", 0755), 0);
	ASSERT_EQ(tmpfs_on("/ot/sub"), 0);
	struct super_block *sb = mount_at("/ot")->mnt.mnt_sb;
	struct super_block *sub_sb = mount_at("/ot/sub")->mnt.mnt_sb;
	// Taken with /ot and /ot/sub already mounted, which is why the test ends at before - 2 once
	// both are gone.
	unsigned int before = current->nsproxy->mnt_ns->mounts;

	// Recursion has a meaning only for a copy, so AT_RECURSIVE without OPEN_TREE_CLONE is refused.
	EXPECT_EQ(open_tree("/ot", AT_RECURSIVE), -EINVAL);
	EXPECT_EQ(open_tree("/ot", 0x4), -EINVAL);

	// Without a copy: a path descriptor, no new mount.
	long fd = open_tree("/ot", 0);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(fd_mount((int)fd), mount_at("/ot"));
	close((int)fd);
	EXPECT_EQ(sb_mounts(sb), 1);

	// A recursive copy, closed unattached: both copies go.
	fd = open_tree("/ot", OPEN_TREE_CLONE | AT_RECURSIVE | OPEN_TREE_CLOEXEC);
	ASSERT_GE(fd, 0);
	struct mount *copy = fd_mount((int)fd);
	EXPECT_TRUE(copy->mnt_ns && is_anon_ns(copy->mnt_ns));
	// The copies of /ot and /ot/sub are counted in an anonymous namespace of their own, so the
	// caller's count stays at before.
	EXPECT_EQ(copy->mnt_ns->mounts, 2u);
	EXPECT_EQ(sb_mounts(sb), 2);
	EXPECT_EQ(sb_mounts(sub_sb), 2);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before);
	close((int)fd);
	EXPECT_EQ(sb_mounts(sb), 1);
	EXPECT_EQ(sb_mounts(sub_sb), 1);

	// Attached in between: the close leaves it.
	init_mkdir("/ot2", 0755);
	fd = open_tree("/ot", OPEN_TREE_CLONE | AT_RECURSIVE);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(move_mount((int)fd, "", "/ot2", MOVE_MOUNT_F_EMPTY_PATH), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before + 2);
	close((int)fd);
	ASSERT_NE(mount_at("/ot2"), nullptr);
	EXPECT_EQ(mount_at("/ot2")->mnt.mnt_sb, sb);
	EXPECT_NE(mount_at("/ot2/sub"), nullptr);
	EXPECT_EQ(init_umount("/ot2", MNT_DETACH), 0);
	EXPECT_EQ(init_umount("/ot", MNT_DETACH), 0);
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before - 2);
}

TEST_F(mount_api, fsmount_checks_and_attaches)
{
	int cfd = tmpfs_context();
	// Both name a value of the one access-time field, which can hold only one. The refused calls
	// must not use up the context, as the valid fsmount further down still needs it.
	EXPECT_EQ(ksys_fsmount(cfd, 0, MOUNT_ATTR_NOATIME | MOUNT_ATTR_STRICTATIME), -EINVAL);
	EXPECT_EQ(ksys_fsmount(cfd, 0, MOUNT_ATTR_IDMAP), -EINVAL);
	EXPECT_EQ(ksys_fsmount(cfd, 2, 0), -EINVAL);
	EXPECT_EQ(ksys_fsmount(9999, 0, 0), -EBADF);
	struct file *dir = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(dir));
	int dfd = get_unused_fd_flags(0);
	// From here the descriptor table owns the file reference, so close(dfd) releases it and no
	// fput is needed.
	fd_install((unsigned int)dfd, dir);
	EXPECT_EQ(ksys_fsmount(dfd, 0, 0), -EINVAL) << "not a context";
	close(dfd);

	long mfd = ksys_fsmount(cfd, FSMOUNT_CLOEXEC, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOATIME | MOUNT_ATTR_NODEV);
	ASSERT_GE(mfd, 0);
	// A context yields one mount; after that a further fsmount finds it spent.
	EXPECT_EQ(ksys_fsmount(cfd, 0, 0), -EBUSY);
	struct mount *m = fd_mount((int)mfd);
	// MNT_RELATIME is in the mask to show that the default access-time rule was not set beside the
	// requested one.
	EXPECT_EQ(m->mnt.mnt_flags & (MNT_READONLY | MNT_NOATIME | MNT_NODEV | MNT_RELATIME),
		  MNT_READONLY | MNT_NOATIME | MNT_NODEV);
	init_mkdir("/fm", 0755);
	EXPECT_EQ(move_mount((int)mfd, "", "/fm", MOVE_MOUNT_F_EMPTY_PATH), 0);
	EXPECT_EQ(mount_at("/fm"), m);
	close((int)mfd);
	close(cfd);
	EXPECT_EQ(mount_at("/fm"), m);
	EXPECT_EQ(init_umount("/fm", 0), 0);
}

TEST_F(mount_api, move_mount_checks)
{
	ASSERT_EQ(tmpfs_on("/mm"), 0);
	init_mkdir("/mm/in", 0755);
	init_mkdir("/mm2", 0755);
	EXPECT_EQ(move_mount(AT_FDCWD, "/mm", "/mm2", 0x8), -EINVAL);
	EXPECT_EQ(move_mount(AT_FDCWD, "/mm", "/mm2", MOVE_MOUNT_BENEATH | MOVE_MOUNT_SET_GROUP), -EINVAL);
	EXPECT_EQ(move_mount(AT_FDCWD, "/mm", "/mm/in", 0), -ELOOP);
	EXPECT_EQ(move_mount(AT_FDCWD, "/mm/in", "/mm2", 0), -EINVAL) << "not a mount's root";
	EXPECT_EQ(move_mount(AT_FDCWD, "/nowhere", "/mm2", 0), -ENOENT);
	// The same source moves at last, which also shows that the refused calls left it in place.
	EXPECT_EQ(move_mount(AT_FDCWD, "/mm", "/mm2", 0), 0);
	EXPECT_NE(mount_at("/mm2"), nullptr);
	EXPECT_EQ(init_umount("/mm2", 0), 0);
}

TEST_F(mount_api, move_mount_beneath_the_top_of_a_stack)
{
	ASSERT_EQ(tmpfs_on("/bn"), 0);
	ASSERT_EQ(tmpfs_on("/bn/t"), 0);
	struct mount *base = mount_at("/bn"), *top = mount_at("/bn/t");
	int cfd = tmpfs_context();
	long mfd = ksys_fsmount(cfd, 0, 0);
	ASSERT_GE(mfd, 0);
	// Fetched through the descriptor now, because after the move a lookup of /bn/t ends at the top
	// mount and no longer finds this one.
	struct mount *under = fd_mount((int)mfd);

	// Not beneath a mount that sits on the namespace's root mount.
	EXPECT_EQ(move_mount((int)mfd, "", "/bn", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH), -EINVAL);
	EXPECT_EQ(move_mount((int)mfd, "", "/bn/t", MOVE_MOUNT_F_EMPTY_PATH | MOVE_MOUNT_BENEATH), 0);
	EXPECT_EQ(mount_at("/bn/t"), top) << "the top stays on top";
	// The chain is now base, under, top: the new mount took over the place on base, and the old
	// top was rehung on the new mount's root. Unmounting by path therefore removes top first and
	// uncovers under.
	EXPECT_EQ(top->mnt_parent, under);
	EXPECT_EQ(under->mnt_parent, base);
	EXPECT_EQ(top->mnt_mountpoint, under->mnt.mnt_root);
	close((int)mfd);
	close(cfd);
	EXPECT_EQ(init_umount("/bn/t", 0), 0);
	EXPECT_EQ(mount_at("/bn/t"), under);
	EXPECT_EQ(init_umount("/bn/t", 0), 0);
	EXPECT_EQ(init_umount("/bn", 0), 0);
}

TEST_F(mount_api, mount_setattr_record_and_flags)
{
	ASSERT_EQ(tmpfs_on("/sa"), 0);
	struct mount *m = mount_at("/sa");
	struct mount_attr a = {};
	a.attr_set = MOUNT_ATTR_NOSUID;

	// The record: its size, its tail.
	EXPECT_EQ(setattr("/sa", 0, a, 40, 0xff), -E2BIG);
	EXPECT_EQ(setattr("/sa", 0, a, 31), -EINVAL);
	EXPECT_EQ(setattr("/sa", 0, a, 4097), -E2BIG);
	EXPECT_EQ(setattr("/sa", 0x1, a), -EINVAL);
	EXPECT_FALSE(m->mnt.mnt_flags & MNT_NOSUID) << "no failed call changed it";
	EXPECT_EQ(setattr("/sa", 0, a, 40, 0), 0);
	EXPECT_TRUE(m->mnt.mnt_flags & MNT_NOSUID);
	// Nothing asked: not even the path is looked at.
	EXPECT_EQ(setattr("/nowhere", 0, mount_attr{}), 0);

	struct {
		unsigned long long set, clr, propagation;
		long err;
	} bad[] = {
		{0, MOUNT_ATTR_NOATIME, 0, -EINVAL},	     // part of the access-time field
		{MOUNT_ATTR_NOATIME, 0, 0, -EINVAL},	     // set without clearing the field
		{0x30, MOUNT_ATTR__ATIME, 0, -EINVAL},	     // no such access-time value
		{0x400, 0, 0, -EINVAL},			     // unknown attribute
		{0, 0, MS_SHARED | MS_SLAVE, -EINVAL},	     // two propagation types
		{0, 0, MS_BIND, -EINVAL},		     // not a propagation type
		{0, MOUNT_ATTR_IDMAP, 0, -EINVAL},	     // a mapping is never cleared
	};
	for (auto &b : bad) {
		struct mount_attr r = {b.set, b.clr, b.propagation, 0};
		EXPECT_EQ(setattr("/sa", 0, r), b.err) << b.set << " " << b.clr << " " << b.propagation;
	}
	// The mapping's descriptor must be a user namespace's.
	struct mount_attr idm = {MOUNT_ATTR_IDMAP, 0, 0, 9999};
	EXPECT_EQ(setattr("/sa", 0, idm), -EBADF);
	// This is 2^31, one more than an int descriptor can hold. It is refused as a bad value, not
	// looked up, hence -EINVAL where 9999 gave -EBADF.
	idm.userns_fd = 0x80000000ULL;
	EXPECT_EQ(setattr("/sa", 0, idm), -EINVAL);
	struct file *dir = filp_open("/sa", O_RDONLY | O_DIRECTORY, 0);
	ASSERT_FALSE(IS_ERR(dir));
	int dfd = get_unused_fd_flags(0);
	fd_install((unsigned int)dfd, dir);
	idm.userns_fd = (unsigned long long)dfd;
	EXPECT_EQ(setattr("/sa", 0, idm), -EINVAL) << "not a namespace file";
	close(dfd);

	// Changing the access-time rule means clearing the whole field and setting one value in the
	// same call, so the old MNT_RELATIME goes as MNT_NOATIME comes.
	struct mount_attr at = {MOUNT_ATTR_NOATIME, MOUNT_ATTR__ATIME, 0, 0};
	ASSERT_TRUE(m->mnt.mnt_flags & MNT_RELATIME);
	EXPECT_EQ(setattr("/sa", 0, at), 0);
	EXPECT_EQ(m->mnt.mnt_flags & (MNT_NOATIME | MNT_RELATIME), MNT_NOATIME);
	init_mkdir("/sa/in", 0755);
	EXPECT_EQ(setattr("/sa/in", 0, at), -EINVAL) << "not a mount's root";
	EXPECT_EQ(init_umount("/sa", 0), 0);
}

TEST_F(mount_api, id_mappings_go_on_detached_mounts_only)
{
	// A descriptor of a child user namespace's file.
	struct cred *c = prepare_creds();
	ASSERT_EQ(user_ns_create(c), 0);
	// Takes a reference of its own before abort_creds drops the credentials and theirs;
	// put_user_ns at the end gives it back.
	struct user_namespace *userns = get_user_ns(c->user_ns);
	abort_creds(c);
	struct path nsp;
	ASSERT_EQ(ns_get_path_cb(
			  &nsp,
			  [](void *d) -> struct namespace_common * {
				  return &get_user_ns((struct user_namespace *)d)->ns;
			  },
			  userns),
		  0);
	struct file *nsf = dentry_open(&nsp, O_RDONLY, current_cred());
	// The opened file holds its own references to the path, so this one is dropped before the
	// check and does not leak if the open failed.
	path_put(&nsp);
	ASSERT_FALSE(IS_ERR(nsf));
	int nsfd = get_unused_fd_flags(0);
	fd_install((unsigned int)nsfd, nsf);
	struct mount_attr idm = {MOUNT_ATTR_IDMAP, 0, 0, (unsigned long long)nsfd};

	ASSERT_EQ(tmpfs_on("/idm"), 0);
	EXPECT_EQ(setattr("/idm", 0, idm), -EINVAL) << "attached";
	EXPECT_EQ(mnt_idmap(&mount_at("/idm")->mnt), &nop_mnt_idmap);
	long tfd = open_tree("/idm", OPEN_TREE_CLONE);
	ASSERT_GE(tfd, 0);
	// The empty path with AT_EMPTY_PATH selects the descriptor's own mount, the detached copy. The
	// same record was refused for the attached mount, so only the attachment made the difference.
	EXPECT_EQ(ksys_mount_setattr((int)tfd, ustr(U_A, ""), AT_EMPTY_PATH, uattr(idm), sizeof(idm)), 0);
	struct mount *copy = fd_mount((int)tfd);
	ASSERT_NE(mnt_idmap(&copy->mnt), &nop_mnt_idmap);
	EXPECT_EQ(mnt_idmap(&copy->mnt)->owner, userns);
	EXPECT_EQ(ksys_mount_setattr((int)tfd, ustr(U_A, ""), AT_EMPTY_PATH, uattr(idm), sizeof(idm)), -EPERM)
		<< "mapped already";
	close((int)tfd);

	// A type that does not allow mappings.
	ASSERT_EQ(init_mkdir("/idr", 0755), 0);
	ASSERT_EQ(init_mount("ktestfs", "/idr", "ktestfs", 0, nullptr), 0);
	tfd = open_tree("/idr", OPEN_TREE_CLONE);
	ASSERT_GE(tfd, 0);
	// This copy is detached and unmapped and the record has worked before, which leaves the file
	// system type as the reason for the refusal.
	EXPECT_EQ(ksys_mount_setattr((int)tfd, ustr(U_A, ""), AT_EMPTY_PATH, uattr(idm), sizeof(idm)), -EINVAL);
	close((int)tfd);
	close(nsfd);
	put_user_ns(userns);
	EXPECT_EQ(init_umount("/idr", 0), 0);
	EXPECT_EQ(init_umount("/idm", 0), 0);
}

TEST_F(mount_api, private_clones_for_stacking_file_systems)
{
	ASSERT_EQ(tmpfs_on("/pc"), 0);
	// The source is made shared so that the checks on the clone mean something: a plain bind copy
	// would have joined its peer group.
	ASSERT_EQ(init_mount(nullptr, "/pc", nullptr, MS_SHARED, nullptr), 0);
	struct path p;
	ASSERT_EQ(kern_path("/pc", WALK_FOLLOW, &p), 0);
	unsigned int before = current->nsproxy->mnt_ns->mounts;
	struct vfsmount *clone = clone_private_mount(&p);
	ASSERT_FALSE(IS_ERR(clone));
	struct mount *c = real_mount(clone);
	EXPECT_EQ(clone->mnt_sb, p.mnt->mnt_sb);
	EXPECT_EQ(c->mnt_ns, MNT_NS_INTERNAL);
	EXPECT_EQ(c->mnt_group_id, 0);
	EXPECT_FALSE(IS_MNT_SHARED(c));
	EXPECT_TRUE(list_empty(&c->mnt_share));
	EXPECT_EQ(current->nsproxy->mnt_ns->mounts, before);
	// The clone hangs in no namespace, so no path leads to it and it has to be released through
	// its pointer.
	kern_unmount(clone);
	ktest_vfs_settle();
	EXPECT_EQ(sb_mounts(p.mnt->mnt_sb), 1);
	ASSERT_EQ(init_mount(nullptr, "/pc", nullptr, MS_UNBINDABLE, nullptr), 0);
	EXPECT_EQ(PTR_ERR(clone_private_mount(&p)), -EINVAL);
	// The path reference pins the mount and would make the plain unmount below fail as busy.
	path_put(&p);
	EXPECT_EQ(init_umount("/pc", 0), 0);
}

TEST_F(mount_api, read_only_tree_change_is_all_or_nothing)
{
	ASSERT_EQ(tmpfs_on("/ro"), 0);
	ASSERT_EQ(tmpfs_on("/ro/sub"), 0);
	struct mount *top = mount_at("/ro"), *sub = mount_at("/ro/sub");
	// The writer sits on the submount only, so the refusal must also leave the top mount, which
	// has no writer, unchanged.
	struct file *w = filp_open("/ro/sub/file", O_RDWR | O_CREAT, 0644);
	ASSERT_FALSE(IS_ERR(w));

	// Asks for read-only and shared together, so the failed call has both write holds and new
	// group ids to undo.
	struct mount_attr a = {MOUNT_ATTR_RDONLY, 0, MS_SHARED, 0};
	EXPECT_EQ(setattr("/ro", AT_RECURSIVE, a), -EBUSY);
	for (struct mount *m : {top, sub}) {
		EXPECT_FALSE(m->mnt.mnt_flags & (MNT_READONLY | MNT_WRITE_HOLD | MNT_SHARED));
		EXPECT_EQ(m->mnt_group_id, 0) << "invented ids are given back";
	}
	fput(w);
	// Write access ends with the deferred release of the file; without the settle the retry could
	// still find the writer.
	ktest_vfs_settle();
	EXPECT_EQ(setattr("/ro", AT_RECURSIVE, a), 0);
	for (struct mount *m : {top, sub}) {
		EXPECT_TRUE(m->mnt.mnt_flags & MNT_READONLY);
		EXPECT_TRUE(IS_MNT_SHARED(m));
		EXPECT_NE(m->mnt_group_id, 0);
	}
	EXPECT_EQ(init_umount("/ro", MNT_DETACH), 0);
}

TEST_F(mount_api, set_group_joins_a_peer_group)
{
	ASSERT_EQ(tmpfs_on("/sg"), 0);
	init_mkdir("/sg/d", 0755);
	init_mkdir("/sgb", 0755);
	init_mkdir("/sgs", 0755);
	// Bound while /sg is still private. Had /sg been shared already, the bind would have put /sgb
	// in its group and left nothing to join.
	ASSERT_EQ(init_mount("/sg/d", "/sgb", nullptr, MS_BIND, nullptr), 0);
	struct mount *from = mount_at("/sg"), *to = mount_at("/sgb");

	// The source must propagate.
	EXPECT_EQ(move_mount(AT_FDCWD, "/sg", "/sgb", MOVE_MOUNT_SET_GROUP), -EINVAL);
	ASSERT_EQ(init_mount(nullptr, "/sg", nullptr, MS_SHARED, nullptr), 0);
	// A slave target is refused, whatever its master.
	ASSERT_EQ(init_mount("/sg", "/sgs", nullptr, MS_BIND, nullptr), 0);
	ASSERT_EQ(init_mount(nullptr, "/sgs", nullptr, MS_SLAVE, nullptr), 0);
	ASSERT_NE(mount_at("/sgs")->mnt_master, nullptr);
	EXPECT_EQ(move_mount(AT_FDCWD, "/sg", "/sgs", MOVE_MOUNT_SET_GROUP), -EINVAL);
	EXPECT_EQ(move_mount(AT_FDCWD, "/sgb", "/sg", MOVE_MOUNT_SET_GROUP), -EINVAL) << "a shared target";

	// /sgb shows only /sg/d, so a target whose root lies below the source's root can join; it ends
	// up with the source's group id, not a new one.
	EXPECT_EQ(move_mount(AT_FDCWD, "/sg", "/sgb", MOVE_MOUNT_SET_GROUP), 0);
	EXPECT_TRUE(IS_MNT_SHARED(to));
	EXPECT_EQ(to->mnt_group_id, from->mnt_group_id);
	EXPECT_EQ(init_umount("/sgs", 0), 0);
	EXPECT_EQ(init_umount("/sgb", 0), 0);
	EXPECT_EQ(init_umount("/sg", 0), 0);
}
