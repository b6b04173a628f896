// fanotify through its system calls: the refused init and mark requests,
// unprivileged groups, merging by object and process, classic records
// with open descriptors (and the skipped stale file), directory-id records
// with names, FIONREAD, mark removal with protected bits, evictable marks,
// error events and the fdinfo lines.
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/kcred.h"
#include <zelvo/fsnotify.h>
#include <zelvo/fanotify.h>
#include <zelvo/exportfs.h>
#include <zelvo/pid.h>
#include <zelvo/sprintf.h>
#include <zelvo/statfs.h>
#include <zelvo/user_namespace.h>
#include <zelvo/syscalls.h>
#include <uapi/ioctls.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>
#include "support/kfiles.h"
#include "support/ksyscall.h"

namespace {

// Which fields mean something depends on type: a pidfd record fills only value, an error record
// value and count, and the other types the file-system id, the handle and the name. Fields that do
// not apply stay zero or empty.
struct info_rec {
	int type;
	u32 fsid[2];
	u32 handle_bytes;
	int handle_type;
	std::string handle, name;
	int value = 0, count = 0;
};

// One metadata header with the info records that followed it, in buffer order, which the tests
// rely on when they index infos. event_len counts the header and its info records together, so a
// bare record has 24.
struct event_rec {
	u32 event_len;
	u64 mask;
	int fd, pid;
	std::vector<info_rec> infos;
};

// Test file systems answer statfs with an id made of their device number.
int fan_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	// Tests compute the expected id from s_dev by the same sum, so a change here must be made in
	// their comparisons too. The fixed second word keeps the id nonzero whatever the device number
	// is.
	buf->f_fsid.val[0] = (int)dentry->d_sb->s_dev + 0x100;
	buf->f_fsid.val[1] = 0x5a5a;
	return 0;
}

// How many of the coming opens fail. At zero stale_open succeeds, so a test can first open the
// file normally and arm the failure afterwards; a count back at zero proves that the open was
// tried.
int stale_opens;
int stale_open(struct inode *, struct file *)
{
	if (stale_opens) {
		stale_opens--;
		return -EOPENSTALE;
	}
	return 0;
}
const struct file_operations stale_fops = {.open = stale_open};

// sops is a copy of the super block's operations with statfs replaced; the super block points into
// the fixture, which lives until after TearDown. fds holds the descriptors that TearDown closes,
// and a test that closes one itself has to take it out.
struct fanotify_test : files_test {
	struct super_operations sops = {};
	std::vector<int> fds;

	static void SetUpTestSuite()
	{
		files_test::SetUpTestSuite();
		// The two start-up calls must run once per program even if googletest sets the suite up
		// again, as it does when tests are repeated. The flag is set before the calls, so a failed
		// start-up is not tried a second time.
		static bool done;
		if (!done) {
			done = true;
			EXPECT_EQ(fsnotify_init(), 0);
			EXPECT_EQ(fanotify_user_setup(), 0);
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		// File ids need export operations and a file-system id.
		ktest_fs_make_exportable(sb);
		sops = *sb->s_op;
		sops.statfs = fan_statfs;
		sb->s_op = &sops;
	}
	void TearDown() override
	{
		// Groups are closed before the base fixture goes, because their marks sit on objects of
		// its super block; settle() runs between the two steps.
		for (int fd : fds)
			ksyscall(sys_close, (unsigned long)fd);
		settle();
		files_test::TearDown();
	}
	// FAN_NONBLOCK is added to each request so that reading an empty queue returns -EAGAIN instead
	// of hanging the test. It therefore also shows up in the flags that fdinfo prints. A
	// successful descriptor is remembered for TearDown; an error is returned unchanged.
	long init(unsigned int flags, unsigned int f_flags = O_RDONLY)
	{
		long fd = ksyscall(sys_fanotify_init, flags | FAN_NONBLOCK, f_flags);
		if (fd >= 0)
			fds.push_back((int)fd);
		return fd;
	}
	// A mark request on the object of dentry d (named by a descriptor of it).
	long mark(long fan, unsigned int flags, u64 mask, struct dentry *d)
	{
		// The object is named by a descriptor and a null path. This open, and the close below, are
		// themselves events on the object, so a group already watching it for FAN_OPEN can find a
		// record queued by its own mark request.
		int dfd = open_fd(d, O_RDONLY);
		// The 64-bit mask travels as two 32-bit halves, upper half first: (1ULL << 32) |
		// FAN_MODIFY is passed as 1 and 2.
		long ret = ksyscall(sys_fanotify_mark, (unsigned long)fan, flags, (unsigned long)(mask >> 32),
				    (unsigned long)(u32)mask, (unsigned long)dfd, 0);
		ksyscall(sys_close, (unsigned long)dfd);
		settle();
		return ret;
	}
	// Reads once and decodes whatever came back. An error and an empty read both give an empty
	// vector, so a test that must tell them apart passes res to get the system call's own result.
	std::vector<event_rec> read(long fan, size_t count = 4096, long *res = nullptr)
	{
		long n = ksyscall(sys_read, (unsigned long)fan, HOST_USER_START, count);
		if (res)
			*res = n;
		std::vector<event_rec> out;
		if (n <= 0)
			return out;
		std::string b = get_user_bytes(0, (size_t)n);
		for (size_t off = 0; off < b.size();) {
			struct fanotify_event_metadata md;
			memcpy(&md, &b[off], sizeof(md));
			EXPECT_EQ(md.vers, FANOTIFY_METADATA_VERSION);
			EXPECT_EQ(md.metadata_len, 24);
			EXPECT_EQ(md.event_len % 4, 0U);
			event_rec r = {md.event_len, md.mask, md.fd, md.pid, {}};
			// Info records start right after the 24 bytes of metadata and run up to event_len, so
			// a bare record skips this loop.
			for (size_t i = off + 24; i < off + md.event_len;) {
				struct fanotify_event_info_header h;
				memcpy(&h, &b[i], sizeof(h));
				EXPECT_GE(h.len, 4);
				EXPECT_EQ(h.len % 4, 0);
				info_rec ir = {};
				ir.type = h.info_type;
				if (h.info_type == FAN_EVENT_INFO_TYPE_PIDFD) {
					memcpy(&ir.value, &b[i + 4], 4);
				} else if (h.info_type == FAN_EVENT_INFO_TYPE_ERROR) {
					memcpy(&ir.value, &b[i + 4], 4);
					memcpy(&ir.count, &b[i + 8], 4);
				} else {
					// After the 4-byte header come 8 bytes of file-system id, the handle's length
					// and its type, so the handle starts at 20. With an 8-byte handle and the name
					// "new_file", the record is 20 + 8 + 9 = 37 bytes padded to 40; rest is the
					// last 12, cut at the first NUL. Without a name rest is empty and so is name.
					memcpy(ir.fsid, &b[i + 4], 8);
					memcpy(&ir.handle_bytes, &b[i + 12], 4);
					memcpy(&ir.handle_type, &b[i + 16], 4);
					ir.handle = b.substr(i + 20, ir.handle_bytes);
					std::string rest = b.substr(i + 20 + ir.handle_bytes, h.len - 20 - ir.handle_bytes);
					ir.name = rest.substr(0, rest.find('\0'));
				}
				r.infos.push_back(ir);
				// A zero length fails the check above but must not stop the walk from advancing,
				// or the loop would never end. The same holds for event_len below, where a zero
				// jumps to the end of the buffer.
				i += h.len ? h.len : 4;
			}
			out.push_back(r);
			off += md.event_len ? md.event_len : b.size();
		}
		return out;
	}
	// The file id read reports for inode.
	static std::string fid_of(struct inode *inode)
	{
		u32 words[32];
		// The length is in 32-bit words, both as the room offered and as the size returned, hence
		// the multiplication by 4 for the bytes that are compared with a record's handle.
		int len = 32;
		int type = exportfs_encode_inode_fh(inode, (struct fid *)words, &len, nullptr, EXPORT_FH_FID);
		EXPECT_GT(type, 0);
		return std::string((const char *)words, (size_t)len * 4);
	}
	std::string fdinfo(long fan) { return fdinfo_text((int)fan); }
	// The notification is raised here by hand on the root directory, as a mkdir or a create
	// according to mode.
	struct dentry *create(const char *name, umode_t mode = S_IFREG | 0644)
	{
		struct dentry *d = make(name, mode);
		if (S_ISDIR(mode))
			fsnotify_mkdir(sb->s_root->d_inode, d);
		else
			fsnotify_create(sb->s_root->d_inode, d);
		return d;
	}
	// One call gives an open, a modification and a close after writing; which of them reach a
	// group depends on its mask. settle() comes last so that the close is reported before the
	// caller reads the queue.
	void modify(struct dentry *d)
	{
		struct file *f = open(d, O_WRONLY);
		ASSERT_FALSE(IS_ERR(f));
		fsnotify_modify(f);
		fput(f);
		settle();
	}
};

} // namespace

TEST_F(fanotify_test, refused_init_and_mark_requests)
{
	struct {
		unsigned int flags, f_flags;
		long err;
	} inits[] = {
		{0x4000, O_RDONLY, -EINVAL},				// unknown flag
		{FAN_REPORT_PIDFD | FAN_REPORT_TID, O_RDONLY, -EINVAL},
		{0, 3, -EINVAL},					// access mode 3
		{0, O_RDONLY | O_CREAT, -EINVAL},			// not an event-file flag
		{FAN_REPORT_FID | FAN_CLASS_CONTENT, O_RDONLY, -EINVAL},
		{FAN_REPORT_NAME, O_RDONLY, -EINVAL},			// names need directory ids
		{FAN_REPORT_TARGET_FID | FAN_REPORT_DFID_NAME, O_RDONLY, -EINVAL},
		{FAN_CLASS_CONTENT | FAN_CLASS_PRE_CONTENT, O_RDONLY, -EINVAL},
	};
	for (auto &c : inits)
		EXPECT_EQ(init(c.flags, c.f_flags), c.err) << std::hex << c.flags << " " << c.f_flags;

	// Two groups serve the table below: fan reports descriptors and fid reports file ids.
	// FAN_CREATE on fan is refused for want of ids, while on fid it takes the mount mark to make
	// it invalid.
	long fan = init(0);
	ASSERT_GE(fan, 0);
	long fid = init(FAN_REPORT_FID);
	ASSERT_GE(fid, 0);
	struct dentry *f = make("f");
	struct {
		long fd;
		unsigned int flags;
		u64 mask;
		long err;
	} marks[] = {
		{fan, FAN_MARK_ADD, FAN_OPEN_PERM, -EINVAL},		// no permission events
		{fan, FAN_MARK_ADD, FAN_ACCESS_PERM | FAN_MODIFY, -EINVAL},
		{fan, FAN_MARK_ADD, FAN_Q_OVERFLOW, -EINVAL},
		{fan, FAN_MARK_ADD, (1ULL << 32) | FAN_MODIFY, -EINVAL}, // upper mask half
		{fan, 0x800 | FAN_MARK_ADD, FAN_MODIFY, -EINVAL},	// unknown mark flag
		{fan, FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_FILESYSTEM, FAN_MODIFY, -EINVAL},
		{fan, FAN_MARK_ADD | FAN_MARK_REMOVE, FAN_MODIFY, -EINVAL},
		{fan, FAN_MARK_ADD, 0, -EINVAL},
		{fan, FAN_MARK_FLUSH | FAN_MARK_IGNORED_MASK, 0, -EINVAL},
		{fan, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_IGNORED_MASK, FAN_MODIFY, -EINVAL},
		{fan, FAN_MARK_ADD, FAN_CREATE, -EINVAL},		// entry events need file ids
		{fid, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_CREATE, -EINVAL}, // and no mount mark has them
		{fid, FAN_MARK_ADD, FAN_FS_ERROR, -EINVAL},		// file-system marks only
		{fid, FAN_MARK_ADD | FAN_MARK_MOUNT | FAN_MARK_EVICTABLE, FAN_MODIFY, -EINVAL},
		{fid, FAN_MARK_ADD, FAN_RENAME, -EINVAL},		// needs names
		{fid, FAN_MARK_REMOVE, FAN_MODIFY, -ENOENT},
		{99, FAN_MARK_ADD, FAN_MODIFY, -EBADF},
	};
	// No row may succeed. The -ENOENT row depends on the group fid having no mark on f, so an
	// added row that leaves such a mark would break it.
	for (auto &c : marks)
		EXPECT_EQ(mark(c.fd, c.flags, c.mask, f), c.err) << std::hex << c.flags << " " << c.mask;
	// Not a fanotify descriptor.
	int plain = open_fd(f, O_RDONLY);
	// An open descriptor of the wrong kind gives -EINVAL, unlike the unopened 99 in the table,
	// which gives -EBADF.
	EXPECT_EQ(mark(plain, FAN_MARK_ADD, FAN_MODIFY, f), -EINVAL);
	ksyscall(sys_close, (unsigned long)plain);

	// A directory mark with FAN_MARK_ONLYDIR on a file, and a strict group's entry events on a file.
	EXPECT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_ONLYDIR, FAN_MODIFY, f), -ENOTDIR);
	// The target id needs both other flags: the init table shows the same request refused without
	// FAN_REPORT_FID.
	long tgt = init(FAN_REPORT_TARGET_FID | FAN_REPORT_DFID_NAME | FAN_REPORT_FID);
	ASSERT_GE(tgt, 0);
	EXPECT_EQ(mark(tgt, FAN_MARK_ADD, FAN_CREATE, f), -ENOTDIR);
	EXPECT_EQ(mark(tgt, FAN_MARK_ADD, FAN_CREATE, sb->s_root), 0);
	// Ignoring on a directory must survive modification.
	EXPECT_EQ(mark(fid, FAN_MARK_ADD | FAN_MARK_IGNORE, FAN_OPEN, sb->s_root), -EISDIR);
	EXPECT_EQ(mark(fid, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_FILESYSTEM, FAN_OPEN, sb->s_root), -EINVAL);

	// No file ids without export operations.
	sb->s_export_op = nullptr;
	// This comes late because, once the export operations are gone, fid can add no further mark on
	// this super block in this test.
	EXPECT_EQ(mark(fid, FAN_MARK_ADD, FAN_MODIFY, f), -EOPNOTSUPP);

	// A response can never be written.
	put_user_bytes(0, std::string(8, '\0'));
	EXPECT_EQ(ksyscall(sys_write, (unsigned long)fan, HOST_USER_START, 8), -EINVAL);
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)fan, 0x5401, HOST_USER_START), -ENOTTY);
}

TEST_F(fanotify_test, unprivileged_groups_report_file_ids_only)
{
	struct dentry *f = make("f");
	long fid;
	{
		// The reduced credentials last only for this block. fid is declared outside it so that the
		// group can be used again after the privileges are back.
		as_user u(1000, 1000, 0);
		EXPECT_EQ(init(0), -EPERM);
		EXPECT_EQ(init(FAN_REPORT_FID | FAN_UNLIMITED_QUEUE), -EPERM);
		fid = init(FAN_REPORT_FID);
		ASSERT_GE(fid, 0);
		EXPECT_EQ(mark(fid, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_MODIFY, f), -EPERM);
		EXPECT_EQ(mark(fid, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_MODIFY, f), -EPERM);
		EXPECT_EQ(mark(fid, FAN_MARK_ADD, FAN_MODIFY, f), 0);
	}
	// Even with privilege later, the group stays unprivileged.
	EXPECT_EQ(mark(fid, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_MODIFY, f), -EPERM);
	modify(f);
	auto r = read(fid);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].mask, (u64)FAN_MODIFY);
	EXPECT_EQ(r[0].fd, FAN_NOFD);
	EXPECT_EQ(r[0].pid, pid_vnr(task_tgid(current))) << "the reader's own process is shown";
	ASSERT_EQ(r[0].infos.size(), 1U);
	EXPECT_EQ(r[0].infos[0].type, FAN_EVENT_INFO_TYPE_FID);
	EXPECT_EQ(r[0].infos[0].handle, fid_of(f->d_inode));
	EXPECT_EQ(r[0].infos[0].fsid[0], (u32)sb->s_dev + 0x100);
}

TEST_F(fanotify_test, events_merge_per_object_and_process)
{
	long fan = init(FAN_REPORT_FID);
	ASSERT_GE(fan, 0);
	struct dentry *a = make("a"), *b = make("b");
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_MODIFY | FAN_CLOSE_WRITE, a), 0);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_MODIFY, b), 0);

	// Each call also closes a file opened for writing. a's mark asks for that close and b's does
	// not, so only a's merged mask holds FAN_CLOSE_WRITE.
	modify(a);
	modify(a);
	modify(b);
	auto r = read(fan);
	ASSERT_EQ(r.size(), 2U) << "a's two modifications and closes are one record; b's is another";
	EXPECT_EQ(r[0].mask, (u64)(FAN_MODIFY | FAN_CLOSE_WRITE));
	EXPECT_EQ(r[0].infos[0].handle, fid_of(a->d_inode));
	EXPECT_EQ(r[1].mask, (u64)FAN_MODIFY);
	EXPECT_EQ(r[1].infos[0].handle, fid_of(b->d_inode));

	// The same change by another process is another record.
	struct file *fa = open(a, O_RDONLY);
	fsnotify_modify(fa);
	ASSERT_TRUE(ktest_as_process([&] { fsnotify_modify(fa); }));
	// fa was opened read-only, so this last fput raises no FAN_CLOSE_WRITE, which a's mark watches
	// and which would change the masks checked below.
	fput(fa);
	settle();
	r = read(fan);
	ASSERT_EQ(r.size(), 2U);
	EXPECT_EQ(r[0].mask, (u64)FAN_MODIFY);
	EXPECT_EQ(r[1].mask, (u64)FAN_MODIFY);
	EXPECT_EQ(r[0].pid, pid_vnr(task_tgid(current)));
	EXPECT_NE(r[1].pid, r[0].pid);
}

TEST_F(fanotify_test, classic_records_carry_descriptors_and_skip_stale_files)
{
	long fan = init(0, O_RDONLY);
	ASSERT_GE(fan, 0);
	struct dentry *stale = make("stale"), *good = make("good");
	stale->d_inode->i_fops = &stale_fops;
	// Both files are opened for writing before any mark exists and while stale_opens is still
	// zero, so the open of the stale file succeeds. Dropping them later raises exactly the close
	// events the test wants.
	struct file *ws = open(stale, O_WRONLY), *wg = open(good, O_WRONLY);
	ASSERT_FALSE(IS_ERR(ws));
	ASSERT_FALSE(IS_ERR(wg));
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_OPEN, stale), 0);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_CLOSE_WRITE | FAN_OPEN, good), 0);
	// The marks' own descriptors were opened and closed: start from an empty queue.
	read(fan);
	fput(ws);
	fput(wg);
	settle();

	// Armed only now, so that the failing open is the one read makes to fill in the record's
	// descriptor. The stale file was closed first, so its record is met before the good one.
	stale_opens = 1;
	long n;
	auto r = read(fan, 4096, &n);
	EXPECT_EQ(stale_opens, 0) << "the stale file was tried";
	ASSERT_EQ(r.size(), 1U) << "the stale file's record is skipped";
	EXPECT_EQ(n, 24);
	EXPECT_EQ(r[0].mask, (u64)FAN_CLOSE_WRITE);
	EXPECT_TRUE(r[0].infos.empty());
	ASSERT_GE(r[0].fd, 0);
	// The descriptor in a classic record belongs to the reader, who has to close it; TearDown does
	// so here.
	fds.push_back(r[0].fd);
	struct file *got = fget((unsigned int)r[0].fd);
	ASSERT_NE(got, nullptr);
	EXPECT_EQ(got->f_path.dentry, good);
	// The mark on good includes FAN_OPEN, so without this mode bit the open made by read would
	// queue a new event. The -EAGAIN at the end confirms that it did not.
	EXPECT_TRUE(got->f_mode & FMODE_NONOTIFY);
	EXPECT_TRUE(got->f_mode & FMODE_READ);
	fput(got);
	EXPECT_EQ(r[0].pid, pid_vnr(task_tgid(current)));
	// Opening the record's descriptor reported nothing.
	read(fan, 4096, &n);
	EXPECT_EQ(n, -EAGAIN);
}

TEST_F(fanotify_test, directory_id_records_name_new_entries)
{
	long fan = init(FAN_REPORT_DFID_NAME);
	ASSERT_GE(fan, 0);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_CREATE, sb->s_root), 0);
	create("new_file");
	create("subdir", S_IFDIR | 0755);
	auto r = read(fan);
	ASSERT_EQ(r.size(), 1U) << "no FAN_ONDIR: the mkdir is not reported";
	EXPECT_EQ(r[0].mask, (u64)FAN_CREATE);
	EXPECT_EQ(r[0].fd, FAN_NOFD);
	ASSERT_EQ(r[0].infos.size(), 1U);
	const info_rec &i = r[0].infos[0];
	EXPECT_EQ(i.type, FAN_EVENT_INFO_TYPE_DFID_NAME);
	EXPECT_EQ(i.handle, fid_of(sb->s_root->d_inode));
	EXPECT_EQ(i.handle_bytes, i.handle.size());
	EXPECT_EQ(i.name, "new_file");
	// The 9 is "new_file" with its NUL, and the info record is rounded up to 4 bytes. With an
	// 8-byte handle that is 24 + 40 = 64.
	EXPECT_EQ(r[0].event_len, 24 + ((20 + i.handle_bytes + 9 + 3) & ~3U));

	// A second FAN_MARK_ADD adds to the mark's mask instead of replacing it: FAN_CREATE is still
	// set, so the next mkdir is reported with both bits.
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_ONDIR, sb->s_root), 0);
	create("subdir2", S_IFDIR | 0755);
	r = read(fan);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].mask, (u64)(FAN_CREATE | FAN_ONDIR));
	ASSERT_EQ(r[0].infos.size(), 1U);
	EXPECT_EQ(r[0].infos[0].name, "subdir2");

	// A record that does not fit is refused whole.
	create("x");
	long n;
	// 30 bytes hold the metadata but not the info record behind it. The event stays queued, and
	// the full-sized read below still gets it.
	EXPECT_TRUE(read(fan, 30, &n).empty());
	EXPECT_EQ(n, -EINVAL);
	EXPECT_EQ(read(fan).size(), 1U);
}

TEST_F(fanotify_test, fionread_counts_metadata_only)
{
	long fan = init(FAN_REPORT_DFID_NAME | FAN_REPORT_FID | FAN_REPORT_TARGET_FID);
	ASSERT_GE(fan, 0);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_CREATE, sb->s_root), 0);
	create("one");
	create("two");
	create("three");
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)fan, FIONREAD, HOST_USER_START + 0x100), 0);
	int queued;
	std::string v = get_user_bytes(0x100, 4);
	memcpy(&queued, v.data(), 4);
	EXPECT_EQ(queued, 3 * 24);
	// The records themselves are longer: a directory id with a name, then the new file's id.
	auto r = read(fan);
	ASSERT_EQ(r.size(), 3U);
	ASSERT_EQ(r[1].infos.size(), 2U);
	EXPECT_EQ(r[1].infos[0].type, FAN_EVENT_INFO_TYPE_DFID_NAME);
	EXPECT_EQ(r[1].infos[0].name, "two");
	EXPECT_EQ(r[1].infos[1].type, FAN_EVENT_INFO_TYPE_FID);
	// dentries follows creation order, so index 1 is "two", matching the second record.
	EXPECT_EQ(r[1].infos[1].handle, fid_of(dentries[1]->d_inode));
	EXPECT_GT(r[1].event_len, 24U);
	// A 4-byte int from 0xbffffffd reaches 0xc0000000, so only a check of the whole int, not just
	// of its first byte, catches this.
	EXPECT_EQ(ksyscall(sys_ioctl, (unsigned long)fan, FIONREAD, 0xbffffffdUL), -EFAULT) << "past the user limit";
}

TEST_F(fanotify_test, removing_bits_keeps_marks_until_only_protected_bits_are_left)
{
	long fan = init(FAN_REPORT_FID);
	ASSERT_GE(fan, 0);
	struct dentry *f = make("f");
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_MODIFY, f), 0);
	// This goes into the same mark as a second mask. The mark lives while either mask has a bit
	// that counts: fdinfo prints them in hexadecimal, 2 for FAN_MODIFY and 20 for FAN_OPEN.
	ASSERT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN, f), 0);
	EXPECT_NE(fdinfo(fan).find("mask:2 ignored_mask:20 "), std::string::npos) << fdinfo(fan);
	ASSERT_EQ(mark(fan, FAN_MARK_REMOVE, FAN_MODIFY, f), 0);
	EXPECT_NE(fdinfo(fan).find("mask:0 ignored_mask:20 "), std::string::npos) << "the ignore mask keeps it";
	ASSERT_EQ(mark(fan, FAN_MARK_REMOVE | FAN_MARK_IGNORED_MASK, FAN_OPEN | FAN_ONDIR, f), 0);
	EXPECT_EQ(fdinfo(fan).find("ino:"), std::string::npos) << fdinfo(fan);
	EXPECT_EQ(mark(fan, FAN_MARK_REMOVE, FAN_MODIFY, f), -ENOENT);

	// A directory-id group's mark on a file also watches through the parent: that bit alone keeps nothing.
	long dfan = init(FAN_REPORT_DIR_FID | FAN_REPORT_FID);
	ASSERT_GE(dfan, 0);
	ASSERT_EQ(mark(dfan, FAN_MARK_ADD, FAN_MODIFY, f), 0);
	// 8000002 is the requested FAN_MODIFY, 2, plus the parent-watching bit 8000000, which the
	// caller did not ask for. Removing FAN_MODIFY later leaves only that bit, and the mark goes.
	EXPECT_NE(fdinfo(dfan).find("mask:8000002 "), std::string::npos) << fdinfo(dfan);
	modify(f);
	auto r = read(dfan);
	ASSERT_EQ(r.size(), 1U);
	ASSERT_EQ(r[0].infos.size(), 2U) << "the parent's id and the file's";
	EXPECT_EQ(r[0].infos[0].type, FAN_EVENT_INFO_TYPE_DFID);
	EXPECT_EQ(r[0].infos[0].handle, fid_of(sb->s_root->d_inode));
	EXPECT_EQ(r[0].infos[1].type, FAN_EVENT_INFO_TYPE_FID);
	EXPECT_EQ(r[0].infos[1].handle, fid_of(f->d_inode));
	ASSERT_EQ(mark(dfan, FAN_MARK_REMOVE, FAN_MODIFY, f), 0);
	EXPECT_EQ(fdinfo(dfan).find("ino:"), std::string::npos) << fdinfo(dfan);
	// The first group's mark on f was removed earlier, so with this one gone nothing is attached
	// to the inode.
	EXPECT_EQ(f->d_inode->i_fsnotify_marks, nullptr);
}

TEST_F(fanotify_test, evictable_marks_do_not_pin_until_made_plain)
{
	long fan = init(FAN_REPORT_FID);
	ASSERT_GE(fan, 0);
	struct dentry *f = make("f"), *g = make("g");
	int count = atomic_read(&f->d_inode->i_count);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_EVICTABLE, FAN_MODIFY, f), 0);
	EXPECT_EQ(atomic_read(&f->d_inode->i_count), count);
	EXPECT_NE(fdinfo(fan).find("mflags:200 "), std::string::npos) << fdinfo(fan);
	// A request without FAN_MARK_EVICTABLE turns the existing mark into a plain one, which takes
	// an inode reference. The masks add up: 2 | 20 gives the 22 checked below.
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_OPEN, f), 0);
	EXPECT_EQ(atomic_read(&f->d_inode->i_count), count + 1) << "a plain request pins";
	EXPECT_NE(fdinfo(fan).find("mflags:0 mask:22 "), std::string::npos) << fdinfo(fan);

	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_MODIFY, g), 0);
	// The change goes one way only: a plain mark cannot be made evictable again. Likewise, an
	// ignore mask set with FAN_MARK_IGNORE and surviving modification can neither return to the
	// older form nor lose the survival flag.
	EXPECT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_EVICTABLE, FAN_OPEN, g), -EEXIST);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY, FAN_OPEN, g), 0);
	EXPECT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORED_MASK, FAN_OPEN, g), -EEXIST);
	EXPECT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_IGNORE, FAN_OPEN, g), -EEXIST);

	// Flushing inode marks removes both and unpins f.
	ASSERT_EQ(ksyscall(sys_fanotify_mark, (unsigned long)fan, FAN_MARK_FLUSH, 0, 0, 0, 0), 0);
	settle();
	EXPECT_EQ(atomic_read(&f->d_inode->i_count), count);
	// Only the group's own line is left. 202 is FAN_REPORT_FID, 200, with the FAN_NONBLOCK, 2,
	// that init adds.
	EXPECT_EQ(fdinfo(fan), "fanotify flags:202 event-flags:0\n");
}

TEST_F(fanotify_test, file_system_errors_merge_with_a_count)
{
	long fan = init(FAN_REPORT_FID);
	ASSERT_GE(fan, 0);
	struct dentry *f = make("f");
	ASSERT_EQ(mark(fan, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_FS_ERROR, sb->s_root), 0);
	EXPECT_EQ(fsnotify_sb_error(sb, f->d_inode, -EIO), 0);
	// An error without an inode still merges into the waiting record, which keeps the first
	// error's file id and value and only raises its count to 2.
	EXPECT_EQ(fsnotify_sb_error(sb, nullptr, -EUCLEAN), 0);
	auto r = read(fan);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].mask, (u64)FAN_FS_ERROR);
	ASSERT_EQ(r[0].infos.size(), 2U);
	EXPECT_EQ(r[0].infos[0].type, FAN_EVENT_INFO_TYPE_FID);
	EXPECT_EQ(r[0].infos[0].handle, fid_of(f->d_inode));
	EXPECT_EQ(r[0].infos[1].type, FAN_EVENT_INFO_TYPE_ERROR);
	EXPECT_EQ(r[0].infos[1].value, -EIO) << "the first error is kept";
	EXPECT_EQ(r[0].infos[1].count, 2);
	char sdev[32];
	snprintf(sdev, sizeof(sdev), "fanotify sdev:%x mflags:0 mask:8000 ", (unsigned int)sb->s_dev);
	EXPECT_NE(fdinfo(fan).find(sdev), std::string::npos) << fdinfo(fan);
}

TEST_F(fanotify_test, a_full_queue_ends_with_one_overflow_record)
{
	int saved = fanotify_max_queued_events;
	// The group takes its limit when it is created, so the global value is lowered just for the
	// init call and restored before an assertion can leave the test.
	fanotify_max_queued_events = 2;
	long fan = init(FAN_REPORT_DFID_NAME);
	fanotify_max_queued_events = saved;
	ASSERT_GE(fan, 0);
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_CREATE | FAN_DELETE, sb->s_root), 0);
	create("a");
	create("b");
	create("c");
	create("d");
	auto r = read(fan);
	// With a limit of 2, "a" and "b" are queued, "c" brings the overflow record, and "d" adds
	// nothing more.
	ASSERT_EQ(r.size(), 3U);
	EXPECT_EQ(r[0].infos[0].name, "a");
	EXPECT_EQ(r[1].infos[0].name, "b");
	EXPECT_EQ(r[2].mask, (u64)FAN_Q_OVERFLOW);
	EXPECT_EQ(r[2].event_len, 24U);
	EXPECT_EQ(r[2].pid, 0);
	// Nothing merges into the overflow record: after it, events queue again.
	create("e");
	r = read(fan);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].mask, (u64)FAN_CREATE);
}

TEST_F(fanotify_test, renames_report_the_ends_the_marks_ask_for)
{
	long whole = init(FAN_REPORT_DFID_NAME), to = init(FAN_REPORT_DFID_NAME);
	ASSERT_GE(whole, 0);
	ASSERT_GE(to, 0);
	struct dentry *from = make("from", S_IFDIR | 0755), *moved = make("moved");
	// The file-system mark covers both directories and so reports both ends of the rename; the
	// other group's mark covers the root alone.
	ASSERT_EQ(mark(whole, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_RENAME, sb->s_root), 0);
	ASSERT_EQ(mark(to, FAN_MARK_ADD, FAN_RENAME, sb->s_root), 0);
	// "from/old" became "moved" in the root.
	struct qstr old_name = {};
	old_name.name = (const unsigned char *)"old";
	old_name.len = 3;
	// Nothing is renamed here: "moved" already exists in the root, and only the notification is
	// raised, with the old name supplied by hand.
	fsnotify_move(from->d_inode, sb->s_root->d_inode, &old_name, false, nullptr, moved);

	auto r = read(whole);
	ASSERT_EQ(r.size(), 1U);
	EXPECT_EQ(r[0].mask, (u64)FAN_RENAME);
	ASSERT_EQ(r[0].infos.size(), 2U);
	EXPECT_EQ(r[0].infos[0].type, FAN_EVENT_INFO_TYPE_OLD_DFID_NAME);
	EXPECT_EQ(r[0].infos[0].handle, fid_of(from->d_inode));
	EXPECT_EQ(r[0].infos[0].name, "old");
	EXPECT_EQ(r[0].infos[1].type, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME);
	EXPECT_EQ(r[0].infos[1].handle, fid_of(sb->s_root->d_inode));
	EXPECT_EQ(r[0].infos[1].name, "moved");

	// A mark on the new parent only: the new end only.
	r = read(to);
	ASSERT_EQ(r.size(), 1U);
	ASSERT_EQ(r[0].infos.size(), 1U);
	EXPECT_EQ(r[0].infos[0].type, FAN_EVENT_INFO_TYPE_NEW_DFID_NAME);
	EXPECT_EQ(r[0].infos[0].name, "moved");
}

TEST_F(fanotify_test, pidfd_records_name_live_processes_only)
{
	long fan = init(FAN_REPORT_FID | FAN_REPORT_PIDFD);
	ASSERT_GE(fan, 0);
	struct dentry *f = make("f");
	ASSERT_EQ(mark(fan, FAN_MARK_ADD, FAN_MODIFY, f), 0);
	struct file *file = open(f, O_RDONLY);
	// A live process reading its own event gets a descriptor of itself.
	ASSERT_TRUE(ktest_as_process([&] {
		fsnotify_modify(file);
		// The pidfd is made when the record is read, not when the event happens, so the read has
		// to take place inside the process while it is alive.
		auto r = read(fan);
		ASSERT_EQ(r.size(), 1U);
		ASSERT_EQ(r[0].infos.size(), 2U);
		ASSERT_EQ(r[0].infos[1].type, FAN_EVENT_INFO_TYPE_PIDFD);
		int pidfd = r[0].infos[1].value;
		ASSERT_GE(pidfd, 0);
		struct file *pf = fget((unsigned int)pidfd);
		ASSERT_NE(pf, nullptr);
		EXPECT_EQ(pidfd_pid_of_file(pf), task_tgid(current));
		fput(pf);
		ksyscall(sys_close, (unsigned long)pidfd);
	}));
	// One that has ended gets none.
	ASSERT_TRUE(ktest_as_process([&] { fsnotify_modify(file); }));
	fput(file);
	settle();
	auto r = read(fan);
	ASSERT_EQ(r.size(), 1U);
	ASSERT_EQ(r[0].infos.size(), 2U);
	EXPECT_EQ(r[0].infos[1].type, FAN_EVENT_INFO_TYPE_PIDFD);
	EXPECT_EQ(r[0].infos[1].value, FAN_NOPIDFD) << "that process is gone";
}

TEST_F(fanotify_test, groups_and_marks_are_counted_per_user)
{
	long *max = init_user_ns.ucount_max;
	// The limits belong to the initial user namespace and outlast the test, so a destructor puts
	// them back even when an assertion returns early.
	struct restore {
		long *max, groups, marks;
		~restore()
		{
			max[UCOUNT_FANOTIFY_GROUPS] = groups;
			max[UCOUNT_FANOTIFY_MARKS] = marks;
		}
	} saved = {max, max[UCOUNT_FANOTIFY_GROUPS], max[UCOUNT_FANOTIFY_MARKS]};
	max[UCOUNT_FANOTIFY_GROUPS] = 2;
	max[UCOUNT_FANOTIFY_MARKS] = 2;
	struct dentry *a = make("a"), *b = make("b"), *c = make("c");

	// These two groups use up the limit of 2. Only g1 is held to the mark limit; g2 asks for
	// unlimited marks.
	long g1 = init(FAN_REPORT_FID), g2 = init(FAN_UNLIMITED_MARKS | FAN_REPORT_FID);
	ASSERT_GE(g1, 0);
	ASSERT_GE(g2, 0);
	EXPECT_EQ(init(FAN_REPORT_FID), -EMFILE);
	EXPECT_EQ(mark(g1, FAN_MARK_ADD, FAN_MODIFY, a), 0);
	EXPECT_EQ(mark(g1, FAN_MARK_ADD, FAN_MODIFY, b), 0);
	EXPECT_EQ(mark(g1, FAN_MARK_ADD, FAN_OPEN, b), 0) << "a change of a mark is not a new mark";
	EXPECT_EQ(mark(g1, FAN_MARK_ADD, FAN_MODIFY, c), -ENOSPC);
	std::string lines = fdinfo(g1);
	// Three lines are the group's own and one each for a and b; the refused mark on c left none.
	EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
	EXPECT_EQ(mark(g2, FAN_MARK_ADD, FAN_MODIFY, c), 0) << "unlimited marks are not counted";
	EXPECT_EQ(mark(g2, FAN_MARK_ADD, FAN_MODIFY, a), 0);
	// A removed mark and a closed group give their counts back.
	EXPECT_EQ(mark(g1, FAN_MARK_REMOVE, FAN_MODIFY, a), 0);
	EXPECT_EQ(mark(g1, FAN_MARK_ADD, FAN_MODIFY, c), 0);
	ksyscall(sys_close, (unsigned long)g1);
	// Without this, TearDown would close the same number again, by which time it may belong to g3.
	std::erase(fds, (int)g1);
	settle();
	long g3 = init(FAN_REPORT_FID);
	EXPECT_GE(g3, 0);
	// Both marks fit only because closing g1 gave back the two it still held, on b and c.
	EXPECT_EQ(mark(g3, FAN_MARK_ADD, FAN_MODIFY, a), 0);
	EXPECT_EQ(mark(g3, FAN_MARK_ADD, FAN_MODIFY, b), 0);
	(void)saved;
}
