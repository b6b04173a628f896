/*
 * Whole-folio bios for block-mapped files (fs/mpage.cpp): folios whose
 * blocks lie in one contiguous run on the device, continuing the previous
 * folio's run, share one bio; any other folio goes through its buffers.
 */
#pragma once

#include <zelvo/buffer_head.h>

struct readahead_control;
struct writeback_control;
struct address_space;
struct folio;

void mpage_readahead(struct readahead_control *rac, map_block_fn *map);
/* Reads the locked folio: 0 (its I/O end unlocks it). */
int mpage_read_folio(struct folio *folio, map_block_fn *map);
int mpage_writepages(struct address_space *mapping, struct writeback_control *wbc, map_block_fn *map);
