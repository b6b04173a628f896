/*
 * Line disciplines (drivers/tty/tty_ldisc.cpp) and the semaphore that
 * guards a terminal's discipline (drivers/tty/tty_ldsem.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <uapi/termbits.h>

struct tty_struct;
struct file;
struct module;
struct poll_table_struct;

/*
 * A reader-writer lock whose waits can time out. The count's low 16 bits
 * are the active holders; it is negative while a writer is active or
 * anybody waits.
 */
struct ld_semaphore {
	atomic_t count;
	int wait_readers;
	raw_spinlock_t wait_lock;
	struct list_head read_wait;
	struct list_head write_wait;
};

#define LDSEM_ACTIVE_MASK 0xffff
#define LDSEM_UNLOCKED 0
#define LDSEM_ACTIVE_BIAS 1
#define LDSEM_WAIT_BIAS (-0x10000)
#define LDSEM_READ_BIAS LDSEM_ACTIVE_BIAS
#define LDSEM_WRITE_BIAS (LDSEM_WAIT_BIAS + LDSEM_ACTIVE_BIAS)

void ldsem_init(struct ld_semaphore *sem);
/* 1 when acquired, 0 when timeout ticks ran out (LONG_MAX: no limit). */
int ldsem_down_read(struct ld_semaphore *sem, long timeout);
int ldsem_down_read_trylock(struct ld_semaphore *sem);
int ldsem_down_write(struct ld_semaphore *sem, long timeout);
void ldsem_up_read(struct ld_semaphore *sem);
void ldsem_up_write(struct ld_semaphore *sem);

struct tty_ldisc_ops {
	const char *name;
	int num;
	int (*open)(struct tty_struct *tty);
	void (*close)(struct tty_struct *tty);
	void (*flush_buffer)(struct tty_struct *tty);
	ssize_t (*read)(struct tty_struct *tty, struct file *file, u8 *buf, size_t nr, void **cookie,
			unsigned long offset);
	ssize_t (*write)(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct ktermios *old);
	unsigned int (*poll)(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait);
	void (*hangup)(struct tty_struct *tty);
	void (*receive_buf)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*write_wakeup)(struct tty_struct *tty);
	void (*dcd_change)(struct tty_struct *tty, bool active);
	size_t (*receive_buf2)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	void (*lookahead_buf)(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count);
	struct module *owner;
};

struct tty_ldisc {
	struct tty_ldisc_ops *ops;
	struct tty_struct *tty;
};

/* 0, or -EINVAL for a number outside 0-30. */
int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc);
void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc);

struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty);
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty);
void tty_ldisc_deref(struct tty_ldisc *ld);
void tty_ldisc_flush(struct tty_struct *tty);
int tty_set_ldisc(struct tty_struct *tty, int disc);
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count);

/* The terminal core's own use. */
int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout);
void tty_ldisc_unlock(struct tty_struct *tty);
int tty_ldisc_init(struct tty_struct *tty);
void tty_ldisc_deinit(struct tty_struct *tty);
int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty);
int tty_ldisc_reinit(struct tty_struct *tty, int disc);
void tty_ldisc_hangup(struct tty_struct *tty, bool reset);
void tty_ldisc_release(struct tty_struct *tty);

/* /proc/tty/ldiscs: the line of discipline slot i (false when it is empty). */
struct seq_file;
bool tty_ldisc_show(struct seq_file *m, int i);

/* Read by the discipline lookup: whether callers without CAP_SYS_MODULE may load one. */
extern int tty_ldisc_autoload;

/* The standard discipline (drivers/tty/n_tty.cpp), registered by the console start-up. */
int n_tty_init(void);
/* Copies its operation table, without owner, for disciplines that reuse it. */
void n_tty_inherit_ops(struct tty_ldisc_ops *ops);
