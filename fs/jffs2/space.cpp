// Space for new nodes: a writer reserves room at the write position of the
// current block (nextblock), keeping back what the block's summary will
// need; the written node is then recorded there. Obsoleting a node turns its
// space dirty and refiles its block. Free blocks are kept in reserve for
// deletions and the collector, which runs here when they run short.
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>

#include "records.h"
#include "summary.h"

void jffs2_set_reserve_levels(struct jffs2_sb_info *c)
{
	// 2 % of the medium plus 100 bytes a block, in whole blocks, on top of the deletions' two.
	u32 size = c->flash_size / 50 + c->nr_blocks * 100 + c->sector_size - 1;

	c->resv_blocks_deletion = 2;
	c->resv_blocks_write = (u8)(c->resv_blocks_deletion + size / c->sector_size);
	c->resv_blocks_gctrigger = (u8)(c->resv_blocks_write + 1);
	c->resv_blocks_gcmerge = (u8)(c->resv_blocks_deletion + 1);
	c->resv_blocks_gcbad = 0;
	c->vdirty_blocks_gctrigger = c->resv_blocks_gctrigger;
	c->nospc_dirty_size = c->sector_size + c->flash_size / 100;
}

void jffs2_link_wasted(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb, u32 ofs, u32 len)
{
	jffs2_link_node_ref(c, jeb, ofs | REF_OBSOLETE, len, nullptr);
	c->dirty_size -= len;
	c->wasted_size += len;
	jeb->dirty_size -= len;
	jeb->wasted_size += len;
}

static bool jffs2_rp_can_write(struct jffs2_sb_info *c)
{
	u32 avail = c->dirty_size + c->free_size + c->unchecked_size + c->erasing_size - c->nospc_dirty_size -
		    c->resv_blocks_write * c->sector_size;

	return avail > c->mount_opts.rp_size || capable(CAP_SYS_RESOURCE);
}

// Files nextblock by its dirtiness; its wasted space counts as dirty once the block is worth collecting.
static void jffs2_close_nextblock(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	if (!jeb)
		return;
	if (jffs2_is_dirty(jeb->wasted_size + jeb->dirty_size)) {
		c->dirty_size += jeb->wasted_size;
		c->wasted_size -= jeb->wasted_size;
		jeb->dirty_size += jeb->wasted_size;
		jeb->wasted_size = 0;
		if (jffs2_very_dirty(c, jeb->dirty_size))
			list_add_tail(&jeb->list, &c->very_dirty_list);
		else
			list_add_tail(&jeb->list, &c->dirty_list);
	} else {
		list_add_tail(&jeb->list, &c->clean_list);
	}
	c->nextblock = nullptr;
}

// Takes a free block as nextblock, or starts an erase so that one appears.
static int jffs2_find_nextblock(struct jffs2_sb_info *c)
{
	if (list_empty(&c->free_list)) {
		if (!c->nr_erasing_blocks && !list_empty(&c->erasable_list)) {
			list_move_tail(c->erasable_list.next, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_gc_trigger(c);
		}
		if (c->nr_erasing_blocks) {
			jffs2_erase_pending_blocks(c, 1);
			return -EAGAIN;
		}
		if (!list_empty(&c->erasable_pending_wbuf_list)) {
			// A flush lets the blocks waiting on the buffer be erased.
			if (c->wbuf_len)
				jffs2_flush_wbuf_pad(c);
			else
				jffs2_refile_wbuf_blocks(c);
			return -EAGAIN;
		}
		pr_crit("jffs2: Argh. No free space left for GC. nr_erasing_blocks is %d. nr_free_blocks is %d. "
			"(erasableempty: %s, erasingempty: %s, erasependingempty: %s)\n",
			0, c->nr_free_blocks, list_empty(&c->erasable_list) ? "yes" : "no",
			list_empty(&c->erasing_list) ? "yes" : "no", list_empty(&c->erase_pending_list) ? "yes" : "no");
		return -ENOSPC;
	}

	c->nextblock = list_first_entry(&c->free_list, struct jffs2_eraseblock, list);
	list_del(&c->nextblock->list);
	c->nr_free_blocks--;
	jffs2_sum_reset_collected(c->summary);

	// A new block starts a new buffer page.
	if (c->wbuf && c->wbuf_ofs % c->sector_size == 0 && !c->wbuf_len)
		c->wbuf_ofs = 0xffffffff;
	return 0;
}

static int jffs2_do_reserve_space(struct jffs2_sb_info *c, u32 minsize, u32 *len, u32 sumsize)
{
	struct jffs2_eraseblock *jeb = c->nextblock;
	u32 reserved_size = 0;
	int ret;

restart:
	if (jeb && sumsize != JFFS2_SUMMARY_NOSUM_SIZE && !jffs2_sum_is_disabled(c->summary)) {
		reserved_size = PAD(c->summary->sum_size + sumsize + JFFS2_SUMMARY_FRAME_SIZE);
		if (PAD(minsize) + reserved_size <= jeb->free_size)
			goto found;
		// The block cannot take the node and its summary: write the summary and move on.
		ret = jffs2_sum_write_sumnode(c);
		if (ret)
			return ret;
		if (c->nextblock != jeb) {
			// A failed flush of the summary retired the block (and may have
			// taken another): closing it too would file it twice.
			jeb = c->nextblock;
			goto restart;
		}
		if (!jffs2_sum_is_disabled(c->summary)) {
			jffs2_close_nextblock(c, jeb);
			jeb = nullptr;
			reserved_size = PAD(c->summary->sum_size + sumsize + JFFS2_SUMMARY_FRAME_SIZE);
		}
	}
	if (jeb) {
		// The plain path: no summary for this node, or none for this block.
		reserved_size = 0;
		while (jeb && jeb->free_size < minsize) {
			if (c->wbuf_len) {
				ret = jffs2_flush_wbuf_pad(c);
				if (ret)
					return ret;
				jeb = c->nextblock;
				continue;
			}
			ret = jffs2_prealloc_raw_node_refs(c, jeb, 1);
			if (ret)
				return ret;
			// The rest of the block is too small for anything: it is wasted.
			jffs2_link_wasted(c, jeb, jffs2_write_pos(c, jeb), jeb->free_size);
			jffs2_close_nextblock(c, jeb);
			jeb = nullptr;
		}
		if (jeb)
			goto found;
	}

	for (;;) {
		ret = jffs2_find_nextblock(c);
		if (ret)
			return ret;
		jeb = c->nextblock;
		if (jeb->free_size == c->sector_size - c->cleanmarker_size)
			break;
		pr_warn("jffs2: Eep. Block 0x%08x taken from free_list had free_size of 0x%08x!!\n", jeb->offset,
			jeb->free_size);
		goto restart;
	}
	if (sumsize == JFFS2_SUMMARY_NOSUM_SIZE || jffs2_sum_is_disabled(c->summary))
		reserved_size = 0;

found:
	*len = jeb->free_size - reserved_size;
	// The in-band clean marker has served once another node lands in the block.
	if (c->cleanmarker_size && jeb->used_size == c->cleanmarker_size && jeb->first_node &&
	    !jeb->first_node->next_in_ino)
		jffs2_mark_node_obsolete(c, jeb->first_node);
	return 0;
}

int jffs2_reserve_space(struct jffs2_sb_info *c, u32 minsize, u32 *len, int prio, u32 sumsize)
{
	int ret = -EAGAIN;

	minsize = PAD(minsize);
	mutex_lock(&c->alloc_sem);

	if (prio != ALLOC_DELETION && !jffs2_rp_can_write(c)) {
		ret = -ENOSPC;
		goto out;
	}
	while (ret == -EAGAIN) {
		while (c->nr_free_blocks + c->nr_erasing_blocks < (u32)c->resv_blocks_write) {
			u32 dirty, avail;

			dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size +
				c->unchecked_size;
			avail = c->free_size + c->dirty_size + c->erasing_size + c->unchecked_size;
			if (dirty < c->nospc_dirty_size || avail / c->sector_size <= c->resv_blocks_write) {
				if (prio == ALLOC_DELETION &&
				    c->nr_free_blocks + c->nr_erasing_blocks >= (u32)c->resv_blocks_deletion)
					break;
				ret = -ENOSPC;
				goto out;
			}

			mutex_unlock(&c->alloc_sem);
			ret = jffs2_garbage_collect_pass(c);
			if (ret == -EAGAIN) {
				if (c->nr_erasing_blocks && list_empty(&c->erase_pending_list) &&
				    list_empty(&c->erase_complete_list))
					wait_event(c->erase_wait, !c->nr_erasing_blocks ||
									  !list_empty(&c->erase_pending_list) ||
									  !list_empty(&c->erase_complete_list));
			} else if (ret) {
				return ret;
			}
			cond_resched();
			if (signal_pending(current))
				return -EINTR;
			mutex_lock(&c->alloc_sem);
		}
		ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
	}

	if (!ret)
		ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
out:
	if (ret)
		mutex_unlock(&c->alloc_sem);
	return ret;
}

int jffs2_reserve_space_gc(struct jffs2_sb_info *c, u32 minsize, u32 *len, u32 sumsize)
{
	int ret;

	minsize = PAD(minsize);
	for (;;) {
		ret = jffs2_do_reserve_space(c, minsize, len, sumsize);
		if (ret != -EAGAIN)
			break;
		cond_resched();
	}
	if (!ret)
		ret = jffs2_prealloc_raw_node_refs(c, c->nextblock, 1);
	return ret;
}

struct jffs2_raw_node_ref *jffs2_add_physical_node_ref(struct jffs2_sb_info *c, u32 ofs, u32 len,
						       struct jffs2_inode_cache *ic)
{
	struct jffs2_eraseblock *jeb = &c->blocks[ofs / c->sector_size];
	struct jffs2_raw_node_ref *new_;

	// Only the buffer's padding may land once nextblock is closed.
	if ((c->nextblock || (ofs & 3) != REF_OBSOLETE) &&
	    (jeb != c->nextblock || (ofs & ~3u) != jffs2_write_pos(c, jeb))) {
		pr_warn("jffs2: argh. node added in wrong place at 0x%08x(%d)\n", ofs & ~3u, ofs & 3);
		if (c->nextblock)
			pr_warn("jffs2: nextblock 0x%08x", c->nextblock->offset);
		else
			pr_warn("jffs2: No nextblock");
		pr_cont(", expected at %08x\n", jffs2_write_pos(c, jeb));
		return (struct jffs2_raw_node_ref *)ERR_PTR(-EINVAL);
	}

	new_ = jffs2_link_node_ref(c, jeb, ofs, len, ic);
	if (!jeb->free_size && !jeb->dirty_size && !jffs2_is_dirty(jeb->wasted_size)) {
		// A full block with nothing to collect goes straight to the clean list.
		if (jffs2_is_writebuffered(c) && c->wbuf_len)
			jffs2_flush_wbuf_pad(c);
		list_add_tail(&jeb->list, &c->clean_list);
		c->nextblock = nullptr;
	}
	jffs2_dbg_acct_sanity_check(c, jeb);
	return new_;
}

void jffs2_complete_reservation(struct jffs2_sb_info *c)
{
	jffs2_gc_trigger(c);
	mutex_unlock(&c->alloc_sem);
}

void jffs2_mark_node_obsolete(struct jffs2_sb_info *c, struct jffs2_raw_node_ref *ref)
{
	struct jffs2_eraseblock *jeb;
	u32 blocknr, freed, addedsize;

	if (!ref) {
		pr_notice("jffs2: EEEEEK. jffs2_mark_node_obsolete called with NULL node\n");
		return;
	}
	if (jffs2_ref_is_obsolete(ref))
		return;
	blocknr = ref->flash_offset / c->sector_size;
	if (blocknr >= c->nr_blocks) {
		pr_notice("jffs2: raw node at 0x%08x is off the end of device!\n", ref->flash_offset);
		BUG();
	}
	jeb = &c->blocks[blocknr];

	freed = ref_totlen(c, jeb, ref);
	if (jffs2_ref_state(ref) == REF_UNCHECKED) {
		jeb->unchecked_size -= freed;
		c->unchecked_size -= freed;
	} else {
		jeb->used_size -= freed;
		c->used_size -= freed;
	}

	if ((jeb->dirty_size || jffs2_is_dirty(jeb->wasted_size + freed)) && jeb != c->nextblock) {
		jeb->dirty_size += freed;
		c->dirty_size += freed;
		addedsize = freed;
		if (jeb->wasted_size) {
			if (jffs2_block_on_list(jeb, &c->bad_used_list)) {
				// A failing block keeps its wasted space where it is.
				addedsize = 0;
			} else {
				jeb->dirty_size += jeb->wasted_size;
				c->dirty_size += jeb->wasted_size;
				c->wasted_size -= jeb->wasted_size;
				addedsize += jeb->wasted_size;
				jeb->wasted_size = 0;
			}
		}
	} else {
		jeb->wasted_size += freed;
		c->wasted_size += freed;
		addedsize = 0;
	}
	ref->flash_offset = jffs2_ref_ofs(ref) | REF_OBSOLETE;
	jffs2_dbg_acct_sanity_check(c, jeb);

	// The scan builds the block lists only once it has seen every block.
	if (c->flags & JFFS2_SB_FLAG_SCANNING)
		return;

	if (jeb == c->nextblock)
		return;
	if (!jeb->used_size && !jeb->unchecked_size) {
		if (jeb == c->gcblock)
			c->gcblock = nullptr;
		else
			list_del(&jeb->list);
		if (jffs2_is_writebuffered(c) && c->wbuf_len) {
			// Its last nodes may still sit in the buffer: erase it after the next flush.
			list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
		} else if (jiffies & 127) {
			list_add_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
			jffs2_gc_trigger(c);
		} else {
			// One time in 128 the block waits, so that it is not reused at once.
			list_add_tail(&jeb->list, &c->erasable_list);
		}
		return;
	}
	if (jeb == c->gcblock)
		return;
	if (jffs2_is_dirty(jeb->dirty_size) && !jffs2_is_dirty(jeb->dirty_size - addedsize)) {
		list_move_tail(&jeb->list, &c->dirty_list);
	} else if (jffs2_very_dirty(c, jeb->dirty_size) && !jffs2_very_dirty(c, jeb->dirty_size - addedsize)) {
		list_move_tail(&jeb->list, &c->very_dirty_list);
	}
}

int jffs2_thread_should_wake(struct jffs2_sb_info *c)
{
	int ret = 0;
	u32 dirty;
	int nr_very_dirty = 0;
	struct jffs2_eraseblock *jeb;

	if (!list_empty(&c->erase_complete_list) || !list_empty(&c->erase_pending_list))
		return 1;
	if (c->unchecked_size)
		return 1;

	dirty = c->dirty_size + c->erasing_size - c->nr_erasing_blocks * c->sector_size;
	if (c->nr_free_blocks + c->nr_erasing_blocks < (u32)c->resv_blocks_gctrigger && dirty > c->nospc_dirty_size)
		ret = 1;

	list_for_each_entry(jeb, &c->very_dirty_list, list) {
		nr_very_dirty++;
		if (c->vdirty_blocks_gctrigger && nr_very_dirty == c->vdirty_blocks_gctrigger) {
			ret = 1;
			break;
		}
	}
	return ret;
}
