/*
 * Block control groups (block/blk-cgroup.cpp): what the page cache asks
 * of them. No group limits I/O yet.
 */
#pragma once

/* Whether the current task's block group or an ancestor is congested. */
bool blkcg_is_congested(void);
