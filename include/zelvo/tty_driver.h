/*
 * Terminal drivers (drivers/tty/tty_io.cpp): one record per family of
 * lines, its operation table, and registration of its numbers and nodes.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <uapi/termbits.h>

struct tty_struct;
struct tty_port;
struct tty_driver;
struct cdev;
struct module;
struct file;
struct seq_file;
struct device;
struct attribute_group;
struct proc_dir_entry;


struct tty_operations {
	struct tty_struct *(*lookup)(struct tty_driver *driver, struct file *file, int idx);
	int (*install)(struct tty_driver *driver, struct tty_struct *tty);
	void (*remove)(struct tty_driver *driver, struct tty_struct *tty);
	int (*open)(struct tty_struct *tty, struct file *file);
	void (*close)(struct tty_struct *tty, struct file *file);
	void (*shutdown)(struct tty_struct *tty);
	void (*cleanup)(struct tty_struct *tty);
	ssize_t (*write)(struct tty_struct *tty, const u8 *buf, size_t count);
	int (*put_char)(struct tty_struct *tty, u8 ch);
	void (*flush_chars)(struct tty_struct *tty);
	unsigned int (*write_room)(struct tty_struct *tty);
	unsigned int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	void (*set_termios)(struct tty_struct *tty, const struct ktermios *old);
	void (*throttle)(struct tty_struct *tty);
	void (*unthrottle)(struct tty_struct *tty);
	void (*stop)(struct tty_struct *tty);
	void (*start)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	int (*break_ctl)(struct tty_struct *tty, int state);
	void (*flush_buffer)(struct tty_struct *tty);
	int (*ldisc_ok)(struct tty_struct *tty, int ldisc);
	void (*set_ldisc)(struct tty_struct *tty);
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
	void (*send_xchar)(struct tty_struct *tty, u8 ch);
	int (*tiocmget)(struct tty_struct *tty);
	int (*tiocmset)(struct tty_struct *tty, unsigned int set, unsigned int clear);
	int (*resize)(struct tty_struct *tty, void *ws);
	int (*get_icount)(struct tty_struct *tty, void *icount);
	int (*get_serial)(struct tty_struct *tty, void *p);
	int (*set_serial)(struct tty_struct *tty, void *p);
	void (*show_fdinfo)(struct tty_struct *tty, struct seq_file *m);
	int (*proc_show)(struct seq_file *m, void *v);
};
static_assert(sizeof(struct tty_operations) == 34 * sizeof(void *));

struct tty_driver {
	struct kref kref;
	struct cdev **cdevs;
	struct module *owner;
	const char *driver_name;
	const char *name;
	int name_base;
	int major;
	int minor_start;
	unsigned int num;
	s16 type;
	s16 subtype;
	struct ktermios init_termios;
	unsigned long flags;
	struct proc_dir_entry *proc_entry;
	struct tty_driver *other;
	struct tty_struct **ttys;
	struct tty_port **ports;
	struct ktermios **saved_termios;
	void *driver_state;
	const struct tty_operations *ops;
	struct list_head list_node;
};

/* Driver flags. */
#define TTY_DRIVER_INSTALLED 0x01
#define TTY_DRIVER_RESET_TERMIOS 0x02
#define TTY_DRIVER_REAL_RAW 0x04
#define TTY_DRIVER_DYNAMIC_DEV 0x08
#define TTY_DRIVER_DEVPTS_MEM 0x10
#define TTY_DRIVER_HARDWARE_BREAK 0x20
#define TTY_DRIVER_DYNAMIC_ALLOC 0x40
#define TTY_DRIVER_UNNUMBERED_NODE 0x80

/* The majors of the serial lines and of /dev/tty, /dev/console and /dev/ptmx. */
#define TTY_MAJOR 4
#define TTYAUX_MAJOR 5

/* Driver types and the pseudo-terminal subtypes. */
#define TTY_DRIVER_TYPE_SYSTEM 1
#define TTY_DRIVER_TYPE_CONSOLE 2
#define TTY_DRIVER_TYPE_SERIAL 3
#define TTY_DRIVER_TYPE_PTY 4
#define PTY_TYPE_MASTER 1
#define PTY_TYPE_SLAVE 2

extern struct list_head tty_driver_list;
extern struct mutex tty_table_mutex;

/* A new driver with count 1, or -EINVAL / -ENOMEM as an error pointer. */
struct tty_driver *__tty_alloc_driver(unsigned int lines, struct module *owner, unsigned long flags);
#define tty_alloc_driver(lines, flags) __tty_alloc_driver(lines, nullptr, flags)
void tty_driver_kref_put(struct tty_driver *driver);
static inline struct tty_driver *tty_driver_kref_get(struct tty_driver *d)
{
	kref_get(&d->kref);
	return d;
}
static inline void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op) { driver->ops = op; }

[[nodiscard]] int tty_register_driver(struct tty_driver *driver);
void tty_unregister_driver(struct tty_driver *driver);
struct device *tty_register_device(struct tty_driver *driver, unsigned int index, struct device *device);
struct device *tty_register_device_attr(struct tty_driver *driver, unsigned int index, struct device *device,
					void *drvdata, const struct attribute_group **attr_grp);
void tty_unregister_device(struct tty_driver *driver, unsigned int index);
/* "ttyS3" to its device number: 0, -EINVAL (no number), -ENODEV (no such line). */
int tty_dev_name_to_number(const char *name, dev_t *number);

/* /proc/tty/driver/<driver_name> for drivers with a proc_show (fs/proc/proc_tty.cpp). */
void proc_tty_register_driver(struct tty_driver *driver);
void proc_tty_unregister_driver(struct tty_driver *driver);

/* The default modes every driver starts from. */
extern const struct ktermios tty_std_termios;
