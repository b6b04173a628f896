// The dentry cache on the test file system: names inline and external,
// lookups locked, lock-free and in parallel, references and the kill path,
// the unused and negative counts; moves and exchanges, alias splicing,
// shrinking, invalidation, mount marks and unmount teardown; and a
// lock-free reader racing renames.
#include <sstream>
#include <string>
#include <vector>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/path.h>
#include <zelvo/sysctl.h>
#include <zelvo/string.h>
#include <zelvo/completion.h>
#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include "../../fs/mount.h"

namespace {

// Exercises the dentry cache through a test file system whose entries and errors the tests set up
// by hand. The fixture mounts a fresh superblock for a test; make adds an entry to the disk and
// looks it up, cached asks the cache alone, and dentry_state reads the global counts through the
// sysctl handler. make, mkdir and cached return a reference that the test must put, since counts
// are compared exactly. Tests that need other hooks call remount, and settle ends an RCU grace
// period so that deferred frees take place. Concurrent cases run as tasks that switch where they
// sleep or yield.
struct dcache : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		static bool registered;
		if (!registered) {
			registered = true;
			dcache_sysctls_init();
		}
	}
	struct super_block *sb = nullptr;
	unsigned int tasks_ = 0;

	void SetUp() override
	{
		ktest_fs_reset();
		mount();
	}
	void TearDown() override
	{
		if (sb)
			ktest_fs_umount(sb);
		settle();
	}
	void mount()
	{
		sb = ktest_fs_mount(&ktest_fs_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
	}
	// Mount again with the hooks as the test set them.
	void remount(const ktest_fs_hooks &hooks)
	{
		// The old mount goes first, under its own hooks. Assigning ktest_fs then also clears the
		// call counters, so expectations count from zero.
		ktest_fs_umount(sb);
		settle();
		ktest_fs = hooks;
		mount();
	}
	static void settle()
	{
		ktest_run_tasks();
		rcu_test_end_grace_period();
		// What the grace period released may have queued more work, so the tasks run once more.
		ktest_run_tasks();
	}
	struct dentry *root() { return sb->s_root; }
	// A "disk" entry under dir, looked up (referenced).
	struct dentry *make(struct dentry *dir, const char *name, unsigned long ino, umode_t mode = S_IFREG | 0644)
	{
		// The entry has to exist before the lookup, or a negative dentry would be cached for the
		// name.
		ktest_fs_add_entry(sb, dir->d_inode->i_number, name, ino, mode);
		struct dentry *d = ktest_fs_lookup(dir, name);
		EXPECT_FALSE(IS_ERR_OR_NULL(d)) << name;
		return d;
	}
	struct dentry *mkdir(struct dentry *dir, const char *name, unsigned long ino)
	{
		return make(dir, name, ino, S_IFDIR | 0755);
	}
	static struct qstr name_of(struct dentry *dir, const char *name)
	{
		// The hash is salted with dir, so the result fits that parent alone; name is not copied
		// and must outlive the qstr.
		struct qstr q = qstr_init(name, (u32)strlen(name));
		q.hash = full_name_hash(dir, name, q.len);
		return q;
	}
	// The cached dentry (referenced), or null.
	static struct dentry *cached(struct dentry *dir, const char *name)
	{
		struct qstr q = name_of(dir, name);
		return d_lookup(dir, &q);
	}
	static bool is_cached(struct dentry *dir, const char *name)
	{
		struct dentry *d = cached(dir, name);
		dput(d);
		// d is compared here, not followed; the put may have ended its life.
		return d != nullptr;
	}
	static std::string name(const struct dentry *d) { return std::string((const char *)d->d_name.name, d->d_name.len); }

	// Finds the dentry-state entry among the sysctl tables registered for fs and calls its read
	// handler, then splits the text into numbers. The tests use index 0 for dentries in existence,
	// 1 for unused and 4 for unused negative ones. If the entry is not found, the test is marked
	// failed and the list is empty.
	static std::vector<unsigned long> dentry_state()
	{
		const struct ctl_table *t = nullptr;
		struct ctl_table_header *head;
		list_for_each_entry(head, &sysctl_table_root.default_set.headers, set_link) {
			if (strcmp(head->path, "fs"))
				continue;
			for (int i = 0; i < head->ctl_table_size; i++)
				if (!strcmp(head->ctl_table[i].procname, "dentry-state"))
					t = &head->ctl_table[i];
		}
		EXPECT_NE(t, nullptr);
		if (!t)
			return {};
		EXPECT_EQ(t->mode, 0444);
		char buf[256];
		size_t len = sizeof(buf);
		loff_t pos = 0;
		EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
		std::istringstream in(std::string(buf, len));
		std::vector<unsigned long> v;
		for (unsigned long x; in >> x;)
			v.push_back(x);
		return v;
	}
};

constexpr umode_t DIR_MODE = S_IFDIR | 0755;

} // namespace

/* ---- Names and allocation ---- */

TEST_F(dcache, names_inline_up_to_39_bytes_external_from_40)
{
	// The inline area has 40 bytes, so 39 characters and the NUL fill it and one more character
	// forces a separate allocation.
	std::string n39(39, 'i'), n40(40, 'e');
	int root_count = d_count(root());
	struct qstr q39 = name_of(root(), n39.c_str()), q40 = name_of(root(), n40.c_str());

	struct dentry *a = d_alloc(root(), &q39);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a->d_name.name, a->d_iname);
	EXPECT_EQ(name(a), n39);
	EXPECT_EQ(a->d_iname[39], 0);
	EXPECT_EQ(a->d_name.hash_len, q39.hash_len);

	struct dentry *b = d_alloc(root(), &q40);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(b->d_name.name, b->d_iname);
	EXPECT_EQ(std::string((const char *)b->d_name.name), n40) << "NUL-terminated";
	// The name pointer leads into the middle of the allocation; container_of steps back to the
	// header with the count. The header takes 8 bytes, so 8 + 40 + 1 is 49.
	auto *ext = container_of(b->d_name.name, struct external_name, name[0]);
	EXPECT_EQ(atomic_read(&ext->u.count), 1);
#if defined(__SANITIZE_ADDRESS__)
	// Header, characters and NUL: 49 bytes, no more.
	EXPECT_FALSE(__asan_address_is_poisoned((char *)ext + 48));
	EXPECT_TRUE(__asan_address_is_poisoned((char *)ext + 49));
#endif
	EXPECT_EQ(a->d_parent, root());
	EXPECT_EQ(d_count(root()), root_count + 2) << "each child holds its parent";
	dput(a);
	dput(b);
	EXPECT_EQ(d_count(root()), root_count) << "unhashed children die at their last put";

	struct dentry *anon = d_alloc_anon(sb);
	ASSERT_NE(anon, nullptr);
	EXPECT_EQ(name(anon), "/");
	EXPECT_EQ(anon->d_name.len, 1U);
	EXPECT_EQ(anon->d_name.hash, 0U);
	EXPECT_TRUE(IS_ROOT(anon));
	EXPECT_TRUE(d_unhashed(anon));
	EXPECT_EQ(d_count(anon), 1);
	dput(anon);

	struct dentry *c = d_alloc_name(root(), "named");
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->d_name.hash_len, hashlen_string(root(), "named")) << "salted with the parent";
	dput(c);
}

TEST_F(dcache, name_copies_never_leave_the_inline_area)
{
	struct dentry *d = make(root(), "abc", 2);
	// Bytes on both sides of the snapshot show a write that leaves it.
	struct {
		unsigned char before[8];
		struct name_snapshot snap;
		unsigned char after[8];
	} guarded;
	memset(&guarded, 0x5a, sizeof(guarded));

	// A length that no inline name can have: the copy warns once and stops at the area.
	unsigned int warnings = ktest_warning_count();
	KlogCapture log;
	u32 len = d->d_name.len;
	// The length is set to 60 while the text is still inline, so the copy asks for 61 bytes from
	// an area of 40. It is put back right after, before the name is used again.
	d->d_name.len = 60;
	take_dentry_name_snapshot(&guarded.snap, d);
	d->d_name.len = len;
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("memcpy: detected field-spanning write (size 61) of single name->inline_name"))
		<< log.joined();
	EXPECT_TRUE(log.contains("(size 40)"));
	for (unsigned char c : guarded.after)
		ASSERT_EQ(c, 0x5a);
	EXPECT_EQ(guarded.snap.inline_name[DNAME_INLINE_LEN - 1], 0);
	release_dentry_name_snapshot(&guarded.snap);

	// An intact one: a copy of the short name, a shared reference on a long one.
	take_dentry_name_snapshot(&guarded.snap, d);
	EXPECT_STREQ((const char *)guarded.snap.name.name, "abc");
	EXPECT_EQ(guarded.snap.name.name, guarded.snap.inline_name);
	release_dentry_name_snapshot(&guarded.snap);
	// 50 characters are stored outside the dentry, so the snapshot takes a reference, 1 to 2, in
	// place of a copy, and the release returns it.
	std::string long_name(50, 'l');
	struct dentry *l = make(root(), long_name.c_str(), 3);
	auto *ext = container_of(l->d_name.name, struct external_name, name[0]);
	take_dentry_name_snapshot(&guarded.snap, l);
	EXPECT_EQ(guarded.snap.name.name, l->d_name.name);
	EXPECT_EQ(atomic_read(&ext->u.count), 2);
	release_dentry_name_snapshot(&guarded.snap);
	EXPECT_EQ(atomic_read(&ext->u.count), 1);
	dput(l);
	dput(d);
}

/* ---- Lookup ---- */

TEST_F(dcache, lookups_locked_and_lock_free)
{
	struct dentry *dir = mkdir(root(), "dir", 2);
	struct dentry *f = make(dir, "file", 3);
	EXPECT_EQ(ktest_fs.lookup, 2);
	EXPECT_TRUE(d_can_lookup(dir));
	EXPECT_TRUE(d_is_reg(f));
	EXPECT_FALSE(d_unhashed(f));

	struct dentry *again = ktest_fs_lookup(dir, "file");
	EXPECT_EQ(again, f) << "answered by the cache";
	EXPECT_EQ(ktest_fs.lookup, 2);
	EXPECT_EQ(d_count(f), 2);
	dput(again);

	// Same name, other parent: another hash and no match.
	EXPECT_FALSE(is_cached(root(), "file"));
	struct qstr q = name_of(dir, "file");
	// Start with an odd value, so that the even one found below proves that the lookup stored its
	// sample.
	unsigned int seq = 1;
	// The lookup takes no reference and relies on the RCU read section.
	rcu_read_lock();
	EXPECT_EQ(d_lookup_rcu(dir, &q, &seq), f);
	rcu_read_unlock();
	EXPECT_EQ(seq & 1, 0U);
	EXPECT_FALSE(read_seqcount_retry(&f->d_seq, seq));
	EXPECT_EQ(d_count(f), 1) << "no reference taken";

	// A drop makes every earlier sample stale and hides the dentry.
	d_drop(f);
	// The drop enters and leaves one write section, which adds 2 and keeps the count even.
	EXPECT_EQ(f->d_seq.sequence, seq + 2);
	EXPECT_TRUE(read_seqcount_retry(&f->d_seq, seq));
	rcu_read_lock();
	EXPECT_EQ(d_lookup_rcu(dir, &q, &seq), nullptr);
	rcu_read_unlock();
	EXPECT_EQ(cached(dir, "file"), nullptr);

	// The qstr has no hash yet; the call fills it in.
	struct qstr raw = qstr_init("dir", 3);
	struct dentry *h = d_hash_and_lookup(root(), &raw);
	EXPECT_EQ(h, dir);
	EXPECT_EQ(raw.hash, full_name_hash(root(), "dir", 3));
	dput(h);

	// A dropped dentry still holds its parent.
	struct dentry *parent = dget_parent(f);
	EXPECT_EQ(parent, dir);
	dput(parent);
	dput(f);
	dput(dir);
}

TEST_F(dcache, parallel_lookups_of_one_name)
{
	struct completion gate;
	init_completion(&gate);
	ktest_fs_add_entry(sb, 1, "p", 10, S_IFREG | 0644);
	// Lookups in the file system now sleep until the gate opens, which keeps the first task in the
	// middle of its lookup while the second arrives.
	ktest_fs.lookup_gate = &gate;
	struct dentry *ra = nullptr, *rb = nullptr;

	struct task_struct *a = ktest_task_create("lookup-a", [&] { ra = ktest_fs_lookup(root(), "p"); });
	ktest_run_tasks();
	EXPECT_EQ(ktest_fs.lookup, 1) << "the first asks the file system";
	EXPECT_FALSE(is_cached(root(), "p")) << "in lookup, not hashed";
	struct task_struct *b = ktest_task_create("lookup-b", [&] { rb = ktest_fs_lookup(root(), "p"); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(b)) << "the second sleeps on the first's lookup";
	EXPECT_EQ(ktest_fs.lookup, 1);

	// Clear the gate before opening it, so that a later lookup does not stop there too.
	ktest_fs.lookup_gate = nullptr;
	complete(&gate);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(a));
	ASSERT_TRUE(ktest_task_done(b));
	EXPECT_EQ(ra, rb) << "the second gets the hashed dentry";
	EXPECT_EQ(ktest_fs.lookup, 1);
	ASSERT_FALSE(IS_ERR_OR_NULL(ra));
	// One reference for each of the two tasks.
	EXPECT_EQ(d_count(ra), 2);
	EXPECT_FALSE(d_in_lookup(ra));
	dput(ra);
	dput(rb);
	ktest_task_put(a);
	ktest_task_put(b);

	// The first lookup fails: its dentry is dropped, the waiter looks up again.
	init_completion(&gate);
	ktest_fs.lookup_gate = &gate;
	// The injected error hits the first lookup alone; the waiter then finds no dentry and asks
	// again. The count ends at 3: one for p, the failed one for q and the retry.
	ktest_fs.lookup_error = -EIO;
	ktest_fs_add_entry(sb, 1, "q", 11, S_IFREG | 0644);
	a = ktest_task_create("lookup-a", [&] { ra = ktest_fs_lookup(root(), "q"); });
	ktest_run_tasks();
	b = ktest_task_create("lookup-b", [&] { rb = ktest_fs_lookup(root(), "q"); });
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(b));
	ktest_fs.lookup_gate = nullptr;
	complete(&gate);
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(a));
	ASSERT_TRUE(ktest_task_done(b));
	EXPECT_EQ(PTR_ERR(ra), -EIO);
	ASSERT_FALSE(IS_ERR_OR_NULL(rb));
	EXPECT_EQ(ktest_fs.lookup, 3) << "the waiter retried with a lookup of its own";
	EXPECT_EQ(rb->d_inode->i_number, 11UL);
	dput(rb);
	ktest_task_put(a);
	ktest_task_put(b);
}

/* ---- References, deletion and counts ---- */

TEST_F(dcache, dput_kills_what_d_delete_refuses_to_cache)
{
	ktest_fs_hooks hooks = {};
	hooks.dentry_ops = true;
	hooks.delete_on_put = true;
	remount(hooks);

	int root_count = d_count(root());
	struct dentry *dir = mkdir(root(), "d", 2);
	struct dentry *f = make(dir, "f", 3);
	ASSERT_TRUE(f->d_flags & DCACHE_OP_DELETE);
	// Counts d and f as well, so losing both gives before - 2.
	unsigned long before = dentry_state()[0];
	dput(dir);
	EXPECT_EQ(ktest_fs.d_delete, 0) << "the child still holds the directory";
	// Still readable after the put, because f holds a reference to its parent.
	EXPECT_EQ(d_count(dir), 1);

	dput(f);
	EXPECT_EQ(ktest_fs.d_delete, 2) << "the child, then its parent in the same call";
	EXPECT_EQ(ktest_fs.d_release, 2);
	EXPECT_EQ(dentry_state()[0], before - 2);
	EXPECT_EQ(d_count(root()), root_count);
	EXPECT_FALSE(is_cached(root(), "d"));
}

TEST_F(dcache, d_delete_unhashes_or_turns_negative)
{
	struct dentry *f = make(root(), "shared", 2);
	// With a second reference others may still be using the inode, so d_delete must leave it
	// attached.
	struct dentry *other = dget(f);
	d_delete(f);
	EXPECT_TRUE(d_unhashed(f)) << "another holder: only unhashed";
	EXPECT_NE(f->d_inode, nullptr);
	dput(other);
	dput(f);

	struct dentry *g = make(root(), "alone", 3);
	// Set by hand to show that turning negative clears it.
	g->d_flags |= DCACHE_CANT_MOUNT;
	d_delete(g);
	EXPECT_FALSE(d_unhashed(g)) << "the only holder: negative in place";
	EXPECT_EQ(g->d_inode, nullptr);
	EXPECT_TRUE(d_is_negative(g));
	EXPECT_FALSE(g->d_flags & DCACHE_CANT_MOUNT);
	dput(g);
	struct dentry *neg = cached(root(), "alone");
	EXPECT_EQ(neg, g) << "the negative entry answers later lookups";
	dput(neg);
}

TEST_F(dcache, unused_and_negative_counts)
{
	std::vector<unsigned long> s0 = dentry_state();
	ASSERT_EQ(s0.size(), 6U);
	EXPECT_EQ(s0[2], 45U);
	EXPECT_EQ(s0[3], 0U);
	EXPECT_EQ(s0[5], 0U);

	struct dentry *n = ktest_fs_lookup(root(), "missing");
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	EXPECT_TRUE(d_is_negative(n));
	EXPECT_EQ(dentry_state()[0], s0[0] + 1);
	dput(n);
	std::vector<unsigned long> s1 = dentry_state();
	EXPECT_EQ(s1[1], s0[1] + 1) << "unused";
	EXPECT_EQ(s1[4], s0[4] + 1) << "and negative";
	// n can be read without a reference here because nothing between the put and the scan below
	// reclaims unused dentries.
	EXPECT_TRUE(n->d_flags & DCACHE_LRU_LIST);
	EXPECT_EQ(d_count(n), 0) << "cached, still hashed";

	// Used again while on the LRU, then given an inode.
	struct dentry *again = cached(root(), "missing");
	ASSERT_EQ(again, n);
	d_instantiate(n, ktest_fs_iget(sb, 5, S_IFREG | 0644));
	std::vector<unsigned long> s2 = dentry_state();
	EXPECT_EQ(s2[4], s0[4]) << "positive now";
	EXPECT_EQ(s2[1], s1[1]) << "still counted unused until the LRU walk sees the reference";
	dput(n);
	EXPECT_TRUE(n->d_flags & DCACHE_REFERENCED) << "one more pass before reclaim";

	// The shrinker's scan: the referenced one rotates once, then goes.
	struct shrink_control sc = {};
	sc.gfp_mask = GFP_KERNEL;
	// One dentry per call, so that the pass that clears the mark and the pass that frees can be
	// told apart.
	sc.to_scan = 1;
	EXPECT_EQ(dentry_shrink_sb(sb, &sc), 0);
	EXPECT_FALSE(n->d_flags & DCACHE_REFERENCED);
	sc.to_scan = 1;
	EXPECT_EQ(dentry_shrink_sb(sb, &sc), 1);
	EXPECT_FALSE(is_cached(root(), "missing"));
	EXPECT_EQ(dentry_state()[1], s0[1]);
}

TEST_F(dcache, tmpfile_aliases_and_disconnected_dentries)
{
	struct inode *inode = new_inode(sb);
	ASSERT_NE(inode, nullptr);
	inode->i_number = 1234;
	inode->i_mode = S_IFREG | 0600;
	// One link, which d_tmpfile takes away again: the count must end at 0.
	set_nlink(inode, 1);
	struct dentry *d = d_alloc(root(), &slash_name);
	struct file file = {};
	file.f_path.dentry = d;
	d_tmpfile(&file, inode);
	EXPECT_EQ(name(d), "#1234");
	EXPECT_EQ(d->d_name.len, 5U);
	EXPECT_EQ(d->d_inode, inode);
	EXPECT_EQ(inode->i_nlink, 0U);
	dput(d);

	// Two aliases of a file: the unhashed one at the head is skipped.
	struct dentry *a = make(root(), "a", 7);
	struct inode *fi = a->d_inode;
	struct dentry *b = d_alloc_name(root(), "b");
	// An alias owns an inode reference and d_instantiate consumes one, so take it beforehand. New
	// aliases go to the head of the list, which puts the unhashed b before a.
	ihold(fi);
	d_instantiate(b, fi);
	EXPECT_EQ(hlist_entry(fi->i_aliases.first, struct dentry, d_alias_link), b);
	struct dentry *found = d_find_alias(fi);
	EXPECT_EQ(found, a);
	dput(found);
	found = d_find_any_alias(fi);
	EXPECT_EQ(found, b);
	dput(found);
	dput(b);
	dput(a);

	// A directory answers with its first alias, hashed or not.
	struct dentry *dir = mkdir(root(), "dir", 8);
	struct dentry *side = d_alloc_name(root(), "side");
	ihold(dir->d_inode);
	d_instantiate(side, dir->d_inode);
	found = d_find_alias(dir->d_inode);
	EXPECT_EQ(found, side);
	dput(found);
	dput(side);
	dput(dir);

	// An alias from a file handle dies at its last put.
	unsigned long before = dentry_state()[0];
	struct dentry *anon = d_obtain_alias(ktest_fs_iget(sb, 9, S_IFREG | 0644));
	ASSERT_FALSE(IS_ERR(anon));
	EXPECT_TRUE(anon->d_flags & DCACHE_DISCONNECTED);
	EXPECT_TRUE(IS_ROOT(anon));
	EXPECT_EQ(dentry_state()[0], before + 1);
	dput(anon);
	EXPECT_EQ(dentry_state()[0], before);
	EXPECT_EQ(PTR_ERR(d_obtain_alias(nullptr)), -ESTALE);
}

/* ---- Moves and exchanges ---- */

TEST_F(dcache, moves_within_and_across_directories)
{
	struct dentry *a = mkdir(root(), "A", 2), *b = mkdir(root(), "B", 3);
	struct dentry *f = make(a, "f", 4);
	struct dentry *g = ktest_fs_lookup(a, "g");
	ASSERT_TRUE(d_is_negative(g));
	int a_count = d_count(a), b_count = d_count(b);
	// A move is one write section of rename_lock, hence the expected step of 2.
	unsigned int r = rename_lock.seqcount.sequence;

	d_move(f, g);
	EXPECT_EQ(rename_lock.seqcount.sequence, r + 2);
	EXPECT_EQ(name(f), "g");
	EXPECT_EQ(f->d_parent, a);
	EXPECT_TRUE(d_unhashed(g)) << "the target is left unhashed";
	EXPECT_EQ(name(g), "g");
	EXPECT_EQ(d_count(a), a_count) << "within one directory";
	EXPECT_EQ(f->d_seq.sequence % 2, 0U);
	struct dentry *c = cached(a, "g");
	EXPECT_EQ(c, f);
	dput(c);
	EXPECT_FALSE(is_cached(a, "f"));
	dput(g);
	// g was unhashed, so its put freed it and gave back its hold on A; the count must be read
	// again.
	a_count = d_count(a);

	std::string long_name(45, 'x');
	// 45 characters do not fit inline, so f and h end up pointing to the same external name.
	struct dentry *h = ktest_fs_lookup(b, long_name.c_str());
	b_count = d_count(b);
	d_move(f, h);
	EXPECT_EQ(f->d_parent, b);
	EXPECT_EQ(name(f), long_name);
	EXPECT_EQ(f->d_name.name, h->d_name.name) << "a long name is shared";
	EXPECT_EQ(d_count(a), a_count - 1) << "one reference moves";
	EXPECT_EQ(d_count(b), b_count + 1);
	c = cached(b, long_name.c_str());
	EXPECT_EQ(c, f);
	dput(c);
	dput(h);
	EXPECT_TRUE(is_subdir(f, b));
	EXPECT_TRUE(is_subdir(f, root()));
	EXPECT_FALSE(is_subdir(f, a));
	EXPECT_TRUE(is_subdir(a, a));
	EXPECT_FALSE(is_subdir(b, f)) << "a directory does not lie below its child";
	dput(f);
	dput(a);
	dput(b);
}

TEST_F(dcache, exchanges_swap_names_and_hashes)
{
	struct dentry *a = make(root(), "ab", 2), *b = make(root(), "longer_name", 3);
	// Copies of the whole 40-byte areas, taken before the swap, so that bytes after the terminator
	// are compared as well.
	unsigned char ia[DNAME_INLINE_LEN], ib[DNAME_INLINE_LEN];
	memcpy(ia, a->d_iname, sizeof(ia));
	memcpy(ib, b->d_iname, sizeof(ib));
	u64 ha = a->d_name.hash_len, hb = b->d_name.hash_len;

	d_exchange(a, b);
	EXPECT_EQ(name(a), "longer_name");
	EXPECT_EQ(name(b), "ab");
	EXPECT_EQ(memcmp(a->d_iname, ib, sizeof(ib)), 0) << "the whole inline areas";
	EXPECT_EQ(memcmp(b->d_iname, ia, sizeof(ia)), 0);
	EXPECT_EQ(a->d_name.hash_len, hb);
	EXPECT_EQ(b->d_name.hash_len, ha);
	struct dentry *c = cached(root(), "ab");
	EXPECT_EQ(c, b);
	dput(c);

	std::string long_name(50, 'z');
	// a carries the inline name longer_name by now and l an external one: the mixed case.
	struct dentry *l = make(root(), long_name.c_str(), 4);
	const unsigned char *ext = l->d_name.name;
	d_exchange(l, a);
	EXPECT_EQ(name(l), "longer_name");
	EXPECT_EQ(l->d_name.name, l->d_iname) << "the inline name is copied into the other's area";
	EXPECT_EQ(a->d_name.name, ext) << "the external name changes hands";
	EXPECT_EQ(name(a), long_name);
	c = cached(root(), long_name.c_str());
	EXPECT_EQ(c, a);
	dput(c);
	dput(l);
	dput(a);
	dput(b);
}

/* ---- Splicing aliases ---- */

TEST_F(dcache, splice_moves_a_disconnected_directory_alias_into_place)
{
	struct dentry *alias = d_obtain_alias(ktest_fs_iget(sb, 30, DIR_MODE));
	ASSERT_FALSE(IS_ERR(alias));
	ASSERT_TRUE(IS_ROOT(alias));

	struct qstr q = name_of(root(), "found");
	struct dentry *d = d_alloc(root(), &q);
	// The second iget returns the same inode with one more reference. The splice finds the alias,
	// moves it to the name of d and returns it, so the caller must go on with the result and not
	// with d.
	struct dentry *res = d_splice_alias(ktest_fs_iget(sb, 30, DIR_MODE), d);
	EXPECT_EQ(res, alias);
	EXPECT_EQ(alias->d_parent, root());
	EXPECT_EQ(name(alias), "found");
	EXPECT_FALSE(d_unhashed(alias));
	EXPECT_TRUE(d_unhashed(d)) << "the passed dentry stays unused";
	EXPECT_EQ(d_count(d), 1);
	EXPECT_EQ(d->d_inode, nullptr);
	EXPECT_EQ(atomic_read(&alias->d_inode->i_count), 1) << "the inode reference was consumed";
	struct dentry *c = cached(root(), "found");
	EXPECT_EQ(c, alias);
	dput(c);
	dput(d);
	// res and alias are one dentry holding two references, one from d_obtain_alias and one from
	// the splice.
	dput(res);
	dput(alias);

	// No alias yet, or not a directory: the dentry itself is used.
	d = d_alloc(root(), &q);
	// Null means that d itself was used: without an inode it becomes a hashed negative dentry.
	EXPECT_EQ(d_splice_alias(nullptr, d), nullptr);
	EXPECT_FALSE(d_unhashed(d));
	dput(d);
	EXPECT_EQ(PTR_ERR(d_splice_alias((struct inode *)ERR_PTR(-EIO), nullptr)), -EIO);
}

TEST_F(dcache, splice_of_an_ancestor_is_a_loop)
{
	struct dentry *top = mkdir(root(), "top", 20);
	struct dentry *sub = mkdir(top, "sub", 21);
	// Inode 20 is top, so this entry leads from sub back to its own ancestor.
	ktest_fs_add_entry(sb, 21, "loop", 20, DIR_MODE);
	KlogCapture log;
	EXPECT_EQ(PTR_ERR(ktest_fs_lookup(sub, "loop")), -ELOOP);
	EXPECT_TRUE(log.contains("VFS: Lookup of 'loop' in ktestfs ktestfs would have caused loop")) << log.joined();
	// The reference taken for the failed lookup was given back.
	EXPECT_EQ(atomic_read(&top->d_inode->i_count), 1);
	EXPECT_FALSE(is_cached(sub, "loop"));

	// A connected alias elsewhere moves only when a rename could not be under way.
	struct dentry *other = mkdir(root(), "other", 22);
	ktest_fs_add_entry(sb, 22, "moved", 21, DIR_MODE);
	// With the rename mutex held by the test, the lookup must fail rather than wait, since nobody
	// else would release it.
	mutex_lock(&sb->s_vfs_rename_mutex);
	EXPECT_EQ(PTR_ERR(ktest_fs_lookup(other, "moved")), -ESTALE);
	mutex_unlock(&sb->s_vfs_rename_mutex);
	EXPECT_EQ(sub->d_parent, top);
	// Taken after the refused attempt; one reference then moves from top to other.
	int top_count = d_count(top), other_count = d_count(other);
	struct dentry *res = ktest_fs_lookup(other, "moved");
	EXPECT_EQ(res, sub);
	EXPECT_EQ(sub->d_parent, other);
	EXPECT_EQ(name(sub), "moved");
	EXPECT_EQ(d_count(top), top_count - 1);
	EXPECT_EQ(d_count(other), other_count + 1);
	dput(res);
	dput(other);
	dput(sub);
	dput(top);
}

TEST_F(dcache, case_insensitive_lookups_cache_the_stored_spelling)
{
	ktest_fs_hooks hooks = {};
	hooks.case_insensitive = true;
	remount(hooks);
	ktest_fs_add_entry(sb, 1, "MixedCase", 40, S_IFREG | 0644);

	struct dentry *got = nullptr;
	// Run in a task of its own: a lookup that waited on itself would show up as an unfinished task
	// and not hang the test.
	struct task_struct *t = ktest_task_create("ci-lookup", [&] { got = ktest_fs_lookup(root(), "mixedcase"); });
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(t)) << "the lookup does not wait on itself";
	ktest_task_put(t);
	ASSERT_FALSE(IS_ERR_OR_NULL(got));
	EXPECT_EQ(name(got), "MixedCase");
	EXPECT_EQ(ktest_fs.lookup, 1);

	struct dentry *again = ktest_fs_lookup(root(), "MIXEDCASE");
	EXPECT_EQ(again, got) << "other spellings find it in the cache";
	EXPECT_EQ(ktest_fs.lookup, 1);
	dput(again);
	dput(got);
}

/* ---- Shrinking, invalidation and mount marks ---- */

TEST_F(dcache, shrink_parent_leaves_what_is_referenced)
{
	struct dentry *d = mkdir(root(), "D", 2);
	struct dentry *e = mkdir(d, "E", 3);
	struct dentry *f = make(e, "F", 4);
	// Put at once, so y stays cached without users, like the negative x.
	dput(make(d, "y", 5));
	dput(ktest_fs_lookup(d, "x"));
	// From here on E is kept by F alone.
	dput(e);
	EXPECT_TRUE(is_cached(d, "x"));

	shrink_dcache_parent(d);
	EXPECT_FALSE(is_cached(d, "x"));
	EXPECT_FALSE(is_cached(d, "y"));
	EXPECT_TRUE(is_cached(e, "F")) << "referenced";
	EXPECT_TRUE(is_cached(d, "E")) << "its ancestor";
	EXPECT_TRUE(is_cached(root(), "D"));
	// With F released nothing pins E any more, and the next call can clear the whole branch
	// bottom-up.
	dput(f);

	shrink_dcache_parent(d);
	EXPECT_FALSE(is_cached(d, "E"));
	EXPECT_EQ(d_count(d), 1);
	dput(d);
}

TEST_F(dcache, invalidation_and_mount_marks)
{
	struct dentry *neg = ktest_fs_lookup(root(), "nothing");
	ASSERT_TRUE(d_is_negative(neg));
	d_invalidate(neg);
	EXPECT_TRUE(d_unhashed(neg)) << "a negative dentry is only unhashed";
	EXPECT_EQ(d_count(neg), 1);
	dput(neg);

	struct dentry *d = mkdir(root(), "D", 2);
	struct dentry *m = mkdir(d, "M", 3);
	dput(make(d, "leaf", 4));
	EXPECT_EQ(d_set_mounted(m), 0);
	EXPECT_TRUE(d_mountpoint(m));
	EXPECT_EQ(d_set_mounted(m), -EBUSY) << "the second time";

	// A mount on M, as the mount layer links it: only a live one counts.
	struct vfsmount *mnt = ktest_mount_new(sb, 0);
	struct vfsmount *child = ktest_mount_new(sb, 0);
	real_mount(child)->mnt_parent = real_mount(mnt);
	real_mount(child)->mnt_mountpoint = m;
	list_add(&real_mount(child)->mnt_child, &real_mount(mnt)->mnt_mounts);
	hlist_add_head_rcu(&real_mount(child)->mnt_hash, m_hash(mnt, m));
	struct path p = {mnt, d};
	EXPECT_EQ(path_has_submounts(&p), 1);
	// A mount marked as being detached no longer counts, although it is still linked.
	child->mnt_flags |= MNT_SYNC_UMOUNT;
	EXPECT_EQ(path_has_submounts(&p), 0);
	list_del(&real_mount(child)->mnt_child);
	hlist_del_init_rcu(&real_mount(child)->mnt_hash);
	ktest_mount_free(child);
	ktest_mount_free(mnt);

	// The mark was set by hand, with no mount-point record for the mount
	// layer to detach (that is tested with the mount tree): take it off,
	// then invalidation drops what nobody holds.
	m->d_flags &= ~DCACHE_MOUNTED;
	// d is unhashed and the unused leaf goes; M has a user and stays hashed below it.
	d_invalidate(d);
	EXPECT_TRUE(d_unhashed(d));
	EXPECT_FALSE(is_cached(d, "leaf"));
	EXPECT_TRUE(is_cached(d, "M"));

	// Below a removed directory nothing can be mounted.
	EXPECT_EQ(d_set_mounted(m), -ENOENT);
	struct dentry *gone = mkdir(root(), "gone", 5);
	d_drop(gone);
	EXPECT_EQ(d_set_mounted(gone), -EBUSY) << "unlinked";
	dput(gone);
	dput(m);
	dput(d);
}

TEST_F(dcache, unmount_teardown)
{
	struct dentry *clean = mkdir(root(), "clean", 2);
	dput(make(clean, "f", 3));
	dput(clean);
	KlogCapture log;
	ktest_fs_umount(sb);
	settle();
	EXPECT_FALSE(log.contains("still in use")) << log.joined();
	EXPECT_FALSE(log.contains("s_umount"));

	ktest_fs_hooks hooks = {};
	hooks.delete_on_last_put = true;
	ktest_fs = hooks;
	mount();
	// The inode numbers are in hex because the report prints them so: 0x21 appears as i=21.
	struct dentry *d = mkdir(root(), "d", 0x20);
	struct dentry *f1 = make(d, "f1", 0x21), *f2 = make(d, "f2", 0x22);
	dput(make(d, "unused", 0x23));
	log.clear();
	// Keep the root, since the teardown clears s_root and the reference must still be put.
	struct dentry *r = root();
	// Called without s_umount held for writing: warned, and the busy leaves are reported.
	shrink_dcache_for_umount(sb);
	EXPECT_TRUE(log.contains("s_umount should've been locked"));
	EXPECT_TRUE(log.contains(",n=f1}  still in use (1) [unmount of ktestfs ktestfs]")) << log.joined();
	EXPECT_TRUE(log.contains("{i=21,n=f1}"));
	EXPECT_TRUE(log.contains("{i=22,n=f2}"));
	int reports = 0;
	for (auto &t : log.texts())
		reports += t.find("still in use") != std::string::npos;
	EXPECT_EQ(reports, 2) << "one per busy leaf, none for their directory";
	EXPECT_EQ(sb->s_root, nullptr);

	// What the busy users let go afterwards is freed bottom-up.
	dput(f1);
	dput(f2);
	dput(d);
	dput(r); // the mount's reference
	// Frees what remains unused; an inode left on the list would mean that something still held
	// it.
	shrink_dcache_sb(sb);
	EXPECT_TRUE(list_empty(&sb->s_inodes)) << "every inode went with its dentries";
}

/* ---- Lock-free readers against renames ---- */

TEST_F(dcache, lock_free_reader_never_sees_a_torn_name)
{
	// Lengths 1, 39, 60 and 2: the renames go from inline to external storage and back.
	const std::string names[] = {"a", std::string(39, 'b'), std::string(60, 'c'), "dd"};
	struct dentry *d = make(root(), names[0].c_str(), 2);
	bool stop = false;
	long checked = 0, stale = 0, torn = 0, rcu_found = 0;

	auto is_whole = [&](const std::string &s) {
		for (auto &n : names)
			if (s == n)
				return true;
		return false;
	};
	struct task_struct *reader = ktest_task_create("reader", [&] {
		while (!stop) {
			unsigned int seq = raw_seqcount_begin(&d->d_seq);
			// Length and pointer are read one after the other and may belong to different names;
			// the sequence check after the copy decides whether the pair counts.
			u32 len = READ_ONCE(d->d_name.len);
			const unsigned char *p = READ_ONCE(d->d_name.name);
			// The writer runs between the sample and the copy.
			yield();
			std::string got;
			// Stopping at the NUL keeps a stale length from carrying the loop past a shorter text.
			for (u32 i = 0; i < len && p[i]; i++)
				got.push_back((char)p[i]);
			if (read_seqcount_retry(&d->d_seq, seq)) {
				stale++;
				continue;
			}
			checked++;
			// A sample that passed the check must have its full length and equal one of the four
			// names.
			torn += got.size() != len || !is_whole(got);
			// The lock-free lookup agrees with the name it samples.
			struct qstr q = name_of(root(), got.c_str());
			unsigned int s2;
			rcu_read_lock();
			struct dentry *found = d_lookup_rcu(root(), &q, &s2);
			// Checked again, since a hit counts only if the name did not change after the lookup
			// sampled it.
			if (found == d && !read_seqcount_retry(&d->d_seq, s2))
				rcu_found++;
			rcu_read_unlock();
		}
	});
	struct task_struct *writer = ktest_task_create("writer", [&] {
		// Starting at 1 makes the first move a real change of name. 400 is a multiple of 4, so the
		// last move returns to names[0], as checked at the end.
		for (int i = 1; i <= 400; i++) {
			const std::string &n = names[i % 4];
			struct qstr q = name_of(root(), n.c_str());
			// An unhashed dentry carrying the new name; d_move gives its name to d and the put
			// frees it.
			struct dentry *target = d_alloc(root(), &q);
			d_move(d, target);
			dput(target);
			yield();
		}
		stop = true;
	});
	ktest_run_tasks();
	ASSERT_TRUE(ktest_task_done(reader));
	ASSERT_TRUE(ktest_task_done(writer));
	ktest_task_put(reader);
	ktest_task_put(writer);
	EXPECT_EQ(torn, 0) << "checked " << checked << ", retried " << stale;
	// Without stale, checked and found samples a torn count of zero would prove nothing.
	EXPECT_GT(stale, 0) << "the renames raced the reader";
	EXPECT_GT(checked, 0);
	EXPECT_GT(rcu_found, 0);
	EXPECT_EQ(name(d), names[0]);
	settle();
	dput(d);
}
