// The write buffer of media programmed a page at a time, once per page
// between erases: node bytes gather in a one-page buffer that is programmed
// when full, when writing moves to another block, or when a flush is asked
// for. Reads see the buffered bytes. A failed page write moves the block's
// still-valid nodes to a fresh block and retires the failed one. Also here:
// the NAND clean markers kept out of band, and marking blocks bad.
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/writeback.h>
#include <zelvo/crc32.h>

#include "records.h"
#include "summary.h"

// Keeps one page of pending bytes (wbuf, wbuf_ofs, wbuf_len) and a list of the inodes whose nodes
// are in it. jffs2_flash_writev() tops the page up, has jffs2_flush_wbuf() program it when it
// fills, and sends whole pages past it; jffs2_flash_read() lays the pending bytes over what the
// chip returned. wbuf_sem guards the page, and a flush needs alloc_sem as well. A failed flush
// runs jffs2_wbuf_recover(), which may leave rescued bytes in the buffer, so a caller that needs
// them on the medium flushes again. Where buffering is used, a set-up function must have prepared
// the semaphore and the page first.
struct jffs2_wbuf_inode {
	u32 ino;
	struct jffs2_wbuf_inode *next;
};

// Memory ran out for the list: every inode counts as having buffered data.
static struct jffs2_wbuf_inode inodes_unknown;
// A marker compared by address, not a real entry: it must never be walked or freed, which is why
// the list helpers test for it first.
#define WBUF_INODES_OOM (&inodes_unknown)

// Only the first oob_marker_len() bytes are written and compared, so a device with less free
// out-of-band space uses a prefix.
static const u8 oob_cleanmarker[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};

// Despite the name this rounds down to a page start: with 2048-byte pages 5000 gives 4096, and
// page_mod() gives the remaining 904. The remainder operator is used, not a mask, so the page size
// need not be a power of two.
static u32 page_div(struct jffs2_sb_info *c, u32 x) { return x - x % c->wbuf_pagesize; }
static u32 page_mod(struct jffs2_sb_info *c, u32 x) { return x % c->wbuf_pagesize; }
static u32 sector_addr(struct jffs2_sb_info *c, u32 x) { return x - x % c->sector_size; }

// Inode 0 asks whether anything at all is listed. After an allocation failure the answer is yes
// for every inode, which costs a needless flush but never misses a needed one.
static bool jffs2_wbuf_pending_for_ino(struct jffs2_sb_info *c, u32 ino)
{
	struct jffs2_wbuf_inode *this_ = c->wbuf_inodes;

	if (this_ == WBUF_INODES_OOM)
		return true;
	if (!ino)
		return this_ != nullptr;
	for (; this_; this_ = this_->next)
		if (this_->ino == ino)
			return true;
	return false;
}

static void jffs2_clear_wbuf_ino_list(struct jffs2_sb_info *c)
{
	struct jffs2_wbuf_inode *this_ = c->wbuf_inodes;

	if (this_ != WBUF_INODES_OOM) {
		while (this_) {
			struct jffs2_wbuf_inode *next = this_->next;

			kfree(this_);
			this_ = next;
		}
	}
	c->wbuf_inodes = nullptr;
}

// The write-out is armed before the list is consulted, so an inode already listed still gets one.
// When no entry can be allocated the list is freed and replaced by the marker: forgetting the
// inode would let a later flush request for it return without writing.
static void jffs2_wbuf_dirties_inode(struct jffs2_sb_info *c, u32 ino)
{
	struct jffs2_wbuf_inode *new_;

	jffs2_dirty_trigger(c);
	if (jffs2_wbuf_pending_for_ino(c, ino))
		return;
	new_ = (struct jffs2_wbuf_inode *)kmalloc(sizeof(*new_), GFP_KERNEL);
	if (!new_) {
		jffs2_clear_wbuf_ino_list(c);
		c->wbuf_inodes = WBUF_INODES_OOM;
		return;
	}
	new_->ino = ino;
	new_->next = c->wbuf_inodes;
	c->wbuf_inodes = new_;
}

// Blocks that emptied while the buffer held their nodes may be erased now.
void jffs2_refile_wbuf_blocks(struct jffs2_sb_info *c)
{
	static int n;

	// Roughly one block in 128 goes to erasable_list instead of straight to erasing; the static
	// counter varies the choice between blocks handled within the same jiffy. nr_erasing_blocks
	// counts only those queued for erasing.
	while (!list_empty(&c->erasable_pending_wbuf_list)) {
		struct jffs2_eraseblock *jeb =
			list_first_entry(&c->erasable_pending_wbuf_list, struct jffs2_eraseblock, list);

		if ((jiffies + (n++)) & 127) {
			list_move_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_gc_trigger(c);
		} else {
			list_move_tail(&jeb->list, &c->erasable_list);
		}
	}
}

// Takes a block out of writing after a failure. The current nextblock is on no list, so it is only
// forgotten; any other block must be unlinked before it is added elsewhere. A block with nodes
// goes to bad_used_list, an empty one straight to erasing, and REFILE_NOTEMPTY asserts that the
// second case cannot occur.
void jffs2_block_refile(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, int allow_empty)
{
	if (c->nextblock == jeb)
		c->nextblock = nullptr;
	else
		list_del(&jeb->list);
	if (jeb->first_node) {
		list_add(&jeb->list, &c->bad_used_list);
	} else {
		BUG_ON(allow_empty == REFILE_NOTEMPTY);
		list_add(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_gc_trigger(c);
	}
	if (jeb->free_size && !jffs2_prealloc_raw_node_refs(c, jeb, 1)) {
		// The rest of the block is never written: wasted, not worth collecting.
		jffs2_link_wasted(c, jeb, jffs2_write_pos(c, jeb), jeb->free_size);
	}
	jffs2_dbg_acct_sanity_check(c, jeb);
}

// Points the in-memory record of a live inode at the node's new place.
static void jffs2_wbuf_fix_inode(struct jffs2_sb_info *c, struct jffs2_inode_cache *ic, struct jffs2_raw_node_ref *raw,
				 struct jffs2_raw_node_ref *new_ref, const u8 *node)
{
	auto *un = (const struct jffs2_unknown_node *)node;
	struct jffs2_inode_info *f = jffs2_gc_fetch_inode(c, (int)ic->ino, !ic->pino_nlink);

	if (IS_ERR_OR_NULL(f)) {
		jffs2_error("Failed to iget() ino #%u, err %ld\n", ic->ino, f ? PTR_ERR(f) : 0L);
		BUG();
	}
	// A live inode can refer to the node from its data-less metadata node, from fragments, or from
	// a directory entry. Each keeps a pointer to the raw reference, which would otherwise go on
	// naming the retired block.
	if (be16_to_cpu(un->nodetype) == JFFS2_NODETYPE_INODE) {
		if (f->metadata && f->metadata->raw == raw) {
			f->metadata->raw = new_ref;
		} else {
			auto *ri = (const struct jffs2_raw_inode *)node;
			// The lookup starts at the node's file offset and moves forward, since newer data may
			// have replaced the node's first fragments. Finding no fragment for a node that is not
			// obsolete means the tree and the references disagree.
			struct jffs2_node_frag *frag = jffs2_lookup_node_frag(&f->fragtree, be32_to_cpu(ri->offset));

			while (frag && frag->node && frag->node->raw != raw)
				frag = jffs2_frag_next(frag);
			BUG_ON(!frag || !frag->node);
			frag->node->raw = new_ref;
		}
	} else if (be16_to_cpu(un->nodetype) == JFFS2_NODETYPE_DIRENT) {
		struct jffs2_full_dirent *fd;

		for (fd = f->dents; fd; fd = fd->next)
			if (fd->raw == raw) {
				fd->raw = new_ref;
				break;
			}
	}
	jffs2_gc_release_inode(c, f);
}

// Moves one saved node's reference to the new block and fixes its owner.
static void jffs2_wbuf_move_ref(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, struct jffs2_eraseblock *new_jeb,
				struct jffs2_raw_node_ref *raw, u32 rawlen, u32 ofs, const u8 *node)
{
	struct jffs2_raw_node_ref *new_ref, **p;
	struct jffs2_inode_cache *ic = nullptr;

	// The chain of an owner's nodes ends in the owner itself, so following next_in_ino to the last
	// element yields the cache record. A reference without a chain has no owner to fix.
	if (raw->next_in_ino) {
		struct jffs2_raw_node_ref *r = raw;

		while (r->next_in_ino)
			r = r->next_in_ino;
		ic = (struct jffs2_inode_cache *)r;
	}
	// The new reference inherits the old state, so an obsolete node stays obsolete in its new
	// place. It is linked without an owner because the chain is rewired by hand just below.
	new_ref = jffs2_link_node_ref(c, new_jeb, ofs | jffs2_ref_state(raw), rawlen, nullptr);
	if (ic) {
		// Unlink the old reference from its owner's chain and hang the new one first.
		for (p = &ic->nodes; *p != raw; p = &(*p)->next_in_ino)
			;
		*p = raw->next_in_ino;
		raw->next_in_ino = nullptr;
		new_ref->next_in_ino = ic->nodes;
		ic->nodes = new_ref;
		// Only an inode in the PRESENT state has in-memory structures to redirect. In the other
		// accepted states the chain in the cache record is enough.
		if (ic->class_ == RAWNODE_CLASS_INODE_CACHE && !jffs2_ref_is_obsolete(raw)) {
			switch (ic->state) {
			case INO_STATE_PRESENT:
				jffs2_wbuf_fix_inode(c, ic, raw, new_ref, node);
				break;
			case INO_STATE_UNCHECKED:
			case INO_STATE_CHECKEDABSENT:
			case INO_STATE_GC:
				break;
			default:
				jffs2_error("Inode #%u is in strange state %d!\n", ic->ino, ic->state);
				BUG();
			}
		}
	}
	// The old copy becomes dirt: its length leaves used_size or unchecked_size, whichever counted
	// it, and enters dirty_size, for the block and for the file system alike. An already obsolete
	// node was counted out earlier and must not be subtracted again.
	if (!jffs2_ref_is_obsolete(raw)) {
		if (jffs2_ref_state(raw) == REF_UNCHECKED) {
			jeb->unchecked_size -= rawlen;
			c->unchecked_size -= rawlen;
		} else {
			jeb->used_size -= rawlen;
			c->used_size -= rawlen;
		}
		jeb->dirty_size += rawlen;
		c->dirty_size += rawlen;
		raw->flash_offset = jffs2_ref_ofs(raw) | REF_OBSOLETE;
	}
}

// After a failed page write: rewrite the block's valid nodes elsewhere.
static void jffs2_wbuf_recover(struct jffs2_sb_info *c)
{
	struct jffs2_eraseblock *jeb = &c->blocks[c->wbuf_ofs / c->sector_size], *new_jeb;
	struct jffs2_raw_node_ref *raw, *first_raw = nullptr;
	u32 start, end, ofs, len, buffered;
	int nr_refile = 0, ret;
	size_t retlen;
	u8 *buf;

	// Taken before the block is refiled, because refiling turns the free tail into wasted space
	// and moves the write position. The node being written just now has no reference yet, so its
	// bytes lie past end and are not rescued; its writer gets the error.
	end = jffs2_write_pos(c, jeb);
	jffs2_block_refile(c, jeb, c->wbuf_ofs % c->mtd->erasesize ? REFILE_NOTEMPTY : REFILE_ANYWAY);
	BUG_ON(jeb->last_node && !jffs2_ref_is_obsolete(jeb->last_node) && jeb->free_size);

	// The first node reaching into the unwritten page.
	for (raw = jeb->first_node; raw && jffs2_ref_ofs(raw) < end; raw = jffs2_ref_successor(raw)) {
		struct jffs2_raw_node_ref *next = jffs2_ref_successor(raw);

		// A node is finished on the flash when its successor starts at or before the failed page.
		// With wbuf_ofs 4096 and nodes at 3000, 4000 and 4200, the first is skipped and rescue
		// begins at 4000.
		if (jffs2_ref_is_obsolete(raw) || (next && jffs2_ref_ofs(next) <= c->wbuf_ofs))
			continue;
		first_raw = raw;
		break;
	}
	if (!first_raw) {
		c->wbuf_len = 0;
		return;
	}

	// Each round tries to assemble the bytes from start to end in memory. If that fails, the first
	// node is given up, later obsolete ones are skipped, and a shorter range is tried until one
	// works or nothing is left.
	for (;;) {
		start = jffs2_ref_ofs(first_raw);
		nr_refile = 0;
		// Obsolete nodes inside the range count too: they are copied along with the rest and each
		// needs a reference in the new block.
		for (raw = first_raw; raw && jffs2_ref_ofs(raw) < end; raw = jffs2_ref_successor(raw))
			nr_refile++;

		buf = (u8 *)kmalloc(end - start, GFP_KERNEL);
		if (!buf) {
			pr_crit("jffs2: Malloc failure in wbuf recovery. Data loss ensues.\n");
			c->wbuf_lost = true;
		} else if (start < c->wbuf_ofs) {
			// The part before the failed page is already on the flash and is read back; the rest
			// comes from the buffer. In the example above that is 96 bytes from the flash.
			// Corrected or uncorrectable bit errors are tolerated as long as the full length
			// arrived.
			ret = mtd_read(c->mtd, start, c->wbuf_ofs - start, &retlen, buf);
			if ((ret == -EUCLEAN || ret == -EBADMSG) && retlen == c->wbuf_ofs - start)
				ret = 0;
			if (ret || retlen != c->wbuf_ofs - start) {
				pr_crit("jffs2: Old data are already lost in wbuf recovery. Data loss ensues.\n");
				c->wbuf_lost = true;
				kfree(buf);
				buf = nullptr;
			} else {
				memcpy(buf + (c->wbuf_ofs - start), c->wbuf, end - c->wbuf_ofs);
			}
		} else {
			memcpy(buf, c->wbuf + (start - c->wbuf_ofs), end - start);
		}
		if (buf)
			break;
		// Give up the first node and save the rest.
		do
			first_raw = jffs2_ref_successor(first_raw);
		while (first_raw && jffs2_ref_ofs(first_raw) < end && jffs2_ref_is_obsolete(first_raw));
		if (!first_raw || jffs2_ref_ofs(first_raw) >= end) {
			c->wbuf_len = 0;
			return;
		}
	}

	// The buffer's bytes are copied: nothing is left to flush while space is found.
	buffered = c->wbuf_len;
	c->wbuf_len = 0;
	// The collector's form of reservation is used because the flush already runs with alloc_sem
	// held.
	ret = jffs2_reserve_space_gc(c, end - start, &len, JFFS2_SUMMARY_NOSUM_SIZE);
	if (ret) {
		pr_warn("jffs2: Failed to allocate space for wbuf recovery. Data loss ensues.\n");
		c->wbuf_lost = true;
		kfree(buf);
		// With no block to go to, the next flush gives the bytes up and says so.
		if (!c->nextblock)
			c->wbuf_len = buffered;
		return;
	}
	// The moved nodes go out through mtd_write() and never pass jffs2_sum_add_kvec(), so a summary
	// collected for this block would lack them.
	jffs2_sum_disable_collecting(c->summary);
	ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, nr_refile);
	if (ret) {
		pr_warn("jffs2: Failed to allocate node refs for wbuf recovery. Data loss ensues.\n");
		c->wbuf_lost = true;
		kfree(buf);
		return;
	}

	new_jeb = c->nextblock;
	ofs = jffs2_write_pos(c, new_jeb);
	memset(c->wbuf, 0xff, c->wbuf_pagesize);
	// Whole pages are programmed at once and the remainder becomes the new buffer content. With
	// 2048-byte pages and 5000 bytes to save, 4096 are written and 904 stay in wbuf. Less than a
	// page stays there entirely, so recovery can finish without those bytes being on the medium.
	if (end - start >= c->wbuf_pagesize) {
		u32 towrite = page_div(c, end - start);

		ret = mtd_write(c->mtd, ofs, towrite, &retlen, buf);
		if (ret || retlen != towrite) {
			pr_crit("jffs2: Recovery of wbuf failed due to a second write error\n");
			c->wbuf_lost = true;
			if (retlen)
				jffs2_add_physical_node_ref(c, ofs | REF_OBSOLETE, ref_totlen(c, jeb, first_raw), nullptr);
			kfree(buf);
			return;
		}
		pr_notice("jffs2: Recovery of wbuf succeeded to %08x\n", ofs);
		c->wbuf_len = (end - start) - towrite;
		c->wbuf_ofs = ofs + towrite;
		memcpy(c->wbuf, buf + towrite, c->wbuf_len);
	} else {
		memcpy(c->wbuf, buf, end - start);
		c->wbuf_ofs = ofs;
		c->wbuf_len = end - start;
	}

	raw = first_raw;
	// Nodes keep their spacing: ofs grows by each node's full length, so a node 96 bytes after
	// start lands 96 bytes after the new position, matching the bytes copied from buf.
	while (raw && jffs2_ref_ofs(raw) < end) {
		struct jffs2_raw_node_ref *next = jffs2_ref_successor(raw);
		u32 rawlen = ref_totlen(c, jeb, raw);

		jffs2_wbuf_move_ref(c, jeb, new_jeb, raw, rawlen, ofs, buf + (jffs2_ref_ofs(raw) - start));
		ofs += rawlen;
		raw = next;
	}
	kfree(buf);

	if (first_raw == jeb->first_node && jffs2_block_on_list(jeb, &c->bad_used_list)) {
		// Nothing valid is left in the failed block.
		list_move(&jeb->list, &c->erase_pending_list);
		c->nr_erasing_blocks++;
		jffs2_gc_trigger(c);
	}
	jffs2_dbg_acct_sanity_check(c, jeb);
	jffs2_dbg_acct_sanity_check(c, new_jeb);
}

// Programs the buffered page; the caller holds alloc_sem, and wbuf_sem for writing. With pad set
// the page may be partly filled and the remainder is given up as wasted space; without it the
// caller has made the page full. On success the buffer is empty and positioned at the following
// page.
int jffs2_flush_wbuf(struct jffs2_sb_info *c, int pad)
{
	struct jffs2_eraseblock *wbuf_jeb;
	size_t retlen;
	int ret;

	if (!jffs2_is_writebuffered(c))
		return 0;
	if (!mutex_is_locked(&c->alloc_sem)) {
		pr_crit("jffs2: jffs2_flush_wbuf() called with alloc_sem not locked!\n");
		BUG();
	}
	if (!c->wbuf_len)
		return 0;
	// A recovery that found no new block left bytes of a retired block: they
	// cannot be written anywhere, and writing them into that block later
	// would program a failed page again.
	if (!c->nextblock) {
		memset(c->wbuf, 0xff, c->wbuf_pagesize);
		c->wbuf_len = 0;
		jffs2_clear_wbuf_ino_list(c);
		jffs2_refile_wbuf_blocks(c);
		return -ENOSPC;
	}

	wbuf_jeb = &c->blocks[c->wbuf_ofs / c->sector_size];
	// The reference for the padded tail is reserved before programming, so that a lack of memory
	// stops the flush while the page can still be written later.
	if (jffs2_prealloc_raw_node_refs(c, wbuf_jeb, (int)c->nextblock->allocated_refs + 1))
		return -ENOMEM;

	if (pad) {
		c->wbuf_len = PAD(c->wbuf_len);
		// The rest of the page reads as dirt; a padding node says how much when it fits.
		memset(c->wbuf + c->wbuf_len, 0, c->wbuf_pagesize - c->wbuf_len);
		// With 2048-byte pages and 2000 bytes in use, the padding node announces 48 bytes. When a
		// header would just fit or not fit at all, the tail stays zero.
		if (c->wbuf_len + sizeof(struct jffs2_unknown_node) < c->wbuf_pagesize) {
			auto *padnode = (struct jffs2_unknown_node *)(c->wbuf + c->wbuf_len);

			padnode->magic = cpu_to_be16(JFFS2_MAGIC_BITMASK);
			padnode->nodetype = cpu_to_be16(JFFS2_NODETYPE_PADDING);
			padnode->totlen = cpu_to_be32(c->wbuf_pagesize - c->wbuf_len);
			padnode->hdr_crc = cpu_to_be32(crc32_le(0, padnode, sizeof(*padnode) - 4));
		}
	}

	ret = mtd_write(c->mtd, c->wbuf_ofs, c->wbuf_pagesize, &retlen, c->wbuf);
	if (ret) {
		pr_warn("jffs2: jffs2_flush_wbuf(): Write failed with %d\n", ret);
		// The error is returned even when recovery saved the older nodes, because the write that
		// triggered the flush was not among them and must be repeated by its caller.
		jffs2_wbuf_recover(c);
		return ret;
	}
	if (retlen != c->wbuf_pagesize) {
		pr_warn("jffs2: jffs2_flush_wbuf(): Write was short: %zd instead of %d\n", (ssize_t)retlen,
			c->wbuf_pagesize);
		jffs2_wbuf_recover(c);
		return -EIO;
	}

	if (pad) {
		u32 waste = c->wbuf_pagesize - c->wbuf_len;

		if (wbuf_jeb->free_size < waste) {
			pr_crit("jffs2: jffs2_flush_wbuf(): Accounting error. wbuf at 0x%08x has 0x%03x bytes, 0x%03x left.\n",
				c->wbuf_ofs, c->wbuf_len, waste);
			pr_crit("jffs2: jffs2_flush_wbuf(): But free_size for block at 0x%08x is only 0x%08x\n",
				wbuf_jeb->offset, wbuf_jeb->free_size);
			BUG();
		}
		jffs2_link_wasted(c, wbuf_jeb, c->wbuf_ofs + c->wbuf_len, waste);
	}

	// Only now are the new copies on the medium, so blocks that held the originals may go. Doing
	// this before the write succeeded could erase the last good copy.
	jffs2_refile_wbuf_blocks(c);
	jffs2_clear_wbuf_ino_list(c);
	// Erased flash reads as 0xff, so alignment gaps between later nodes look untouched when the
	// page is programmed.
	memset(c->wbuf, 0xff, c->wbuf_pagesize);
	c->wbuf_ofs += c->wbuf_pagesize;
	c->wbuf_len = 0;
	return 0;
}

// Forces out whatever is buffered, padding the page; alloc_sem must be held. It returns 0 only if
// the final flush succeeded and no nodes were lost since the last call, since wbuf_lost is
// reported once here and then cleared.
int jffs2_flush_wbuf_pad(struct jffs2_sb_info *c)
{
	int ret;

	if (!c->wbuf)
		return 0;
	down_write(&c->wbuf_sem);
	ret = jffs2_flush_wbuf(c, 1);
	// Recovery may have left bytes in the buffer.
	if (ret)
		ret = jffs2_flush_wbuf(c, 1);
	// An empty buffer after a failed recovery is no success: nodes were given up.
	if (!ret && c->wbuf_lost)
		ret = -EIO;
	c->wbuf_lost = false;
	up_write(&c->wbuf_sem);
	return ret;
}

// Gets the buffered nodes of one inode, or of any inode when ino is 0, onto the medium. It prefers
// collection passes, whose copied nodes fill the page usefully, and pads only when collection is
// not possible or fails.
int jffs2_flush_wbuf_gc(struct jffs2_sb_info *c, u32 ino)
{
	u32 old_wbuf_ofs, old_wbuf_len;
	int ret = 0;

	if (!c->wbuf)
		return 0;
	mutex_lock(&c->alloc_sem);
	if (!jffs2_wbuf_pending_for_ino(c, ino)) {
		mutex_unlock(&c->alloc_sem);
		return 0;
	}
	old_wbuf_ofs = c->wbuf_ofs;
	old_wbuf_len = c->wbuf_len;

	if (c->unchecked_size) {
		// The collector cannot move anything before every inode is checked.
		ret = jffs2_flush_wbuf_pad(c);
	} else {
		// Progress shows as a change of wbuf_ofs: the page that held the data has then been
		// programmed. alloc_sem is dropped around each pass, so other writers may fill the page as
		// well, which ends the loop just the same.
		while (old_wbuf_len && old_wbuf_ofs == c->wbuf_ofs) {
			mutex_unlock(&c->alloc_sem);
			ret = jffs2_garbage_collect_pass(c);
			mutex_lock(&c->alloc_sem);
			if (ret) {
				ret = jffs2_flush_wbuf_pad(c);
				break;
			}
		}
	}
	mutex_unlock(&c->alloc_sem);
	return ret;
}

// Copies as much as fits and returns that count. It takes nothing when the buffer is empty and a
// whole page or more is offered, which leaves those bytes to the direct write.
u32 jffs2_fill_wbuf(struct jffs2_sb_info *c, const u8 *buf, u32 len)
{
	if (len && !c->wbuf_len && len >= c->wbuf_pagesize)
		return 0;
	if (len > c->wbuf_pagesize - c->wbuf_len)
		len = c->wbuf_pagesize - c->wbuf_len;
	memcpy(c->wbuf + c->wbuf_len, buf, len);
	c->wbuf_len += len;
	return len;
}

// Appends the vectors at position to, which must continue where the last write ended, apart from
// alignment bytes. The caller holds alloc_sem, since a flush may happen on the way. ino names the
// inode to list as having buffered data; 0 lists none.
int jffs2_flash_writev(struct jffs2_sb_info *c, const struct kvec *invecs, unsigned long count, loff_t to,
		       size_t *retlen, u32 ino)
{
	struct jffs2_eraseblock *jeb;
	size_t wbuf_retlen, donelen = 0;
	u32 outvec_to = (u32)to;
	int ret = 0;

	if (!jffs2_is_writebuffered(c))
		return jffs2_flash_direct_writev(c, invecs, count, to, retlen);

	down_write(&c->wbuf_sem);
	// This offset means no page has been chosen yet; the first write sets the buffer to the page
	// it falls in.
	if (c->wbuf_ofs == 0xffffffff) {
		c->wbuf_ofs = page_div(c, (u32)to);
		c->wbuf_len = page_mod(c, (u32)to);
		memset(c->wbuf, 0xff, c->wbuf_pagesize);
	}

	if (sector_addr(c, (u32)to) != sector_addr(c, c->wbuf_ofs)) {
		// Writing moves to another block: the old page goes out first.
		if (c->wbuf_len) {
			ret = jffs2_flush_wbuf(c, 1);
			if (ret)
				goto outerr;
		}
		c->wbuf_ofs = page_div(c, (u32)to);
		c->wbuf_len = page_mod(c, (u32)to);
	}

	if ((u64)to >> 32 || (u32)to != PAD(c->wbuf_ofs + c->wbuf_len)) {
		pr_crit("jffs2: %s(): Non-contiguous write to %08lx\n", __func__, (unsigned long)to);
		if (c->wbuf_len)
			pr_crit("jffs2: wbuf was previously %08x-%08x\n", c->wbuf_ofs, c->wbuf_ofs + c->wbuf_len);
		BUG();
	}

	// The previous node may have ended short of its alignment. If it filled 2046 of 2048 bytes,
	// the next write starts at 2048, so the remaining bytes count as used and the full page is
	// flushed before anything new is added.
	if (c->wbuf_len != page_mod(c, (u32)to)) {
		c->wbuf_len = page_mod(c, (u32)to);
		if (!c->wbuf_len) {
			c->wbuf_len = c->wbuf_pagesize;
			ret = jffs2_flush_wbuf(c, 0);
			if (ret)
				goto outerr;
		}
	}

	for (unsigned long invec = 0; invec < count; invec++) {
		u32 vlen = (u32)invecs[invec].iov_len;
		const u8 *v = (const u8 *)invecs[invec].iov_base;
		u32 wbuf_fill;

		// With 2048-byte pages, 1500 bytes buffered and a vector of 5000, the first 548 complete
		// the page, 4096 go directly to the flash, and 356 remain buffered.
		wbuf_fill = jffs2_fill_wbuf(c, v, vlen);
		if (c->wbuf_len == c->wbuf_pagesize) {
			ret = jffs2_flush_wbuf(c, 0);
			if (ret)
				goto outerr;
		}
		vlen -= wbuf_fill;
		outvec_to += wbuf_fill;
		donelen += wbuf_fill;
		v += wbuf_fill;

		if (vlen >= c->wbuf_pagesize) {
			// Whole pages go to the flash straight from the caller's bytes.
			u32 direct = page_div(c, vlen);

			ret = mtd_write(c->mtd, outvec_to, direct, &wbuf_retlen, v);
			if (ret < 0 || wbuf_retlen != direct) {
				jeb = &c->blocks[outvec_to / c->sector_size];
				jffs2_block_refile(c, jeb, REFILE_ANYWAY);
				if (!ret)
					ret = -EIO;
				goto outerr;
			}
			vlen -= direct;
			outvec_to += direct;
			donelen += direct;
			v += direct;
			// The direct write bypassed the buffer, which is empty here, so its position is moved
			// past the pages just written.
			c->wbuf_ofs = outvec_to;
		}

		wbuf_fill = jffs2_fill_wbuf(c, v, vlen);
		if (c->wbuf_len == c->wbuf_pagesize) {
			ret = jffs2_flush_wbuf(c, 0);
			if (ret)
				goto outerr;
		}
		outvec_to += wbuf_fill;
		donelen += wbuf_fill;
	}

	*retlen = donelen;
	ret = jffs2_sum_add_kvec(c, invecs, count, (u32)to);
	if (ret)
		goto outerr;
	if (c->wbuf_len && ino)
		jffs2_wbuf_dirties_inode(c, ino);
	up_write(&c->wbuf_sem);
	return 0;

// A zero retlen makes jffs2_account_failed_write() leave the space alone.
outerr:
	*retlen = 0;
	up_write(&c->wbuf_sem);
	return ret;
}

int jffs2_flash_write(struct jffs2_sb_info *c, loff_t ofs, size_t len, size_t *retlen, const u8 *buf)
{
	struct kvec vecs[1];

	if (!jffs2_is_writebuffered(c))
		return jffs2_flash_direct_write(c, ofs, len, retlen, buf);
	vecs[0].iov_base = (void *)buf;
	vecs[0].iov_len = len;
	return jffs2_flash_writev(c, vecs, 1, ofs, retlen, 0);
}

// Reads from the flash and then replaces the part that is still only in the buffer. wbuf_sem is
// held across both steps, so a flush cannot move the page on between them.
int jffs2_flash_read(struct jffs2_sb_info *c, loff_t ofs, size_t len, size_t *retlen, u8 *buf)
{
	loff_t orbf = 0, owbf = 0, lwbf = 0;
	int ret;

	if (!jffs2_is_writebuffered(c))
		return mtd_read(c->mtd, ofs, len, retlen, buf);

	down_read(&c->wbuf_sem);
	ret = mtd_read(c->mtd, ofs, len, retlen, buf);
	if ((ret == -EBADMSG || ret == -EUCLEAN) && *retlen == len) {
		if (ret == -EBADMSG)
			pr_warn("jffs2: mtd->read(0x%zx bytes from 0x%llx) returned ECC error\n", len,
				(unsigned long long)ofs);
		// The node checks judge the bytes.
		ret = 0;
	}

	if (!c->wbuf_pagesize || !c->wbuf_len || c->wbuf_ofs == 0xffffffff)
		goto exit;
	if (sector_addr(c, (u32)ofs) != sector_addr(c, c->wbuf_ofs))
		goto exit;

	// Say the buffer holds 300 bytes at 4096. A read of 50 at 4196 copies from buffer offset 100;
	// a read of 500 at 4000 keeps its first 96 bytes and takes the next 300 from the buffer.
	if (ofs >= c->wbuf_ofs) {
		owbf = ofs - c->wbuf_ofs;
		if (owbf > c->wbuf_len)
			goto exit;
		lwbf = c->wbuf_len - owbf;
		if (lwbf > (loff_t)len)
			lwbf = (loff_t)len;
	} else {
		orbf = c->wbuf_ofs - ofs;
		if (orbf > (loff_t)len)
			goto exit;
		lwbf = (loff_t)len - orbf;
		if (lwbf > c->wbuf_len)
			lwbf = c->wbuf_len;
	}
	if (lwbf > 0)
		memcpy(buf + orbf, c->wbuf + owbf, (size_t)lwbf);
exit:
	up_read(&c->wbuf_sem);
	return ret;
}

// ---- The delayed write-out ----

void jffs2_wbuf_sync_work(struct work_struct *work)
{
	struct jffs2_sb_info *c = container_of(to_delayed_work(work), struct jffs2_sb_info, wbuf_dwork);

	if (!c->os_priv || !sb_rdonly(c->os_priv))
		jffs2_flush_wbuf_gc(c, 0);
}

void jffs2_dirty_trigger(struct jffs2_sb_info *c)
{
	unsigned long delay;

	if (c->os_priv && sb_rdonly(c->os_priv))
		return;
	// dirty_writeback_interval is in hundredths of a second: 500 becomes 5000 ms.
	delay = __msecs_to_jiffies(dirty_writeback_interval * 10);
	// An armed write-out keeps its time.
	queue_delayed_work_on(WORK_CPU_UNBOUND, system_long_wq, &c->wbuf_dwork, delay);
}

// ---- NAND: clean markers out of band, bad blocks ----

static int oob_read(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 len)
{
	struct mtd_oob_ops ops = {};
	int ret;

	ops.mode = MTD_OOB_MODE_AUTO;
	ops.ooblen = len;
	ops.oobbuf = c->oobbuf;
	ret = mtd_read_oob(c->mtd, jeb->offset, &ops);
	if ((ret && ret != -EUCLEAN) || ops.oobretlen != ops.ooblen) {
		pr_err("jffs2: cannot read OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
		       jeb->offset, (ssize_t)ops.ooblen, (ssize_t)ops.oobretlen, ret);
		if (!ret || ret == -EUCLEAN)
			ret = -EIO;
		return ret;
	}
	return 0;
}

static u32 oob_marker_len(struct jffs2_sb_info *c) { return c->oobavail < 8 ? (u32)c->oobavail : 8u; }

// Returns 0 when the marker is present, 1 when the bytes differ, and a negative error when they
// cannot be read.
int jffs2_check_oob_cleanmarker(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	int ret = oob_read(c, jeb, oob_marker_len(c));

	if (ret)
		return ret;
	return memcmp(c->oobbuf, oob_cleanmarker, oob_marker_len(c)) ? 1 : 0;
}

int jffs2_oob_is_empty(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, int mode)
{
	// Four pages' worth of free out-of-band bytes are examined; jffs2_nand_flash_setup() sizes
	// oobbuf for this. A nonzero mode skips the clean marker at the front.
	u32 len = 4 * (u32)c->oobavail;
	int ret = oob_read(c, jeb, len);

	if (ret)
		return ret;
	for (u32 i = mode ? oob_marker_len(c) : 0; i < len; i++)
		if (c->oobbuf[i] != 0xff)
			return 1;
	return 0;
}

int jffs2_write_oob_cleanmarker(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	struct mtd_oob_ops ops = {};
	int ret;

	ops.mode = MTD_OOB_MODE_AUTO;
	ops.ooblen = oob_marker_len(c);
	ops.oobbuf = (u8 *)oob_cleanmarker;
	ret = mtd_write_oob(c->mtd, jeb->offset, &ops);
	if (ret || ops.oobretlen != ops.ooblen) {
		pr_err("jffs2: cannot write OOB for EB at %08x, requested %zd bytes, read %zd bytes, error %d\n",
		       jeb->offset, (ssize_t)ops.ooblen, (ssize_t)ops.oobretlen, ret);
		if (!ret)
			ret = -EIO;
		return ret;
	}
	return 0;
}

// Returns 0 while the block keeps its chance, 1 once it is marked bad, or the device's error if
// marking failed.
int jffs2_mark_block_bad(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 bad_offset)
{
	int ret;

	// A single failure may be passing: the block gets one more chance.
	if (++jeb->bad_count < 2)
		return 0;
	pr_warn("jffs2: marking eraseblock at %08x as bad\n", bad_offset);
	ret = mtd_block_markbad(c->mtd, bad_offset);
	return ret ? ret : 1;
}

// ---- Set-up per device type ----

static void wbuf_common_init(struct jffs2_sb_info *c)
{
	init_rwsem(&c->wbuf_sem);
	INIT_DELAYED_WORK(&c->wbuf_dwork, jffs2_wbuf_sync_work);
	c->wbuf_ofs = 0xffffffff;
}

// The page buffer of wbuf_pagesize bytes, announced where the device's
// buffering is not implied by its type.
static int wbuf_alloc(struct jffs2_sb_info *c, bool announce)
{
	c->wbuf = (unsigned char *)kmalloc(c->wbuf_pagesize, GFP_KERNEL);
	if (!c->wbuf)
		return -ENOMEM;
	if (announce)
		pr_info("jffs2: write-buffering enabled buffer (%d) erasesize (%d)\n", c->wbuf_pagesize, c->sector_size);
	return 0;
}

static void wbuf_free(struct jffs2_sb_info *c)
{
	kfree(c->wbuf);
	c->wbuf = nullptr;
}

// A device without out-of-band bytes is left unbuffered. Otherwise clean markers live out of band,
// so their in-block size is 0. If the second allocation fails, the page buffer is released again.
int jffs2_nand_flash_setup(struct jffs2_sb_info *c)
{
	size_t oobsize;

	if (!c->mtd->oobsize)
		return 0;
	c->cleanmarker_size = 0;
	if (!c->mtd->oobavail) {
		pr_err("jffs2: inconsistent device description\n");
		return -EINVAL;
	}
	wbuf_common_init(c);
	c->oobavail = (int)c->mtd->oobavail;
	c->wbuf_pagesize = c->mtd->writesize;
	if (wbuf_alloc(c, false))
		return -ENOMEM;
	if ((size_t)c->oobavail > (size_t)-1 / 4) {
		wbuf_free(c);
		return -ENOMEM;
	}
	oobsize = (size_t)c->oobavail * 4;
	c->oobbuf = (unsigned char *)kmalloc(oobsize, GFP_KERNEL);
	if (!c->oobbuf) {
		wbuf_free(c);
		return -ENOMEM;
	}
	return 0;
}

void jffs2_nand_flash_cleanup(struct jffs2_sb_info *c)
{
	wbuf_free(c);
	kfree(c->oobbuf);
	c->oobbuf = nullptr;
}

int jffs2_dataflash_setup(struct jffs2_sb_info *c)
{
	c->cleanmarker_size = 0;
	wbuf_common_init(c);
	c->wbuf_pagesize = c->mtd->erasesize;
	// A block of whole pages, at least 8 KiB.
	c->sector_size = 8 * c->mtd->erasesize;
	// Doubling keeps the block a multiple of the page: pages of 528 bytes give 4224, then 8448.
	while (c->sector_size < 8192)
		c->sector_size *= 2;
	c->flash_size = (u32)c->mtd->size;
	// A tail smaller than a block cannot be used: 20000 bytes in blocks of 8448 shrink to 16896.
	if (c->flash_size % c->sector_size) {
		c->flash_size = c->flash_size / c->sector_size * c->sector_size;
		pr_warn("jffs2: flash size adjusted to %dKiB\n", c->flash_size / 1024);
	}
	return wbuf_alloc(c, true);
}

void jffs2_dataflash_cleanup(struct jffs2_sb_info *c) { wbuf_free(c); }

int jffs2_nor_wbuf_flash_setup(struct jffs2_sb_info *c)
{
	// A clean marker takes whole programming regions.
	c->cleanmarker_size = c->mtd->writesize > 16 ? c->mtd->writesize : 16;
	wbuf_common_init(c);
	c->wbuf_pagesize = c->mtd->writesize;
	return wbuf_alloc(c, false);
}

void jffs2_nor_wbuf_flash_cleanup(struct jffs2_sb_info *c) { wbuf_free(c); }

int jffs2_ubivol_setup(struct jffs2_sb_info *c)
{
	c->cleanmarker_size = 0;
	// A volume writable byte by byte needs no page buffer, so wbuf is not allocated.
	if (c->mtd->writesize == 1)
		return 0;
	wbuf_common_init(c);
	c->wbuf_pagesize = c->mtd->writesize;
	return wbuf_alloc(c, true);
}

void jffs2_ubivol_cleanup(struct jffs2_sb_info *c) { wbuf_free(c); }
