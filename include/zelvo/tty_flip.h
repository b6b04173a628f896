/* The driver side of the flip buffers (drivers/tty/tty_buffer.cpp). */
#pragma once

#include <zelvo/tty_buffer.h>

struct tty_port;

int tty_buffer_set_limit(struct tty_port *port, int limit);
unsigned int tty_buffer_space_avail(struct tty_port *port);
int tty_buffer_request_room(struct tty_port *port, size_t size);
size_t __tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size);
size_t tty_prepare_flip_string(struct tty_port *port, u8 **chars, size_t size);
void tty_flip_buffer_push(struct tty_port *port);
size_t tty_insert_and_push(struct tty_port *port, const u8 *chars, size_t size);
void tty_buffer_lock_exclusive(struct tty_port *port);
void tty_buffer_unlock_exclusive(struct tty_port *port);

/* Characters with one flag each. */
static inline size_t tty_insert_flip_string_flags(struct tty_port *port, const u8 *chars, const u8 *flags,
						  size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, flags, true, size);
}
/* Characters that all carry one flag. */
static inline size_t tty_insert_flip_string_fixed_flag(struct tty_port *port, const u8 *chars, u8 flag,
						       size_t size)
{
	return __tty_insert_flip_string_flags(port, chars, &flag, false, size);
}
static inline size_t tty_insert_flip_string(struct tty_port *port, const u8 *chars, size_t size)
{
	return tty_insert_flip_string_fixed_flag(port, chars, TTY_NORMAL, size);
}
static inline size_t tty_insert_flip_char(struct tty_port *port, u8 ch, u8 flag)
{
	return tty_insert_flip_string_fixed_flag(port, &ch, flag, 1);
}
