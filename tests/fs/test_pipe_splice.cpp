// Splice, tee and vmsplice: the system calls' argument rules, files into
// and out of pipes, pipe-to-pipe moves and duplicates, the direct path
// under sendfile and copy_file_range with its end-of-input call, gifted
// user pages, and pipes written to a socket in batches of 16 pages.
#include "support/kpipe.h"
#include "support/kmm.h"
#include "support/ksocket.h"
#include <zelvo/pipe_fs_i.h>
#include <zelvo/splice.h>
#include <zelvo/mman.h>
#include <zelvo/fcntl.h>
#include <zelvo/uaccess.h>
#include <zelvo/rmap.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <arch/mmu_context.h>

namespace {

// Each test sets up files and pipes, drives one of the system calls or an inner splice function,
// then checks the returned count along with file positions, file contents or pipe records. System
// calls go through this helper, which lays the arguments out in a zeroed register frame from
// gpr[3] upward, as the entry points take them. Byte strings and offsets travel through fixed
// offsets in user memory. The suite setup must run first, because it boots the kernel and fills
// the operations table that the end-of-input test installs.
long call(long (*fn)(struct pt_regs *), std::initializer_list<unsigned long> args)
{
	struct pt_regs regs = {};
	unsigned int i = 3;
	for (unsigned long a : args)
		regs.gpr[i++] = a;
	return fn(&regs);
}

// An output that counts its end-of-input calls.
int eof_calls;
// Shared by all cases that install eof_fops, so a test sets eof_calls back to 0 before each splice
// it measures.
void counting_splice_eof(struct file *) { eof_calls++; }
// Empty until SetUpTestSuite copies the memfile operations into it.
struct file_operations eof_fops;

} // namespace

// Fixture with thin wrappers around the calls. Written bytes sit at user offset 0x40000 and bytes
// read back at 0x80000, so a read does not overwrite what was just written; the tests keep offsets
// and iovecs at 0x100.
struct splice_test : pipe_files_test {
	// vmsplice switches the boot task to a user address space: it needs a context id.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		// The hooks take part in the boot, so they have to be set before ktest_boot; when an
		// earlier suite has booted already, both steps are skipped.
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		pipe_files_test::SetUpTestSuite();
		ktest_process_boot();
		// The whole table is copied first and one entry replaced after; the other way round, the
		// copy would wipe out the counting hook.
		eof_fops = memfile_fops;
		eof_fops.splice_eof = counting_splice_eof;
	}
	static long put(int fd, const std::string &s)
	{
		put_user_bytes(0x40000, s);
		return ksys_write((unsigned)fd, user(0x40000), s.size());
	}
	static std::string take(int fd, size_t n)
	{
		// An error or end of input comes back as text, so a failed comparison shows it: a result
		// of 0 reads "err0", and -5 reads "err-5".
		long r = ksys_read((unsigned)fd, user(0x80000), n);
		return r > 0 ? get_user_bytes(0x80000, (size_t)r) : "err" + std::to_string(r);
	}
	// off_in and off_out are user addresses of a loff_t, not offsets; 0 passes a null pointer, and
	// the file's own position is used.
	static long splice(int in, unsigned long off_in, int out, unsigned long off_out, size_t len,
			   unsigned int flags)
	{
		return call(sys_splice, {(unsigned long)in, off_in, (unsigned long)out, off_out, len, flags});
	}
	static long tee(int in, int out, size_t len, unsigned int flags)
	{
		return call(sys_tee, {(unsigned long)in, (unsigned long)out, len, flags});
	}
};

TEST_F(splice_test, argument_rules)
{
	auto [r, w] = make_pipe(O_NONBLOCK);
	// This pipe is left blocking, so that in the SPLICE_F_NONBLOCK case below the flag alone keeps
	// the call from waiting.
	auto [r2, w2] = make_pipe();
	int f = open_fd(make("f", S_IFREG | 0644, "data"), O_RDWR);
	int g = open_fd(make("g"), O_RDWR);
	unsigned long off = (unsigned long)user(0x100);
	// Eight zero bytes form a readable loff_t of 0, so the -ESPIPE cases fail because a pipe has
	// no offset and not because of the pointer.
	put_user_bytes(0x100, std::string(8, '\0'));
	// The calls run while this array is being initialised, in the order written, and the loop
	// below just compares. The first rows pin down the order of checks: splice returns 0 for
	// length 0 before it looks at the flags, tee rejects the flags first.
	struct {
		const char *what;
		long got, want;
	} cases[] = {
		{"len 0 with bad flags", splice(r, 0, w2, 0, 0, 0x100), 0},
		{"bad flags", splice(r, 0, w2, 0, 1, 0x10), -EINVAL},
		{"tee: bad flags before len 0", tee(r, w2, 0, 0x10), -EINVAL},
		{"tee: len 0", tee(r, w2, 0, 0), 0},
		{"both ends of one pipe", splice(r, 0, w, 0, 1, 0), -EINVAL},
		{"tee on one pipe", tee(r, w, 1, 0), -EINVAL},
		{"an offset on the input pipe", splice(r, off, f, 0, 1, 0), -ESPIPE},
		{"an offset on the output pipe", splice(f, 0, w, off, 1, 0), -ESPIPE},
		{"two files", splice(f, 0, g, 0, 1, 0), -EINVAL},
		{"tee from a file", tee(f, w, 1, 0), -EINVAL},
		{"a closed descriptor", splice(70, 0, w, 0, 1, 0), -EBADF},
		{"the write end as input", splice(w, 0, f, 0, 1, 0), -EBADF},
		{"empty, writers present, non-blocking", splice(r, 0, f, 0, 1, 0), -EAGAIN},
		{"empty, writers present, SPLICE_F_NONBLOCK", splice(r2, 0, f, 0, 1, SPLICE_F_NONBLOCK), -EAGAIN},
		{"a bad offset pointer", splice(f, 0xc0000000UL, w, 0, 1, 0), -EFAULT},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.got, c.want) << c.what;
	// Closing the last writer turns the same empty pipe from "try again" into end of input: the
	// splice that gave -EAGAIN above now gives 0.
	EXPECT_EQ(ksys_close((unsigned)w), 0);
	EXPECT_EQ(splice(r, 0, f, 0, 1, 0), 0) << "empty without writers: the end";
	EXPECT_FALSE(file_of(r)->f_mode & FMODE_NOWAIT) << "a pipe spliced loses the no-wait mark";
}

TEST_F(splice_test, files_into_and_out_of_pipes)
{
	struct dentry *src = make("src", S_IFREG | 0644, "0123456789");
	struct dentry *dst = make("dst");
	int in = open_fd(src, O_RDONLY), out = open_fd(dst, O_WRONLY);
	auto [r, w] = make_pipe();

	loff_t off = 2;
	put_user_bytes(0x100, std::string((const char *)&off, 8));
	// Five bytes from offset 2 are "23456", so the offset in user memory becomes 2 + 5 = 7.
	EXPECT_EQ(splice(in, (unsigned long)user(0x100), w, 0, 5, 0), 5);
	EXPECT_EQ(*(const loff_t *)get_user_bytes(0x100, 8).data(), 7) << "the offset is written back";
	EXPECT_EQ(file_of(in)->f_pos, 0) << "the file position stays";
	EXPECT_EQ(splice(in, 0, w, 0, 100, 0), 10) << "from the position, cut at the end";
	EXPECT_EQ(file_of(in)->f_pos, 10);

	// The pipe holds "23456" followed by "0123456789". Eight bytes take all of the first run and
	// "012" of the second, which leaves "3456789".
	EXPECT_EQ(splice(r, 0, out, 0, 8, 0), 8);
	EXPECT_EQ(memfile_data[dst->d_inode], "23456012");
	EXPECT_EQ(file_of(out)->f_pos, 8);
	EXPECT_EQ(take(r, 100), "3456789") << "the rest stays in the pipe";

	// Positioned output; O_APPEND is refused.
	EXPECT_EQ(put(w, "XY"), 2);
	off = 1;
	put_user_bytes(0x100, std::string((const char *)&off, 8));
	// Writing at offset 1 replaces the "34" of "23456012" and keeps the length.
	EXPECT_EQ(splice(r, 0, out, (unsigned long)user(0x100), 2, 0), 2);
	EXPECT_EQ(memfile_data[dst->d_inode], "2XY56012");
	int app = open_fd(dst, O_WRONLY | O_APPEND);
	// A byte is waiting in the pipe, so the refusal below comes from O_APPEND and the call cannot
	// block on an empty pipe.
	EXPECT_EQ(put(w, "Z"), 1);
	EXPECT_EQ(splice(r, 0, app, 0, 1, 0), -EINVAL);
}

TEST_F(splice_test, pipe_to_pipe_moves_and_tee_duplicates)
{
	auto [r1, w1] = make_pipe(O_NONBLOCK);
	auto [r2, w2] = make_pipe(O_NONBLOCK);
	auto [r3, w3] = make_pipe(O_NONBLOCK);
	EXPECT_EQ(put(w1, "first"), 5);
	EXPECT_EQ(put(w1, std::string(4096, 's')), 4096);

	// The request is larger than the content, so everything is duplicated: 5 + 4096 = 4101 bytes.
	EXPECT_EQ(tee(r1, w3, 100000, 0), 4101);
	EXPECT_EQ(take(r3, 5000), "first" + std::string(4096, 's'));
	EXPECT_EQ(tee(r1, w3, 3, 0), 3) << "cut to the length";
	EXPECT_EQ(take(r3, 100), "fir");
	EXPECT_EQ(take(r1, 5), "first") << "tee left the input as it was";

	EXPECT_EQ(put(w1, "tail"), 4);
	// "first" has been read, so these are the first 10 of the 4096 's' bytes; 4086 of them stay in
	// the input next to "tail".
	EXPECT_EQ(splice(r1, 0, w2, 0, 10, 0), 10) << "part of a buffer moves by a new reference";
	// The "!" must get a buffer of its own: appending it to the page shared with the first pipe
	// would change data that pipe still holds.
	EXPECT_EQ(put(w2, "!"), 1);
	EXPECT_EQ(pipe_occupancy(pipe_of(r2)->head, pipe_of(r2)->tail), 2u) << "a shared page takes no merge";
	// What is left is 4086 + 4 = 4090 bytes, less than the 10000 asked for.
	EXPECT_EQ(splice(r1, 0, w2, 0, 10000, 0), 4090) << "whole buffers move as records";
	EXPECT_TRUE(take(r2, 5000) == std::string(10, 's') + "!" + std::string(4086, 's') + "tail");
	EXPECT_EQ(splice(r1, 0, w2, 0, 10, 0), -EAGAIN);

	EXPECT_EQ(ksys_close((unsigned)r2), 0);
	// The input needs data here, otherwise the call would stop at -EAGAIN as above before it shows
	// the missing reader.
	EXPECT_EQ(put(w1, "x"), 1);
	EXPECT_EQ(splice(r1, 0, w2, 0, 1, 0), -EPIPE);
	EXPECT_TRUE(sigpipe());
}

TEST_F(splice_test, sendfile_and_copy_file_range_take_the_direct_path)
{
	struct dentry *src = make("src", S_IFREG | 0644, std::string(10000, 'q') + "end");
	struct dentry *dst = make("dst");
	int in = open_fd(src, O_RDONLY), out = open_fd(dst, O_WRONLY);
	auto [r, w] = make_pipe();

	EXPECT_EQ(call(sys_sendfile64, {(unsigned long)w, (unsigned long)in, 0, 5000}), 5000) << "into a pipe";
	EXPECT_EQ(file_of(in)->f_pos, 5000);
	EXPECT_EQ(take(r, 6000), std::string(5000, 'q'));
	// This has to be checked before the copy into a file below, which is what creates the private
	// pipe.
	EXPECT_EQ(current->splice_pipe, nullptr) << "a pipe output needs no private pipe";

	// The input position stands at 5000 of 10003, so 5003 bytes are left.
	EXPECT_EQ(call(sys_sendfile64, {(unsigned long)out, (unsigned long)in, 0, 100000}), 5003) << "into a file";
	EXPECT_EQ(memfile_data[dst->d_inode], std::string(5000, 'q') + "end");
	// The task keeps the private pipe after the call, and it must be empty, or old bytes would
	// come out in the next direct splice.
	ASSERT_NE(current->splice_pipe, nullptr);
	EXPECT_TRUE(pipe_empty(current->splice_pipe->head, current->splice_pipe->tail)) << "left empty";

	int out2 = open_fd(make("dst2"), O_WRONLY);
	EXPECT_EQ(ksys_copy_file_range(in, nullptr, out2, nullptr, 3, 0), 0) << "the input is at its end";
	struct file *fin = fget((unsigned)in), *fo = fget((unsigned)out2);
	loff_t pin = 9990, pout = 0;
	// From 9990 there are 10 'q' bytes and "end", 13 in all. Both positions are passed explicitly
	// and advance by that amount.
	EXPECT_EQ(do_splice_direct(fin, &pin, fo, &pout, 100, 0), 13);
	EXPECT_EQ(pin, 10003);
	EXPECT_EQ(pout, 13);
	// A second reference to the same read-only file, used as the output; each fget here is matched
	// by an fput below.
	struct file *ro = fget((unsigned)in);
	EXPECT_EQ(do_splice_direct(fin, &pin, ro, &pout, 1, 0), -EBADF) << "the output is not writable";
	fput(ro);
	fput(fin);
	fput(fo);
}

// The output hears of the input's early end once, after the last data, and
// only when data moved and the caller did not promise more.
TEST_F(splice_test, a_short_direct_splice_calls_splice_eof_once)
{
	struct dentry *src = make("src", S_IFREG | 0644, std::string(6000, 'e'));
	struct dentry *dst = make("dst");
	struct file *in = open(src, O_RDONLY), *out = open(dst, O_WRONLY);
	ASSERT_FALSE(IS_ERR(in));
	ASSERT_FALSE(IS_ERR(out));
	// The table is swapped on this one open file, so other memfiles keep their normal operations.
	out->f_op = &eof_fops;
	// Rows in order: the input ends early and the output is told; the length is met exactly, so
	// there is no early end; the caller promised more; nothing moved because the start is already
	// at the end.
	struct {
		loff_t from;
		size_t len;
		unsigned int flags;
		long moved;
		int eofs;
	} cases[] = {
		{0, 100000, 0, 6000, 1},
		{0, 6000, 0, 6000, 0},
		{0, 100000, SPLICE_F_MORE, 6000, 0},
		{6000, 10, 0, 0, 0},
	};
	for (auto &c : cases) {
		eof_calls = 0;
		loff_t pin = c.from, pout = 0;
		EXPECT_EQ(do_splice_direct(in, &pin, out, &pout, c.len, c.flags), c.moved) << c.len;
		EXPECT_EQ(eof_calls, c.eofs) << c.len << " flags " << c.flags;
	}
	// Each case that moved data wrote the same 6000 bytes from position 0, so the file did not
	// grow.
	EXPECT_EQ(memfile_data[dst->d_inode], std::string(6000, 'e'));
	fput(in);
	fput(out);
}

// More than 16 buffers go to a socket as several messages, each but the
// last marked MSG_MORE; the pages are referenced, not copied.
TEST_F(splice_test, a_pipe_to_a_socket_in_batches)
{
	// O_DIRECT makes each write a packet with its own buffer. Without it the 100-byte writes would
	// merge into shared pages and the segment counts below would not hold.
	auto [r, w] = make_pipe(O_DIRECT | O_NONBLOCK);
	// The default pipe has 16 buffers, too few for the 20 packets.
	EXPECT_EQ(ksys_fcntl((unsigned)w, F_SETPIPE_SZ, 32 * 4096), 32 * 4096);
	std::string want;
	for (int i = 0; i < 20; i++) {
		std::string packet(100, (char)('a' + i));
		EXPECT_EQ(put(w, packet), 100);
		want += packet;
	}
	struct file *sf = open(make("sock"), O_WRONLY);
	ASSERT_FALSE(IS_ERR(sf));
	struct ksocket ks;
	ksocket_attach(&ks, sf);
	// 20 packets of 100 bytes: the first message carries 16 segments or 1600 bytes, the second the
	// remaining 400.
	EXPECT_EQ(splice_to_socket(pipe_of(r), sf, nullptr, 2000, 0), 2000);
	ASSERT_EQ(ks.sent.size(), 2u);
	EXPECT_EQ(ks.sent[0].flags, (unsigned)(MSG_SPLICE_PAGES | MSG_MORE));
	EXPECT_EQ(ks.sent[0].segs, 16u);
	EXPECT_EQ(ks.sent[1].flags, (unsigned)MSG_SPLICE_PAGES);
	EXPECT_EQ(ks.sent[1].len, 400u);
	EXPECT_EQ(ks.data, want);

	// Exactly 16 buffers, fewer bytes than asked for: one message, nothing more to come.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(put(w, std::string(100, 'x')), 100);
	// The log of messages grows over calls, so it is cleared before each count.
	ks.sent.clear();
	EXPECT_EQ(splice_to_socket(pipe_of(r), sf, nullptr, 5000, 0), 1600);
	ASSERT_EQ(ks.sent.size(), 1u);
	EXPECT_EQ(ks.sent[0].flags, (unsigned)MSG_SPLICE_PAGES);

	// A caller's SPLICE_F_MORE marks every message; a short send keeps the rest.
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(put(w, std::string(100, 'm')), 100);
	ks.sent.clear();
	// Each send accepts less than the 300 bytes queued, so the splice has to go round again from
	// the middle of a packet and still report 300.
	ks.take_max = 150;
	EXPECT_EQ(splice_to_socket(pipe_of(r), sf, nullptr, 300, SPLICE_F_MORE), 300);
	for (auto &m : ks.sent)
		EXPECT_TRUE(m.flags & MSG_MORE);
	EXPECT_EQ(splice_to_socket(pipe_of(r), sf, nullptr, 10, SPLICE_F_NONBLOCK), -EAGAIN) << "drained";
	// The socket lives on this stack frame, so it is detached while the file is still held.
	ksocket_detach(&ks, sf);
	fput(sf);
}

// vmsplice: user pages go into the pipe by reference; only gifted ones can
// be stolen once the user let go of them. And back out to user memory.
TEST_F(splice_test, vmsplice_gifts_and_reads)
{
	// The test runs on an address space of its own; the previous one is kept and put back at the
	// end.
	struct mm_struct *saved = current->mm, *mm = mm_struct_alloc();
	ASSERT_NE(mm, nullptr);
	mm->map_base = 0x40000000;
	current->mm = mm;
	host_user_soft_mmu(true);
	ASSERT_FALSE(IS_ERR_OR_NULL(ktest_map_fixed(mm, HOST_USER_START, 0x100000, PROT_READ | PROT_WRITE,
						    MAP_PRIVATE | MAP_ANONYMOUS)));
	auto [r, w] = make_pipe();
	struct pipe_inode_info *pipe = pipe_of(r);
	for (unsigned int gift : {0u, (unsigned)SPLICE_F_GIFT}) {
		std::string page(4096, gift ? 'g' : 'n');
		ASSERT_EQ(copy_to_user(user(0x2000), page.data(), 4096), 0u);
		struct iovec iov = {user(0x2000), 4096};
		// The iovec array itself is read from user memory too, so it is copied to 0x100, apart
		// from the data page at 0x2000.
		ASSERT_EQ(copy_to_user(user(0x100), &iov, sizeof(iov)), 0u);
		EXPECT_EQ(call(sys_vmsplice, {(unsigned long)w, (unsigned long)user(0x100), 1, gift}), 4096);
		// head counts the next free slot, so the newest buffer is at head - 1.
		struct pipe_buffer *buf = pipe_buf(pipe, pipe->head - 1);
		EXPECT_EQ(buf->ops, &user_page_pipe_buf_ops);
		EXPECT_EQ(!!(buf->flags & PIPE_BUF_FLAG_GIFT), !!gift);
		EXPECT_EQ(memcmp(page_address(buf->page), gift ? "gggg" : "nnnn", 4), 0) << "the user's own frame";
		// The user lets go of its page: the pipe holds the only reference.
		down_write(&mm->mmap_lock);
		EXPECT_EQ(mmap_munmap_range(mm, HOST_USER_START + 0x2000, 4096, false), 0);
		up_write(&mm->mmap_lock);
		EXPECT_EQ(page_ref_count(buf->page), 1);
		bool stolen = pipe_buf_try_steal(pipe, buf);
		EXPECT_EQ(stolen, !!gift);
		// A successful steal hands the folio over locked; it must be unlocked here because the
		// buffer stays in the pipe and is read later.
		if (stolen)
			folio_unlock(page_folio(buf->page));
		// The address is mapped again for the next round's copy_to_user; the pipe keeps the old
		// frame with its content.
		ASSERT_FALSE(IS_ERR_OR_NULL(ktest_map_fixed(mm, HOST_USER_START + 0x2000, 4096,
							    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS)));
	}
	// Out again, into user memory, through the read end.
	struct iovec iov = {user(0x8000), 8192};
	ASSERT_EQ(copy_to_user(user(0x100), &iov, sizeof(iov)), 0u);
	// The direction follows from the descriptor: given the read end, the call copies the pipe out
	// to the iovec. Both pages arrive in the order they were put in, though the user unmapped each
	// of them.
	EXPECT_EQ(call(sys_vmsplice, {(unsigned long)r, (unsigned long)user(0x100), 1, 0}), 8192);
	std::string back(8192, '\0');
	ASSERT_EQ(copy_from_user(back.data(), user(0x8000), 8192), 0u);
	EXPECT_EQ(back, std::string(4096, 'n') + std::string(4096, 'g'));
	EXPECT_EQ(call(sys_vmsplice, {(unsigned long)r, (unsigned long)user(0x100), 1, 0x10}), -EINVAL);

	// The order matters: the pipe ends close first so that page references are dropped, and
	// current->mm is put back before mmput, so the task does not point at a released address
	// space.
	ksys_close((unsigned)r);
	ksys_close((unsigned)w);
	settle();
	host_user_reset();
	current->mm = saved;
	mmput(mm);
	rcu_test_end_grace_period();
}
