// The space accounting check: every byte of a block, and of the mount, is
// counted in exactly one of its counters. A mismatch is a defect of this
// code, never of the medium.
#include <zelvo/bug.h>

#include "records.h"

void __jffs2_dbg_acct_sanity_check_nolock(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	if (unlikely(jeb && jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size +
					    jeb->unchecked_size !=
				    c->sector_size)) {
		jffs2_error("eeep, space accounting for block at 0x%08x is screwed.\n", jeb->offset);
		jffs2_error("free %#08x + dirty %#08x + used %#08x + wasted %#08x + unchecked %#08x != total %#08x.\n",
			    jeb->free_size, jeb->dirty_size, jeb->used_size, jeb->wasted_size, jeb->unchecked_size,
			    c->sector_size);
		BUG();
	}
	if (unlikely(c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
			     c->unchecked_size !=
		     c->flash_size)) {
		jffs2_error("eeep, space accounting superblock info is screwed.\n");
		jffs2_error("free %#08x + dirty %#08x + used %#08x + erasing %#08x + bad %#08x + wasted %#08x + "
			    "unchecked %#08x != total %#08x.\n",
			    c->free_size, c->dirty_size, c->used_size, c->erasing_size, c->bad_size, c->wasted_size,
			    c->unchecked_size, c->flash_size);
		BUG();
	}
}

// The same check where the block lists are not being changed at the time.
void jffs2_dbg_acct_sanity_check(struct jffs2_sb_info *c, struct jffs2_eraseblock *jeb)
{
	__jffs2_dbg_acct_sanity_check_nolock(c, jeb);
}
