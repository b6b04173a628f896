/*
 * Copies into a buffer field that check the room left in it, as fortified
 * copies do. Only a corrupted count can ask for more than the room; the copy
 * then warns once for its site, naming the field, and proceeds.
 */
#pragma once

#include <zelvo/bug.h>
#include <zelvo/string.h>

/* Room left in a field of n bytes holding used bytes; 0 when used is past the end. */
#define field_room(n, used) ((used) <= (n) ? (size_t)((n) - (used)) : (size_t)0)

#define memcpy_field_checked(dst, src, size, room, field)                                       \
	do {                                                                                    \
		WARN_ONCE((size) > (room),                                                      \
			  "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n", \
			  (size_t)(size), field, (size_t)(room));                               \
		memcpy(dst, src, size);                                                         \
	} while (0)

/*
 * The same check for copies that must never leave their field: a copy that
 * would not fit warns once for its site and copies only what fits.
 */
#define memcpy_field_bounded(dst, src, size, room, field)                                       \
	do {                                                                                    \
		size_t __fb_size = (size), __fb_room = (room);                                  \
		WARN_ONCE(__fb_size > __fb_room,                                                \
			  "memcpy: detected field-spanning write (size %zu) of single %s (size %zu)\n", \
			  __fb_size, field, __fb_room);                                         \
		memcpy(dst, src, __fb_size > __fb_room ? __fb_room : __fb_size);                \
	} while (0)
