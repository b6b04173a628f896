// Inode write-back as the inode cache needs it: marking an inode dirty,
// writing it out on request and waiting for write-back in progress. The
// write-back lists and the flusher that walks them come with write-back.
#include <zelvo/fs.h>
#include <zelvo/writeback.h>
#include <zelvo/backing-dev.h>
#include <zelvo/wait_bit.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>
#include <zelvo/sysctl.h>
#include <limits.h>

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_super;
	unsigned long dirty = (unsigned long)flags;

	if (dirty & IST_DIRTY_INODE) {
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, (int)(dirty & (IST_DIRTY_INODE | IST_DIRTY_TIME)));
		// A real metadata change writes the lazy times with it.
		dirty &= ~(unsigned long)IST_DIRTY_TIME;
	} else if ((dirty & IST_DIRTY_TIME) && sb->s_op->dirty_inode) {
		sb->s_op->dirty_inode(inode, IST_DIRTY_TIME);
	}
	if ((inode->i_state_bits & dirty) == dirty)
		return;
	bool was_dirty = inode->i_state_bits & IST_DIRTY_ALL;
	if ((dirty & IST_DIRTY_INODE) && (inode->i_state_bits & IST_DIRTY_TIME))
		inode->i_state_bits &= ~(unsigned long)IST_DIRTY_TIME;
	// An inode on its way out or not yet hashed is not queued for write-back.
	inode->i_state_bits |= dirty;
	if (!was_dirty) {
		inode->i_dirtied_at = jiffies;
		if (dirty & IST_DIRTY_TIME)
			inode->i_dirtied_time_at = jiffies;
	}
}

int write_inode_now(struct inode *inode, int sync)
{
	struct super_block *sb = inode->i_super;
	unsigned long dirty = inode->i_state_bits & (IST_DIRTY_INODE | IST_DIRTY_TIME);
	struct writeback_control wbc = {};
	int ret = 0;

	wbc.nr_to_write = LONG_MAX;
	wbc.range_end = LLONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	inode_wait_writeback(inode);
	if (!dirty)
		return 0;
	inode->i_state_bits &= ~dirty;
	inode->i_state_bits |= IST_SYNC;
	if (sb->s_op->write_inode)
		ret = sb->s_op->write_inode(inode, &wbc);
	inode->i_state_bits &= ~(unsigned long)IST_SYNC;
	wake_up_bit(&inode->i_state_bits, 7);
	return ret;
}

void inode_io_list_del(struct inode *inode) { list_del_init(&inode->i_writeback_link); }

void inode_wait_writeback(struct inode *inode)
{
	while (inode->i_state_bits & IST_SYNC)
		(void)wait_on_bit(&inode->i_state_bits, 7, TASK_UNINTERRUPTIBLE);
}

void inode_switch_wb_wait(struct super_block *sb) { (void)sb; }

// Called under the mapping's index lock with interrupts off, which also
// guards the list on this one-processor system.
void sb_add_writeback_inode(struct super_block *sb, struct inode *inode)
{
	unsigned long flags;

	local_irq_save(flags);
	if (list_empty(&inode->i_wb_wait_link))
		list_add_tail(&inode->i_wb_wait_link, &sb->s_inodes_wb);
	local_irq_restore(flags);
}

void sb_del_writeback_inode(struct super_block *sb, struct inode *inode)
{
	(void)sb;
	unsigned long flags;

	local_irq_save(flags);
	if (!list_empty(&inode->i_wb_wait_link))
		list_del_init(&inode->i_wb_wait_link);
	local_irq_restore(flags);
}

// The flusher finds the background threshold exceeded and writes until it is not.
void wb_kick_background(struct bdi_writeback *wb) { wb_wake(wb); }

// Least form until the flusher's start-all requests exist: nothing to wake.
void wb_wake_all_flushers(int reason) { (void)reason; }

int dirtytime_expire_interval = 12 * 60 * 60;

// No periodic write-back of lazily timestamped inodes runs yet: a good write
// only sets the interval it will use.
int vm_dirtytime_expire_sysctl(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}
