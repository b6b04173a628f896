// Files, attributes and copy-up of merged trees on tmpfs layers: open files
// forwarded to the real file across a copy-up, flags, syncs, range
// operations and asynchronous reads; attribute listings, removals, ACLs
// and file flags through the overlay; and copy-up of ancestors, data with
// holes, metadata-only copies, indexed hard links, origins and interrupted
// copies. Real operations are watched by swapping a real inode's tables
// for counting copies.
#include "ovl_test.h"
#include "support/ktask.h"
#include "support/kwarn.h"

#include <zelvo/file.h>
#include <zelvo/fileattr.h>
#include <zelvo/posix_acl.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/stat.h>
#include <zelvo/uio.h>
#include <uapi/fcntl.h>
#include <uapi/fs.h>
#include <uapi/stat.h>

namespace {

// What the swapped real tables saw.
struct watch {
	// splices counts the calls that moved at least one byte, so an end-of-file splice returning 0
	// leaves it alone. fsyncs counts calls whatever the real fsync then returns.
	int fsyncs, splices, queued;
	long spliced;
	// split_chunk is set once one splice crosses a multiple of OVL_COPY_UP_CHUNK, in_hole once one
	// touches the range hole_start to hole_end. Both stay set until w is reset.
	bool split_chunk, in_hole;
	unsigned int last_write_flags;
	// The asynchronous read being held back. It points at the request passed to the real file, and
	// while it is set further asynchronous reads go straight to the real read_iter.
	struct kiocb *pending;
	// A half-open byte range of the lower file that no splice should touch. With both ends at -1
	// or both at 0 no splice can overlap it, which turns the check off.
	loff_t hole_start, hole_end;
	// Raise SIGKILL on the copying task once this many chunks have been spliced; 0 turns it off.
	int kill_after;
	// Two copying tasks: the first to splice waits until the other sleeps.
	struct task_struct *pair[2];
	// Set by the first task that splices, so that the meeting of the pair happens once. Without it
	// the second task would wait for the first in the same way.
	bool waited;
};
// Shared by all the watched functions and kept across tests, so SetUp clears it, and tests that
// loop clear it again for each round.
watch w;
// One table serves whichever inode or file was watched last, together with real_fops, which it
// forwards to. Watching a second file with other real operations redirects the first one too.
struct file_operations watched_fops;
const struct file_operations *real_fops;
// This has static storage because the inode given this table still points at it when the test body
// returns.
struct inode_operations plain_iops;

int watched_fsync(struct file *f, loff_t a, loff_t b, int ds)
{
	w.fsyncs++;
	return real_fops->fsync(f, a, b, ds);
}

// Forwards to the real splice first and then judges what it did. The start offset is saved
// beforehand because the real call may move *ppos, and every check below needs the range from
// start to start + n.
ssize_t watched_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			    unsigned int flags)
{
	loff_t start = *ppos;
	ssize_t n = real_fops->splice_read(in, ppos, pipe, len, flags);
	if (n > 0) {
		w.splices++;
		w.spliced += n;
		// The last byte is start + n - 1, so a splice ending exactly on a boundary is not counted
		// as crossing. With a chunk of C bytes, start 0 and n = C give 0 and 0, while start C - 1
		// and n = 2 give 0 and 1.
		if (start / OVL_COPY_UP_CHUNK != (start + n - 1) / OVL_COPY_UP_CHUNK)
			w.split_chunk = true;
		// Overlap of two half-open ranges. For a hole from 1 MiB to 3 MiB, a splice of the first 1
		// MiB ends at 1 MiB, which is not above hole_start, so it does not count.
		if (start < w.hole_end && start + n > w.hole_start)
			w.in_hole = true;
	}
	// Holds the copying task in the middle of its copy until the other one has stopped running,
	// which proves that the two overlapped. waited is set before yielding, so the other task can
	// never wait here for this one.
	if (w.pair[0] && !w.waited) {
		w.waited = true;
		struct task_struct *other = w.pair[0] == current ? w.pair[1] : w.pair[0];
		EXPECT_TRUE(ktest_yield_until([other] { return READ_ONCE(other->state) != TASK_RUNNING; }));
	}
	// The comparison is in bytes: kill_after = 1 fires once a whole chunk has been spliced. The
	// thread flag says that a signal is pending and the bit in the signal set says that it is
	// SIGKILL; a signal counts as fatal when both are there.
	if (w.kill_after && w.spliced >= (long)w.kill_after * OVL_COPY_UP_CHUNK) {
		current->thread_flags |= _TIF_SIGPENDING;
		current->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
	}
	return n;
}

// An asynchronous read is held back and finished by the test.
ssize_t watched_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
	// A request with a completion callback is an asynchronous one. It is kept without reading
	// anything into the iterator, so the test must call ki_complete on w.pending itself to finish
	// it.
	if (iocb->ki_complete && !w.pending) {
		w.pending = iocb;
		w.queued++;
		return -EIOCBQUEUED;
	}
	return real_fops->read_iter(iocb, to);
}

// Notes the flags as they arrive, before the real write can change them, so a test sees what the
// overlay passed down.
ssize_t watched_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
	w.last_write_flags = (unsigned int)iocb->ki_flags;
	return real_fops->write_iter(iocb, from);
}

// Temporary files made in the work directory get the watched operations.
struct inode_operations watched_dir_iops;
// The work directory's own operations. A test must save them here before it installs
// watched_dir_iops, since watched_tmpfile and fa_failing_tmpfile both forward through this
// pointer.
const struct inode_operations *real_dir_iops;

// Lets the real file system make the temporary file and then swaps the operations of that open
// file, not those of its inode. The copy's fsync is seen this way, while later opens of the
// finished file are not affected.
int watched_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	int err = real_dir_iops->tmpfile(idmap, dir, file, mode);
	// If the file already carried the watched table, saving it as real_fops would make each
	// watched function call itself without end.
	if (!err && file->f_op != &watched_fops) {
		real_fops = file->f_op;
		watched_fops = *real_fops;
		watched_fops.fsync = watched_fsync;
		watched_fops.write_iter = watched_write_iter;
		file->f_op = &watched_fops;
	}
	return err;
}

// Adds helpers to the overlay fixture that work on plain path names, so one call can act on a
// layer (a, u) or on the merged view (m). Going through m is what triggers copy-up; going through
// u or a shows what it left behind.
struct ovl_copy_up_test : ovl_test {
	void SetUp() override
	{
		ovl_test::SetUp();
		w = {};
		// Clearing w leaves an empty hole at offset 0; -1 puts it below every possible file
		// offset.
		w.hole_start = w.hole_end = -1;
	}
	void TearDown() override
	{
		// The tests run on the current task, so a SIGKILL left over from a failed assertion would
		// still be pending during the unmounts and in the next test. It is cleared before the base
		// class unmounts anything.
		current->thread_flags &= ~_TIF_SIGPENDING;
		current->pending.signal.sig[0] &= ~SIGKILL_PENDING_BIT;
		ovl_test::TearDown();
	}
	// extra is appended as it stands, so it has to begin with a comma, as in ",volatile".
	std::string opts(const std::string &extra = "") const
	{
		return "lowerdir=" + p("a") + ",upperdir=" + p("u") + ",workdir=" + p("w") + extra;
	}
	// Opens without O_TRUNC, so existing bytes past the new data stay: "XYZW" put over "abcdefgh"
	// gives "XYZWefgh". A pos beyond the end of the file leaves a hole in front of the data.
	static void put(const std::string &name, const std::string &data, loff_t pos = 0, umode_t mode = 0644)
	{
		struct file *f = filp_open(name.c_str(), O_WRONLY | O_CREAT, mode);
		ASSERT_FALSE(IS_ERR(f)) << name << " " << PTR_ERR(f);
		EXPECT_EQ(kernel_write(f, data.data(), data.size(), &pos), (ssize_t)data.size());
		fput(f);
	}
	// Returns the first 256 bytes at most. A failed open or read comes back as text, the negative
	// error in angle brackets, so one string comparison covers both content and failure.
	static std::string get(const std::string &name)
	{
		struct file *f = filp_open(name.c_str(), O_RDONLY, 0);
		if (IS_ERR(f))
			return "<" + std::to_string(PTR_ERR(f)) + ">";
		char buf[256];
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
		fput(f);
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
	}
	// The path reference is dropped before returning, so the inode is borrowed and the caller
	// takes no reference. Callers use it for files that something else keeps, such as those
	// present on a tmpfs layer.
	static struct inode *inode_of(const std::string &name)
	{
		struct path path;
		if (kern_path(name.c_str(), 0, &path))
			return nullptr;
		struct inode *i = d_inode(path.dentry);
		path_put(&path);
		return i;
	}
	static bool exists(const std::string &name) { return inode_of(name) != nullptr; }
	// A name that cannot be looked up gives an all-zero record, so a size or mode of 0 does not by
	// itself prove that the file is there.
	static struct vfs_kstat stat_of(const std::string &name)
	{
		struct vfs_kstat st = {};
		struct path path;
		if (!kern_path(name.c_str(), 0, &path)) {
			vfs_getattr(&path, &st, STATX_BASIC_STATS, 0);
			path_put(&path);
		}
		return st;
	}
	// notify_change expects the inode's lock to be held by its caller, hence the lock around it.
	// The mode given here is not narrowed by the umask, unlike a mode passed when creating a file.
	static int set_attr(const std::string &name, struct iattr *attr)
	{
		struct path path;
		int err = kern_path(name.c_str(), 0, &path);
		if (err)
			return err;
		inode_lock(d_inode(path.dentry));
		err = notify_change(mnt_idmap(path.mnt), path.dentry, attr, nullptr);
		inode_unlock(d_inode(path.dentry));
		path_put(&path);
		return err;
	}
	// The _SET bits make the given seconds count; without them the current time would be used.
	// Access time gets the same value.
	static int set_mtime(const std::string &name, s64 sec)
	{
		struct iattr a = {};
		a.ia_valid = ATTR_MTIME | ATTR_MTIME_SET | ATTR_ATIME | ATTR_ATIME_SET;
		a.ia_mtime.tv_sec = sec;
		a.ia_atime.tv_sec = sec;
		return set_attr(name, &a);
	}
	// The value is passed with its length, so it may be empty or hold zero bytes. Flags of 0 mean
	// create or replace.
	static int xset(const std::string &name, const char *attr, const std::string &value)
	{
		struct path path;
		int err = kern_path(name.c_str(), 0, &path);
		if (err)
			return err;
		err = vfs_setxattr(mnt_idmap(path.mnt), path.dentry, attr, value.data(), value.size(), 0);
		path_put(&path);
		return err;
	}
	static int xremove(const std::string &name, const char *attr)
	{
		struct path path;
		int err = kern_path(name.c_str(), 0, &path);
		if (err)
			return err;
		err = vfs_removexattr(mnt_idmap(path.mnt), path.dentry, attr);
		path_put(&path);
		return err;
	}
	// A path that is not found gives "<noent>", while an attribute that cannot be read gives its
	// error number in brackets, so a test can tell the two apart.
	static std::string xget(const std::string &name, const char *attr)
	{
		struct path path;
		char buf[256];
		if (kern_path(name.c_str(), 0, &path))
			return "<noent>";
		ssize_t n = vfs_getxattr(mnt_idmap(path.mnt), path.dentry, attr, buf, sizeof(buf));
		path_put(&path);
		return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, (size_t)n);
	}
	// The real file's operations of name swapped for the watched ones.
	static void watch_file(const std::string &name)
	{
		struct inode *i = inode_of(name);
		ASSERT_TRUE(i) << name;
		// Watching the same inode twice must do nothing: the second time real_fops would become
		// the watched table and the forwarding would never end. Tests that loop over one lower
		// file rely on this.
		if (i->i_fops != &watched_fops) {
			real_fops = i->i_fops;
			watched_fops = *real_fops;
			watched_fops.fsync = watched_fsync;
			watched_fops.splice_read = watched_splice_read;
			watched_fops.read_iter = watched_read_iter;
			watched_fops.write_iter = watched_write_iter;
			i->i_fops = &watched_fops;
		}
	}
	// With size 0 it asks how long the list is and returns that number as a single string.
	// Otherwise it returns the names, and a failed call gives an empty vector because the loop
	// below never starts on a negative n.
	static std::vector<std::string> list(const std::string &name, size_t size)
	{
		struct path path;
		std::vector<std::string> out;
		if (kern_path(name.c_str(), 0, &path))
			return out;
		std::vector<char> buf(size ? size : 1);
		ssize_t n = vfs_listxattr(path.dentry, size ? buf.data() : nullptr, size);
		path_put(&path);
		if (!size) {
			out.push_back(std::to_string(n));
			return out;
		}
		// Names lie one after another, each ended by a zero byte. For "trusted.t" and "user.u" n
		// is 17, and i goes from 0 to 10 to 17.
		for (ssize_t i = 0; i < n;) {
			out.emplace_back(buf.data() + i);
			i += (ssize_t)out.back().size() + 1;
		}
		return out;
	}
	// Counts the entries apart from "." and "..". A directory that cannot be opened also gives 0.
	static size_t entries(const std::string &dir)
	{
		struct file *f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
		if (IS_ERR(f))
			return 0;
		struct counter {
			// The callback receives just the context, so the count sits beside it in one struct
			// and container_of leads back from one to the other.
			struct dir_context ctx;
			size_t n;
		} c = {};
		c.ctx.actor = [](struct dir_context *ctx, const char *name, int len, loff_t, u64, unsigned int) {
			if (!(len == 1 && name[0] == '.') && !(len == 2 && name[0] == '.' && name[1] == '.'))
				container_of(ctx, struct counter, ctx)->n++;
			// Returning true asks for the next entry; false would end the walk early.
			return true;
		};
		iterate_dir(f, &c.ctx);
		fput(f);
		return c.n;
	}
};

// ---- open files ----

TEST_F(ovl_copy_up_test, reader_follows_a_copy_up_by_another_opener)
{
	put(p("a/f"), "abcdefgh");
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Reading, whatever other flags come with it, copies nothing up.
	struct file *nb = filp_open(p("m/f").c_str(), O_RDONLY | O_NONBLOCK, 0);
	ASSERT_FALSE(IS_ERR(nb));
	fput(nb);
	EXPECT_FALSE(exists(p("u/f")));
	// This file is opened while the data is still in the lower layer and stays open across the
	// copy-up below, which is what the test is about.
	struct file *r = filp_open(p("m/f").c_str(), O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(r));
	char buf[4] = {};
	EXPECT_EQ(kernel_read(r, buf, 2, &r->f_pos), 2);
	EXPECT_EQ(std::string(buf, 2), "ab");
	EXPECT_FALSE(exists(p("u/f")));

	// Opening for writing copies all eight bytes up, then the first four are replaced, so the
	// upper file holds "XYZWefgh" and the lower one keeps its text.
	put(p("m/f"), "XYZW");
	EXPECT_EQ(get(p("u/f")), "XYZWefgh");
	EXPECT_EQ(get(p("a/f")), "abcdefgh");
	EXPECT_EQ(kernel_read(r, buf, 2, &r->f_pos), 2);
	EXPECT_EQ(std::string(buf, 2), "ZW") << "upper data at the kept position";
	EXPECT_EQ(r->f_pos, 4);
	// Seeks other than the two common ones go to the real (now upper) file.
	EXPECT_EQ(vfs_llseek(r, -1, SEEK_END), 7);
	// The overlay file's own position has to match where the real file was moved: the end of 8
	// bytes minus 1 is 7.
	EXPECT_EQ(vfs_llseek(r, 0, SEEK_CUR), 7);
	EXPECT_EQ(vfs_llseek(r, 0, SEEK_END), 8);
	fput(r);
}

TEST_F(ovl_copy_up_test, flags_reach_the_real_file_and_open_only_flags_never_do)
{
	put(p("a/f"), "abc");
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct file *f = filp_open(p("m/f").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	ASSERT_FALSE(IS_ERR(f));
	// The overlay keeps the file it opened on the layer in private_data; the checks on real look
	// at that one.
	auto *real = (struct file *)f->private_data;
	EXPECT_EQ(real->f_flags & (O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC), 0u);
	EXPECT_EQ(f->f_flags & (O_CREAT | O_TRUNC), 0u);
	EXPECT_EQ(stat_of(p("u/f")).size, 0) << "truncation was the overlay's";

	// As fcntl(F_SETFL) would change them.
	f->f_flags |= O_APPEND | O_NONBLOCK;
	// These flags are cached beside f_flags, so they are worked out again after f_flags was
	// changed by hand.
	f->f_iocb_flags = iocb_flags(f);
	// A flag change is not passed on when it is made. The next write compares the two files' flags
	// and brings the real one in line, as the checks after it show.
	EXPECT_EQ(real->f_flags & (O_APPEND | O_NONBLOCK), 0u);
	loff_t pos = 0;
	EXPECT_EQ(kernel_write(f, "xy", 2, &pos), 2);
	EXPECT_EQ(real->f_flags & (O_APPEND | O_NONBLOCK), (unsigned int)(O_APPEND | O_NONBLOCK));
	EXPECT_NE(real->f_iocb_flags & IOCB_APPEND, 0u);
	f->f_flags &= ~(unsigned int)O_APPEND;
	EXPECT_EQ(kernel_write(f, "z", 1, &pos), 1);
	EXPECT_EQ(real->f_flags & O_APPEND, 0u);

	// Changing append on an append-only real inode is refused.
	file_inode(real)->i_attr_flags |= IFL_APPEND;
	// The last write cleared append on the real file, so this asks for a change again, which the
	// append-only inode does not allow. The write then returns that error.
	f->f_flags |= O_APPEND;
	EXPECT_EQ(kernel_write(f, "q", 1, &pos), -EPERM);
	file_inode(real)->i_attr_flags &= ~IFL_APPEND;
	fput(f);
}

TEST_F(ovl_copy_up_test, lower_files_are_never_synced_and_dedupe_copies_nothing)
{
	put(p("a/f"), "same");
	put(p("a/g"), "same");
	ASSERT_EQ(ovl_mount(opts()), 0);
	watch_file(p("a/f"));
	struct file *f = filp_open(p("m/f").c_str(), O_RDONLY, 0);
	struct file *g = filp_open(p("m/g").c_str(), O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	ASSERT_FALSE(IS_ERR(g));
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_EQ(w.fsyncs, 0);
	// g is the destination and has no upper copy. Deduplication must not create one just to share
	// its blocks again, so the call is refused, and the checks below confirm that neither file was
	// copied up.
	EXPECT_EQ(f->f_op->remap_file_range(f, 0, g, 0, 4, REMAP_FILE_DEDUP), -EPERM);
	// The last argument is now a flag value the overlay does not support, which gives a different
	// error from the refusal above.
	EXPECT_EQ(f->f_op->remap_file_range(f, 0, g, 0, 4, 4), -EINVAL);
	EXPECT_FALSE(exists(p("u/f")));
	EXPECT_FALSE(exists(p("u/g")));
	fput(f);
	fput(g);
}

TEST_F(ovl_copy_up_test, write_by_a_non_owner_clears_set_user_id_above)
{
	put(p("a/f"), "data", 0, 0);
	struct iattr a = {};
	a.ia_valid = ATTR_MODE;
	// Mode 0777 lets user 1000 write to a file it does not own, which is the case where the
	// set-user-id bit has to go.
	a.ia_mode = S_IFREG | S_ISUID | 0777;
	ASSERT_EQ(set_attr(p("a/f"), &a), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	{
		as_user user(1000, 1000, 0);
		struct file *f = filp_open(p("m/f").c_str(), O_WRONLY, 0);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		loff_t pos = 0;
		EXPECT_EQ(kernel_write(f, "D", 1, &pos), 1);
		fput(f);
	}
	// The mask keeps the set-user-id bit and the nine permission bits, so 0777 means that the bit
	// is gone and no permission was lost with it.
	EXPECT_EQ(stat_of(p("u/f")).mode & (S_ISUID | 0777), 0777u);
	EXPECT_EQ(stat_of(p("m/f")).mode & S_ISUID, 0u);
	EXPECT_EQ(stat_of(p("a/f")).mode & S_ISUID, (unsigned int)S_ISUID);
	EXPECT_EQ(get(p("u/f")), "Data");

	// So does a copy of a range into it.
	put(p("a/g"), "gggg", 0, 0);
	ASSERT_EQ(set_attr(p("a/g"), &a), 0);
	{
		as_user user(1000, 1000, 0);
		struct file *in = filp_open(p("m/f").c_str(), O_RDONLY, 0);
		struct file *out = filp_open(p("m/g").c_str(), O_WRONLY, 0);
		ASSERT_FALSE(IS_ERR(in)) << PTR_ERR(in);
		ASSERT_FALSE(IS_ERR(out)) << PTR_ERR(out);
		// Copies the one byte "D" of "Data" over the first byte of "gggg", giving "Dggg" below.
		EXPECT_EQ(out->f_op->copy_file_range(in, 0, out, 0, 1, 0), 1);
		fput(in);
		fput(out);
	}
	EXPECT_EQ(stat_of(p("m/g")).mode & S_ISUID, 0u);
	EXPECT_EQ(stat_of(p("u/g")).mode & S_ISUID, 0u);
	EXPECT_EQ(get(p("u/g")), "Dggg");
}

// Metadata only above a metadata-only lower file: the blocks are those of the file holding the data.
TEST_F(ovl_copy_up_test, a_metadata_only_copy_reports_the_blocks_of_its_data)
{
	put(p("a/f"), "");
	ASSERT_EQ(xset(p("a/f"), "trusted.overlay.metacopy", ""), 0);
	put(p("b/f"), std::string(8192, 'd'));
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ":" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w") +
			    ",metacopy=on,redirect_dir=on"),
		  0);
	// Puts a metadata-only file in the upper layer above the one in a, so the data is two layers
	// down in b.
	ASSERT_EQ(init_chmod(p("m/f").c_str(), 0600), 0);
	ASSERT_EQ(xattr_len(p("u/f"), "trusted.overlay.metacopy"), 0);
	ASSERT_GT(stat_of(p("b/f")).blocks, 0u);
	// If a and b had the same number of blocks, the final comparison could not tell which of them
	// was reported.
	ASSERT_NE(stat_of(p("a/f")).blocks, stat_of(p("b/f")).blocks);
	EXPECT_EQ(stat_of(p("m/f")).blocks, stat_of(p("b/f")).blocks);
}

// The request is embedded so that the completion callback, which gets just the kiocb, can find the
// result fields through container_of.
struct caller_req {
	struct kiocb iocb;
	long result;
	int calls;
};

TEST_F(ovl_copy_up_test, asynchronous_read_finishes_the_callers_request)
{
	put(p("a/f"), "0123456789");
	ASSERT_EQ(ovl_mount(opts()), 0);
	watch_file(p("a/f"));
	struct file *f = filp_open(p("m/f").c_str(), O_RDONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	caller_req req = {};
	init_sync_kiocb(&req.iocb, f);
	req.iocb.ki_pos = 2;
	// init_sync_kiocb leaves no callback, which marks a synchronous request; setting one makes the
	// read asynchronous and lets watched_read_iter hold it back.
	req.iocb.ki_complete = [](struct kiocb *iocb, long res) {
		auto *r = container_of(iocb, caller_req, iocb);
		r->result = res;
		r->calls++;
	};
	char buf[4];
	struct kvec vec = {buf, sizeof(buf)};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_DEST, &vec, 1, sizeof(buf));
	EXPECT_EQ(f->f_op->read_iter(&req.iocb, &iter), -EIOCBQUEUED);
	ASSERT_TRUE(w.pending);
	EXPECT_EQ(req.calls, 0);
	// The held request is one the overlay made for the real file, not the caller's own, which has
	// not been completed yet.
	EXPECT_EQ(w.pending->ki_filp, (struct file *)f->private_data);
	// The real file system completes it later.
	w.pending->ki_pos += 4;
	// Completing the overlay's request must complete the caller's and carry the position over: 2
	// plus 4 bytes read gives 6. The held request belongs to the overlay and is not touched after
	// this call.
	w.pending->ki_complete(w.pending, 4);
	EXPECT_EQ(req.calls, 1);
	EXPECT_EQ(req.result, 4);
	EXPECT_EQ(req.iocb.ki_pos, 6);
	fput(f);
}

TEST_F(ovl_copy_up_test, volatile_mount_drops_sync_bits_and_fsync_is_zero)
{
	put(p("a/f"), "x");
	ASSERT_EQ(ovl_mount(opts(",volatile")), 0);
	struct file *f = filp_open(p("m/f").c_str(), O_WRONLY, 0);
	ASSERT_FALSE(IS_ERR(f));
	watch_file(p("u/f"));
	struct kiocb iocb;
	init_sync_kiocb(&iocb, f);
	// The sync bits are put on the request itself, so this one write asks for a sync although the
	// file was opened without any sync flag.
	iocb.ki_flags |= IOCB_DSYNC | IOCB_SYNC;
	struct kvec vec = {(void *)"y", 1};
	struct iov_iter iter;
	iov_iter_kvec(&iter, ITER_SOURCE, &vec, 1, 1);
	EXPECT_EQ(f->f_op->write_iter(&iocb, &iter), 1);
	EXPECT_EQ(w.last_write_flags & (IOCB_DSYNC | IOCB_SYNC), 0u);
	EXPECT_EQ(vfs_fsync(f, 0), 0);
	EXPECT_EQ(w.fsyncs, 0);
	fput(f);
}

int upper_syncs;
const struct super_operations *real_upper_sops;
struct super_operations watched_upper_sops;
// A file system may have no sync_fs at all, so the wrapper counts the call and answers 0 in that
// case.
int watched_sync_fs(struct super_block *sb, int wait)
{
	upper_syncs++;
	return real_upper_sops->sync_fs ? real_upper_sops->sync_fs(sb, wait) : 0;
}

TEST_F(ovl_copy_up_test, a_waiting_sync_reaches_the_upper_file_system_unless_volatile)
{
	for (bool vol : {false, true}) {
		SCOPED_TRACE(vol ? "volatile" : "durable");
		ASSERT_EQ(ovl_mount(opts(vol ? ",volatile" : "")), 0);
		struct super_block *sb = sb_at();
		struct super_block *upper = ovl_upper_mnt(ofs_at())->mnt_sb;
		real_upper_sops = upper->s_op;
		watched_upper_sops = *real_upper_sops;
		watched_upper_sops.sync_fs = watched_sync_fs;
		upper->s_op = &watched_upper_sops;
		// A sync that does not wait leaves the upper alone.
		upper_syncs = 0;
		EXPECT_EQ(sb->s_op->sync_fs(sb, 0), 0);
		EXPECT_EQ(upper_syncs, 0);
		EXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
		// The real table goes back before the checks and the unmount, so syncs caused by
		// unmounting are not counted and the super block does not keep the watched table.
		upper->s_op = real_upper_sops;
		if (vol)
			EXPECT_EQ(upper_syncs, 0);
		else
			EXPECT_GT(upper_syncs, 0);
		ktest_vfs_settle();
		umount_last();
	}
}

TEST_F(ovl_copy_up_test, copy_up_syncs_the_new_upper_file_unless_volatile)
{
	for (bool vol : {false, true}) {
		SCOPED_TRACE(vol ? "volatile" : "durable");
		// Each round needs a file of its own: both rounds share the upper directory, and a file
		// copied up in the first would have nothing left to copy in the second.
		std::string name = vol ? "v" : "d";
		put(p("a/" + name), "data");
		ASSERT_EQ(ovl_mount(opts(vol ? ",volatile" : "")), 0);
		struct inode *work = d_inode(ofs_at()->work_dir);
		ASSERT_NE(work->i_op->tmpfile, nullptr) << "copy-up goes through a temporary file";
		real_dir_iops = work->i_op;
		watched_dir_iops = *real_dir_iops;
		watched_dir_iops.tmpfile = watched_tmpfile;
		work->i_op = &watched_dir_iops;
		w = {};
		struct file *f = filp_open(p("m/" + name).c_str(), O_WRONLY, 0);
		// Swapped back as soon as the open has done its copy-up and before the next assertion, so
		// a failing check cannot leave the work directory with the watched table.
		work->i_op = real_dir_iops;
		ASSERT_FALSE(IS_ERR(f));
		EXPECT_EQ(get(p("u/" + name)), "data");
		EXPECT_EQ(w.fsyncs, vol ? 0 : 1);
		fput(f);
		ktest_vfs_settle();
		umount_last();
	}
}

// ---- attributes, ACLs and flags ----

TEST_F(ovl_copy_up_test, listing_hides_private_names_and_trusted_ones_from_the_unprivileged)
{
	put(p("a/f"), "");
	ASSERT_EQ(xset(p("a/f"), "trusted.overlay.x", "1"), 0);
	ASSERT_EQ(xset(p("a/f"), "trusted.t", "2"), 0);
	ASSERT_EQ(xset(p("a/f"), "user.u", "3"), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	// sizeof counts the ending zero byte of each name, as the list does: 18 + 10 + 7 = 35. The
	// size query still includes the private name, so it is an upper bound on what the full listing
	// returns.
	long full = (long)(sizeof("trusted.overlay.x") + sizeof("trusted.t") + sizeof("user.u"));
	EXPECT_EQ(list(p("m/f"), 0), std::vector<std::string>{std::to_string(full)});
	auto names = list(p("m/f"), 256);
	EXPECT_EQ(names, (std::vector<std::string>{"trusted.t", "user.u"}));
	{
		// User id 0 but without capabilities: it is the capability that decides whether trusted
		// names are shown, not the user id.
		as_user user(0, 0, 0);
		EXPECT_EQ(list(p("m/f"), 256), std::vector<std::string>{"user.u"});
	}
	// On a default mount "user.overlay." is any attribute.
	EXPECT_EQ(xset(p("m/f"), "user.overlay.x", "v"), 0);
	EXPECT_EQ(xget(p("m/f"), "user.overlay.x"), "v");
	EXPECT_EQ(xget(p("u/f"), "user.overlay.x"), "v");
	EXPECT_EQ(xset(p("m/f"), "trusted.overlay.x", "v"), -EOPNOTSUPP);
}

TEST_F(ovl_copy_up_test, userxattr_mount_hides_user_overlay_names)
{
	put(p("a/f"), "");
	ASSERT_EQ(xset(p("a/f"), "user.overlay.x", "1"), 0);
	ASSERT_EQ(xset(p("a/f"), "user.u", "3"), 0);
	ASSERT_EQ(ovl_mount(opts(",userxattr")), 0);
	EXPECT_EQ(list(p("m/f"), 256), std::vector<std::string>{"user.u"});
	// The private prefix moves with the mount option: here "user.overlay." is hidden and
	// "trusted.overlay." is an ordinary name, the reverse of the default mount in the test above.
	EXPECT_TRUE(ovl_name_is_private(sb_at(), "user.overlay.x"));
	EXPECT_FALSE(ovl_name_is_private(sb_at(), "trusted.overlay.x"));
}

TEST_F(ovl_copy_up_test, removal_copies_up_only_what_the_lower_object_has)
{
	put(p("a/f"), "");
	ASSERT_EQ(xset(p("a/f"), "user.a", "1"), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Whether the attribute exists is checked before copying up, so a removal that is bound to
	// fail leaves the upper layer untouched.
	EXPECT_EQ(xremove(p("m/f"), "user.none"), -ENODATA);
	EXPECT_FALSE(exists(p("u/f")));
	EXPECT_EQ(xremove(p("m/f"), "user.a"), 0);
	EXPECT_TRUE(exists(p("u/f")));
	EXPECT_EQ(xget(p("u/f"), "user.a"), "<" + std::to_string(-ENODATA) + ">");
	EXPECT_EQ(xget(p("a/f"), "user.a"), "1");
}

TEST_F(ovl_copy_up_test, acls_default_on_a_file_and_set_group_id_kill)
{
	put(p("a/f"), "");
	struct iattr a = {};
	a.ia_valid = ATTR_MODE | ATTR_UID | ATTR_GID;
	a.ia_mode = S_IFREG | S_ISGID | 0775;
	a.ia_vfsuid = 1000;
	a.ia_vfsgid = 50;
	ASSERT_EQ(set_attr(p("a/f"), &a), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &path), 0);
	struct posix_acl *acl = posix_acl_from_mode(0775, GFP_KERNEL);
	ASSERT_FALSE(IS_ERR_OR_NULL(acl));
	// Default ACLs belong to directories, so setting one on a regular file fails. Removing one, a
	// null ACL in the next line, succeeds as there is nothing to remove, and neither call copies
	// the file up.
	EXPECT_EQ(vfs_set_acl(mnt_idmap(path.mnt), path.dentry, XATTR_NAME_POSIX_ACL_DEFAULT, acl), -EACCES);
	EXPECT_EQ(d_inode(path.dentry)->i_op->set_acl(&nop_mnt_idmap, path.dentry, nullptr, ACL_TYPE_DEFAULT), 0);
	EXPECT_FALSE(exists(p("u/f")));
	{
		// The owner, outside group 50 and without CAP_FSETID.
		as_user user(1000, 1000, 0);
		EXPECT_EQ(vfs_set_acl(mnt_idmap(path.mnt), path.dentry, XATTR_NAME_POSIX_ACL_ACCESS, acl), 0);
	}
	EXPECT_EQ(stat_of(p("u/f")).mode & S_ISGID, 0u);
	EXPECT_EQ(stat_of(p("a/f")).mode & S_ISGID, (unsigned int)S_ISGID);
	{
		as_user other(2000, 2000, 0);
		EXPECT_EQ(vfs_set_acl(mnt_idmap(path.mnt), path.dentry, XATTR_NAME_POSIX_ACL_ACCESS, acl), -EPERM);
	}
	path_put(&path);

	// The owner inside group 50 keeps the bit.
	put(p("a/g"), "");
	// g is made in the lower layer after mounting, but before its name is first looked up through
	// the overlay. It gets the same owner, group and mode as f.
	ASSERT_EQ(set_attr(p("a/g"), &a), 0);
	ASSERT_EQ(kern_path(p("m/g").c_str(), 0, &path), 0);
	{
		as_user member(1000, 50, 0);
		EXPECT_EQ(vfs_set_acl(mnt_idmap(path.mnt), path.dentry, XATTR_NAME_POSIX_ACL_ACCESS, acl), 0);
	}
	EXPECT_EQ(stat_of(p("u/g")).mode & S_ISGID, (unsigned int)S_ISGID);
	EXPECT_EQ(stat_of(p("m/g")).mode & S_ISGID, (unsigned int)S_ISGID);
	posix_acl_release(acl);
	path_put(&path);
}

TEST_F(ovl_copy_up_test, immutable_lives_in_protattr_and_missing_flag_support_is_enotty)
{
	put(p("a/f"), "");
	put(p("a/g"), "");
	put(p("a/h"), "");
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &path), 0);
	struct fileattr fa = {};
	fileattr_fill_flags(&fa, FS_IMMUTABLE_FL);
	// Setting the flag copies the file up, but the flag is recorded in an attribute of the upper
	// file. The upper inode itself stays changeable, and reading the flags back through the
	// overlay shows the recorded one.
	EXPECT_EQ(vfs_fileattr_set(mnt_idmap(path.mnt), path.dentry, &fa), 0);
	EXPECT_EQ(xget(p("u/f"), "trusted.overlay.protattr"), "i");
	EXPECT_EQ(inode_of(p("u/f"))->i_attr_flags & IFL_IMMUTABLE, 0u);
	struct fileattr back = {};
	EXPECT_EQ(vfs_fileattr_get(path.dentry, &back), 0);
	EXPECT_NE(back.flags & FS_IMMUTABLE_FL, 0u);
	path_put(&path);

	// An append-only lower file copies up with its flag in protattr, quietly when the upper keeps it.
	ASSERT_EQ(kern_path(p("a/h").c_str(), 0, &path), 0);
	fileattr_fill_flags(&fa, FS_APPEND_FL);
	EXPECT_EQ(vfs_fileattr_set(mnt_idmap(path.mnt), path.dentry, &fa), 0);
	path_put(&path);
	ASSERT_EQ(kern_path(p("m/h").c_str(), 0, &path), 0);
	{
		KlogCapture log;
		EXPECT_EQ(ovl_copy_up_full(path.dentry), 0) << log.joined();
		EXPECT_FALSE(log.contains("no xattr on upper")) << log.joined();
	}
	path_put(&path);
	EXPECT_EQ(xget(p("u/h"), "trusted.overlay.protattr"), "a");

	// A lower file system without flags.
	struct inode *lower = inode_of(p("a/g"));
	// Copies the real table and takes out just the two flag operations, so everything else on this
	// inode keeps working.
	plain_iops = *lower->i_op;
	plain_iops.fileattr_get = nullptr;
	plain_iops.fileattr_set = nullptr;
	lower->i_op = &plain_iops;
	ASSERT_EQ(kern_path(p("m/g").c_str(), 0, &path), 0);
	struct fileattr none = {};
	EXPECT_EQ(d_inode(path.dentry)->i_op->fileattr_get(path.dentry, &none), -ENOTTY);
	path_put(&path);
}

// New upper files whose flag query answers fa_fail_err.
int fa_fail_err;
// Refilled for each inode that gets it, and it stays in use on those inodes afterwards. They all
// answer with the current value of fa_fail_err.
struct inode_operations fa_failing_iops;
int failing_fileattr_get(struct dentry *, struct fileattr *) { return fa_fail_err; }
// The flag query goes through the inode's operations, so they are swapped on the new inode right
// after creation, before copy-up gets to ask for its flags.
int fa_failing_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	int err = real_dir_iops->tmpfile(idmap, dir, file, mode);
	if (!err) {
		struct inode *inode = file_inode(file);
		fa_failing_iops = *inode->i_op;
		fa_failing_iops.fileattr_get = failing_fileattr_get;
		inode->i_op = &fa_failing_iops;
	}
	return err;
}

TEST_F(ovl_copy_up_test, an_upper_that_cannot_report_flags_fails_copy_up_unless_it_lacks_them)
{
	// -ENOTTY and -EINVAL mean that the file system has no such flags, which copy-up accepts. Any
	// other error, here -EIO, has to stop it. Each case gets a file named after its error number,
	// for example n5 for -EIO.
	const struct {
		int err, want;
	} cases[] = {{-ENOTTY, 0}, {-EINVAL, 0}, {-EIO, -EIO}};
	for (auto &c : cases)
		put(p("a/n" + std::to_string(-c.err)), "n");
	// A no-atime flag is what makes copy-up ask the new upper file for its flags.
	for (auto &c : cases) {
		struct path path;
		ASSERT_EQ(kern_path(p("a/n" + std::to_string(-c.err)).c_str(), 0, &path), 0);
		struct fileattr fa = {};
		fileattr_fill_flags(&fa, FS_NOATIME_FL);
		ASSERT_EQ(vfs_fileattr_set(mnt_idmap(path.mnt), path.dentry, &fa), 0);
		path_put(&path);
	}
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct inode *work = d_inode(ofs_at()->work_dir);
	real_dir_iops = work->i_op;
	watched_dir_iops = *real_dir_iops;
	watched_dir_iops.tmpfile = fa_failing_tmpfile;
	for (auto &c : cases) {
		SCOPED_TRACE(c.err);
		fa_fail_err = c.err;
		struct path path;
		ASSERT_EQ(kern_path(p("m/n" + std::to_string(-c.err)).c_str(), 0, &path), 0);
		// The failing table is installed after the lookup and taken out right after the copy-up,
		// so just that one temporary file is affected.
		work->i_op = &watched_dir_iops;
		KlogCapture log;
		EXPECT_EQ(ovl_copy_up_full(path.dentry), c.want) << log.joined();
		work->i_op = real_dir_iops;
		path_put(&path);
		if (c.want)
			EXPECT_TRUE(log.contains("failed to retrieve upper fileattr")) << log.joined();
	}
}

// Lower files whose flag query answers fa_fail_err.
TEST_F(ovl_copy_up_test, a_lower_that_cannot_report_flags_fails_copy_up_unless_it_lacks_them)
{
	const struct {
		int err, want;
	} cases[] = {{-ENOTTY, 0}, {-EINVAL, 0}, {-EIO, -EIO}};
	// A no-atime flag on the lower file is what makes copy-up ask for its flags.
	for (auto &c : cases) {
		put(p("a/n" + std::to_string(-c.err)), "n");
		struct path path;
		ASSERT_EQ(kern_path(p("a/n" + std::to_string(-c.err)).c_str(), 0, &path), 0);
		struct fileattr fa = {};
		fileattr_fill_flags(&fa, FS_NOATIME_FL);
		ASSERT_EQ(vfs_fileattr_set(mnt_idmap(path.mnt), path.dentry, &fa), 0);
		path_put(&path);
	}
	ASSERT_EQ(ovl_mount(opts()), 0);
	for (auto &c : cases) {
		SCOPED_TRACE(c.err);
		const std::string name = "n" + std::to_string(-c.err);
		struct inode *lower = inode_of(p("a/" + name));
		const struct inode_operations *real = lower->i_op;
		fa_failing_iops = *real;
		fa_failing_iops.fileattr_get = failing_fileattr_get;
		fa_fail_err = c.err;
		lower->i_op = &fa_failing_iops;
		struct path path;
		ASSERT_EQ(kern_path(p("m/" + name).c_str(), 0, &path), 0);
		KlogCapture log;
		EXPECT_EQ(ovl_copy_up_full(path.dentry), c.want) << log.joined();
		path_put(&path);
		// Restored before the checks, so the lower file answers normally again whatever they find.
		lower->i_op = real;
		EXPECT_EQ(log.contains("failed to retrieve lower fileattr"), c.want != 0) << log.joined();
		// The upper file must exist exactly in the cases where copy-up succeeded; a failed one
		// leaves nothing behind.
		EXPECT_EQ(exists(p("u/" + name)), c.want == 0);
	}
}

// ---- copy-up ----

TEST_F(ovl_copy_up_test, deep_chmod_copies_ancestors_top_down_with_their_attributes)
{
	ASSERT_EQ(init_mkdir(p("a/d1").c_str(), 0751), 0);
	ASSERT_EQ(init_mkdir(p("a/d1/d2").c_str(), 0752), 0);
	ASSERT_EQ(init_mkdir(p("a/d1/d2/d3").c_str(), 0753), 0);
	put(p("a/d1/d2/d3/f"), "deep");
	// The times are set after the last entry was made, since creating an entry moves its parent's
	// modification time.
	ASSERT_EQ(set_mtime(p("a/d1/d2/d3"), 3000), 0);
	ASSERT_EQ(set_mtime(p("a/d1/d2"), 2000), 0);
	ASSERT_EQ(set_mtime(p("a/d1"), 1000), 0);
	ASSERT_EQ(set_mtime(p("u"), 500), 0);
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(init_chmod(p("m/d1/d2/d3/f").c_str(), 0600), 0);

	const char *dirs[] = {"d1", "d1/d2", "d1/d2/d3"};
	// The order of creation is read from the inode numbers, which relies on tmpfs handing out
	// rising ones: a parent copied first has a lower number than its child.
	u64 last_ino = 0;
	for (int i = 0; i < 3; i++) {
		struct vfs_kstat st = stat_of(p("u/") + dirs[i]);
		EXPECT_EQ(st.mode, stat_of(p("a/") + dirs[i]).mode) << dirs[i];
		// Each parent's times are put back after its new entry.
		EXPECT_EQ(st.mtime.tv_sec, 1000 * (i + 1)) << dirs[i];
		EXPECT_GT(st.ino, last_ino) << dirs[i] << " made after its parent";
		last_ino = st.ino;
	}
	EXPECT_EQ(stat_of(p("u")).mtime.tv_sec, 500);
	EXPECT_EQ(stat_of(p("u/d1/d2/d3/f")).mode, S_IFREG | 0600);
	EXPECT_EQ(get(p("u/d1/d2/d3/f")), "deep");
	EXPECT_EQ(stat_of(p("a/d1/d2/d3/f")).mode, S_IFREG | 0644);
}

TEST_F(ovl_copy_up_test, large_sparse_file_copies_in_chunks_and_keeps_its_holes)
{
	const loff_t mib = 1 << 20;
	put(p("a/big"), std::string((size_t)mib, 'a'));
	// Leaves 1 MiB of data, a hole from 1 MiB to 3 MiB, then 2 MiB of data up to 5 MiB. Copy-up
	// should therefore move 3 MiB.
	put(p("a/big"), std::string((size_t)(2 * mib), 'b'), 3 * mib);
	ASSERT_EQ(stat_of(p("a/big")).size, 5 * mib);
	for (bool tmpfile : {true, false}) {
		SCOPED_TRACE(tmpfile ? "temporary file" : "work directory");
		// The second round uses b, c and m2 as its upper, work and mount directories, so it copies
		// the same lower file again from the start.
		std::string u = tmpfile ? "u" : "b", m = tmpfile ? "m" : "m2", wd = tmpfile ? "w" : "c";
		ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p(u) + ",workdir=" + p(wd), p(m)), 0);
		// Chooses how the copy is built, as an unnamed temporary file or as an entry in the work
		// directory. It has to be set before the open below starts the copy-up.
		ofs_at(p(m))->has_tmpfile = tmpfile;
		w = {};
		w.hole_start = mib;
		w.hole_end = 3 * mib;
		watch_file(p("a/big"));
		struct file *f = filp_open(p(m + "/big").c_str(), O_WRONLY, 0);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		fput(f);
		EXPECT_EQ(w.spliced, 3 * mib) << "the hole is not read";
		EXPECT_GE(w.splices, 3);
		EXPECT_FALSE(w.split_chunk);
		EXPECT_FALSE(w.in_hole);
		EXPECT_EQ(stat_of(p(u + "/big")).size, 5 * mib);
		struct file *uf = filp_open(p(u + "/big").c_str(), O_RDONLY, 0);
		ASSERT_FALSE(IS_ERR(uf));
		// The upper copy must have the same layout: the next data after 1 MiB starts at 3 MiB, and
		// the first hole after 0 starts at 1 MiB.
		EXPECT_EQ(vfs_llseek(uf, mib, SEEK_DATA), 3 * mib);
		EXPECT_EQ(vfs_llseek(uf, 0, SEEK_HOLE), mib);
		char c = 0;
		loff_t pos = 4 * mib;
		EXPECT_EQ(kernel_read(uf, &c, 1, &pos), 1);
		EXPECT_EQ(c, 'b');
		fput(uf);
		// Whichever way the copy was made, no temporary entry may stay in the work directory.
		EXPECT_EQ(entries(p(wd + "/work")), 0u);
	}
}

TEST_F(ovl_copy_up_test, open_with_truncation_copies_no_data)
{
	put(p("a/f"), std::string(8192, 'x'));
	ASSERT_EQ(ovl_mount(opts()), 0);
	watch_file(p("a/f"));
	// The old content would be cut off at once, so copy-up carries over the attributes and skips
	// the 8192 bytes.
	struct file *f = filp_open(p("m/f").c_str(), O_WRONLY | O_TRUNC, 0);
	ASSERT_FALSE(IS_ERR(f));
	fput(f);
	EXPECT_EQ(w.splices, 0);
	EXPECT_EQ(stat_of(p("u/f")).size, 0);
	EXPECT_EQ(stat_of(p("a/f")).size, 8192);
}

// Mounted again, a copied-up file is found with its origin below, and its data is the upper copy's.
TEST_F(ovl_copy_up_test, a_copied_up_file_mounted_again_reads_its_upper_data)
{
	put(p("a/f"), "lower");
	ASSERT_EQ(ovl_mount(opts()), 0);
	// Both texts are five bytes long, so the new one replaces the whole copy and the final read
	// can match just one of the two layers.
	put(p("m/f"), "UPPER");
	ktest_vfs_settle();
	umount_last();
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &path), 0);
	ASSERT_NE(OVL_I(d_inode(path.dentry))->entry, nullptr);
	EXPECT_EQ(OVL_I(d_inode(path.dentry))->entry->lower_count, 1u) << "the origin";
	EXPECT_TRUE(ovl_upper_has_data(d_inode(path.dentry)));
	path_put(&path);
	EXPECT_EQ(get(p("m/f")), "UPPER");
}

// Real files open for reading or for writing, never both, and with no other flags.
TEST_F(ovl_copy_up_test, real_files_open_with_one_access_mode_and_nothing_else)
{
	put(p("a/f"), "x");
	struct path path;
	ASSERT_EQ(kern_path(p("a/f").c_str(), 0, &path), 0);
	// Each refusal warns: a caller asking for more is a fault of the overlay's own.
	ktest_expect_warning("fs/overlayfs/util.cpp");
	for (int flags : {O_RDWR, O_RDONLY | O_APPEND}) {
		SCOPED_TRACE(flags);
		EXPECT_EQ(PTR_ERR(ovl_open_real(&path, flags)), -EINVAL);
	}
	// O_LARGEFILE is accepted besides the access mode; O_APPEND in the list above is not.
	for (int flags : {O_RDONLY | O_LARGEFILE, O_WRONLY}) {
		SCOPED_TRACE(flags);
		struct file *f = ovl_open_real(&path, flags);
		ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
		EXPECT_EQ(f->f_flags & O_ACCMODE, (unsigned int)(flags & O_ACCMODE));
		fput(f);
	}
	path_put(&path);
}

TEST_F(ovl_copy_up_test, metacopy_copies_data_at_the_first_write_open_keeping_capability)
{
	put(p("a/f"), "payload");
	// A revision-2 capability record: no capabilities, little-endian words.
	const std::string cap("\0\0\0\2\1\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
	ASSERT_EQ(xset(p("a/f"), "security.capability", cap), 0);
	ASSERT_EQ(ovl_mount(opts(",metacopy=on,redirect_dir=on")), 0);
	watch_file(p("a/f"));
	ASSERT_EQ(init_chmod(p("m/f").c_str(), 0640), 0);
	EXPECT_EQ(w.splices, 0);
	EXPECT_EQ(xattr_len(p("u/f"), "trusted.overlay.metacopy"), 0);
	// The upper file reports the full 7 bytes although its data has not been copied yet.
	EXPECT_EQ(stat_of(p("u/f")).size, 7);
	EXPECT_EQ(get(p("m/f")), "payload") << "read from the lower data";
	EXPECT_EQ(xget(p("u/f"), "security.capability"), cap);
	// The real dentry: the upper one when its inode is asked for, else the one holding the data.
	struct path m, u, a;
	// The three paths are held across the data copy, so the same dentries can be compared before
	// and after it.
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &m), 0);
	ASSERT_EQ(kern_path(p("u/f").c_str(), 0, &u), 0);
	ASSERT_EQ(kern_path(p("a/f").c_str(), 0, &a), 0);
	EXPECT_EQ(d_inode(m.dentry->d_op->d_real(m.dentry, d_inode(u.dentry))), d_inode(u.dentry));
	EXPECT_EQ(d_inode(ovl_d_real_of(m.dentry)), d_inode(a.dentry));

	// Opening for writing is what brings the data up: the real dentry changes from the lower to
	// the upper one and the metacopy mark disappears.
	struct file *f = filp_open(p("m/f").c_str(), O_WRONLY, 0);
	ASSERT_FALSE(IS_ERR(f)) << PTR_ERR(f);
	fput(f);
	EXPECT_EQ(d_inode(ovl_d_real_of(m.dentry)), d_inode(u.dentry));
	path_put(&m);
	path_put(&u);
	path_put(&a);
	EXPECT_GT(w.splices, 0);
	EXPECT_EQ(xattr_len(p("u/f"), "trusted.overlay.metacopy"), -ENODATA);
	// Writing to a file normally strips its capability attribute, so the data copy has to put it
	// back afterwards.
	EXPECT_EQ(xget(p("u/f"), "security.capability"), cap);
	EXPECT_EQ(stat_of(p("u/f")).mode, S_IFREG | 0640);
	EXPECT_EQ(get(p("u/f")), "payload");
}

TEST_F(ovl_copy_up_test, verity_require_always_copies_data)
{
	put(p("a/f"), "payload");
	ASSERT_EQ(ovl_mount(opts(",metacopy=on,redirect_dir=on,verity=require")), 0);
	watch_file(p("a/f"));
	// The same chmod copies no data in the test above; with verity=require it copies the data at
	// once and leaves no metacopy mark.
	ASSERT_EQ(init_chmod(p("m/f").c_str(), 0640), 0);
	EXPECT_GT(w.splices, 0);
	EXPECT_EQ(xattr_len(p("u/f"), "trusted.overlay.metacopy"), -ENODATA);
	EXPECT_EQ(get(p("u/f")), "payload");
}

TEST_F(ovl_copy_up_test, hard_links_are_copied_once_into_the_index_and_linked_up)
{
	put(p("a/l1"), "linked");
	ASSERT_EQ(init_link(p("a/l1").c_str(), p("a/l2").c_str()), 0);
	ASSERT_EQ(ovl_mount(opts(",index=on")), 0);
	// l1 and l2 are one inode, so watching it through either name counts the copies made through
	// both.
	watch_file(p("a/l1"));
	ASSERT_EQ(init_chmod(p("m/l1").c_str(), 0600), 0);
	EXPECT_EQ(entries(p("w/index")), 1u);
	struct inode *u1 = inode_of(p("u/l1"));
	ASSERT_TRUE(u1);
	EXPECT_EQ(u1->i_nlink, 2u) << "the index entry and l1";
	EXPECT_FALSE(exists(p("u/l2")));
	std::string nlink = xget(p("u/l1"), "trusted.overlay.nlink");
	EXPECT_EQ(nlink[0], 'U') << nlink;
	int splices = w.splices;

	// The second name links to the same copy.
	struct iattr a = {};
	a.ia_valid = ATTR_MTIME | ATTR_MTIME_SET;
	a.ia_mtime.tv_sec = 77;
	// A change through the second name needs that name in the upper layer, and it is made as a
	// link to the indexed copy. The upper count goes from 2 to 3.
	ASSERT_EQ(set_attr(p("m/l2"), &a), 0);
	EXPECT_EQ(inode_of(p("u/l2")), u1);
	EXPECT_EQ(u1->i_nlink, 3u);
	EXPECT_EQ(w.splices, splices) << "no second data copy";
	// The upper inode has three links, one of them in the index; the overlay reports the two names
	// a user can see.
	EXPECT_EQ(stat_of(p("m/l1")).nlink, 2u);
	EXPECT_EQ(get(p("m/l2")), "linked");
}

// Without an index a file's link count is its real file's, read each time:
// a link made behind the overlay shows.
TEST_F(ovl_copy_up_test, an_unindexed_file_shows_the_link_count_of_its_real_file)
{
	put(p("u/f"), "upper");
	ASSERT_EQ(ovl_mount(opts()), 0);
	EXPECT_EQ(stat_of(p("m/f")).nlink, 1u);
	ASSERT_EQ(init_link(p("u/f").c_str(), p("u/g").c_str()), 0);
	EXPECT_EQ(stat_of(p("m/f")).nlink, 2u);
}

TEST_F(ovl_copy_up_test, attributes_the_upper_refuses_are_skipped_unless_they_are_security_labels)
{
	const struct {
		unsigned int lacks;
		const char *name;
		int err;
	} cases[] = {
		{KFEATUREFS_USER_XATTRS, "user.note", 0},
		{KFEATUREFS_SECURITY_XATTRS, "security.label", -EOPNOTSUPP},
	};
	int n = 0;
	for (const auto &t : cases) {
		SCOPED_TRACE(t.name);
		std::string f = "f" + std::to_string(n), up = "up" + std::to_string(n++);
		// The features to leave out are set just around the mount, so what is mounted later is
		// complete again.
		kfeaturefs_lacks = t.lacks;
		ASSERT_EQ(fs_mount("featurefs", p(up)), 0);
		kfeaturefs_lacks = 0;
		ASSERT_EQ(init_mkdir(p(up + "/u").c_str(), 0755), 0);
		ASSERT_EQ(init_mkdir(p(up + "/w").c_str(), 0755), 0);
		put(p("a/" + f), "x");
		ASSERT_EQ(xset(p("a/" + f), t.name, "v"), 0);
		// Upper and work directory both lie on the limited file system, since copy-up moves the
		// finished file from one to the other and that needs a single file system.
		ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p(up + "/u") + ",workdir=" + p(up + "/w")), 0);
		struct path path;
		ASSERT_EQ(kern_path(p("m/" + f).c_str(), 0, &path), 0);
		EXPECT_EQ(ovl_copy_up_entry(path.dentry), t.err);
		EXPECT_EQ(ovl_upper_of(path.dentry) != nullptr, t.err == 0);
		path_put(&path);
		if (!t.err)
			EXPECT_EQ(xget(p(up + "/u/" + f), t.name), "<" + std::to_string(-EOPNOTSUPP) + ">");
		else
			EXPECT_EQ(get(p(up + "/u/" + f)), "<" + std::to_string(-ENOENT) + ">") << "lower-only";
		ktest_vfs_settle();
		// Takes off the overlay, the newest entry in mounts. The file system below it stays
		// mounted until the test ends.
		umount_last();
	}
}

TEST_F(ovl_copy_up_test, lower_without_file_handles_gives_an_empty_origin)
{
	kfeaturefs_lacks = KFEATUREFS_FILE_HANDLES;
	ASSERT_EQ(fs_mount("featurefs", p("a")), 0);
	kfeaturefs_lacks = 0;
	put(p("a/f"), "x");
	ASSERT_EQ(ovl_mount(opts()), 0);
	ASSERT_EQ(init_chmod(p("m/f").c_str(), 0600), 0);
	// A length of 0 means that the attribute is there but empty; an absent one would give a
	// negative error.
	EXPECT_EQ(xattr_len(p("u/f"), "trusted.overlay.origin"), 0);

	// With handles the origin is the lower file's record.
	put(p("b/g"), "y");
	ASSERT_EQ(ovl_mount("lowerdir=" + p("b") + ",upperdir=" + p("u") + ",workdir=" + p("w"), p("m2")), 0);
	ASSERT_EQ(init_chmod(p("m2/g").c_str(), 0600), 0);
	EXPECT_GT(xattr_len(p("u/g"), "trusted.overlay.origin"), (long)sizeof(struct ovl_fb));
}

TEST_F(ovl_copy_up_test, two_concurrent_copy_ups_make_one_copy)
{
	put(p("a/f"), "racing");
	ASSERT_EQ(ovl_mount(opts()), 0);
	watch_file(p("a/f"));
	struct path path;
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &path), 0);
	// Starting at 1, not 0, keeps a task that never ran its copy-up from passing for a success.
	int res[2] = {1, 1};
	struct dentry *d = path.dentry;
	// Both entries of pair must be filled before either task splices, because the watched splice
	// picks the other task from them.
	w.pair[0] = ktest_task_create("copy-up 1", [&] { res[0] = ovl_copy_up_full(d); });
	w.pair[1] = ktest_task_create("copy-up 2", [&] { res[1] = ovl_copy_up_full(d); });
	ASSERT_TRUE(ktest_run_until_done(w.pair[0]));
	ASSERT_TRUE(ktest_run_until_done(w.pair[1]));
	EXPECT_TRUE(w.waited) << "one copy was under way while the other task waited";
	EXPECT_EQ(res[0], 0);
	EXPECT_EQ(res[1], 0);
	// "racing" is 6 bytes; two copies would add up to 12.
	EXPECT_EQ(w.spliced, 6) << "one data copy";
	EXPECT_EQ(get(p("u/f")), "racing");
	EXPECT_EQ(entries(p("u")), 1u);
	ktest_task_put(w.pair[0]);
	ktest_task_put(w.pair[1]);
	// The tasks have been released, so the pointers are cleared to keep a later splice from
	// looking at them.
	w.pair[0] = w.pair[1] = nullptr;
	path_put(&path);
}

TEST_F(ovl_copy_up_test, second_copy_up_finds_the_copy_and_does_nothing)
{
	put(p("a/f"), "once");
	ASSERT_EQ(ovl_mount(opts()), 0);
	watch_file(p("a/f"));
	struct path path;
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &path), 0);
	EXPECT_EQ(ovl_copy_up_full(path.dentry), 0);
	int splices = w.splices;
	struct inode *upper = inode_of(p("u/f"));
	// Both entry points are tried on a file that is already up. An unchanged splice count and the
	// same upper inode show that neither started over.
	EXPECT_EQ(ovl_copy_up_full(path.dentry), 0);
	EXPECT_EQ(ovl_copy_up_entry(path.dentry), 0);
	EXPECT_EQ(w.splices, splices);
	EXPECT_EQ(inode_of(p("u/f")), upper);
	path_put(&path);
}

TEST_F(ovl_copy_up_test, fatal_signal_mid_copy_leaves_the_object_lower_only)
{
	const loff_t mib = 1 << 20;
	put(p("a/big"), std::string((size_t)(3 * mib), 'z'));
	for (bool tmpfile : {true, false}) {
		SCOPED_TRACE(tmpfile ? "temporary file" : "work directory");
		std::string u = tmpfile ? "u" : "b", m = tmpfile ? "m" : "m2", wd = tmpfile ? "w" : "c";
		ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p(u) + ",workdir=" + p(wd), p(m)), 0);
		ofs_at(p(m))->has_tmpfile = tmpfile;
		w = {};
		w.hole_start = w.hole_end = -1;
		// Raised as the first chunk ends: the check before the next one sees it.
		w.kill_after = 1;
		watch_file(p("a/big"));
		struct file *f = filp_open(p(m + "/big").c_str(), O_WRONLY, 0);
		EXPECT_EQ(IS_ERR(f) ? PTR_ERR(f) : 0, -EINTR);
		// The signal and its trigger are both cleared here, since the chmod below copies the same
		// file again on this task and must run to the end.
		current->thread_flags &= ~_TIF_SIGPENDING;
		current->pending.signal.sig[0] &= ~SIGKILL_PENDING_BIT;
		w.kill_after = 0;
		// Exactly one chunk: the signal is noticed before the next chunk is read, so the rest of
		// the 3 MiB is never touched.
		EXPECT_EQ(w.spliced, OVL_COPY_UP_CHUNK);
		EXPECT_FALSE(exists(p(u + "/big")));
		EXPECT_EQ(entries(p(wd + "/work")), 0u);
		EXPECT_EQ(stat_of(p(m + "/big")).size, 3 * mib);
		EXPECT_EQ(init_chmod(p(m + "/big").c_str(), 0600), 0) << "a later copy-up still works";
		EXPECT_EQ(stat_of(p(u + "/big")).size, 3 * mib);
	}
}

TEST_F(ovl_copy_up_test, owner_outside_the_mounters_namespace_is_refused)
{
	put(p("a/f"), "x");
	ASSERT_EQ(ovl_mount(opts()), 0);
	struct path path;
	ASSERT_EQ(kern_path(p("m/f").c_str(), 0, &path), 0);
	// The ids are changed directly on the lower inode, as -1 is the invalid id and could not be
	// set through the normal calls.
	struct inode *lower = d_inode(ovl_lower_of(path.dentry));
	// The lower owner or group has no id the mounter's namespace can express.
	for (bool group : {false, true}) {
		SCOPED_TRACE(group ? "group" : "owner");
		if (group)
			lower->i_owner_gid = (kgid_t)-1;
		else
			lower->i_owner_uid = (kuid_t)-1;
		EXPECT_EQ(ovl_copy_up_entry(path.dentry), -EOVERFLOW);
		EXPECT_FALSE(ovl_upper_of(path.dentry));
		// Both ids go back to root, which made the file, so each round has just one that cannot be
		// expressed.
		lower->i_owner_uid = 0;
		lower->i_owner_gid = 0;
	}
	path_put(&path);
}

} // namespace
