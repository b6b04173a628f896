/*
 * The FIFO engine. Indices are never reduced: in - out is the fill level
 * even after they wrap at 2^32, and a slot is index AND mask. Each side
 * reads the other's index once, copies, and only then publishes its own,
 * so a concurrent consumer never sees slots that are not yet written and a
 * producer never overwrites slots not yet read.
 */
#include <zelvo/kfifo.h>
#include <zelvo/kernel.h>
#include <zelvo/scatterlist.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/minmax.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/barrier.h>

// Zero is excluded first, because 0 & (0 - 1) is 0 and would otherwise pass as a power of two.
static inline bool is_pow2(u64 n) { return n && !(n & (n - 1)); }

// Works in 64 bits so that a size above 2^31 can round up to 2^32 without the shift wrapping to
// zero and looping forever. __kfifo_alloc then refuses that result.
static u64 round_up_pow2(u64 n)
{
	u64 p = 1;

	while (p < n)
		p <<= 1;
	return p;
}

// Comparing with n / 2 instead of n stops before the shift could pass n or overflow. For n = 6 the
// limit is 3, so p goes 1, 2, 4 and 4 is returned.
static unsigned int round_down_pow2(unsigned int n)
{
	unsigned int p = 1;

	while (p <= n / 2)
		p <<= 1;
	return p;
}

int __kfifo_alloc(struct kfifo *fifo, unsigned int size, size_t esize, gfp_t gfp_mask)
{
	// The fields are reset before any check, so a failed allocation leaves an empty FIFO with null
	// data, which __kfifo_free accepts.
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = nullptr;
	fifo->mask = 0;

	if (size < 2)
		return -EINVAL;

	u64 slots = round_up_pow2(size);
	u64 bytes = slots * (u64)esize;
	// The byte limit also keeps the 32-bit byte arithmetic in ring_span from wrapping. For
	// instance, 2^31 slots of 4 bytes come to 2^33 and are refused here.
	if (slots > 0xffffffffULL || bytes > 0xffffffffULL)
		return -ENOMEM;

	fifo->data = __kmalloc((size_t)bytes, gfp_mask);
	if (!fifo->data)
		return -ENOMEM;
	fifo->mask = (unsigned int)slots - 1;
	return 0;
}

// Hands data to kfree no matter which function set it, so a FIFO set up by __kfifo_init may come
// here only if its buffer came from the slab allocator.
void __kfifo_free(struct kfifo *fifo)
{
	kfree(fifo->data);
	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = 0;
	fifo->data = nullptr;
	fifo->mask = 0;
}

// Takes size in bytes and rounds the element count down, since the caller's buffer cannot grow.
// 100 bytes of 12-byte elements give 8 slots and mask 7, and the last 4 bytes stay unused. Fewer
// than two elements is an error.
int __kfifo_init(struct kfifo *fifo, void *buffer, unsigned int size, size_t esize)
{
	if (esize != 1)
		size /= esize;
	if (size && !is_pow2(size))
		size = round_down_pow2(size);

	fifo->in = 0;
	fifo->out = 0;
	fifo->esize = esize;
	fifo->data = buffer;
	if (size < 2) {
		fifo->mask = 0;
		return -EINVAL;
	}
	fifo->mask = size - 1;
	return 0;
}

/*
 * Byte position and ring size of element index off, and len converted to
 * bytes, for the two-piece copies.
 */
struct ring_span {
	unsigned int off;
	unsigned int size;
	unsigned int len;
	// Bytes that fit before the end of the buffer; the remaining len - first bytes continue at its
	// start.
	unsigned int first;
};

// With mask 7, 4-byte elements, off 14 and len 5, the slot is 6, so off becomes 24, size 32 and
// len 20. Then first is 8 and the other 12 bytes go to the buffer start. len must not exceed the
// ring, or the second piece would run past the end.
static struct ring_span ring_span(const struct kfifo *fifo, unsigned int len, unsigned int off)
{
	struct ring_span s;
	unsigned int esize = fifo->esize;

	s.off = off & fifo->mask;
	s.size = fifo->mask + 1;
	s.len = len;
	if (esize != 1) {
		s.off *= esize;
		s.size *= esize;
		s.len *= esize;
	}
	s.first = min(s.len, s.size - s.off);
	return s;
}

static void kfifo_copy_in_at(struct kfifo *fifo, const void *src, unsigned int len, unsigned int off)
{
	struct ring_span s = ring_span(fifo, len, off);
	u8 *data = (u8 *)fifo->data;

	memcpy(data + s.off, src, s.first);
	// Without a wrap this length is zero and the call does nothing.
	memcpy(data, (const u8 *)src + s.first, s.len - s.first);
	/* The data must be visible before the index that publishes it. */
	smp_wmb();
}

static void kfifo_copy_out_at(struct kfifo *fifo, void *dst, unsigned int len, unsigned int off)
{
	struct ring_span s = ring_span(fifo, len, off);
	const u8 *data = (const u8 *)fifo->data;

	memcpy(dst, data + s.off, s.first);
	memcpy((u8 *)dst + s.first, data, s.len - s.first);
	/* Reading the slots must be complete before the index frees them. */
	smp_wmb();
}

// Stores as many elements as fit and returns that number, so a full FIFO yields 0 and a short
// count is not an error.
unsigned int __kfifo_in(struct kfifo *fifo, const void *buf, unsigned int len)
{
	unsigned int room = kfifo_unused(fifo);

	if (len > room)
		len = room;
	kfifo_copy_in_at(fifo, buf, len, fifo->in);
	fifo->in += len;
	return len;
}

unsigned int __kfifo_out_peek(struct kfifo *fifo, void *buf, unsigned int len)
{
	// Unsigned subtraction stays right across the wrap: in = 3 and out = 0xfffffffe give 5.
	unsigned int fill = fifo->in - fifo->out;

	if (len > fill)
		len = fill;
	kfifo_copy_out_at(fifo, buf, len, fifo->out);
	return len;
}

// Peeking does the clamping and copying; moving out afterwards is what releases the slots to the
// producer.
unsigned int __kfifo_out(struct kfifo *fifo, void *buf, unsigned int len)
{
	len = __kfifo_out_peek(fifo, buf, len);
	fifo->out += len;
	return len;
}

/*
 * The user copies return the elements NOT copied. A fault in the first
 * piece also loses the whole second piece.
 */
static unsigned int kfifo_copy_from_user_at(struct kfifo *fifo, const void __user *from, unsigned int len,
					    unsigned int off, unsigned int *copied)
{
	struct ring_span s = ring_span(fifo, len, off);
	unsigned int esize = fifo->esize;
	u8 *data = (u8 *)fifo->data;
	unsigned long left;
	unsigned int lost;

	__check_object_size(data + s.off, s.first, false);
	left = _copy_from_user(data + s.off, from, s.first);
	if (left) {
		// Rounding up counts a partly copied element as lost. With 4-byte elements, s.len 20 and
		// s.first 8, a fault leaving 3 bytes gives (3 + 12) / 4 rounded up, or 4 lost, and *copied
		// becomes 4 bytes. The return value counts elements, *copied counts bytes.
		lost = DIV_ROUND_UP(left + s.len - s.first, esize);
	} else {
		__check_object_size(data, s.len - s.first, false);
		left = _copy_from_user(data, (const u8 __user *)from + s.first, s.len - s.first);
		lost = DIV_ROUND_UP(left, esize);
	}
	smp_wmb();
	*copied = s.len - lost * esize;
	return lost;
}

static unsigned int kfifo_copy_to_user_at(struct kfifo *fifo, void __user *to, unsigned int len, unsigned int off,
					  unsigned int *copied)
{
	struct ring_span s = ring_span(fifo, len, off);
	unsigned int esize = fifo->esize;
	const u8 *data = (const u8 *)fifo->data;
	unsigned long left;
	unsigned int lost;

	__check_object_size(data + s.off, s.first, true);
	left = _copy_to_user(to, data + s.off, s.first);
	if (left) {
		lost = DIV_ROUND_UP(left + s.len - s.first, esize);
	} else {
		__check_object_size(data, s.len - s.first, true);
		left = _copy_to_user((u8 __user *)to + s.first, data, s.len - s.first);
		lost = DIV_ROUND_UP(left, esize);
	}
	smp_wmb();
	*copied = s.len - lost * esize;
	return lost;
}

int __kfifo_from_user(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied)
{
	unsigned int esize = fifo->esize;
	unsigned int room = kfifo_unused(fifo);
	unsigned int n = esize != 1 ? len / esize : (len > 0xffffffffUL ? 0xffffffffU : (unsigned int)len);
	unsigned int lost;

	if (n > room)
		n = room;
	lost = kfifo_copy_from_user_at(fifo, from, n, fifo->in, copied);
	// Elements that arrived whole before a fault are still published, so -EFAULT can come with a
	// nonzero *copied.
	fifo->in += n - lost;
	return lost ? -EFAULT : 0;
}

int __kfifo_to_user(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied)
{
	unsigned int esize = fifo->esize;
	unsigned int fill = fifo->in - fifo->out;
	unsigned int n = esize != 1 ? len / esize : (unsigned int)len;
	unsigned int lost;

	if (n > fill)
		n = fill;
	lost = kfifo_copy_to_user_at(fifo, to, n, fifo->out, copied);
	// Only delivered elements are consumed; those lost to a fault stay queued for a later read.
	fifo->out += n - lost;
	return lost ? -EFAULT : 0;
}

/*
 * Describes a linear range in scatterlist entries: one entry per run of
 * physically consecutive pages. Returns the entries written.
 */
static unsigned int kfifo_fill_sgl_range(struct scatterlist *sgl, int nents, void *buf, unsigned int len)
{
	if (nents <= 0 || !len)
		return 0;

	unsigned long addr = (unsigned long)buf;
	struct page *first = virt_to_page(buf);
	unsigned int off = addr & ~PAGE_MASK;
	// The first piece ends at a page boundary, so every later address in the loop is page aligned.
	unsigned int run = min_t(unsigned int, len, PAGE_SIZE - off);
	unsigned int used = 0;

	addr += run;
	len -= run;
	while (len) {
		struct page *next = virt_to_page((void *)addr);
		unsigned int piece = min_t(unsigned int, len, PAGE_SIZE);

		// The run continues only if the next page starts exactly where it ends physically. Pages
		// adjacent in virtual memory need not be, and then the run is closed and a new one begins.
		if (page_to_phys(next) != page_to_phys(first) + off + run) {
			sg_set_page(sgl, first, run, off);
			sgl = sg_next(sgl);
			// When the entries run out the rest of the range is left undescribed, so the list can
			// cover fewer bytes than requested.
			if (++used == (unsigned int)nents || !sgl)
				return used;
			first = next;
			off = 0;
			run = 0;
		}
		run += piece;
		addr += piece;
		len -= piece;
	}
	sg_set_page(sgl, first, run, off);
	return used + 1;
}

static unsigned int kfifo_fill_sgl(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				   unsigned int off)
{
	struct ring_span s = ring_span(fifo, len, off);
	u8 *data = (u8 *)fifo->data;
	unsigned int n;

	n = kfifo_fill_sgl_range(sgl, nents, data + s.off, s.first);
	// If the first piece used up all entries, nents is zero here and the wrapped piece adds
	// nothing.
	n += kfifo_fill_sgl_range(sgl + n, nents - (int)n, data, s.len - s.first);
	return n;
}

// Only describes the free slots. Since in does not move, the reader cannot see them until it is
// advanced after the transfer.
unsigned int __kfifo_dma_in_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
	unsigned int room = kfifo_unused(fifo);

	if (len > room)
		len = room;
	return kfifo_fill_sgl(fifo, sgl, nents, len, fifo->in);
}

unsigned int __kfifo_dma_out_prepare(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len)
{
	unsigned int fill = fifo->in - fifo->out;

	if (len > fill)
		len = fill;
	return kfifo_fill_sgl(fifo, sgl, nents, len, fifo->out);
}

/* Record FIFOs. The header is little-endian and may wrap around the ring. */

unsigned int __kfifo_max_r(unsigned int len, size_t recsize)
{
	// A one-byte header allows 255 and a two-byte header 65535, so a length of 300 with recsize 1
	// becomes 255.
	unsigned int max = (1U << (recsize << 3)) - 1;

	return len > max ? max : len;
}

// Does not check for an empty FIFO, so callers must know a record is present. Each header byte is
// masked separately: with mask 7 and out 15, the low byte is in slot 7 and the high byte in slot
// 0. Bytes 0x2c and 0x01 give 300.
static unsigned int kfifo_peek_n(const struct kfifo *fifo, size_t recsize)
{
	const u8 *data = (const u8 *)fifo->data;
	unsigned int mask = fifo->mask;
	unsigned int n = data[fifo->out & mask];

	if (recsize > 1)
		n |= (unsigned int)data[(fifo->out + 1) & mask] << 8;
	return n;
}

static void kfifo_poke_n(struct kfifo *fifo, unsigned int n, size_t recsize)
{
	u8 *data = (u8 *)fifo->data;
	unsigned int mask = fifo->mask;

	data[fifo->in & mask] = (u8)n;
	if (recsize > 1)
		data[(fifo->in + 1) & mask] = (u8)(n >> 8);
}

unsigned int __kfifo_len_r(struct kfifo *fifo, size_t recsize) { return kfifo_peek_n(fifo, recsize); }

/*
 * A record longer than its header can state is cut to the largest
 * length: storing the truncated header but advancing by the full length
 * would misframe every later record.
 */
unsigned int __kfifo_in_r(struct kfifo *fifo, const void *buf, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	// Records are stored whole or not at all. A zero-length record also returns 0, yet it still
	// takes up its header.
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	// The header goes in before the payload copy, so the write barrier at the end of that copy
	// covers both.
	kfifo_poke_n(fifo, len, recsize);
	kfifo_copy_in_at(fifo, buf, len, fifo->in + recsize);
	fifo->in += len + recsize;
	return len;
}

static unsigned int kfifo_out_copy_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize,
				     unsigned int *n)
{
	*n = kfifo_peek_n(fifo, recsize);
	if (len > *n)
		len = *n;
	kfifo_copy_out_at(fifo, buf, len, fifo->out + recsize);
	return len;
}

// Returns 0 for an empty FIFO and also for a zero-length record, so the result alone does not tell
// them apart.
unsigned int __kfifo_out_peek_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	return kfifo_out_copy_r(fifo, buf, len, recsize, &n);
}

unsigned int __kfifo_out_r(struct kfifo *fifo, void *buf, unsigned int len, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out)
		return 0;
	len = kfifo_out_copy_r(fifo, buf, len, recsize, &n);
	// Advances by the stored length n, not by the bytes copied. A 100-byte record read into 40
	// bytes with recsize 2 moves out by 102, and the other 60 bytes are discarded.
	fifo->out += n + recsize;
	return len;
}

void __kfifo_skip_r(struct kfifo *fifo, size_t recsize)
{
	unsigned int n = kfifo_peek_n(fifo, recsize);

	fifo->out += n + recsize;
}

int __kfifo_from_user_r(struct kfifo *fifo, const void __user *from, unsigned long len, unsigned int *copied,
			size_t recsize)
{
	unsigned int n = __kfifo_max_r(len > 0xffffffffUL ? 0xffffffffU : (unsigned int)len, recsize);

	// Lack of room is reported as success with *copied zero, so callers must look at *copied as
	// well as the return value.
	if (n + recsize > kfifo_unused(fifo)) {
		*copied = 0;
		return 0;
	}
	kfifo_poke_n(fifo, n, recsize);
	if (kfifo_copy_from_user_at(fifo, from, n, fifo->in + recsize, copied)) {
		/* The record is dropped: in is not advanced. */
		*copied = 0;
		return -EFAULT;
	}
	fifo->in += n + recsize;
	return 0;
}

int __kfifo_to_user_r(struct kfifo *fifo, void __user *to, unsigned long len, unsigned int *copied, size_t recsize)
{
	unsigned int n;

	if (fifo->in == fifo->out) {
		*copied = 0;
		return 0;
	}
	n = kfifo_peek_n(fifo, recsize);
	if (len > n)
		len = n;
	if (kfifo_copy_to_user_at(fifo, to, (unsigned int)len, fifo->out + recsize, copied)) {
		*copied = 0;
		// out has not moved, so the record stays at the head and can be read again.
		return -EFAULT;
	}
	/* The whole record is consumed, even when the caller took less. */
	fifo->out += n + recsize;
	return 0;
}

unsigned int __kfifo_dma_in_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				      size_t recsize)
{
	BUG_ON(!nents);

	len = __kfifo_max_r(len, recsize);
	// The header is counted here but written only by __kfifo_dma_in_finish_r, once the final
	// length is known. A zero return means no room or a zero length.
	if (len + recsize > kfifo_unused(fifo))
		return 0;
	return kfifo_fill_sgl(fifo, sgl, nents, len, fifo->in + recsize);
}

// Does not check room again, so len must not exceed what was prepared. It is capped as in the
// prepare step, so the header and the advance of in agree.
void __kfifo_dma_in_finish_r(struct kfifo *fifo, unsigned int len, size_t recsize)
{
	len = __kfifo_max_r(len, recsize);
	kfifo_poke_n(fifo, len, recsize);
	fifo->in += len + recsize;
}

unsigned int __kfifo_dma_out_prepare_r(struct kfifo *fifo, struct scatterlist *sgl, int nents, unsigned int len,
				       size_t recsize)
{
	BUG_ON(!nents);

	len = __kfifo_max_r(len, recsize);
	// Compares len with the total fill and does not read the record header; __kfifo_len_r gives
	// the length stored there.
	if (len + recsize > fifo->in - fifo->out)
		return 0;
	return kfifo_fill_sgl(fifo, sgl, nents, len, fifo->out + recsize);
}

// Consumes the record by its stored header length, however many bytes were mapped for the
// transfer.
void __kfifo_dma_out_finish_r(struct kfifo *fifo, size_t recsize) { __kfifo_skip_r(fifo, recsize); }
