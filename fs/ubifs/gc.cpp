/*
 * Garbage collection. Only what space finding asks of it so far: index
 * LEBs that garbage collection emptied are not kept yet, so there is never
 * one to hand back to the index commit.
 */
#include "misc.h"

int ubifs_get_idx_gc_leb(struct ubifs_info *) { return -ENOSPC; }
