// Consoles. The "console=" selections decide which registered drivers are
// enabled and which one is the console device; the records of the log ring
// are printed to every enabled console by the holder of the console lock (a
// semaphore of count 1), which prints all pending records before it lets
// go. Printers walk the console list under SRCU; list changes take the list
// mutex and wait for the walkers before a console's exit runs.
#include <zelvo/console.h>
#include <zelvo/printk.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/ctype.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/semaphore.h>
#include <zelvo/mutex.h>
#include <zelvo/srcu.h>
#include <zelvo/delay.h>
#include <zelvo/sections.h>
#include <zelvo/parse_integer.h>
#include <zelvo/moduleparam.h>
#include <zelvo/bug.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/tty_ldisc.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."

// Console message format bit: a syslog prefix on console lines.
#define MSG_FORMAT_SYSLOG 1

int console_msg_format;
static bool keep_bootcon;
bool console_suspend_enabled = true;
int ignore_console_lock_warning;

module_param_named(console_suspend, console_suspend_enabled, bool, 0644);

// Console selections, in the order they were made.
struct console_cmdline_slot console_cmdline[MAX_CMDLINECONSOLES];
int console_preferred_index = -1;
bool console_set_on_cmdline;

// The console lock and its markers.
static DEFINE_SEMAPHORE(console_sem, 1);
static int console_locked;
static int console_may_schedule;
static DEFINE_MUTEX(console_mutex);
DEFINE_STATIC_SRCU(console_srcu);

// The context writing a record now (0: none), and whether a printer waits
// to take over from it.
static unsigned long console_printing_owner;
bool console_handover_waiter;

// The printing contexts share one output buffer under the console lock.
static char console_outbuf[PRINTK_OUTBUF_SIZE];
static char console_scratchbuf[PRINTK_MAX_RECORD];

bool other_cpu_in_panic(void)
{
	int cpu = READ_ONCE(panic_cpu);
	return cpu != -1 && cpu != 0;
}

// The stand-in writing through early_puts, which reaches standard error on
// the host, from the first message until any other console registers: in the
// image the early debug console on the same UART takes over, and output
// through both would show every line twice.
static void early_puts_console_write(struct console *con, const char *text, unsigned int len)
{
	(void)con;
	char chunk[129];
	while (len) {
		unsigned int n = min(len, (unsigned int)sizeof(chunk) - 1);
		memcpy(chunk, text, n);
		chunk[n] = 0;
		early_puts(chunk);
		text += n;
		len -= n;
	}
}

struct console early_puts_console = {
	.name = "early",
	.write = early_puts_console_write,
	.flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT,
	.index = 0,
};

struct console *console_list = &early_puts_console;
struct console *early_console_ptr;

static u16 console_srcu_read_flags(const struct console *con) { return READ_ONCE(con->flags); }

static void console_srcu_write_flags(struct console *con, u16 flags) { WRITE_ONCE(con->flags, flags); }

static bool console_is_usable(const struct console *con)
{
	return (console_srcu_read_flags(con) & CON_ENABLED) && con->write;
}

static bool console_is_registered_locked(const struct console *con)
{
	for (const struct console *c = console_list; c; c = c->next)
		if (c == con)
			return true;
	return false;
}

void console_list_lock(void) { mutex_lock(&console_mutex); }

void console_list_unlock(void) { mutex_unlock(&console_mutex); }

int console_srcu_read_lock(void) { return srcu_read_lock(&console_srcu); }

void console_srcu_read_unlock(int cookie)
{
	WARN_ON_ONCE(cookie > 1);
	srcu_read_unlock(&console_srcu, cookie);
}

// Selections.
int console_select_add(const char *name, int index, const char *options, bool user_specified)
{
	struct console_cmdline_slot *c;
	int i;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (strcmp(c->name, name) == 0 && c->index == index) {
			if (user_specified) {
				c->user_specified = true;
				console_set_on_cmdline = true;
			}
			console_preferred_index = i;
			return 0;
		}
	}
	if (i == MAX_CMDLINECONSOLES)
		return -E2BIG;
	console_preferred_index = i;
	strscpy(c->name, name, sizeof(c->name));
	c->options = options;
	c->index = index;
	c->user_specified = user_specified;
	if (user_specified)
		console_set_on_cmdline = true;
	return 0;
}

int console_add_preferred(const char *name, int index, const char *options)
{
	return console_select_add(name, index, options, false);
}

// "console=name[index][,options]"; a value that begins with a digit names a
// serial port ("console=0" is ttyS0). The switch may be given several
// times; the last selection becomes the console device.
int console_cmdline_setup(char *str)
{
	char buf[20];

	if (str[0] == 0 || strcmp(str, "null") == 0) {
		console_select_add("ttynull", 0, nullptr, true);
		return 1;
	}
	if (isdigit(str[0])) {
		strscpy(buf, "ttyS", sizeof(buf));
		strscpy(buf + 4, str, 16);
	} else {
		strscpy(buf, str, sizeof(buf));
	}
	char *options = strchr(str, ',');
	if (options)
		*options++ = 0;
	char *s = buf;
	while (*s && !isdigit(*s) && *s != ',')
		s++;
	int idx = (int)simple_strtoul(s, nullptr, 10);
	*s = 0;
	console_select_add(buf, idx, options, true);
	return 1;
}

// "console_msg_format=syslog" puts the syslog prefix on console lines.
int console_msg_format_setup(char *str)
{
	if (!strcmp(str, "syslog"))
		console_msg_format = MSG_FORMAT_SYSLOG;
	if (!strcmp(str, "default"))
		console_msg_format = 0;
	return 1;
}

int keep_bootcon_setup(char *str)
{
	(void)str;
	keep_bootcon = true;
	pr_info("printk: debug: skip boot console de-registration.\n");
	return 0;
}

int console_suspend_disable(char *str)
{
	(void)str;
	console_suspend_enabled = false;
	return 1;
}

// The console lock.
void console_lock(void)
{
	might_sleep();
	// Printing belongs to the panicking processor.
	while (other_cpu_in_panic())
		msleep(1000);
	down(&console_sem);
	console_locked = 1;
	console_may_schedule = 1;
}

int console_trylock(void)
{
	if (other_cpu_in_panic())
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	printk_deferred_section_enter();
	int busy = down_trylock(&console_sem);
	printk_deferred_section_exit();
	local_irq_restore(flags);
	if (busy)
		return 0;
	console_locked = 1;
	console_may_schedule = 0;
	return 1;
}

int is_console_locked(void) { return console_locked; }

void console_conditional_schedule(void)
{
	if (console_may_schedule)
		cond_resched();
}

// Releases the semaphore; a message from the release itself is only stored.
static void console_sem_release(void)
{
	unsigned long flags;
	console_locked = 0;
	local_irq_save(flags);
	printk_deferred_section_enter();
	up(&console_sem);
	printk_deferred_section_exit();
	local_irq_restore(flags);
}

// Who writes: the task, and whether it does so from an interrupt.
static unsigned long console_owner_context(void)
{
	unsigned long ctx = (unsigned long)current;
	if (in_nmi())
		ctx |= 3;
	else if (hardirq_count())
		ctx |= 2;
	else if (in_serving_softirq())
		ctx |= 1;
	return ctx;
}

// Takes the console lock, or takes it over from the context printing now:
// that one hands it over after its current record.
int console_trylock_spinning(void)
{
	if (console_trylock())
		return 1;
	if (panic_in_progress())
		return 0;

	unsigned long flags;
	bool spin = false;
	local_irq_save(flags);
	unsigned long owner = READ_ONCE(console_printing_owner);
	if (owner && owner != console_owner_context() && !READ_ONCE(console_handover_waiter)) {
		WRITE_ONCE(console_handover_waiter, true);
		spin = true;
	}
	if (!spin) {
		local_irq_restore(flags);
		return 0;
	}
	while (READ_ONCE(console_handover_waiter))
		barrier();
	local_irq_restore(flags);
	// The owner left the semaphore held for us.
	console_may_schedule = 0;
	return 1;
}

// Emits the next record of con. Returns whether it made progress; sets
// *handover when a waiting printer took the console lock over.
static bool console_emit_next_record(struct console *con, bool *handover)
{
	struct printk_output out = {console_outbuf, console_scratchbuf, 0, 0, 0};
	bool extended = console_srcu_read_flags(con) & CON_EXTENDED;

	*handover = false;
	if (!printk_next_message(&out, con->seq, extended, true))
		return false;
	con->dropped += out.dropped;
	if (!out.outbuf_len) {
		con->seq = out.seq + 1;
		return true;
	}
	if (!extended && con->dropped) {
		char note[64];
		unsigned int nlen =
			(unsigned int)scnprintf(note, sizeof(note), "** %lu printk messages dropped **\n", con->dropped);
		unsigned int keep = min(out.outbuf_len, PRINTK_OUTBUF_SIZE - 1 - nlen);
		memmove(console_outbuf + nlen, console_outbuf, keep);
		memcpy(console_outbuf, note, nlen);
		out.outbuf_len = keep + nlen;
		console_outbuf[out.outbuf_len] = 0;
		con->dropped = 0;
	}

	unsigned long flags;
	local_irq_save(flags);
	printk_deferred_section_enter();
	if (!panic_in_progress())
		WRITE_ONCE(console_printing_owner, console_owner_context());
	con->write(con, console_outbuf, out.outbuf_len);
	con->seq = out.seq + 1;
	WRITE_ONCE(console_printing_owner, 0);
	if (READ_ONCE(console_handover_waiter)) {
		WRITE_ONCE(console_handover_waiter, false);
		*handover = true;
	}
	printk_deferred_section_exit();
	local_irq_restore(flags);
	return true;
}

// Prints every pending record to every usable console, one record per
// console per pass. Returns true when a console was usable and all are
// done; *next_seq is the furthest sequence a console reached.
static bool console_print_pending(bool do_cond_resched, u64 *next_seq, bool *handover)
{
	bool any_usable = false;
	bool any_progress;

	*next_seq = 0;
	*handover = false;
	do {
		any_progress = false;
		int cookie = console_srcu_read_lock();
		struct console *con;
		for_each_console(con) {
			if (!console_is_usable(con))
				continue;
			any_usable = true;
			bool progress = console_emit_next_record(con, handover);
			if (*handover) {
				console_srcu_read_unlock(cookie);
				return false;
			}
			if (con->seq > *next_seq)
				*next_seq = con->seq;
			if (!progress)
				continue;
			any_progress = true;
			if (other_cpu_in_panic()) {
				console_srcu_read_unlock(cookie);
				return false;
			}
			if (do_cond_resched)
				cond_resched();
		}
		console_srcu_read_unlock(cookie);
	} while (any_progress);
	return any_usable;
}

// Text that is not a log record (a program's output while no terminal
// exists) goes to the consoles directly, after what is pending.
void console_write_text(const char *text, unsigned int len)
{
	console_lock();
	console_unlock();
	console_lock();
	int cookie = console_srcu_read_lock();
	struct console *con;
	for_each_console(con)
		if (console_is_usable(con))
			con->write(con, text, len);
	console_srcu_read_unlock(cookie);
	console_unlock();
}

void console_unlock(void)
{
	bool do_cond_resched = console_may_schedule;
	bool handover;
	bool flushed;
	u64 next_seq;

	console_may_schedule = 0;
	do {
		console_may_schedule = 0;
		flushed = console_print_pending(do_cond_resched, &next_seq, &handover);
		if (!handover)
			console_sem_release();
		if (!flushed)
			break;
		// A record stored after the last pass (by an interrupt, say) is ours to print.
	} while (log_ring_read_valid(printk_ring, next_seq, nullptr) && console_trylock());
}

static int console_call_setup(struct console *con, const char *options)
{
	if (!con->setup)
		return 0;
	console_lock();
	int err = con->setup(con, (char *)options);
	console_sem_release();
	return err;
}

static void console_try_enable_default(struct console *con)
{
	if (con->index < 0)
		con->index = 0;
	if (console_call_setup(con, nullptr) != 0)
		return;
	con->flags |= CON_ENABLED;
	if (con->device)
		con->flags |= CON_CONSDEV;
}

// Enables con if a selection of the given kind names it: 0, the setup's
// error, or -ENOENT when none does.
static int console_match_selected(struct console *con, bool user_specified)
{
	struct console_cmdline_slot *c;
	int i;

	for (i = 0, c = console_cmdline; i < MAX_CMDLINECONSOLES && c->name[0]; i++, c++) {
		if (c->user_specified != user_specified)
			continue;
		if (!con->match || con->match(con, c->name, c->index, (char *)c->options) != 0) {
			if (strcmp(c->name, con->name) != 0)
				continue;
			if (con->index >= 0 && con->index != c->index)
				continue;
			if (con->index < 0)
				con->index = (s16)c->index;
			int err = console_call_setup(con, c->options);
			if (err)
				return err;
		}
		con->flags |= CON_ENABLED;
		if (i == console_preferred_index)
			con->flags |= CON_CONSDEV;
		return 0;
	}
	// A console enabled by default is accepted by the platform walk.
	if ((con->flags & CON_ENABLED) && !user_specified)
		return 0;
	return -ENOENT;
}

// Where a new console starts printing.
static void console_init_seq(struct console *con, bool bootcon_registered)
{
	if (con->flags & (CON_PRINTBUFFER | CON_BOOT)) {
		mutex_lock(&syslog_mutex);
		con->seq = syslog_read_seq;
		mutex_unlock(&syslog_mutex);
		return;
	}
	u64 next = log_ring_next_seq(printk_ring);
	// Back after a moment away (a serial port handed from one driver to
	// another, say): it shows what was logged meanwhile instead of losing
	// it, and nothing it printed before comes again.
	if (con->seq && con->seq < next && !bootcon_registered)
		return;
	con->seq = next;
	if (!bootcon_registered || keep_bootcon)
		return;
	// Start where the boot consoles are: nothing they printed is shown twice.
	bool handover;
	console_lock();
	if (!console_print_pending(true, &con->seq, &handover)) {
		if (handover)
			console_lock();
		con->seq = log_ring_next_seq(printk_ring);
		for (struct console *c = console_list; c; c = c->next)
			if ((c->flags & CON_BOOT) && (c->flags & CON_ENABLED) && c->seq < con->seq)
				con->seq = c->seq;
	}
	console_unlock();
}

static int console_unregister_locked(struct console *con)
{
	pr_info("printk: %sconsole [%s%d] disabled\n", (con->flags & CON_BOOT) ? "boot" : "", con->name,
		con->index);
	console_srcu_write_flags(con, con->flags & ~CON_ENABLED);
	if (!console_is_registered_locked(con))
		return -ENODEV;

	struct console **pp = &console_list;
	while (*pp != con)
		pp = &(*pp)->next;
	WRITE_ONCE(*pp, con->next);
	if (console_list && (con->flags & CON_CONSDEV))
		console_srcu_write_flags(console_list, console_list->flags | CON_CONSDEV);
	if (con == early_console_ptr)
		early_console_ptr = nullptr;
	// Printers may still be on their way through it.
	synchronize_srcu(&console_srcu);
	con->next = nullptr;
	return con->exit ? con->exit(con) : 0;
}

// Takes the stand-in off the list without a word; it is nobody's console.
static void console_drop_stand_in_locked(void)
{
	struct console **pp;

	for (pp = &console_list; *pp && *pp != &early_puts_console; pp = &(*pp)->next)
		;
	if (!*pp)
		return;
	WRITE_ONCE(*pp, early_puts_console.next);
	if (console_list && (early_puts_console.flags & CON_CONSDEV))
		console_srcu_write_flags(console_list, console_list->flags | CON_CONSDEV);
	console_srcu_write_flags(&early_puts_console, early_puts_console.flags & ~CON_CONSDEV);
	synchronize_srcu(&console_srcu);
	early_puts_console.next = nullptr;
}

int unregister_console(struct console *con)
{
	console_list_lock();
	int res = console_unregister_locked(con);
	console_list_unlock();
	return res;
}

void register_console(struct console *newcon)
{
	bool bootcon_registered = false, realcon_registered = false;

	// A console may come before the first message.
	printk_ring_setup();
	console_list_lock();
	if (newcon != &early_puts_console)
		console_drop_stand_in_locked();
	for (struct console *con = console_list; con; con = con->next) {
		if (con == newcon) {
			WARN(1, "console '%s%d' already registered\n", newcon->name, newcon->index);
			goto unlock;
		}
		if (con->flags & CON_BOOT)
			bootcon_registered = true;
		else
			realcon_registered = true;
	}
	if ((newcon->flags & CON_BOOT) && realcon_registered) {
		pr_info("printk: Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		goto unlock;
	}

	if (console_preferred_index < 0 &&
	    (!console_list || !console_list->device || (console_list->flags & CON_BOOT)))
		console_try_enable_default(newcon);
	{
		int err = console_match_selected(newcon, true);
		if (err == -ENOENT)
			err = console_match_selected(newcon, false);
		if (err)
			goto unlock;
	}

	// The same device as the boot console: do not show the log twice.
	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV)
		newcon->flags &= ~CON_PRINTBUFFER;

	newcon->dropped = 0;
	console_init_seq(newcon, bootcon_registered);

	if (!console_list) {
		newcon->flags |= CON_CONSDEV;
		newcon->next = nullptr;
		WRITE_ONCE(console_list, newcon);
	} else if (newcon->flags & CON_CONSDEV) {
		console_srcu_write_flags(console_list, console_list->flags & ~CON_CONSDEV);
		newcon->next = console_list;
		WRITE_ONCE(console_list, newcon);
	} else {
		newcon->next = console_list->next;
		WRITE_ONCE(console_list->next, newcon);
	}
	pr_info("printk: %sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
		newcon->index);

	if (bootcon_registered && (newcon->flags & (CON_CONSDEV | CON_BOOT)) == CON_CONSDEV && !keep_bootcon) {
		for (struct console *con = console_list; con;) {
			struct console *next = con->next;
			if (con->flags & CON_BOOT)
				console_unregister_locked(con);
			con = next;
		}
	}
unlock:
	console_list_unlock();
}

// Waits for pending output to reach con, or every console.
bool console_flush_wait(struct console *con, unsigned int timeout_ms, bool reset_on_progress)
{
	unsigned int remaining = timeout_ms;
	u64 last_diff = 0;
	u64 diff;
	u64 seq = log_ring_next_seq(printk_ring);

	console_lock();
	console_unlock();
	for (;;) {
		diff = 0;
		console_lock();
		int cookie = console_srcu_read_lock();
		struct console *c;
		for_each_console(c) {
			if (con && con != c)
				continue;
			if (!console_is_usable(c))
				continue;
			if (c->seq < seq)
				diff += seq - c->seq;
		}
		console_srcu_read_unlock(cookie);
		console_unlock();

		if (diff != last_diff && reset_on_progress)
			remaining = timeout_ms;
		if (diff == 0 || remaining == 0)
			break;
		unsigned int t = min(remaining, 100u);
		msleep(t);
		remaining -= t;
		last_diff = diff;
	}
	return diff == 0;
}

void console_stop(struct console *con)
{
	console_flush_wait(con, 1000, true);
	console_list_lock();
	console_srcu_write_flags(con, con->flags & ~CON_ENABLED);
	console_list_unlock();
	synchronize_srcu(&console_srcu);
}

void console_start(struct console *con)
{
	console_list_lock();
	console_srcu_write_flags(con, con->flags | CON_ENABLED);
	console_list_unlock();
	console_flush_wait(con, 1000, true);
}

void console_force_preferred_locked(struct console *con)
{
	struct console *first = console_list;

	if (!console_is_registered_locked(con) || first == con)
		return;
	struct console **pp = &console_list;
	while (*pp != con)
		pp = &(*pp)->next;
	WRITE_ONCE(*pp, con->next);
	synchronize_srcu(&console_srcu);

	WARN_ON_ONCE(!con->device);
	console_srcu_write_flags(con, con->flags | CON_CONSDEV);
	console_srcu_write_flags(first, first->flags & ~CON_CONSDEV);
	con->next = console_list;
	WRITE_ONCE(console_list, con);
}

void console_unblank_all(void)
{
	bool found = false;
	int cookie = console_srcu_read_lock();
	struct console *c;
	for_each_console(c) {
		if ((console_srcu_read_flags(c) & CON_ENABLED) && c->unblank) {
			found = true;
			break;
		}
	}
	console_srcu_read_unlock(cookie);
	if (!found)
		return;

	// During an oops the lock holder may be the one that crashed.
	bool locked = true;
	if (oops_in_progress) {
		if (in_nmi())
			locked = false;
		else if (down_trylock(&console_sem))
			return;
	} else {
		console_lock();
	}
	console_locked = 1;
	console_may_schedule = 0;

	cookie = console_srcu_read_lock();
	for_each_console(c) {
		if ((console_srcu_read_flags(c) & CON_ENABLED) && c->unblank)
			c->unblank();
	}
	console_srcu_read_unlock(cookie);
	if (locked)
		console_unlock();
	if (!oops_in_progress)
		console_flush_wait(nullptr, 1000, true);
}

struct tty_driver *console_tty_device(int *index)
{
	struct tty_driver *driver = nullptr;

	console_lock();
	int cookie = console_srcu_read_lock();
	struct console *c;
	for_each_console(c) {
		if (!c->device)
			continue;
		driver = c->device(c, index);
		if (driver)
			break;
	}
	console_srcu_read_unlock(cookie);
	console_unlock();
	return driver;
}

void console_panic_flush(int mode)
{
	bool handover;
	u64 next_seq;

	console_may_schedule = 0;
	if (mode == 1) {
		u64 seq = log_ring_first_valid_seq(printk_ring);
		struct console *c;
		for_each_console(c)
			c->seq = seq;
	}
	// The lock holder may be the context that panicked.
	console_print_pending(false, &next_seq, &handover);
}

// The console initialisation calls, in link order.
typedef int (*console_initcall_t)(void);
extern console_initcall_t __con_initcall_start[] __attribute__((weak));
extern console_initcall_t __con_initcall_end[] __attribute__((weak));

void console_init_calls(void)
{
	// The default line discipline first: a console registered below may be opened as a terminal.
	n_tty_init();
	if (!__con_initcall_start)
		return;
	for (console_initcall_t *call = __con_initcall_start; call < __con_initcall_end; call++)
		(*call)();
}

static bool console_in_init_memory(const struct console *con)
{
	const void *ptrs[] = {
		(const void *)con,	   (const void *)con->write,  (const void *)con->read,
		(const void *)con->device, (const void *)con->unblank, con->data,
	};
	for (const void *p : ptrs)
		if (p && init_section_contains(p, 1))
			return true;
	return false;
}

// A processor that comes or goes may leave output behind: print it.
static int console_hotplug_flush(unsigned int cpu)
{
	(void)cpu;
	if (console_trylock())
		console_unlock();
	return 0;
}

int printk_late_checks(void)
{
	console_list_lock();
	for (struct console *con = console_list; con;) {
		struct console *next = con->next;
		if ((con->flags & CON_BOOT) && console_in_init_memory(con)) {
			pr_warn("printk: bootconsole [%s%d] uses init memory and must be disabled even before the real "
				"one is ready\n",
				con->name, con->index);
			console_unregister_locked(con);
		}
		con = next;
	}
	console_list_unlock();
	cpuhp_setup_state_nocalls(CPUHP_PRINTK_DEAD, "printk:dead", nullptr, console_hotplug_flush);
	cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "printk:online", console_hotplug_flush, nullptr);
	printk_sysctl_register();
	return 0;
}
late_initcall(printk_late_checks);

// Start-up switches.
boot_switch(keep_bootcon, keep_bootcon_setup);
boot_switch(no_console_suspend, console_suspend_disable);
boot_switch(console, console_cmdline_setup);
boot_switch(console_msg_format, console_msg_format_setup);
