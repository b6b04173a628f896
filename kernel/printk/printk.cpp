// The kernel's message front end: a message is formatted, its level and
// flags are taken from its level prefixes and it is stored as one record in
// the log ring; then whoever can take the console lock prints what is
// pending, and waiting readers are woken. Storing takes no lock, so any
// context may log; console output from contexts where the console lock must
// not be touched is deferred to the printk irq_work.
#include <zelvo/module.h>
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
#include <zelvo/irq_work.h>
#include <zelvo/wait.h>
#include <zelvo/ratelimit.h>
#include <zelvo/jiffies.h>
#include <zelvo/memblock.h>
#include <zelvo/cmdline.h>
#include <zelvo/bitops.h>
#include <zelvo/mutex.h>
#include <zelvo/moduleparam.h>
#include <zelvo/sysctl.h>
#include <zelvo/syslog.h>
#include <zelvo/capability.h>

#include "internal.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."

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
int printk_delay_msec;
int kptr_restrict;
int dmesg_restrict = 1;
DEFINE_RATELIMIT_STATE(printk_rate_state, 5 * HZ, 10);

module_param_named(time, printk_time, bool, 0644);
module_param(ignore_loglevel, bool, 0644);
module_param_named(console_no_auto_verbose, console_no_auto_verbose, bool, 0644);

DECLARE_WAIT_QUEUE_HEAD(log_readers_wait);

// The syslog reader's position, and the first record after the last clear.
// The clear mark is read without the mutex (dumpers, /dev/kmsg seeks), so it
// is kept in two copies under a count: a reader takes the copy the count's
// low bit names and retries when the count moved.
DEFINE_MUTEX(syslog_mutex);
u64 syslog_read_seq;
static struct {
	unsigned int count;
	u64 val[2];
} syslog_cleared_seq;

u64 syslog_cleared_seq_get(void)
{
	unsigned int c;
	u64 v;
	do {
		c = __atomic_load_n(&syslog_cleared_seq.count, __ATOMIC_ACQUIRE);
		v = syslog_cleared_seq.val[c & 1];
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (c != __atomic_load_n(&syslog_cleared_seq.count, __ATOMIC_RELAXED));
	return v;
}

void syslog_cleared_seq_set(u64 seq)
{
	__atomic_fetch_add(&syslog_cleared_seq.count, 1, __ATOMIC_RELEASE);
	syslog_cleared_seq.val[0] = seq;
	__atomic_fetch_add(&syslog_cleared_seq.count, 1, __ATOMIC_RELEASE);
	syslog_cleared_seq.val[1] = seq;
}

// The static ring, used from the first message on.
#define LOG_BUF_BITS 17
#define LOG_DESC_BITS 12
#define LOG_BUF_STATIC_LEN (1u << LOG_BUF_BITS)
static char log_text_static[LOG_BUF_STATIC_LEN] __aligned(4);
static struct log_desc log_descs_static[1u << LOG_DESC_BITS];
static struct log_info log_infos_static[1u << LOG_DESC_BITS];

// Set up by the first store or reader (start-up order is explicit, so no
// constructor does it); until then the pointer names it already.
static struct log_ring printk_ring_static;
static bool printk_ring_ready;
struct log_ring *printk_ring = &printk_ring_static;
static struct log_ring printk_ring_dynamic;

u32 log_buf_len = LOG_BUF_STATIC_LEN;
static u32 new_log_buf_len;

bool printk_irqwork_ready;
static atomic_t printk_deferred_sections = ATOMIC_INIT(0);
// Nesting of stores: per processor once the irq_work is ready, one early
// counter before (the two never overlap).
static unsigned int printk_recursion_early;
static unsigned int printk_recursion_cpu;
static atomic_t printk_pending = ATOMIC_INIT(0);

void printk_ring_setup(void)
{
	if (READ_ONCE(printk_ring_ready))
		return;
	log_ring_init(&printk_ring_static, log_text_static, LOG_BUF_BITS, log_descs_static, LOG_DESC_BITS,
		      log_infos_static);
	WRITE_ONCE(printk_ring_ready, true);
}

// The level of the first level prefix of a text (-1 without one); sets
// *cont when a continuation prefix is among the leading prefixes.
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
	return LOG_CALLER_CPU + 0;
}

// Formats into buf (at most size bytes with the terminator); drops a final
// newline (setting *newline) and, for kernel messages, the leading level
// prefixes. Returns the text length.
static unsigned int printk_text_render(char *buf, unsigned int size, int facility, bool *newline, const char *fmt,
				       va_list args)
{
	va_list ap;
	va_copy(ap, args);
	unsigned int len = (unsigned int)vscnprintf(buf, size, fmt, ap);
	va_end(ap);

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
	static const char marker[] = "<truncated>";
	const unsigned int marker_len = sizeof(marker) - 1;
	unsigned long irqflags;
	int stored = 0;

	local_irq_save(irqflags);
	printk_ring_setup();
	unsigned int *recursion = printk_irqwork_ready ? &printk_recursion_cpu : &printk_recursion_early;
	if (*recursion > 3) {
		local_irq_restore(irqflags);
		return 0;
	}
	(*recursion)++;

	u64 ts = local_clock();
	u32 caller_id = printk_caller_id();

	// The message's full length, from a throw-away rendering.
	char scratch[8];
	va_list ap;
	va_copy(ap, args);
	int full = vsnprintf(scratch, sizeof(scratch), fmt, ap);
	va_end(ap);
	unsigned int reserve_size = min((unsigned int)max(full, 0) + 1, (unsigned int)PRINTK_MAX_RECORD);

	u8 flags = 0;
	if (facility == 0) {
		bool cont = false;
		int prefix_level = printk_prefix_scan(scratch, min(reserve_size - 1, (unsigned int)sizeof(scratch) - 1),
						      &cont);
		if (level == LOGLEVEL_DEFAULT)
			level = prefix_level;
		if (cont)
			flags |= LOG_CONT;
	}
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	if (dev_info)
		flags |= LOG_NEWLINE;

	struct log_reservation e;
	struct log_record r;
	bool newline = false;
	if (flags & LOG_CONT) {
		r.text_buf_size = reserve_size;
		if (log_ring_reserve_in_last(&e, printk_ring, &r, caller_id, PRINTK_MAX_RECORD)) {
			unsigned int old = r.info->text_len;
			unsigned int len =
				printk_text_render(r.text_buf + old, reserve_size, facility, &newline, fmt, args);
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
		unsigned int trunc = 0;
		r.text_buf_size = reserve_size;
		if (!log_ring_reserve(&e, printk_ring, &r)) {
			reserve_size = min(reserve_size, log_buf_len / 4);
			if (reserve_size < marker_len)
				goto out;
			reserve_size -= marker_len;
			trunc = marker_len;
			r.text_buf_size = reserve_size + trunc;
			if (!log_ring_reserve(&e, printk_ring, &r))
				goto out;
		}
		unsigned int len = printk_text_render(r.text_buf, reserve_size, facility, &newline, fmt, args);
		if (trunc)
			memcpy(r.text_buf + len, marker, trunc);
		r.info->text_len = (u16)(len + trunc);
		r.info->facility = (u8)facility;
		r.info->level = (u8)(level & 7);
		if (newline)
			flags |= LOG_NEWLINE;
		r.info->flags = (u8)(flags & 0x1f);
		r.info->ts_nsec = ts;
		r.info->caller_id = caller_id;
		if (dev_info)
			memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));
		if (flags & LOG_NEWLINE)
			log_ring_final_commit(&e);
		else
			log_ring_commit(&e);
		stored = (int)(len + trunc);
	}
out:
	(*recursion)--;
	local_irq_restore(irqflags);
	return stored;
}

// The printk irq_work: prints and wakes readers from hard-interrupt
// context on behalf of contexts that could not.
static void printk_pending_work_fn(struct irq_work *work)
{
	(void)work;
	int pending = atomic_xchg(&printk_pending, 0);
	if (pending & PRINTK_PENDING_OUTPUT) {
		if (console_trylock())
			console_unlock();
	}
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_readers_wait);
}

static struct irq_work printk_irq_work = IRQ_WORK_INIT(printk_pending_work_fn);

void printk_pending_kick(int bits)
{
	if (!wq_has_sleeper(&log_readers_wait) && !(bits & PRINTK_PENDING_OUTPUT))
		return;
	atomic_or(bits, &printk_pending);
	irq_work_queue(&printk_irq_work);
}

void printk_wake_readers(void)
{
	if (printk_irqwork_ready)
		printk_pending_kick(PRINTK_PENDING_WAKEUP);
}

int vprintk_emit(int facility, int level, const struct log_dev_info *dev_info, const char *fmt, va_list args)
{
	if (printk_suppressed)
		return 0;
	if (printk_panic_suppress && other_cpu_in_panic())
		return 0;

	bool deferred = false;
	if (level == LOGLEVEL_SCHED) {
		deferred = true;
		level = LOGLEVEL_DEFAULT;
	}
	for (int i = 0; i < printk_delay_msec; i++)
		mdelay(1);

	int len = printk_store_record(facility, level, dev_info, fmt, args);

	if (deferred) {
		if (printk_irqwork_ready)
			printk_pending_kick(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT);
		return len;
	}
	if (console_trylock_spinning())
		console_unlock();
	if (printk_irqwork_ready)
		printk_pending_kick(PRINTK_PENDING_WAKEUP);
	return len;
}

int vprintk_default(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args); }

int printk_deferred_va(const char *fmt, va_list args) { return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args); }

int vprintk(const char *fmt, va_list args)
{
	if (atomic_read(&printk_deferred_sections) || in_nmi())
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
EXPORT_SYMBOL(_printk);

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
	atomic_inc(&printk_deferred_sections);
	local_irq_restore(flags);
}

void printk_deferred_section_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	atomic_dec(&printk_deferred_sections);
	local_irq_restore(flags);
}

void console_verbose(void)
{
	if (console_loglevel && !console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

int __printk_ratelimit(const char *func) { return ___ratelimit(&printk_rate_state, func); }

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= msecs_to_jiffies(interval_msecs))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

// Line prefix: "<%u>" for syslog lines, then "[%5lu.%06lu] " with the time.
unsigned int printk_prefix_format(const struct log_info *info, bool syslog, bool time, char *buf)
{
	unsigned int len = 0;
	if (syslog)
		len = (unsigned int)scnprintf(buf, PRINTK_PREFIX_MAX, "<%u>", info->facility * 8u + info->level);
	if (time) {
		unsigned long secs = (unsigned long)(info->ts_nsec / 1000000000ULL);
		unsigned long usecs = (unsigned long)(info->ts_nsec % 1000000000ULL) / 1000;
		len += (unsigned int)scnprintf(buf + len, PRINTK_PREFIX_MAX - len, "[%5lu.%06lu] ", secs, usecs);
	}
	buf[len] = 0;
	return len;
}

unsigned int printk_record_format(struct log_record *r, bool syslog, bool time)
{
	unsigned int size = r->text_buf_size;
	unsigned int text_len = min((unsigned int)r->info->text_len, size);
	char prefix[PRINTK_PREFIX_MAX];
	unsigned int plen = printk_prefix_format(r->info, syslog, time, prefix);
	unsigned int len = 0;
	char *text = r->text_buf;

	for (;;) {
		const char *nl = (const char *)memchr(text, '\n', text_len);
		unsigned int line_len = nl ? (unsigned int)(nl - text) : text_len;
		bool cut = false;

		// Room for the prefix, the rest of the text, a newline and the terminator?
		if (len + plen + text_len + 2 > size) {
			if (len + plen + line_len + 2 > size)
				break;
			text_len = size - len - plen - 2;
			cut = true;
		}
		memmove(text + plen, text, text_len);
		memcpy(text, prefix, plen);
		// The stored text lost its final newline; every line gets one back.
		text[plen + line_len] = '\n';
		len += plen + line_len + 1;
		if (cut || !nl)
			break;
		text += plen + line_len + 1;
		text_len -= line_len + 1;
	}
	if (size)
		r->text_buf[len] = 0;
	return len;
}

unsigned int printk_record_formatted_size(const struct log_info *info, unsigned int lines, bool syslog, bool time)
{
	char prefix[PRINTK_PREFIX_MAX];
	return printk_prefix_format(info, syslog, time, prefix) * lines + info->text_len + 1;
}

u64 syslog_first_fitting_seq(u64 start, u64 max_seq, unsigned int size, bool syslog, bool time)
{
	struct log_info info;
	unsigned int lines;
	u64 total = 0;
	u64 seq;

	for (seq = start; log_ring_read_valid_info(printk_ring, seq, &info, &lines) && info.seq < max_seq;
	     seq = info.seq + 1)
		total += printk_record_formatted_size(&info, lines, syslog, time);
	// Drop the oldest until the rest fits.
	for (seq = start; total > size && log_ring_read_valid_info(printk_ring, seq, &info, &lines) &&
			  info.seq < max_seq;
	     seq = info.seq + 1)
		total -= printk_record_formatted_size(&info, lines, syslog, time);
	return seq;
}

// Appends len bytes of text escaped for the extended form: bytes below
// 0x20, above 0x7e and the backslash become "\x%02x".
static unsigned int printk_escape_append(char *buf, unsigned int pos, unsigned int size, const char *text,
					 unsigned int len)
{
	for (unsigned int i = 0; i < len && pos + 1 < size; i++) {
		unsigned char c = (unsigned char)text[i];
		if (c < ' ' || c > '~' || c == '\\')
			pos += (unsigned int)scnprintf(buf + pos, size - pos, "\\x%02x", c);
		else
			buf[pos++] = (char)c;
	}
	return pos;
}

static unsigned int printk_char_append(char *buf, unsigned int pos, unsigned int size, char c)
{
	if (pos + 1 < size)
		buf[pos++] = c;
	return pos;
}

// " KEY=value\n" of a device tag, when the value is not empty.
static unsigned int printk_dict_append(char *buf, unsigned int pos, unsigned int size, const char *key,
				       const char *val, size_t max)
{
	size_t vlen = strnlen(val, max);
	if (!vlen)
		return pos;
	pos = printk_char_append(buf, pos, size, ' ');
	pos = printk_escape_append(buf, pos, size, key, (unsigned int)strlen(key));
	pos = printk_char_append(buf, pos, size, '=');
	pos = printk_escape_append(buf, pos, size, val, (unsigned int)vlen);
	return printk_char_append(buf, pos, size, '\n');
}

bool printk_next_message(struct printk_output *out, u64 seq, bool extended, bool may_suppress)
{
	static int panic_dropped_reads;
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

	// Records lost while a panic prints: other processors flood the log.
	if (out->dropped && panic_in_progress() && panic_dropped_reads++ > 10) {
		WRITE_ONCE(printk_panic_suppress, true);
		pr_warn_once("printk: Too many dropped messages. Suppress messages on non-panic CPUs to prevent "
			     "livelock.\n");
	}

	if (may_suppress && info.level >= console_loglevel && !ignore_loglevel) {
		out->outbuf_len = 0;
		out->outbuf[0] = 0;
		return true;
	}
	if (!extended) {
		out->outbuf_len = printk_record_format(&r, console_msg_format & 1, printk_time);
		return true;
	}

	unsigned int size = PRINTK_OUTBUF_SIZE;
	unsigned int pos = (unsigned int)scnprintf(out->outbuf, size, "%u,%llu,%llu,%c%s;",
						   info.facility * 8u + info.level, (unsigned long long)info.seq,
						   (unsigned long long)(info.ts_nsec / 1000),
						   (info.flags & LOG_CONT) ? 'c' : '-', "");
	pos = printk_escape_append(out->outbuf, pos, size, out->scratchbuf,
				   min((unsigned int)info.text_len, (unsigned int)PRINTK_MAX_RECORD));
	pos = printk_char_append(out->outbuf, pos, size, '\n');
	pos = printk_dict_append(out->outbuf, pos, size, "SUBSYSTEM", info.dev_info.subsystem,
				 sizeof(info.dev_info.subsystem));
	pos = printk_dict_append(out->outbuf, pos, size, "DEVICE", info.dev_info.device, sizeof(info.dev_info.device));
	out->outbuf[pos] = 0;
	out->outbuf_len = pos;
	return true;
}

// Copies a record into another ring, final-committed; returns the text
// space it takes there (0 when it could not be stored).
static unsigned int printk_log_copy_record(struct log_ring *dest, const struct log_info *info, const char *text)
{
	struct log_reservation e;
	struct log_record r;

	r.text_buf_size = info->text_len;
	if (!log_ring_reserve(&e, dest, &r))
		return 0;
	memcpy(r.text_buf, text, info->text_len);
	r.info->text_len = info->text_len;
	r.info->facility = info->facility;
	r.info->level = info->level;
	r.info->flags = info->flags;
	r.info->ts_nsec = info->ts_nsec;
	r.info->caller_id = info->caller_id;
	memcpy(&r.info->dev_info, &info->dev_info, sizeof(r.info->dev_info));
	log_ring_final_commit(&e);
	return log_ring_record_text_space(&e);
}

static char log_copy_text[PRINTK_MAX_RECORD] __initdata;

void __init printk_log_buf_setup(int early)
{
	(void)early;
	WRITE_ONCE(printk_irqwork_ready, true);
	printk_ring_setup();
	if (printk_ring == &printk_ring_dynamic || !new_log_buf_len)
		return;

	u32 new_len = new_log_buf_len;
	u32 descs = new_len >> 5;
	if (!descs) {
		pr_err("printk: new_log_buf_len: %lu too small\n", (unsigned long)new_len);
		return;
	}
	char *text = (char *)memblock_alloc(new_len, 4);
	if (!text) {
		pr_err("printk: log_buf_len: %lu text bytes not available\n", (unsigned long)new_len);
		return;
	}
	size_t desc_size = descs * sizeof(struct log_desc);
	struct log_desc *desc = (struct log_desc *)memblock_alloc(desc_size, 4);
	if (!desc) {
		pr_err("printk: log_buf_len: %zu desc bytes not available\n", desc_size);
		memblock_free(text, new_len);
		return;
	}
	size_t info_size = descs * sizeof(struct log_info);
	struct log_info *infos = (struct log_info *)memblock_alloc(info_size, 4);
	if (!infos) {
		pr_err("printk: log_buf_len: %zu info bytes not available\n", info_size);
		memblock_free(desc, desc_size);
		memblock_free(text, new_len);
		return;
	}
	log_ring_init(&printk_ring_dynamic, text, (unsigned int)fls(new_len) - 1, desc, (unsigned int)fls(descs) - 1,
		      infos);

	struct log_info info;
	struct log_record r = {&info, log_copy_text, sizeof(log_copy_text)};
	unsigned int free = LOG_BUF_STATIC_LEN;
	u64 seq;
	unsigned long flags;

	local_irq_save(flags);
	log_buf_len = new_len;
	new_log_buf_len = 0;
	for (seq = log_ring_first_valid_seq(&printk_ring_static); log_ring_read_valid(&printk_ring_static, seq, &r);
	     seq = info.seq + 1)
		free -= printk_log_copy_record(&printk_ring_dynamic, &info, log_copy_text);
	printk_ring = &printk_ring_dynamic;
	local_irq_restore(flags);

	// Records that arrived in the static ring meanwhile.
	for (; log_ring_read_valid(&printk_ring_static, seq, &r); seq = info.seq + 1)
		printk_log_copy_record(&printk_ring_dynamic, &info, log_copy_text);
	u64 static_next = log_ring_next_seq(&printk_ring_static);
	if (seq != static_next)
		pr_err("printk: dropped %llu messages\n", (unsigned long long)(static_next - seq));

	pr_info("printk: log_buf_len: %u bytes\n", log_buf_len);
	pr_info("printk: early log buf free: %u(%u%%)\n", free, free * 100 / LOG_BUF_STATIC_LEN);
}

u32 log_buf_len_get(void) { return log_buf_len; }

// "log_buf_len=": a size with an optional suffix, rounded up to a power of
// two; it only ever grows the buffer.
int log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	u64 size = memparse(str, &str);
	if (size > 0x80000000ULL) {
		pr_err("printk: log_buf over 2G is not supported.\n");
		size = 0x80000000ULL;
	}
	if (size) {
		u64 pow = 1;
		while (pow < size)
			pow <<= 1;
		if (pow > log_buf_len)
			new_log_buf_len = (u32)pow;
	}
	return 0;
}

// "ignore_loglevel": consoles print records of every level.
int ignore_loglevel_setup(char *str)
{
	(void)str;
	ignore_loglevel = true;
	pr_info("printk: debug: ignoring loglevel setting.\n");
	return 0;
}

// The printk sysctls under "kernel".

// Settings that expose or hide kernel addresses: only an administrator changes them.
static int printk_sysctl_admin_minmax(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

static int printk_delay_max = 10000;

static struct ctl_table printk_sysctls[] = {
	{"printk", console_printk, sizeof(console_printk), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	{"printk_ratelimit", &printk_rate_state.interval, sizeof(int), 0644, 0, proc_dointvec_jiffies, nullptr,
	 nullptr, nullptr},
	{"printk_ratelimit_burst", &printk_rate_state.burst, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"printk_delay", &printk_delay_msec, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 &printk_delay_max},
	{"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, 0, printk_sysctl_admin_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_ONE},
	{"kptr_restrict", &kptr_restrict, sizeof(int), 0644, 0, printk_sysctl_admin_minmax, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
	{"printk_devkmsg", devkmsg_log_str, DEVKMSG_STR_MAX_SIZE, 0644, 0, devkmsg_mode_sysctl, nullptr, nullptr,
	 nullptr},
};

void printk_sysctl_register(void) { register_sysctl_sz("kernel", printk_sysctls, ARRAY_SIZE(printk_sysctls)); }

// Start-up switches.
boot_switch(ignore_loglevel, ignore_loglevel_setup);
boot_switch(log_buf_len, log_buf_len_setup);
