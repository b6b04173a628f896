// The skcipher type: whole-request ciphers between scatterlists, the
// simple instance on one single-block cipher, and the walk that feeds an
// implementation linear pieces. The common piece is direct (no copy, no
// allocation); only pieces shorter than a step at entry or page ends, and
// misaligned positions, go through bounce memory, and one bounce page
// serves every copy step of a walk. Without the sleep flag nothing here
// sleeps, so a walk may run in soft-interrupt context.
#include <crypto/aead.h>
#include <crypto/report.h>
#include <crypto/skcipher.h>
#include <net/netlink.h>
#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

/* The walk. */

// Offset within its page of an address or of a walk position.
static unsigned int skcipher_page_off(unsigned long x) { return (unsigned int)(x & (PAGE_SIZE - 1)); }

// Reads the flag anew at each allocation, so clearing SKCIPHER_WALK_SLEEP in mid-walk makes the
// later steps allocate atomically.
static gfp_t skcipher_walk_gfp(struct skcipher_walk *walk)
{
	return (walk->flags & SKCIPHER_WALK_SLEEP) ? GFP_KERNEL : GFP_ATOMIC;
}

// The spot for len bytes at p: p itself, or the start of the page that
// holds its last byte, so that no bounce block straddles a page.
static u8 *skcipher_spot(u8 *p, unsigned int len)
{
	// With 4096-byte pages, p at offset 4090 and len 16 has its last byte in the next page, so the
	// spot moves up 6 bytes to that page's start. At offset 100 the page start lies below p and p
	// stays. The move can be as large as len - 1, so buffers passed here need that much slack; len
	// must not be 0.
	u8 *last_page = (u8 *)((unsigned long)(p + len - 1) & PAGE_MASK);

	return last_page > p ? last_page : p;
}

static struct page *skcipher_pos_page(const struct scatter_walk *w, unsigned int offset)
{
	return sg_page(w->sg) + (offset >> PAGE_SHIFT);
}

static u8 *skcipher_pos_addr(const struct scatter_walk *w)
{
	return (u8 *)page_address(skcipher_pos_page(w, w->offset)) + skcipher_page_off((unsigned long)w->offset);
}

// Bytes from the position to the end of its entry and of its page.
static unsigned int skcipher_pos_left(const struct scatter_walk *w)
{
	// Needs a position at or before the entry's end, or the subtraction wraps. For an entry at
	// offset 4000 of length 300, a position at its start has 300 bytes left in the entry but only
	// 96 in the page, so 96 is returned.
	unsigned int entry_left = w->sg->offset + w->sg->length - w->offset;

	return min(entry_left, (unsigned int)(PAGE_SIZE - skcipher_page_off((unsigned long)w->offset)));
}

static bool skcipher_pos_at_entry_end(const struct scatter_walk *w)
{
	return w->offset >= w->sg->offset + w->sg->length;
}

// Call it only while bytes remain to be walked: after the last entry sg_next gives null, which the
// next line would dereference.
static void skcipher_pos_next_entry(struct scatter_walk *w)
{
	w->sg = sg_next(w->sg);
	w->offset = w->sg->offset;
}

static void skcipher_page_written(struct page *page) { page_flag_clear(page, PG_arch_1); }

// In page mode a bounced piece is offered as page and offset too.
static void skcipher_walk_to_phys(struct skcipher_walk *walk)
{
	u8 *s = (u8 *)walk->src.virt.addr, *d = (u8 *)walk->dst.virt.addr;

	walk->src.phys.page = virt_to_page(s);
	walk->src.phys.offset = skcipher_page_off((unsigned long)s);
	walk->dst.phys.page = virt_to_page(d);
	walk->dst.phys.offset = skcipher_page_off((unsigned long)d);
}

static int skcipher_walk_next(struct skcipher_walk *walk);

// A step of bsize bytes through the small bounce buffer; the output is
// written when the step is finished (page mode: at completion).
static int skcipher_next_slow(struct skcipher_walk *walk, unsigned int bsize)
{
	bool phys = walk->flags & SKCIPHER_WALK_PAGES;
	unsigned int alignmask = walk->align_mask;
	struct skcipher_walk_buffer *p = nullptr;
	u8 *buffer = nullptr;

	if (!phys) {
		// Outside page mode one buffer serves all slow steps: the front of the IV allocation, the
		// bounce page, or one allocated here. It stays large enough because bsize never grows
		// during a walk: the remaining total only shrinks.
		if (!walk->buffer)
			walk->buffer = walk->page;
		buffer = walk->buffer;
	}
	if (!buffer) {
		// Room for the block, for aligning beyond the 8 bytes the allocator is counted on to give,
		// and for the move skcipher_spot may make. With bsize 16 and mask 15 this is 16 + 8 + 0 =
		// 24; with mask 3 it is 16 + 0 + 8 = 24.
		unsigned int n = bsize + (alignmask & ~7U) + ((bsize - 1) & ~(alignmask | 7U));
		if (phys)
			n += sizeof(*p);
		buffer = (u8 *)kzalloc(n, skcipher_walk_gfp(walk));
		if (!buffer)
			return skcipher_walk_done(walk, -ENOMEM);
		if (phys) {
			p = (struct skcipher_walk_buffer *)buffer;
			buffer = p->area;
			p->len = bsize;
			// A null data pointer tells skcipher_walk_complete that the bytes are in the record's
			// own area. It finds them again with the same alignment and skcipher_spot computation
			// as below, so the two must stay alike.
			p->data = nullptr;
			// The output position is saved by value, because the walk moves on before the data is
			// written.
			p->dst = walk->out;
			list_add_tail(&p->entry, &walk->buffers);
		} else {
			walk->buffer = buffer;
		}
	}
	u8 *area = skcipher_spot(PTR_ALIGN(buffer, (unsigned long)alignmask + 1), bsize);
	walk->src.virt.addr = walk->dst.virt.addr = area;
	// This already advances the input position, across entries if need be, which is why
	// skcipher_walk_done moves only the output for a bounced step.
	scatterwalk_copychunks(area, &walk->in, bsize, SCATTERWALK_FROM_SG);
	walk->avail = bsize;
	// Set only once the block is filled. A failed allocation above enters skcipher_walk_done
	// without the flag, so no bounce data is copied to the output.
	walk->flags |= SKCIPHER_WALK_BOUNCE;
	if (phys)
		skcipher_walk_to_phys(walk);
	return 0;
}

// A misaligned piece through the bounce page; the input position moves
// when the step is finished.
static int skcipher_next_copy(struct skcipher_walk *walk)
{
	u8 *tmp = walk->page;

	// The limit matters in page mode, where walk->page may point into the middle of a page that
	// earlier steps have partly used.
	walk->avail = min(walk->avail, (u32)(PAGE_SIZE - skcipher_page_off((unsigned long)tmp)));
	memcpy(tmp, skcipher_pos_addr(&walk->in), walk->avail);
	walk->src.virt.addr = walk->dst.virt.addr = tmp;
	walk->flags |= SKCIPHER_WALK_COPY;
	if (!(walk->flags & SKCIPHER_WALK_PAGES))
		return 0;

	auto *p = (struct skcipher_walk_buffer *)kmalloc(sizeof(struct skcipher_walk_buffer), skcipher_walk_gfp(walk));
	if (!p)
		return -ENOMEM;
	// In page mode the data must outlive this step, so a record keeps its place, length and output
	// position until completion. Records are appended, so those sharing a page are handled in the
	// order they filled it.
	p->data = walk->page;
	p->len = walk->avail;
	p->dst = walk->out;
	list_add_tail(&p->entry, &walk->buffers);
	// The rest of the page serves later copy steps only if a whole step fits.
	if (skcipher_page_off((unsigned long)walk->page) + walk->avail + walk->step > PAGE_SIZE)
		walk->page = nullptr;
	else
		walk->page += walk->avail;
	skcipher_walk_to_phys(walk);
	return 0;
}

// Offers the list memory itself. Page mode gets only pages and offsets; otherwise both addresses
// are given, and SKCIPHER_WALK_DIFF tells the implementation that source and destination are not
// the same memory.
static int skcipher_next_fast(struct skcipher_walk *walk)
{
	walk->src.phys.page = skcipher_pos_page(&walk->in, walk->in.offset);
	walk->src.phys.offset = skcipher_page_off((unsigned long)walk->in.offset);
	walk->dst.phys.page = skcipher_pos_page(&walk->out, walk->out.offset);
	walk->dst.phys.offset = skcipher_page_off((unsigned long)walk->out.offset);
	if (walk->flags & SKCIPHER_WALK_PAGES)
		return 0;
	if (walk->src.phys.page != walk->dst.phys.page || walk->src.phys.offset != walk->dst.phys.offset)
		walk->flags |= SKCIPHER_WALK_DIFF;
	walk->src.virt.addr = skcipher_pos_addr(&walk->in);
	walk->dst.virt.addr = skcipher_pos_addr(&walk->out);
	return 0;
}

// Chooses how the next piece is offered: bounced when too short for a step, copied when
// misaligned, direct otherwise. Both positions must stand inside an entry or at its end, and
// walk->total must not be 0.
static int skcipher_walk_next(struct skcipher_walk *walk)
{
	walk->flags &= ~(SKCIPHER_WALK_BOUNCE | SKCIPHER_WALK_COPY | SKCIPHER_WALK_DIFF);

	// The least a piece must hold. With step 64 and block size 16, a total of 200 asks for 64
	// bytes and a total of 40 for 40. A total of 5 asks for 16, which cannot be met and ends in
	// -EINVAL below.
	unsigned int bsize = min(walk->step, max(walk->total, walk->blocksize));
	unsigned int n = min(walk->total, skcipher_pos_left(&walk->in));
	n = min(n, skcipher_pos_left(&walk->out));

	if (n < bsize) {
		if (walk->total < walk->blocksize)
			return skcipher_walk_done(walk, -EINVAL);
		return skcipher_next_slow(walk, bsize);
	}
	walk->avail = n;
	if (((unsigned long)skcipher_pos_addr(&walk->in) | (unsigned long)skcipher_pos_addr(&walk->out)) &
	    walk->align_mask) {
		// The bounce page is allocated at the first misaligned piece and kept for later ones. If
		// there is none to be had, the walk goes on with a single step through the slow path,
		// which needs far less memory.
		if (!walk->page) {
			walk->page = (u8 *)__get_free_page(skcipher_walk_gfp(walk));
			if (!walk->page)
				return skcipher_next_slow(walk, bsize);
		}
		return skcipher_next_copy(walk);
	}
	return skcipher_next_fast(walk);
}

// Ends the current piece and prepares the next. A non-negative err is the number of offered bytes
// left unprocessed, a negative one stops the walk. The implementation calls this after each piece
// and goes on while walk->avail is not 0.
int skcipher_walk_done(struct skcipher_walk *walk, int err)
{
	unsigned int n = walk->avail;
	unsigned int total = 0;

	// No piece was offered, as when preparing one failed, so there is no position to move and only
	// the cleanup remains.
	if (!n)
		goto finish;
	if (err >= 0) {
		// From here n is the number of bytes processed. With total 100, avail 64 and err 4, n is
		// 60 and 40 bytes remain, so the 4 are offered again. err must not exceed avail. On a
		// negative err total stays 0, which ends the walk.
		n -= (unsigned int)err;
		total = walk->total - n;
	}

	if (walk->flags & SKCIPHER_WALK_BOUNCE) {
		// The bounce buffer holds one step: it must be processed whole.
		if (err > 0) {
			err = -EINVAL;
			walk->total = walk->avail = 0;
			goto finish;
		}
		// In page mode the output is only stepped over here; skcipher_walk_complete writes it
		// later from the saved record.
		if (walk->flags & SKCIPHER_WALK_PAGES)
			scatterwalk_copychunks(nullptr, &walk->out, n, SCATTERWALK_SKIP);
		else
			scatterwalk_copychunks(walk->dst.virt.addr, &walk->out, n, SCATTERWALK_TO_SG);
		goto advanced;
	}
	// Only the processed bytes go out. The unprocessed rest is read again from the input, whose
	// position advances by the same n.
	if ((walk->flags & (SKCIPHER_WALK_COPY | SKCIPHER_WALK_PAGES)) == SKCIPHER_WALK_COPY)
		memcpy(skcipher_pos_addr(&walk->out), walk->page, n);
	walk->in.offset += n;
	walk->out.offset += n;

advanced:
	if (err > 0)
		err = 0;
	walk->total = total;
	walk->avail = 0;

	// At the end of the walk the position stays where it is, since there may be no next entry.
	if (total && skcipher_pos_at_entry_end(&walk->in))
		skcipher_pos_next_entry(&walk->in);
	// A page is marked once the output leaves it, by page end, entry end or the end of the walk,
	// rather than after each piece.
	if (!total || !skcipher_page_off((unsigned long)walk->out.offset) || skcipher_pos_at_entry_end(&walk->out)) {
		// Taking the byte before the position finds the page just written even on a boundary:
		// offset 4096 gives 4095, still page 0. The comparison keeps that byte inside the current
		// entry.
		if (walk->out.offset > walk->out.sg->offset)
			skcipher_page_written(skcipher_pos_page(&walk->out, walk->out.offset - 1));
		if (total && skcipher_pos_at_entry_end(&walk->out))
			skcipher_pos_next_entry(&walk->out);
	}
	if (total) {
		if (walk->flags & SKCIPHER_WALK_SLEEP)
			cond_resched();
		return skcipher_walk_next(walk);
	}

finish:
	// In page mode the buffers and the IV copy must survive until skcipher_walk_complete, because
	// the records still need them.
	if (!(walk->buffer || walk->page) || (walk->flags & SKCIPHER_WALK_PAGES))
		return err;
	// The IV copy lives inside walk->buffer, so it goes back to the caller before the buffer is
	// freed.
	if (walk->iv != walk->caller_iv)
		memcpy(walk->caller_iv, walk->iv, walk->ivsize);
	// A slow step may have borrowed the bounce page as its buffer; then the two pointers are equal
	// and the memory must be freed once, as a page.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	if (walk->page)
		free_page((unsigned long)walk->page);
	walk->buffer = walk->page = nullptr;
	return err;
}
EXPORT_SYMBOL_GPL(skcipher_walk_done);

// Finishes a page-mode walk once the data has been processed: writes the bounced pieces to their
// saved output positions and releases all memory. With a nonzero err nothing is written and the IV
// is not returned, but the records are still freed.
void skcipher_walk_complete(struct skcipher_walk *walk, int err)
{
	struct skcipher_walk_buffer *p, *tmp;

	list_for_each_entry_safe(p, tmp, &walk->buffers, entry) {
		u8 *data = p->data;
		if (!data)
			data = skcipher_spot(PTR_ALIGN(&p->area[0], (unsigned long)walk->align_mask + 1), p->len);
		if (!err) {
			// The copy marks the pages it leaves but not the last one, so that one is marked next,
			// from the position the copy advanced.
			scatterwalk_copychunks(data, &p->dst, p->len, SCATTERWALK_TO_SG);
			skcipher_page_written(skcipher_pos_page(&p->dst, p->dst.offset - 1));
		}
		// A page the copy steps gave away ends with its last record.
		if (p->data && skcipher_page_off((unsigned long)p->data) + p->len + walk->step > PAGE_SIZE)
			free_page((unsigned long)p->data & PAGE_MASK);
		list_del(&p->entry);
		kfree(p);
	}
	if (!err && walk->iv != walk->caller_iv)
		memcpy(walk->caller_iv, walk->iv, walk->ivsize);
	// In page mode this buffer can only be the IV copy, as slow steps keep their data in records.
	if (walk->buffer != walk->page)
		kfree(walk->buffer);
	// The pointer may have advanced within its page, so it is masked back to the start. A page
	// given away by the copy steps is no longer held here, and its last record has freed it.
	if (walk->page)
		free_page((unsigned long)walk->page & PAGE_MASK);
	walk->buffer = walk->page = nullptr;
}
EXPORT_SYMBOL_GPL(skcipher_walk_complete);

// A misaligned IV is used through an aligned copy. Outside page mode the
// same allocation's front is the bounce area of later steps.
static int skcipher_copy_iv(struct skcipher_walk *walk)
{
	unsigned int alignmask = walk->align_mask, bs = walk->step;
	// Rounding the step up keeps the IV behind it aligned: a step of 20 with mask 15 reserves 32
	// bytes.
	unsigned int aligned_bs = ALIGN(bs, alignmask + 1);
	unsigned int size;

	// Page mode needs no bounce area, since each slow step allocates its own record. In the other
	// case, mask 15 with step and IV of 16 gives 8 + 16 + 16 + 0 = 40 bytes.
	if (walk->flags & SKCIPHER_WALK_PAGES)
		size = (alignmask & ~7U) + walk->ivsize;
	else
		size = (alignmask & ~7U) + aligned_bs + walk->ivsize + ((bs - 1) & ~(alignmask | 7U));
	walk->buffer = (u8 *)kmalloc(size, skcipher_walk_gfp(walk));
	if (!walk->buffer)
		return -ENOMEM;
	u8 *iv = PTR_ALIGN(walk->buffer, (unsigned long)alignmask + 1);
	// The IV goes after the spot a slow step will use, so bouncing data never overwrites it.
	if (!(walk->flags & SKCIPHER_WALK_PAGES))
		iv = skcipher_spot(iv, bs) + aligned_bs;
	memcpy(iv, walk->iv, walk->ivsize);
	// From now on the implementation updates the copy; caller_iv still names the original for the
	// copy back.
	walk->iv = iv;
	return 0;
}

static int skcipher_walk_first(struct skcipher_walk *walk)
{
	// Refused in hard-interrupt context before anything is allocated, so the early return leaves
	// nothing to free.
	if (WARN_ON_ONCE(in_hardirq()))
		return -EDEADLK;
	walk->buffer = nullptr;
	if ((unsigned long)walk->iv & walk->align_mask) {
		int err = skcipher_copy_iv(walk);
		if (err)
			return err;
	}
	walk->page = nullptr;
	return skcipher_walk_next(walk);
}

// What both starts share; 1 when there is nothing to walk.
static int skcipher_walk_start(struct skcipher_walk *walk, struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	// avail is cleared before the length check, so an empty request leaves a walk whose processing
	// loop does not run.
	walk->avail = 0;
	walk->total = req->cryptlen;
	walk->iv = walk->caller_iv = req->iv;
	walk->buffer = walk->page = nullptr;
	if (!walk->total)
		return 1;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	if (req->base.flags & CRYPTO_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_WALK_SLEEP;
	else
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	walk->blocksize = crypto_skcipher_blocksize(tfm);
	walk->ivsize = crypto_skcipher_ivsize(tfm);
	walk->align_mask = crypto_skcipher_alignmask(tfm);
	walk->step = crypto_skcipher_walksize(tfm);
	return 0;
}

int skcipher_walk_virt(struct skcipher_walk *walk, struct skcipher_request *req, bool atomic)
{
	walk->flags = 0;
	if (skcipher_walk_start(walk, req))
		return 0;
	int err = skcipher_walk_first(walk);
	// Cleared only after the first piece is prepared: that one may still sleep for memory, while
	// the later ones, prepared from skcipher_walk_done, allocate atomically and do not reschedule.
	if (atomic)
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	return err;
}
EXPORT_SYMBOL_GPL(skcipher_walk_virt);

int skcipher_walk_async(struct skcipher_walk *walk, struct skcipher_request *req)
{
	walk->flags = SKCIPHER_WALK_PAGES;
	// The list is set up before the empty-request return, so skcipher_walk_complete can also run
	// over a walk that had nothing to do.
	INIT_LIST_HEAD(&walk->buffers);
	if (skcipher_walk_start(walk, req))
		return 0;
	return skcipher_walk_first(walk);
}
EXPORT_SYMBOL_GPL(skcipher_walk_async);

// The AEAD forms walk the text after the associated data.
static int skcipher_walk_aead_common(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	// The caller has set walk->total to the text length. It excludes the associated data, which is
	// skipped in both lists.
	struct crypto_aead *tfm = crypto_aead_reqtfm(req);

	walk->avail = 0;
	walk->iv = walk->caller_iv = req->iv;
	walk->buffer = walk->page = nullptr;
	if (!walk->total)
		return 0;
	walk->flags &= ~SKCIPHER_WALK_PAGES;
	scatterwalk_start(&walk->in, req->src);
	scatterwalk_start(&walk->out, req->dst);
	scatterwalk_copychunks(nullptr, &walk->in, req->assoclen, SCATTERWALK_SKIP);
	scatterwalk_copychunks(nullptr, &walk->out, req->assoclen, SCATTERWALK_SKIP);
	// The skip stops at an entry's end without entering the next: with 20 bytes of associated data
	// in a 20-byte entry, no bytes would be left there and the first step would be bounced
	// needlessly. The nonzero total means another entry follows.
	if (skcipher_pos_at_entry_end(&walk->in))
		skcipher_pos_next_entry(&walk->in);
	if (skcipher_pos_at_entry_end(&walk->out))
		skcipher_pos_next_entry(&walk->out);
	if (req->base.flags & CRYPTO_REQ_MAY_SLEEP)
		walk->flags |= SKCIPHER_WALK_SLEEP;
	else
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	walk->blocksize = crypto_aead_blocksize(tfm);
	walk->step = crypto_aead_chunksize(tfm);
	walk->ivsize = crypto_aead_ivsize(tfm);
	walk->align_mask = crypto_aead_alignmask(tfm);
	int err = skcipher_walk_first(walk);
	if (atomic)
		walk->flags &= ~SKCIPHER_WALK_SLEEP;
	return err;
}

int skcipher_walk_aead_encrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->flags = 0;
	walk->total = req->cryptlen;
	return skcipher_walk_aead_common(walk, req, atomic);
}
EXPORT_SYMBOL_GPL(skcipher_walk_aead_encrypt);

int skcipher_walk_aead_decrypt(struct skcipher_walk *walk, struct aead_request *req, bool atomic)
{
	walk->flags = 0;
	// On decryption cryptlen includes the tag, which is not walked: 80 bytes with a 16-byte tag
	// leave 64. cryptlen must be at least the tag size, or the unsigned subtraction wraps.
	walk->total = req->cryptlen - crypto_aead_authsize(crypto_aead_reqtfm(req));
	return skcipher_walk_aead_common(walk, req, atomic);
}
EXPORT_SYMBOL_GPL(skcipher_walk_aead_decrypt);

/* The type. */

// A cipher that takes a key starts (and falls back, when setting one
// fails) without one.
static void skcipher_set_needkey(struct crypto_skcipher *tfm)
{
	if (crypto_skcipher_max_keysize(tfm) != 0)
		crypto_skcipher_set_flags(tfm, CRYPTO_TFM_KEY_MISSING);
}

// The algorithm sees only aligned keys; the copy is wiped when freed.
static int skcipher_setkey_unaligned(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	unsigned long alignmask = crypto_skcipher_alignmask(tfm);
	// Aligning moves the start by at most alignmask bytes: a 32-byte key with mask 15 takes 47.
	// The allocation is atomic because nothing here knows whether the caller may sleep.
	u8 *buffer = (u8 *)kmalloc(keylen + alignmask, GFP_ATOMIC);

	if (!buffer)
		return -ENOMEM;
	u8 *aligned = PTR_ALIGN(buffer, alignmask + 1);
	memcpy(aligned, key, keylen);
	int err = crypto_skcipher_alg(tfm)->setkey(tfm, aligned, keylen);
	kfree_sensitive(buffer);
	return err;
}

int crypto_skcipher_setkey(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct skcipher_alg *alg = crypto_skcipher_alg(tfm);
	int err;

	// A key of the wrong length is refused before the algorithm sees it, so an earlier key and its
	// flag stay as they were.
	if (keylen < alg->min_keysize || keylen > alg->max_keysize)
		return -EINVAL;
	if ((unsigned long)key & crypto_skcipher_alignmask(tfm))
		err = skcipher_setkey_unaligned(tfm, key, keylen);
	else
		err = alg->setkey(tfm, key, keylen);
	if (err) {
		// The algorithm may have replaced part of the old key before failing. Marking the key
		// missing makes encrypt and decrypt return -ENOKEY until a key is set successfully.
		skcipher_set_needkey(tfm);
		return err;
	}
	crypto_skcipher_clear_flags(tfm, CRYPTO_TFM_KEY_MISSING);
	return 0;
}
EXPORT_SYMBOL_GPL(crypto_skcipher_setkey);

int crypto_skcipher_encrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return crypto_skcipher_alg(tfm)->encrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_skcipher_encrypt);

int crypto_skcipher_decrypt(struct skcipher_request *req)
{
	struct crypto_skcipher *tfm = crypto_skcipher_reqtfm(req);

	if (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_KEY_MISSING)
		return -ENOKEY;
	return crypto_skcipher_alg(tfm)->decrypt(req);
}
EXPORT_SYMBOL_GPL(crypto_skcipher_decrypt);

static void crypto_skcipher_exit_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);

	crypto_skcipher_alg(skcipher)->exit(skcipher);
}

static int crypto_skcipher_init_tfm(struct crypto_tfm *tfm)
{
	struct crypto_skcipher *skcipher = __crypto_skcipher_cast(tfm);
	struct skcipher_alg *alg = crypto_skcipher_alg(skcipher);

	// Cleared before the algorithm's init runs, so that a size set there is kept.
	skcipher->reqsize = 0;
	skcipher_set_needkey(skcipher);
	if (alg->exit)
		tfm->exit = crypto_skcipher_exit_tfm;
	return alg->init ? alg->init(skcipher) : 0;
}

static void crypto_skcipher_free_instance(struct crypto_instance *inst)
{
	struct skcipher_instance *skcipher = skcipher_instance(inst);

	skcipher->free(skcipher);
}

static void crypto_skcipher_show(struct seq_file *m, struct crypto_alg *alg)
{
	struct skcipher_alg *skcipher = __crypto_skcipher_alg(alg);

	seq_printf(m, "type         : skcipher\n");
	seq_printf(m, "async        : %s\n", (alg->flags & CRYPTO_ALG_ASYNC) ? "yes" : "no");
	seq_printf(m, "blocksize    : %u\n", alg->blocksize);
	seq_printf(m, "min keysize  : %u\n", skcipher->min_keysize);
	seq_printf(m, "max keysize  : %u\n", skcipher->max_keysize);
	seq_printf(m, "ivsize       : %u\n", skcipher->ivsize);
	seq_printf(m, "chunksize    : %u\n", skcipher->chunksize);
	seq_printf(m, "walksize     : %u\n", skcipher->walksize);
}

static int crypto_skcipher_report(struct sk_buff *skb, struct crypto_alg *alg)
{
	struct skcipher_alg *skcipher = __crypto_skcipher_alg(alg);
	struct crypto_skcipher_report report;

	// Zeroing the whole structure keeps stale stack bytes, in padding or after the short strings,
	// out of the message.
	memset(&report, 0, sizeof(report));
	strscpy(report.type, "skcipher", sizeof(report.type));
	strscpy(report.geniv, "<none>", sizeof(report.geniv));
	report.blocksize = alg->blocksize;
	report.min_keysize = skcipher->min_keysize;
	report.max_keysize = skcipher->max_keysize;
	report.ivsize = skcipher->ivsize;
	return nla_put(skb, CRYPTO_REPORT_SKCIPHER, sizeof(report), &report);
}

// Connects the generic transform code to this type. Its free hook calls the instance's own free
// without a check, which is why skcipher_register_instance insists on one.
const struct crypto_type crypto_skcipher_type = {
	.ctx_size = nullptr,
	.ext_size = crypto_alg_extsize,
	.init_tfm = crypto_skcipher_init_tfm,
	.show = crypto_skcipher_show,
	.report = crypto_skcipher_report,
	.free = crypto_skcipher_free_instance,
	.type = CRYPTO_ALG_TYPE_SKCIPHER,
	.mask_clear = ~CRYPTO_ALG_TYPE_MASK,
	.mask_set = CRYPTO_ALG_TYPE_MASK,
	.tfm_offset = offsetof(struct crypto_skcipher, base),
};
EXPORT_SYMBOL_GPL(crypto_skcipher_type);

struct crypto_skcipher *crypto_alloc_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return (struct crypto_skcipher *)crypto_alloc_tfm_node(alg_name, &crypto_skcipher_type, type, mask,
							       NUMA_NO_NODE);
}
EXPORT_SYMBOL_GPL(crypto_alloc_skcipher);

struct crypto_skcipher *crypto_alloc_sync_skcipher(const char *alg_name, u32 type, u32 mask)
{
	// Synchronous algorithms with small request contexts only: for
	// skciphers the key-optional bit marks a large one.
	type &= ~(CRYPTO_ALG_ASYNC | CRYPTO_ALG_KEY_OPTIONAL);
	// A bit that is 0 in type and 1 in mask must be clear in the algorithm found, so both kinds
	// are ruled out in the lookup.
	mask |= CRYPTO_ALG_ASYNC | CRYPTO_ALG_KEY_OPTIONAL;
	struct crypto_skcipher *tfm = crypto_alloc_skcipher(alg_name, type, mask);
	// The request size is known only once the transform exists, so it is checked here and an
	// oversized transform is freed again.
	if (!IS_ERR(tfm) && WARN_ON(crypto_skcipher_reqsize(tfm) > SKCIPHER_MAX_SYNC_REQSIZE)) {
		crypto_free_skcipher(tfm);
		return (struct crypto_skcipher *)ERR_PTR(-EINVAL);
	}
	return tfm;
}
EXPORT_SYMBOL_GPL(crypto_alloc_sync_skcipher);

int crypto_has_skcipher(const char *alg_name, u32 type, u32 mask)
{
	return crypto_type_has_alg(alg_name, &crypto_skcipher_type, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_has_skcipher);

int crypto_grab_skcipher(struct crypto_spawn *spawn, struct crypto_instance *inst, const char *name, u32 type,
			 u32 mask)
{
	spawn->frontend = &crypto_skcipher_type;
	return crypto_grab_spawn(spawn, inst, name, type, mask);
}
EXPORT_SYMBOL_GPL(crypto_grab_skcipher);

static int skcipher_prepare_alg(struct skcipher_alg *alg)
{
	struct crypto_alg *base = &alg->base;

	// The sizes are checked before any field is changed, so a refused algorithm is left as it
	// came.
	if (alg->ivsize > SKCIPHER_MAX_SIZE || alg->chunksize > SKCIPHER_MAX_SIZE ||
	    alg->walksize > SKCIPHER_MAX_SIZE)
		return -EINVAL;
	// The order matters, as walksize falls back on chunksize. A block size of 1 with chunksize 16
	// and no walksize gives a walksize of 16; with neither set, both equal the block size.
	if (!alg->chunksize)
		alg->chunksize = base->blocksize;
	if (!alg->walksize)
		alg->walksize = alg->chunksize;
	base->type = &crypto_skcipher_type;
	base->flags = (base->flags & ~CRYPTO_ALG_TYPE_MASK) | CRYPTO_ALG_TYPE_SKCIPHER;
	return 0;
}

int crypto_register_skcipher(struct skcipher_alg *alg)
{
	int err = skcipher_prepare_alg(alg);

	return err ? err : crypto_register_alg(&alg->base);
}
EXPORT_SYMBOL_GPL(crypto_register_skcipher);

void crypto_unregister_skcipher(struct skcipher_alg *alg) { crypto_unregister_alg(&alg->base); }
EXPORT_SYMBOL_GPL(crypto_unregister_skcipher);

int crypto_register_skciphers(struct skcipher_alg *algs, int count)
{
	return crypto_register_array(algs, count, crypto_register_skcipher, crypto_unregister_skcipher);
}
EXPORT_SYMBOL_GPL(crypto_register_skciphers);

void crypto_unregister_skciphers(struct skcipher_alg *algs, int count)
{
	// Removes them in the reverse of array order.
	for (int i = count - 1; i >= 0; i--)
		crypto_unregister_skcipher(&algs[i]);
}
EXPORT_SYMBOL_GPL(crypto_unregister_skciphers);

int skcipher_register_instance(struct crypto_template *tmpl, struct skcipher_instance *inst)
{
	if (WARN_ON(!inst->free))
		return -EINVAL;
	int err = skcipher_prepare_alg(&inst->alg);
	return err ? err : crypto_register_instance(tmpl, skcipher_crypto_instance(inst));
}
EXPORT_SYMBOL_GPL(skcipher_register_instance);

/* The simple instance: template(cipher) on one single-block cipher. */

static int skcipher_setkey_simple(struct crypto_skcipher *tfm, const u8 *key, unsigned int keylen)
{
	struct crypto_cipher *cipher = skcipher_cipher_simple(tfm);

	// The request flags of the outer transform are handed to the inner cipher first, so its setkey
	// works under the same conditions.
	cipher->base.flags = (cipher->base.flags & ~CRYPTO_TFM_REQ_MASK) |
			     (crypto_skcipher_get_flags(tfm) & CRYPTO_TFM_REQ_MASK);
	return crypto_cipher_setkey(cipher, key, keylen);
}

// Each transform gets a cipher of its own, so its key is not shared with other transforms of the
// instance. The context holds just the pointer, and skcipher_exit_tfm_simple destroys the cipher.
static int skcipher_init_tfm_simple(struct crypto_skcipher *tfm)
{
	struct crypto_spawn *spawn = (struct crypto_spawn *)skcipher_instance_ctx(skcipher_alg_instance(tfm));
	struct crypto_tfm *cipher = crypto_spawn_tfm(spawn, CRYPTO_ALG_TYPE_CIPHER, CRYPTO_ALG_TYPE_MASK);

	if (IS_ERR(cipher))
		return (int)PTR_ERR(cipher);
	*(struct crypto_cipher **)crypto_skcipher_ctx(tfm) = __crypto_cipher_cast(cipher);
	return 0;
}

static void skcipher_exit_tfm_simple(struct crypto_skcipher *tfm)
{
	struct crypto_cipher *cipher = skcipher_cipher_simple(tfm);

	crypto_destroy_tfm(cipher, crypto_cipher_tfm(cipher));
}

static void skcipher_free_instance_simple(struct skcipher_instance *inst)
{
	// The spawn lies in the instance's own memory, so it is dropped before that memory is freed.
	crypto_drop_spawn((struct crypto_spawn *)skcipher_instance_ctx(inst));
	kfree(inst);
}

// Builds an instance but does not register it: the template still has to supply encrypt and
// decrypt and call skcipher_register_instance. Failures come back as an ERR_PTR, never null.
struct skcipher_instance *skcipher_alloc_instance_simple(struct crypto_template *tmpl, struct crypto_attr **tb)
{
	u32 mask;
	int err = crypto_check_attr_type(tb, CRYPTO_ALG_TYPE_SKCIPHER, &mask);

	if (err)
		return (struct skcipher_instance *)ERR_PTR(err);
	// The spawn is placed in the same allocation, behind the instance, and shares its lifetime.
	auto *inst = (struct skcipher_instance *)kzalloc(sizeof(struct skcipher_instance) + sizeof(struct crypto_spawn), GFP_KERNEL);
	if (!inst)
		return (struct skcipher_instance *)ERR_PTR(-ENOMEM);
	auto *spawn = (struct crypto_spawn *)skcipher_instance_ctx(inst);

	// Adding the full type mask limits the lookup to single-block ciphers, whatever the caller's
	// mask says.
	err = crypto_grab_spawn(spawn, skcipher_crypto_instance(inst), crypto_attr_alg_name(tb[1]),
				CRYPTO_ALG_TYPE_CIPHER, mask | CRYPTO_ALG_TYPE_MASK);
	if (err)
		goto err_free_inst;
	{
		// The block limits the scope of this variable: C++ does not let the goto above jump past
		// its initialization.
		struct crypto_alg *cipher = spawn->alg;
		err = crypto_inst_setname(skcipher_crypto_instance(inst), tmpl->name, cipher);
		if (err)
			goto err_free_inst;

		inst->free = skcipher_free_instance_simple;
		inst->alg.base.blocksize = cipher->blocksize;
		inst->alg.base.align_mask = cipher->align_mask;
		inst->alg.base.priority = cipher->priority;
		inst->alg.min_keysize = cipher->ops.cipher.min_keysize;
		inst->alg.max_keysize = cipher->ops.cipher.max_keysize;
		// One block of IV is the default; a template with other needs changes it before
		// registering. chunksize and walksize stay 0 and are filled in from the block size by
		// skcipher_prepare_alg.
		inst->alg.ivsize = cipher->blocksize;
		inst->alg.base.ctx_size = sizeof(struct crypto_cipher *);
		inst->alg.setkey = skcipher_setkey_simple;
		inst->alg.init = skcipher_init_tfm_simple;
		inst->alg.exit = skcipher_exit_tfm_simple;
	}
	return inst;

err_free_inst:
	skcipher_free_instance_simple(inst);
	return (struct skcipher_instance *)ERR_PTR(err);
}
EXPORT_SYMBOL_GPL(skcipher_alloc_instance_simple);
