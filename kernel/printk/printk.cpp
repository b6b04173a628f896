// The kernel's message front end and its consoles: a message is formatted,
// its level and flags are taken from its level prefixes, it is stored as one
// record in the log ring, and pending records are then printed on every
// enabled console by whoever holds the console lock.
#include <zelvo/printk.h>
#include <zelvo/console.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/sched.h>
#include <zelvo/init.h>
#include <zelvo/panic.h>
#include <zelvo/timekeeping.h>

#include "printk_ringbuffer.h"

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

bool ignore_loglevel;
bool printk_suppressed;
bool printk_panic_suppress;
bool printk_time = true;
bool console_no_auto_verbose;
int kptr_restrict;
int dmesg_restrict = 1;

// Size limits of one record and of the formatting buffers.
#define PRINTK_MAX_RECORD 1024
#define PRINTK_OUTBUF_SIZE 2048
#define PRINTK_PREFIX_MAX 32

// The static ring, used from the first message on.
#define LOG_BUF_BITS 17
#define LOG_DESC_BITS 12
static char log_text_static[1u << LOG_BUF_BITS] __aligned(4);
static struct log_desc log_descs_static[1u << LOG_DESC_BITS];
static struct log_info log_infos_static[1u << LOG_DESC_BITS];

// The static ring is set up by the first store (start-up order is explicit,
// so no constructor does it); until then the pointer names it already.
static struct log_ring printk_ring_static;
static bool printk_ring_ready;
struct log_ring *printk_ring = &printk_ring_static;

static int printk_deferred_sections;
static int printk_recursion;
// Records stored while console output was deferred, not yet printed.
static bool printk_output_pending;

void printk_ring_setup(void)
{
	if (printk_ring_ready)
		return;
	log_ring_init(&printk_ring_static, log_text_static, LOG_BUF_BITS, log_descs_static, LOG_DESC_BITS,
		      log_infos_static);
	printk_ring_ready = true;
}

// The level of the first level prefix of a text, or -1; sets *cont when a
// continuation prefix is among the leading prefixes.
static int printk_prefix_scan(const char *text, size_t len, bool *cont)
{
	int level = -1;
	for (size_t i = 0; i + 1 < len && text[i] == KERN_SOH_ASCII; i += 2) {
		char c = text[i + 1];
		if (c >= '0' && c <= '7') {
			if (level < 0)
				level = c - '0';
		} else if (c == 'c') {
			*cont = true;
		} else {
			break;
		}
	}
	return level;
}

int printk_get_level_value(const char *text)
{
	bool cont = false;
	return printk_prefix_scan(text, strlen(text), &cont);
}

static u32 printk_caller_id(void)
{
	if (in_task())
		return (u32)current->pid;
	return 0x80000000u; // + processor number, always 0 here
}

// Formats into buf (size bytes); drops a final newline and, for kernel
// messages, the leading level prefixes. Returns the text length.
static unsigned int printk_text_render(char *buf, unsigned int size, int facility, bool *newline,
				       const char *fmt, va_list args)
{
	va_list ap;
	va_copy(ap, args);
	int n = vsnprintf(buf, size, fmt, ap);
	va_end(ap);
	unsigned int len = min((unsigned int)max(n, 0), size ? size - 1 : 0u);

	if (len && buf[len - 1] == '\n') {
		len--;
		*newline = true;
	}
	if (facility == 0) {
		unsigned int skip = 0;
		while (skip + 1 < len && buf[skip] == KERN_SOH_ASCII &&
		       ((buf[skip + 1] >= '0' && buf[skip + 1] <= '7') || buf[skip + 1] == 'c'))
			skip += 2;
		if (skip) {
			memmove(buf, buf + skip, len - skip);
			len -= skip;
		}
	}
	return len;
}

static int printk_store_record(int facility, int level, const struct log_dev_info *dev_info, const char *fmt,
			       va_list args)
{
	unsigned long flags;
	int stored = 0;

	local_irq_save(flags);
	printk_ring_setup();
	if (printk_recursion > 3) {
		local_irq_restore(flags);
		return 0;
	}
	printk_recursion++;

	u64 ts = local_clock();
	u32 caller_id = printk_caller_id();

	// The message's full length, from a throw-away rendering.
	char scratch[8];
	va_list ap;
	va_copy(ap, args);
	int full = vsnprintf(scratch, sizeof(scratch), fmt, ap);
	va_end(ap);
	unsigned int reserve_size = min((unsigned int)max(full, 0) + 1, (unsigned int)PRINTK_MAX_RECORD);

	bool cont = false;
	bool newline = false;
	if (facility == 0) {
		char head[16];
		size_t head_len = min(sizeof(head), (size_t)max(full, 0));
		memcpy(head, scratch, min(head_len, sizeof(scratch)));
		if (head_len > sizeof(scratch)) {
			va_copy(ap, args);
			vsnprintf(head, sizeof(head), fmt, ap);
			va_end(ap);
		}
		int prefix_level = printk_prefix_scan(head, head_len, &cont);
		if (level == LOGLEVEL_DEFAULT)
			level = prefix_level;
	}
	if (level < 0)
		level = default_message_loglevel;
	if (dev_info)
		newline = true;

	struct log_reservation e;
	struct log_record r;
	if (cont) {
		r.text_buf_size = reserve_size;
		if (log_ring_reserve_in_last(&e, printk_ring, &r, caller_id, PRINTK_MAX_RECORD)) {
			unsigned int old = r.info->text_len;
			unsigned int len = printk_text_render(r.text_buf + old, reserve_size, facility, &newline, fmt, args);
			r.info->text_len = (u16)(old + len);
			if (newline) {
				r.info->flags |= LOG_NEWLINE;
				log_ring_final_commit(&e);
			} else {
				log_ring_commit(&e);
			}
			stored = (int)len;
			goto out;
		}
	}

	{
		const char *marker = nullptr;
		unsigned int marker_len = 0;
		r.text_buf_size = reserve_size;
		if (!log_ring_reserve(&e, printk_ring, &r)) {
			// Try a truncated copy of at most a quarter of the ring.
			unsigned int size = min(reserve_size, (1u << LOG_BUF_BITS) / 4);
			if (size < 11)
				goto out;
			size -= 11;
			marker = "<truncated>";
			marker_len = 11;
			reserve_size = size;
			r.text_buf_size = size + marker_len;
			if (!log_ring_reserve(&e, printk_ring, &r))
				goto out;
		}
		unsigned int len = 0;
		if (r.text_buf)
			len = printk_text_render(r.text_buf, reserve_size, facility, &newline, fmt, args);
		if (marker) {
			memcpy(r.text_buf + len, marker, marker_len);
			len += marker_len;
		}
		r.info->text_len = (u16)len;
		r.info->facility = (u8)facility;
		r.info->level = (u8)(level & 7);
		r.info->flags = (u8)((newline ? LOG_NEWLINE : 0) | (cont ? LOG_CONT : 0));
		r.info->ts_nsec = ts;
		r.info->caller_id = caller_id;
		if (dev_info)
			r.info->dev_info = *dev_info;
		if (newline)
			log_ring_final_commit(&e);
		else
			log_ring_commit(&e);
		stored = (int)len;
	}
out:
	printk_recursion--;
	local_irq_restore(flags);
	return stored;
}

int vprintk_emit(int facility, int level, const struct log_dev_info *dev_info, const char *fmt, va_list args)
{
	if (printk_suppressed)
		return 0;
	if (printk_panic_suppress && panic_in_progress())
		return 0;

	bool deferred = false;
	if (level == LOGLEVEL_SCHED) {
		deferred = true;
		level = LOGLEVEL_DEFAULT;
	}
	int len = printk_store_record(facility, level, dev_info, fmt, args);

	if (deferred || printk_deferred_sections) {
		printk_output_pending = true;
		return len;
	}
	if (console_trylock())
		console_unlock();
	return len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }

int printk_deferred_va(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

int vprintk(const char *fmt, va_list args)
{
	if (printk_deferred_sections || in_nmi())
		return printk_deferred_va(fmt, args);
	return vprintk_default(fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int printk_sched_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = printk_deferred_va(fmt, args);
	va_end(args);
	return r;
}

void printk_deferred_section_enter(void)
{
	unsigned long flags;
	local_irq_save(flags);
	printk_deferred_sections++;
	local_irq_restore(flags);
}

void printk_deferred_section_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	printk_deferred_sections--;
	local_irq_restore(flags);
}

void console_verbose(void)
{
	if (console_loglevel && !console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

// Line prefix: "<%u>" for syslog lines, then "[%5lu.%06lu] " with the time.
static unsigned int printk_prefix_format(const struct log_info *info, bool syslog, bool time, char *buf)
{
	unsigned int len = 0;
	if (syslog)
		len = (unsigned int)snprintf(buf, PRINTK_PREFIX_MAX, "<%u>", info->facility * 8u + info->level);
	if (time) {
		unsigned long secs = (unsigned long)(info->ts_nsec / 1000000000ULL);
		unsigned long usecs = (unsigned long)(info->ts_nsec % 1000000000ULL) / 1000;
		len += (unsigned int)snprintf(buf + len, PRINTK_PREFIX_MAX - len, "[%5lu.%06lu] ", secs, usecs);
	}
	return len;
}

// Turns the text in buf (text_len bytes, buffer size bytes) into lines, each
// with the prefix and a final newline; returns the length.
static unsigned int printk_record_format(const struct log_info *info, char *buf, unsigned int size, bool syslog,
					 bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	unsigned int plen = printk_prefix_format(info, syslog, time, prefix);
	unsigned int text_len = min((unsigned int)info->text_len, size);
	unsigned int len = 0;
	char *text = buf;

	for (;;) {
		char *nl = (char *)memchr(text, '\n', text_len);
		unsigned int line_len = nl ? (unsigned int)(nl - text) : text_len;

		if (len + plen + text_len + 1 + 1 > size) {
			// Does not fit: drop the line, or cut it and stop.
			if (len + plen + line_len + 2 > size)
				break;
			text_len = line_len;
		}
		memmove(text + plen, text, text_len);
		memcpy(text, prefix, plen);
		text += plen + line_len;
		len += plen + line_len + 1;
		if (nl) {
			// The newline is already there; go on with the next line.
			text_len -= line_len + 1;
			text++;
		} else {
			*text = '\n';
			break;
		}
	}
	if (len < size)
		buf[len] = 0;
	else if (size)
		buf[size - 1] = 0;
	return len;
}

struct printk_output {
	char *outbuf;
	char *scratchbuf;
	unsigned int outbuf_len;
	u64 seq;
	unsigned long dropped;
};

// Appends text escaped for the extended form.
static unsigned int printk_escape_append(char *buf, unsigned int pos, unsigned int size, const char *text,
					 unsigned int len)
{
	for (unsigned int i = 0; i < len && pos + 1 < size; i++) {
		unsigned char c = (unsigned char)text[i];
		if (c < ' ' || c > '~' || c == '\\')
			pos += (unsigned int)snprintf(buf + pos, size - pos, "\\x%02x", c);
		else
			buf[pos++] = (char)c;
	}
	if (pos >= size)
		pos = size - 1;
	buf[pos] = 0;
	return pos;
}

static bool printk_next_message(struct printk_output *out, u64 seq, bool extended, bool may_suppress)
{
	struct log_info info;
	struct log_record r;
	r.info = &info;
	if (extended) {
		r.text_buf = out->scratchbuf;
		r.text_buf_size = PRINTK_MAX_RECORD;
	} else {
		r.text_buf = out->outbuf;
		r.text_buf_size = PRINTK_OUTBUF_SIZE;
	}
	if (!log_ring_read_valid(printk_ring, seq, &r))
		return false;
	out->seq = info.seq;
	out->dropped = (unsigned long)(info.seq - seq);

	if (may_suppress && info.level >= console_loglevel && !ignore_loglevel) {
		out->outbuf_len = 0;
		return true;
	}
	if (extended) {
		unsigned int pos = (unsigned int)snprintf(out->outbuf, PRINTK_OUTBUF_SIZE, "%u,%llu,%llu,%c%s;",
							  info.facility * 8u + info.level,
							  (unsigned long long)info.seq,
							  (unsigned long long)(info.ts_nsec / 1000),
							  (info.flags & LOG_CONT) ? 'c' : '-', "");
		pos = printk_escape_append(out->outbuf, pos, PRINTK_OUTBUF_SIZE, out->scratchbuf, info.text_len);
		if (pos + 1 < PRINTK_OUTBUF_SIZE)
			out->outbuf[pos++] = '\n';
		const char *keys[2] = {"SUBSYSTEM", "DEVICE"};
		const char *vals[2] = {info.dev_info.subsystem, info.dev_info.device};
		for (int k = 0; k < 2; k++) {
			if (!vals[k][0] || pos + 2 >= PRINTK_OUTBUF_SIZE)
				continue;
			out->outbuf[pos++] = ' ';
			pos = printk_escape_append(out->outbuf, pos, PRINTK_OUTBUF_SIZE, keys[k], (unsigned int)strlen(keys[k]));
			if (pos + 1 < PRINTK_OUTBUF_SIZE)
				out->outbuf[pos++] = '=';
			pos = printk_escape_append(out->outbuf, pos, PRINTK_OUTBUF_SIZE, vals[k],
						   (unsigned int)strnlen(vals[k], k ? 48 : 16));
			if (pos + 1 < PRINTK_OUTBUF_SIZE)
				out->outbuf[pos++] = '\n';
		}
		out->outbuf[min(pos, (unsigned int)PRINTK_OUTBUF_SIZE - 1)] = 0;
		out->outbuf_len = pos;
		return true;
	}
	out->outbuf_len = printk_record_format(&info, out->outbuf, PRINTK_OUTBUF_SIZE, false, printk_time);
	return true;
}

// Console selections, in the order they were made; the preferred one's
// console becomes the console device when it registers.
struct console_cmdline_slot console_cmdline[MAX_CMDLINECONSOLES];
int console_preferred_index = -1;
bool console_set_on_cmdline;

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

// Consoles. The boot console writes through early_puts, which reaches the
// serial port in the image (and standard error on the host), from the first
// message until a real console device registers.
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
	.read = nullptr,
	.device = nullptr,
	.unblank = nullptr,
	.setup = nullptr,
	.exit = nullptr,
	.match = nullptr,
	.flags = CON_PRINTBUFFER | CON_ENABLED | CON_BOOT,
	.index = 0,
	.cflag = 0,
	.ispeed = 0,
	.ospeed = 0,
	.seq = 0,
	.dropped = 0,
	.data = nullptr,
	.next = nullptr,
};

struct console *console_list = &early_puts_console;

static bool console_locked;
static char console_outbuf[PRINTK_OUTBUF_SIZE];
static char console_scratchbuf[PRINTK_MAX_RECORD];

int console_trylock(void)
{
	unsigned long flags;
	local_irq_save(flags);
	int got = !console_locked;
	console_locked = true;
	local_irq_restore(flags);
	return got;
}

// Without other tasks the lock is free whenever a task asks for it.
void console_lock(void) { console_trylock(); }

int is_console_locked(void) { return console_locked; }

static bool console_usable(const struct console *con) { return (con->flags & CON_ENABLED) && con->write; }

// Emits at most one record to each usable console per pass, until none
// makes progress.
static void console_print_pending(void)
{
	struct printk_output out = {console_outbuf, console_scratchbuf, 0, 0, 0};
	bool progress;
	do {
		progress = false;
		for (struct console *con = console_list; con; con = con->next) {
			if (!console_usable(con))
				continue;
			if (!printk_next_message(&out, con->seq, con->flags & CON_EXTENDED, true))
				continue;
			con->dropped += out.dropped;
			progress = true;
			if (out.outbuf_len && con->dropped && !(con->flags & CON_EXTENDED)) {
				char note[64];
				int nlen = snprintf(note, sizeof(note), "** %lu printk messages dropped **\n", con->dropped);
				unsigned int room = PRINTK_OUTBUF_SIZE - 1 - (unsigned int)nlen;
				unsigned int keep = min(out.outbuf_len, room);
				memmove(console_outbuf + nlen, console_outbuf, keep);
				memcpy(console_outbuf, note, (size_t)nlen);
				out.outbuf_len = keep + (unsigned int)nlen;
				console_outbuf[out.outbuf_len] = 0;
				con->dropped = 0;
			}
			if (out.outbuf_len) {
				unsigned long flags;
				local_irq_save(flags);
				printk_deferred_sections++;
				con->write(con, console_outbuf, out.outbuf_len);
				printk_deferred_sections--;
				local_irq_restore(flags);
			}
			con->seq = out.seq + 1;
		}
	} while (progress);
}

void console_unlock(void)
{
	for (;;) {
		console_print_pending();
		unsigned long flags;
		local_irq_save(flags);
		console_locked = false;
		local_irq_restore(flags);
		// A record stored meanwhile (say, by an interrupt) is printed now.
		bool more = false;
		struct log_info info;
		for (struct console *con = console_list; con; con = con->next)
			if (console_usable(con) && log_ring_read_valid_info(printk_ring, con->seq, &info, nullptr))
				more = true;
		if (!more || !console_trylock())
			break;
	}
}

void console_flush_all(void)
{
	printk_output_pending = false;
	if (console_trylock())
		console_unlock();
}

void console_unblank_all(void)
{
	bool any = false;
	for (struct console *con = console_list; con; con = con->next)
		if ((con->flags & CON_ENABLED) && con->unblank)
			any = true;
	if (!any)
		return;
	console_lock();
	for (struct console *con = console_list; con; con = con->next)
		if ((con->flags & CON_ENABLED) && con->unblank)
			con->unblank();
	console_unlock();
}

static int console_unregister_locked(struct console *c)
{
	pr_info("printk: %sconsole [%s%d] disabled\n", (c->flags & CON_BOOT) ? "boot" : "", c->name, c->index);
	c->flags &= ~CON_ENABLED;
	struct console **pp = &console_list;
	while (*pp && *pp != c)
		pp = &(*pp)->next;
	if (!*pp)
		return -ENODEV;
	*pp = c->next;
	c->next = nullptr;
	if (console_list && (c->flags & CON_CONSDEV))
		console_list->flags |= CON_CONSDEV;
	return c->exit ? c->exit(c) : 0;
}

int unregister_console(struct console *c) { return console_unregister_locked(c); }

void register_console(struct console *newcon)
{
	bool have_boot = false, have_real = false;
	for (struct console *con = console_list; con; con = con->next) {
		if (con == newcon) {
			pr_warn("console '%s%d' already registered\n", newcon->name, newcon->index);
			return;
		}
		if (con->flags & CON_BOOT)
			have_boot = true;
		else
			have_real = true;
	}
	if ((newcon->flags & CON_BOOT) && have_real) {
		pr_info("printk: Too late to register bootconsole %s%d\n", newcon->name, newcon->index);
		return;
	}

	// Enabled by default: console selections from the command line come
	// with the console set-up.
	if (newcon->index < 0)
		newcon->index = 0;
	if (newcon->setup && newcon->setup(newcon, nullptr) != 0)
		return;
	newcon->flags |= CON_ENABLED;
	if (newcon->device)
		newcon->flags |= CON_CONSDEV;

	if (have_boot && !(newcon->flags & CON_BOOT) && (newcon->flags & CON_CONSDEV))
		newcon->flags &= ~CON_PRINTBUFFER;

	newcon->dropped = 0;
	if (newcon->flags & (CON_PRINTBUFFER | CON_BOOT)) {
		printk_ring_setup();
		newcon->seq = log_ring_first_valid_seq(printk_ring);
	} else {
		// Start where the boot consoles are: nothing they printed is shown twice.
		console_flush_all();
		newcon->seq = log_ring_next_seq(printk_ring);
		for (struct console *con = console_list; con; con = con->next)
			if ((con->flags & CON_BOOT) && console_usable(con) && con->seq < newcon->seq)
				newcon->seq = con->seq;
	}

	if (!console_list) {
		newcon->flags |= CON_CONSDEV;
		console_list = newcon;
	} else if (newcon->flags & CON_CONSDEV) {
		console_list->flags &= ~CON_CONSDEV;
		newcon->next = console_list;
		console_list = newcon;
	} else {
		newcon->next = console_list->next;
		console_list->next = newcon;
	}
	pr_info("printk: %sconsole [%s%d] enabled\n", (newcon->flags & CON_BOOT) ? "boot" : "", newcon->name,
		newcon->index);

	if (have_boot && !(newcon->flags & CON_BOOT) && (newcon->flags & CON_CONSDEV)) {
		for (struct console *con = console_list; con;) {
			struct console *next = con->next;
			if (con->flags & CON_BOOT)
				console_unregister_locked(con);
			con = next;
		}
	}
}
