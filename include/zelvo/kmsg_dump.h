/*
 * Kernel message dumpers (kernel/printk/kmsg_dump.cpp): clients called when
 * the system panics, oopses, restarts in an emergency or shuts down, which
 * then copy the log out through a cursor.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,
	KMSG_DUMP_SHUTDOWN = 4,
	/* Stands for every reason. */
	KMSG_DUMP_MAX = 5,
};

struct kmsg_dump_client {
	struct list_head list;
	void (*dump)(struct kmsg_dump_client *client, enum kmsg_dump_reason reason);
	/* The highest reason wanted; KMSG_DUMP_UNDEF uses the default. */
	enum kmsg_dump_reason max_reason;
	bool registered;
};

struct kmsg_dump_cursor {
	u64 cur_seq;
	u64 next_seq;
};

int kmsg_dump_register(struct kmsg_dump_client *client);
int kmsg_dump_unregister(struct kmsg_dump_client *client);
void kmsg_dump_run(enum kmsg_dump_reason reason);
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);
void kmsg_dump_rewind(struct kmsg_dump_cursor *cursor);
bool kmsg_dump_get_line(struct kmsg_dump_cursor *cursor, bool syslog, char *line, size_t size, size_t *len);
bool kmsg_dump_get_buffer(struct kmsg_dump_cursor *cursor, bool syslog, char *buf, size_t size, size_t *len);
