/*
 * The GPIO character device: a node "gpiochip<id>" per published chip
 * through which programs read chip and line information, watch lines for
 * changes of their state, and request sets of lines. A request is an
 * anonymous file "gpio-line" that owns its lines: values are read and
 * written through it, lines reconfigured, and edge events read with time
 * stamps and sequence numbers.
 *
 * Every operation but open's set-up and the releases holds the device's
 * sem for reading, so that removal (the writer) waits for the running
 * ones; after removal the files stay until closed and answer -ENODEV.
 */
#include "gpiolib.h"

#include <uapi/gpio.h>

#include <zelvo/anon_inodes.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/cdev.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/file.h>
#include <zelvo/fs.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kfifo.h>
#include <zelvo/ktime.h>
#include <zelvo/mutex.h>
#include <zelvo/poll.h>
#include <zelvo/printk.h>
#include <zelvo/rbtree.h>
#include <zelvo/sched.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

#include <arch/uaccess.h>

// Flags a request may carry, and the groups the checks look at.
static constexpr u64 GPIOC_VALID_FLAGS =
	GPIOC_FLAG_ACTIVE_LOW | GPIOC_FLAG_INPUT | GPIOC_FLAG_OUTPUT | GPIOC_FLAG_EDGE_RISING |
	GPIOC_FLAG_EDGE_FALLING | GPIOC_FLAG_OPEN_DRAIN | GPIOC_FLAG_OPEN_SOURCE | GPIOC_FLAG_BIAS_PULL_UP |
	GPIOC_FLAG_BIAS_PULL_DOWN | GPIOC_FLAG_BIAS_DISABLED | GPIOC_FLAG_EVENT_CLOCK_REALTIME |
	GPIOC_FLAG_EVENT_CLOCK_HW;
static constexpr u64 GPIOC_EDGE_FLAGS = GPIOC_FLAG_EDGE_RISING | GPIOC_FLAG_EDGE_FALLING;
static constexpr u64 GPIOC_DRIVE_FLAGS = GPIOC_FLAG_OPEN_DRAIN | GPIOC_FLAG_OPEN_SOURCE;
static constexpr u64 GPIOC_BIAS_FLAGS =
	GPIOC_FLAG_BIAS_PULL_UP | GPIOC_FLAG_BIAS_PULL_DOWN | GPIOC_FLAG_BIAS_DISABLED;
// What an edge detector depends on: polarity, edges and the clock.
static constexpr u64 GPIOC_DETECTOR_FLAGS =
	GPIOC_FLAG_ACTIVE_LOW | GPIOC_EDGE_FLAGS | GPIOC_FLAG_EVENT_CLOCK_HW;

// A chip file's queue of line-information changes.
#define GPIOC_CHANGES_MAX 32
// A request's event buffer is cut to this many.
#define GPIOC_EVENTS_MAX 1024
// A request's default event buffer, per line.
#define GPIOC_EVENTS_PER_LINE 16

// A null source leaves the destination untouched, so the buffer must be zeroed beforehand, as
// line_info_fill does with its memset.
static void copy_name(char *to, const char *from)
{
	if (from)
		strscpy(to, from, GPIOC_NAME_SIZE);
}

/* ---- Debounce periods --------------------------------------------------- */

struct line_request;

// One line of a request.
struct request_line {
	// Null until the request has obtained the line; request_free skips lines without it.
	struct gpio_desc *desc;
	struct line_request *req;
	// 0 when no interrupt is held. Either the edge handlers or the debounce handler own it, not
	// both.
	unsigned int irq;
	u64 detector_flags;
	// Stamped by the hard handler for the thread; 0 when none.
	u64 time_ns;
	// The request-wide number taken in the hard handler. Taking it there keeps the numbers in the
	// order of the interrupts, even when the threads of two lines run in another order.
	u32 pending_seq;
	u32 line_seq;
	struct delayed_work work;
	// Set while debounce_hard_irq owns the interrupt: events then come from debounce_settled, and
	// value reads return level instead of the pin.
	bool sw_debounce;
	// The last settled physical level, before active-low is applied.
	int level;
	unsigned int debounce_us;
	// Sanitised label of the line's interrupt.
	char *irq_name;
	struct rb_node node;
	// Guarded by periods_lock. It lets period_remove cope with a line whose insertion was refused
	// as a duplicate.
	bool in_tree;
};

// Lines with a debounce period, by descriptor address.
static struct rb_root debounce_periods = RB_ROOT;
static DEFINE_SPINLOCK(periods_lock);

// Walks down by descriptor address, with link at the pointer to fill and parent at the last node
// passed, which is what rb_link_node needs to attach the node before the rebalancing. If the
// descriptor is already there, the new line stays out of the tree.
static void period_insert(struct request_line *line)
{
	struct rb_node **link = &debounce_periods.node, *parent = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&periods_lock, flags);
	while (*link) {
		struct request_line *entry = rb_entry(*link, struct request_line, node);

		parent = *link;
		if (line->desc < entry->desc) {
			link = &(*link)->left;
		} else if (line->desc > entry->desc) {
			link = &(*link)->right;
		} else {
			spin_unlock_irqrestore(&periods_lock, flags);
			WARN(true, "duplicate line inserted");
			return;
		}
	}
	rb_link_node(&line->node, parent, link);
	rb_insert_color(&line->node, &debounce_periods);
	line->in_tree = true;
	spin_unlock_irqrestore(&periods_lock, flags);
}

static void period_remove(struct request_line *line)
{
	unsigned long flags;

	spin_lock_irqsave(&periods_lock, flags);
	if (line->in_tree) {
		rb_erase(&line->node, &debounce_periods);
		line->in_tree = false;
	}
	spin_unlock_irqrestore(&periods_lock, flags);
}

// The period recorded for a line, 0 when none.
static unsigned int period_lookup(const struct gpio_desc *desc)
{
	unsigned int period = 0;
	unsigned long flags;

	spin_lock_irqsave(&periods_lock, flags);
	for (struct rb_node *n = debounce_periods.node; n;) {
		struct request_line *entry = rb_entry(n, struct request_line, node);

		if (desc < entry->desc) {
			n = n->left;
		} else if (desc > entry->desc) {
			n = n->right;
		} else {
			// Copied under the lock: the entry is embedded in a request, which can be freed once
			// its line has left the tree.
			period = entry->debounce_us;
			break;
		}
	}
	spin_unlock_irqrestore(&periods_lock, flags);
	return period;
}

// The tree holds lines with a nonzero period, so a move from 0 to 5000 inserts, 5000 to 8000
// merely updates the entry in place, and 8000 to 0 removes it. The period is stored before the
// insertion, so a lookup that finds a newly inserted line sees its value.
static void line_set_period(struct request_line *line, unsigned int period_us)
{
	bool was = line->debounce_us != 0;

	line->debounce_us = period_us;
	if (!was && period_us)
		period_insert(line);
	else if (was && !period_us)
		period_remove(line);
}

/* ---- Line information --------------------------------------------------- */

static void line_info_fill(struct gpio_desc *desc, struct gpioc_line_info *info)
{
	unsigned long dflags, flags;
	unsigned int period;
	bool valid;

	memset(info, 0, sizeof(*info));
	info->offset = gpiod_hwnum(desc);
	{
		// The guard covers this check alone; what follows uses the descriptor. If the chip is
		// gone, valid is false and the line is reported as used.
		struct gpio_chip_guard guard(desc);

		valid = guard.gc && gpiochip_line_is_valid(guard.gc, info->offset);
	}
	local_irq_save(flags);
	// One snapshot serves the tests below, so they agree with each other even if the flags change
	// meanwhile.
	dflags = READ_ONCE(desc->flags);
	copy_name(info->name, desc->name);
	copy_name(info->consumer, desc->label);
	local_irq_restore(flags);

	// Used covers more than requested lines: hogs, lines locked as interrupts, exported ones and
	// lines the chip does not consider valid count as well.
	if (test_bit(GPIOD_FL_REQUESTED, &dflags) || test_bit(GPIOD_FL_HOGGED, &dflags) ||
	    test_bit(GPIOD_FL_IRQ_LOCKED, &dflags) || test_bit(GPIOD_FL_EXPORTED, &dflags) ||
	    test_bit(GPIOD_FL_SYSFS_OWNED, &dflags) || !valid)
		info->flags |= GPIOC_FLAG_USED;
	info->flags |= test_bit(GPIOD_FL_IS_OUTPUT, &dflags) ? GPIOC_FLAG_OUTPUT : GPIOC_FLAG_INPUT;
	static const struct {
		unsigned int bit;
		u64 flag;
	} map[] = {
		{GPIOD_FL_ACTIVE_LOW, GPIOC_FLAG_ACTIVE_LOW},	   {GPIOD_FL_OPEN_DRAIN, GPIOC_FLAG_OPEN_DRAIN},
		{GPIOD_FL_OPEN_SOURCE, GPIOC_FLAG_OPEN_SOURCE},	   {GPIOD_FL_BIAS_OFF, GPIOC_FLAG_BIAS_DISABLED},
		{GPIOD_FL_PULL_DOWN, GPIOC_FLAG_BIAS_PULL_DOWN},   {GPIOD_FL_PULL_UP, GPIOC_FLAG_BIAS_PULL_UP},
		{GPIOD_FL_EDGE_RISING, GPIOC_FLAG_EDGE_RISING},	   {GPIOD_FL_EDGE_FALLING, GPIOC_FLAG_EDGE_FALLING},
	};
	for (const auto &m : map)
		if (test_bit(m.bit, &dflags))
			info->flags |= m.flag;
	if (test_bit(GPIOD_FL_EVENT_CLOCK_REALTIME, &dflags))
		info->flags |= GPIOC_FLAG_EVENT_CLOCK_REALTIME;
	else if (test_bit(GPIOD_FL_EVENT_CLOCK_HW, &dflags))
		info->flags |= GPIOC_FLAG_EVENT_CLOCK_HW;

	period = period_lookup(desc);
	if (period) {
		info->attrs[info->attr_count].id = GPIOC_ATTR_DEBOUNCE;
		info->attrs[info->attr_count].debounce_us = period;
		info->attr_count++;
	}
}

/* ---- Configuration ----------------------------------------------------- */

static u64 config_flags_of(const struct gpioc_line_config *lc, unsigned int i)
{
	for (unsigned int a = 0; a < lc->attr_count; a++)
		if (lc->attrs[a].attr.id == GPIOC_ATTR_FLAGS && (lc->attrs[a].mask & (1ull << i)))
			return lc->attrs[a].attr.flags;
	return lc->flags;
}

static int config_value_of(const struct gpioc_line_config *lc, unsigned int i)
{
	for (unsigned int a = 0; a < lc->attr_count; a++)
		if (lc->attrs[a].attr.id == GPIOC_ATTR_OUTPUT_VALUES && (lc->attrs[a].mask & (1ull << i)))
			return (lc->attrs[a].attr.values >> i) & 1;
	return 0;
}

// Returns an index, not a period, so that an explicit period of 0 can be told from no attribute at
// all. detector_setup passes the explicit 0 on to the chip.
static int config_debounce_attr(const struct gpioc_line_config *lc, unsigned int i)
{
	for (unsigned int a = 0; a < lc->attr_count; a++)
		if (lc->attrs[a].attr.id == GPIOC_ATTR_DEBOUNCE && (lc->attrs[a].mask & (1ull << i)))
			return (int)a;
	return -1;
}

static unsigned int config_debounce_of(const struct gpioc_line_config *lc, unsigned int i)
{
	int a = config_debounce_attr(lc, i);

	return a < 0 ? 0 : lc->attrs[a].attr.debounce_us;
}

// Unknown bits are refused before the groups are looked at. Flags with neither direction can pass:
// a new request then leaves the line's direction alone, and request_set_config skips the line.
static int flags_check(u64 flags)
{
	if (flags & ~GPIOC_VALID_FLAGS)
		return -EINVAL;
	// No time-stamping engine: only the system's clocks.
	if (flags & GPIOC_FLAG_EVENT_CLOCK_HW)
		return -EOPNOTSUPP;
	if ((flags & GPIOC_FLAG_INPUT) && (flags & GPIOC_FLAG_OUTPUT))
		return -EINVAL;
	if ((flags & GPIOC_DRIVE_FLAGS) == GPIOC_DRIVE_FLAGS)
		return -EINVAL;
	if ((flags & GPIOC_EDGE_FLAGS) && !(flags & GPIOC_FLAG_INPUT))
		return -EINVAL;
	if ((flags & GPIOC_DRIVE_FLAGS) && !(flags & GPIOC_FLAG_OUTPUT))
		return -EINVAL;
	if ((flags & GPIOC_BIAS_FLAGS) && !(flags & (GPIOC_FLAG_INPUT | GPIOC_FLAG_OUTPUT)))
		return -EINVAL;
	// The bias settings exclude each other: pull-up together with pull-down counts 2 and is
	// refused.
	if (__builtin_popcountll(flags & GPIOC_BIAS_FLAGS) > 1)
		return -EINVAL;
	return 0;
}

static int config_check(const struct gpioc_line_config *lc, unsigned int line_count)
{
	int ret;

	// Must come first, because the attribute helpers called below loop up to attr_count over a
	// fixed array.
	if (lc->attr_count > GPIOC_ATTRS_MAX)
		return -EINVAL;
	for (u32 pad : lc->padding)
		if (pad)
			return -EINVAL;
	for (unsigned int i = 0; i < line_count; i++) {
		u64 flags = config_flags_of(lc, i);

		ret = flags_check(flags);
		if (ret)
			return ret;
		// Tests for the attribute's presence, so even a debounce period of 0 needs an explicit
		// input flag.
		if (config_debounce_attr(lc, i) >= 0 && !(flags & GPIOC_FLAG_INPUT))
			return -EINVAL;
	}
	return 0;
}

static void flags_to_desc(u64 flags, unsigned long *dflags)
{
	static const struct {
		u64 flag;
		unsigned int bit;
	} map[] = {
		{GPIOC_FLAG_ACTIVE_LOW, GPIOD_FL_ACTIVE_LOW},
		{GPIOC_FLAG_EDGE_RISING, GPIOD_FL_EDGE_RISING},
		{GPIOC_FLAG_EDGE_FALLING, GPIOD_FL_EDGE_FALLING},
		{GPIOC_FLAG_OPEN_DRAIN, GPIOD_FL_OPEN_DRAIN},
		{GPIOC_FLAG_OPEN_SOURCE, GPIOD_FL_OPEN_SOURCE},
		{GPIOC_FLAG_BIAS_PULL_UP, GPIOD_FL_PULL_UP},
		{GPIOC_FLAG_BIAS_PULL_DOWN, GPIOD_FL_PULL_DOWN},
		{GPIOC_FLAG_BIAS_DISABLED, GPIOD_FL_BIAS_OFF},
		{GPIOC_FLAG_EVENT_CLOCK_REALTIME, GPIOD_FL_EVENT_CLOCK_REALTIME},
		{GPIOC_FLAG_EVENT_CLOCK_HW, GPIOD_FL_EVENT_CLOCK_HW},
	};
	for (const auto &m : map)
		assign_bit(m.bit, dflags, flags & m.flag);
	// The table's flags are set or cleared to match the request exactly, but without a direction
	// flag the direction bit keeps its old state.
	if (flags & GPIOC_FLAG_OUTPUT)
		set_bit(GPIOD_FL_IS_OUTPUT, dflags);
	else if (flags & GPIOC_FLAG_INPUT)
		clear_bit(GPIOD_FL_IS_OUTPUT, dflags);
}

/* ---- Requests ------------------------------------------------------------ */

struct line_request {
	// A counted reference, which keeps the device in memory after its chip is gone. request_free
	// drops it after the notifier and the lines, which still need it.
	struct gpio_device *gdev;
	const char *label;
	u32 line_count;
	// Its lock also guards the events FIFO.
	wait_queue_head_t wait;
	struct notifier_block gone_nb;
	u32 event_buffer;
	// Allocated when a line first asks for edges; until then data is null, and poll and read treat
	// that as empty.
	struct kfifo events;
	atomic_t seq;
	// Serialises value writes and reconfiguration, so that a line cannot turn into an input
	// between the output check and the write in request_set_values.
	struct mutex config_mutex;
	struct request_line lines[];
};

static u64 event_time_ns(const struct request_line *line)
{
	if (test_bit(GPIOD_FL_EVENT_CLOCK_REALTIME, &line->desc->flags))
		return ktime_get_real_ns();
	return ktime_get_ns();
}

// Puts an event; a full buffer loses its oldest and wakes nobody.
static void request_put_event(struct line_request *lr, const struct gpioc_event *le)
{
	struct gpioc_event dropped;
	bool overflow = false;
	unsigned long flags;

	spin_lock_irqsave(&lr->wait.lock, flags);
	// Dropping the oldest record keeps the most recent changes. The numbers were assigned before
	// this point, so a reader sees the loss as a jump in seq.
	if (!kfifo_unused(&lr->events)) {
		overflow = true;
		__kfifo_out(&lr->events, &dropped, 1);
	}
	__kfifo_in(&lr->events, le, 1);
	spin_unlock_irqrestore(&lr->wait.lock, flags);
	if (!overflow)
		wake_up_poll(&lr->wait, EPOLLIN);
	else
		pr_debug("event FIFO is full - event dropped\n");
}

static irqreturn_t edge_hard_irq(int irq, void *cookie)
{
	struct request_line *line = (struct request_line *)cookie;
	struct line_request *lr = line->req;

	// Reading the line may sleep, which a hard handler must not do, so it takes just the time and
	// the number and leaves the rest to edge_thread_irq.
	line->time_ns = event_time_ns(line);
	if (lr->line_count != 1)
		line->pending_seq = (u32)atomic_inc_return(&lr->seq);
	return IRQ_WAKE_THREAD;
}

static irqreturn_t edge_thread_irq(int irq, void *cookie)
{
	struct request_line *line = (struct request_line *)cookie;
	struct line_request *lr = line->req;
	u64 eflags = line->detector_flags & GPIOC_EDGE_FLAGS;
	struct gpioc_event le;

	memset(&le, 0, sizeof(le));
	// A zero stamp means that the hard handler left nothing for this run, so time and number are
	// taken here, somewhat later than the edge itself.
	if (line->time_ns) {
		le.time_ns = line->time_ns;
	} else {
		le.time_ns = event_time_ns(line);
		if (lr->line_count != 1)
			line->pending_seq = (u32)atomic_inc_return(&lr->seq);
	}
	// Cleared so that a later run without a stamp does not reuse this one.
	line->time_ns = 0;

	// With both edges watched the interrupt does not tell which one came, so the line's logical
	// level decides. With a single edge the trigger type has already settled it.
	if (eflags == GPIOC_EDGE_FLAGS)
		le.id = gpiod_get_value_cansleep(line->desc) == 1 ? GPIOC_EVENT_RISING : GPIOC_EVENT_FALLING;
	else if (eflags == GPIOC_FLAG_EDGE_RISING)
		le.id = GPIOC_EVENT_RISING;
	else if (eflags == GPIOC_FLAG_EDGE_FALLING)
		le.id = GPIOC_EVENT_FALLING;
	else
		return IRQ_RET_NONE;
	line->line_seq++;
	le.line_seq = line->line_seq;
	le.seq = lr->line_count == 1 ? le.line_seq : line->pending_seq;
	le.offset = gpiod_hwnum(line->desc);
	request_put_event(lr, &le);
	return IRQ_RET_HANDLED;
}

static irqreturn_t debounce_hard_irq(int irq, void *cookie)
{
	struct request_line *line = (struct request_line *)cookie;

	// Each edge moves the deadline a full period ahead, so the work runs once the line has been
	// quiet that long. With 5000 us, edges at 0, 2 and 4 ms lead to one run at about 9 ms.
	mod_delayed_work(system_wq, &line->work, usecs_to_jiffies(line->debounce_us));
	return IRQ_RET_HANDLED;
}

static void debounce_settled(struct work_struct *work)
{
	struct request_line *line = container_of(to_delayed_work(work), struct request_line, work);
	struct line_request *lr = line->req;
	u64 eflags = line->detector_flags & GPIOC_EDGE_FLAGS;
	struct gpioc_event le;
	int level;

	level = gpiod_get_raw_value_cansleep(line->desc);
	// A disturbance that ends at the old level produces no event, and neither does a failed read.
	if (level < 0 || level == line->level)
		return;
	// Recorded even when no edges are watched, because request_get_values reports this level for a
	// software-debounced line.
	line->level = level;
	if (!eflags)
		return;
	// The stored level is physical while events are logical: on an active-low line that settles at
	// 0, level becomes 1 here and the event is a rising one.
	if (line->detector_flags & GPIOC_FLAG_ACTIVE_LOW)
		level = !level;
	if (level ? !(eflags & GPIOC_FLAG_EDGE_RISING) : !(eflags & GPIOC_FLAG_EDGE_FALLING))
		return;

	memset(&le, 0, sizeof(le));
	le.time_ns = event_time_ns(line);
	le.id = level ? GPIOC_EVENT_RISING : GPIOC_EVENT_FALLING;
	line->line_seq++;
	le.line_seq = line->line_seq;
	le.seq = lr->line_count == 1 ? le.line_seq : (u32)atomic_inc_return(&lr->seq);
	le.offset = gpiod_hwnum(line->desc);
	request_put_event(lr, &le);
}

// The interrupt's name: the label with each '/' made ':', as names with a
// slash cannot be directories of /proc/irq.
static char *irq_name_of_label(const char *label)
{
	char *s = kstrdup(label ? label : "", GFP_KERNEL);

	if (!s)
		return nullptr;
	for (char *p = s; *p; p++)
		if (*p == '/')
			*p = ':';
	return s;
}

static void irq_name_free(struct request_line *line)
{
	kfree(line->irq_name);
	line->irq_name = nullptr;
}

// The interrupt goes first, since its handler could queue the work again after the cancel, and it
// still uses the name. The synchronous cancel then waits for a running debounce_settled, so the
// state can be cleared and request_free can release the memory. It can be called on a line with no
// detector, provided that its work was initialised.
static void detector_stop(struct request_line *line)
{
	if (line->irq) {
		free_irq(line->irq, line);
		line->irq = 0;
		irq_name_free(line);
	}
	cancel_delayed_work_sync(&line->work);
	line->sw_debounce = false;
	line->detector_flags = 0;
	line_set_period(line, 0);
}

static int request_events_alloc(struct line_request *lr)
{
	// The lines of a request share one buffer, so later lines find it already there.
	if (lr->events.data)
		return 0;
	return __kfifo_alloc(&lr->events, lr->event_buffer, sizeof(struct gpioc_event), GFP_KERNEL);
}

static int debounce_start(struct request_line *line, unsigned int period_us)
{
	int irq, level, ret;

	// The chip is tried first, also with a period of 0. Only -ENOTSUPP leads on to the software
	// method; other errors go back to the caller. On such a chip a period of 0 needs no interrupt
	// and is just recorded.
	ret = gpiod_set_debounce(line->desc, period_us);
	if (!ret) {
		line_set_period(line, period_us);
		return 0;
	}
	if (ret != -ENOTSUPP)
		return ret;
	if (period_us) {
		// The chip cannot: debounce in software off both edges.
		level = gpiod_get_raw_value_cansleep(line->desc);
		if (level < 0)
			return level;
		irq = gpiod_to_irq(line->desc);
		if (irq < 0)
			return -ENXIO;
		line->irq_name = irq_name_of_label(line->req->label);
		if (!line->irq_name)
			return -ENOMEM;
		// Both physical edges are needed whatever edges the program watches, as either one
		// restarts the quiet period.
		ret = request_irq((unsigned int)irq, debounce_hard_irq,
				  IRQ_TYPE_EDGE_RISING | IRQ_TYPE_EDGE_FALLING, line->irq_name, line);
		if (ret) {
			irq_name_free(line);
			return ret;
		}
		line->irq = (unsigned int)irq;
		line->level = level;
		line->sw_debounce = true;
	}
	line_set_period(line, period_us);
	return 0;
}

// The buffer comes first, so that it exists before a handler can put an event. Debouncing comes
// before the edge interrupt because a software debouncer takes the line's interrupt for itself and
// makes the events from debounce_settled. With hardware debouncing, or none, the pair
// edge_hard_irq and edge_thread_irq is installed instead.
static int detector_setup(struct request_line *line, const struct gpioc_line_config *lc, unsigned int i,
			       u64 detector_flags)
{
	u64 eflags = detector_flags & GPIOC_EDGE_FLAGS;
	unsigned long irqflags = 0;
	int irq, ret;

	if (eflags) {
		ret = request_events_alloc(line->req);
		if (ret)
			return ret;
	}
	if (config_debounce_attr(lc, i) >= 0) {
		ret = debounce_start(line, config_debounce_of(lc, i));
		if (ret)
			return ret;
	}
	if (!eflags || line->sw_debounce)
		return 0;

	irq = gpiod_to_irq(line->desc);
	if (irq < 0)
		return -ENXIO;
	// Programs name logical edges, the interrupt controller physical ones: on an active-low line a
	// request for rising alone becomes IRQ_TYPE_EDGE_FALLING. Asking for both gives both triggers
	// under either polarity.
	if (eflags & GPIOC_FLAG_EDGE_RISING)
		irqflags |= test_bit(GPIOD_FL_ACTIVE_LOW, &line->desc->flags) ? IRQ_TYPE_EDGE_FALLING
									       : IRQ_TYPE_EDGE_RISING;
	if (eflags & GPIOC_FLAG_EDGE_FALLING)
		irqflags |= test_bit(GPIOD_FL_ACTIVE_LOW, &line->desc->flags) ? IRQ_TYPE_EDGE_RISING
									       : IRQ_TYPE_EDGE_FALLING;
	// Keeps the interrupt masked until the thread is done, as time_ns and pending_seq have room
	// for one event.
	irqflags |= IRQREQ_ONESHOT;
	line->irq_name = irq_name_of_label(line->req->label);
	if (!line->irq_name)
		return -ENOMEM;
	// The detector's flags must be in place before the first event.
	line->detector_flags = detector_flags;
	ret = request_threaded_irq((unsigned int)irq, edge_hard_irq, edge_thread_irq, irqflags, line->irq_name,
				   line);
	if (ret) {
		irq_name_free(line);
		return ret;
	}
	line->irq = (unsigned int)irq;
	return 0;
}

static int detector_update(struct request_line *line, const struct gpioc_line_config *lc, unsigned int i,
				u64 detector_flags)
{
	u64 active = line->detector_flags;
	unsigned int period = config_debounce_of(lc, i);

	// Polarity is among the compared flags because the physical trigger was chosen from it; a
	// change of polarity alone must request the interrupt anew.
	if (active == detector_flags && line->debounce_us == period)
		return 0;
	// A software-debounced line keeps its interrupt: only the period moves.
	if (period && line->sw_debounce) {
		// The handler reads the period at the next edge, so the new one applies from then on. The
		// new edge flags are stored by request_set_config after this returns, which is why the
		// buffer has to be allocated here, before they let events through.
		line_set_period(line, period);
		if (detector_flags & GPIOC_EDGE_FLAGS)
			return request_events_alloc(line->req);
		return 0;
	}
	// A hardware edge interrupt, or software debounce that is now off.
	if (line->irq || line->sw_debounce)
		detector_stop(line);
	return detector_setup(line, lc, i, detector_flags);
}

static void request_free(struct line_request *lr)
{
	// The callback pointer doubles as the mark that registration succeeded; request_create resets
	// it when registering fails.
	if (lr->gone_nb.notifier_call)
		blocking_notifier_chain_unregister(&lr->gdev->device_notifier, &lr->gone_nb);
	// Also undoes a half-built request, as line_count then covers just the lines obtained so far.
	// Stopping a line's detector before putting its descriptor ends its use of both the descriptor
	// and the events buffer, which is freed after the loop.
	for (unsigned int i = 0; i < lr->line_count; i++) {
		struct request_line *line = &lr->lines[i];

		if (!line->desc)
			continue;
		detector_stop(line);
		gpiod_put(line->desc);
	}
	if (lr->events.data)
		__kfifo_free(&lr->events);
	kfree(lr->label);
	gpio_device_put(lr->gdev);
	kfree(lr);
}

static int request_chip_gone(struct notifier_block *nb, unsigned long action, void *data)
{
	struct line_request *lr = container_of(nb, struct line_request, gone_nb);

	// Wakes pollers so that request_poll runs again and can report the hang-up.
	wake_up_poll(&lr->wait, EPOLLIN | EPOLLERR);
	return NOTIFY_OK;
}

// Holds sem for reading while the chip is there: 0, or -ENODEV unheld.
static int chip_enter(struct gpio_device *gdev)
{
	// The chip is tested with sem held, so it cannot be removed between the test and the caller's
	// work. A caller that got 0 must release sem itself.
	down_read(&gdev->sem);
	if (!READ_ONCE(gdev->chip)) {
		up_read(&gdev->sem);
		return -ENODEV;
	}
	return 0;
}

static long request_get_values(struct line_request *lr, void __user *ip)
{
	struct gpioc_values lv;
	struct gpio_desc *one, **descs;
	unsigned long vals[GPIOC_LINES_MAX / BITS_PER_LONG] = {};
	unsigned int num_get = 0, didx = 0;
	u64 bits = 0;
	int ret;

	if (copy_from_user(&lv, ip, sizeof(lv)))
		return -EFAULT;
	// Mask bits at or above the line count are ignored; a mask that names no line of the request
	// gives -EINVAL.
	for (unsigned int i = 0; i < lr->line_count; i++)
		if (lv.mask & (1ull << i))
			num_get++;
	if (!num_get)
		return -EINVAL;
	if (num_get == 1) {
		descs = &one;
	} else {
		descs = (struct gpio_desc **)kmalloc_array(num_get, sizeof(*descs), GFP_KERNEL);
		if (!descs)
			return -ENOMEM;
	}
	for (unsigned int i = 0; i < lr->line_count; i++)
		if (lv.mask & (1ull << i))
			descs[didx++] = lr->lines[i].desc;
	ret = gpiod_get_array_value_cansleep(num_get, descs, nullptr, vals);
	if (num_get != 1)
		kfree(descs);
	if (ret)
		return ret;

	didx = 0;
	for (unsigned int i = 0; i < lr->line_count; i++) {
		if (!(lv.mask & (1ull << i)))
			continue;
		struct request_line *line = &lr->lines[i];
		int val = test_bit(didx, vals) ? 1 : 0;

		// The pin may still be bouncing, so the settled level replaces the value just read. That
		// level is physical, so polarity is applied here, whereas vals is already logical.
		if (line->sw_debounce) {
			val = READ_ONCE(line->level);
			if (test_bit(GPIOD_FL_ACTIVE_LOW, &line->desc->flags))
				val = !val;
		}
		if (val)
			bits |= 1ull << i;
		// Advances for debounced lines too, since they also took a slot in the packed array.
		didx++;
	}
	lv.bits = bits;
	if (copy_to_user(ip, &lv, sizeof(lv)))
		return -EFAULT;
	return 0;
}

static long request_set_values(struct line_request *lr, void __user *ip)
{
	struct gpioc_values lv;
	struct gpio_desc *descs[GPIOC_LINES_MAX];
	unsigned long vals[GPIOC_LINES_MAX / BITS_PER_LONG] = {};
	unsigned int num_set = 0;
	long ret;

	if (copy_from_user(&lv, ip, sizeof(lv)))
		return -EFAULT;
	mutex_lock(&lr->config_mutex);
	for (unsigned int i = 0; i < lr->line_count; i++) {
		if (!(lv.mask & (1ull << i)))
			continue;
		// The chosen lines are checked before any is written, so one input among them fails the
		// call with no output changed.
		if (!test_bit(GPIOD_FL_IS_OUTPUT, &lr->lines[i].desc->flags)) {
			mutex_unlock(&lr->config_mutex);
			return -EPERM;
		}
		if (lv.bits & (1ull << i))
			set_bit(num_set, vals);
		descs[num_set++] = lr->lines[i].desc;
	}
	if (!num_set)
		ret = -EINVAL;
	else
		ret = gpiod_set_array_value_cansleep(num_set, descs, nullptr, vals);
	mutex_unlock(&lr->config_mutex);
	return ret;
}

static long request_set_config(struct line_request *lr, void __user *ip)
{
	struct gpioc_line_config lc;
	long ret = 0;

	if (copy_from_user(&lc, ip, sizeof(lc)))
		return -EFAULT;
	ret = config_check(&lc, lr->line_count);
	if (ret)
		return ret;

	mutex_lock(&lr->config_mutex);
	for (unsigned int i = 0; i < lr->line_count; i++) {
		struct request_line *line = &lr->lines[i];
		struct gpio_desc *desc = line->desc;
		u64 flags = config_flags_of(&lc, i);
		u64 detector_flags = flags & GPIOC_DETECTOR_FLAGS;

		// A line given no direction keeps its present configuration. For the others, an error ends
		// the loop, and lines handled before it keep their new settings.
		if (!(flags & (GPIOC_FLAG_INPUT | GPIOC_FLAG_OUTPUT)))
			continue;
		flags_to_desc(flags, &desc->flags);
		if (flags & GPIOC_FLAG_OUTPUT) {
			// An output has no edge detection or debouncing, so the interrupt and the recorded
			// period go before the line starts to drive.
			detector_stop(line);
			ret = gpiod_direction_output(desc, config_value_of(&lc, i));
		} else {
			ret = gpiod_direction_input(desc);
			if (!ret)
				ret = detector_update(line, &lc, i, detector_flags);
		}
		if (ret)
			break;
		line->detector_flags = detector_flags;
		gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_CONFIG);
	}
	mutex_unlock(&lr->config_mutex);
	return ret;
}

static long request_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct line_request *lr = (struct line_request *)file->private_data;
	void __user *ip = (void __user *)arg;
	long ret = chip_enter(lr->gdev);

	if (ret)
		return ret;
	switch (cmd) {
	case GPIOC_IOC_GET_VALUES:
		ret = request_get_values(lr, ip);
		break;
	case GPIOC_IOC_SET_VALUES:
		ret = request_set_values(lr, ip);
		break;
	case GPIOC_IOC_SET_CONFIG:
		ret = request_set_config(lr, ip);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	up_read(&lr->gdev->sem);
	return ret;
}

static __poll_t request_poll(struct file *file, struct poll_table_struct *wait)
{
	struct line_request *lr = (struct line_request *)file->private_data;
	__poll_t events = 0;
	unsigned long flags;

	if (chip_enter(lr->gdev))
		return EPOLLHUP | EPOLLERR;
	// The queue is joined before the FIFO is tested, so an event that arrives in between still
	// wakes the poller.
	poll_wait(file, &lr->wait, wait);
	spin_lock_irqsave(&lr->wait.lock, flags);
	if (lr->events.data && !kfifo_is_empty(&lr->events))
		events = EPOLLIN | EPOLLRDNORM;
	spin_unlock_irqrestore(&lr->wait.lock, flags);
	up_read(&lr->gdev->sem);
	return events;
}

// The read loop shared by both kinds of file: records of size from a FIFO
// guarded by the queue's lock. A waiting read only watches its FIFO.
static ssize_t fifo_read(struct file *file, struct wait_queue_head *wq, struct kfifo *fifo, size_t size,
			       char __user *buf, size_t count)
{
	// Sized for a chip file's record; a caller's size must not exceed it, as __kfifo_out copies a
	// whole record here.
	unsigned char rec[sizeof(struct gpioc_info_change)];
	size_t done = 0;
	unsigned long flags;
	int ret;

	do {
		spin_lock_irqsave(&wq->lock, flags);
		if (!fifo->data || kfifo_is_empty(fifo)) {
			spin_unlock_irqrestore(&wq->lock, flags);
			// What has been copied is returned at once; the read waits only while it has nothing
			// to give.
			if (done)
				return (ssize_t)done;
			if (file->f_flags & O_NONBLOCK)
				return -EAGAIN;
			ret = wait_event_interruptible(*wq, fifo->data && !kfifo_is_empty(fifo));
			if (ret)
				return ret;
			// In a do-while this jumps to the condition below, which holds because done is 0 and
			// both callers have checked that count is at least size. The FIFO is then tested again
			// under the lock, as another reader may have emptied it.
			continue;
		}
		__kfifo_out(fifo, rec, 1);
		// The lock is dropped before the copy, because writing to the program's memory may fault
		// and sleep.
		spin_unlock_irqrestore(&wq->lock, flags);
		if (copy_to_user(buf + done, rec, size))
			return -EFAULT;
		// Only whole records are returned: with a size of 40 and a count of 100, the loop stops
		// after two, since 100 is less than 80 + 40.
		done += size;
	} while (count >= done + size);
	return (ssize_t)done;
}

static ssize_t request_read(struct file *file, char __user *buf, size_t count, loff_t *f_ps)
{
	struct line_request *lr = (struct line_request *)file->private_data;
	int ret = chip_enter(lr->gdev);

	if (ret)
		return ret;
	// Released before the read can sleep. Removal takes sem as the writer and would otherwise wait
	// until an event ended the read.
	up_read(&lr->gdev->sem);
	if (count < sizeof(struct gpioc_event))
		return -EINVAL;
	return fifo_read(file, &lr->wait, &lr->events, sizeof(struct gpioc_event), buf, count);
}

static int request_release(struct inode *inode, struct file *file)
{
	request_free((struct line_request *)file->private_data);
	return 0;
}

static void request_fdinfo(struct seq_file *out, struct file *file)
{
	struct line_request *lr = (struct line_request *)file->private_data;

	if (chip_enter(lr->gdev))
		return;
	seq_printf(out, "gpio-chip:\t%s\n", dev_name(&lr->gdev->dev));
	for (unsigned int i = 0; i < lr->line_count; i++)
		seq_printf(out, "gpio-line:\t%d\n", gpiod_hwnum(lr->lines[i].desc));
	up_read(&lr->gdev->sem);
}

static loff_t request_llseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

static const struct file_operations request_fops = {
	.owner = nullptr,
	.llseek = request_llseek,
	.read = request_read,
	.poll = request_poll,
	.unlocked_ioctl = request_ioctl,
	.release = request_release,
	.show_fdinfo = request_fdinfo,
};

static int request_create(struct gpio_device *gdev, void __user *ip)
{
	struct gpioc_request ulr;
	struct line_request *lr;
	struct gpioc_line_config *lc;
	struct file *file;
	int fd, ret;

	if (copy_from_user(&ulr, ip, sizeof(ulr)))
		return -EFAULT;
	if (ulr.line_count < 1 || ulr.line_count > GPIOC_LINES_MAX)
		return -EINVAL;
	for (u32 pad : ulr.padding)
		if (pad)
			return -EINVAL;
	lc = &ulr.config;
	ret = config_check(lc, ulr.line_count);
	if (ret)
		return ret;

	// The zeroed memory matters to request_free, which the error paths below share: null pointers
	// and a line_count of 0 tell it what was never set up.
	lr = (struct line_request *)kzalloc(sizeof(*lr) + ulr.line_count * sizeof(lr->lines[0]), GFP_KERNEL);
	if (!lr)
		return -ENOMEM;
	lr->gdev = gpio_device_get(gdev);
	// The works are initialised before any line is obtained, because detector_stop cancels a
	// line's work whether or not debouncing was used.
	for (unsigned int i = 0; i < ulr.line_count; i++) {
		lr->lines[i].req = lr;
		INIT_DELAYED_WORK(&lr->lines[i].work, debounce_settled);
	}
	if (ulr.consumer[0] != '\0') {
		// The program may have filled the whole field, so the terminator is forced before kstrdup
		// looks for it.
		ulr.consumer[GPIOC_NAME_SIZE - 1] = '\0';
		lr->label = kstrdup(ulr.consumer, GFP_KERNEL);
		if (!lr->label) {
			ret = -ENOMEM;
			goto out_free;
		}
	}
	mutex_init(&lr->config_mutex);
	init_waitqueue_head(&lr->wait);
	lr->event_buffer = ulr.event_buffer;
	// A request for 4 lines that names no size gets 4 * 16 = 64 records; one that asks for 5000
	// gets 1024.
	if (lr->event_buffer == 0)
		lr->event_buffer = ulr.line_count * GPIOC_EVENTS_PER_LINE;
	else if (lr->event_buffer > GPIOC_EVENTS_MAX)
		lr->event_buffer = GPIOC_EVENTS_MAX;
	atomic_set(&lr->seq, 0);

	// Lines are counted as they are requested, so the free undoes only those.
	for (unsigned int i = 0; i < ulr.line_count; i++) {
		struct request_line *line = &lr->lines[i];
		struct gpio_desc *desc = gpio_device_desc(gdev, ulr.offsets[i]);
		u64 flags = config_flags_of(lc, i);

		if (IS_ERR(desc)) {
			ret = (int)PTR_ERR(desc);
			goto out_free;
		}
		ret = gpiod_request(desc, lr->label);
		if (ret) {
			// Probe deferral is a code for use inside the kernel, so the program is given -ENODEV.
			if (ret == -EPROBE_DEFER)
				ret = -ENODEV;
			goto out_free;
		}
		// Recorded as soon as the line is obtained, so that a failure in any later step makes
		// request_free put it back.
		line->desc = desc;
		lr->line_count = i + 1;
		flags_to_desc(flags, &desc->flags);
		ret = gpiod_set_transitory(desc, false);
		if (ret < 0)
			goto out_free;
		// The desc flags were set above because the direction calls and detector_setup depend on
		// them: the active-low flag, for one, decides which physical edge triggers.
		if (flags & GPIOC_FLAG_OUTPUT) {
			ret = gpiod_direction_output(desc, config_value_of(lc, i));
			if (ret)
				goto out_free;
		} else if (flags & GPIOC_FLAG_INPUT) {
			ret = gpiod_direction_input(desc);
			if (ret)
				goto out_free;
			ret = detector_setup(line, lc, i, flags & GPIOC_DETECTOR_FLAGS);
			if (ret)
				goto out_free;
		}
		line->detector_flags = flags & GPIOC_DETECTOR_FLAGS;
		gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
	}
	lr->line_count = ulr.line_count;

	lr->gone_nb.notifier_call = request_chip_gone;
	ret = blocking_notifier_chain_register(&gdev->device_notifier, &lr->gone_nb);
	if (ret) {
		lr->gone_nb.notifier_call = nullptr;
		goto out_free;
	}
	// The number is reserved here but becomes usable at fd_install, the last step, after the copy
	// to the program has succeeded. Once installed, another thread of the program could use or
	// close the file, so nothing may fail after that.
	fd = get_unused_fd_flags(O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		ret = fd;
		goto out_free;
	}
	// On success the file owns lr, and later failures must go through fput instead of out_free, or
	// the request would be freed twice.
	file = anon_inode_getfile("gpio-line", &request_fops, lr, O_RDONLY | O_CLOEXEC);
	if (IS_ERR(file)) {
		ret = (int)PTR_ERR(file);
		put_unused_fd((unsigned int)fd);
		goto out_free;
	}
	ulr.fd = fd;
	if (copy_to_user(ip, &ulr, sizeof(ulr))) {
		// The file's release frees the request.
		fput(file);
		put_unused_fd((unsigned int)fd);
		return -EFAULT;
	}
	fd_install((unsigned int)fd, file);
	return 0;

out_free:
	request_free(lr);
	return ret;
}

/* ---- Chip files ------------------------------------------------------------ */

struct gpio_chip_file {
	struct gpio_device *gdev;
	// Its lock also guards the events queue.
	wait_queue_head_t wait;
	struct kfifo events;
	// One bit per line offset of the chip, set and cleared by the watch and unwatch calls and
	// tested for each notification.
	unsigned long *watched;
	struct notifier_block line_nb;
	struct notifier_block gone_nb;
};

static int chip_file_line_changed(struct notifier_block *nb, unsigned long action, void *data)
{
	struct gpio_chip_file *cf = container_of(nb, struct gpio_chip_file, line_nb);
	struct gpio_desc *desc = (struct gpio_desc *)data;
	struct gpioc_info_change chg;
	unsigned long flags;
	unsigned int put;

	// The notifier chain covers the whole chip, so changes of lines that this file does not watch
	// are dropped here, before the costlier gathering of information.
	if (!test_bit(gpiod_hwnum(desc), cf->watched))
		return NOTIFY_DONE;
	memset(&chg, 0, sizeof(chg));
	chg.change = (u32)action;
	chg.time_ns = ktime_get_ns();
	line_info_fill(desc, &chg.info);

	spin_lock_irqsave(&cf->wait.lock, flags);
	// A full queue refuses the new change and keeps the old ones, the opposite of
	// request_put_event.
	put = __kfifo_in(&cf->events, &chg, 1);
	spin_unlock_irqrestore(&cf->wait.lock, flags);
	if (put)
		wake_up_poll(&cf->wait, EPOLLIN);
	else
		pr_debug("lineinfo event FIFO is full - event dropped\n");
	return NOTIFY_OK;
}

static int chip_file_chip_gone(struct notifier_block *nb, unsigned long action, void *data)
{
	struct gpio_chip_file *cf = container_of(nb, struct gpio_chip_file, gone_nb);

	wake_up_poll(&cf->wait, EPOLLIN | EPOLLERR);
	return NOTIFY_OK;
}

static long line_info_ioctl(struct gpio_chip_file *cf, void __user *ip, bool watch)
{
	struct gpio_device *gdev = cf->gdev;
	struct gpioc_line_info info;
	struct gpio_desc *desc;

	if (copy_from_user(&info, ip, sizeof(info)))
		return -EFAULT;
	for (u32 pad : info.padding)
		if (pad)
			return -EINVAL;
	// Also checks the offset, which must happen before it is used as a bit number in watched.
	desc = gpio_device_desc(gdev, info.offset);
	if (IS_ERR(desc))
		return PTR_ERR(desc);
	// The bit is set before the information is gathered, so a change in between is queued, not
	// missed. The atomic test lets just one of two simultaneous calls for the same line through;
	// the other gets -EBUSY.
	if (watch && test_and_set_bit(info.offset, cf->watched))
		return -EBUSY;
	line_info_fill(desc, &info);
	if (copy_to_user(ip, &info, sizeof(info))) {
		// The program did not get its answer, so the watch is taken back; a repeated call would
		// otherwise fail with -EBUSY.
		if (watch)
			clear_bit(info.offset, cf->watched);
		return -EFAULT;
	}
	return 0;
}

static long unwatch_ioctl(struct gpio_chip_file *cf, void __user *ip)
{
	u32 offset;

	if (copy_from_user(&offset, ip, sizeof(offset)))
		return -EFAULT;
	// Bounds the offset before it indexes the bitmap, which has ngpio bits.
	if (offset >= cf->gdev->ngpio)
		return -EINVAL;
	if (!test_and_clear_bit(offset, cf->watched))
		return -EBUSY;
	return 0;
}

static long chip_info_ioctl(struct gpio_chip_file *cf, void __user *ip)
{
	struct gpio_device *gdev = cf->gdev;
	struct gpioc_chip_info ci;

	memset(&ci, 0, sizeof(ci));
	strscpy(ci.name, dev_name(&gdev->dev), sizeof(ci.name));
	strscpy(ci.label, gdev->label, sizeof(ci.label));
	ci.lines = gdev->ngpio;
	if (copy_to_user(ip, &ci, sizeof(ci)))
		return -EFAULT;
	return 0;
}

static long chip_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct gpio_chip_file *cf = (struct gpio_chip_file *)file->private_data;
	struct gpio_device *gdev = cf->gdev;
	void __user *ip = (void __user *)arg;
	long ret = chip_enter(gdev);

	if (ret)
		return ret;
	switch (cmd) {
	case GPIOC_IOC_CHIP_INFO:
		ret = chip_info_ioctl(cf, ip);
		break;
	case GPIOC_IOC_LINE_INFO:
		ret = line_info_ioctl(cf, ip, false);
		break;
	case GPIOC_IOC_LINE_INFO_WATCH:
		ret = line_info_ioctl(cf, ip, true);
		break;
	case GPIOC_IOC_UNWATCH:
		ret = unwatch_ioctl(cf, ip);
		break;
	case GPIOC_IOC_REQUEST:
		ret = request_create(gdev, ip);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	up_read(&gdev->sem);
	return ret;
}

static __poll_t chip_file_poll(struct file *file, struct poll_table_struct *pollt)
{
	struct gpio_chip_file *cf = (struct gpio_chip_file *)file->private_data;
	__poll_t events = 0;
	unsigned long flags;

	if (chip_enter(cf->gdev))
		return EPOLLHUP | EPOLLERR;
	poll_wait(file, &cf->wait, pollt);
	spin_lock_irqsave(&cf->wait.lock, flags);
	if (!kfifo_is_empty(&cf->events))
		events = EPOLLIN | EPOLLRDNORM;
	spin_unlock_irqrestore(&cf->wait.lock, flags);
	up_read(&cf->gdev->sem);
	return events;
}

static ssize_t chip_file_read(struct file *file, char __user *buf, size_t count, loff_t *off)
{
	struct gpio_chip_file *cf = (struct gpio_chip_file *)file->private_data;
	int ret = chip_enter(cf->gdev);

	if (ret)
		return ret;
	up_read(&cf->gdev->sem);
	if (count < sizeof(struct gpioc_info_change))
		return -EINVAL;
	return fifo_read(file, &cf->wait, &cf->events, sizeof(struct gpioc_info_change), buf, count);
}

static int chip_file_open(struct inode *inode, struct file *file)
{
	struct gpio_device *gdev = container_of(inode->i_special.i_cdev, struct gpio_device, chrdev);
	struct gpio_chip_file *cf;
	int ret = -ENOMEM;

	if (chip_enter(gdev))
		return -ENODEV;
	cf = (struct gpio_chip_file *)kzalloc(sizeof(*cf), GFP_KERNEL);
	if (!cf)
		goto out_unlock;
	cf->watched = bitmap_zalloc(gdev->ngpio, GFP_KERNEL);
	if (!cf->watched)
		goto out_free_cf;
	init_waitqueue_head(&cf->wait);
	ret = __kfifo_alloc(&cf->events, GPIOC_CHANGES_MAX, sizeof(struct gpioc_info_change), GFP_KERNEL);
	if (ret)
		goto out_free_bitmap;
	// The file's own reference lets it outlive the chip; chip_file_release drops it.
	cf->gdev = gpio_device_get(gdev);

	cf->line_nb.notifier_call = chip_file_line_changed;
	ret = blocking_notifier_chain_register(&gdev->line_state_notifier, &cf->line_nb);
	if (ret)
		goto out_put;
	cf->gone_nb.notifier_call = chip_file_chip_gone;
	ret = blocking_notifier_chain_register(&gdev->device_notifier, &cf->gone_nb);
	if (ret)
		goto out_unregister_line;
	file->private_data = cf;
	up_read(&gdev->sem);
	return 0;

// The labels undo the steps in reverse order, each falling through to the next. ret starts as
// -ENOMEM for the two allocations that return no code of their own.
out_unregister_line:
	blocking_notifier_chain_unregister(&gdev->line_state_notifier, &cf->line_nb);
out_put:
	gpio_device_put(gdev);
	__kfifo_free(&cf->events);
out_free_bitmap:
	bitmap_free(cf->watched);
out_free_cf:
	kfree(cf);
out_unlock:
	up_read(&gdev->sem);
	return ret;
}

static int chip_file_release(struct inode *inode, struct file *file)
{
	struct gpio_chip_file *cf = (struct gpio_chip_file *)file->private_data;
	struct gpio_device *gdev = cf->gdev;

	// Both callbacks are unregistered before the bitmap and the queue they use are freed.
	blocking_notifier_chain_unregister(&gdev->device_notifier, &cf->gone_nb);
	blocking_notifier_chain_unregister(&gdev->line_state_notifier, &cf->line_nb);
	bitmap_free(cf->watched);
	__kfifo_free(&cf->events);
	gpio_device_put(gdev);
	kfree(cf);
	return 0;
}

static loff_t chip_file_llseek(struct file *file, loff_t offset, int whence) { return -ESPIPE; }

static const struct file_operations chip_file_fops = {
	.owner = nullptr,
	.llseek = chip_file_llseek,
	.read = chip_file_read,
	.poll = chip_file_poll,
	.unlocked_ioctl = chip_file_ioctl,
	.open = chip_file_open,
	.release = chip_file_release,
};

int gpiochip_chardev_register(struct gpio_device *gdev, dev_t devt)
{
	cdev_init(&gdev->chrdev, &chip_file_fops);
	gdev->chrdev.owner = gdev->owner;
	// Only the major number comes from the caller's devt; the minor is the device's id.
	gdev->dev.devt = MKDEV(MAJOR(devt), gdev->id);
	return cdev_device_add(&gdev->chrdev, &gdev->dev);
}

void gpiochip_chardev_unregister(struct gpio_device *gdev)
{
	// A device that never got published has nothing to take down.
	if (!gdev->dev.kobj.state_in_sysfs)
		return;
	cdev_device_del(&gdev->chrdev, &gdev->dev);
	// Reaches the files still open: request_chip_gone and chip_file_chip_gone wake their queues,
	// so that programs waiting in poll look again.
	blocking_notifier_call_chain(&gdev->device_notifier, 0, nullptr);
}
