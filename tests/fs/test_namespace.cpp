// Mount records on the test file system: references and the end of a
// mount (at once, as task work, through the delayed work), write access,
// mount points, reachability across stacked mounts, kernel-internal mounts,
// the hash sizes and the boot mount tree.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/fs_context.h>
#include <zelvo/fs_struct.h>
#include <zelvo/mnt_namespace.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/task_work.h>
#include <zelvo/workqueue.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "../../fs/mount.h"
#include <zelvo/dcache.h>
#include <zelvo/namei.h>

namespace {

// Builds mounts of a small test file system, drives them through their calls and then reads the
// mount records directly to see the effect. The end of an ordinary mount is put off to task work
// or delayed work, so tests call settle before they count its put_super. Dentries made with child
// belong to a mount's instance and have to be dropped before that instance goes. attach and detach
// link mounts by hand, which lets a test stack them without the real mount path. The put_super
// counter in ktest_fs is compared with a value saved earlier in the same test.
struct mounts : ::testing::Test {
	static void SetUpTestSuite() { ktest_vfs_boot(); }
	void SetUp() override { ktest_fs_reset(); }
	void TearDown() override
	{
		drop_dentries();
		settle();
	}
	// Before the instances they belong to go.
	void drop_dentries()
	{
		// Reverse order of creation: a dentry allocated below another one, such as orphan below
		// gone, is put before its parent.
		for (auto it = dentries_.rbegin(); it != dentries_.rend(); ++it)
			dput(*it);
		// Emptying the list makes a second call do nothing, which matters because several tests
		// drop their dentries themselves and TearDown calls this again.
		dentries_.clear();
	}
	static void settle() { ktest_vfs_settle(); }

	// A new ktestfs mount (its instance's s_umount released).
	static struct vfsmount *mount_new(const char *source = nullptr, unsigned int sb_flags = 0)
	{
		struct fs_context *fc = ktest_fs_context(&ktest_fs_type, sb_flags, source);
		EXPECT_NE(fc, nullptr);
		struct vfsmount *mnt = fc_mount(fc);
		// The mount holds its own active reference on the instance, so the context can go at once.
		// A failed fc_mount is only reported: the error pointer still reaches the caller.
		put_fs_context(fc);
		EXPECT_FALSE(IS_ERR(mnt));
		return mnt;
	}

	// A negative child dentry of parent, hashed (named) unless unlinked;
	// the fixture holds its reference until the end of the test.
	struct dentry *child(struct dentry *parent, bool unlinked = false)
	{
		// Numbered by the dentries held so far, d0, d1 and so on, so names stay distinct until
		// drop_dentries empties the list.
		std::string name = "d" + std::to_string(dentries_.size());
		struct dentry *d = d_alloc_name(parent, name.c_str());
		EXPECT_NE(d, nullptr);
		// Without d_add the dentry stays unhashed, which is what get_mountpoint takes for an
		// unlinked one.
		if (!unlinked)
			d_add(d, nullptr);
		dentries_.push_back(d);
		return d;
	}

	// What attaching does for these tests: the mount point, the hash, the parent's list.
	static struct mountpoint *attach(struct vfsmount *m, struct vfsmount *parent, struct dentry *where)
	{
		struct mountpoint *mp = get_mountpoint(where);
		EXPECT_FALSE(IS_ERR(mp));
		struct mount *mnt = real_mount(m), *p = real_mount(parent);
		// Only the pointer is set; no reference on the parent is counted here. A test that needs
		// the parent held for its child takes that reference with mntget.
		mnt->mnt_parent = p;
		mnt->mnt_mountpoint = where;
		mnt->mnt_mp = mp;
		hlist_add_head(&mnt->mnt_mp_list, &mp->m_list);
		// The bucket is chosen from parent and dentry together, the same pair __lookup_mnt is
		// asked for.
		hlist_add_head_rcu(&mnt->mnt_hash, m_hash(parent, where));
		list_add_tail(&mnt->mnt_child, &p->mnt_mounts);
		return mp;
	}
	static void detach(struct vfsmount *m)
	{
		struct mount *mnt = real_mount(m);
		// Read before the field is cleared, because the reference that attach took on the record
		// is given back last, once the mount is off the record's list.
		struct mountpoint *mp = mnt->mnt_mp;
		hlist_del_init(&mnt->mnt_mp_list);
		hlist_del_init_rcu(&mnt->mnt_hash);
		list_del_init(&mnt->mnt_child);
		// Its own parent, mounted on its own root: the state in which vfs_create_mount leaves a
		// new mount.
		mnt->mnt_parent = mnt;
		mnt->mnt_mountpoint = m->mnt_root;
		mnt->mnt_mp = nullptr;
		put_mountpoint(mp);
	}

	std::vector<struct dentry *> dentries_;
};

TEST_F(mounts, null_references_do_nothing)
{
	EXPECT_EQ(mntget(nullptr), nullptr);
	mntput(nullptr);
	// An error pointer must be accepted too, so a caller may hand over the result of a failed
	// kern_mount unchecked.
	kern_unmount((struct vfsmount *)ERR_PTR(-EIO));
	mnt_make_shortterm(nullptr);
}

TEST_F(mounts, create_mount)
{
	struct fs_context *fc = ktest_fs_context(&ktest_fs_type, 0);
	ASSERT_NE(fc, nullptr);
	EXPECT_EQ(vfs_create_mount(fc), ERR_PTR(-EINVAL)) << "no root yet";
	ASSERT_EQ(vfs_get_tree(fc), 0);
	struct super_block *sb = fc->root->d_sb;
	// vfs_get_tree returns with s_umount held for writing, and this test does not go through
	// fc_mount.
	up_write(&sb->s_umount);

	// Both mounts come from one context and share its instance. The first is made before
	// SB_KERNMOUNT and the source are set and shows the defaults; the second shows what these two
	// change.
	struct vfsmount *a = vfs_create_mount(fc);
	fc->sb_flags |= SB_KERNMOUNT;
	ASSERT_EQ(vfs_parse_fs_string(fc, "source", "dev7", 4), 0);
	struct vfsmount *b = vfs_create_mount(fc);
	ASSERT_FALSE(IS_ERR(a));
	ASSERT_FALSE(IS_ERR(b));
	struct mount *ma = real_mount(a), *mb = real_mount(b);
	EXPECT_STREQ(ma->mnt_devname, "none");
	EXPECT_STREQ(mb->mnt_devname, "dev7");
	EXPECT_EQ(a->mnt_flags, 0);
	EXPECT_EQ(b->mnt_flags, MNT_INTERNAL);
	EXPECT_EQ(a->mnt_root, fc->root);
	EXPECT_EQ(ma->mnt_mountpoint, a->mnt_root);
	EXPECT_EQ(ma->mnt_parent, ma);
	EXPECT_EQ(ma->mnt_count, 1);
	EXPECT_EQ(ma->mnt_ns, nullptr);
	EXPECT_EQ(mb->mnt_id, ma->mnt_id + 1) << "the lowest free ids";
	EXPECT_EQ(sb->s_mounts.next, &ma->mnt_instance) << "at the tail of the instance's list";
	EXPECT_EQ(sb->s_mounts.prev, &mb->mnt_instance);
	EXPECT_EQ(atomic_read(&sb->s_active), 3) << "the context and each mount";
	put_fs_context(fc);

	// An internal mount ends at its last reference; the other when its task returns.
	int put_supers = ktest_fs.put_super;
	// The extra reference makes the first mntput a plain drop. The second is the last one, and
	// s_active falls from 2 to 1 inside that call, with no settle needed.
	EXPECT_EQ(mntget(b), b);
	mntput(b);
	mntput(b);
	EXPECT_EQ(atomic_read(&sb->s_active), 1);
	EXPECT_EQ(sb->s_mounts.prev, &ma->mnt_instance) << "off the instance's list";
	// The last active reference on the instance goes with this mount, hence exactly one put_super
	// after settling.
	mntput(a);
	settle();
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1);
}

TEST_F(mounts, last_drops_as_task_work_and_from_kernel_threads)
{
	int put_supers = ktest_fs.put_super;
	// A task that returns to user space finishes the mount then.
	struct task_struct *p = ktest_task_create("process", [&] {
		// With the flag cleared, mntput takes the task for one that returns to user space and
		// queues the work on it. The flag is set again before the task function ends.
		current->flags &= ~TASKF_KTHREAD;
		struct vfsmount *m = mount_new();
		mntput(m);
		EXPECT_EQ(ktest_fs.put_super, put_supers) << "queued on the task";
		EXPECT_TRUE(task_work_pending(current));
		EXPECT_FALSE(delayed_work_pending(&delayed_mntput_work));
		// Does by hand what the return to user space would do.
		task_work_run_pending();
		EXPECT_EQ(ktest_fs.put_super, put_supers + 1);
		current->flags |= TASKF_KTHREAD;
	});
	ktest_task_finish(p);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1);

	// Two mounts end in a kernel thread: the first schedules the work, which takes both.
	struct vfsmount *a = mount_new(), *b = mount_new();
	bool pending_after_first = false, pending_after_second = false;
	struct task_struct *t = ktest_task_create("kmntput", [&] {
		mntput(a);
		// Sampled inside the thread, straight after each drop, because later the work may have run
		// already.
		pending_after_first = delayed_work_pending(&delayed_mntput_work);
		mntput(b);
		pending_after_second = delayed_work_pending(&delayed_mntput_work);
	});
	ktest_task_finish(t);
	EXPECT_TRUE(pending_after_first);
	EXPECT_TRUE(pending_after_second);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1) << "not before the work runs";
	// The ticks let the delay of the work expire before the work is run. The count then goes from
	// 1 to 3 above the start, since one run takes both queued mounts.
	ktest_tick(2);
	ktest_run_tasks();
	ktest_run_work();
	EXPECT_FALSE(delayed_work_pending(&delayed_mntput_work));
	EXPECT_EQ(ktest_fs.put_super, put_supers + 3) << "both mounts ended in one run";
	settle();
}

TEST_F(mounts, write_access)
{
	struct vfsmount *m = mount_new();
	struct mount *mnt = real_mount(m);
	struct super_block *sb = m->mnt_sb;

	ASSERT_EQ(mnt_want_write(m), 0);
	EXPECT_EQ(mnt->mnt_writers, 1);
	// The writers are held off before they are counted, so a refusal has to undo the hold and
	// leave s_readonly_remount at 0. Otherwise the mount would stay closed to writers after a
	// remount that never happened.
	EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY) << "a writer";
	EXPECT_EQ(m->mnt_flags & MNT_WRITE_HOLD, 0) << "the hold is lifted again";
	EXPECT_EQ(sb->s_readonly_remount, 0);
	mnt_drop_write(m);
	EXPECT_EQ(mnt->mnt_writers, 0);

	// No mount has a writer at this point, so the -EBUSY can only come from this count, raised by
	// hand.
	atomic_long_inc(&sb->s_remove_count);
	EXPECT_EQ(sb_prepare_remount_readonly(sb), -EBUSY) << "a file pending removal";
	atomic_long_dec(&sb->s_remove_count);
	EXPECT_EQ(sb_prepare_remount_readonly(sb), 0);
	EXPECT_EQ(sb->s_readonly_remount, 1);
	EXPECT_EQ(mnt_want_write(m), -EROFS) << "the instance is turning read-only";
	// Success leaves the flag set. Unless it is cleared here, the next refusal could come from the
	// instance and would say nothing about the mount's own MNT_READONLY.
	sb->s_readonly_remount = 0;

	m->mnt_flags |= MNT_READONLY;
	EXPECT_TRUE(__mnt_is_readonly(m));
	EXPECT_EQ(mnt_want_write(m), -EROFS);
	EXPECT_EQ(mnt->mnt_writers, 0) << "a refused writer leaves no count";
	EXPECT_EQ(sb_prepare_remount_readonly(sb), 0) << "read-only mounts are skipped";
	sb->s_readonly_remount = 0;
	m->mnt_flags &= ~MNT_READONLY;

	// With no writer counted the hold succeeds, and it stays in force until mnt_unhold_writers
	// lifts it.
	EXPECT_EQ(mnt_hold_writers(mnt), 0);
	EXPECT_NE(m->mnt_flags & MNT_WRITE_HOLD, 0);
	mnt_unhold_writers(mnt);
	EXPECT_EQ(m->mnt_flags & MNT_WRITE_HOLD, 0);
	mntput(m);
	settle();
}

TEST_F(mounts, mountpoints)
{
	struct vfsmount *m = mount_new();
	struct dentry *dir = child(m->mnt_root);
	int count = dir->d_lockref.count;

	struct mountpoint *mp = get_mountpoint(dir);
	ASSERT_FALSE(IS_ERR(mp));
	EXPECT_NE(dir->d_flags & DCACHE_MOUNTED, 0U);
	EXPECT_EQ(mp->m_dentry, dir);
	EXPECT_EQ(mp->m_count, 1);
	EXPECT_EQ(dir->d_lockref.count, count + 1);
	EXPECT_EQ(get_mountpoint(dir), mp) << "one record per dentry";
	EXPECT_EQ(mp->m_count, 2);
	// The lookup counts a reference as well, which makes three users. Two puts leave one and the
	// mark stays; the third reaches zero and clears it.
	EXPECT_EQ(lookup_mountpoint(dir), mp);
	put_mountpoint(mp);
	put_mountpoint(mp);
	EXPECT_NE(dir->d_flags & DCACHE_MOUNTED, 0U);
	put_mountpoint(mp);
	EXPECT_EQ(dir->d_flags & DCACHE_MOUNTED, 0U) << "the last user clears the mark";
	EXPECT_EQ(lookup_mountpoint(dir), nullptr);
	// put_mountpoint only sets the dentry reference aside, and namespace_unlock drops what was
	// collected. An empty lock and unlock pair is therefore enough to bring the count back.
	namespace_lock();
	namespace_unlock();
	EXPECT_EQ(dir->d_lockref.count, count) << "its reference goes with namespace_unlock";

	// An unlinked dentry: marked already, or not.
	struct dentry *gone = child(m->mnt_root, true);
	// The mark is set by hand with no record behind it, so get_mountpoint can neither find a
	// record nor make one.
	gone->d_flags |= DCACHE_MOUNTED;
	EXPECT_EQ(get_mountpoint(gone), ERR_PTR(-ENOENT));
	gone->d_flags &= ~DCACHE_MOUNTED;
	EXPECT_EQ(get_mountpoint(gone), ERR_PTR(-ENOENT)) << "refused, not retried for ever";
	// Below a removed directory.
	struct dentry *orphan = child(gone);
	EXPECT_EQ(get_mountpoint(orphan), ERR_PTR(-ENOENT));
	drop_dentries();
	mntput(m);
	settle();
}

TEST_F(mounts, stacked_mounts)
{
	struct vfsmount *a = mount_new(), *b = mount_new(), *c = mount_new();
	struct dentry *a_dir = child(a->mnt_root), *a_other = child(a->mnt_root);
	struct dentry *b_dir = child(b->mnt_root), *c_dir = child(c->mnt_root);
	attach(b, a, a_dir);
	attach(c, b, b_dir);
	// One reference on each parent for the child attached to it, which attach leaves out. They are
	// dropped again below, each after its child is detached.
	mntget(a);
	mntget(b);

	EXPECT_EQ(__lookup_mnt(a, a_dir), real_mount(b));
	EXPECT_EQ(__lookup_mnt(a, a_other), nullptr);
	EXPECT_EQ(__lookup_mnt(b, a_dir), nullptr) << "the parent is part of the key";
	struct path on_a = {a, a_dir};
	int count = real_mount(b)->mnt_count;
	EXPECT_EQ(lookup_mnt(&on_a), b);
	EXPECT_EQ(real_mount(b)->mnt_count, count + 1) << "a counted reference";
	mntput(b);
	EXPECT_TRUE(path_is_mountpoint(&on_a));
	struct path not_mounted = {a, a_other};
	EXPECT_FALSE(path_is_mountpoint(&not_mounted));

	// The walk climbs from p1 through the parent mounts until it stands on the mount of p2, then
	// compares dentries. From c_dir it goes to b at b_dir and on to a at a_dir: under a_dir, but
	// not under a_other. A path counts as under itself, and a climb from a never meets c.
	struct {
		struct path p1, p2;
		bool under;
	} const cases[] = {
		{{c, c->mnt_root}, {a, a->mnt_root}, true},
		{{c, c_dir}, {a, a_dir}, true},
		{{c, c_dir}, {b, b->mnt_root}, true},
		{{c, c->mnt_root}, {b, b_dir}, true},
		{{c, c_dir}, {a, a_other}, false},
		{{a, a->mnt_root}, {c, c->mnt_root}, false},
		{{b, b->mnt_root}, {c, c->mnt_root}, false},
		{{b, b_dir}, {b, b_dir}, true},
	};
	for (const auto &k : cases)
		EXPECT_EQ(path_is_under(&k.p1, &k.p2), k.under) << &k - cases;
	EXPECT_TRUE(is_path_reachable(real_mount(c), c_dir, &on_a));

	// The tree is busy while anything beyond its own links holds it.
	EXPECT_EQ(may_umount_tree(a), 1);
	mntget(c);
	EXPECT_EQ(may_umount_tree(a), 1) << "two per mount";
	mntget(c);
	EXPECT_EQ(may_umount_tree(a), 0);
	EXPECT_EQ(may_umount(c), 0);
	mntput(c);
	mntput(c);
	EXPECT_EQ(may_umount(c), 1);

	// Taken apart from the top down to a, so that each mount has lost its child before it is
	// detached itself.
	detach(c);
	mntput(b);
	detach(b);
	mntput(a);
	EXPECT_FALSE(path_is_mountpoint(&on_a));
	drop_dentries();
	for (auto *m : {a, b, c})
		mntput(m);
	settle();
}

TEST_F(mounts, stuck_children_end_with_their_parent)
{
	struct vfsmount *parent = mount_new(), *kid = mount_new();
	struct dentry *dir = child(parent->mnt_root);
	attach(kid, parent, dir);
	// The test never puts the reference of kid, so a second put_super above this value can only
	// come from the end of the parent.
	int put_supers = ktest_fs.put_super;

	// The parent's last reference goes while the child is still attached.
	mntput(parent);
	struct mount *k = real_mount(kid);
	EXPECT_EQ(k->mnt_parent, k) << "the child was detached";
	EXPECT_EQ(dir->d_flags & DCACHE_MOUNTED, 0U);
	EXPECT_EQ(__lookup_mnt(parent, dir), nullptr);
	// dir was still held across the parent's last mntput. That works because the instance lasts
	// until settle, which therefore has to come after this.
	drop_dentries();
	settle();
	EXPECT_EQ(ktest_fs.put_super, put_supers + 2) << "and ended with its parent";
}

TEST_F(mounts, kernel_internal_mounts)
{
	int put_supers = ktest_fs.put_super;
	EXPECT_EQ(kern_mount(nullptr), ERR_PTR(-EINVAL));
	EXPECT_EQ(vfs_kern_mount(nullptr, 0, nullptr, nullptr), ERR_PTR(-EINVAL));

	struct vfsmount *k = kern_mount(&ktest_fs_type);
	ASSERT_FALSE(IS_ERR(k));
	// The field holds a marker and not a null pointer, so is_mounted has to tell the marker from a
	// real namespace.
	EXPECT_EQ(real_mount(k)->mnt_ns, MNT_NS_INTERNAL);
	EXPECT_FALSE(is_mounted(k)) << "in no namespace";
	EXPECT_EQ(k->mnt_flags, MNT_INTERNAL);
	EXPECT_NE(k->mnt_sb->s_flags & SB_KERNMOUNT, 0U);
	EXPECT_STREQ(real_mount(k)->mnt_devname, "ktestfs") << "the type's name as the source";
	mntget(k);
	mntput(k);
	EXPECT_EQ(ktest_fs.put_super, put_supers);
	kern_unmount(k);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 1) << "at once, without task work";

	// The hole in the middle must be passed over; the two real mounts take the count from 1 to 3
	// above the start.
	struct vfsmount *arr[3] = {kern_mount(&ktest_fs_type), nullptr, kern_mount(&ktest_fs_type)};
	kern_unmount_array(arr, 3);
	EXPECT_EQ(ktest_fs.put_super, put_supers + 3);

	// Legacy data and a source through vfs_kern_mount.
	char data[] = "x=1";
	struct vfsmount *old = vfs_kern_mount(&ktest_legacy_fs_type, 0, "olddev", data);
	ASSERT_FALSE(IS_ERR(old));
	EXPECT_STREQ(ktest_fs.legacy_data, "x=1");
	EXPECT_STREQ(real_mount(old)->mnt_devname, "olddev");
	struct vfsmount *sub = vfs_submount(old->mnt_root, &ktest_fs_type, "s", nullptr);
	ASSERT_FALSE(IS_ERR(sub));
	// Automounts only below instances of the initial user namespace.
	struct user_namespace *owner = old->mnt_sb->s_user_ns, other = {};
	old->mnt_sb->s_user_ns = &other;
	EXPECT_EQ(vfs_submount(old->mnt_root, &ktest_fs_type, "s", nullptr), ERR_PTR(-EPERM));
	old->mnt_sb->s_user_ns = owner;
	// Makes filling the instance fail. The error has to come out of vfs_kern_mount unchanged.
	ktest_fs.fill_error = -EIO;
	EXPECT_EQ(vfs_kern_mount(&ktest_fs_type, 0, nullptr, nullptr), ERR_PTR(-EIO));
	ktest_fs.fill_error = 0;
	mntput(sub);
	mntput(old);
	settle();
}

TEST_F(mounts, hash_sizes_from_the_command_line)
{
	const struct setup_switch *sw = nullptr;
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (!strcmp(setup_switch_table()[i].str, "mhash_entries="))
			sw = &setup_switch_table()[i];
	ASSERT_NE(sw, nullptr);
	// The value is read with its prefix, as hexadecimal: 0x800 is 2048.
	char empty[] = "", value[] = "0x800";
	EXPECT_EQ(sw->setup_func(empty), 0) << "no value: not handled";
	EXPECT_EQ(sw->setup_func(value), 1);
	EXPECT_EQ(mhash_entries, 2048UL);

	KlogCapture log;
	mnt_hash_tables_init();
	mhash_entries = 0;
	// 2048 entries are 2 to the power of 11, which gives the shift 11 and the mask 2047. The 8192
	// bytes in the log line are 4 per entry, or two pages of 4096, hence order 1.
	EXPECT_EQ(m_hash_mask, 2047U);
	EXPECT_EQ(m_hash_shift, 11U);
	EXPECT_TRUE(log.contains("Mount-cache hash table entries: 2048 (order: 1, 8192 bytes, linear)")) << log.joined();
	EXPECT_TRUE(log.contains("Mountpoint-cache hash table entries: ")) << "the other sized from memory";
	// No size was asked for this table, so only a lower bound is checked: 1024 entries give the
	// mask 1023.
	EXPECT_GE(mp_hash_mask, 1023U);
}

TEST_F(mounts, boot_tree_on_rootfs)
{
	struct mount *root = init_mnt_ns.root;
	ASSERT_NE(root, nullptr);
	EXPECT_STREQ(root->mnt.mnt_sb->s_type->name, "rootfs");
	EXPECT_STREQ(root->mnt_devname, "rootfs");
	EXPECT_EQ(root->mnt_ns, &init_mnt_ns);
	EXPECT_NE(root->mnt.mnt_flags & MNT_LOCKED, 0);
	EXPECT_EQ(init_mnt_ns.mounts, 1U);
	EXPECT_EQ(init_mnt_ns.list.next, &root->mnt_list);
	EXPECT_EQ(init_fs.root.mnt, &root->mnt);
	EXPECT_EQ(init_fs.root.dentry, root->mnt.mnt_root);
	EXPECT_EQ(init_fs.pwd.mnt, &root->mnt);
	EXPECT_TRUE(S_ISDIR(root->mnt.mnt_root->d_inode->i_mode));
	EXPECT_TRUE(check_mnt(root));
	EXPECT_TRUE(mnt_may_suid(&root->mnt));

	// A mount outside the caller's namespace grants no set-id bits.
	struct vfsmount *m = mount_new();
	// The mount was never attached and has no namespace, so it is refused even without MNT_NOSUID.
	// Setting the flag must not change the answer.
	EXPECT_FALSE(mnt_may_suid(m));
	m->mnt_flags |= MNT_NOSUID;
	EXPECT_FALSE(mnt_may_suid(m));
	mntput(m);

	// Unlink and rename ask whether a mount of the namespace sits on a
	// dentry: the root mount sits on its own root.
	EXPECT_TRUE(__is_local_mountpoint(root->mnt.mnt_root));
	EXPECT_FALSE(__is_local_mountpoint(child(root->mnt.mnt_root)));
}

} // namespace
