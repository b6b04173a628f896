/*
 * Open terminals (drivers/tty/tty_io.cpp): one record per line in use,
 * created by its first open and freed by the last reference.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/kref.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>
#include <zelvo/bitops.h>
#include <zelvo/tty_driver.h>
#include <zelvo/tty_ldisc.h>
#include <uapi/termbits.h>

struct tty_port;
struct pid;
struct fasync_struct;
struct file;
struct inode;
struct seq_file;
struct file_operations;

struct tty_struct {
	struct kref kref;
	int index;
	struct device *line_device;
	struct tty_driver *driver;
	struct tty_port *port;
	const struct tty_operations *ops;
	struct tty_ldisc *ldisc;
	struct ld_semaphore ldisc_sem;
	struct mutex atomic_write_lock;
	struct mutex legacy_mutex;
	struct mutex throttle_mutex;
	struct rw_semaphore termios_rwsem;
	struct mutex winsize_mutex;
	struct ktermios termios;
	struct ktermios locked_termios;
	char name[64];
	unsigned long flags;
	int count;
	unsigned int receive_room;
	struct winsize winsize;
	bool stopped;
	bool stopped_by_tcooff;
	/* Guards pgrp and session. */
	spinlock_t ctrl_lock;
	struct pid *pgrp;
	struct pid *session;
	u8 packet_status;
	bool packet_mode;
	bool hardware_stopped;
	bool closing;
	int throttle_request;
	struct tty_struct *link;
	struct fasync_struct *fasync;
	struct wait_queue_head write_wait;
	struct wait_queue_head read_wait;
	struct work_struct hangup_work;
	void *ldisc_data;
	void *driver_data;
	spinlock_t files_lock;
	int write_buf_size;
	u8 *write_buf;
	struct list_head open_files;
	struct work_struct sak_work;
};

/* One open file of a terminal, hung off the file's private data. */
struct tty_file_link {
	struct tty_struct *tty;
	struct file *file;
	struct list_head list;
};

/* Terminal state bits (tty->flags). */
#define TTY_THROTTLED 0
#define TTY_IO_ERROR 1
#define TTY_OTHER_CLOSED 2
#define TTY_EXCLUSIVE 3
#define TTY_DO_WRITE_WAKEUP 5
#define TTY_LDISC_OPEN 11
#define TTY_PTY_LOCK 16
#define TTY_NO_WRITE_SPLIT 17
#define TTY_HUPPED 18
#define TTY_HUPPING 19
#define TTY_LDISC_CHANGING 20
#define TTY_LDISC_HALTED 22

static inline bool tty_flag(const struct tty_struct *tty, int bit) { return (READ_ONCE(tty->flags) >> bit) & 1; }
static inline bool tty_io_error(const struct tty_struct *tty) { return tty_flag(tty, TTY_IO_ERROR); }
static inline bool tty_throttled(const struct tty_struct *tty) { return tty_flag(tty, TTY_THROTTLED); }

/* The file's terminal. */
struct tty_struct *file_tty(struct file *file);

/* Mode accessors. */
#define C_BAUD(tty) ((tty)->termios.c_cflag & CBAUD)
#define C_CLOCAL(tty) ((tty)->termios.c_cflag & CLOCAL)
#define C_HUPCL(tty) ((tty)->termios.c_cflag & HUPCL)

struct tty_struct *tty_kref_get(struct tty_struct *tty);
void tty_kref_put(struct tty_struct *tty);
/*
 * A session leader gives up its controlling terminal: at its exit (1; a
 * serial line is hung up) or by TIOCNOTTY (0). Others: nothing.
 */
void disassociate_ctty(int on_exit);
struct task_struct;
/* The process leaves its controlling terminal (a new session); the terminal keeps its session. */
void proc_clear_tty(struct task_struct *p);

/* Opens, releases and lookups. */
int tty_standard_install(struct tty_driver *driver, struct tty_struct *tty);
void tty_init_termios(struct tty_struct *tty);
void tty_save_termios(struct tty_struct *tty);
dev_t tty_devnum(struct tty_struct *tty);
const char *tty_name(const struct tty_struct *tty);
const char *tty_driver_name(const struct tty_struct *tty);
struct tty_struct *tty_init_dev(struct tty_driver *driver, int idx);
void tty_release_struct(struct tty_struct *tty, int idx);
struct tty_struct *tty_kopen_exclusive(dev_t device);
struct tty_struct *tty_kopen_shared(dev_t device);
void tty_kclose(struct tty_struct *tty);
bool tty_hung_up_p(struct file *filp);
int tty_open(struct inode *inode, struct file *filp);
int tty_release(struct inode *inode, struct file *filp);
void tty_default_fops(struct file_operations *fops);
extern const struct file_operations tty_fops;
extern const struct file_operations console_fops;
extern const struct file_operations hung_up_tty_fops;

/* The per-terminal lock, in the lock order after the driver table. */
void tty_lock(struct tty_struct *tty);
[[nodiscard]] int tty_lock_interruptible(struct tty_struct *tty);
void tty_unlock(struct tty_struct *tty);
void tty_lock_slave(struct tty_struct *tty);
void tty_unlock_slave(struct tty_struct *tty);

/* Line names: "ttyS0", and for pseudo-terminals "ptyp0"/"ttyp0". */
ssize_t tty_format_line_name(struct tty_driver *driver, unsigned int index, char *p);

/* Data path, flow and hangup. */
/* Hangup later from the system workqueue, or at once (the v forms). */
void tty_hangup(struct tty_struct *tty);
void tty_vhangup(struct tty_struct *tty);
/* At once, and the foreground group gets SIGHUP with privilege: a session leader's exit. */
void tty_vhangup_session(struct tty_struct *tty);
/* The caller's controlling terminal, if any (vhangup). */
void tty_vhangup_self(void);
/* Kills every process using the line, from the system workqueue. */
void do_SAK(struct tty_struct *tty);
void tty_wakeup(struct tty_struct *tty);
void stop_tty(struct tty_struct *tty);
void start_tty(struct tty_struct *tty);
int tty_put_char(struct tty_struct *tty, u8 ch);

/* Modes and output draining (drivers/tty/tty_ioctl.cpp). */
unsigned int tty_chars_in_buffer(struct tty_struct *tty);
unsigned int tty_write_room(struct tty_struct *tty);
void tty_driver_flush_buffer(struct tty_struct *tty);
void tty_wait_until_sent(struct tty_struct *tty, long timeout);
void tty_unthrottle(struct tty_struct *tty);
int tty_throttle_checked(struct tty_struct *tty);
int tty_unthrottle_checked(struct tty_struct *tty);
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old);
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b);
unsigned char tty_get_char_size(unsigned int cflag);
unsigned char tty_get_frame_size(unsigned int cflag);
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios);
int tty_perform_flush(struct tty_struct *tty, unsigned long arg);
/* The mode commands; -ENOIOCTLCMD for any other. */
int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
/* A discipline's ioctl fallback: flow and flush, then the mode commands. */
int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
int tty_send_flow_char(struct tty_struct *tty, u8 ch);
/* A break of the given milliseconds; -EINTR when interrupted. */
int tty_send_break(struct tty_struct *tty, unsigned int duration);
int tty_do_resize(struct tty_struct *tty, struct winsize *ws);
/* Output exclusion of writers and mode changes that must not interleave. */
int tty_writer_lock(struct tty_struct *tty, bool ndelay);
void tty_writer_unlock(struct tty_struct *tty);

/* Baud rates (drivers/tty/tty_baudrate.cpp). */
speed_t tty_termios_baud_rate(const struct ktermios *termios);
speed_t tty_termios_input_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
void tty_encode_baud_rate(struct tty_struct *tty, speed_t ibaud, speed_t obaud);
static inline speed_t tty_get_baud_rate(const struct tty_struct *tty) { return tty_termios_baud_rate(&tty->termios); }

/* Job control (drivers/tty/tty_jobctrl.cpp). */
void tty_open_set_controlling(struct tty_struct *tty, struct file *filp);
void session_clear_tty(struct pid *session);
struct tty_struct *get_current_tty(void);
struct pid *tty_get_pgrp(struct tty_struct *tty);
/* A background caller changing its controlling terminal gets SIGTTOU (or an error). */
int tty_check_change(struct tty_struct *tty);
int tty_check_change_sig(struct tty_struct *tty, int sig);
int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		      unsigned long arg);
/*
 * A hangup takes the line from its session: every task loses it as
 * controlling terminal, the leader gets SIGHUP and SIGCONT and keeps the
 * foreground group for its exit. Returns the terminal references to drop.
 */
int tty_signal_session_leader(struct tty_struct *tty, int exit_session);

/* Start-up: the "tty" class (postcore), N_NULL (device level). */
int tty_class_init(void);
int n_null_init(void);
/* Start-up of /dev/tty, /dev/console and the terminal sysctls. */
int tty_core_init(void);
/* The console's class device, for its "active" attribute; null before start-up. */
extern struct device *console_device_node;
void console_sysfs_notify(void);

/* Pieces of the open path that the pseudo-terminal driver builds its pairs and /dev/ptmx from. */
struct device_class;
extern struct device_class tty_class;
struct tty_struct *alloc_tty_struct(struct tty_driver *driver, int idx);
struct tty_file_link *tty_alloc_file(struct file *file);
void tty_add_file(struct tty_struct *tty, struct file *file);
void tty_free_file(struct file *file);
/* Pseudo-terminals (drivers/tty/pty.cpp): the slave of a master as a new descriptor (TIOCGPTPEER). */
int ptm_open_peer(struct file *master, struct tty_struct *tty, int flags);
int unix98_pty_init(void);
