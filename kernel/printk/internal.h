/*
 * What the log's front end, its consoles and its readers share
 * (the files of kernel/printk).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mutex.h>

#include "printk_ringbuffer.h"

/* A record's text is at most this long. */
#define PRINTK_MAX_RECORD 1024
/* Formatted output, and the scratch area for a record's raw text. */
#define PRINTK_OUTBUF_SIZE 2048
#define PRINTK_PREFIX_MAX 32

/* Pending work of the printk irq_work. */
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02

struct printk_output {
	char *outbuf;
	char *scratchbuf;
	unsigned int outbuf_len;
	u64 seq;
	unsigned long dropped;
};

extern bool printk_time;
/* The log buffer's length: the static ring's until a larger one is set up. */
extern u32 log_buf_len;
extern bool printk_irqwork_ready;
extern bool printk_panic_suppress;

/* The next record at or after seq as console or /dev/kmsg text; false when there is none. */
bool printk_next_message(struct printk_output *out, u64 seq, bool extended, bool may_suppress);
unsigned int printk_prefix_format(const struct log_info *info, bool syslog, bool time, char *buf);
/* Turns r's text into prefixed lines in place; returns the length. */
unsigned int printk_record_format(struct log_record *r, bool syslog, bool time);
/* The length of a record in that form, without formatting it. */
unsigned int printk_record_formatted_size(const struct log_info *info, unsigned int lines, bool syslog, bool time);
/* The first sequence from which the records below max_seq fit size bytes in that form. */
u64 syslog_first_fitting_seq(u64 seq, u64 max_seq, unsigned int size, bool syslog, bool time);
void printk_pending_kick(int bits);
/* Registers the printk sysctls (late start-up). */
void printk_sysctl_register(void);

/* Readers of the log (syslog, /dev/kmsg) sleep here until records arrive. */
extern struct wait_queue_head log_readers_wait;

/* The syslog reader's position and clear mark (0 until syslog reads them). */
extern struct mutex syslog_mutex;
extern u64 syslog_read_seq;
u64 syslog_cleared_seq_get(void);
void syslog_cleared_seq_set(u64 seq);

/* Console side (console.cpp). */
extern int console_msg_format;
int console_trylock_spinning(void);
/* Set by a printer that waits to take the console lock over from the one printing. */
extern bool console_handover_waiter;
/* Whether a panic runs on another processor. */
bool other_cpu_in_panic(void);
