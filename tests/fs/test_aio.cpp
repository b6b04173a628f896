// Asynchronous I/O through its system calls: the ring io_setup maps and
// its header, the limits on events, the free slots that bound requests in
// flight, events read back by io_getevents, the checks io_submit makes of
// each control block, poll requests completing at once, on a wake-up or by
// cancellation, moving the ring, and the teardown waiting for requests.
// The address space runs under the host's soft MMU, so the ring is the
// user mapping the kernel made; user-visible records are big-endian.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kfiles.h"
#include "support/ksyscall.h"
#include "support/kmm.h"
#include <zelvo/aio.h>
#include <zelvo/eventfd.h>
#include <zelvo/syscalls.h>
#include <zelvo/mman.h>
#include <zelvo/migrate.h>
#include <zelvo/swap.h>
#include <zelvo/pagemap.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <arch/mmu_context.h>

void mmput(struct mm_struct *mm);
struct mm_struct *mm_struct_alloc(void);

namespace {

// User offsets of the scratch area: control blocks, their pointer list,
// buffers and the events array.
constexpr unsigned long IOCBS = 0x1000, LIST = 0x3000, BUF = 0x4000, EVENTS = 0x8000, CTXP = 0x100;
constexpr unsigned long SCRATCH = 0x40000;

struct cb {
	u16 opcode = IOCB_CMD_PREAD;
	u32 fd = 0;
	u64 buf = 0, nbytes = 0;
	s64 offset = 0;
	u64 data = 0;
	u32 rw_flags = 0, flags = 0, resfd = 0;
	u64 reserved2 = 0;
	s16 reqprio = 0;
};

} // namespace

struct aio_test : files_test {
	struct mm_struct *mm = nullptr, *saved_mm = nullptr;

	// The boot task switches to the test's address space: it needs a context id.
	static void early_hooks()
	{
		vfs_caches_early_init();
		mmu_context_alloc_init();
	}
	static void SetUpTestSuite()
	{
		if (!ktest_booted()) {
			ktest_set_boot_hooks(early_hooks, nullptr);
			ktest_boot();
		}
		files_test::SetUpTestSuite();
		ktest_process_boot();
		static bool done;
		if (!done) {
			done = true;
			ASSERT_EQ(aio_start_up(), 0);
		}
	}
	void SetUp() override
	{
		files_test::SetUp();
		saved_mm = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		mm->map_base = 0;
		current->mm = mm;
		host_user_soft_mmu(true);
		ktest_map_fixed(mm, HOST_USER_START, SCRATCH, PROT_READ | PROT_WRITE);
	}
	void TearDown() override
	{
		// The address space goes as an exit takes it: every context is
		// killed and its requests waited for, which needs grace periods.
		struct mm_struct *m = mm;
		current->mm = saved_mm;
		struct task_struct *t = ktest_task_create("aio-exit", [m] { mmput(m); });
		drive(t);
		EXPECT_EQ(aio_nr, 0UL) << "every context's events given back";
		host_user_reset();
		rcu_test_end_grace_period();
		files_test::TearDown();
	}
	static void run_work()
	{
		ktest_run_work();
		ktest_run_tasks();
	}
	// Runs what the kernel would run in the background until t has ended.
	static void drive(struct task_struct *t)
	{
		for (int i = 0; i < 200 && !ktest_task_done(t); i++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
			ktest_run_work();
		}
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
	}
	// A task that runs body in this test's address space, storing its result.
	struct task_struct *start_task(std::function<long()> body, long *ret)
	{
		struct mm_struct *m = mm;
		// The task is forked without the test's space and then enters it.
		current->mm = saved_mm;
		struct task_struct *t = ktest_task_create("aio-call", [ret, body, m] {
			mmgrab(m);
			current->mm = m;
			*ret = body();
			current->mm = nullptr;
			mmdrop(m);
		});
		current->mm = mm;
		return t;
	}
	long run_as_task(std::function<long()> body)
	{
		long ret = -9999;
		drive(start_task(std::move(body), &ret));
		return ret;
	}

	static std::string read_user(unsigned long addr, size_t n)
	{
		std::string s(n, '\0');
		EXPECT_EQ(_copy_from_user(s.data(), (const void __user *)addr, n), 0UL) << std::hex << addr;
		return s;
	}
	static void write_user(unsigned long addr, const void *p, size_t n)
	{
		EXPECT_EQ(_copy_to_user((void __user *)addr, p, n), 0UL);
	}
	static u32 be32_at(unsigned long addr)
	{
		__be32 v;
		std::string s = read_user(addr, 4);
		memcpy(&v, s.data(), 4);
		return be32_to_cpu(v);
	}
	static void put_be32(unsigned long addr, u32 v)
	{
		__be32 b = cpu_to_be32(v);
		write_user(addr, &b, 4);
	}

	// io_setup: the context id, or 0 with the error in *err.
	static unsigned long setup(unsigned int nr, long *err = nullptr)
	{
		put_be32(HOST_USER_START + CTXP, 0);
		long r = ksyscall(sys_io_setup, nr, HOST_USER_START + CTXP);
		if (err)
			*err = r;
		else
			EXPECT_EQ(r, 0);
		return r ? 0 : be32_at(HOST_USER_START + CTXP);
	}
	static struct kioctx *ctx_of(unsigned long id)
	{
		struct kioctx *ctx = aio_context_lookup(id);
		if (ctx)
			aio_context_put(ctx);
		return ctx;
	}
	static unsigned long iocb_addr(int i) { return HOST_USER_START + IOCBS + 64UL * (unsigned long)i; }
	static void put_iocb(int i, const cb &c)
	{
		struct iocb raw = {};
		raw.aio_data = cpu_to_be64(c.data);
		raw.aio_rw_flags = cpu_to_be32(c.rw_flags);
		raw.aio_key = cpu_to_be32(0x5a5a5a5a);
		raw.aio_lio_opcode = cpu_to_be16(c.opcode);
		raw.aio_reqprio = cpu_to_be16((u16)c.reqprio);
		raw.aio_fildes = cpu_to_be32(c.fd);
		raw.aio_buf = cpu_to_be64(c.buf);
		raw.aio_nbytes = cpu_to_be64(c.nbytes);
		raw.aio_offset = cpu_to_be64((u64)c.offset);
		raw.aio_reserved2 = cpu_to_be64(c.reserved2);
		raw.aio_flags = cpu_to_be32(c.flags);
		raw.aio_resfd = cpu_to_be32(c.resfd);
		write_user(iocb_addr(i), &raw, sizeof(raw));
		put_be32(HOST_USER_START + LIST + 4UL * (unsigned long)i, (u32)iocb_addr(i));
	}
	static long submit(unsigned long id, long nr, int first = 0)
	{
		return ksyscall(sys_io_submit, id, (unsigned long)nr, HOST_USER_START + LIST + 4UL * (unsigned long)first);
	}
	// io_getevents with a zero time-out into the events array.
	static long reap(unsigned long id, long min_nr, long nr)
	{
		struct old_timespec32 zero = {0, 0};
		write_user(HOST_USER_START + 0x200, &zero, sizeof(zero));
		return ksyscall(sys_io_getevents, id, (unsigned long)min_nr, (unsigned long)nr, HOST_USER_START + EVENTS,
				HOST_USER_START + 0x200);
	}
	struct ev {
		u64 data, obj;
		s64 res, res2;
	};
	static ev event(int i)
	{
		std::string s = read_user(HOST_USER_START + EVENTS + 32UL * (unsigned long)i, 32);
		__be64 v[4];
		memcpy(v, s.data(), 32);
		return {be64_to_cpu(v[0]), be64_to_cpu(v[1]), (s64)be64_to_cpu(v[2]), (s64)be64_to_cpu(v[3])};
	}
	int data_fd(const std::string &contents, int flags = O_RDWR) { return open_fd(make(("f" + std::to_string(next_ino)).c_str(), S_IFREG | 0644, contents), flags); }
	static unsigned int free_slots(struct kioctx *ctx)
	{
		return (unsigned int)atomic_read(&ctx->reqs_available) + ctx->cpu->reqs_available;
	}
};

TEST_F(aio_test, setup_of_one_event_maps_a_one_page_ring_and_lets_124_requests_fly)
{
	unsigned long id = setup(1);
	ASSERT_NE(id, 0UL);
	struct kioctx *ctx = ctx_of(id);
	ASSERT_NE(ctx, nullptr);
	EXPECT_EQ(id, ctx->mmap_base) << "the id is the ring's user address";
	EXPECT_EQ(ctx->nr_pages, 1);
	EXPECT_EQ(ctx->nr_events, 127U);
	EXPECT_EQ(atomic_read(&ctx->reqs_available), 126);
	EXPECT_EQ(ctx->req_batch, 31U);
	EXPECT_EQ(aio_nr, 1UL);

	const u32 header[8] = {0, 127, 0, 0, 0xa10a10a1, 1, 0, 32};
	for (int i = 0; i < 8; i++)
		EXPECT_EQ(be32_at(id + 4UL * (unsigned long)i), header[i]) << "header word " << i;

	// Polls of an idle eventfd stay in flight: slots move in batches of 31,
	// so 4 batches fly and the last 2 slots cannot form one.
	int efd = eventfd_create(0, EFD_NONBLOCK);
	for (int i = 0; i < 125; i++)
		put_iocb(i, {.opcode = IOCB_CMD_POLL, .fd = (u32)efd, .buf = EPOLLIN, .data = (u64)i});
	EXPECT_EQ(submit(id, 125), 124) << "the first refusal ends the batch; the others count";
	EXPECT_EQ(submit(id, 1, 124), -EAGAIN);
	EXPECT_EQ(reap(id, 0, 4), 0);
}

TEST_F(aio_test, setup_refuses_bad_arguments_and_what_exceeds_aio_max_nr)
{
	long err;
	EXPECT_EQ(setup(0, &err), 0UL);
	EXPECT_EQ(err, -EINVAL);
	EXPECT_EQ(setup(4194305, &err), 0UL);
	EXPECT_EQ(err, -EINVAL) << "over 8,388,608 doubled events";
	EXPECT_EQ(setup(65537, &err), 0UL);
	EXPECT_EQ(err, -EAGAIN);
	put_be32(HOST_USER_START + CTXP, 7);
	EXPECT_EQ(ksyscall(sys_io_setup, 1, HOST_USER_START + CTXP), -EINVAL) << "the variable must start at 0";
	EXPECT_EQ(ksyscall(sys_io_setup, 1, 0xfffff000), -EFAULT);
	EXPECT_EQ(aio_nr, 0UL);

	// Together the two contexts would pass the limit.
	EXPECT_NE(setup(40000), 0UL);
	EXPECT_EQ(aio_nr, 40000UL);
	EXPECT_EQ(setup(40000, &err), 0UL);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_EQ(aio_nr, 40000UL) << "the refused context charged nothing";
}

// The limit itself is allowed, alone and in a sum. (A ring for the default
// 65536 events is larger than the simulated user range; the image makes
// one.)
TEST_F(aio_test, exactly_aio_max_nr_events_fit)
{
	unsigned long saved = aio_max_nr;
	aio_max_nr = 100;
	long err;
	unsigned long whole = setup(100);
	EXPECT_NE(whole, 0UL) << "alone";
	if (whole)
		EXPECT_EQ(run_as_task([whole] { return ksyscall(sys_io_destroy, whole); }), 0);
	EXPECT_EQ(setup(101, &err), 0UL);
	EXPECT_EQ(err, -EAGAIN);
	EXPECT_NE(setup(60), 0UL);
	EXPECT_NE(setup(40), 0UL) << "together";
	EXPECT_EQ(aio_nr, 100UL);
	EXPECT_EQ(setup(1, &err), 0UL);
	EXPECT_EQ(err, -EAGAIN);
	aio_max_nr = saved;
}

TEST_F(aio_test, an_id_that_cannot_be_stored_kills_the_new_context_again)
{
	// A read-only page: the zero reads back, the id cannot be written.
	ktest_map_fixed(mm, HOST_USER_START + SCRATCH, PAGE_SIZE, PROT_READ);
	EXPECT_EQ(ksyscall(sys_io_setup, 1, HOST_USER_START + SCRATCH), -EFAULT);
	EXPECT_EQ(aio_nr, 0UL);
	EXPECT_EQ(mm->aio_table->table[0], nullptr) << "out of the table";
}

TEST_F(aio_test, getevents_checks_its_counts_and_a_zero_time_out_returns_at_once)
{
	unsigned long id = setup(4);
	EXPECT_EQ(reap(id, 2, 4), 0) << "nothing there, no waiting";
	EXPECT_EQ(reap(id, 3, 2), -EINVAL);
	EXPECT_EQ(reap(id, -1, 2), -EINVAL);
	EXPECT_EQ(reap(id + 4096, 0, 2), -EINVAL) << "no context there";
	EXPECT_EQ(reap(0xfffff000, 0, 2), -EINVAL);

	// io_pgetevents: the signal-set pair must name an 8-byte set.
	u64 set = 0;
	write_user(HOST_USER_START + 0x240, &set, sizeof(set));
	__be32 pair[2] = {cpu_to_be32((u32)(HOST_USER_START + 0x240)), cpu_to_be32(4)};
	write_user(HOST_USER_START + 0x250, pair, sizeof(pair));
	struct old_timespec32 zero = {0, 0};
	write_user(HOST_USER_START + 0x200, &zero, sizeof(zero));
	EXPECT_EQ(ksyscall(sys_io_pgetevents, id, 0, 4, HOST_USER_START + EVENTS, HOST_USER_START + 0x200,
			   HOST_USER_START + 0x250),
		  -EINVAL);
	pair[1] = cpu_to_be32(8);
	write_user(HOST_USER_START + 0x250, pair, sizeof(pair));
	EXPECT_EQ(ksyscall(sys_io_pgetevents, id, 0, 4, HOST_USER_START + EVENTS, HOST_USER_START + 0x200,
			   HOST_USER_START + 0x250),
		  0);
	EXPECT_FALSE(current->restore_blocked) << "the mask went back at once";
	EXPECT_EQ(ksyscall(sys_io_pgetevents, id, 0, 4, HOST_USER_START + EVENTS, HOST_USER_START + 0x200, 0xfffff000),
		  -EFAULT);
}

TEST_F(aio_test, getevents_sleeps_until_a_completion_or_its_time_out)
{
	unsigned long id = setup(4);
	int idle = eventfd_create(0, EFD_NONBLOCK);
	struct eventfd_ctx *ectx = eventfd_ctx_fdget(idle);
	put_iocb(0, {.opcode = IOCB_CMD_POLL, .fd = (u32)idle, .buf = EPOLLIN, .data = 9});
	EXPECT_EQ(submit(id, 1), 1);

	auto wait_for = [id](s32 sec, s32 nsec) {
		return [id, sec, nsec] {
			struct old_timespec32 ts = {sec, nsec};
			write_user(HOST_USER_START + 0x280, &ts, sizeof(ts));
			return ksyscall(sys_io_getevents, id, 1, 4, HOST_USER_START + EVENTS, HOST_USER_START + 0x280);
		};
	};
	long ret = -9999;
	struct task_struct *t = start_task(wait_for(1, 0), &ret);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "nothing completed yet";
	eventfd_signal(ectx, 1);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, 1);
	EXPECT_EQ(event(0).data, 9U);

	t = start_task(wait_for(0, 20000000), &ret);
	EXPECT_TRUE(ktest_run_until_done(t));
	ktest_task_put(t);
	EXPECT_EQ(ret, 0) << "the time-out ran out";
	eventfd_ctx_put(ectx);
}

TEST_F(aio_test, reads_and_writes_complete_into_the_ring_and_signal_an_eventfd)
{
	unsigned long id = setup(8);
	int fd = data_fd("0123456789");
	int efd = eventfd_create(0, EFD_NONBLOCK);
	put_iocb(0, {.fd = (u32)fd, .buf = HOST_USER_START + BUF, .nbytes = 4, .offset = 3, .data = 0x1122334455667788ULL});
	put_iocb(1, {.opcode = IOCB_CMD_PWRITE, .fd = (u32)fd, .buf = HOST_USER_START + BUF, .nbytes = 2, .offset = 8,
		     .data = 2, .flags = IOCB_FLAG_RESFD, .resfd = (u32)efd});
	EXPECT_EQ(submit(id, 2), 2);
	EXPECT_EQ(be32_at(iocb_addr(0) + 12), 0U) << "the key is cleared at submission";
	EXPECT_EQ(read_user(HOST_USER_START + BUF, 4), "3456");

	EXPECT_EQ(reap(id, 2, 8), 2);
	ev e0 = event(0), e1 = event(1);
	EXPECT_EQ(e0.data, 0x1122334455667788ULL);
	EXPECT_EQ(e0.obj, (u64)iocb_addr(0));
	EXPECT_EQ(e0.res, 4);
	EXPECT_EQ(e0.res2, 0);
	EXPECT_EQ(e1.res, 2);
	EXPECT_EQ(memfile_data[dentries.back()->d_inode], "0123456734");
	EXPECT_EQ(poll_now(efd) & EPOLLIN, (__poll_t)EPOLLIN);
	EXPECT_EQ(be32_at(id + 8), 2U) << "head moved past what was read";
	EXPECT_EQ(be32_at(id + 12), 2U);
	EXPECT_EQ(reap(id, 0, 8), 0);

	// A vectored read: aio_nbytes counts the segments.
	struct iovec iov[2] = {{(void __user *)(HOST_USER_START + BUF + 0x100), 2},
			       {(void __user *)(HOST_USER_START + BUF + 0x200), 3}};
	write_user(HOST_USER_START + BUF + 0x300, iov, sizeof(iov));
	put_iocb(2, {.opcode = IOCB_CMD_PREADV, .fd = (u32)fd, .buf = HOST_USER_START + BUF + 0x300, .nbytes = 2});
	EXPECT_EQ(submit(id, 1, 2), 1);
	EXPECT_EQ(reap(id, 1, 8), 1);
	EXPECT_EQ(event(0).res, 5);
	EXPECT_EQ(read_user(HOST_USER_START + BUF + 0x100, 2) + read_user(HOST_USER_START + BUF + 0x200, 3), "01234");

	// A sync runs from a work item and completes with the file's result.
	static const struct file_operations syncable = [] {
		struct file_operations ops = memfile_fops;
		ops.fsync = noop_fsync;
		return ops;
	}();
	struct dentry *d = make("syncable");
	d->d_inode->i_fops = &syncable;
	put_iocb(3, {.opcode = IOCB_CMD_FDSYNC, .fd = (u32)open_fd(d, O_RDWR), .data = 4});
	EXPECT_EQ(submit(id, 1, 3), 1);
	EXPECT_EQ(reap(id, 0, 8), 0) << "not before the work ran";
	run_work();
	EXPECT_EQ(reap(id, 1, 8), 1);
	EXPECT_EQ(event(0).data, 4U);
	EXPECT_EQ(event(0).res, 0);
}

TEST_F(aio_test, each_refused_control_block_gives_its_error_and_its_slot_back)
{
	unsigned long id = setup(8);
	struct kioctx *ctx = ctx_of(id);
	int fd = data_fd("abc");
	int rdonly = data_fd("abc", O_RDONLY);
	int efd = eventfd_create(0, EFD_NONBLOCK);
	const u64 buf = HOST_USER_START + BUF;
	struct {
		const char *what;
		cb c;
		long want;
	} cases[] = {
		{"reserved2 set", {.fd = (u32)fd, .buf = buf, .nbytes = 1, .reserved2 = 1}, -EINVAL},
		{"2 GiB", {.fd = (u32)fd, .buf = buf, .nbytes = 0x80000000ULL}, -EINVAL},
		{"buffer above 32 bits", {.fd = (u32)fd, .buf = 1ULL << 32, .nbytes = 1}, -EINVAL},
		{"opcode 4", {.opcode = 4, .fd = (u32)fd}, -EINVAL},
		{"opcode 6", {.opcode = 6, .fd = (u32)fd}, -EINVAL},
		{"opcode 9", {.opcode = 9, .fd = (u32)fd}, -EINVAL},
		{"bad descriptor", {.fd = 99, .buf = buf, .nbytes = 1}, -EBADF},
		{"resfd not an eventfd", {.fd = (u32)fd, .buf = buf, .nbytes = 1, .flags = IOCB_FLAG_RESFD, .resfd = (u32)fd},
		 -EINVAL},
		{"unknown rw flag", {.fd = (u32)fd, .buf = buf, .nbytes = 1, .rw_flags = 0x20}, -EOPNOTSUPP},
		{"nowait without support", {.opcode = IOCB_CMD_PWRITE, .fd = (u32)fd, .buf = buf, .nbytes = 1, .rw_flags = RWF_NOWAIT},
		 -EOPNOTSUPP},
		{"write to a read-only file", {.opcode = IOCB_CMD_PWRITE, .fd = (u32)rdonly, .buf = buf, .nbytes = 1}, -EBADF},
		{"poll events above 16 bits", {.opcode = IOCB_CMD_POLL, .fd = (u32)efd, .buf = 0x10000}, -EINVAL},
		{"poll with a length", {.opcode = IOCB_CMD_POLL, .fd = (u32)efd, .buf = 1, .nbytes = 1}, -EINVAL},
		{"fsync with an offset", {.opcode = IOCB_CMD_FSYNC, .fd = (u32)fd, .offset = 1}, -EINVAL},
		{"fsync without the operation", {.opcode = IOCB_CMD_FDSYNC, .fd = (u32)fd}, -EINVAL},
	};
	unsigned int slots = free_slots(ctx);
	for (auto &c : cases) {
		put_iocb(0, c.c);
		EXPECT_EQ(submit(id, 1), c.want) << c.what;
		EXPECT_EQ(free_slots(ctx), slots) << c.what;
	}
	EXPECT_EQ(reap(id, 0, 8), 0) << "no event for a refused request";

	// A bad entry ends the batch after the good ones; nothing is submitted for nr 0.
	put_iocb(0, {.fd = (u32)fd, .buf = buf, .nbytes = 1});
	put_iocb(1, {.fd = (u32)fd, .buf = buf, .nbytes = 1, .reserved2 = 1});
	put_iocb(2, {.fd = (u32)fd, .buf = buf, .nbytes = 1});
	EXPECT_EQ(submit(id, 3), 1);
	EXPECT_EQ(submit(id, 0), 0);
	EXPECT_EQ(submit(id, -1), -EINVAL);
	EXPECT_EQ(ksyscall(sys_io_submit, id, 1, 0xfffff000), -EFAULT);
	EXPECT_EQ(reap(id, 1, 8), 1);
}

TEST_F(aio_test, a_poll_completes_at_once_on_a_wake_up_or_by_cancellation)
{
	unsigned long id = setup(8);
	int ready = eventfd_create(1, EFD_NONBLOCK);
	int idle = eventfd_create(0, EFD_NONBLOCK);
	int other = eventfd_create(0, EFD_NONBLOCK);
	struct eventfd_ctx *idle_ctx = eventfd_ctx_fdget(idle);

	put_iocb(0, {.opcode = IOCB_CMD_POLL, .fd = (u32)ready, .buf = EPOLLIN, .data = 1});
	EXPECT_EQ(submit(id, 1), 1);
	EXPECT_EQ(reap(id, 1, 8), 1) << "a ready file completes inside io_submit";
	EXPECT_EQ(event(0).res, (s64)EPOLLIN);
	EXPECT_EQ(ksyscall(sys_io_cancel, id, iocb_addr(0), 0), -EINVAL) << "finished: nothing to cancel";

	// Woken with the event asked for; the completion signals its eventfd.
	put_iocb(1, {.opcode = IOCB_CMD_POLL, .fd = (u32)idle, .buf = EPOLLIN, .data = 2, .flags = IOCB_FLAG_RESFD,
		     .resfd = (u32)other});
	EXPECT_EQ(submit(id, 1, 1), 1);
	EXPECT_EQ(reap(id, 0, 8), 0);
	// Inside the eventfd's own wake-up the completion waits for a work item.
	eventfd_signal(idle_ctx, 1);
	EXPECT_EQ(reap(id, 0, 8), 0);
	run_work();
	EXPECT_EQ(reap(id, 1, 8), 1);
	EXPECT_EQ(event(0).data, 2U);
	EXPECT_EQ(event(0).res, (s64)EPOLLIN);
	EXPECT_EQ(poll_now(other) & EPOLLIN, (__poll_t)EPOLLIN);

	// Cancelled while pending: the event still comes, with no events in it.
	struct file *f = fget((unsigned int)idle);
	u64 cnt;
	spin_lock_irq(&idle_ctx->wqh.lock);
	eventfd_ctx_do_read(idle_ctx, &cnt);
	spin_unlock_irq(&idle_ctx->wqh.lock);
	fput(f);
	put_iocb(2, {.opcode = IOCB_CMD_POLL, .fd = (u32)idle, .buf = EPOLLIN, .data = 3});
	EXPECT_EQ(submit(id, 1, 2), 1);
	put_be32(iocb_addr(2) + 12, 1);
	EXPECT_EQ(ksyscall(sys_io_cancel, id, iocb_addr(2), 0), -EINVAL) << "a non-zero key";
	put_be32(iocb_addr(2) + 12, 0);
	EXPECT_EQ(ksyscall(sys_io_cancel, id, iocb_addr(2), 0), -EINPROGRESS);
	run_work();
	EXPECT_EQ(reap(id, 1, 8), 1);
	EXPECT_EQ(event(0).data, 3U);
	EXPECT_EQ(event(0).res, 0);
	eventfd_ctx_put(idle_ctx);
}

TEST_F(aio_test, moving_the_ring_moves_the_context_id)
{
	unsigned long id = setup(1);
	unsigned long to = HOST_USER_START + 0x80000;
	unsigned long moved = sys_mremap_entry(id, PAGE_SIZE, PAGE_SIZE, REMAPF_MAY_MOVE | REMAPF_FIXED, to);
	ASSERT_EQ(moved, to);
	EXPECT_EQ(reap(id, 0, 1), -EINVAL) << "the old address names nothing now";
	EXPECT_EQ(reap(to, 0, 1), 0);
	EXPECT_EQ(be32_at(to + 16), 0xa10a10a1U);
	// The ring cannot grow.
	EXPECT_TRUE(IS_ERR_VALUE(sys_mremap_entry(to, PAGE_SIZE, 2 * PAGE_SIZE, REMAPF_MAY_MOVE, 0)));
}

TEST_F(aio_test, destroy_returns_once_every_request_has_ended)
{
	unsigned long id = setup(4);
	put_iocb(0, {.opcode = IOCB_CMD_POLL, .fd = (u32)eventfd_create(0, EFD_NONBLOCK), .buf = EPOLLIN});
	EXPECT_EQ(submit(id, 1), 1);
	EXPECT_EQ(aio_nr, 4UL);

	// The pending poll is cancelled when the last user goes; the wait ends
	// only after it completed.
	EXPECT_EQ(run_as_task([id] { return ksyscall(sys_io_destroy, id); }), 0);
	EXPECT_EQ(aio_nr, 0UL) << "charged back at the kill";
	EXPECT_EQ(run_as_task([id] { return ksyscall(sys_io_destroy, id); }), -EINVAL) << "gone";
}

TEST_F(aio_test, a_ring_page_migrates_only_when_no_reader_holds_the_ring)
{
	unsigned long id = setup(1);
	ASSERT_NE(id, 0UL);
	// Found through the table, not a lookup: a lookup would fault the page in.
	struct kioctx *ctx = mm->aio_table->table[0];
	struct address_space *mapping = ctx->ring_file->f_mapping;
	struct folio *src = page_folio(ctx->ring_pages[0]);
	struct folio *dst = page_folio(alloc_page(GFP_KERNEL));
	ASSERT_NE(dst, nullptr);

	EXPECT_EQ(mapping->a_ops->migrate_folio(mapping, dst, src, MIGRATE_MODE_SYNC_NO_COPY), -EINVAL);
	mutex_lock(&ctx->ring_lock);
	EXPECT_EQ(aio_ring_migrate_folio(mapping, dst, src, MIGRATE_MODE_SYNC), -EAGAIN) << "a reader holds the ring";
	mutex_unlock(&ctx->ring_lock);
	EXPECT_EQ(aio_ring_migrate_folio(mapping, src, dst, MIGRATE_MODE_SYNC), -EAGAIN) << "not the ring's page";

	// The isolating caller's reference, as migration holds one; the
	// batched LRU additions let go of theirs first.
	lru_drain_local();
	get_page(&src->page);
	ASSERT_EQ(page_ref_count(&src->page), 3) << "isolation, page cache and ring";
	EXPECT_EQ(aio_ring_migrate_folio(mapping, dst, src, MIGRATE_MODE_SYNC), 0);
	EXPECT_EQ(ctx->ring_pages[0], &dst->page);
	auto *ring = (struct aio_ring *)folio_address(dst);
	EXPECT_EQ(be32_to_cpu(ring->magic), 0xa10a10a1U) << "the contents came along";
	put_page(&src->page);
	put_page(&dst->page);
	EXPECT_EQ(be32_at(id + 4), 127U) << "the user mapping finds the new page";
}
