// Ring buffers: variable-length records between programs and user space
// through memory both sides map. Type 27 has kernel producers and a user
// consumer; type 31 a user producer and the drain helper as consumer.
// The data pages are mapped twice in a row, so a record that wraps past
// the end is still one contiguous range for both sides.
#include <zelvo/bpf_helpers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/poll.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>
#include <arch/pgtable.h>

// Moves records through a ring with free-running positions: the mask turns a position into a byte
// offset, and producer minus consumer is the number of unread bytes. A kernel producer reserves
// space, which writes a header with the busy bit and advances the producer position, then fills
// the sample and commits it by clearing that bit. In the other direction the drain helper peeks at
// a user-written record, passes it to a callback and then advances the consumer position. Both map
// types share allocation and the refused element operations, and differ in which pages user space
// may write and which poll event they report.
#define RINGBUF_CREATE_FLAG_MASK BPF_F_NUMA_NODE
// Samples one drain takes at most, so a producer cannot keep a program running.
#define BPF_MAX_USER_RINGBUF_SAMPLES (128 * 1024)

// Access through mmap is granted by whole pages. Each position therefore has a page of its own, so
// that one can be made writable without the other, and the data starts on a fresh page.
static_assert(__builtin_offsetof(struct bpf_ringbuf, consumer_pos) == RINGBUF_PGOFF * PAGE_SIZE);
static_assert(__builtin_offsetof(struct bpf_ringbuf, producer_pos) == (RINGBUF_PGOFF + 1) * PAGE_SIZE);
static_assert(__builtin_offsetof(struct bpf_ringbuf, data) == RINGBUF_NR_META_PAGES * PAGE_SIZE);

// The map header and the ring are separate allocations, because the ring is built from single
// pages that are also mapped into user space.
struct bpf_ringbuf_map {
	struct bpf_map map;
	struct bpf_ringbuf *rb;
};

struct bpf_ringbuf *bpf_ringbuf_of(struct bpf_map *map) { return container_of(map, struct bpf_ringbuf_map, map)->rb; }

static struct bpf_ringbuf *bpf_ringbuf_area_alloc(size_t data_sz, int numa_node)
{
	// Zeroing matters because user space can map these pages and must not see their old contents.
	// The other flags let a large request fail quietly with null, which ends as -ENOMEM.
	const gfp_t flags = GFP_KERNEL_ACCOUNT | __GFP_RETRY_MAYFAIL | __GFP_NOWARN | __GFP_ZERO;
	int nr_meta_pages = RINGBUF_NR_META_PAGES;
	int nr_data_pages = (int)(data_sz >> PAGE_SHIFT);
	int nr_pages = nr_meta_pages + nr_data_pages;
	// The data pages twice: a wrapped record reads on into the second copy.
	int nr_mmap_pages = nr_meta_pages + 2 * nr_data_pages;
	struct page **pages;
	struct bpf_ringbuf *rb;
	int i;

	pages = (struct page **)bpf_map_area_alloc((u64)nr_mmap_pages * sizeof(*pages), numa_node);
	if (!pages)
		return nullptr;
	for (i = 0; i < nr_pages; i++) {
		struct page *page = alloc_pages_node(numa_node, flags, 0);
		if (!page) {
			// Cuts the count to the pages obtained so far, so that the cleanup frees just those. A
			// failed vmap gets there with the full count.
			nr_pages = i;
			goto err_free_pages;
		}
		pages[i] = page;
		// With 2 data pages after M meta pages, page M goes into entries M and M + 2, and page M +
		// 1 into entries M + 1 and M + 3.
		if (i >= nr_meta_pages)
			pages[nr_data_pages + i] = page;
	}
	rb = (struct bpf_ringbuf *)vmap(pages, (unsigned int)nr_mmap_pages, VMAP_F_MAP | VMAP_F_USERMAP, PAGE_KERNEL);
	if (rb) {
		// Success hands the page array over to the ring, and bpf_ringbuf_free gives it back.
		rb->pages = pages;
		rb->nr_pages = nr_pages;
		return rb;
	}
err_free_pages:
	for (i = 0; i < nr_pages; i++)
		__free_page(pages[i]);
	bpf_map_area_free(pages);
	return nullptr;
}

// Runs from interrupt work, not from the commit itself: a program may commit in a context where
// taking the wait queue's lock could deadlock.
static void bpf_ringbuf_notify(struct irq_work *work)
{
	struct bpf_ringbuf *rb = container_of(work, struct bpf_ringbuf, work);

	wake_up_all(&rb->waitq);
}

static struct bpf_ringbuf *bpf_ringbuf_alloc(size_t data_sz, int numa_node)
{
	struct bpf_ringbuf *rb = bpf_ringbuf_area_alloc(data_sz, numa_node);

	if (!rb)
		return nullptr;
	atomic_set(&rb->busy, 0);
	init_waitqueue_head(&rb->waitq);
	init_irq_work(&rb->work, bpf_ringbuf_notify);
	// Works only because the size is a power of two: 4096 bytes give 0xfff, and position 5000
	// falls on offset 904.
	rb->mask = data_sz - 1;
	rb->consumer_pos = 0;
	rb->producer_pos = 0;
	rb->pending_pos = 0;
	return rb;
}

static struct bpf_map *ringbuf_map_alloc(union bpf_attr *attr)
{
	int numa_node = (attr->map_flags & BPF_F_NUMA_NODE) ? (int)(u32)attr->numa_node : -1;
	struct bpf_ringbuf_map *rb_map;
	u32 n = attr->max_entries;

	if (attr->map_flags & ~RINGBUF_CREATE_FLAG_MASK)
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	// Keys and values have no meaning here and must have size 0. With 4 KiB pages, 12288 fails
	// because 12288 & 12287 is 8192, and 2048 fails because it is not whole pages. The mask and
	// the double mapping depend on both rules.
	if (attr->key_size || attr->value_size || !n || (n & (n - 1)) || (n & (PAGE_SIZE - 1)))
		return (struct bpf_map *)ERR_PTR(-EINVAL);
	rb_map = (struct bpf_ringbuf_map *)bpf_map_area_alloc(sizeof(*rb_map), numa_node);
	if (!rb_map)
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	memset(rb_map, 0, sizeof(*rb_map));
	bpf_map_init_from_attr(&rb_map->map, attr);
	rb_map->rb = bpf_ringbuf_alloc(n, rb_map->map.numa_node);
	if (!rb_map->rb) {
		bpf_map_area_free(rb_map);
		return (struct bpf_map *)ERR_PTR(-ENOMEM);
	}
	return &rb_map->map;
}

static void bpf_ringbuf_free(struct bpf_ringbuf *rb)
{
	// The page array and count live inside the mapping being removed.
	struct page **pages = rb->pages;
	int nr_pages = rb->nr_pages;

	// Unmapping removes only the addresses, so the pages are freed one by one afterwards. nr_pages
	// counts each data page once although the array lists it twice, which prevents a double free.
	vunmap(rb);
	for (int i = 0; i < nr_pages; i++)
		__free_page(pages[i]);
	bpf_map_area_free(pages);
}

static void ringbuf_map_free(struct bpf_map *map)
{
	struct bpf_ringbuf_map *rb_map = container_of(map, struct bpf_ringbuf_map, map);

	bpf_ringbuf_free(rb_map->rb);
	bpf_map_area_free(rb_map);
}

static void *ringbuf_map_lookup_elem(struct bpf_map *map, void *key)
{
	(void)map, (void)key;
	// An error pointer, not null, lets the caller tell an unsupported operation from a missing
	// element.
	return ERR_PTR(-ENOTSUPP);
}

static long ringbuf_map_update_elem(struct bpf_map *map, void *key, void *value, u64 flags)
{
	(void)map, (void)key, (void)value, (void)flags;
	return -ENOTSUPP;
}

static long ringbuf_map_delete_elem(struct bpf_map *map, void *key)
{
	(void)map, (void)key;
	return -ENOTSUPP;
}

static int ringbuf_map_get_next_key(struct bpf_map *map, void *key, void *next_key)
{
	(void)map, (void)key, (void)next_key;
	return -ENOTSUPP;
}

static int ringbuf_map_mmap_kern(struct bpf_map *map, struct vm_area_struct *vma)
{
	// Only the consumer position is user space's to write, and only alone.
	if ((vma->vm_flags & VM_WRITE) && (vma->page_offset != 0 || vma->end - vma->start != PAGE_SIZE))
		return -EPERM;
	// Page offset 0 of the file is the consumer position, 1 the producer position, and the data
	// follows after that. Adding RINGBUF_PGOFF keeps the ring's pages before the consumer position
	// out of reach.
	return remap_vmalloc_range(vma, bpf_ringbuf_of(map), vma->page_offset + RINGBUF_PGOFF);
}

static int ringbuf_map_mmap_user(struct bpf_map *map, struct vm_area_struct *vma)
{
	// The consumer position is the kernel's: a writable mapping may not include it.
	if ((vma->vm_flags & VM_WRITE) && vma->page_offset == 0)
		return -EPERM;
	// The offsets are those of the other map type, but here user space may write from page 1 on:
	// the producer position and the data.
	return remap_vmalloc_range(vma, bpf_ringbuf_of(map), vma->page_offset + RINGBUF_PGOFF);
}

static unsigned long ringbuf_avail_data_sz(struct bpf_ringbuf *rb)
{
	// The consumer position is read first. While both sides only move forward, the producer
	// position read after it cannot be behind it, so the unsigned difference does not wrap to a
	// huge number.
	unsigned long cons_pos = smp_load_acquire(&rb->consumer_pos);
	unsigned long prod_pos = smp_load_acquire(&rb->producer_pos);

	return prod_pos - cons_pos;
}

static u64 ringbuf_total_data_sz(const struct bpf_ringbuf *rb) { return rb->mask + 1; }

static __poll_t ringbuf_map_poll_kern(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts)
{
	struct bpf_ringbuf *rb = bpf_ringbuf_of(map);

	// Joining the wait queue comes before the test, so a record that arrives between the two still
	// wakes the poller.
	poll_wait(filp, &rb->waitq, pts);
	// A reservation moves the producer position at once, so a record that is still busy already
	// counts as data here.
	if (ringbuf_avail_data_sz(rb))
		return EPOLLIN | EPOLLRDNORM;
	return 0;
}

static __poll_t ringbuf_map_poll_user(struct bpf_map *map, struct file *filp, struct poll_table_struct *pts)
{
	struct bpf_ringbuf *rb = bpf_ringbuf_of(map);

	poll_wait(filp, &rb->waitq, pts);
	// The user producer may write as long as the unread bytes do not fill the whole ring.
	if (ringbuf_avail_data_sz(rb) < ringbuf_total_data_sz(rb))
		return EPOLLOUT | EPOLLWRNORM;
	return 0;
}

static u64 ringbuf_map_mem_usage(const struct bpf_map *map)
{
	const struct bpf_ringbuf *rb = container_of(map, struct bpf_ringbuf_map, map)->rb;
	// Pages are counted once and page pointers twice: with 4 KiB pages, a 16 KiB ring has 4 data
	// pages but 8 data entries in the page array.
	u64 nr_data_pages = (u64)map->max_entries >> PAGE_SHIFT;

	return sizeof(struct bpf_ringbuf_map) + (u64)rb->nr_pages * PAGE_SIZE +
	       (RINGBUF_NR_META_PAGES + 2 * nr_data_pages) * sizeof(struct page *);
}

const struct bpf_map_ops ringbuf_map_ops = {
	.map_alloc = ringbuf_map_alloc,
	.map_free = ringbuf_map_free,
	.map_get_next_key = ringbuf_map_get_next_key,
	.map_lookup_elem = ringbuf_map_lookup_elem,
	.map_update_elem = ringbuf_map_update_elem,
	.map_delete_elem = ringbuf_map_delete_elem,
	.map_mmap = ringbuf_map_mmap_kern,
	.map_poll = ringbuf_map_poll_kern,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = ringbuf_map_mem_usage,
};

const struct bpf_map_ops user_ringbuf_map_ops = {
	.map_alloc = ringbuf_map_alloc,
	.map_free = ringbuf_map_free,
	.map_get_next_key = ringbuf_map_get_next_key,
	.map_lookup_elem = ringbuf_map_lookup_elem,
	.map_update_elem = ringbuf_map_update_elem,
	.map_delete_elem = ringbuf_map_delete_elem,
	.map_mmap = ringbuf_map_mmap_user,
	.map_poll = ringbuf_map_poll_user,
	.map_meta_equal = bpf_map_meta_equal,
	.map_mem_usage = ringbuf_map_mem_usage,
};

// ---- Producers in the kernel ----

// The page distance from the object's start to the header's page.
static u32 bpf_ringbuf_rec_pg_off(struct bpf_ringbuf *rb, struct bpf_ringbuf_hdr *hdr)
{
	return (u32)(((unsigned long)hdr - (unsigned long)rb) >> PAGE_SHIFT);
}

// Finds the ring from a record alone, since a commit receives just the sample pointer. A header at
// ring + 0x5010 with 4 KiB pages has pg_off 5: masking gives ring + 0x5000, and taking off 5 pages
// gives the ring. This needs the ring to start on a page.
static struct bpf_ringbuf *bpf_ringbuf_restore_from_rec(struct bpf_ringbuf_hdr *hdr)
{
	unsigned long addr = (unsigned long)(void *)hdr;
	unsigned long off = (unsigned long)hdr->pg_off << PAGE_SHIFT;

	return (struct bpf_ringbuf *)((addr & PAGE_MASK) - off);
}

// Header plus sample, rounded up to 8. With an 8-byte header, 8 bytes take 16 and 9 bytes take 24.
// Reserving, scanning and draining must all use this sum, or they would disagree on where the next
// record starts.
static u32 ringbuf_rec_len(u32 sample_len) { return (sample_len + BPF_RINGBUF_HDR_SZ + 7) & ~7U; }

// Returns the sample's address or null, and never waits for room. A successful reservation must
// later be submitted or discarded, because a record left busy stops the pending position and in
// the end blocks all new reservations.
static void *__bpf_ringbuf_reserve(struct bpf_ringbuf *rb, u64 size)
{
	unsigned long cons_pos, prod_pos, new_prod_pos, pend_pos, flags;
	struct bpf_ringbuf_hdr *hdr;
	u32 len;

	if (unlikely(size > RINGBUF_MAX_RECORD_SZ))
		return nullptr;
	len = ringbuf_rec_len((u32)size);
	if (len > ringbuf_total_data_sz(rb))
		return nullptr;
	// Read before interrupts are masked: an older value can only make the ring look fuller than it
	// is.
	cons_pos = smp_load_acquire(&rb->consumer_pos);

	// One processor: masking interrupts is the whole producers' lock.
	local_irq_save(flags);
	pend_pos = rb->pending_pos;
	prod_pos = rb->producer_pos;
	new_prod_pos = prod_pos + len;
	// Steps over records that were committed or discarded since the last call and stops at the
	// oldest busy one. Commits may come in any order, so a finished record behind a busy one has
	// to wait.
	while (pend_pos != prod_pos) {
		hdr = (struct bpf_ringbuf_hdr *)(void *)(rb->data + (pend_pos & rb->mask));
		u32 hdr_len = READ_ONCE(hdr->len);
		if (hdr_len & BPF_RINGBUF_BUSY_BIT)
			break;
		pend_pos += ringbuf_rec_len(hdr_len & ~BPF_RINGBUF_DISCARD_BIT);
	}
	rb->pending_pos = pend_pos;

	// Neither the consumer nor the oldest uncommitted record may be overrun.
	if (new_prod_pos - cons_pos > rb->mask || new_prod_pos - pend_pos > rb->mask) {
		// In a 4096-byte ring the span may be at most 4095, so in steps of 8 at most 4088 bytes
		// are in use. A full ring thus never looks like an empty one.
		local_irq_restore(flags);
		return nullptr;
	}
	hdr = (struct bpf_ringbuf_hdr *)(void *)(rb->data + (prod_pos & rb->mask));
	hdr->len = (u32)size | BPF_RINGBUF_BUSY_BIT;
	hdr->pg_off = bpf_ringbuf_rec_pg_off(rb, hdr);
	// The release comes after the header is written, so a consumer that sees the new position also
	// sees the busy bit and does not read an unfinished sample.
	smp_store_release(&rb->producer_pos, new_prod_pos);
	local_irq_restore(flags);
	return (char *)hdr + BPF_RINGBUF_HDR_SZ;
}

// Takes over a sample from a reservation. After the exchange the consumer may move past the
// record, so the program must not touch it again.
static void bpf_ringbuf_commit(void *sample, u64 flags, bool discard)
{
	struct bpf_ringbuf_hdr *hdr = (struct bpf_ringbuf_hdr *)((char *)sample - BPF_RINGBUF_HDR_SZ);
	struct bpf_ringbuf *rb = bpf_ringbuf_restore_from_rec(hdr);
	// The reservation set the busy bit, so the exclusive-or clears it and leaves the length.
	u32 new_len = hdr->len ^ BPF_RINGBUF_BUSY_BIT;
	unsigned long rec_pos, cons_pos;

	if (discard)
		new_len |= BPF_RINGBUF_DISCARD_BIT;
	// One exchange publishes the record: the consumer reads the word with acquire.
	xchg(&hdr->len, new_len);

	// A wakeup is needed only if the consumer has caught up with this very record. If it is
	// further back, it still has earlier records to read and will arrive here by itself.
	// BPF_RB_FORCE_WAKEUP skips the test and wins over BPF_RB_NO_WAKEUP.
	rec_pos = (unsigned long)((char *)hdr - rb->data);
	cons_pos = smp_load_acquire(&rb->consumer_pos) & rb->mask;
	if (flags & BPF_RB_FORCE_WAKEUP)
		irq_work_queue(&rb->work);
	else if (cons_pos == rec_pos && !(flags & BPF_RB_NO_WAKEUP))
		irq_work_queue(&rb->work);
}

BPF_HELPER(bpf_ringbuf_reserve)
{
	struct bpf_ringbuf_map *rb_map = container_of((struct bpf_map *)(unsigned long)r1, struct bpf_ringbuf_map, map);

	(void)r4, (void)r5;
	// No flags are defined for a reservation; the wakeup flags belong to the submit or discard.
	if (unlikely(r3))
		return 0;
	return (u64)(unsigned long)__bpf_ringbuf_reserve(rb_map->rb, r2);
}

BPF_HELPER(bpf_ringbuf_submit)
{
	(void)r3, (void)r4, (void)r5;
	bpf_ringbuf_commit((void *)(unsigned long)r1, r2, false);
	return 0;
}

BPF_HELPER(bpf_ringbuf_discard)
{
	(void)r3, (void)r4, (void)r5;
	bpf_ringbuf_commit((void *)(unsigned long)r1, r2, true);
	return 0;
}

BPF_HELPER(bpf_ringbuf_output)
{
	struct bpf_ringbuf_map *rb_map = container_of((struct bpf_map *)(unsigned long)r1, struct bpf_ringbuf_map, map);
	const void *data = (const void *)(unsigned long)r2;
	u64 size = r3, flags = r4;
	void *rec;

	(void)r5;
	// The flags are checked before the reservation because nothing may fail after it: once space
	// is taken, the record has to be committed.
	if (unlikely(flags & ~(BPF_RB_NO_WAKEUP | BPF_RB_FORCE_WAKEUP)))
		return (u64)-EINVAL;
	rec = __bpf_ringbuf_reserve(rb_map->rb, size);
	if (!rec)
		return (u64)-EAGAIN;
	memcpy(rec, data, (size_t)size);
	bpf_ringbuf_commit(rec, flags, false);
	return 0;
}

BPF_HELPER(bpf_ringbuf_query)
{
	struct bpf_ringbuf *rb = container_of((struct bpf_map *)(unsigned long)r1, struct bpf_ringbuf_map, map)->rb;

	(void)r3, (void)r4, (void)r5;
	// The positions can move on at any moment, so the answer is a snapshot, good for estimates and
	// not for deciding that a reservation will succeed.
	switch (r2) {
	case BPF_RB_AVAIL_DATA:
		return ringbuf_avail_data_sz(rb);
	case BPF_RB_RING_SIZE:
		return ringbuf_total_data_sz(rb);
	case BPF_RB_CONS_POS:
		return smp_load_acquire(&rb->consumer_pos);
	case BPF_RB_PROD_POS:
		return smp_load_acquire(&rb->producer_pos);
	default:
		return 0;
	}
}

// Each failure leaves a null dynptr behind. The program can then still pass it to submit or
// discard, where a null one is ignored.
BPF_HELPER(bpf_ringbuf_reserve_dynptr)
{
	struct bpf_ringbuf_map *rb_map = container_of((struct bpf_map *)(unsigned long)r1, struct bpf_ringbuf_map, map);
	struct bpf_dynptr_kern *ptr = (struct bpf_dynptr_kern *)(unsigned long)r4;
	u32 size = (u32)r2;
	void *sample;

	(void)r5;
	if (unlikely(r3)) {
		bpf_dynptr_set_null(ptr);
		return (u64)-EINVAL;
	}
	if (size > DYNPTR_MAX_SIZE) {
		bpf_dynptr_set_null(ptr);
		return (u64)-E2BIG;
	}
	sample = __bpf_ringbuf_reserve(rb_map->rb, size);
	if (!sample) {
		bpf_dynptr_set_null(ptr);
		return (u64)-EINVAL;
	}
	bpf_dynptr_init(ptr, sample, BPF_DYNPTR_TYPE_RINGBUF, 0, size);
	return 0;
}

static void ringbuf_commit_dynptr(struct bpf_dynptr_kern *ptr, u64 flags, bool discard)
{
	if (!ptr->data)
		return;
	bpf_ringbuf_commit(ptr->data, flags, discard);
	// Nulling the dynptr ends the program's access to the record and turns a second submit or
	// discard into a no-op.
	bpf_dynptr_set_null(ptr);
}

BPF_HELPER(bpf_ringbuf_submit_dynptr)
{
	(void)r3, (void)r4, (void)r5;
	ringbuf_commit_dynptr((struct bpf_dynptr_kern *)(unsigned long)r1, r2, false);
	return 0;
}

BPF_HELPER(bpf_ringbuf_discard_dynptr)
{
	(void)r3, (void)r4, (void)r5;
	ringbuf_commit_dynptr((struct bpf_dynptr_kern *)(unsigned long)r1, r2, true);
	return 0;
}

// ---- The consumer of user-produced records ----

// The next sample: 0, -ENODATA (none or unfinished), -EAGAIN (a discarded one skipped) or an error.
static int __bpf_user_ringbuf_peek(struct bpf_ringbuf *rb, void **sample, u32 *size)
{
	unsigned long cons_pos, prod_pos;
	u32 hdr_len, sample_len, total_len, flags;

	// User space writes the producer position and the headers: trust neither.
	prod_pos = smp_load_acquire(&rb->producer_pos);
	if (prod_pos % 8)
		return -EINVAL;
	cons_pos = smp_load_acquire(&rb->consumer_pos);
	if (cons_pos >= prod_pos)
		return -ENODATA;
	u32 *hdr = (u32 *)(void *)(rb->data + (cons_pos & rb->mask));
	// The header is loaded once and only this copy is used, since user space can change the word
	// after the checks. The acquire makes the sample's bytes visible if the busy bit is seen
	// clear.
	hdr_len = smp_load_acquire(hdr);
	flags = hdr_len & (BPF_RINGBUF_BUSY_BIT | BPF_RINGBUF_DISCARD_BIT);
	sample_len = hdr_len & ~flags;
	total_len = ringbuf_rec_len(sample_len);
	// The length is checked before the flags are acted on, because a discarded record also moves
	// the consumer position by its length. Without this, that position could pass the producer's.
	if (total_len > prod_pos - cons_pos)
		return -EINVAL;
	if (total_len > ringbuf_total_data_sz(rb) || sample_len > DYNPTR_MAX_SIZE)
		return -E2BIG;
	// The discard bit is tested before the busy bit, so a record with both set is skipped and not
	// waited for.
	if (flags & BPF_RINGBUF_DISCARD_BIT) {
		smp_store_release(&rb->consumer_pos, cons_pos + total_len);
		return -EAGAIN;
	}
	if (flags & BPF_RINGBUF_BUSY_BIT)
		return -ENODATA;
	*sample = rb->data + ((cons_pos + BPF_RINGBUF_HDR_SZ) & rb->mask);
	*size = sample_len;
	// The consumer position has not moved yet: the caller advances it once the callback is done
	// with the sample.
	return 0;
}

// Feeds records to the callback until the ring is empty, a record is unfinished, an error occurs,
// the callback returns nonzero or the sample limit is reached. The record for which the callback
// returns nonzero is still consumed and counted.
BPF_HELPER(bpf_user_ringbuf_drain)
{
	struct bpf_ringbuf *rb = container_of((struct bpf_map *)(unsigned long)r1, struct bpf_ringbuf_map, map)->rb;
	bpf_callback_t callback = (bpf_callback_t)(unsigned long)r2;
	u64 flags = r4;
	long samples, discarded_samples = 0, ret = 0;
	int err = 0;

	(void)r5;
	if (unlikely(flags & ~(BPF_RB_NO_WAKEUP | BPF_RB_FORCE_WAKEUP)))
		return (u64)-EINVAL;
	// Admits one consumer at a time. A second caller gets -EBUSY instead of waiting, since it may
	// have interrupted the first on the same processor and would then wait forever.
	if (atomic_cmpxchg(&rb->busy, 0, 1) != 0)
		return (u64)-EBUSY;

	for (samples = 0; samples < BPF_MAX_USER_RINGBUF_SAMPLES && ret == 0; samples++) {
		struct bpf_dynptr_kern dynptr;
		void *sample;
		u32 size;

		err = __bpf_user_ringbuf_peek(rb, &sample, &size);
		// Discarded records count towards the limit, so a long run of them also ends, but they are
		// taken off the result.
		if (err == -EAGAIN) {
			err = 0;
			discarded_samples++;
			continue;
		}
		if (err) {
			if (err == -ENODATA)
				err = 0;
			break;
		}
		bpf_dynptr_init(&dynptr, sample, BPF_DYNPTR_TYPE_LOCAL, 0, size);
		bpf_dynptr_set_rdonly(&dynptr);
		ret = (long)callback((u64)(unsigned long)&dynptr, r3, 0, 0, 0);
		// Uses the length that was checked in the peek, not the header, which may have changed.
		// The store comes after the callback because it lets the producer overwrite the record.
		smp_store_release(&rb->consumer_pos, rb->consumer_pos + ringbuf_rec_len(size));
	}
	// The release makes the consumer position visible before the ring is free, so the next drain
	// does not start from an old position.
	smp_store_release(&rb->busy.counter, 0);

	if ((flags & BPF_RB_FORCE_WAKEUP) || (!(flags & BPF_RB_NO_WAKEUP) && samples > 0))
		irq_work_queue(&rb->work);
	// Three delivered and two discarded records give samples = 5 and a result of 3. An error from
	// the peek replaces the count even when records were consumed before it.
	return err ? (u64)(s64)err : (u64)(s64)(samples - discarded_samples);
}
