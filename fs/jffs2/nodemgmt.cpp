// Marking a node obsolete: its space becomes dirty (or wasted, when too
// little to be worth collecting) and its block moves to the list its new
// dirtiness calls for. Only memory changes: the node stays on flash as it
// is and newer nodes supersede it after a remount.
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>

#include "records.h"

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
			bool bad_used = false;
			struct jffs2_eraseblock *b;

			list_for_each_entry(b, &c->bad_used_list, list)
				if (b == jeb)
					bad_used = true;
			if (bad_used) {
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
		if (c->wbuf && c->wbuf_len) {
			list_add_tail(&jeb->list, &c->erasable_pending_wbuf_list);
		} else if (jiffies & 127) {
			// Erasing is started by whoever next reserves space or collects.
			list_add_tail(&jeb->list, &c->erase_pending_list);
			c->nr_erasing_blocks++;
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
