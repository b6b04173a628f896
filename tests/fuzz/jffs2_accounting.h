/*
 * What the JFFS2 fuzz targets check of a mount record: every byte of every
 * block, and of the medium, counted once as used, dirty, free, wasted or
 * unchecked (or, for the medium, erasing or bad).
 */
#pragma once

#include "../../fs/jffs2/records.h"

inline bool accounting_adds_up(struct jffs2_sb_info *c)
{
	for (u32 i = 0; i < c->nr_blocks; i++) {
		auto *jeb = &c->blocks[i];
		if (jeb->used_size + jeb->dirty_size + jeb->free_size + jeb->wasted_size + jeb->unchecked_size !=
		    c->sector_size)
			return false;
	}
	return c->used_size + c->dirty_size + c->free_size + c->erasing_size + c->bad_size + c->wasted_size +
		       c->unchecked_size ==
	       c->flash_size;
}
