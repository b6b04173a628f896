/*
 * Write-back of dirty folios (mm/filemap.cpp, mm/page-writeback.cpp): the
 * control record a write of pages takes, and the folio-level steps that
 * migration and reclaim need around it.
 */
#pragma once

#include <zelvo/types.h>

struct folio;

enum writeback_sync_modes {
	WB_SYNC_NONE,
	WB_SYNC_ALL,
};

struct writeback_control {
	long nr_to_write;
	long long range_start;
	long long range_end;
	enum writeback_sync_modes sync_mode;
	/* Written to free memory, not for integrity. */
	bool for_reclaim;
};

/* Sleeps until write-back of the folio ended. */
void folio_wait_writeback(struct folio *folio);
/* Ends write-back of the folio and wakes its waiters. */
void folio_end_writeback(struct folio *folio);
/* Clears the dirty state before a write; false when the folio was already clean. */
bool folio_clear_dirty_for_io(struct folio *folio);
/* Asks the mapping to drop the folio's private data; true when none remains. */
bool filemap_release_folio(struct folio *folio, gfp_t gfp);

/*
 * Inode write-back (fs/fs-writeback.cpp). Inodes are marked dirty and
 * written when asked; the flusher, its lists and periodic write-back come
 * with write-back proper.
 */
struct inode;
struct super_block;
/* Marks the inode dirty with IST_ dirty bits (IST_DIRTY_ALL for all). */
void __mark_inode_dirty(struct inode *inode, int flags);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, 0x7); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, 0x1); }
/* Writes the inode itself out now (sync: wait): 0 or the file system's error. */
int write_inode_now(struct inode *inode, int sync);
/* Takes the inode off its write-back list. */
void inode_io_list_del(struct inode *inode);
/* Waits until write-back of the inode (IST_SYNC) has ended. */
void inode_wait_writeback(struct inode *inode);
/* Waits for inode moves between write-back contexts (none without cgroup write-back). */
void inode_switch_wb_wait(struct super_block *sb);
