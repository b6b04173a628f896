/*
 * Consoles (kernel/printk/console.cpp): the drivers that receive every
 * kernel message as text. The console lock serialises printing: whoever
 * holds it prints every pending record before releasing it.
 */
#pragma once

#include <zelvo/types.h>

struct tty_driver;

#define CON_PRINTBUFFER 0x1
#define CON_CONSDEV 0x2
#define CON_ENABLED 0x4
#define CON_BOOT 0x8
#define CON_ANYTIME 0x10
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

/* The registered consoles in registration order, the console device first. */
extern struct console *console_list;
#define for_each_console(con) for ((con) = READ_ONCE(console_list); (con); (con) = READ_ONCE((con)->next))

void register_console(struct console *con);
int unregister_console(struct console *con);
void console_lock(void);
int console_trylock(void);
void console_unlock(void);
int is_console_locked(void);
void console_conditional_schedule(void);
void console_list_lock(void);
void console_list_unlock(void);
int console_srcu_read_lock(void);
void console_srcu_read_unlock(int cookie);
void console_stop(struct console *con);
void console_start(struct console *con);
void console_force_preferred_locked(struct console *con);
void console_unblank_all(void);
struct tty_driver *console_tty_device(int *index);
/* Prints what is pending (0) or replays the whole log (1), without the console lock. */
void console_panic_flush(int mode);
/* Waits up to timeout_ms for con (or every console) to catch up; true when it did. */
bool console_flush_wait(struct console *con, unsigned int timeout_ms, bool reset_on_progress);
/* Writes text as it stands to every enabled console, under the console lock. */
void console_write_text(const char *text, unsigned int len);
/* Console start-up: the console initialisation calls, in link order. */
void console_init_calls(void);
/* Late start-up: drops boot consoles that live in start-up memory. */
int printk_late_checks(void);

/* Raised by drivers to silence their assertions that the console lock is held. */
extern int ignore_console_lock_warning;
/* Read by the serial core when a port suspends ("printk.console_suspend"). */
extern bool console_suspend_enabled;

/*
 * The stand-in that writes through early_puts from the first message on;
 * it leaves the list, without a word, once any other console registers.
 */
extern struct console early_puts_console;
/* The registered early console, or null. */
extern struct console *early_console_ptr;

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

/* Boot switches: "console=", "console_msg_format=", "keep_bootcon", "no_console_suspend". */
int console_cmdline_setup(char *str);
int console_msg_format_setup(char *str);
int keep_bootcon_setup(char *str);
int console_suspend_disable(char *str);
