/*
 * The page cache of a mapping (mm/filemap.cpp, mm/truncate.cpp) as its
 * users see it: allocation masks, truncation and invalidation.
 */
#pragma once

#include <zelvo/fs.h>

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping) { return mapping->gfp_mask; }
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }

/* Removes the pages from lstart to lend (inclusive; -1: the end) of the mapping. */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
/* Removes every page for good before the inode goes. */
void truncate_inode_pages_final(struct address_space *mapping);
/* Drops the clean, unmapped pages of the index range: how many went. */
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
