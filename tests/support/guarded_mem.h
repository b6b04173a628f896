/*
 * Test buffers flush against an inaccessible page, so that a read or
 * write one byte outside faults at once: after the buffer (its last byte
 * is the last of an accessible page) or before it (its first byte is the
 * first of one).
 */
#pragma once

#include <cstddef>

struct guarded_buf {
	void *map;
	size_t map_len;
	unsigned char *ptr;
	size_t size;
};

/* size bytes (0 allowed: ptr is then the guard's edge); false if no memory. */
bool guarded_alloc(struct guarded_buf *g, size_t size, bool guard_after);
void guarded_free(struct guarded_buf *g);
