// Kernfs as the VFS sees it: a mounted test hierarchy whose file nodes are
// opened, read, written, polled and mapped through the owner's operations,
// inodes refreshed from nodes, extended attributes with their limits, file
// handles, shared super blocks, link bodies, directory reads that resume by
// hash, and the directory requests forwarded to the owner.
#include <set>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kfs.h"
#include "support/ktask.h"
#include "support/kmm.h"
#include <zelvo/kernfs.h>
#include "../../fs/kernfs/kernfs-internal.h"
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/stat.h>
#include <zelvo/seq_file.h>
#include <zelvo/poll.h>
#include <zelvo/mman.h>
#include <zelvo/mm.h>
#include <zelvo/xattr.h>
#include <zelvo/exportfs.h>
#include <zelvo/delayed_call.h>
#include <zelvo/gfp.h>
#include <zelvo/string.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>

// Declared outside the unnamed namespace; inside it, this would name a different function, local
// to this file.
struct mm_struct *mm_struct_alloc(void);

namespace {

// What the owner's operations saw.
struct owner_calls {
	// The operations below fill this in and the tests read it. SetUp clears it, and tests with
	// several cases clear it for each one.
	int show, release, open;
	size_t read_asked, write_got;
	std::string written;
	bool write_terminated;
} calls;

int show_hello(struct seq_file *sf, void *v)
{
	calls.show++;
	seq_puts(sf, "hello\n");
	return 0;
}
ssize_t read_fill(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	// Fills everything it is asked for, so the result of a read shows how much the owner was asked
	// to give.
	calls.read_asked = bytes;
	memset(buf, 'r', bytes);
	return (ssize_t)bytes;
}
ssize_t write_keep(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off)
{
	calls.write_got = bytes;
	calls.written.assign(buf, bytes);
	// Looks one byte past the data, so the buffer handed to the owner must have room for bytes +
	// 1.
	calls.write_terminated = buf[bytes] == '\0';
	return (ssize_t)bytes;
}
void release_count(struct kernfs_open_file *of) { calls.release++; }

struct page *map_page;
vm_fault_t owner_fault(struct vm_fault *vmf)
{
	// The reference for the mapping. The fixture keeps its own until TearDown.
	get_page(map_page);
	vmf->page = map_page;
	return 0;
}
const struct vm_operations_struct owner_vm_ops = {.fault = owner_fault};
// Same contents as owner_vm_ops but another address, enough to count as different operations.
const struct vm_operations_struct other_vm_ops = {.fault = owner_fault};
const struct vm_operations_struct *next_vm_ops = &owner_vm_ops;
int owner_mmap(struct kernfs_open_file *of, struct vm_area_struct *vma)
{
	vma->ops = next_vm_ops;
	return 0;
}

// The tables differ in what they leave out: wo_ops cannot be read, and only atomic_ops and
// small_prealloc_ops set a length up to which writes are passed whole.
const struct kernfs_ops seq_ops = {.seq_show = show_hello, .write = write_keep};
const struct kernfs_ops wo_ops = {.write = write_keep};
const struct kernfs_ops plain_ops = {.read = read_fill, .write = write_keep};
const struct kernfs_ops atomic_ops = {.read = read_fill, .atomic_write_len = 4096, .write = write_keep};
const struct kernfs_ops small_prealloc_ops = {
	.read = read_fill, .atomic_write_len = 100, .prealloc = true, .write = write_keep};
const struct kernfs_ops release_ops = {.release = release_count, .read = read_fill};
const struct kernfs_ops mmap_ops = {.release = release_count, .mmap = owner_mmap};

// The hierarchy and tag the next mount of the test type takes.
struct kernfs_root *mount_root;
// Read when a mount sets up its context, so both variables must be set before mounting.
void *mount_tag;

void test_context_free(struct fs_context *fc)
{
	// Has to run before the kfree, because the context it works on is the memory in fs_private.
	kernfs_mount_context_free(fc);
	kfree(fc->fs_private);
}
int test_get_tree(struct fs_context *fc) { return kernfs_get_tree(fc); }
const struct fs_context_operations test_context_ops = {.free = test_context_free, .get_tree = test_get_tree};
int test_init_fs_context(struct fs_context *fc)
{
	auto *kfc = (struct kernfs_mount_context *)kzalloc(sizeof(struct kernfs_mount_context), GFP_KERNEL);
	kfc->root = mount_root;
	kfc->ns_tag = mount_tag;
	// Comes back as the super block's s_magic, which inodes_follow_their_nodes checks.
	kfc->magic = 0x6b667374;
	fc->fs_private = kfc;
	fc->ops = &test_context_ops;
	fc->global = true;
	return 0;
}
struct file_system_type kernfs_test_type = {
	.name = "kernfstest",
	.init_fs_context = test_init_fs_context,
	.kill_sb = kernfs_sb_kill,
};

// Tests build nodes, call mount() and then go through look() and open(), which need sb and mnt.
// The references those two take are kept in dentries and files for TearDown.
struct kernfs_vfs : ::testing::Test {
	struct kernfs_root *root = nullptr;
	struct kernfs_node *top = nullptr;
	struct super_block *sb = nullptr;
	struct vfsmount *mnt = nullptr;
	std::vector<struct dentry *> dentries;
	std::vector<struct file *> files;

	static void SetUpTestSuite()
	{
		// The test framework calls this once for each suite, and kernfs_map inherits it. The flag
		// keeps the file system type from being registered twice.
		static bool done;
		if (done)
			return;
		done = true;
		ktest_vfs_boot();
		ktest_process_boot();
		seq_file_init();
		EXPECT_EQ(register_filesystem(&kernfs_test_type), 0);
	}
	void SetUp() override
	{
		calls = {};
		make_root(KERNFS_ROOT_EXPORT_OPS | KERNFS_ROOT_USER_XATTRS);
	}
	void make_root(unsigned int flags, const struct kernfs_root_ops *ops = nullptr)
	{
		root = kernfs_create_root(ops, flags, nullptr);
		ASSERT_FALSE(IS_ERR(root));
		top = kernfs_root_to_node(root);
	}
	void mount(void *tag = nullptr)
	{
		mount_root = root;
		mount_tag = tag;
		sb = ktest_fs_mount(&kernfs_test_type, 0);
		ASSERT_FALSE(IS_ERR(sb));
		mnt = ktest_mount_new(sb, 0);
	}
	void TearDown() override
	{
		// Users go before what they use: files, then dentries, then the mount, and the root last.
		// The final put of a file is delayed, hence the flush before the dentries are dropped.
		for (auto *f : files)
			fput(f);
		flush_delayed_fput();
		for (auto *d : dentries)
			dput(d);
		ktest_vfs_settle();
		// A test may end before it has mounted anything.
		if (mnt) {
			ktest_mount_free(mnt);
			ktest_fs_umount(sb);
		}
		ktest_vfs_settle();
		ktest_run_work();
		kernfs_destroy_root(root);
		rcu_test_end_grace_period();
		ktest_run_tasks();
	}
	struct kernfs_node *dir(struct kernfs_node *parent, const char *name)
	{
		return kernfs_make_dir_ns(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, nullptr);
	}
	struct kernfs_node *file(struct kernfs_node *parent, const char *name, const struct kernfs_ops *ops,
				 umode_t mode = 0644)
	{
		// Each file gets a size of 4096, which stat must report later.
		struct kernfs_node *kn = kernfs_create_file_ns(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID,
							       4096, ops, nullptr, nullptr);
		EXPECT_FALSE(IS_ERR(kn));
		return kn;
	}
	struct dentry *look(struct dentry *parent, const char *name)
	{
		struct dentry *d = ktest_fs_lookup(parent, name);
		// A dentry without an inode is kept too, since it also holds a reference. Callers must not
		// drop what look() returns; TearDown does.
		if (!IS_ERR_OR_NULL(d))
			dentries.push_back(d);
		return d;
	}
	// Opens the path of names below the root; an error pointer on failure.
	struct file *open(const std::vector<const char *> &names, int flags)
	{
		// Walks one name at a time and stops with -ENOENT at the first that is missing or has no
		// inode. With no names it opens the root itself.
		struct dentry *d = sb->s_root;
		for (const char *n : names) {
			d = look(d, n);
			if (IS_ERR_OR_NULL(d) || !d->d_inode)
				return (struct file *)ERR_PTR(-ENOENT);
		}
		struct path p = {mnt, d};
		struct file *f = dentry_open(&p, flags, current_cred());
		if (!IS_ERR(f))
			files.push_back(f);
		return f;
	}
	void close(struct file *f)
	{
		// Taken off the list so that TearDown does not drop it again; f must therefore come from
		// the list. The flush makes the release happen before this returns.
		files.erase(std::find(files.begin(), files.end(), f));
		fput(f);
		flush_delayed_fput();
	}
	ssize_t read(struct file *f, std::string &out, size_t n, loff_t pos = 0)
	{
		std::vector<char> buf(n);
		ssize_t r = kernel_read(f, buf.data(), n, &pos);
		// An error leaves out empty. pos is a copy, so each read starts where the caller says and
		// not where the last one ended.
		out.assign(buf.data(), r > 0 ? (size_t)r : 0);
		return r;
	}
	ssize_t write(struct file *f, size_t n)
	{
		std::string data(n, 'w');
		loff_t pos = 0;
		return kernel_write(f, data.data(), n, &pos);
	}
	struct vfs_kstat stat(struct dentry *d)
	{
		struct vfs_kstat st = {};
		struct path p = {mnt, d};
		EXPECT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), 0);
		return st;
	}
};

/* ---- Files ---- */

TEST_F(kernfs_vfs, writes_are_cut_to_a_page_or_passed_whole_up_to_the_atomic_length)
{
	file(top, "plain", &plain_ops);
	file(top, "atomic", &atomic_ops);
	mount();
	// A plain file takes the first 4096 of 5000 bytes and reports a short write. With an atomic
	// length of 4096, the same 5000 bytes are refused whole and the owner is not called; 4096 is
	// just allowed.
	const struct {
		const char *name;
		size_t len;
		ssize_t result;
		size_t got;
	} cases[] = {
		{"plain", 5000, 4096, 4096},
		{"atomic", 5000, -E2BIG, 0},
		{"atomic", 4096, 4096, 4096},
	};
	for (auto c : cases) {
		// Cleared for each case, so that a count of 0 shows the owner was not called.
		calls = {};
		struct file *f = open({c.name}, O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(write(f, c.len), c.result) << c.name << " " << c.len;
		EXPECT_EQ(calls.write_got, c.got) << c.name << " " << c.len;
		if (c.got)
			EXPECT_TRUE(calls.write_terminated);
	}
}

TEST_F(kernfs_vfs, reads_ask_the_owner_for_at_most_a_page_or_what_the_buffer_holds)
{
	file(top, "plain", &plain_ops);
	file(top, "small", &small_prealloc_ops);
	mount();
	std::string out;
	struct file *f = open({"plain"}, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	// The caller's 10000 bytes are cut to a page before the owner is asked.
	EXPECT_EQ(read(f, out, 10000), 4096);
	EXPECT_EQ(calls.read_asked, 4096u);
	// A preallocated buffer of 100 + 1 bytes never takes more than 100.
	f = open({"small"}, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	EXPECT_EQ(read(f, out, 4096), 100);
	EXPECT_EQ(calls.read_asked, 100u);
}

TEST_F(kernfs_vfs, poll_reports_a_change_until_the_next_read)
{
	struct kernfs_node *kn = file(top, "f", &seq_ops);
	mount();
	struct file *f = open({"f"}, O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	std::string out;
	// A file that has not been read yet counts as changed. 0x14f has the bits 0xa on top of the
	// quiet 0x145; those two mark a change.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14fu);
	EXPECT_EQ(read(f, out, 100), 6);
	EXPECT_EQ(out, "hello\n");
	// The read took note of the current state, so the change bits are gone until the next
	// notification.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x145u);
	kernfs_notify(kn);
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14fu);
	flush_scheduled_work();
	kernfs_remove(kn);
	// Gone: pollers wake and then read the error.
	EXPECT_EQ(f->f_op->poll(f, nullptr), 0x14fu);
	EXPECT_EQ(read(f, out, 100, 0), -ENODEV);
}

TEST_F(kernfs_vfs, notifications_queue_a_node_once_until_the_work_ran)
{
	struct kernfs_node *kn = file(top, "f", &seq_ops);
	mount();
	// The count before any notification, to measure what queueing adds.
	int count = atomic_read(&kn->count);
	for (int i = 0; i < 100; i++)
		kernfs_notify(kn);
	// Not null although this is the only node queued, so the field itself tells whether a node is
	// already waiting. The 100 calls therefore took a single reference.
	EXPECT_NE(kn->attr.notify_next, nullptr);
	EXPECT_EQ(atomic_read(&kn->count), count + 1);
	// The work takes the node off the queue and returns its reference, after which it can be
	// queued again.
	flush_scheduled_work();
	EXPECT_EQ(kn->attr.notify_next, nullptr);
	EXPECT_EQ(atomic_read(&kn->count), count);
	// A directory is no file to notify about.
	KlogCapture log;
	kernfs_notify(top);
	EXPECT_TRUE(log.contains("WARNING"));
}

TEST_F(kernfs_vfs, the_open_permission_check_refuses_what_mode_or_ops_cannot_do)
{
	kernfs_destroy_root(root);
	make_root(KERNFS_ROOT_OPEN_PERM_CHECK);
	file(top, "wo", &wo_ops, 0200);
	file(top, "wo_mode_rw", &wo_ops, 0644);
	file(top, "ro_mode", &seq_ops, 0444);
	file(top, "rw", &seq_ops, 0644);
	mount();
	// Mode and operations must both allow the access. wo_mode_rw may be read by its mode but has
	// no read operation; ro_mode has a write operation but no write bit.
	const struct {
		const char *name;
		int flags;
		long result;
	} cases[] = {
		{"wo", O_RDONLY, -EACCES},	   {"wo_mode_rw", O_RDONLY, -EACCES},
		{"ro_mode", O_WRONLY, -EACCES}, {"wo", O_WRONLY, 0},
		{"rw", O_RDWR, 0},
	};
	for (auto c : cases) {
		struct file *f = open({c.name}, c.flags);
		EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, c.result) << c.name;
	}
}

TEST_F(kernfs_vfs, open_fails_on_a_removed_node_and_release_runs_once_across_a_drain)
{
	struct kernfs_node *kn = file(top, "f", &release_ops);
	mount();
	struct file *f = open({"f"}, O_RDONLY);
	ASSERT_FALSE(IS_ERR(f));
	kernfs_remove(kn);
	// The removal itself runs the owner's release, although the file is still open. Closing it
	// later must not run it a second time.
	EXPECT_EQ(calls.release, 1);
	std::string out;
	EXPECT_EQ(read(f, out, 10), -ENODEV);
	close(f);
	EXPECT_EQ(calls.release, 1);
	// The dentry still names the node; opening it now fails.
	struct path p = {mnt, dentries.back()};
	// Expected to fail, so the result is not put on the list of open files.
	struct file *again = dentry_open(&p, O_RDONLY, current_cred());
	EXPECT_EQ(PTR_ERR(again), -ENODEV);
}

struct kernfs_map : kernfs_vfs {
	static constexpr unsigned long base = 0x30000000;
	struct mm_struct *mm = nullptr, *saved = nullptr;
	void SetUp() override
	{
		kernfs_vfs::SetUp();
		// Tests run with their own current->mm. The helpers switch to the test's mm just for the
		// call and put this one back.
		saved = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		map_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
		next_vm_ops = &owner_vm_ops;
	}
	void TearDown() override
	{
		// The address space goes first, since its mappings still refer to the page and to the open
		// files.
		mmput(mm);
		rcu_test_end_grace_period();
		put_page(map_page);
		kernfs_vfs::TearDown();
	}
	long map(struct file *f, unsigned long at)
	{
		unsigned long populate;
		current->mm = mm;
		down_write(&mm->mmap_lock);
		// MAP_FIXED makes the result either the address asked for or an error.
		long r = (long)mm_do_mmap(f, at, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0, 0, &populate);
		up_write(&mm->mmap_lock);
		current->mm = saved;
		return r;
	}
	vm_fault_t fault(unsigned long at)
	{
		current->mm = mm;
		down_read(&mm->mmap_lock);
		struct vm_area_struct *a = vma_lookup(mm, at);
		// An address without an area also gives a bus error here, so that result alone does not
		// prove that an area exists.
		vm_fault_t r = a ? handle_mm_fault(a, at, 0, nullptr) : FR_SIGBUS;
		// With FR_RETRY the fault handler has already dropped the lock, and a second unlock would
		// unbalance it.
		if (!(r & FR_RETRY))
			up_read(&mm->mmap_lock);
		current->mm = saved;
		return r;
	}
	bool mapped(unsigned long at)
	{
		// Looks at the page table without causing a fault. Both a missing table and an empty entry
		// mean not mapped.
		pte_t *p = pte_map_nolock(pmd_offset_of(mm, at), at, nullptr);
		return p && *p;
	}
};

TEST_F(kernfs_map, removal_unmaps_and_later_faults_get_a_bus_error)
{
	struct kernfs_node *kn = file(top, "m", &mmap_ops);
	mount();
	struct file *f = open({"m"}, O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(map(f, base), (long)base);
	EXPECT_EQ(fault(base) & FR_ERROR, 0u);
	EXPECT_TRUE(mapped(base));
	// Clears the page table entry and runs the release while the area itself stays, so the next
	// access faults again and is refused.
	kernfs_remove(kn);
	EXPECT_FALSE(mapped(base));
	EXPECT_EQ(calls.release, 1);
	EXPECT_EQ(fault(base), (vm_fault_t)FR_SIGBUS);
	// An munmap: the area goes with its page table.
	current->mm = mm;
	down_write(&mm->mmap_lock);
	mmap_munmap_range(mm, base, PAGE_SIZE, false);
	up_write(&mm->mmap_lock);
	current->mm = saved;
	// The file is closed only after its area is gone, and the release has still run just once.
	close(f);
	EXPECT_EQ(calls.release, 1);
}

TEST_F(kernfs_map, a_second_mapping_with_other_area_operations_is_refused)
{
	file(top, "m", &mmap_ops);
	mount();
	struct file *f = open({"m"}, O_RDWR);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_EQ(map(f, base), (long)base);
	// The first mapping settled which operations table the file uses. Another address is refused
	// even though its contents are the same.
	next_vm_ops = &other_vm_ops;
	EXPECT_EQ(map(f, base + PAGE_SIZE), -EINVAL);
	next_vm_ops = &owner_vm_ops;
	// The refused attempt has left the file usable: the first table is still accepted.
	EXPECT_EQ(map(f, base + PAGE_SIZE), (long)(base + PAGE_SIZE));
}

/* ---- Inodes and super blocks ---- */

TEST_F(kernfs_vfs, inodes_follow_their_nodes)
{
	struct kernfs_node *d = dir(top, "d");
	for (const char *n : {"a", "b", "c"})
		dir(d, n);
	struct kernfs_node *f = file(d, "f", &seq_ops);
	mount();
	struct dentry *dd = look(sb->s_root, "d");
	struct dentry *df = look(dd, "f");
	// Two links of its own and one for each of the three subdirectories; the file f does not
	// count.
	EXPECT_EQ(stat(dd).nlink, 5u);
	EXPECT_EQ(stat(df).size, 4096);
	EXPECT_TRUE(S_ISREG(stat(df).mode));
	struct iattr ia = {};
	ia.ia_valid = ATTR_UID | ATTR_GID | ATTR_MODE;
	ia.ia_vfsuid = (kuid_t)1000;
	ia.ia_vfsgid = (kgid_t)100;
	ia.ia_mode = S_IFREG | 0600;
	// The inode already exists by now, so the stat below sees the new values only if it is
	// refreshed from the node.
	EXPECT_EQ(kernfs_set_attributes(f, &ia), 0);
	struct vfs_kstat st = stat(df);
	EXPECT_EQ(st.uid, 1000u);
	EXPECT_EQ(st.gid, 100u);
	EXPECT_EQ(st.mode, S_IFREG | 0600);
	EXPECT_EQ(sb->s_magic, 0x6b667374ul);
}

// The handlers get the suffix inside the full name, as the VFS passes it.
struct xattr_name {
	std::string full;
	explicit xattr_name(const std::string &suffix) : full("user." + suffix) {}
	// Skips the five characters of "user.". The pointer leads into full, so the object has to
	// outlive the call that uses it.
	const char *suffix() const { return full.c_str() + 5; }
};

TEST_F(kernfs_vfs, user_attributes_stop_at_128_and_a_replacement_keeps_the_count)
{
	file(top, "f", &seq_ops);
	mount();
	struct dentry *d = look(sb->s_root, "f");
	struct kernfs_node *kn = kernfs_dentry_kn(d);
	const struct xattr_handler *user = kernfs_xattr_handlers[2];
	// The handler is taken by its position in the table, so make sure it is the one for user
	// attributes.
	ASSERT_STREQ(user->prefix, "user.");
	auto set = [&](struct dentry *at, const char *name, const char *value, int flags = 0) {
		xattr_name n(name);
		// The length leaves out the terminator, so "v" counts as one byte. A null value asks for
		// removal.
		return user->set(user, &nop_mnt_idmap, at, at->d_inode, n.suffix(), value, value ? strlen(value) : 0, flags);
	};
	for (int i = 0; i < 127; i++)
		ASSERT_EQ(set(d, ("a" + std::to_string(i)).c_str(), "v"), 0) << i;
	// The new value is as long as the old one, so neither the number nor the total size may move.
	EXPECT_EQ(set(d, "a7", "w"), 0);
	EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 127);
	EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 127);
	char v[4] = {};
	xattr_name a7("a7");
	EXPECT_EQ(user->get(user, d, d->d_inode, a7.suffix(), v, sizeof(v)), 1);
	EXPECT_EQ(v[0], 'w');
	// The 128th attribute is the last that fits. The refused one after it must leave both counters
	// at 128.
	EXPECT_EQ(set(d, "a127", "v"), 0);
	EXPECT_EQ(set(d, "late", "v"), -ENOSPC);
	EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 128);
	EXPECT_EQ(atomic_read(&kn->iattr->user_xattr_size), 128);
	// Removal gives the slot back.
	EXPECT_EQ(set(d, "a7", nullptr, XATTR_REPLACE), 0);
	EXPECT_EQ(atomic_read(&kn->iattr->nr_user_xattrs), 127);
	// A node without a record has nothing to read.
	file(top, "g", &seq_ops);
	struct dentry *g = look(sb->s_root, "g");
	xattr_name x("x");
	EXPECT_EQ(user->get(user, g, g->d_inode, x.suffix(), v, sizeof(v)), -ENODATA);
	// Reading must not create the record it looks for.
	EXPECT_EQ(kernfs_dentry_kn(g)->iattr, nullptr);
}

TEST_F(kernfs_vfs, user_attributes_need_the_hierarchy_to_allow_them)
{
	kernfs_destroy_root(root);
	make_root(0);
	file(top, "f", &seq_ops);
	mount();
	struct dentry *d = look(sb->s_root, "f");
	const struct xattr_handler *user = kernfs_xattr_handlers[2];
	xattr_name n("a");
	EXPECT_EQ(user->set(user, &nop_mnt_idmap, d, d->d_inode, n.suffix(), "v", 1, 0), -EOPNOTSUPP);
}

TEST_F(kernfs_vfs, file_handles_carry_node_ids)
{
	struct kernfs_node *d = dir(top, "d");
	struct kernfs_node *f = file(d, "f", &seq_ops);
	mount();
	struct dentry *df = look(look(sb->s_root, "d"), "f");
	const struct export_operations *ops = sb->s_export_op;
	ASSERT_NE(ops, nullptr);
	struct fid fid = {};
	int len = 1;
	// One word is too little for the 64-bit id. The call fails but stores the needed length of 2
	// in len, which the next call then uses.
	EXPECT_EQ(ops->encode_fh(df->d_inode, fid.raw, &len, nullptr), FILEID_INVALID);
	EXPECT_EQ(len, 2);
	EXPECT_EQ(ops->encode_fh(df->d_inode, fid.raw, &len, nullptr), FILEID_KERNFS);
	struct dentry *back = ops->fh_to_dentry(sb, &fid, 2, FILEID_KERNFS);
	ASSERT_FALSE(IS_ERR_OR_NULL(back));
	EXPECT_EQ(back->d_inode, df->d_inode);
	dput(back);
	// Inode number and generation 0: any generation matches.
	struct fid old = {};
	// The older form has the inode number in the first word and the generation in the second, here
	// still 0.
	old.raw[0] = kernfs_ino(f);
	back = ops->fh_to_dentry(sb, &old, 2, FILEID_INO32_GEN);
	ASSERT_FALSE(IS_ERR_OR_NULL(back));
	EXPECT_EQ(back->d_inode, df->d_inode);
	dput(back);
	// The same handle names the file, and the parent is found through its node.
	back = ops->fh_to_parent(sb, &old, 2, FILEID_INO32_GEN_PARENT);
	ASSERT_FALSE(IS_ERR_OR_NULL(back));
	EXPECT_EQ(kernfs_dentry_kn(back), d);
	dput(back);
	old.raw[1] = kernfs_gen(f) + 1;
	// A wrong generation is a stale handle, while a short or unknown one, as in the next two
	// checks, gives null.
	EXPECT_EQ(PTR_ERR(ops->fh_to_dentry(sb, &old, 2, FILEID_INO32_GEN)), -ESTALE);
	EXPECT_EQ(ops->fh_to_dentry(sb, &old, 1, FILEID_INO32_GEN), nullptr);
	EXPECT_EQ(ops->fh_to_dentry(sb, &old, 2, 3), nullptr);
}

TEST_F(kernfs_vfs, mounts_share_a_super_block_per_tag)
{
	static int tag_a, tag_b;
	mount(&tag_a);
	mount_tag = &tag_a;
	struct super_block *same = ktest_fs_mount(&kernfs_test_type, 0);
	// Same root and same tag, so the existing super block is returned. The second mount still
	// needs its own unmount.
	EXPECT_EQ(same, sb);
	ktest_fs_umount(same);
	mount_tag = &tag_b;
	struct super_block *other = ktest_fs_mount(&kernfs_test_type, 0);
	ASSERT_FALSE(IS_ERR(other));
	EXPECT_NE(other, sb);
	EXPECT_EQ(kernfs_sb_tag(other), &tag_b);
	EXPECT_EQ(kernfs_root_from_sb(other), root);
	int supers = 0;
	struct kernfs_sb_info *info;
	list_for_each_entry(info, &root->supers, node)
		supers++;
	EXPECT_EQ(supers, 2);
	ktest_fs_umount(other);
	ktest_vfs_settle();
	// The entry of the unmounted super block is gone, and the one left at the head belongs to sb.
	EXPECT_EQ(list_first_entry(&root->supers, struct kernfs_sb_info, node)->sb, sb);
}

TEST_F(kernfs_vfs, link_bodies_are_relative_to_the_link)
{
	struct kernfs_node *a = dir(top, "a"), *b = dir(a, "b"), *c = dir(b, "c"), *dd = dir(a, "d");
	struct kernfs_node *e = dir(dd, "e");
	struct kernfs_node *cd = dir(c, "d");
	ASSERT_FALSE(IS_ERR(kernfs_make_link(c, "up", e)));
	ASSERT_FALSE(IS_ERR(kernfs_make_link(b, "down", cd)));
	mount();
	struct dentry *db = look(look(sb->s_root, "a"), "b");
	const struct {
		struct dentry *dir;
		// From /a/b/c two steps up reach a, then "d/e" leads down. The second target lies below
		// the link's own directory, so its path has no climb.
		const char *name, *body;
	} cases[] = {{look(db, "c"), "up", "../../d/e"}, {db, "down", "c/d"}};
	for (auto c : cases) {
		struct dentry *l = look(c.dir, c.name);
		ASSERT_TRUE(S_ISLNK(l->d_inode->i_mode));
		DEFINE_DELAYED_CALL(done);
		const char *body = l->d_inode->i_op->get_link(l, l->d_inode, &done);
		ASSERT_FALSE(IS_ERR(body));
		EXPECT_STREQ(body, c.body);
		// Gives up the body, so the comparison has to come first.
		do_delayed_call(&done);
		// A null dentry stands for a walk under RCU, which must not block. -ECHILD asks the caller
		// to try again with references held.
		EXPECT_EQ(PTR_ERR(l->d_inode->i_op->get_link(nullptr, l->d_inode, &done)), -ECHILD);
	}
}

TEST_F(kernfs_vfs, node_dentries_are_walked_down_from_the_root)
{
	struct kernfs_node *d = dir(top, "d");
	struct kernfs_node *f = file(dir(d, "e"), "f", &seq_ops);
	mount();
	// The root case also returns a reference of its own, which has to be dropped.
	struct dentry *root_d = kernfs_node_dentry(top, sb);
	EXPECT_EQ(root_d, sb->s_root);
	dput(root_d);
	// Nothing below the root has been looked up yet, so the dentries for d, e and f all have to be
	// made on the way down.
	struct dentry *fd = kernfs_node_dentry(f, sb);
	ASSERT_FALSE(IS_ERR(fd));
	EXPECT_EQ(kernfs_dentry_kn(fd), f);
	EXPECT_EQ(kernfs_dentry_kn(fd->d_parent->d_parent), d);
	EXPECT_EQ(kernfs_node_of_dentry(fd), f);
	dput(fd);
}

/* ---- Directories ---- */

struct dir_reader {
	// Must stay the first member: collect casts the context pointer back to the whole reader.
	struct dir_context ctx;
	std::vector<std::string> names;
	int room;
};
bool collect(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino, unsigned int type)
{
	auto *r = (dir_reader *)ctx;
	// Returning false stops the read, and the refused entry must be offered again by the next
	// call.
	if (r->room-- <= 0)
		return false;
	r->names.emplace_back(name, (size_t)len);
	return true;
}

// Reads the whole directory, one entry per call.
std::vector<std::string> read_dir_one_by_one(struct file *f)
{
	std::vector<std::string> names;
	// The limit keeps a read that never reaches its end from looping forever.
	for (int calls = 0; calls < 100; calls++) {
		dir_reader r = {};
		r.ctx.actor = collect;
		// Room for one entry makes each call stop at the second, so the position has to be resumed
		// after every single name.
		r.room = 1;
		EXPECT_EQ(iterate_dir(f, &r.ctx), 0);
		if (r.names.empty())
			break;
		names.insert(names.end(), r.names.begin(), r.names.end());
	}
	return names;
}

// Per byte the hash takes (h + 16c + c/16) * 11: "ba" and "al" meet there.
std::pair<std::string, std::string> equal_hash_names()
{
	// "ba" gives 1574 * 11 + 1558 = 18872 before its last factor, and "al" gives 1558 * 11 + 1734
	// = 18872 as well.
	EXPECT_EQ(kernfs_hash_name("ba", nullptr), kernfs_hash_name("al", nullptr));
	return {"ba", "al"};
}

TEST_F(kernfs_vfs, directory_reads_resume_between_children_of_equal_hash)
{
	auto [x, y] = equal_hash_names();
	dir(top, x.c_str());
	file(top, y.c_str(), &seq_ops);
	file(top, "other", &seq_ops);
	mount();
	struct path p = {mnt, sb->s_root};
	struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	ASSERT_FALSE(IS_ERR(f));
	files.push_back(f);
	auto names = read_dir_one_by_one(f);
	// A multiset, so that a name returned twice fails the test just as a skipped one does.
	// Resuming by the hash alone could do either between x and y. The order is not checked.
	std::multiset<std::string> got(names.begin(), names.end());
	EXPECT_EQ(got, (std::multiset<std::string>{".", "..", x, y, "other"}));
}

TEST_F(kernfs_vfs, deferred_nodes_are_found_but_neither_listed_nor_looked_up)
{
	kernfs_destroy_root(root);
	make_root(KERNFS_ROOT_DEFER_ACTIVATION);
	// Only what exists now becomes active. Nodes added later under this root still start inactive.
	kernfs_activate(top);
	mount();
	struct kernfs_node *late = file(top, "late", &seq_ops);
	struct path p = {mnt, sb->s_root};
	struct file *f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
	ASSERT_FALSE(IS_ERR(f));
	files.push_back(f);
	EXPECT_EQ(read_dir_one_by_one(f), (std::vector<std::string>{".", ".."}));
	struct kernfs_node *found = kernfs_find_and_get_ns(top, "late", nullptr);
	EXPECT_EQ(found, late);
	kernfs_put(found);
	// Not there, yet not remembered as absent either.
	struct dentry *d = ktest_fs_lookup(sb->s_root, "late");
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_EQ(d->d_inode, nullptr);
	dput(d);
	kernfs_activate(late);
	EXPECT_NE(look(sb->s_root, "late")->d_inode, nullptr);
}

int owner_mkdir_calls;
int owner_mkdir(struct kernfs_node *parent, const char *name, umode_t mode)
{
	owner_mkdir_calls++;
	// Success requires that the caller holds the parent active during the call; otherwise the -EIO
	// would show up in the test.
	return kernfs_active(parent) ? 0 : -EIO;
}
const struct kernfs_root_ops mkdir_only = {.mkdir = owner_mkdir};

TEST_F(kernfs_vfs, directory_requests_go_to_the_owner_or_fail)
{
	file(top, "f", &seq_ops);
	mount();
	struct inode *dir_inode = sb->s_root->d_inode;
	struct dentry *f = look(sb->s_root, "f");
	// No owner operations: every request is refused.
	EXPECT_EQ(dir_inode->i_op->mkdir(&nop_mnt_idmap, dir_inode, f, 0755), -EPERM);
	EXPECT_EQ(dir_inode->i_op->rmdir(dir_inode, f), -EPERM);
	EXPECT_EQ(dir_inode->i_op->rename(&nop_mnt_idmap, dir_inode, f, dir_inode, f, 0), -EPERM);
	// Rename flags are refused with an error of their own, even when there is no owner to ask.
	EXPECT_EQ(dir_inode->i_op->rename(&nop_mnt_idmap, dir_inode, f, dir_inode, f, 1), -EINVAL);
	root->root_ops = &mkdir_only;
	EXPECT_EQ(dir_inode->i_op->mkdir(&nop_mnt_idmap, dir_inode, f, 0755), 0);
	EXPECT_EQ(owner_mkdir_calls, 1);
	// An owner that leaves out an operation is treated like no owner for that request.
	EXPECT_EQ(dir_inode->i_op->rmdir(dir_inode, f), -EPERM);
	// Back to no operations, so that the teardown runs with the root as it was created.
	root->root_ops = nullptr;
}

} // namespace
