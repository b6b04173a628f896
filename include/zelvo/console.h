/* Consoles: the drivers that receive every kernel message as text. */
#pragma once

#include <zelvo/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 0x1
#define CON_CONSDEV 0x2
#define CON_ENABLED 0x4
#define CON_BOOT 0x8
#define CON_EXTENDED 0x40

struct console {
	char name[16];
	void (*write)(struct console *con, const char *text, unsigned int len);
	int (*read)(struct console *con, char *text, unsigned int len);
	struct tty_driver *(*device)(struct console *con, int *index);
	void (*unblank)(void);
	int (*setup)(struct console *con, char *options);
	int (*exit)(struct console *con);
	int (*match)(struct console *con, char *name, int idx, char *options);
	u16 flags;
	s16 index;
	int cflag;
	unsigned int ispeed;
	unsigned int ospeed;
	u64 seq;
	unsigned long dropped;
	void *data;
	struct console *next;
};

void register_console(struct console *con);
int unregister_console(struct console *con);
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_unblank_all(void);
void console_flush_all(void);

/* The boot console that writes through early_puts until a real console registers. */
extern struct console early_puts_console;
