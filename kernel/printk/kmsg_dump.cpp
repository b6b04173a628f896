// Kernel message dumpers. The list is changed with interrupts disabled and
// walked under RCU, so a dump may run in the panic context. A cursor reads
// the ring without locks; a record recycled during a dump is skipped.
#include <zelvo/kmsg_dump.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/rcupdate.h>
#include <zelvo/kernel.h>
#include <zelvo/moduleparam.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."

static LIST_HEAD(kmsg_dump_list);
static bool always_kmsg_dump;
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

// A client without a dump callback gets -EINVAL, since kmsg_dump_run calls it unchecked.
// Registering a client twice gets -EBUSY and leaves its list entry alone.
int kmsg_dump_register(struct kmsg_dump_client *client)
{
	if (!client->dump)
		return -EINVAL;
	unsigned long flags;
	int err = -EBUSY;
	local_irq_save(flags);
	if (!client->registered) {
		client->registered = true;
		list_add_tail_rcu(&client->list, &kmsg_dump_list);
		err = 0;
	}
	local_irq_restore(flags);
	return err;
}

// Waits for an RCU grace period even when it returns -EINVAL, so it must not be called from a dump
// callback, which runs inside the read-side section being waited for.
int kmsg_dump_unregister(struct kmsg_dump_client *client)
{
	unsigned long flags;
	int err = -EINVAL;
	local_irq_save(flags);
	if (client->registered) {
		client->registered = false;
		list_del_rcu(&client->list);
		err = 0;
	}
	local_irq_restore(flags);
	// A dump in progress may still hold the client.
	synchronize_rcu();
	return err;
}

const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason)
{
	switch (reason) {
	case KMSG_DUMP_PANIC:
		return "Panic";
	case KMSG_DUMP_OOPS:
		return "Oops";
	case KMSG_DUMP_EMERG:
		return "Emergency";
	case KMSG_DUMP_SHUTDOWN:
		return "Shutdown";
	default:
		return "Unknown";
	}
}

void kmsg_dump_run(enum kmsg_dump_reason reason)
{
	struct kmsg_dump_client *client;

	rcu_read_lock();
	list_for_each_entry_rcu(client, &kmsg_dump_list, list) {
		enum kmsg_dump_reason max_reason = client->max_reason;
		// By default only crashes are dumped.
		if (max_reason == KMSG_DUMP_UNDEF)
			max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
		// A higher reason value is less urgent, so max_reason is the last one the client still
		// receives.
		if (reason > max_reason)
			continue;
		client->dump(client, reason);
	}
	rcu_read_unlock();
}

// Opens the window from cur_seq up to, not including, next_seq. kmsg_dump_get_line moves its lower
// end up, kmsg_dump_get_buffer its upper end down. The ring is set up first because a dump may
// precede the first message.
void kmsg_dump_rewind(struct kmsg_dump_cursor *cursor)
{
	printk_ring_setup();
	cursor->cur_seq = syslog_cleared_seq_get();
	cursor->next_seq = log_ring_next_seq(printk_ring);
}

// Returns one whole record, which may span several lines, oldest first. It does not look at
// next_seq, so records stored after the rewind are returned too.
bool kmsg_dump_get_line(struct kmsg_dump_cursor *cursor, bool syslog, char *line, size_t size, size_t *len)
{
	struct log_info info;
	struct log_record r = {&info, line, (unsigned int)size};
	unsigned int lines;
	size_t l = 0;
	bool ret = false;

	u64 min_seq = syslog_cleared_seq_get();
	if (cursor->cur_seq < min_seq)
		cursor->cur_seq = min_seq;
	if (line) {
		if (!log_ring_read_valid(printk_ring, cursor->cur_seq, &r))
			goto out;
		l = printk_record_format(&r, syslog, printk_time);
	} else {
		if (!log_ring_read_valid_info(printk_ring, cursor->cur_seq, &info, &lines))
			goto out;
		// Without a buffer only the length is computed, terminator excluded: 3 bytes of text on 2
		// lines with a 15-byte prefix give 2 * 15 + 3 + 1 = 34.
		l = printk_record_formatted_size(&info, lines, syslog, printk_time);
	}
	// info.seq may lie past cur_seq when records were lost, so the cursor continues from the
	// record found.
	cursor->cur_seq = info.seq + 1;
	ret = true;
out:
	if (len)
		*len = l;
	return ret;
}

// Successive calls go from the newest block back to older ones, but within a block the records run
// oldest first.
bool kmsg_dump_get_buffer(struct kmsg_dump_cursor *cursor, bool syslog, char *buf, size_t size, size_t *len)
{
	struct log_info info;
	size_t l = 0;
	bool ret = false;

	if (!buf || !size)
		goto out;
	{
		u64 min_seq = syslog_cleared_seq_get();
		if (cursor->cur_seq < min_seq)
			cursor->cur_seq = min_seq;
		if (log_ring_read_valid_info(printk_ring, cursor->cur_seq, &info, nullptr) && info.seq != cursor->cur_seq)
			cursor->cur_seq = info.seq;
		if (cursor->cur_seq >= cursor->next_seq)
			goto out;

		// The newest block of records that fits; the next call returns the older ones.
		u64 first = syslog_first_fitting_seq(cursor->cur_seq, cursor->next_seq, (unsigned int)size - 1, syslog,
						     printk_time);
		// With size 100 and three records of 40 bytes, 120 exceeds 99, so first names the second
		// record and 80 bytes are filled.
		struct log_record r = {&info, buf, (unsigned int)size};
		for (u64 seq = first; log_ring_read_valid(printk_ring, seq, &r) && info.seq < cursor->next_seq;
		     seq = info.seq + 1) {
			l += printk_record_format(&r, syslog, printk_time);
			// The next record starts on the terminator of the one before, which joins them into
			// one string.
			r.text_buf = buf + l;
			r.text_buf_size = (unsigned int)(size - l);
		}
		cursor->next_seq = first;
		ret = true;
	}
out:
	if (len)
		*len = l;
	return ret;
}
