// Recycling blocks with nothing valid left: each is erased, checked to read
// back as all 0xff and given a clean marker before it becomes free. A block
// that fails goes to the bad list; one the driver cannot erase just now
// (no memory, busy) waits for another try. The erase lock only guards the
// lists and counters: it is never held across a flash operation.
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/mtd/mtd.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uio.h>
#include <zelvo/wait.h>

#include "records.h"

// Takes eraseblocks through their recycling. jffs2_erase_pending_blocks drives it: a block leaves
// the pending list with its counters and references cleared, is erased by jffs2_erase_block and
// lands on the complete list. A later pass moves it to the checking list, where
// jffs2_mark_erased_block verifies it, writes the marker and puts it on the free list. The block's
// size moves along between the global counters, from the old sums to erasing_size and on to
// free_size, bad_size or back to dirty_size, so each list move and its counter change belong under
// the same hold of erase_free_sem.
#define ERASE_CHECK_CHUNK 4096u

// Back to the head of the pending list, its whole space dirty meanwhile.
static void jffs2_erase_refile(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	mutex_lock(&c->erase_free_sem);
	list_move(&jeb->list, &c->erase_pending_list);
	// With 64 KiB sectors, 65536 goes from erasing to dirty, and the next attempt takes the same
	// 65536 out of dirty again through jeb->dirty_size. nr_erasing_blocks stays as it is, since
	// the block is still waiting to be erased.
	c->erasing_size -= c->sector_size;
	c->dirty_size += c->sector_size;
	jeb->dirty_size = c->sector_size;
	mutex_unlock(&c->erase_free_sem);
}

// Decides between another try and retirement. An offset of 0xffffffff means the failing place is
// unknown, and such a block goes to the bad list without jffs2_mark_block_bad being asked. That
// function returns zero when the block may be tried again.
void jffs2_erase_failed(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 bad_offset)
{
	// A NAND block is given a second chance before it is marked bad.
	if (mtd_type_nand(c->mtd) && bad_offset != 0xffffffff && !jffs2_mark_block_bad(c, jeb, bad_offset)) {
		jffs2_erase_refile(c, jeb);
		return;
	}
	mutex_lock(&c->erase_free_sem);
	c->erasing_size -= c->sector_size;
	c->bad_size += c->sector_size;
	list_move(&jeb->list, &c->bad_list);
	c->nr_erasing_blocks--;
	mutex_unlock(&c->erase_free_sem);
	wake_up(&c->erase_wait);
}

// Erases one block that the caller has put on the erasing list, called without erase_free_sem.
// When it returns, the block is on the complete, pending or bad list.
void jffs2_erase_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	struct erase_info *instr;
	u32 bad_offset;
	int ret;

	instr = (struct erase_info *)kzalloc(sizeof(*instr), GFP_KERNEL);
	if (!instr) {
		pr_warn("jffs2: kzalloc for struct erase_info in jffs2_erase_block failed. Refiling block for later\n");
		jffs2_erase_refile(c, jeb);
		return;
	}
	instr->addr = jeb->offset;
	instr->len = c->sector_size;
	// Set beforehand so that a driver that reports no failing address leaves the unknown value in
	// place.
	instr->fail_addr = MTD_FAIL_ADDR_UNKNOWN;

	ret = mtd_erase(c->mtd, instr);
	if (!ret) {
		mutex_lock(&c->erase_free_sem);
		// At the tail, so blocks are checked in the order they were erased. The block is not free
		// yet and stays in erasing_size.
		list_move_tail(&jeb->list, &c->erase_complete_list);
		jffs2_gc_trigger(c);
		mutex_unlock(&c->erase_free_sem);
		wake_up(&c->erase_wait);
		kfree(instr);
		return;
	}

	// Copied out because instr is freed before the failure is handled.
	bad_offset = (u32)instr->fail_addr;
	kfree(instr);
	// These errors say nothing about the state of the block, so it must not end up on the bad
	// list.
	if (ret == -ENOMEM || ret == -EAGAIN) {
		jffs2_erase_refile(c, jeb);
		return;
	}
	if (ret == -EROFS)
		pr_warn("jffs2: Erase at 0x%08x failed immediately: -EROFS. Is the sector locked?\n", jeb->offset);
	else
		pr_warn("jffs2: Erase at 0x%08x failed immediately: errno %d\n", jeb->offset, ret);
	jffs2_erase_failed(c, jeb, bad_offset);
}

// Takes ref out of its owner's chain, with every other reference of that owner in the block.
static void jffs2_remove_node_refs_from_ino_list(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref,
						 struct jffs2_eraseblock *jeb)
{
	struct jffs2_inode_cache *ic = nullptr;
	// The chain ends at the owner, not at null, so the walk starts behind ref, passes the owner
	// once and comes round to ref from the front. Take owner, A, B, C with A and C in this block
	// and ref being A: C is cut out first, then the owner is met, then A is cut out and the walk
	// stops, leaving B alone in the chain.
	struct jffs2_raw_node_ref **prev = &ref->next_in_ino;

	for (;;) {
		struct jffs2_raw_node_ref *this_ = *prev;

		// A null next_in_ino marks the owner here, because references still in the chain have a
		// successor.
		if (!this_->next_in_ino) {
			// The owner record: carry on from its first reference.
			ic = (struct jffs2_inode_cache *)this_;
			prev = &ic->nodes;
			continue;
		}
		// Rounds the offset down to its sector: with sectors of 0x10000, 0x2345c gives 0x20000,
		// which is compared with the start of the block.
		if (jffs2_ref_ofs(this_) - jffs2_ref_ofs(this_) % c->sector_size == jeb->offset) {
			*prev = this_->next_in_ino;
			// Null tells jffs2_release_block_refs that this reference is already out of its chain,
			// so it is skipped when its slot comes up.
			this_->next_in_ino = nullptr;
			if (this_ == ref)
				break;
			continue;
		}
		prev = &this_->next_in_ino;
	}

	if (!ic) {
		jffs2_warning("inode_cache/xattr_datum/xattr_ref not found in remove_node_refs()!!\n");
		return;
	}
	// The three owner types share the class field, so it is read through the inode cache type
	// before the pointer is cast to the real one.
	switch (ic->class_) {
	case RAWNODE_CLASS_XATTR_DATUM:
		jffs2_release_xattr_datum(c, (struct jffs2_xattr_datum *)ic);
		break;
	case RAWNODE_CLASS_XATTR_REF:
		jffs2_release_xattr_ref(c, (struct jffs2_xattr_ref *)ic);
		break;
	default:
		// The chain is empty when it points at its own record. A record with a link count or a
		// parent left is kept even without nodes.
		if (ic->nodes == (struct jffs2_raw_node_ref *)ic && !ic->pino_nlink)
			jffs2_del_ino_cache(c, ic);
	}
}

// Walks the block's references slot by slot, detaches those still in a chain and frees the
// refblocks on the way. Called with erase_free_sem held, before the erase, so no chain goes on
// pointing into a block whose contents are about to vanish.
void jffs2_release_block_refs(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	struct jffs2_raw_node_ref *block, *ref;

	block = ref = jeb->first_node;
	while (ref) {
		if (ref->flash_offset == REF_LINK_NODE) {
			// The next refblock has to be read from the link slot before the block that contains
			// the slot is freed. A null link ends the loop after the last one.
			ref = ref->next_in_ino;
			jffs2_free_refblock(block);
			block = ref;
			continue;
		}
		if (ref->flash_offset != REF_EMPTY_NODE && ref->next_in_ino)
			jffs2_remove_node_refs_from_ino_list(c, ref, jeb);
		ref++;
	}
	jeb->first_node = jeb->last_node = nullptr;
}

// 0 when the block reads back erased, else the offset that does not, or -ENOMEM.
static int jffs2_block_check_erase(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 *bad_offset)
{
	size_t retlen;
	void *ebuf;
	u32 ofs;
	int ret;

	// A direct mapping saves the copying. If the device offers none, or maps less than the whole
	// sector, the check falls back to reads.
	ret = mtd_point(c->mtd, jeb->offset, c->sector_size, &retlen, &ebuf, nullptr);
	if (!ret) {
		if (retlen >= c->sector_size) {
			const u8 *p = (const u8 *)ebuf;

			for (u32 i = 0; i < c->sector_size; i += 4) {
				u32 word;

				memcpy(&word, p + i, 4);
				if (word != 0xffffffff) {
					mtd_unpoint(c->mtd, jeb->offset, c->sector_size);
					*bad_offset = jeb->offset + i;
					pr_warn("jffs2: Newly-erased block contained word 0x%lx at offset 0x%08x\n",
						(unsigned long)be32_to_cpu((__be32)word), *bad_offset);
					return -EIO;
				}
			}
			mtd_unpoint(c->mtd, jeb->offset, c->sector_size);
			return 0;
		}
		mtd_unpoint(c->mtd, jeb->offset, retlen);
	}

	ebuf = kmalloc(ERASE_CHECK_CHUNK, GFP_KERNEL);
	if (!ebuf) {
		pr_warn("jffs2: Failed to allocate page buffer for verifying erase at 0x%08x. Refiling\n", jeb->offset);
		// Lack of memory proves nothing about the flash, so it gets a code of its own, which makes
		// the caller put the block back for a later check.
		return -EAGAIN;
	}
	ret = 0;
	for (ofs = jeb->offset; ofs < jeb->offset + c->sector_size;) {
		// The last chunk may be shorter: a sector of 6144 bytes is read as 4096 and then 2048.
		u32 readlen = jeb->offset + c->sector_size - ofs < ERASE_CHECK_CHUNK ? jeb->offset + c->sector_size - ofs
										   : ERASE_CHECK_CHUNK;
		const u8 *p = (const u8 *)ebuf;

		*bad_offset = ofs;
		ret = mtd_read(c->mtd, ofs, readlen, &retlen, (u8 *)ebuf);
		if (ret) {
			pr_warn("jffs2: Read of newly-erased block at 0x%08x failed: %d. Putting on bad_list\n", ofs, ret);
			ret = -EIO;
			break;
		}
		if (retlen != readlen) {
			pr_warn("jffs2: Short read from newly-erased block at 0x%08x. Wanted %d, got %zd\n", ofs, readlen,
				(ssize_t)retlen);
			ret = -EIO;
			break;
		}
		for (u32 i = 0; i < readlen; i += 4) {
			__be32 word;

			memcpy(&word, p + i, 4);
			if (word != (__be32)0xffffffff) {
				*bad_offset += i;
				pr_warn("jffs2: Newly-erased block contained word 0x%lx at offset 0x%08x\n",
					(unsigned long)be32_to_cpu(word), *bad_offset);
				ret = -EIO;
				break;
			}
		}
		// The inner break leaves just the word loop; this one ends the reads, with *bad_offset at
		// the first word that differs.
		if (ret)
			break;
		ofs += readlen;
		cond_resched();
	}
	kfree(ebuf);
	return ret;
}

// Takes a block from the checking list to the free list, or hands it to jffs2_erase_failed. Called
// without erase_free_sem, as it reads and writes the flash.
static void jffs2_mark_erased_block(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	u32 bad_offset = 0xffffffff;
	size_t retlen;
	int ret;

	ret = jffs2_block_check_erase(c, jeb, &bad_offset);
	if (ret == -EAGAIN) {
		mutex_lock(&c->erase_free_sem);
		jffs2_gc_trigger(c);
		// Back to the head of the complete list, still counted as erasing. The erase itself is not
		// repeated, just the check.
		list_move(&jeb->list, &c->erase_complete_list);
		mutex_unlock(&c->erase_free_sem);
		return;
	}
	if (ret)
		goto filebad;

	// From here on a failure concerns the marker, which sits at the start of the block.
	bad_offset = jeb->offset;
	if (mtd_type_nand(c->mtd)) {
		if (jffs2_write_oob_cleanmarker(c, jeb))
			goto filebad;
	} else if (c->cleanmarker_size) {
		struct jffs2_unknown_node marker = {
			.magic = cpu_to_be16(JFFS2_MAGIC_BITMASK),
			.nodetype = cpu_to_be16(JFFS2_NODETYPE_CLEANMARKER),
			.totlen = cpu_to_be32(c->cleanmarker_size),
			.hdr_crc = 0,
		};
		struct kvec vecs[1];

		// Obtained before the lock is taken, for the jffs2_link_node_ref call further down.
		if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
			goto filebad;
		// Covers the header up to its own last 4 bytes, which are the checksum field.
		marker.hdr_crc = cpu_to_be32(crc32_le(0, &marker, sizeof(marker) - 4));
		vecs[0].iov_base = &marker;
		vecs[0].iov_len = sizeof(marker);
		ret = jffs2_flash_direct_writev(c, vecs, 1, jeb->offset, &retlen);
		if (ret) {
			pr_warn("jffs2: Write clean marker to block at 0x%08x failed: %d\n", jeb->offset, ret);
			goto filebad;
		}
		if (retlen != sizeof(marker)) {
			pr_warn("jffs2: Short write to newly-erased block at 0x%08x: Wanted %zd, got %zd\n", jeb->offset,
				sizeof(marker), (ssize_t)retlen);
			goto filebad;
		}
	}

	jeb->free_size = c->sector_size;
	mutex_lock(&c->erase_free_sem);
	c->erasing_size -= c->sector_size;
	c->free_size += c->sector_size;
	// An in-band marker takes up space in the block and needs a reference like other nodes. NAND
	// keeps it in the spare area, so there the whole sector stays free.
	if (c->cleanmarker_size && !mtd_type_nand(c->mtd))
		jffs2_link_node_ref(c, jeb, jeb->offset | REF_NORMAL, c->cleanmarker_size, nullptr);
	list_move_tail(&jeb->list, &c->free_list);
	c->nr_erasing_blocks--;
	c->nr_free_blocks++;
	__jffs2_dbg_acct_sanity_check_nolock(c, jeb);
	mutex_unlock(&c->erase_free_sem);
	wake_up(&c->erase_wait);
	return;

filebad:
	jffs2_erase_failed(c, jeb, bad_offset);
}

// Returns how many erased blocks went through the check, counting those that failed it or were put
// back. A count of 0 sets no limit, since work_done is at least 1 when it is compared.
int jffs2_erase_pending_blocks(struct jffs2_sb_info *c, int count)
{
	struct jffs2_eraseblock *jeb;
	int work_done = 0;

	mutex_lock(&c->erase_free_sem);
	while (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list)) {
		// Erased blocks are finished before another is started, so with one pending block the loop
		// runs twice: once to erase it and once to check it.
		if (!list_empty(&c->erase_complete_list)) {
			jeb = list_first_entry(&c->erase_complete_list, struct jffs2_eraseblock, list);
			// On a list of its own while the lock is dropped, so another caller cannot pick up the
			// same block.
			list_move(&jeb->list, &c->erase_checking_list);
			mutex_unlock(&c->erase_free_sem);
			jffs2_mark_erased_block(c, jeb);
			work_done++;
			if (work_done == count)
				return work_done;
		} else {
			jeb = list_first_entry(&c->erase_pending_list, struct jffs2_eraseblock, list);
			list_del(&jeb->list);
			c->erasing_size += c->sector_size;
			// The global sums lose exactly what this block contributed, so this has to come before
			// its own counters are zeroed.
			c->wasted_size -= jeb->wasted_size;
			c->free_size -= jeb->free_size;
			c->used_size -= jeb->used_size;
			c->dirty_size -= jeb->dirty_size;
			jeb->wasted_size = jeb->used_size = jeb->dirty_size = jeb->free_size = 0;
			jffs2_release_block_refs(c, jeb);
			list_add(&jeb->list, &c->erasing_list);
			// Noted before the erase, to tell afterwards whether the block came back because of a
			// counted failure or because the driver could not do it.
			int bad_count = jeb->bad_count;

			mutex_unlock(&c->erase_free_sem);
			jffs2_erase_block(c, jeb);
			// A driver that cannot erase just now (busy, no memory) is asked again by a
			// later call, not in a loop here; a NAND block failing for the first time is
			// retried at once.
			if (c->erase_pending_list.next == &jeb->list && jeb->bad_count == bad_count)
				return work_done;
		}
		cond_resched();
		mutex_lock(&c->erase_free_sem);
	}
	mutex_unlock(&c->erase_free_sem);
	return work_done;
}
