/*
 * The state of one chip set (one chip, or two interleaved ones) as both
 * CFI command sets keep it. state is read or changed only with mutex
 * held; whoever returns a chip to an idle state wakes everyone on wq.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>
#include <zelvo/wait.h>

/* The numbers appear in log messages. */
enum flash_chip_state {
	FL_READY = 0,
	FL_STATUS = 1,
	FL_CFI_QUERY = 2,
	FL_JEDEC_QUERY = 3,
	FL_ERASING = 4,
	FL_ERASE_SUSPENDING = 5,
	FL_ERASE_SUSPENDED = 6,
	FL_WRITING = 7,
	FL_WRITING_TO_BUFFER = 8,
	FL_OTP_WRITE = 9,
	FL_WRITE_SUSPENDING = 10,
	FL_WRITE_SUSPENDED = 11,
	FL_PM_SUSPENDED = 12,
	FL_SYNCING = 13,
	FL_UNLOADING = 14,
	FL_LOCKING = 15,
	FL_UNLOCKING = 16,
	FL_POINT = 17,
	FL_XIP_WHILE_ERASING = 18,
	FL_XIP_WHILE_WRITING = 19,
	FL_SHUTDOWN = 20,
};

struct flash_chip {
	u32 start;
	int ref_point_counter;
	enum flash_chip_state state;
	enum flash_chip_state oldstate;
	unsigned int erase_suspended : 1;
	u32 in_progress_block_addr;
	u32 in_progress_block_mask;
	struct mutex mutex;
	struct wait_queue_head wq;
	int word_write_time;
	int buffer_write_time;
	int erase_time;
	int word_write_time_max;
	int buffer_write_time_max;
	int erase_time_max;
	void *priv;
};

/* One per physical chip set whose chip has hardware partitions. */
struct flash_chip_shared {
	struct mutex lock;
	struct flash_chip *writing;
	struct flash_chip *erasing;
};
