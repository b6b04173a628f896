// Ring buffers: creation rules, reservation limits against the consumer
// and the oldest uncommitted record, commit and wake-up rules, records
// that wrap through the second mapping, the user view of both types,
// poll, and the drain of user-produced records with its checks.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kfiles.h"
#include "support/ktask.h"
#include <zelvo/bpf_helpers.h>
#include <zelvo/file.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/mm_types.h>
#include <zelvo/poll.h>
#include <zelvo/irqflags.h>
#include <zelvo/rcupdate.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/uaccess.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include "support/ksyscall.h"

namespace {

// Tests ring buffers from both ends. The base fixture gives the task an address space of its own,
// creates maps through bpf(), calls the program helpers directly and plays the user consumer by
// reading headers and moving the consumer position in the kernel object. Wake-ups are seen through
// a counting entry on the buffer's wait queue, which has to leave the queue before the map is
// closed. A derived fixture swaps the roles: the test writes records as a user producer and the
// kernel drains them into a callback. Positions grow without wrapping and are masked when the data
// is accessed.
constexpr unsigned long ATTR = 0x1000;

// The program helpers take their arguments as u64, pointers included.
u64 P(const void *p) { return (u64)(unsigned long)p; }
// Helpers return errors inside a u64, so the result is made signed before it is compared with a
// negative code.
s64 S(u64 v) { return (s64)v; }

struct ringbuf : files_test {
	struct mm_struct *mm = nullptr, *saved_mm = nullptr;

	static void SetUpTestSuite()
	{
		ktest_vfs_boot();
		ktest_sched_boot();
		ktest_process_boot();
	}
	void SetUp() override
	{
		files_test::SetUp();
		saved_mm = current->mm;
		mm = mm_struct_alloc();
		ASSERT_NE(mm, nullptr);
		mm->map_base = 0x40000000;
		current->mm = mm;
	}
	void TearDown() override
	{
		// A test that stopped at a failed ASSERT may still have its waiter queued. The entry is
		// part of the fixture, so it must come off before the fixture goes away.
		if (waited)
			remove_wait_queue(&waited->waitq, &waiter);
		host_user_soft_mmu(false);
		host_user_reset();
		// The task gets its own address space back before the put, so that current->mm does not
		// point to a freed one.
		current->mm = saved_mm;
		mmput(mm);
		rcu_test_end_grace_period();
		files_test::TearDown();
		// Closed maps are freed in stages. Work that runs here may hand memory to RCU, so a second
		// grace period follows it.
		settle();
		ktest_run_work();
		rcu_test_end_grace_period();
	}
	static long bpf(long cmd, const union bpf_attr &attr)
	{
		put_user_bytes(ATTR, std::string((const char *)&attr, sizeof(attr)));
		return ksyscall(sys_bpf, (unsigned long)cmd, HOST_USER_START + ATTR, sizeof(attr));
	}
	static long create(u32 type, u32 max_entries, u32 key_size = 0, u32 value_size = 0, u32 flags = 0)
	{
		union bpf_attr a = {};
		a.map_type = type;
		a.key_size = key_size;
		a.value_size = value_size;
		a.max_entries = max_entries;
		a.map_flags = flags;
		return bpf(BPF_MAP_CREATE, a);
	}
	// Borrowed as in the other fixtures: the pointer lasts as long as the descriptor is open.
	static struct bpf_map *map_of(long fd)
	{
		struct file *f = fget((unsigned int)fd);
		struct bpf_map *map = __bpf_map_get(f);
		fput(f);
		return map;
	}
	// Maps at one fixed address, so a test must unmap before it maps again. The offset counts
	// pages: 0 is the consumer page, 1 the producer page, 2 and up the data. An error comes back
	// as a negative number.
	long map_at(long fd, unsigned long len, unsigned long prot, unsigned long pgoff = 0)
	{
		struct file *f = fget((unsigned int)fd);
		unsigned long populate;
		down_write(&mm->mmap_lock);
		unsigned long r = mm_do_mmap(f, HOST_USER_START + 0x80000, len, prot, MAP_SHARED | MAP_FIXED, 0, pgoff,
					     &populate);
		up_write(&mm->mmap_lock);
		fput(f);
		return (long)r;
	}
	void unmap(unsigned long len)
	{
		down_write(&mm->mmap_lock);
		EXPECT_EQ(mmap_munmap_range(mm, HOST_USER_START + 0x80000, len, false), 0);
		up_write(&mm->mmap_lock);
	}
	// Masking turns an ever-growing position into an offset: with 4096 bytes of data, position
	// 4104 is offset 8.
	static struct bpf_ringbuf_hdr *hdr_at(struct bpf_ringbuf *rb, unsigned long pos)
	{
		return (struct bpf_ringbuf_hdr *)(void *)(rb->data + (pos & rb->mask));
	}
	// What a user consumer does: the committed samples from the consumer position on,
	// stopping at a busy record; discarded ones are skipped.
	static std::vector<std::string> consume(struct bpf_ringbuf *rb)
	{
		std::vector<std::string> out;
		while (rb->consumer_pos < rb->producer_pos) {
			// The sample behind the header can be read in one piece even when it runs past the end
			// of the data, because the pages are mapped a second time right after the first.
			struct bpf_ringbuf_hdr *h = hdr_at(rb, rb->consumer_pos);
			u32 len = h->len;
			if (len & BPF_RINGBUF_BUSY_BIT)
				break;
			// The length shares its word with the flags, so the discard bit has to go before it is
			// used as a size.
			u32 n = len & ~BPF_RINGBUF_DISCARD_BIT;
			if (!(len & BPF_RINGBUF_DISCARD_BIT))
				out.emplace_back((char *)(h + 1), n);
			// A record takes its 8-byte header plus the sample, rounded up to a multiple of 8: 3
			// bytes give 18, rounded down to 16. Discarded records advance the position as well.
			rb->consumer_pos += (n + 8 + 7) & ~7U;
		}
		return out;
	}
	// A waiter on the buffer's queue: whether a wake-up reached it since the last look.
	static inline int wakeups;
	struct wait_queue_entry waiter;
	struct bpf_ringbuf *waited = nullptr;
	// No task sleeps on the queue; the entry just counts how often the buffer calls it.
	static int count_wakeup(struct wait_queue_entry *, unsigned int, int, void *)
	{
		wakeups++;
		return 0;
	}
	void wait_on(struct bpf_ringbuf *rb)
	{
		init_waitqueue_func_entry(&waiter, count_wakeup);
		add_wait_queue(&rb->waitq, &waiter);
		waited = rb;
	}
	// Closes a map, leaving its queue first.
	void close_map(long fd)
	{
		// The queue head is inside the buffer that closing frees, so the entry is taken off first.
		// Clearing the pointer stops TearDown from removing it again.
		if (waited && waited == bpf_ringbuf_of(map_of(fd))) {
			remove_wait_queue(&waited->waitq, &waiter);
			waited = nullptr;
		}
		close_fd((int)fd);
	}
	bool woken(struct bpf_ringbuf *rb)
	{
		// Joining before the pending work runs means that a wake-up still waiting in that work is
		// counted too.
		if (waited != rb)
			wait_on(rb);
		unsigned long flags;
		// A commit leaves the wake-up to irq work, which has to be run by hand here and expects
		// interrupts to be off.
		local_irq_save(flags);
		irq_work_run();
		local_irq_restore(flags);
		bool seen = wakeups > 0;
		// Reset on each look, so the next call reports what happened after this one.
		wakeups = 0;
		return seen;
	}
};

TEST_F(ringbuf, creation_needs_a_page_multiple_power_of_two)
{
	// 6144 is a page and a half and no power of two; 2048 is a power of two but less than a page.
	// Both conditions have to hold. Keys and values have no meaning here, so their sizes must be
	// 0.
	struct {
		u32 type, max_entries, key_size, value_size, flags;
		long want;
	} cases[] = {
		{BPF_MAP_TYPE_RINGBUF, 4096, 0, 0, 0, 0},
		{BPF_MAP_TYPE_RINGBUF, 16384, 0, 0, BPF_F_NUMA_NODE, 0},
		{BPF_MAP_TYPE_USER_RINGBUF, 8192, 0, 0, 0, 0},
		{BPF_MAP_TYPE_RINGBUF, 6144, 0, 0, 0, -EINVAL},
		{BPF_MAP_TYPE_RINGBUF, 2048, 0, 0, 0, -EINVAL},
		{BPF_MAP_TYPE_RINGBUF, 0, 0, 0, 0, -EINVAL},
		{BPF_MAP_TYPE_RINGBUF, 4096, 4, 0, 0, -EINVAL},
		{BPF_MAP_TYPE_RINGBUF, 4096, 0, 4, 0, -EINVAL},
		{BPF_MAP_TYPE_RINGBUF, 4096, 0, 0, BPF_F_NO_PREALLOC, -EINVAL},
	};
	u64 record_size = 0;
	for (const auto &c : cases) {
		long fd = create(c.type, c.max_entries, c.key_size, c.value_size, c.flags);
		if (c.want) {
			EXPECT_EQ(fd, c.want) << c.max_entries;
			continue;
		}
		ASSERT_GE(fd, 0) << c.max_entries;
		struct bpf_map *map = map_of(fd);
		struct bpf_ringbuf *rb = bpf_ringbuf_of(map);
		EXPECT_EQ(rb->mask, c.max_entries - 1u);
		// Three pages come before the data: one that user space cannot map, then the consumer and
		// the producer page. So 4096 bytes of data need 4 pages and 16384 need 7.
		EXPECT_EQ(rb->nr_pages, 3 + (int)(c.max_entries / 4096));
		// The record, every page once, and the page array with the data pages twice.
		u64 pages_part = (u64)rb->nr_pages * 4096 + (3 + 2 * c.max_entries / 4096) * sizeof(void *);
		// What is left after the pages and the page array is the map record. For 4096 bytes that
		// takes off 4 pages and 5 pointers, as the one data page is listed twice.
		u64 record_part = map->ops->map_mem_usage(map) - pages_part;
		EXPECT_GE(record_part, sizeof(struct bpf_map));
		EXPECT_LT(record_part, sizeof(struct bpf_map) + 64);
		// The first map sets the size that later ones are compared with.
		if (!record_size)
			record_size = record_part;
		EXPECT_EQ(record_part, record_size) << "the same record for every size";
		// The second copy of the data pages is the same memory.
		rb->data[0] = 0x5a;
		EXPECT_EQ(rb->data[c.max_entries], 0x5a);
		u32 key = 0;
		EXPECT_EQ(map->ops->map_lookup_elem(map, &key), ERR_PTR(-ENOTSUPP));
		EXPECT_EQ(map->ops->map_update_elem(map, &key, &key, 0), -ENOTSUPP);
		EXPECT_EQ(map->ops->map_delete_elem(map, &key), -ENOTSUPP);
		EXPECT_EQ(map->ops->map_get_next_key(map, &key, &key), -ENOTSUPP);
		close_fd((int)fd);
	}
}

TEST_F(ringbuf, a_failed_creation_gives_every_page_back)
{
	// Leftovers of earlier tests are freed first, so that they don't lower the page counts in the
	// middle of the loop.
	settle();
	ktest_run_work();
	unsigned long pages = ktest_pages_in_use(), vpages = ktest_vmalloc_pages();
	int failed = 0;
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_RINGBUF;
	a.max_entries = 16384;
	// The failing allocation moves one further each round. Once n is larger than the number of
	// allocations, creation succeeds and the map is freed, and the counts must come back to the
	// start in that case too.
	for (unsigned long n = 1; n <= 16; n++) {
		struct bpf_map *map;
		{
			// The failure is limited to this block, so the cleanup below can allocate normally.
			auto fail = ScopedAllocFailure::nth(n);
			map = ringbuf_map_ops.map_alloc(&a);
		}
		if (IS_ERR(map)) {
			EXPECT_EQ(PTR_ERR(map), -ENOMEM) << n;
			failed++;
		} else {
			ringbuf_map_ops.map_free(map);
		}
		settle();
		ktest_run_work();
		rcu_test_end_grace_period();
		ktest_run_work();
		EXPECT_EQ(ktest_pages_in_use(), pages) << "failing allocation " << n;
		EXPECT_EQ(ktest_vmalloc_pages(), vpages) << "failing allocation " << n;
	}
	// 16384 bytes need three pages and four data pages; together with the mapping that makes eight
	// allocations that can fail.
	EXPECT_GE(failed, 8) << "each page of the seven and the mapping can fail";
}

TEST_F(ringbuf, reservations_stop_short_of_the_consumer_and_pending_records)
{
	long fd = create(BPF_MAP_TYPE_RINGBUF, 4096);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = map_of(fd);
	struct bpf_ringbuf *rb = bpf_ringbuf_of(map);

	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 4088, 0, 0, 0), 0u) << "a 4096-byte record exceeds the mask";
	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 4089, 0, 0, 0), 0u) << "larger than the data area";
	// The two top bits of the length word are the busy and discard flags, so 2^30 is the first
	// size that would run into them.
	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 0x40000000ULL, 0, 0, 0), 0u) << "larger than any record";
	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 8, 1, 0, 0), 0u) << "flags";
	void *a = (void *)(unsigned long)bpf_ringbuf_reserve(P(map), 4080, 0, 0, 0);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, rb->data + 8);
	EXPECT_EQ(hdr_at(rb, 0)->len, 4080u | BPF_RINGBUF_BUSY_BIT);
	EXPECT_EQ(hdr_at(rb, 0)->pg_off, 3u) << "the header's page from the object start";
	EXPECT_EQ(rb->producer_pos, 4088u);
	// 4088 of 4096 bytes are taken, and this record would need 16.
	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 8, 0, 0, 0), 0u);
	bpf_ringbuf_submit(P(a), 0, 0, 0, 0);
	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 8, 0, 0, 0), 0u) << "committed but not consumed";
	EXPECT_EQ(consume(rb).size(), 1u);
	void *b = (void *)(unsigned long)bpf_ringbuf_reserve(P(map), 8, 0, 0, 0);
	ASSERT_NE(b, nullptr) << "room again once consumed";
	EXPECT_EQ(rb->pending_pos, 4088u) << "advanced past the committed record";

	// A consumer position moved past the busy record by user space does not
	// let the producer overwrite it.
	rb->consumer_pos = rb->producer_pos;
	// The oldest pending record starts at 4088 and the producer is at 4104. A 4072-byte sample
	// takes 4080 and would end at 8184, 4096 past the pending record and more than the mask of
	// 4095. The 4064-byte one below ends at 8176, a distance of 4088, and fits.
	EXPECT_EQ(bpf_ringbuf_reserve(P(map), 4072, 0, 0, 0), 0u);
	EXPECT_NE(bpf_ringbuf_reserve(P(map), 4064, 0, 0, 0), 0u);
	close_fd((int)fd);
}

TEST_F(ringbuf, commits_wake_the_consumer_that_waits_for_them)
{
	long fd = create(BPF_MAP_TYPE_RINGBUF, 4096);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = map_of(fd);
	struct bpf_ringbuf *rb = bpf_ringbuf_of(map);
	u64 v = 0x0102030405060708ULL;

	// The entry joins the queue before the first commit, so that no wake-up is missed.
	wait_on(rb);
	EXPECT_EQ(bpf_ringbuf_output(P(map), P(&v), 8, 0, 0), 0u);
	EXPECT_TRUE(woken(rb)) << "the consumer waits at this record";
	// The consumer is still at position 0 and this record starts at 16, so the consumer is not
	// waiting for it.
	EXPECT_EQ(bpf_ringbuf_output(P(map), P(&v), 8, 0, 0), 0u);
	EXPECT_FALSE(woken(rb)) << "it has the first one still to read";
	EXPECT_EQ(bpf_ringbuf_output(P(map), P(&v), 8, BPF_RB_FORCE_WAKEUP, 0), 0u);
	EXPECT_TRUE(woken(rb)) << "forced";
	EXPECT_EQ(consume(rb).size(), 3u);
	EXPECT_EQ(bpf_ringbuf_output(P(map), P(&v), 8, BPF_RB_NO_WAKEUP, 0), 0u);
	EXPECT_FALSE(woken(rb)) << "asked not to";
	// 4 is neither of the two wake-up flags. This call and the next, whose record would need 4096
	// bytes, fail without a commit, so no wake-up may follow.
	EXPECT_EQ(S(bpf_ringbuf_output(P(map), P(&v), 8, 4, 0)), -EINVAL);
	EXPECT_EQ(S(bpf_ringbuf_output(P(map), P(&v), 4088, 0, 0)), -EAGAIN);
	EXPECT_FALSE(woken(rb));

	// A busy first record holds the consumer, whatever follows it.
	consume(rb);
	// Both samples take 16 bytes with header and padding, yet the consumer gets back their exact
	// lengths of 3 and 5.
	void *a = (void *)(unsigned long)bpf_ringbuf_reserve(P(map), 3, 0, 0, 0);
	void *b = (void *)(unsigned long)bpf_ringbuf_reserve(P(map), 5, 0, 0, 0);
	ASSERT_TRUE(a && b);
	memcpy(b, "bbbbb", 5);
	// Committed out of order: the record is finished, but the consumer can't get past the busy one
	// in front of it.
	bpf_ringbuf_submit(P(b), 0, 0, 0, 0);
	EXPECT_FALSE(woken(rb)) << "the consumer waits at the first record";
	EXPECT_TRUE(consume(rb).empty());
	memcpy(a, "aaa", 3);
	// This commit is at the consumer's position, so it wakes, and the consumer then finds both
	// records ready.
	bpf_ringbuf_submit(P(a), 0, 0, 0, 0);
	EXPECT_TRUE(woken(rb));
	EXPECT_EQ(consume(rb), (std::vector<std::string>{"aaa", "bbbbb"}));

	// Discarded records are committed and skipped.
	a = (void *)(unsigned long)bpf_ringbuf_reserve(P(map), 4, 0, 0, 0);
	bpf_ringbuf_discard(P(a), BPF_RB_NO_WAKEUP, 0, 0, 0);
	// The busy bit is gone and the length is kept, because a consumer needs it to step over the
	// record: 4 bytes of sample move it by 16.
	EXPECT_EQ(hdr_at(rb, rb->consumer_pos)->len, 4u | BPF_RINGBUF_DISCARD_BIT);
	EXPECT_TRUE(consume(rb).empty());
	EXPECT_EQ(rb->consumer_pos, rb->producer_pos);

	// Queries.
	EXPECT_EQ(bpf_ringbuf_output(P(map), P(&v), 8, BPF_RB_NO_WAKEUP, 0), 0u);
	// One unread record: 8 bytes of header and 8 of sample.
	EXPECT_EQ(bpf_ringbuf_query(P(map), BPF_RB_AVAIL_DATA, 0, 0, 0), 16u);
	EXPECT_EQ(bpf_ringbuf_query(P(map), BPF_RB_RING_SIZE, 0, 0, 0), 4096u);
	EXPECT_EQ(bpf_ringbuf_query(P(map), BPF_RB_CONS_POS, 0, 0, 0), rb->consumer_pos);
	EXPECT_EQ(bpf_ringbuf_query(P(map), BPF_RB_PROD_POS, 0, 0, 0), rb->producer_pos);
	// An unknown query answers 0, which can't be told from a real zero by the result alone.
	EXPECT_EQ(bpf_ringbuf_query(P(map), 4, 0, 0, 0), 0u);
	close_map(fd);
}

TEST_F(ringbuf, records_wrap_through_the_second_mapping)
{
	long fd = create(BPF_MAP_TYPE_RINGBUF, 4096);
	ASSERT_GE(fd, 0);
	struct bpf_map *map = map_of(fd);
	struct bpf_ringbuf *rb = bpf_ringbuf_of(map);

	// Bring the positions near the end: 4000 bytes produced and consumed.
	void *pad = (void *)(unsigned long)bpf_ringbuf_reserve(P(map), 3992, 0, 0, 0);
	// 3992 bytes plus the header make 4000, which leaves 96 bytes to the end of the data.
	bpf_ringbuf_submit(P(pad), BPF_RB_NO_WAKEUP, 0, 0, 0);
	consume(rb);
	std::string big(200, 'w');
	// A changing pattern instead of one letter, so a piece copied to the wrong place shows up in
	// the comparison.
	for (int i = 0; i < 200; i++)
		big[i] = (char)('a' + i % 26);
	ASSERT_EQ(bpf_ringbuf_output(P(map), P(big.data()), big.size(), 0, 0), 0u);
	// The header is at 4000 and the sample starts at 4008. That leaves 88 bytes up to 4096, and
	// the other 112 land at offset 0.
	EXPECT_EQ(std::string(rb->data + 4008, 88), big.substr(0, 88)) << "first part at the end";
	EXPECT_EQ(std::string(rb->data, 112), big.substr(88)) << "the rest at the start";
	EXPECT_EQ(consume(rb), std::vector<std::string>{big}) << "one contiguous sample";
	// The header of a wrapped record's successor is found from its sample again.
	struct bpf_dynptr_kern d;
	ASSERT_EQ(bpf_ringbuf_reserve_dynptr(P(map), 16, 0, P(&d), 0), 0u);
	// The size word also holds the type in its upper bits: length 16 and type 2 shifted by 28.
	EXPECT_EQ(d.size, 16u | 2u << 28) << "ring-buffer type";
	bpf_ringbuf_submit_dynptr(P(&d), 0, 0, 0, 0);
	EXPECT_EQ(d.data, nullptr);
	// The first submit cleared the pointer, so this one has nothing to commit, and exactly one
	// record is consumed below.
	bpf_ringbuf_submit_dynptr(P(&d), 0, 0, 0, 0);
	EXPECT_EQ(consume(rb).size(), 1u);

	EXPECT_EQ(S(bpf_ringbuf_reserve_dynptr(P(map), 16, 1, P(&d), 0)), -EINVAL);
	// A failed reservation leaves a null pointer behind, not the one from an earlier record.
	EXPECT_EQ(d.data, nullptr);
	// 0x1000000 is one more than the largest size a dynamic pointer can hold, 0xffffff. Within
	// that range a lack of room gives -EINVAL, where bpf_ringbuf_output returns -EAGAIN.
	EXPECT_EQ(S(bpf_ringbuf_reserve_dynptr(P(map), 0x1000000, 0, P(&d), 0)), -E2BIG);
	EXPECT_EQ(S(bpf_ringbuf_reserve_dynptr(P(map), 0xffffff, 0, P(&d), 0)), -EINVAL) << "a size it may have, no room";
	EXPECT_EQ(S(bpf_ringbuf_reserve_dynptr(P(map), 4088, 0, P(&d), 0)), -EINVAL);
	ASSERT_EQ(bpf_ringbuf_reserve_dynptr(P(map), 16, 0, P(&d), 0), 0u);
	bpf_ringbuf_discard_dynptr(P(&d), 0, 0, 0, 0);
	EXPECT_EQ(d.data, nullptr);
	EXPECT_TRUE(consume(rb).empty());
	close_fd((int)fd);
}

TEST_F(ringbuf, user_views_of_both_types)
{
	long kfd = create(BPF_MAP_TYPE_RINGBUF, 4096);
	long ufd = create(BPF_MAP_TYPE_USER_RINGBUF, 4096);
	ASSERT_GE(kfd, 0);
	ASSERT_GE(ufd, 0);
	struct bpf_ringbuf *krb = bpf_ringbuf_of(map_of(kfd));
	// The copies below have to reach the pages behind the mapping at the fixed address. TearDown
	// switches this off again.
	host_user_soft_mmu(true);

	// With a kernel producer, user space may write the consumer page and nothing else. The
	// mappable part is four pages long: consumer, producer and the data page twice.
	EXPECT_EQ(map_at(kfd, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE), -EPERM) << "two writable pages";
	EXPECT_EQ(map_at(kfd, PAGE_SIZE, PROT_READ | PROT_WRITE, 1), -EPERM) << "the producer page writable";
	EXPECT_EQ(map_at(kfd, 5 * PAGE_SIZE, PROT_READ), -EINVAL) << "past the object";
	EXPECT_EQ(map_at(kfd, PAGE_SIZE, PROT_READ, 4), -EINVAL) << "an offset past it";
	EXPECT_EQ(map_at(ufd, PAGE_SIZE, PROT_READ | PROT_WRITE), -EPERM) << "a user producer's consumer page";

	// Writable consumer page: user space advances the consumer position.
	long addr = map_at(kfd, PAGE_SIZE, PROT_READ | PROT_WRITE);
	ASSERT_EQ(addr, (long)(HOST_USER_START + 0x80000));
	struct vm_area_struct *vma = vma_lookup(mm, (unsigned long)addr);
	ASSERT_NE(vma, nullptr);
	// The mapping can't be grown with mremap and is left out of core dumps.
	EXPECT_EQ(vma->vm_flags & (VM_DONTEXPAND | VM_DONTDUMP), VM_DONTEXPAND | VM_DONTDUMP);
	unsigned long pos = 24;
	// A plain store through the user mapping changes the kernel's own field, as both are the same
	// page.
	ASSERT_EQ(copy_to_user((void __user *)addr, &pos, sizeof(pos)), 0u);
	EXPECT_EQ(krb->consumer_pos, 24u);
	// The next mapping uses the same address, so this one has to go first.
	unmap(PAGE_SIZE);

	// Read-only: positions and data, the data twice.
	krb->consumer_pos = 0;
	u32 v = 0xfeedface;
	ASSERT_EQ(bpf_ringbuf_output(P(map_of(kfd)), P(&v), 4, 0, 0), 0u);
	addr = map_at(kfd, 3 * PAGE_SIZE, PROT_READ);
	ASSERT_EQ(addr, (long)(HOST_USER_START + 0x80000));
	unsigned long prod;
	// The header is two 32-bit words, length and page offset, so the third word read is the start
	// of the sample.
	u32 hdr[3], again;
	ASSERT_EQ(copy_from_user(&prod, (const void __user *)(addr + PAGE_SIZE), sizeof(prod)), 0u);
	// A 4-byte sample and its header are 12 bytes, rounded up to 16.
	EXPECT_EQ(prod, 16u);
	ASSERT_EQ(copy_from_user(hdr, (const void __user *)(addr + 2 * PAGE_SIZE), sizeof(hdr)), 0u);
	EXPECT_EQ(hdr[0], 4u);
	EXPECT_EQ(hdr[2], v);
	unmap(3 * PAGE_SIZE);
	addr = map_at(kfd, PAGE_SIZE, PROT_READ, 3);
	ASSERT_EQ(addr, (long)(HOST_USER_START + 0x80000)) << "the second copy of the data";
	ASSERT_EQ(copy_from_user(&again, (const void __user *)(addr + 8), 4), 0u);
	EXPECT_EQ(again, v);
	unmap(PAGE_SIZE);

	// A user producer writes the producer page and the data.
	addr = map_at(ufd, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, 1);
	ASSERT_EQ(addr, (long)(HOST_USER_START + 0x80000));
	pos = 8;
	ASSERT_EQ(copy_to_user((void __user *)addr, &pos, sizeof(pos)), 0u);
	EXPECT_EQ(bpf_ringbuf_of(map_of(ufd))->producer_pos, 8u);
	unmap(3 * PAGE_SIZE);
	close_fd((int)kfd);
	close_fd((int)ufd);
}

TEST_F(ringbuf, poll_tells_data_and_room)
{
	long kfd = create(BPF_MAP_TYPE_RINGBUF, 4096);
	long ufd = create(BPF_MAP_TYPE_USER_RINGBUF, 4096);
	// These are references of their own next to the descriptors, and both are put before the close
	// at the end.
	struct file *kf = fget((unsigned int)kfd), *uf = fget((unsigned int)ufd);
	struct bpf_map *kmap = map_of(kfd);
	struct bpf_ringbuf *urb = bpf_ringbuf_of(map_of(ufd));

	EXPECT_EQ(vfs_poll(kf, nullptr), 0u);
	u32 v = 1;
	bpf_ringbuf_output(P(kmap), P(&v), 4, 0, 0);
	EXPECT_EQ(vfs_poll(kf, nullptr), EPOLLIN | EPOLLRDNORM);
	EXPECT_EQ(vfs_poll(uf, nullptr), EPOLLOUT | EPOLLWRNORM);
	// The positions are set by hand and no records are written: 4096 bytes ahead of a consumer at
	// 0 means full, and moving the consumer by 8 opens room again.
	urb->producer_pos = 4096;
	EXPECT_EQ(vfs_poll(uf, nullptr), 0u) << "full";
	urb->consumer_pos = 8;
	EXPECT_EQ(vfs_poll(uf, nullptr), EPOLLOUT | EPOLLWRNORM);
	fput(kf);
	fput(uf);
	close_fd((int)kfd);
	close_fd((int)ufd);
}

// ---- Draining user-produced records ----

struct drain_state {
	std::vector<std::string> samples;
	// A negative count lets the drain run until no more samples can be taken.
	int stop_after = -1;
	bool reenter = false;
	// Filled in by drain() for the nested call in the callback.
	struct bpf_map *map = nullptr;
	// Result of the drain tried from inside the callback.
	s64 nested = 0;
	bool rdonly = false;
};

u64 drain_cb(u64 dynptr, u64 ctx, u64, u64, u64)
{
	auto *st = (drain_state *)(unsigned long)ctx;
	auto *d = (struct bpf_dynptr_kern *)(unsigned long)dynptr;
	// The sample is copied out through the dynamic pointer, because the callback has just that and
	// no address in the ring.
	u32 len = __bpf_dynptr_size(d);
	std::string s(len, 0);
	bpf_dynptr_read(P(s.data()), len, dynptr, 0, 0);
	st->samples.push_back(s);
	st->rdonly = bpf_dynptr_rdonly_test(d);
	// The nested call gets the same context. It must be refused before it reaches a callback, or
	// this would recurse.
	if (st->reenter)
		st->nested = S(bpf_user_ringbuf_drain(P(st->map), P((void *)drain_cb), ctx, 0, 0));
	// Non-zero tells the drain to stop after this sample.
	return st->stop_after >= 0 && (int)st->samples.size() >= st->stop_after;
}

// Gives each test an open user ring buffer and the two halves of the exchange: produce() writes
// records as user space would, and drain() has the kernel take them through drain_cb.
struct user_ringbuf : ringbuf {
	long fd = -1;
	struct bpf_map *map = nullptr;
	struct bpf_ringbuf *rb = nullptr;

	void SetUp() override
	{
		ringbuf::SetUp();
		fd = create(BPF_MAP_TYPE_USER_RINGBUF, 4096);
		ASSERT_GE(fd, 0);
		map = map_of(fd);
		rb = bpf_ringbuf_of(map);
	}
	void TearDown() override
	{
		// Closed before the base class tears down, as that runs the deferred freeing. It also
		// takes the waiter off, so the base class finds none to remove.
		close_map(fd);
		ringbuf::TearDown();
	}
	// Appends a record as a user producer would, with the given header flags.
	void produce(const std::string &s, u32 flags = 0)
	{
		struct bpf_ringbuf_hdr *h = hdr_at(rb, rb->producer_pos);
		h->len = (u32)s.size() | flags;
		memcpy(h + 1, s.data(), s.size());
		// Header, sample and padding in one step: "one" takes 18 rounded down to 16. The position
		// moves last, after the record is written.
		rb->producer_pos += ((u32)s.size() + 15) & ~7U;
	}
	s64 drain(drain_state &st, u64 flags = 0)
	{
		// Set on each call, because tests reset the state with an empty one between drains.
		st.map = map;
		return S(bpf_user_ringbuf_drain(P(map), P((void *)drain_cb), P(&st), flags, 0));
	}
};

TEST_F(user_ringbuf, drain_takes_committed_samples_in_order)
{
	drain_state st;
	wait_on(rb);
	EXPECT_EQ(drain(st), 0) << "empty";
	EXPECT_FALSE(woken(rb)) << "nothing taken, nothing to tell";
	produce("one");
	produce("skipped", BPF_RINGBUF_DISCARD_BIT);
	produce("two");
	produce("later", BPF_RINGBUF_BUSY_BIT);
	// Three of the four records are taken, but the discarded one is left out of the result. At 16
	// bytes each they bring the consumer to 48.
	EXPECT_EQ(drain(st), 2) << "taken less discarded";
	EXPECT_EQ(st.samples, (std::vector<std::string>{"one", "two"}));
	EXPECT_TRUE(st.rdonly);
	EXPECT_TRUE(woken(rb)) << "the producer may have room now";
	EXPECT_EQ(rb->consumer_pos, 48u) << "stopped at the busy record";
	// Clearing the bit is how a user producer commits; the record was already in place.
	hdr_at(rb, 48)->len &= ~BPF_RINGBUF_BUSY_BIT;
	st = {};
	EXPECT_EQ(drain(st, BPF_RB_NO_WAKEUP), 1);
	EXPECT_FALSE(woken(rb));
	// Nothing is left to take, and the forced flag wakes all the same.
	EXPECT_EQ(drain(st, BPF_RB_FORCE_WAKEUP), 0);
	EXPECT_TRUE(woken(rb)) << "forced";
	EXPECT_EQ(drain(st, 4), -EINVAL);

	// A non-zero callback result stops after that sample.
	st = {};
	st.stop_after = 1;
	produce("a");
	produce("b");
	EXPECT_EQ(drain(st), 1);
	// The sample that stopped the first drain counts as consumed, so this one continues with "b"
	// and does not repeat "a".
	EXPECT_EQ(drain(st), 1);
	EXPECT_EQ(st.samples, (std::vector<std::string>{"a", "b"}));
}

TEST_F(user_ringbuf, drain_checks_what_user_space_wrote)
{
	drain_state st;
	st.reenter = true;
	produce("x");
	EXPECT_EQ(drain(st), 1);
	EXPECT_EQ(st.nested, -EBUSY) << "one drain at a time";
	// The refused inner call must not leave the mark set, and the outer one clears it at its end.
	EXPECT_EQ(atomic_read(&rb->busy), 0);

	st = {};
	rb->producer_pos += 4;
	EXPECT_EQ(drain(st), -EINVAL) << "a producer position not a multiple of 8";
	// Taken back before the next checks, since the failed drain left the position as the test had
	// set it.
	rb->producer_pos -= 4;
	EXPECT_EQ(atomic_read(&rb->busy), 0) << "released after an error";

	// A length reaching past the producer position, beyond the data or a dynamic pointer.
	unsigned long cons = rb->consumer_pos;
	// Lengths are checked with header and padding. 9 bytes need 24 of the 16 produced; 8 need
	// exactly 16. 4089 need 4104: more than 4096 produced, and with 8192 produced still more than
	// the ring holds, hence the other error. 4088 fill the 4096 bytes exactly.
	struct {
		u32 len;
		unsigned long produced;
		s64 want;
	} cases[] = {
		{9, 16, -EINVAL},
		{8, 16, 1},
		{4089, 4096, -EINVAL},
		{4089, 8192, -E2BIG},
		{4088, 4096, 1},
	};
	for (const auto &c : cases) {
		// Each case starts from the same position, because a successful drain before it has moved
		// the consumer.
		rb->consumer_pos = cons;
		rb->producer_pos = cons + c.produced;
		hdr_at(rb, cons)->len = c.len;
		st = {};
		EXPECT_EQ(drain(st), c.want) << c.len;
		// A good record is stepped over with its padding, while a refused one leaves the consumer
		// where it was.
		if (c.want > 0)
			EXPECT_EQ(rb->consumer_pos, cons + ((c.len + 15) & ~7U)) << c.len;
		else
			EXPECT_EQ(rb->consumer_pos, cons) << c.len;
	}
	// A consumer position at or past the producer's: nothing to take.
	rb->consumer_pos = rb->producer_pos + 8;
	EXPECT_EQ(drain(st), 0);
}

} // namespace
