/*
 * Checks the I/O vector iterator against plain byte-by-byte models. Backing lays out 9000 logical
 * bytes for one iterator kind and records where each lives, so tests can compare memory by logical
 * position whatever the layout. run_op drives twelve copy operations through one signature, and
 * position turns an iterator's fields back into a logical offset. A typical case fills memory,
 * gets a fresh iterator from init, advances it, runs an operation, then compares both sides and
 * the cursor. The iterator points into the Backing, which therefore has to outlive it.
 */
#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <set>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "iov_env.h"
#include "support/kmm.h"
#include "support/kwarn.h"
#include <zelvo/uio.h>
#include <zelvo/uaccess.h>
#include <zelvo/pagefault.h>
#include <zelvo/gup.h>
#include <zelvo/scatterlist.h>
#include <zelvo/xarray.h>
#include <zelvo/radix-tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/vmalloc.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <arch/checksum.h>
#include <crypto/ghash.h>
#include <crypto/hash.h>

namespace {

constexpr size_t PG = 4096;
// More than two pages, so that a single buffer also crosses page ends.
constexpr size_t N = 9000;
// Segment lengths of the vector kinds: empty segments, a one-byte one,
// segments that cross pages.
const size_t SEG[] = { 300, 0, 4000, 1, 0, 2500, 2199 };
constexpr unsigned NSEG = sizeof(SEG) / sizeof(SEG[0]);
// init passes N as the byte count along with the NSEG segments, so the lengths have to add up to
// it.
static_assert(300 + 4000 + 1 + 2500 + 2199 == N);

u8 *user(unsigned long off) { return (u8 *)(HOST_USER_START + off); }

// Indexed by the ITER_ value, so the names must stand in the order of those constants.
const char *kind_name(unsigned kind)
{
	static const char *names[] = { "iovec", "kvec", "bvec", "xarray", "discard", "ubuf" };
	return names[kind];
}

// The memory behind an iterator of each kind: where every logical byte of
// the range lives, and the logical positions where a segment or a page
// ends.
struct Backing {
	unsigned kind;
	// where[i] is the address of logical byte i; it stays empty for a discard iterator, which has
	// no memory.
	std::vector<u8 *> where;
	// Also holds 0 and N. The segment starts are entered for kinds without segments too, where
	// they are just more offsets to try.
	std::set<size_t> bounds;
	std::vector<struct iovec> iov;
	std::vector<struct kvec> kv;
	std::vector<struct bio_vec> bv;
	struct xarray xa;
	// Byte position in the xarray's index space; position / 4096 is the index.
	loff_t xa_start = 0;
	// Order-4 block of 16 pages that the kvec and bvec segments lie in; NULL for the other kinds.
	struct page *block = nullptr;
	// Head page and order of each allocation, because freeing needs the same order.
	std::vector<std::pair<struct page *, unsigned>> folios;
	// Logical start of each segment: 0, 300, 300, 4300, 4301, 4301, 6801. An empty segment shares
	// its start with the next one.
	std::vector<size_t> seg_start;

	explicit Backing(unsigned k) : kind(k)
	{
		xa_init(&xa);
		size_t at = 0;
		for (unsigned s = 0; s < NSEG; s++) {
			seg_start.push_back(at);
			at += SEG[s];
		}
		switch (kind) {
		case ITER_UBUF: {
			// Starts 1000 bytes before a page end, so the range splits into 1000 + 4096 + 3904
			// bytes on three pages.
			u8 *base = user(60 * PG - 1000);
			for (size_t b = 0; b < N; b++)
				where.push_back(base + b);
			break;
		}
		case ITER_IOVEC:
			for (unsigned s = 0; s < NSEG; s++) {
				// Segment s starts 150 - 7s bytes before a page boundary, and the segments lie
				// about three pages apart, so they never touch and the long ones cross a page end.
				// Segment 0 has 150 bytes on each side of its boundary.
				u8 *base = user(PG * (2 + 3 * s) - 150 + 7 * s);
				iov.push_back({ base, SEG[s] });
				for (size_t b = 0; b < SEG[s]; b++)
					where.push_back(base + b);
			}
			break;
		case ITER_KVEC:
			block = alloc_pages(GFP_KERNEL | __GFP_COMP, 4);
			for (unsigned s = 0; s < NSEG; s++) {
				// The same distances to page boundaries as the iovec layout, but two pages apart:
				// the last segment starts just before page 13 and ends inside it, within the
				// block.
				u8 *base = (u8 *)page_address(block) + PG * (1 + 2 * s) - 150 + 7 * s;
				kv.push_back({ base, SEG[s] });
				for (size_t b = 0; b < SEG[s]; b++)
					where.push_back(base + b);
			}
			break;
		case ITER_BVEC:
			block = alloc_pages(GFP_KERNEL | __GFP_COMP, 4);
			for (unsigned s = 0; s < NSEG; s++) {
				// Odd fragments have an offset beyond their first page (s = 3 gives 4396), so the
				// iterator has to step to the right page itself. The non-empty even ones start
				// shortly before a page end and run over it: s = 2 has 126 bytes, then 3874.
				unsigned off = s % 2 ? PG + 100 * s : PG - 100 - 13 * s;
				struct page *p = block + 2 * s;
				bv.push_back({ p, (unsigned)SEG[s], off });
				for (size_t b = 0; b < SEG[s]; b++)
					where.push_back((u8 *)page_address(p) + off + b);
			}
			break;
		case ITER_XARRAY: {
			// Index 11: a page; 12-15: one order-2 folio; 16: a page.
			store(11, 0);
			store(12, 2);
			store(16, 0);
			// From 123 bytes into index 11 the range has 3973 bytes on that page and the other
			// 5027 in indices 12 and 13, inside the order-2 folio.
			xa_start = 11 * PG + 123;
			for (size_t b = 0; b < N; b++) {
				loff_t pos = xa_start + b;
				struct folio *f = (struct folio *)xa_load(&xa, pos / PG);
				// First index of the folio, by rounding down to its size in pages: index 13 in a
				// four-page folio gives 12. This holds only for folios stored at an index that is
				// a multiple of their size.
				unsigned long first = pos / PG & ~((folio_size(f) / PG) - 1);
				where.push_back((u8 *)folio_address(f) + (pos - first * PG));
			}
			break;
		}
		case ITER_DISCARD:
			break;
		}
		for (unsigned s = 0; s < NSEG; s++)
			bounds.insert(seg_start[s]);
		// Adds each byte that does not follow its predecessor in memory and each one that starts a
		// page.
		for (size_t b = 1; b < where.size(); b++)
			if (where[b] != where[b - 1] + 1 || ((unsigned long)where[b] & (PG - 1)) == 0)
				bounds.insert(b);
		bounds.insert(N);
	}

	// A folio at each index it covers: the XArray has no multi-index entries.
	void store(unsigned long index, unsigned order)
	{
		struct page *p = alloc_pages(GFP_KERNEL | __GFP_COMP, order);
		ASSERT_NE(p, nullptr);
		folios.push_back({ p, order });
		for (unsigned long i = index; i < index + (1UL << order); i++)
			ASSERT_EQ(xa_err(xa_store(&xa, i, p, GFP_KERNEL)), 0);
	}

	~Backing()
	{
		// The array holds plain pointers and does not free what they point to, so the pages are
		// freed here with the order they were allocated with.
		xa_destroy(&xa);
		for (auto &f : folios)
			__free_pages(f.first, f.second);
		if (block)
			__free_pages(block, 4);
	}

	// Puts the iterator at logical position 0, so a test can call it again to start over. READ
	// makes the memory the destination of copies, WRITE the source.
	void init(struct iov_iter *it, unsigned dir)
	{
		switch (kind) {
		case ITER_UBUF:
			ASSERT_EQ(import_ubuf(dir, where[0], N, it), 0);
			break;
		case ITER_IOVEC:
			iov_iter_init(it, dir, iov.data(), NSEG, N);
			break;
		case ITER_KVEC:
			iov_iter_kvec(it, dir, kv.data(), NSEG, N);
			break;
		case ITER_BVEC:
			iov_iter_bvec(it, dir, bv.data(), NSEG, N);
			break;
		case ITER_XARRAY:
			iov_iter_xarray(it, dir, &xa, xa_start, N);
			break;
		case ITER_DISCARD:
			iov_iter_discard(it, dir, N);
			break;
		}
	}

	bool has_memory() const { return kind != ITER_DISCARD; }
	void fill(std::mt19937 &rng)
	{
		for (u8 *p : where)
			*p = (u8)rng();
	}
	std::vector<u8> snapshot() const
	{
		std::vector<u8> v;
		for (u8 *p : where)
			v.push_back(*p);
		return v;
	}
};

// The folded Internet checksum of data placed at stream offset off, from
// first principles; 0 and 0xffff are the same value.
u16 ref_csum(const u8 *d, size_t n, size_t off)
{
	// Each byte goes into the half of a 16-bit word that the parity of its stream offset selects;
	// writing it through memory makes this hold in either byte order.
	u64 acc = 0;
	for (size_t k = 0; k < n; k++) {
		u16 w = 0;
		memcpy((u8 *)&w + ((off + k) & 1), &d[k], 1);
		acc += w;
	}
	// Adds the carries back in until 16 bits are left: 0x1fffe becomes 0xffff, which is then
	// returned as 0.
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return acc == 0xffff ? 0 : (u16)acc;
}

// Reduces a 32-bit partial sum in the same way as ref_csum, so that the two can be compared
// directly.
u16 fold(__wsum s)
{
	u64 acc = s;
	while (acc >> 16)
		acc = (acc & 0xffff) + (acc >> 16);
	return acc == 0xffff ? 0 : (u16)acc;
}

// The copy operations, each over a kernel buffer that is also a page.
enum op_id {
	// The order matters: the values up to OP_ZERO_DEST write to the iterator, which op_is_dest
	// tests with one comparison, and op_name is indexed by the value.
	OP_TO,
	OP_PAGE_TO,
	OP_PAGE_TO_NOFAULT,
	OP_CSUM_TO,
	OP_ZERO_DEST,
	OP_FROM,
	OP_FROM_NOCACHE,
	OP_FROM_FLUSHCACHE,
	OP_PAGE_FROM,
	OP_PAGE_FROM_ATOMIC,
	OP_CSUM_FROM,
	OP_ZERO_SOURCE,
	OP_COUNT
};
const char *op_name[OP_COUNT] = { "_copy_to_iter",	    "copy_page_to_iter",	  "copy_page_to_iter_nofault",
				  "csum_and_copy_to_iter",  "iov_iter_zero (dest)",	  "_copy_from_iter",
				  "_copy_from_iter_nocache", "_copy_from_iter_flushcache", "copy_page_from_iter",
				  "copy_page_from_iter_atomic", "csum_and_copy_from_iter", "iov_iter_zero (source)" };
bool op_is_dest(int op) { return op <= OP_ZERO_DEST; }
bool op_zeroes(int op) { return op == OP_ZERO_DEST || op == OP_ZERO_SOURCE; }

// Four contiguous pages, used both as an address and as a page with an offset. The start at 1234
// makes long copies cross kernel page ends, and 1234 + 9000 + 16 guard bytes = 10250 still fits in
// 16384.
struct KBuf {
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	static constexpr size_t off = 1234;
	u8 *p() const { return (u8 *)page_address(page) + off; }
	~KBuf() { __free_pages(page, 2); }
};

// Runs op; *sum gets the checksum forms' folded result.
size_t run_op(int op, struct iov_iter *it, KBuf &k, size_t len, size_t csum_off, u16 *sum)
{
	// sum is written by the two checksum operations only; the others leave it as the caller had
	// it.
	switch (op) {
	case OP_TO:
		return _copy_to_iter(k.p(), len, it);
	case OP_PAGE_TO:
		return copy_page_to_iter(k.page, k.off, len, it);
	case OP_PAGE_TO_NOFAULT:
		return copy_page_to_iter_nofault(k.page, k.off, len, it);
	case OP_CSUM_TO: {
		// A byte's place in the checksum depends on whether its stream offset is odd, so the
		// progress starts at csum_off. It has to move on by exactly the bytes copied.
		struct csum_progress cs = { 0, csum_off };
		size_t r = csum_and_copy_to_iter(k.p(), len, &cs, it);
		*sum = fold(cs.csum);
		EXPECT_EQ(cs.off, csum_off + r);
		return r;
	}
	// Zeroing writes the iterator's memory in either direction; the two values differ only in the
	// direction the caller sets up.
	case OP_ZERO_DEST:
	case OP_ZERO_SOURCE:
		return iov_iter_zero(len, it);
	case OP_FROM:
		return _copy_from_iter(k.p(), len, it);
	case OP_FROM_NOCACHE:
		return _copy_from_iter_nocache(k.p(), len, it);
	case OP_FROM_FLUSHCACHE:
		return _copy_from_iter_flushcache(k.p(), len, it);
	case OP_PAGE_FROM:
		return copy_page_from_iter(k.page, k.off, len, it);
	case OP_PAGE_FROM_ATOMIC:
		return copy_page_from_iter_atomic(k.page, k.off, len, it);
	case OP_CSUM_FROM: {
		__wsum s = 0;
		size_t r = csum_and_copy_from_iter(k.p(), len, &s, it);
		*sum = fold(s);
		return r;
	}
	}
	return 0;
}

// The logical position of an iterator of the vector kinds, from its fields.
size_t seg_index(const Backing &b, const struct iov_iter *it);

// Past the last segment is the end of the range.
size_t position(const Backing &b, const struct iov_iter *it)
{
	// These kinds have one range without segments, so iov_offset alone is the logical position.
	if (b.kind != ITER_IOVEC && b.kind != ITER_KVEC && b.kind != ITER_BVEC)
		return it->iov_offset;
	// Once the last segment is used up the index is NSEG, which has no entry in seg_start.
	size_t idx = seg_index(b, it);
	return (idx < NSEG ? b.seg_start[idx] : N) + it->iov_offset;
}

// The iterator moves its segment pointer along the caller's array, so the distance from the
// array's start is the index. Kinds without segments give 0.
size_t seg_index(const Backing &b, const struct iov_iter *it)
{
	switch (b.kind) {
	case ITER_IOVEC:
		return it->__iov - b.iov.data();
	case ITER_KVEC:
		return it->kvec - b.kv.data();
	case ITER_BVEC:
		return it->bvec - b.bv.data();
	}
	return 0;
}

bool has_segments(unsigned kind) { return kind == ITER_IOVEC || kind == ITER_KVEC || kind == ITER_BVEC; }

class iov_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_boot();
		// The xarray needs the node cache; the test guards against setting it up twice when an
		// earlier suite has done so.
		if (!radix_tree_node_cachep)
			radix_tree_init();
	}
	void SetUp() override { host_user_reset(); }
	void TearDown() override
	{
		host_user_reset();
		rcu_test_end_grace_period();
		// Each section that turns page faults off has to turn them on again, on the short-copy
		// paths too.
		EXPECT_EQ(pagefault_disable_count, 0);
	}
};

// User buffers over real page tables: each test maps the areas it needs
// (holes and read-only pages are where no area or a read-only one is).
class iov_user_test : public ktest_user_mm {
protected:
	static void SetUpTestSuite()
	{
		ktest_user_mm::SetUpTestSuite();
		if (!radix_tree_node_cachep)
			radix_tree_init();
	}
	struct vm_area_struct *map(unsigned long off, unsigned long len, unsigned long prot = PROT_READ | PROT_WRITE)
	{
		return ktest_user_mm::map(off, len, prot);
	}
};

} // namespace

// Every kind, every copy operation, from and to offsets and lengths at and
// next to every segment and page boundary: the bytes moved equal a plain
// copy, nothing else is touched, and the iterator is left right after them.
TEST_F(iov_test, copies_equal_a_reference_copy_across_boundaries)
{
	KBuf k;
	unsigned long combos = 0;
	for (unsigned kind : { ITER_IOVEC, ITER_KVEC, ITER_BVEC, ITER_XARRAY, ITER_DISCARD, ITER_UBUF }) {
		Backing b(kind);
		std::set<size_t> offsets;
		// Each boundary and its two neighbours, cut to 0 to N; the signed cast keeps 0 - 1 from
		// wrapping to a huge offset.
		for (size_t x : b.bounds)
			for (long d : { -1L, 0L, 1L })
				if ((long)x + d >= 0 && x + d <= N)
					offsets.insert(x + d);
		for (int op = 0; op < OP_COUNT; op++) {
			// A discard iterator can only be a destination.
			if (kind == ITER_DISCARD && !op_is_dest(op))
				continue;
			for (size_t skip : offsets) {
				// Lengths that end at and next to the next few boundaries, and some fixed ones.
				std::set<size_t> ls = { 0, 1, 2, PG + 1, N };
				int taken = 0;
				// Three boundaries past skip are enough for copies that stop before, at and after
				// a segment change, and they keep the number of cases down.
				for (auto x = b.bounds.upper_bound(skip); x != b.bounds.end() && taken < 3; ++x, ++taken)
					for (long d : { -1L, 0L, 1L })
						if ((long)*x + d > (long)skip)
							ls.insert(*x + d - skip);
				for (size_t len : ls) {
					// Checksumming into a discard iterator sums all it is given.
					bool csum_discard = kind == ITER_DISCARD && op == OP_CSUM_TO;
					// A copy is cut to what is left: from skip 8999 a length of 4097 moves one
					// byte.
					size_t want = csum_discard ? len : std::min(len, N - skip);
					// The window of memory that is checked reaches 8 bytes beyond the copy on each
					// side, where the range allows, to catch stray writes.
					size_t lo = skip >= 8 ? skip - 8 : 0, hi = std::min(N, skip + want + 8);
					// The pattern changes from case to case, so bytes left over from an earlier
					// one are unlikely to pass for a fresh copy.
					u8 seed = (u8)(++combos * 37);
					for (size_t q = lo; q < hi && b.has_memory(); q++)
						*b.where[q] = (u8)(seed + q * 7);
					// The 16 bytes after the copy are filled and compared too, to catch writes
					// past its end.
					for (size_t q = 0; q < want + 16; q++)
						k.p()[q] = (u8)(seed * 3 + q * 13 + 1);
					std::vector<u8> mem(hi - lo), kb(k.p(), k.p() + want + 16);
					for (size_t q = lo; q < hi && b.has_memory(); q++)
						mem[q - lo] = *b.where[q];

					struct iov_iter it;
					b.init(&it, op_is_dest(op) ? READ : WRITE);
					iov_iter_advance(&it, skip);
					u16 sum = 0;
					size_t ret = run_op(op, &it, k, len, skip, &sum);
					std::string where = std::string(kind_name(kind)) + " " + op_name[op] + " skip " +
							    std::to_string(skip) + " len " + std::to_string(len);
					ASSERT_EQ(ret, want) << where;
					// ... and leaves its count alone.
					ASSERT_EQ(it.count, N - skip - (csum_discard ? 0 : want)) << where;
					if (kind != ITER_DISCARD)
						ASSERT_EQ(position(b, &it), skip + want) << where;

					// The memory on both sides.
					for (size_t q = lo; q < hi && b.has_memory(); q++) {
						// Bytes outside the copy keep their old value. OP_ZERO_SOURCE is named
						// apart because it writes memory although op_is_dest is false for it.
						u8 expect = mem[q - lo];
						if (q >= skip && q < skip + want && (op_is_dest(op) || op == OP_ZERO_SOURCE))
							expect = op_zeroes(op) ? 0 : kb[q - skip];
						ASSERT_EQ(*b.where[q], expect) << where << " at " << q;
					}
					for (size_t q = 0; q < want + 16; q++) {
						// Only an operation that copies from the iterator may change the kernel
						// buffer. mem begins at logical byte lo, hence the index skip + q - lo.
						u8 expect = kb[q];
						if (q < want && !op_is_dest(op) && !op_zeroes(op))
							expect = mem[skip + q - lo];
						ASSERT_EQ(k.p()[q], expect) << where << " kernel byte " << q;
					}
					// The copy to the iterator starts its stream at offset skip, so an odd skip
					// swaps the byte halves; the copy from it starts at 0.
					if (op == OP_CSUM_TO)
						ASSERT_EQ(sum, ref_csum(kb.data(), want, skip)) << where;
					if (op == OP_CSUM_FROM)
						ASSERT_EQ(sum, ref_csum(&mem[skip - lo], want, 0)) << where;

					// The next byte goes where the position says.
					if (skip + want < N && b.has_memory() && !op_zeroes(op) && !csum_discard) {
						// One more byte through the same iterator proves that it really continues
						// at skip + want, and not just that its fields add up to that position.
						u8 c = 0x5a;
						if (op_is_dest(op)) {
							ASSERT_EQ(_copy_to_iter(&c, 1, &it), 1u) << where;
							ASSERT_EQ(*b.where[skip + want], 0x5a) << where;
						} else {
							ASSERT_EQ(_copy_from_iter(&c, 1, &it), 1u) << where;
							ASSERT_EQ(c, *b.where[skip + want]) << where;
						}
					}
				}
			}
		}
	}
	// Guards against loops that quietly run few cases or none.
	EXPECT_GT(combos, 10000u);
}

// All-zero data checksums to 0, which must not be taken for a fault.
TEST_F(iov_test, zero_data_checksum_copies_complete)
{
	KBuf k;
	memset(k.p(), 0, N);
	for (unsigned kind : { ITER_IOVEC, ITER_UBUF, ITER_KVEC, ITER_BVEC }) {
		Backing b(kind);
		for (u8 *p : b.where)
			*p = 0;
		struct iov_iter it;
		b.init(&it, WRITE);
		__wsum s = 0;
		// The sum is 0 whether the copy worked or not, so the full count N is what shows success.
		EXPECT_EQ(csum_and_copy_from_iter(k.p(), N, &s, &it), N) << kind_name(kind);
		EXPECT_EQ(fold(s), 0);
		b.init(&it, READ);
		// An odd starting offset moves the bytes within their words, which must not change a zero
		// sum.
		struct csum_progress cs = { 0, 1 };
		EXPECT_EQ(csum_and_copy_to_iter(k.p(), N, &cs, &it), N) << kind_name(kind);
		EXPECT_EQ(fold(cs.csum), 0);
	}
}

// A missing (or, for writes, read-only) user page: the user kinds stop at
// exactly its first byte and leave the cursor there.
TEST_F(iov_test, short_copies_at_a_fault_stop_at_the_first_missing_byte)
{
	KBuf k;
	for (unsigned kind : { ITER_UBUF, ITER_IOVEC }) {
		for (auto state : { HOST_USER_ABSENT, HOST_USER_RO }) {
			Backing b(kind);
			// The hole: the page that holds logical byte 5000 (inside the 2500-byte segment).
			unsigned long hole_page = (unsigned long)b.where[5000] & ~(PG - 1);
			// h is the first logical byte on the hole's page. In the ubuf layout that is 1000, the
			// buffer's second page; in the iovec layout segment 5 has 115 bytes before the page,
			// so h is 4301 + 115 = 4416.
			size_t h = 0;
			while ((unsigned long)b.where[h] < hole_page || (unsigned long)b.where[h] >= hole_page + PG)
				h++;
			host_user_set_pages(hole_page, 1, state);
			for (int op = 0; op < OP_COUNT; op++) {
				if (state == HOST_USER_RO && !op_is_dest(op) && op != OP_ZERO_SOURCE)
					continue; // reads of a read-only page succeed
				// 299 is the last byte of the first segment, h - 1 the last byte before the hole,
				// and h starts on the hole itself, where nothing can be copied.
				for (size_t skip : { (size_t)0, (size_t)299, h - 1, h }) {
					// Fresh bytes before the hole (earlier writes changed them).
					std::vector<u8> mem(h);
					// Only the first h bytes are written, because the test itself would fault on
					// the page behind them.
					for (size_t q = 0; q < h; q++)
						mem[q] = *b.where[q] = (u8)(op * 13 + q * 5 + skip);
					struct iov_iter it;
					b.init(&it, op_is_dest(op) ? READ : WRITE);
					iov_iter_advance(&it, skip);
					u16 sum;
					size_t ret = run_op(op, &it, k, N, 0, &sum);
					// Unless a branch below applies, the copy runs right up to the hole: from skip
					// 299 in the iovec layout that is 4416 - 299 = 4117 bytes.
					size_t want = h - skip;
					// Whole-piece forms lose the piece that holds the hole.
					if (op == OP_CSUM_TO || op == OP_CSUM_FROM) {
						// The checksum forms count a user piece whole or not at all. A single
						// buffer is one piece, so the count is 0; with an iovec it ends at segment
						// 5's start, 4301, and a copy that begins inside that segment counts 0.
						size_t piece = kind == ITER_UBUF ? 0 : b.seg_start[5];
						want = skip < piece ? piece - skip : 0;
					}
					if (op == OP_PAGE_TO_NOFAULT) {
						// Pieces end at kernel page ends and at segment ends.
						size_t piece = skip;
						// Finds the last piece end at or before the hole. From skip 0 in the iovec
						// layout the kernel page ends after 4096 - 1234 = 2862 bytes and segments
						// end at 300, 4300 and 4301, so 4301 bytes count. The ubuf hole at 1000
						// comes before the first page end, so nothing counts there.
						for (size_t x = skip + 1; x <= h; x++) {
							bool kend = ((KBuf::off + x - skip) % PG) == 0;
							bool send = kind == ITER_IOVEC &&
								    std::count(b.seg_start.begin(), b.seg_start.end(), x);
							if (kend || send)
								piece = x;
						}
						want = piece - skip;
					}
					std::string where = std::string(kind_name(kind)) + " " + op_name[op] + " skip " +
							    std::to_string(skip) + (state == HOST_USER_RO ? " (read-only)" : "");
					ASSERT_EQ(ret, want) << where;
					EXPECT_EQ(it.count, N - skip - want) << where;
					EXPECT_EQ(position(b, &it), skip + want) << where;
					// A copy that reached the hole leaves the cursor 115 bytes into segment 5,
					// with segments 5 and 6 still to go.
					if (kind == ITER_IOVEC && skip + want == h) {
						EXPECT_EQ(it.__iov, &b.iov[5]) << where;
						EXPECT_EQ(it.iov_offset, h - b.seg_start[5]) << where;
						EXPECT_EQ(it.nr_segs, NSEG - 5) << where;
					}
					if (!op_is_dest(op) && !op_zeroes(op))
						ASSERT_EQ(memcmp(k.p(), &mem[skip], want), 0) << where;
				}
			}
			// The next layout may use the same user addresses, so the page has to be writable
			// again.
			host_user_set_pages(hole_page, 1, HOST_USER_RW);
		}
	}
}

TEST_F(iov_test, short_copy_into_an_unmapped_second_segment)
{
	// The two segments are adjacent in memory, and the fault falls exactly on the boundary between
	// them.
	struct iovec v[2] = { { user(PG - 5), 5 }, { user(PG), 5 } };
	host_user_set_pages(HOST_USER_START + PG, 1, HOST_USER_ABSENT);
	struct iov_iter it;
	iov_iter_init(&it, READ, v, 2, 10);
	EXPECT_EQ(_copy_to_iter("0123456789", 10, &it), 5u);
	// The cursor has moved to the second segment instead of resting at the end of the first, so a
	// retry begins with the byte that faulted.
	EXPECT_EQ(it.__iov, &v[1]);
	EXPECT_EQ(it.iov_offset, 0u) << "at the first byte not copied";
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(it.count, 5u);
	EXPECT_EQ(memcmp(user(PG - 5), "01234", 5), 0);
}

// User segments that fail the range rule are never touched, by any copy
// form, the no-cache and flush-cache ones included.
TEST_F(iov_test, the_range_rule_guards_every_user_step)
{
	KBuf k;
	u8 *kernel_victim = (u8 *)kmalloc(64, GFP_KERNEL);
	memset(kernel_victim, 'K', 64);
	// The middle segment is real kernel memory inside a user vector, 10 + 64 + 10 = 84 bytes in
	// total. Each operation has to stop after the first 10 and must not go on with the third
	// segment.
	struct iovec v[3] = { { user(100), 10 }, { kernel_victim, 64 }, { user(200), 10 } };
	for (int i = 0; i < 10; i++)
		user(100)[i] = (u8)('a' + i);
	for (int op = 0; op < OP_COUNT; op++) {
		memset(k.p(), 'x', 100);
		struct iov_iter it;
		iov_iter_init(&it, op_is_dest(op) ? READ : WRITE, v, 3, 84);
		u16 sum;
		EXPECT_EQ(run_op(op, &it, k, 84, 0, &sum), 10u) << op_name[op];
		EXPECT_EQ(it.__iov, &v[1]) << op_name[op];
		for (int i = 0; i < 64; i++)
			ASSERT_EQ(kernel_victim[i], 'K') << op_name[op];
		if (!op_is_dest(op) && !op_zeroes(op))
			for (int i = 10; i < 74; i++)
				ASSERT_EQ(k.p()[i], 'x') << op_name[op] << ": nothing read from the kernel address";
	}
	kfree(kernel_victim);

	// A range that runs over the top of user space.
	struct iovec top = { (void *)(TASK_SIZE - 10), 20 };
	// Only the first 10 of the 20 bytes lie below TASK_SIZE. The segment is refused as a whole, so
	// not even those are copied.
	struct iov_iter it;
	iov_iter_init(&it, WRITE, &top, 1, 20);
	EXPECT_EQ(_copy_from_iter_nocache(k.p(), 20, &it), 0u);
	EXPECT_EQ(_copy_from_iter_flushcache(k.p(), 20, &it), 0u);
	EXPECT_EQ(it.count, 20u);
}

TEST_F(iov_test, wrong_direction_is_refused_once_loudly)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	KBuf k;
	Backing b(ITER_KVEC);
	struct iov_iter it, before;
	// WRITE makes the iterator a source, so the copies into it that follow have to be refused
	// without moving it.
	b.init(&it, WRITE);
	before = it;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(_copy_to_iter(k.p(), 10, &it), 0u);
	EXPECT_EQ(copy_page_to_iter(k.page, 0, 10, &it), 0u);
	EXPECT_EQ(memcmp(&it, &before, sizeof(it)), 0) << "untouched";
	b.init(&it, READ);
	EXPECT_EQ(_copy_from_iter(k.p(), 10, &it), 0u);
	EXPECT_EQ(copy_page_from_iter_atomic(k.page, 0, 10, &it), 0u);
	struct csum_progress cs = {};
	__wsum s = 0;
	EXPECT_EQ(csum_and_copy_from_iter(k.p(), 10, &s, &it), 0u);
	b.init(&it, WRITE);
	EXPECT_EQ(csum_and_copy_to_iter(k.p(), 10, &cs, &it), 0u);
	EXPECT_GT(ktest_warning_count(), warnings);
	EXPECT_EQ(iov_iter_zero(10, &it), 10u) << "zeroing takes either direction";
}

TEST_F(iov_test, page_bounds_check)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	struct page *single = alloc_page(GFP_KERNEL);
	struct page *pair = alloc_pages(GFP_KERNEL | __GFP_COMP, 1);
	u8 dst[300];
	struct kvec v = { dst, sizeof(dst) };
	struct iov_iter it;
	iov_iter_kvec(&it, READ, &v, 1, sizeof(dst));
	unsigned int warnings = ktest_warning_count();
	// 4000 + 200 = 4200 runs past the 4096 bytes of a single page.
	EXPECT_EQ(copy_page_to_iter(single, 4000, 200, &it), 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// Measured from the compound's head this ends at 4096 + 4200 = 8296, beyond its 8192 bytes.
	EXPECT_EQ(copy_page_to_iter(pair + 1, 4000, 200, &it), 0u) << "the last page of its compound";

	for (int i = 0; i < 200; i++)
		((u8 *)page_address(pair))[4000 + i] = (u8)i;
	// The refused calls did not move the iterator, so the bytes land at the start of dst.
	EXPECT_EQ(copy_page_to_iter(pair, 4000, 200, &it), 200u) << "96 bytes from the first page, 104 from the second";
	for (int i = 0; i < 200; i++)
		ASSERT_EQ(dst[i], (u8)i);
	EXPECT_EQ(copy_page_from_iter(pair, 8000, 200, &it), 0u) << "past the compound's end";
	__free_page(single);
	__free_pages(pair, 1);
}

// advance, revert, restore and the single-segment count against the
// logical position, for random walks over every kind.
TEST_F(iov_test, cursor_moves_follow_the_logical_position)
{
	std::mt19937 rng(5);
	for (unsigned kind : { ITER_IOVEC, ITER_KVEC, ITER_BVEC, ITER_XARRAY, ITER_UBUF, ITER_DISCARD }) {
		Backing b(kind);
		// advance(n) then revert(n) from the start restores every field.
		std::set<size_t> amounts(b.bounds.begin(), b.bounds.end());
		// Adds amounts that stop one byte short of a boundary to those that hit it.
		for (size_t x : b.bounds)
			if (x)
				amounts.insert(x - 1);
		for (size_t n : amounts) {
			struct iov_iter it, start;
			b.init(&it, READ);
			start = it;
			iov_iter_advance(&it, n);
			EXPECT_EQ(it.count, N - n);
			if (kind != ITER_DISCARD)
				EXPECT_EQ(position(b, &it), n) << kind_name(kind) << " " << n;
			// While bytes remain, the offset lies strictly inside the current segment, so finished
			// and empty segments are passed at once: n = 300 gives segment 2 at offset 0, not the
			// end of segment 0 or the empty segment 1.
			if (has_segments(kind) && n < N)
				EXPECT_LT(it.iov_offset, SEG[seg_index(b, &it)])
					<< kind_name(kind) << " " << n << ": a segment consumed exactly is left behind";
			// The comparison covers the whole struct, so the revert has to walk back over the
			// empty segments and restore the segment pointer and number as well as the count.
			iov_iter_revert(&it, n);
			EXPECT_EQ(memcmp(&it, &start, sizeof(it)), 0) << kind_name(kind) << " advance/revert " << n;
		}

		// Random walks: the position is all that matters.
		struct iov_iter it;
		b.init(&it, READ);
		size_t pos = 0;
		for (int step = 0; step < 300; step++) {
			struct iov_iter_saved_position saved;
			iov_iter_save_position(&it, &saved);
			size_t saved_pos = pos;
			if (rng() % 2) {
				size_t n = rng() % 3000;
				iov_iter_advance(&it, n);
				// An advance beyond the end stops at the end.
				pos = std::min(N, pos + n);
			} else if (kind != ITER_UBUF && kind != ITER_XARRAY) {
				// n runs from 0 to pos, since more would go back before the start.
				size_t n = pos ? rng() % (pos + 1) : 0;
				iov_iter_revert(&it, n);
				pos -= n;
			} else {
				// For these two kinds a revert is bounded by iov_offset as well as by the model's
				// position.
				size_t n = std::min(pos, it.iov_offset) ? rng() % (std::min(pos, (size_t)it.iov_offset) + 1) : 0;
				iov_iter_revert(&it, n);
				pos -= n;
			}
			ASSERT_EQ(it.count, N - pos) << kind_name(kind) << " step " << step;
			if (kind != ITER_DISCARD)
				ASSERT_EQ(position(b, &it), pos) << kind_name(kind) << " step " << step;
			if (has_segments(kind)) {
				// Segments passed and segments left add up to NSEG after each move.
				ASSERT_EQ(seg_index(b, &it) + it.nr_segs, NSEG) << kind_name(kind) << " step " << step;
				// With more than one segment left the count is what remains of the current one:
				// position 350 is segment 2 at offset 50, which gives 3950.
				if (it.nr_segs > 1)
					ASSERT_EQ(iov_iter_single_seg_count(&it),
						  std::min(it.count, SEG[seg_index(b, &it)] - it.iov_offset));
			}
			// The position was saved before this step's move, so pos goes back to saved_pos. The
			// extra advance gives the restore more to undo.
			if (rng() % 5 == 0 && kind != ITER_XARRAY && kind != ITER_DISCARD) {
				iov_iter_advance(&it, rng() % 2000);
				iov_iter_restore_position(&it, &saved);
				pos = saved_pos;
				ASSERT_EQ(it.count, N - pos);
				ASSERT_EQ(position(b, &it), pos) << kind_name(kind) << " restore";
			}
		}
	}
}

TEST_F(iov_test, cursor_edges)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	// A single segment longer than count: the single-segment count is count.
	u8 buf[100];
	struct kvec one = { buf, 100 };
	struct iov_iter it;
	iov_iter_kvec(&it, READ, &one, 1, 40);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 40u);
	struct kvec two[2] = { { buf, 30 }, { buf + 30, 70 } };
	iov_iter_kvec(&it, READ, two, 2, 100);
	// 10 of the first segment's 30 bytes are used, which leaves 20.
	iov_iter_advance(&it, 10);
	EXPECT_EQ(iov_iter_single_seg_count(&it), 20u);
	iov_iter_advance(&it, 20);
	EXPECT_EQ(it.kvec, &two[1]) << "exactly to the end of a segment: the next one";
	EXPECT_EQ(it.nr_segs, 1u);
	EXPECT_EQ(it.iov_offset, 0u);

	// Discard: counts down, reverts count only.
	iov_iter_discard(&it, READ, 50);
	EXPECT_EQ(_copy_to_iter(buf, 30, &it), 30u);
	EXPECT_EQ(it.count, 20u);
	iov_iter_revert(&it, 30);
	EXPECT_EQ(it.count, 50u);
	EXPECT_EQ(it.iov_offset, 0u);
	// A discard iterator takes data only, so setting one up as a source panics.
	EXPECT_TRUE(ktest_catch_panic([&] { iov_iter_discard(&it, WRITE, 5); }));

	// Reverting too far.
	unsigned int warnings = ktest_warning_count();
	// A revert above MAX_RW_COUNT warns and does nothing, while one past the start of a single
	// buffer, 11 after an advance of 10, panics.
	iov_iter_revert(&it, MAX_RW_COUNT + 1);
	EXPECT_EQ(it.count, 50u);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	ASSERT_EQ(import_ubuf(READ, user(0), 100, &it), 0);
	iov_iter_advance(&it, 10);
	EXPECT_TRUE(ktest_catch_panic([&] { iov_iter_revert(&it, 11); })) << "before the start of one buffer";

	// Restoring an xarray or discard iterator is refused.
	iov_iter_discard(&it, READ, 50);
	// Had these values been taken over, the count would no longer be 50.
	struct iov_iter_saved_position pos = { 1, 2, 3 };
	warnings = ktest_warning_count();
	iov_iter_restore_position(&it, &pos);
	EXPECT_EQ(it.count, 50u);

	// Directions above 1.
	warnings = ktest_warning_count();
	// The kvec setup warns about direction 2 but goes on and treats it as a source; the xarray
	// setup below panics on it instead.
	iov_iter_kvec(&it, 2, &one, 1, 1);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(it.data_source);
	struct xarray xa;
	xa_init(&xa);
	EXPECT_TRUE(ktest_catch_panic([&] { iov_iter_xarray(&it, 2, &xa, 0, 1); }));
	iov_iter_xarray(&it, 3 & 1, &xa, 0, 1);
	EXPECT_TRUE(it.data_source);
	EXPECT_FALSE(it.copy_mc);
}

TEST_F(iov_test, dup_iter_copies_the_segment_array)
{
	for (unsigned kind : { ITER_IOVEC, ITER_KVEC, ITER_BVEC, ITER_UBUF, ITER_DISCARD }) {
		Backing b(kind);
		struct iov_iter it, dup;
		b.init(&it, READ);
		// Position 4300 is the start of segment 3, so four segments remain, and the comparison of
		// the arrays covers those four.
		iov_iter_advance(&it, 4300);
		const void *arr = dup_iter(&dup, &it, GFP_KERNEL);
		if (!has_segments(kind)) {
			EXPECT_EQ(arr, nullptr);
			EXPECT_EQ(memcmp(&dup, &it, sizeof(it)), 0);
			continue;
		}
		ASSERT_NE(arr, nullptr);
		// __iov is read for the kvec and bvec kinds too, so the test relies on the segment
		// pointers sharing storage.
		EXPECT_NE(arr, (const void *)it.__iov);
		EXPECT_EQ(arr, (const void *)dup.__iov);
		size_t size = kind == ITER_BVEC ? sizeof(struct bio_vec) : sizeof(struct iovec);
		EXPECT_EQ(memcmp(arr, it.__iov, it.nr_segs * size), 0);
		EXPECT_EQ(dup.count, it.count);
		// The copied array belongs to the caller; the NULL returned for the other kinds means
		// there is nothing to free.
		kfree(arr);
	}
}

TEST_F(iov_user_test, fault_in_reports_what_cannot_be_made_present)
{
	// A hole at page 3, page 5 read-only.
	map(0, 3 * PG);
	map(4 * PG, PG);
	map(5 * PG, PG, PROT_READ);
	struct iov_iter it;
	// The result is the number of requested bytes that could not be made present: 1000 are asked
	// for, 100 lie before the hole, and 900 come back although the iterator holds just 500.
	ASSERT_EQ(import_ubuf(READ, user(3 * PG - 100), 500, &it), 0);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 1000), 1000u - 100) << "100 bytes before the hole";
	ASSERT_EQ(import_ubuf(READ, user(5 * PG - 100), 500, &it), 0);
	// Pages 4 and 5 can both be read, so nothing is missing. Writing reaches the last 100 bytes of
	// page 4 only, and the request for 50 stays within them.
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 500), 0u);
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 500), 400u) << "the read-only page";
	EXPECT_EQ(fault_in_iov_iter_writeable(&it, 50), 0u);

	struct iovec v[3] = { { user(PG), 200 }, { user(2 * PG), 0 }, { user(3 * PG - 10), 100 } };
	iov_iter_init(&it, READ, v, 3, 300);
	// 200 + 0 + 10 bytes come before the hole at page 3, so 90 of the 300 are missing.
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 300), 300u - 210);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 150), 0u);
	iov_iter_advance(&it, 100);
	// The advance leaves 100 bytes of the first segment and 10 before the hole, so 110 are present
	// and 40 missing.
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 150), 150u - 110);

	struct kvec kv = { user(0), 10 };
	iov_iter_kvec(&it, READ, &kv, 1, 10);
	EXPECT_EQ(fault_in_iov_iter_readable(&it, 10), 0u) << "only user kinds are faulted in";
}

// Pages of user buffers: references or pins on the frames behind them,
// which show the user's bytes.
TEST_F(iov_user_test, get_pages_of_user_buffers)
{
	// Read-write up to page 48, page 60 read-only, holes elsewhere.
	map(0, 48 * PG);
	map(60 * PG, PG, PROT_READ);
	// The read-only page gets a page of its own, as a debugger's write would give it.
	std::vector<u8> bytes(3 * PG);
	ASSERT_EQ(mm_access_remote(mm, uaddr(60 * PG), bytes.data(), 100, GUP_WRITE | GUP_FORCE), 100);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = (u8)(i * 7);
	ASSERT_EQ(copy_to_user(user(PG), bytes.data(), bytes.size()), 0u);
	struct iov_iter it;
	struct page *pages[4];
	size_t start;
	ASSERT_EQ(import_ubuf(WRITE, user(PG + 100), 8000, &it), 0);
	// One page from offset 100 on gives 4096 - 100 = 3996 bytes, and the iterator moves on by just
	// that much.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 8000, 1, &start), 3996);
	EXPECT_EQ(start, 100u);
	EXPECT_EQ(it.count, 8000u - 3996);
	EXPECT_EQ(it.iov_offset, 3996u);
	EXPECT_EQ(((u8 *)page_address(pages[0]))[100], (u8)(100 * 7)) << "the frame holds the user's bytes";
	// The call took one reference for the caller, who has to drop it.
	int refs = page_ref_count(pages[0]);
	put_page(pages[0]);
	EXPECT_EQ(page_ref_count(pages[0]), refs - 1);

	ASSERT_EQ(import_ubuf(WRITE, user(PG + 100), 8000, &it), 0);
	// 100 + 8000 = 8100 ends within the second page, so two pages cover the request.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 8000, 2, &start), 8000);
	// Writes through the frame reach user memory: one set of bytes.
	((u8 *)page_address(pages[1]))[5] = 0xab;
	u8 byte = 0;
	EXPECT_EQ(copy_from_user(&byte, user(2 * PG + 5), 1), 0u);
	EXPECT_EQ(byte, 0xab);
	put_page(pages[0]);
	put_page(pages[1]);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 8000, 0, &start), 0) << "maxpages 0";

	// A destination needs writable pages.
	ASSERT_EQ(import_ubuf(READ, user(60 * PG), 100, &it), 0);
	// READ means that the pages will be written, so the read-only page is refused; as a source the
	// same page is accepted below.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 1, &start), -EFAULT);
	EXPECT_EQ(it.count, 100u) << "not advanced";
	ASSERT_EQ(import_ubuf(WRITE, user(60 * PG), 100, &it), 0);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 1, &start), 100);
	put_page(pages[0]);

	// No-fault extraction takes only pages that are present already.
	ASSERT_EQ(import_ubuf(WRITE, user(40 * PG), 100, &it), 0);
	it.nofault = true;
	// Page 40 is in a mapped area, but nothing has touched it yet, so it could only come from a
	// fault.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 100, 1, &start), -EFAULT);
	it.nofault = false;

	// The allocating form sizes its array.
	struct page **arr = nullptr;
	ASSERT_EQ(import_ubuf(WRITE, user(PG + 1), 3 * PG - 1, &it), 0);
	// The bytes from PG + 1 up to 4 PG lie on three pages: three references to drop, and then the
	// array itself to free.
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 3 * PG, &start), (ssize_t)(3 * PG - 1));
	ASSERT_NE(arr, nullptr);
	for (int i = 0; i < 3; i++)
		put_page(arr[i]);
	kvfree(arr);
	ASSERT_EQ(import_ubuf(WRITE, user(50 * PG), 10, &it), 0);
	EXPECT_EQ(iov_iter_get_pages_alloc2(&it, &arr, 10, &start), -EFAULT);
	EXPECT_EQ(arr, nullptr) << "freed again";

	// User vectors: the first non-empty segment only.
	struct iovec v[3] = { { user(PG), 0 }, { user(PG + 10), 20 }, { user(3 * PG), 50 } };
	iov_iter_init(&it, WRITE, v, 3, 70);
	// The call ends with the 20 bytes of the second segment although more bytes and page slots are
	// allowed, and the cursor then stands on the third.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 70, 4, &start), 20);
	EXPECT_EQ(start, 10u);
	EXPECT_EQ(it.__iov, &v[2]);
	put_page(pages[0]);

	// Pins count GUP_PIN_BIAS and are dropped by unpinning.
	iov_iter_init(&it, WRITE, v, 3, 70);
	// The extraction takes the address of an array pointer; since it is not NULL here, the
	// caller's own array is filled.
	struct page **pp = pages;
	refs = 0;
	ssize_t got = iov_iter_extract_pages(&it, &pp, 70, 4, 0, &start);
	EXPECT_EQ(got, 20);
	refs = page_ref_count(pages[0]);
	// The bias comes on top of the reference that the user mapping holds.
	EXPECT_GE(refs, GUP_PIN_BIAS + 1);
	unpin_user_page(pages[0]);
	EXPECT_EQ(page_ref_count(pages[0]), refs - GUP_PIN_BIAS);
}

TEST_F(iov_test, get_and_extract_pages_of_kernel_kinds)
{
	struct page *pages[8];
	size_t start;
	struct iov_iter it;

	// Fragments: the pages of the current fragment, with references.
	Backing bv(ITER_BVEC);
	bv.init(&it, READ);
	iov_iter_advance(&it, 300); // past the first fragment and the empty one
	int refs = page_ref_count(bv.block);
	// Only the current fragment is taken although N bytes and 8 pages are allowed: 126 bytes on
	// its first page and 3874 on the next.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, N, 8, &start), 4000);
	EXPECT_EQ(start, bv.bv[2].bv_offset % PG);
	EXPECT_EQ(pages[0], bv.bv[2].bv_page + bv.bv[2].bv_offset / PG);
	EXPECT_EQ(pages[1], pages[0] + 1);
	EXPECT_EQ(it.bvec, &bv.bv[3]) << "the fragment is used up";
	EXPECT_EQ(page_ref_count(bv.block), refs + 2) << "two pages of one compound block";
	put_page(pages[0]);
	put_page(pages[1]);
	// Extraction takes no references and skips empty fragments.
	bv.init(&it, READ);
	iov_iter_advance(&it, 300);
	struct page **pp = pages;
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, N, 8, 0, &start), 4000);
	EXPECT_EQ(page_ref_count(bv.block), refs);

	// Kernel vectors: no get-pages; extraction from the linear map and vmalloc.
	Backing kv(ITER_KVEC);
	kv.init(&it, READ);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, N, 8, &start), -EFAULT);
	pp = pages;
	// The first vector has 150 bytes on each side of a page boundary, so its 300 bytes give two
	// pages.
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, N, 8, 0, &start), 300);
	EXPECT_EQ(pages[0], virt_to_page(kv.kv[0].iov_base));
	EXPECT_EQ(pages[1], virt_to_page((u8 *)kv.kv[0].iov_base + 299));
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, N, 8, 0, &start), 4000) << "the empty vector is skipped";
	EXPECT_EQ(it.kvec, &kv.kv[3]);
	void *vm = vmalloc(3 * PG);
	ASSERT_NE(vm, nullptr);
	struct kvec vk = { (u8 *)vm + 10, 2 * PG };
	iov_iter_kvec(&it, READ, &vk, 1, 2 * PG);
	// From offset 10, two pages' worth of bytes touches three pages. vmalloc need not place them
	// next to each other in memory, so each is checked by its own address.
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, 2 * PG, 8, 0, &start), (ssize_t)(2 * PG));
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(pages[i], vmalloc_to_page((u8 *)vm + i * PG));
	vfree(vm);

	// The xarray: consecutive pages, folio pages by index.
	Backing xa(ITER_XARRAY);
	xa.init(&it, READ);
	struct page *folio = xa.folios[1].first;
	refs = page_ref_count(folio);
	// 123 + 9000 = 9123 bytes from the start of index 11 end on the third page, so the pages of
	// indices 11, 12 and 13 come back.
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, N, 8, &start), (ssize_t)N);
	EXPECT_EQ(start, 123u);
	EXPECT_EQ(pages[0], xa.folios[0].first);
	EXPECT_EQ(pages[1], folio);
	EXPECT_EQ(pages[2], folio + 1);
	// The pages of indices 12 and 13 share one folio, whose references are counted together, hence
	// two.
	EXPECT_EQ(page_ref_count(folio), refs + 2);
	for (int i = 0; i < 3; i++)
		put_page(pages[i]);
	xa.init(&it, READ);
	iov_iter_advance(&it, 5000);
	pp = pages;
	// 123 + 5000 = 5123 = 4096 + 1027, one page past index 11.
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, 100, 8, 0, &start), 100);
	EXPECT_EQ(start, 1027u) << "index 12, the folio's first page";
	EXPECT_EQ(pages[0], folio);
	xa.init(&it, READ);
	iov_iter_advance(&it, 8096);
	// 123 + 8096 = 8219 = 2 x 4096 + 27, two pages past index 11.
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, 100, 8, 0, &start), 100);
	EXPECT_EQ(pages[0], folio + 1) << "index 13: the folio's page by index";
	EXPECT_EQ(page_ref_count(folio), refs);

	// Discard has no pages.
	iov_iter_discard(&it, READ, 10);
	EXPECT_EQ(iov_iter_get_pages2(&it, pages, 10, 1, &start), -EFAULT);
	EXPECT_EQ(iov_iter_extract_pages(&it, &pp, 10, 1, 0, &start), -EFAULT);
}

TEST_F(iov_test, npages_and_alignment)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	struct iov_iter it;
	ASSERT_EQ(import_ubuf(READ, user(PG - 1), 1, &it), 0);
	// The count depends on where the bytes lie: the last byte of a page is one page, and one byte
	// more touches the next. The second argument caps the result.
	EXPECT_EQ(iov_iter_npages(&it, 10), 1);
	ASSERT_EQ(import_ubuf(READ, user(PG - 1), 2, &it), 0);
	EXPECT_EQ(iov_iter_npages(&it, 10), 2);
	EXPECT_EQ(iov_iter_npages(&it, 1), 1);

	// Every kind over the shared layouts.
	struct {
		unsigned kind;
		int pages;
	} expect[] = { { ITER_IOVEC, 2 + 2 + 1 + 2 + 2 }, { ITER_KVEC, 9 }, { ITER_BVEC, 2 + 2 + 1 + 1 + 2 }, { ITER_XARRAY, 3 }, { ITER_UBUF, 3 }, { ITER_DISCARD, 0 } };
	// The empty segments add nothing to the sums. Segment 5 counts one page as a bvec fragment,
	// where its 2500 bytes start 500 into a page, but two as a vector, where it crosses a page
	// end.
	for (auto &e : expect) {
		Backing b(e.kind);
		b.init(&it, READ);
		EXPECT_EQ(iov_iter_npages(&it, 100), e.pages) << kind_name(e.kind);
		EXPECT_EQ(iov_iter_npages(&it, 2), std::min(2, e.pages)) << kind_name(e.kind);
	}

	// The empty middle segment at an odd address.
	struct iovec v[3] = { { user(0), 8 }, { user(11), 0 }, { user(16), 8 } };
	iov_iter_init(&it, READ, v, 3, 16);
	// This check looks at the address of the empty segment too, and 11 is odd.
	EXPECT_FALSE(iov_iter_is_aligned(&it, 1, 0));
	EXPECT_EQ(iov_iter_alignment(&it) & 1, 0u) << "alignment ignores it";
	EXPECT_EQ(iov_iter_alignment(&it), (unsigned long)user(0) | 8 | (unsigned long)user(16));
	// The gap value joins the end of one non-empty segment, user(8), with the start of the next,
	// user(16).
	EXPECT_EQ(iov_iter_gap_alignment(&it), (unsigned long)user(16) | (unsigned long)user(8));
	v[1].iov_base = user(12);
	iov_iter_init(&it, READ, v, 3, 16);
	// The first mask is for addresses and the second for lengths: 12 is a multiple of 4 but not of
	// 8, and the lengths 8, 0 and 8 pass mask 7.
	EXPECT_TRUE(iov_iter_is_aligned(&it, 3, 7));
	EXPECT_FALSE(iov_iter_is_aligned(&it, 7, 0));

	struct kvec kv = { user(0), 8 };
	iov_iter_kvec(&it, READ, &kv, 1, 8);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0xffffffffUL);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	ASSERT_EQ(import_ubuf(READ, user(3), 8, &it), 0);
	// A single buffer has no gaps between segments.
	EXPECT_EQ(iov_iter_gap_alignment(&it), 0u);
	EXPECT_EQ(iov_iter_alignment(&it), (unsigned long)user(3) | 8);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 1, 0));
	iov_iter_discard(&it, READ, 3);
	// With no memory behind it a discard iterator has no address to be misaligned, and even its
	// length of 3 passes.
	EXPECT_EQ(iov_iter_alignment(&it), 0u);
	EXPECT_TRUE(iov_iter_is_aligned(&it, 0xff, 0xff));

	Backing bv(ITER_BVEC);
	bv.init(&it, READ);
	unsigned long want = 0;
	for (auto &f : bv.bv)
		want |= f.bv_offset | f.bv_len;
	EXPECT_EQ(iov_iter_alignment(&it), want);
	EXPECT_FALSE(iov_iter_is_aligned(&it, 0, 1)) << "the one-byte fragment";
}

TEST_F(iov_test, checksum_copy_to_discard_and_hash_copy)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	KBuf k;
	for (int i = 0; i < 100; i++)
		k.p()[i] = (u8)(i + 1);
	struct iov_iter it;
	iov_iter_discard(&it, READ, 50);
	struct csum_progress cs = { 0, 3 };
	EXPECT_EQ(csum_and_copy_to_iter(k.p(), 100, &cs, &it), 100u);
	EXPECT_EQ(it.count, 50u) << "the discard iterator's count is left alone";
	EXPECT_EQ(cs.off, 103u);
	EXPECT_EQ(fold(cs.csum), ref_csum(k.p(), 100, 3));

	// The hash copy feeds what it copied to a real "ghash" request.
	ASSERT_EQ(crypto_ghash_start(), 0);
	struct crypto_ahash *tfm = crypto_alloc_ahash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(tfm));
	static const u8 key[16] = {0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
	ASSERT_EQ(crypto_ahash_setkey(tfm, key, sizeof(key)), 0);
	struct ahash_request *req = ahash_request_alloc(tfm, GFP_KERNEL);
	ASSERT_NE(req, nullptr);
	ahash_request_set_callback(req, 0, nullptr, nullptr);
	ASSERT_EQ(crypto_ahash_init(req), 0);
	u8 dst[64];
	struct kvec v = { dst, sizeof(dst) };
	iov_iter_kvec(&it, READ, &v, 1, sizeof(dst));
	// dst takes 64 of the 100 bytes, and only those 64 may reach the hash; the digest at the end
	// depends on it.
	EXPECT_EQ(hash_and_copy_to_iter(k.p(), 100, req, &it), 64u);
	EXPECT_EQ(memcmp(dst, k.p(), 64), 0);
	EXPECT_EQ(hash_and_copy_to_iter(k.p(), 10, req, &it), 0u) << "full";
	unsigned int warnings = ktest_warning_count();
	iov_iter_kvec(&it, READ, &v, 1, sizeof(dst));
	// A length of 2^31 is refused with a warning before anything is copied or hashed.
	EXPECT_EQ(hash_and_copy_to_iter(k.p(), 0x80000000U, req, &it), 0u);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(it.count, sizeof(dst));

	// The request hashed exactly the 64 bytes copied.
	u8 got[16], want[16];
	// With no source and length 0, final just writes out the digest of what the copies fed in. The
	// separate shash interface then hashes the same 64 bytes with the same key for comparison.
	ahash_request_set_crypt(req, nullptr, got, 0);
	ASSERT_EQ(crypto_ahash_final(req), 0);
	struct crypto_shash *shash = crypto_alloc_shash("ghash", 0, 0);
	ASSERT_FALSE(IS_ERR(shash));
	ASSERT_EQ(crypto_shash_setkey(shash, key, sizeof(key)), 0);
	ASSERT_EQ(crypto_shash_tfm_digest(shash, k.p(), 64, want), 0);
	EXPECT_EQ(memcmp(got, want, 16), 0);
	crypto_free_shash(shash);
	ahash_request_free(req);
	crypto_free_ahash(tfm);
	crypto_ghash_stop();
}

TEST_F(iov_test, import_iovec)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	IovLeakCheck leak;
	struct iovec fast[UIO_FASTIOV], *iov;
	struct iov_iter it;
	struct iovec *uvec = (struct iovec *)user(10 * PG);

	// One segment: a single-buffer iterator.
	uvec[0] = { user(0), 100 };
	// iov goes in pointing at the array for short vectors. It comes back as NULL when there is
	// nothing to free, or as an allocated array that the caller has to free.
	iov = fast;
	EXPECT_EQ(import_iovec(READ, uvec, 1, UIO_FASTIOV, &iov, &it), 100);
	EXPECT_EQ(iov, nullptr);
	EXPECT_TRUE(iter_is_ubuf(&it));
	EXPECT_EQ(it.ubuf, user(0));
	EXPECT_TRUE(it.user_backed);

	// Two big segments: the second is cut to the transfer limit.
	uvec[0] = { (void *)0x1000, 0x40000000 };
	uvec[1] = { (void *)0x1000, 0x7ffff000 };
	iov = fast;
	// 0x7ffff000 - 0x40000000 leaves 0x3ffff000 for the second segment, and the return value is
	// the total after the cut.
	EXPECT_EQ(import_iovec(WRITE, uvec, 2, UIO_FASTIOV, &iov, &it), (ssize_t)0x7ffff000);
	EXPECT_EQ(iov, nullptr) << "the fast array was used";
	EXPECT_EQ(fast[1].iov_len, 0x3ffff000u);
	EXPECT_TRUE(iter_is_iovec(&it));
	EXPECT_TRUE(it.data_source);
	EXPECT_EQ(it.count, 0x7ffff000u);

	// More than the fast array: an allocated one for the caller to free.
	for (int s = 0; s < 10; s++)
		uvec[s] = { user(s * 100), (size_t)s };
	iov = fast;
	// The lengths 0 to 9 add up to 45.
	EXPECT_EQ(import_iovec(READ, uvec, 10, UIO_FASTIOV, &iov, &it), 45);
	ASSERT_NE(iov, nullptr);
	EXPECT_NE(iov, fast);
	EXPECT_EQ(it.__iov, iov);
	EXPECT_EQ(iov[9].iov_len, 9u);
	kfree(iov);
	{
		auto fail = ScopedAllocFailure::all();
		iov = fast;
		// iov is NULL after an error too, so a caller can free it without looking at the result.
		EXPECT_EQ(import_iovec(READ, uvec, 10, UIO_FASTIOV, &iov, &it), -ENOMEM);
		EXPECT_EQ(iov, nullptr);
	}

	// Each setup changes one thing in an otherwise good vector, and want is the expected return
	// value.
	struct {
		const char *what;
		unsigned nr;
		std::function<void()> setup;
		ssize_t want;
	} cases[] = {
		{ "none", 0, [] {}, 0 },
		{ "1025 segments", 1025, [] {}, -EINVAL },
		{ "negative length", 3, [&] { uvec[1].iov_len = (size_t)-5; }, -EINVAL },
		{ "negative single", 1, [&] { uvec[0].iov_len = (size_t)-5; }, -EINVAL },
		{ "segment over the top", 2, [&] { uvec[1] = { (void *)(TASK_SIZE - 4), 8 }; }, -EFAULT },
		{ "kernel segment", 12, [&] { uvec[11] = { (void *)TASK_SIZE, 1 }; }, -EFAULT },
		{ "vector in a missing page", 2, [&] { host_user_set_pages(HOST_USER_START + 10 * PG, 1, HOST_USER_ABSENT); }, -EFAULT },
		{ "vector at a kernel address", 2, [&] { uvec = (struct iovec *)TASK_SIZE; }, -EFAULT },
	};
	for (auto &c : cases) {
		// Undoes the page state and the moved uvec of the cases before, then writes twelve good
		// segments again.
		host_user_reset();
		uvec = (struct iovec *)user(10 * PG);
		for (int s = 0; s < 12; s++)
			uvec[s] = { user(s * 100), 10 };
		c.setup();
		iov = fast;
		EXPECT_EQ(import_iovec(READ, uvec, c.nr, UIO_FASTIOV, &iov, &it), c.want) << c.what;
		EXPECT_EQ(iov, nullptr) << c.what;
		if (!c.want) {
			EXPECT_EQ(it.count, 0u);
			EXPECT_EQ(it.nr_segs, 0u);
		}
	}
	// The case with twelve segments fails although it needs more room than the fast array has, so
	// an array allocated for it must be gone by now.
	leak.expect_none();

	// Single ranges.
	EXPECT_EQ(import_ubuf(READ, (void *)(TASK_SIZE - 10), 11, &it), -EFAULT);
	EXPECT_EQ(import_single_range(WRITE, user(0), 0xffffffff, nullptr, &it), -EFAULT) << "clamped, then checked";
	// The clamped length fits below TASK_SIZE from 0x1000, but not from user(0).
	EXPECT_EQ(import_single_range(WRITE, (void *)0x1000, 0xffffffff, nullptr, &it), 0);
	EXPECT_EQ(it.count, MAX_RW_COUNT);
	EXPECT_EQ(it.nr_segs, 1u);
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(import_ubuf(2, user(0), 1, &it), 0);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(it.data_source);
}

TEST_F(iov_test, extract_to_scatterlist)
{
	ktest_expect_warning("lib/iov_iter.cpp:");
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table(&t, 16, GFP_KERNEL), 0);
	struct iov_iter it;

	// A kernel vector over three pages: three entries.
	Backing kv(ITER_KVEC);
	// From offset 100 the 8242 bytes split into 3996, 4096 and 150.
	struct kvec three = { (u8 *)page_address(kv.block) + 100, 2 * PG + 50 };
	iov_iter_kvec(&it, READ, &three, 1, three.iov_len);
	t.nents = 0;
	EXPECT_EQ(extract_iter_to_sg(&it, 1 << 20, &t, 16, 0), (ssize_t)three.iov_len);
	ASSERT_EQ(t.nents, 3u);
	EXPECT_EQ(t.sgl[0].offset, 100u);
	EXPECT_EQ(t.sgl[0].length + t.sgl[1].length + t.sgl[2].length, three.iov_len);
	EXPECT_EQ(sg_virt(&t.sgl[1]), (u8 *)page_address(kv.block) + PG);
	EXPECT_EQ(it.count, 0u);

	// Entry limit: the bytes described are the bytes advanced.
	iov_iter_kvec(&it, READ, &three, 1, three.iov_len);
	t.nents = 0;
	// Two entries hold 3996 + 4096 = 8092 bytes, so the last 150 stay in the iterator.
	EXPECT_EQ(extract_iter_to_sg(&it, 1 << 20, &t, 2, 0), (ssize_t)(2 * PG - 100));
	EXPECT_EQ(it.count, three.iov_len - (2 * PG - 100));

	// Fragments, one entry each from the current one; xarray folios.
	Backing bv(ITER_BVEC);
	bv.init(&it, READ);
	iov_iter_advance(&it, 150);
	t.nents = 0;
	// 4100 bytes are the 150 left in the first fragment and 3950 of the 4000-byte one; the empty
	// fragment between them gets no entry.
	EXPECT_EQ(extract_iter_to_sg(&it, 4100, &t, 16, 0), 4100);
	ASSERT_EQ(t.nents, 2u);
	EXPECT_EQ(sg_page(&t.sgl[0]), bv.bv[0].bv_page);
	EXPECT_EQ(t.sgl[0].offset, bv.bv[0].bv_offset + 150);
	EXPECT_EQ(t.sgl[0].length, 150u);
	EXPECT_EQ(t.sgl[1].length, 3950u);
	Backing xa(ITER_XARRAY);
	xa.init(&it, READ);
	t.nents = 0;
	EXPECT_EQ(extract_iter_to_sg(&it, N, &t, 16, 0), (ssize_t)N);
	// One entry for each folio and not for each page: 3973 bytes at index 11, then 5027 that run
	// over two pages of the larger folio.
	ASSERT_EQ(t.nents, 2u);
	EXPECT_EQ(t.sgl[0].offset, 123u);
	EXPECT_EQ(t.sgl[0].length, PG - 123);
	EXPECT_EQ(sg_page(&t.sgl[1]), xa.folios[1].first);
	EXPECT_EQ(t.sgl[1].length, N - (PG - 123));

	// Discard is not supported.
	KlogCapture log;
	iov_iter_discard(&it, READ, 10);
	EXPECT_EQ(extract_iter_to_sg(&it, 10, &t, 16, 0), -EIO);
	EXPECT_TRUE(log.contains("extract_iter_to_sg(4) unsupported"));
	// A request for zero bytes succeeds even for a kind that is not supported.
	EXPECT_EQ(extract_iter_to_sg(&it, 0, &t, 16, 0), 0);
	t.nents = t.orig_nents = 16;
	sg_free_table(&t);
}

TEST_F(iov_user_test, extract_user_memory_to_scatterlist)
{
	struct sg_table t;
	ASSERT_EQ(sg_alloc_table(&t, 16, GFP_KERNEL), 0);
	struct iov_iter it;

	// User memory: pinned pages; a failure unpins what this call added.
	map(0, 9 * PG);
	std::vector<u8> bytes(4 * PG);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = (u8)i;
	ASSERT_EQ(copy_to_user(user(PG), bytes.data(), bytes.size()), 0u);
	// The first segment starts 10 bytes into page 1, so it splits into 4086 and 10 bytes; the
	// second adds one entry on page 8.
	struct iovec v[2] = { { user(PG + 10), PG }, { user(8 * PG), 10 } };
	iov_iter_init(&it, WRITE, v, 2, PG + 10);
	t.nents = t.orig_nents = 0;
	EXPECT_EQ(extract_iter_to_sg(&it, PG + 10, &t, 16, 0), (ssize_t)(PG + 10));
	ASSERT_EQ(t.nents, 3u);
	EXPECT_EQ(t.sgl[0].length, PG - 10);
	EXPECT_EQ(t.sgl[1].length, 10u);
	EXPECT_EQ(t.sgl[2].length, 10u);
	EXPECT_EQ(memcmp(sg_virt(&t.sgl[0]), bytes.data() + 10, PG - 10), 0);
	struct page *p0 = sg_page(&t.sgl[0]);
	EXPECT_GE(page_ref_count(p0), GUP_PIN_BIAS);
	// After a success the pins belong to the caller, one for each entry.
	for (unsigned i = 0; i < 3; i++)
		unpin_user_page(sg_page(&t.sgl[i]));

	// With page 8 gone the first segment can still be pinned before the second one fails, so the
	// error path has pins and entries to take back.
	EXPECT_EQ(vm_munmap(uaddr(8 * PG), PG), 0);
	iov_iter_init(&it, WRITE, v, 2, PG + 10);
	int refs = page_ref_count(p0);
	t.nents = t.orig_nents = 0;
	EXPECT_EQ(extract_iter_to_sg(&it, PG + 10, &t, 16, 0), -EFAULT);
	EXPECT_EQ(t.nents, 0u);
	EXPECT_EQ(page_ref_count(p0), refs) << "unpinned again";

	sg_free_table(&t);
}
