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

/* Console selections: what the user ("console=") or the platform prefers. */
#define MAX_CMDLINECONSOLES 8

struct console_cmdline_slot {
	char name[16];
	int index;
	bool user_specified;
	const char *options;
};

extern struct console_cmdline_slot console_cmdline[MAX_CMDLINECONSOLES];
/* The slot whose console becomes the console device, or -1. */
extern int console_preferred_index;
/* Set once a user-specified selection was added. */
extern bool console_set_on_cmdline;

/* Records a selection; 0, or -E2BIG when all slots are used. */
int console_select_add(const char *name, int index, const char *options, bool user_specified);
/* A selection the platform or firmware makes (not user-specified). */
int console_add_preferred(const char *name, int index, const char *options);
