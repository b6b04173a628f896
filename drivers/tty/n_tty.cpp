// The standard line discipline: canonical line editing and raw input,
// input mapping, echo, output post-processing, software flow control,
// signal characters, throttling of the driver and the packet-mode
// notices of pseudo-terminals.
//
// The input ring is shared lock-free between the flip-buffer worker (the
// only producer: read_head, commit_head, canon_head) and one reader at a
// time (the only consumer: read_tail). Indexes grow without bound and
// are masked on use, so head - tail is always the fill level.
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/bitmap.h>
#include <zelvo/bitops.h>
#include <zelvo/find.h>
#include <zelvo/ctype.h>
#include <zelvo/vmalloc.h>
#include <zelvo/mutex.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/fs.h>
#include <zelvo/fcntl.h>
#include <zelvo/poll.h>
#include <zelvo/wait.h>
#include <zelvo/jiffies.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <uapi/poll.h>

// Turns bytes from the driver into reader input, echo, signals and flow control, and program
// output into driver writes. Receiving sizes a chunk to the ring, picks a path by mode and queues
// the bytes; a line end moves canon_head, a raw pass moves commit_head, and either wakes the
// reader. Reading copies up to those heads, advances read_tail and lets a stopped worker or
// throttled driver go on. Echo waits in a second ring of bytes and operations and drains under
// output_lock. Opening must attach the state and set the modes before the other calls use it.
#define N_TTY_BUF_SIZE 4096
#define N_TTY_MASK (N_TTY_BUF_SIZE - 1)

// Echoes are handed to the driver in blocks; committed echo that the
// driver cannot take is dropped once it nears the ring size.
#define ECHO_COMMIT_WATERMARK 256
#define ECHO_BLOCK 256
// 4096 - (256 + 32) = 3808 bytes of committed echo that the driver has not taken. From there on
// __process_echoes drops entries at the tail, which keeps the rest of the ring free for new echo.
#define ECHO_DISCARD_WATERMARK (N_TTY_BUF_SIZE - (ECHO_BLOCK + 32))

// Throttling is asked for when fewer than 128 bytes of the ring are free, and lifted when at most
// 128 readable bytes remain. The wide gap keeps the driver from being switched on and off around a
// single level.
#define TTY_THRESHOLD_THROTTLE 128
#define TTY_THRESHOLD_UNTHROTTLE 128

// Echo-ring operations: 0xff then the operation byte.
#define ECHO_OP_START 0xff
// After the start byte, a second 0xff stands for one literal 0xff, and a byte not listed here is a
// control character to be shown with a caret. ERASE_TAB carries a third byte, so its entry is
// three bytes long and the others two.
#define ECHO_OP_MOVE_BACK_COL 0x80
#define ECHO_OP_SET_CANON_COL 0x81
#define ECHO_OP_ERASE_TAB 0x82

// Bytes the driver may still hold before a poll reports the line writable.
#define WAKEUP_CHARS 256

struct n_tty_data {
	// Next free slot for the producer. In canonical mode the bytes from canon_head up to here are
	// the line still being edited, and the eraser takes them back by lowering this index.
	size_t read_head;
	// End of the input a non-canonical reader may take, published once per receive pass after the
	// bytes are in place.
	size_t commit_head;
	// End of the last complete line, where a canonical reader stops.
	size_t canon_head;
	size_t echo_head;
	// Echo from echo_tail to echo_commit may go to the driver; what follows, up to echo_head, is
	// still being gathered. echo_mark keeps the head seen by the last commit_echoes, so that
	// process_echoes can later push out what was held back.
	size_t echo_commit;
	size_t echo_mark;
	// One bit per byte value: set sends the byte to n_tty_receive_char_special, clear to the plain
	// path. The raw paths do not consult it.
	DECLARE_BITMAP(char_map, 256);
	unsigned long overrun_time;
	unsigned int num_overrun;
	// Set when a flow-controlled receive found no room, which leaves the worker stopped until
	// n_tty_kick_worker clears the mark and restarts it.
	bool no_room;
	// lnext: the next byte is taken literally. erasing: an ECHOPRT sequence is open. raw:
	// unflagged bytes go to the ring unexamined. real_raw: the flags are ignored too, which allows
	// a bulk copy. icanon: ICANON as of the last n_tty_set_termios.
	unsigned char lnext : 1, erasing : 1, raw : 1, real_raw : 1, icanon : 1;
	u8 read_buf[N_TTY_BUF_SIZE];
	// One bit per ring slot, set where a line ends. The bit, not the byte, delimits lines: a
	// newline entered after VLNEXT has no bit and is plain data, while a zero byte with its bit
	// set is an end-of-file marker.
	DECLARE_BITMAP(read_flags, N_TTY_BUF_SIZE);
	u8 echo_buf[N_TTY_BUF_SIZE];
	size_t read_tail;
	// Bytes that look-ahead has examined but that have not been received yet. Their VSTART and
	// VSTOP must not act a second time.
	size_t lookahead_count;
	// Output column reached so far, needed for tab widths and for ONOCR. Like canon_column, it is
	// changed under output_lock.
	unsigned int column;
	// Column at which the input line began, for example 2 after a two-character prompt. Without it
	// the width of a tab in that line could not be worked out.
	unsigned int canon_column;
	size_t echo_tail;
	// Held for a whole read, including the gaps between the calls of a continued one, so that two
	// readers cannot split a line between them.
	struct mutex atomic_read_lock;
	struct mutex output_lock;
};

/* Mode tests. */

static inline bool I_F(const struct tty_struct *tty, u32 f) { return tty->termios.c_iflag & f; }
static inline bool O_F(const struct tty_struct *tty, u32 f) { return tty->termios.c_oflag & f; }
static inline bool L_F(const struct tty_struct *tty, u32 f) { return tty->termios.c_lflag & f; }
static inline u8 CC(const struct tty_struct *tty, int i) { return tty->termios.c_cc[i]; }

static inline struct n_tty_data *ldata_of(struct tty_struct *tty) { return (struct n_tty_data *)tty->ldisc_data; }

// Counts the unfinished line as well, unlike chars_in_buffer.
static inline size_t read_cnt(const struct n_tty_data *ld) { return ld->read_head - ld->read_tail; }
static inline u8 read_buf(const struct n_tty_data *ld, size_t i) { return ld->read_buf[i & N_TTY_MASK]; }
static inline u8 *read_buf_addr(struct n_tty_data *ld, size_t i) { return &ld->read_buf[i & N_TTY_MASK]; }
static inline u8 echo_buf(const struct n_tty_data *ld, size_t i)
{
	// Pairs with the write barrier in add_echo_byte, so that a byte already covered by the head is
	// read as it was stored.
	smp_rmb();
	return ld->echo_buf[i & N_TTY_MASK];
}

static inline bool is_utf8_continuation(u8 c) { return (c & 0xc0) == 0x80; }
static inline bool is_continuation(u8 c, const struct tty_struct *tty)
{
	return I_F(tty, IUTF8) && is_utf8_continuation(c);
}

static inline bool output_stopped_by_char(const struct tty_struct *tty)
{
	// A stop made through tcflow has stopped_by_tcooff set and does not count here, so IXANY input
	// does not undo it.
	return tty->stopped && !tty->stopped_by_tcooff;
}

// Bytes a reader could take now, as throttling counts them.
static size_t chars_in_buffer(const struct n_tty_data *ld)
{
	return (ld->icanon ? ld->canon_head : ld->commit_head) - ld->read_tail;
}

static void zero_buffer(const struct tty_struct *tty, u8 *buffer, size_t size)
{
	// Typed passwords (canonical, no echo) must not stay behind in the ring.
	if (L_F(tty, ICANON) && !L_F(tty, ECHO))
		memset(buffer, 0, size);
}

static void tty_copy(struct tty_struct *tty, void *to, size_t tail, size_t n)
{
	struct n_tty_data *ld = ldata_of(tty);
	// tail is a masked index. With tail 4090 and n 10, size is 6: six bytes come from the end of
	// the ring and the other four from its start.
	size_t size = N_TTY_BUF_SIZE - tail;
	u8 *from = read_buf_addr(ld, tail);

	if (n > size) {
		memcpy(to, from, size);
		zero_buffer(tty, from, size);
		to = (u8 *)to + size;
		n -= size;
		from = ld->read_buf;
	}
	memcpy(to, from, n);
	zero_buffer(tty, from, n);
}

// Restarts a flip-buffer worker that stopped because the ring was full.
static void n_tty_kick_worker(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (!READ_ONCE(ld->no_room))
		return;
	// Cleared before the worker starts, so that a worker which finds the ring full again can set
	// the mark without having it wiped here.
	WRITE_ONCE(ld->no_room, false);
	if (!tty->port->itty)
		pr_warn_ratelimited("scheduling with invalid itty\n");
	if (test_bit(TTY_LDISC_HALTED, &tty->flags))
		pr_warn_ratelimited("scheduling buffer work for halted ldisc\n");
	tty_flip_restart_work(tty->port);
}

static void n_tty_write_wakeup(struct tty_struct *tty)
{
	clear_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	kill_fasync(&tty->fasync, SIGIO, POLL_OUT);
}

static void n_tty_check_throttle(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	// A canonical line without its end cannot be read: throttling would deadlock it.
	if (ld->icanon && ld->canon_head == ld->read_tail)
		return;
	// The level is tested again after each nonzero result of tty_throttle_checked, because a
	// reader may drain the ring meanwhile. With 3969 bytes held, 127 are free and throttling is
	// asked for; with 3968 it is not.
	for (;;) {
		tty->throttle_request = 1;
		if (N_TTY_BUF_SIZE - read_cnt(ld) >= TTY_THRESHOLD_THROTTLE)
			break;
		if (!tty_throttle_checked(tty))
			break;
	}
	tty->throttle_request = 0;
}

static void n_tty_check_unthrottle(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		// A pseudo-terminal has a writer on the other side rather than a line to throttle, so that
		// side is woken once at most 128 readable bytes are left.
		if (chars_in_buffer(ld) > TTY_THRESHOLD_UNTHROTTLE)
			return;
		n_tty_kick_worker(tty);
		tty_wakeup(tty->link);
		return;
	}
	for (;;) {
		tty->throttle_request = 2;
		if (chars_in_buffer(ld) > TTY_THRESHOLD_UNTHROTTLE)
			break;
		n_tty_kick_worker(tty);
		if (!tty_unthrottle_checked(tty))
			break;
	}
	tty->throttle_request = 0;
}

// Makes no room check. n_tty_receive_buf_common has already limited the pass so that the bytes
// fit, even when PARMRK turns one into three.
static inline void put_tty_queue(u8 c, struct n_tty_data *ld)
{
	*read_buf_addr(ld, ld->read_head) = c;
	ld->read_head++;
}

// Both callers hold termios_rwsem for writing, which shuts out the receiver and the reader. That
// is why read_tail, otherwise the reader's, may be reset here.
static void reset_buffer_flags(struct n_tty_data *ld)
{
	ld->read_head = ld->canon_head = ld->read_tail = 0;
	ld->commit_head = 0;
	bitmap_zero(ld->read_flags, N_TTY_BUF_SIZE);
	ld->lookahead_count = 0;
	ld->erasing = 0;
}

// Tells a packet-mode peer that this side's input was thrown away.
static void n_tty_packet_mode_flush(struct tty_struct *tty)
{
	unsigned long flags;

	if (tty->link && tty->link->packet_mode) {
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		// The bit is set on this side; the peer's reader fetches it through its own link pointer.
		tty->packet_status |= TIOCPKT_FLUSHREAD;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		wake_up_interruptible(&tty->link->read_wait);
	}
}

static void n_tty_flush_buffer(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	reset_buffer_flags(ldata_of(tty));
	n_tty_kick_worker(tty);
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
}

/* Output processing. */

// One character with its output translation; -1 when the driver lacks room.
static int do_output_char(u8 c, struct tty_struct *tty, unsigned int space)
{
	struct n_tty_data *ld = ldata_of(tty);
	unsigned int spaces;

	if (!space)
		return -1;
	switch (c) {
	case '\n':
		if (O_F(tty, ONLRET))
			ld->column = 0;
		// The pair goes out whole or not at all. Sending half of it and returning -1 would make
		// the caller's retry send that half twice.
		if (O_F(tty, ONLCR)) {
			if (space < 2)
				return -1;
			ld->canon_column = ld->column = 0;
			tty->ops->write(tty, (const u8 *)"\r\n", 2);
			return 2;
		}
		ld->canon_column = ld->column;
		break;
	case '\r':
		// A carriage return at column 0 is swallowed under ONOCR. The result 0 means done without
		// output, whereas -1 means try again later.
		if (O_F(tty, ONOCR) && ld->column == 0)
			return 0;
		if (O_F(tty, OCRNL)) {
			c = '\n';
			if (O_F(tty, ONLRET))
				ld->canon_column = ld->column = 0;
			break;
		}
		ld->canon_column = ld->column = 0;
		break;
	case '\t':
		// Distance to the next multiple of 8: three columns from column 5, a full eight from
		// column 8.
		spaces = 8 - (ld->column & 7);
		if ((tty->termios.c_oflag & TABDLY) == XTABS) {
			if (space < spaces)
				return -1;
			ld->column += spaces;
			tty->ops->write(tty, (const u8 *)"        ", spaces);
			return (int)spaces;
		}
		ld->column += spaces;
		break;
	case '\b':
		if (ld->column > 0)
			ld->column--;
		break;
	default:
		if (!iscntrl(c)) {
			if (O_F(tty, OLCUC))
				c = (u8)toupper(c);
			// A UTF-8 character of several bytes counts as one column, added at its first byte.
			if (!is_continuation(c, tty))
				ld->column++;
		}
		break;
	}
	tty_put_char(tty, c);
	return 1;
}

static int process_output(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	mutex_lock(&ld->output_lock);
	int ret = do_output_char(c, tty, tty_write_room(tty));
	mutex_unlock(&ld->output_lock);
	// A swallowed character gives 0 and so counts as sent; the writer moves on to the next byte.
	return ret < 0 ? -1 : 0;
}

// Writes the leading bytes that need no translation in one driver call.
static ssize_t process_output_block(struct tty_struct *tty, const u8 *buf, size_t nr)
{
	struct n_tty_data *ld = ldata_of(tty);
	size_t i;

	mutex_lock(&ld->output_lock);
	unsigned int space = tty_write_room(tty);
	if (!space) {
		mutex_unlock(&ld->output_lock);
		// The caller follows a 0 with process_output, which then fails for lack of room and ends
		// the caller's loop.
		return 0;
	}
	if (nr > space)
		nr = space;
	// Stops before the first byte that needs do_output_char; n_tty_write sends that byte through
	// process_output and comes back for the rest. With ONLCR, "ab\ncd" becomes a block of two, the
	// newline as two bytes, and another block of two. The column is kept up to date here because
	// the block bypasses do_output_char.
	for (i = 0; i < nr; i++) {
		u8 c = buf[i];
		switch (c) {
		case '\n':
			if (O_F(tty, ONLRET))
				ld->column = 0;
			if (O_F(tty, ONLCR))
				goto out;
			ld->canon_column = ld->column;
			break;
		case '\r':
			if ((O_F(tty, ONOCR) && ld->column == 0) || O_F(tty, OCRNL))
				goto out;
			ld->canon_column = ld->column = 0;
			break;
		case '\t':
			goto out;
		case '\b':
			if (ld->column > 0)
				ld->column--;
			break;
		default:
			if (!iscntrl(c)) {
				if (O_F(tty, OLCUC))
					goto out;
				if (!is_continuation(c, tty))
					ld->column++;
			}
			break;
		}
	}
out:
	ssize_t n = i ? tty->ops->write(tty, buf, i) : 0;
	mutex_unlock(&ld->output_lock);
	return n;
}

/* Echo. */

// Hands committed echo bytes to the driver; output_lock held. Returns the room used.
static unsigned int __process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);
	unsigned int space, old_space;
	size_t tail;

	old_space = space = tty_write_room(tty);
	// tail passes an entry only after the entry has been sent whole. One that the driver has no
	// room for therefore stays in the ring and is tried again on the next pass.
	tail = ld->echo_tail;
	while ((ld->echo_commit & N_TTY_MASK) != (tail & N_TTY_MASK)) {
		u8 c = echo_buf(ld, tail);
		if (c != ECHO_OP_START) {
			if (O_F(tty, OPOST)) {
				int ret = do_output_char(c, tty, space);
				if (ret < 0)
					break;
				// The cost can differ from 1: a newline under ONLCR takes 2, a swallowed carriage
				// return 0.
				space -= (unsigned int)ret;
			} else {
				if (!space)
					break;
				tty_put_char(tty, c);
				space--;
			}
			tail++;
			continue;
		}
		// An operation whose bytes are not all committed waits for a later pass.
		if ((ld->echo_commit & N_TTY_MASK) == ((tail + 1) & N_TTY_MASK))
			goto not_yet_stored;
		u8 op = echo_buf(ld, tail + 1);
		bool no_space = false;
		switch (op) {
		case ECHO_OP_ERASE_TAB: {
			if ((ld->echo_commit & N_TTY_MASK) == ((tail + 2) & N_TTY_MASK))
				goto not_yet_stored;
			unsigned int num_chars = echo_buf(ld, tail + 2);
			// Without the 0x80 flag the count began at the start of the line, so the start column
			// is added. With a prompt of 2 columns, then "abc" and a tab, 3 + 2 = 5, the tab
			// spanned 8 - 5 = 3 columns and three backspaces undo it. With the flag the count
			// began at a tab stop, and its low three bits are enough.
			if (!(num_chars & 0x80))
				num_chars += ld->canon_column;
			unsigned int num_bs = 8 - (num_chars & 7);
			if (num_bs > space) {
				no_space = true;
				break;
			}
			space -= num_bs;
			while (num_bs--) {
				tty_put_char(tty, '\b');
				if (ld->column > 0)
					ld->column--;
			}
			tail += 3;
			break;
		}
		case ECHO_OP_SET_CANON_COL:
			// Takes effect when the drain reaches it, not when it is queued, so the echo queued
			// before it is already included in the column.
			ld->canon_column = ld->column;
			tail += 2;
			break;
		case ECHO_OP_MOVE_BACK_COL:
			if (ld->column > 0)
				ld->column--;
			tail += 2;
			break;
		case ECHO_OP_START:
			if (!space) {
				no_space = true;
				break;
			}
			tty_put_char(tty, ECHO_OP_START);
			ld->column++;
			space--;
			tail += 2;
			break;
		default:
			// A control character shown as a caret and its letter.
			if (space < 2) {
				no_space = true;
				break;
			}
			tty_put_char(tty, '^');
			// Flipping bit 0x40 turns 0x03 into 'C' and 0x7f into '?'.
			tty_put_char(tty, op ^ 0x40);
			ld->column += 2;
			space -= 2;
			tail += 2;
			break;
		}
		if (no_space)
			break;
	}

	// Echo the driver never takes must not fill the ring: drop whole entries.
	while (ld->echo_commit > tail && ld->echo_commit - tail >= ECHO_DISCARD_WATERMARK) {
		// These steps must match the entry lengths used above. A wrong step would leave tail
		// inside an entry, and its operation byte would be taken for text.
		if (echo_buf(ld, tail) == ECHO_OP_START) {
			if (echo_buf(ld, tail + 1) == ECHO_OP_ERASE_TAB)
				tail += 3;
			else
				tail += 2;
		} else {
			tail++;
		}
	}

not_yet_stored:
	ld->echo_tail = tail;
	return old_space - space;
}

// Commits echo up to upto and hands it to the driver; releases output_lock.
static void commit_echoes_unlock(struct tty_struct *tty, size_t upto)
{
	struct n_tty_data *ld = ldata_of(tty);

	ld->echo_commit = upto;
	unsigned int echoed = __process_echoes(tty);
	mutex_unlock(&ld->output_lock);
	// Called after output_lock is released, and skipped when the pass used no room.
	if (echoed && tty->ops->flush_chars)
		tty->ops->flush_chars(tty);
}

static void commit_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	mutex_lock(&ld->output_lock);
	size_t head = ld->echo_head;
	ld->echo_mark = head;
	// nr is all echo not yet drained, old the part of it committed earlier. With old at 0, 200
	// bytes wait and 256 go out. If the driver takes none of those, old is 256: 300 waits because
	// 44 > 0, and 512 goes out. A stalled driver is thus not tried again for each character.
	size_t old = ld->echo_commit - ld->echo_tail;
	size_t nr = head - ld->echo_tail;
	// Only whole blocks go out here; the rest waits for the end of the receive pass.
	if (nr < ECHO_COMMIT_WATERMARK || (nr % ECHO_BLOCK > old % ECHO_BLOCK)) {
		mutex_unlock(&ld->output_lock);
		return;
	}
	commit_echoes_unlock(tty, head);
}

// Sends echo that commit_echoes marked but held back for being less than a block. It runs, for
// instance, before a program's write, so that echo marked earlier comes out ahead of the program's
// text.
static void process_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (ld->echo_mark == ld->echo_tail)
		return;
	mutex_lock(&ld->output_lock);
	commit_echoes_unlock(tty, ld->echo_mark);
}

static void flush_echoes(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	// Ends a receive pass by committing everything up to echo_head, however little it is; a single
	// typed character becomes visible this way.
	if ((!L_F(tty, ECHO) && !L_F(tty, ECHONL)) || ld->echo_commit == ld->echo_head)
		return;
	mutex_lock(&ld->output_lock);
	ld->echo_commit = ld->echo_head;
	__process_echoes(tty);
	mutex_unlock(&ld->output_lock);
}

static inline void add_echo_byte(u8 c, struct n_tty_data *ld)
{
	ld->echo_buf[ld->echo_head & N_TTY_MASK] = c;
	// The byte is in place before the head says so.
	smp_wmb();
	ld->echo_head++;
}

static void echo_move_back_col(struct n_tty_data *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_MOVE_BACK_COL, ld);
}

static void echo_set_canon_col(struct n_tty_data *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_SET_CANON_COL, ld);
}

static void echo_erase_tab(unsigned int num_chars, bool after_tab, struct n_tty_data *ld)
{
	add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(ECHO_OP_ERASE_TAB, ld);
	// Only the count modulo 8 matters, which leaves the top bit free for the flag: 10 columns are
	// stored as 2, or as 0x82 when the count began at a tab.
	num_chars &= 7;
	if (after_tab)
		num_chars |= 0x80;
	add_echo_byte((u8)num_chars, ld);
}

static void echo_char_raw(u8 c, struct n_tty_data *ld)
{
	// A literal 0xff has to be doubled, or the drain would take it and the byte after it for an
	// operation.
	if (c == ECHO_OP_START)
		add_echo_byte(ECHO_OP_START, ld);
	add_echo_byte(c, ld);
}

static void echo_char(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (c == ECHO_OP_START) {
		add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(ECHO_OP_START, ld);
	} else {
		// A start byte before a control character makes the drain print a caret and a letter. Tabs
		// are left out so that they still move the cursor, and echo_char_raw omits this step,
		// which lets a newline be echoed as a real line break.
		if (L_F(tty, ECHOCTL) && iscntrl(c) && c != '\t')
			add_echo_byte(ECHO_OP_START, ld);
		add_echo_byte(c, ld);
	}
}

// Closes an open "\...erased.../" sequence of ECHOPRT.
static void finish_erasing(struct n_tty_data *ld)
{
	if (ld->erasing) {
		echo_char_raw('/', ld);
		ld->erasing = 0;
	}
}

/* Line editing. */

enum erase_kind { ERASE, WERASE, KILL };

static void eraser(u8 c, struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);
	enum erase_kind kind;
	int seen_alnums = 0;

	// The line being edited is empty. Complete lines lie before canon_head and are out of reach of
	// the eraser.
	if (ld->read_head == ld->canon_head)
		return;
	if (c == CC(tty, VERASE)) {
		kind = ERASE;
	} else if (c == CC(tty, VWERASE)) {
		kind = WERASE;
	} else {
		if (!L_F(tty, ECHO)) {
			ld->read_head = ld->canon_head;
			return;
		}
		// Wiping the line from the screen takes ECHOK, ECHOKE and ECHOE together. If one is
		// missing, the input is dropped at once and the kill character is echoed instead, with a
		// newline after it under ECHOK.
		if (!L_F(tty, ECHOK) || !L_F(tty, ECHOKE) || !L_F(tty, ECHOE)) {
			ld->read_head = ld->canon_head;
			finish_erasing(ld);
			echo_char(CC(tty, VKILL), tty);
			if (L_F(tty, ECHOK))
				echo_char_raw('\n', ld);
			return;
		}
		kind = KILL;
	}

	while ((ld->read_head & N_TTY_MASK) != (ld->canon_head & N_TTY_MASK)) {
		size_t head = ld->read_head;
		// Step back over one character, continuation bytes included.
		do {
			head--;
			c = read_buf(ld, head);
		} while (is_continuation(c, tty) && (head & N_TTY_MASK) != (ld->canon_head & N_TTY_MASK));
		// Never erase half a character.
		if (is_continuation(c, tty))
			break;
		// Word erase first takes trailing characters that belong to no word, then the word itself.
		// "foo bar, " loses the space, the comma and "bar", and stops at the space that leaves
		// "foo ".
		if (kind == WERASE) {
			if (isalnum(c) || c == '_')
				seen_alnums++;
			else if (seen_alnums)
				break;
		}
		size_t cnt = ld->read_head - head;
		ld->read_head = head;
		if (L_F(tty, ECHO)) {
			if (L_F(tty, ECHOPRT)) {
				if (!ld->erasing) {
					echo_char_raw('\\', ld);
					ld->erasing = 1;
				}
				echo_char(c, tty);
				while (--cnt > 0) {
					head++;
					echo_char_raw(read_buf(ld, head), ld);
					echo_move_back_col(ld);
				}
			} else if (kind == ERASE && !L_F(tty, ECHOE)) {
				echo_char(CC(tty, VERASE), tty);
			} else if (c == '\t') {
				unsigned int num_chars = 0;
				bool after_tab = false;
				// read_head already excludes the erased tab, so the walk back covers just the text
				// in front of it.
				size_t tail = ld->read_head;
				// The columns the text since the line start or the previous tab took.
				while ((tail & N_TTY_MASK) != (ld->canon_head & N_TTY_MASK)) {
					tail--;
					u8 b = read_buf(ld, tail);
					if (b == '\t') {
						after_tab = true;
						break;
					} else if (iscntrl(b)) {
						if (L_F(tty, ECHOCTL))
							num_chars += 2;
					} else if (!is_continuation(b, tty)) {
						num_chars++;
					}
				}
				echo_erase_tab(num_chars, after_tab, ld);
			} else {
				// Under ECHOCTL a control character was shown as a caret and a letter, so
				// backspace, space, backspace is sent twice. Without ECHOCTL it is treated as
				// taking no column, and nothing is sent.
				if (iscntrl(c) && L_F(tty, ECHOCTL)) {
					echo_char_raw('\b', ld);
					echo_char_raw(' ', ld);
					echo_char_raw('\b', ld);
				}
				if (!iscntrl(c) || L_F(tty, ECHOCTL)) {
					echo_char_raw('\b', ld);
					echo_char_raw(' ', ld);
					echo_char_raw('\b', ld);
				}
			}
		}
		if (kind == ERASE)
			break;
	}
	if (ld->read_head == ld->canon_head && L_F(tty, ECHO))
		finish_erasing(ld);
}

/* Signals. */

static void __isig(int sig, struct tty_struct *tty)
{
	struct pid *pgrp = tty_get_pgrp(tty);

	if (pgrp) {
		kill_pgrp(pgrp, sig, 1);
		put_pid(pgrp);
	}
}

// The termios lock is held for reading; flushing input needs it for writing.
static void isig(int sig, struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (L_F(tty, NOFLSH)) {
		__isig(sig, tty);
		return;
	}
	// The lock is let go before it is taken for writing, so another holder can get in between: tty
	// state read before this call may be out of date afterwards. The flush then discards pending
	// echo, the driver's queued output and all unread input.
	up_read(&tty->termios_rwsem);
	down_write(&tty->termios_rwsem);
	__isig(sig, tty);
	mutex_lock(&ld->output_lock);
	ld->echo_head = ld->echo_tail = 0;
	ld->echo_mark = ld->echo_commit = 0;
	mutex_unlock(&ld->output_lock);
	tty_driver_flush_buffer(tty);
	reset_buffer_flags(ld);
	n_tty_packet_mode_flush(tty);
	up_write(&tty->termios_rwsem);
	down_read(&tty->termios_rwsem);
}

static void n_tty_receive_signal_char(struct tty_struct *tty, int sig, u8 c)
{
	// isig may empty the echo ring, so it has to run before the character is echoed; in the other
	// order that echo would be thrown away.
	isig(sig, tty);
	if (I_F(tty, IXON))
		start_tty(tty);
	if (L_F(tty, ECHO)) {
		echo_char(c, tty);
		commit_echoes(tty);
	} else {
		process_echoes(tty);
	}
}

/* Receiving. */

static void n_tty_receive_break(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (I_F(tty, IGNBRK))
		return;
	if (I_F(tty, BRKINT)) {
		isig(SIGINT, tty);
		return;
	}
	// A break reads as a single zero byte, or as 0xff 0 0 under PARMRK. IGNBRK and BRKINT, tested
	// above, take precedence over both forms.
	if (I_F(tty, PARMRK)) {
		put_tty_queue(0xff, ld);
		put_tty_queue(0, ld);
	}
	put_tty_queue(0, ld);
}

static void n_tty_receive_overrun(struct tty_struct *tty)
{
	struct n_tty_data *ld = ldata_of(tty);

	ld->num_overrun++;
	// At most one message a second; its count covers the overruns since the message before it.
	if (time_after(jiffies, ld->overrun_time + HZ)) {
		pr_warn("%s %s: %u input overrun(s)\n", tty_driver_name(tty), tty_name(tty), ld->num_overrun);
		ld->overrun_time = jiffies;
		ld->num_overrun = 0;
	}
}

static void n_tty_receive_parity_error(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (I_F(tty, INPCK)) {
		if (I_F(tty, IGNPAR))
			return;
		// A bad byte c is delivered as 0xff 0 c under PARMRK and as a zero byte otherwise. With
		// INPCK off it is queued unchanged, as if it had arrived intact.
		if (I_F(tty, PARMRK)) {
			put_tty_queue(0xff, ld);
			put_tty_queue(0, ld);
			put_tty_queue(c, ld);
		} else {
			put_tty_queue(0, ld);
		}
	} else {
		put_tty_queue(c, ld);
	}
}

static void n_tty_receive_char_flagged(struct tty_struct *tty, u8 c, u8 flag)
{
	switch (flag) {
	case TTY_BREAK:
		n_tty_receive_break(tty);
		break;
	case TTY_PARITY:
	case TTY_FRAME:
		n_tty_receive_parity_error(tty, c);
		break;
	case TTY_OVERRUN:
		n_tty_receive_overrun(tty);
		break;
	default:
		pr_err("%s %s: unknown flag %u\n", tty_driver_name(tty), tty_name(tty), flag);
		break;
	}
}

static void restart_output_on_any(struct tty_struct *tty)
{
	if (output_stopped_by_char(tty) && I_F(tty, IXON) && I_F(tty, IXANY)) {
		start_tty(tty);
		process_echoes(tty);
	}
}

static void n_tty_receive_char(struct tty_struct *tty, u8 c, bool raw_newline)
{
	struct n_tty_data *ld = ldata_of(tty);

	restart_output_on_any(tty);
	if (L_F(tty, ECHO)) {
		finish_erasing(ld);
		// First character of a new line: the start column must be recorded before this character's
		// echo moves the column on.
		if (ld->canon_head == ld->read_head)
			echo_set_canon_col(ld);
		// raw_newline is false for a byte taken literally after VLNEXT, so under ECHOCTL such a
		// newline shows as ^J instead of breaking the line.
		if (raw_newline && c == '\n')
			echo_char_raw(c, ld);
		else
			echo_char(c, tty);
		commit_echoes(tty);
	}
	// A genuine 0xff is doubled, so the reader can tell it from the 0xff 0 that opens a parity or
	// break mark.
	if (c == 0xff && I_F(tty, PARMRK))
		put_tty_queue(c, ld);
	put_tty_queue(c, ld);
}

// VSTART/VSTOP; false when c is neither. Bytes seen by look-ahead already acted.
static bool n_tty_receive_char_flow_ctrl(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	if (c != CC(tty, VSTART) && c != CC(tty, VSTOP))
		return false;
	// Still reported as handled, which keeps the character out of the input.
	if (lookahead_done)
		return true;
	if (c == CC(tty, VSTART)) {
		start_tty(tty);
		process_echoes(tty);
		return true;
	}
	stop_tty(tty);
	return true;
}

static void end_line(struct tty_struct *tty, u8 c)
{
	struct n_tty_data *ld = ldata_of(tty);

	// The mark and the byte are both in place before canon_head is released, so a reader that
	// loads the new head with acquire order finds the complete line.
	set_bit(ld->read_head & N_TTY_MASK, ld->read_flags);
	put_tty_queue(c, ld);
	smp_store_release(&ld->canon_head, ld->read_head);
	kill_fasync(&tty->fasync, SIGIO, POLL_IN);
	wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
}

static void n_tty_receive_char_special(struct tty_struct *tty, u8 c, bool lookahead_done)
{
	struct n_tty_data *ld = ldata_of(tty);

	// The order decides conflicts: a character assigned to two functions acts for flow control
	// first, then as a signal, and for line editing last.
	if (I_F(tty, IXON) && n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
		return;
	if (L_F(tty, ISIG)) {
		if (c == CC(tty, VINTR)) {
			n_tty_receive_signal_char(tty, SIGINT, c);
			return;
		}
		if (c == CC(tty, VQUIT)) {
			n_tty_receive_signal_char(tty, SIGQUIT, c);
			return;
		}
		if (c == CC(tty, VSUSP)) {
			n_tty_receive_signal_char(tty, SIGTSTP, c);
			return;
		}
	}
	restart_output_on_any(tty);

	// The mapping comes before the canonical tests, so that under ICRNL a carriage return ends the
	// line just as a newline does.
	if (c == '\r') {
		if (I_F(tty, IGNCR))
			return;
		if (I_F(tty, ICRNL))
			c = '\n';
	} else if (c == '\n' && I_F(tty, INLCR)) {
		c = '\r';
	}

	if (ld->icanon) {
		if (c == CC(tty, VERASE) || c == CC(tty, VKILL) || (c == CC(tty, VWERASE) && L_F(tty, IEXTEN))) {
			eraser(c, tty);
			commit_echoes(tty);
			return;
		}
		if (c == CC(tty, VLNEXT) && L_F(tty, IEXTEN)) {
			ld->lnext = 1;
			if (L_F(tty, ECHO)) {
				finish_erasing(ld);
				if (L_F(tty, ECHOCTL)) {
					// Shows a caret and puts the cursor back on it, so the character that follows
					// overwrites it.
					echo_char_raw('^', ld);
					echo_char_raw('\b', ld);
					commit_echoes(tty);
				}
			}
			return;
		}
		// Shows the unfinished line again on a fresh row. It walks from canon_head with an index
		// of its own, so the input is left unchanged.
		if (c == CC(tty, VREPRINT) && L_F(tty, ECHO) && L_F(tty, IEXTEN)) {
			size_t tail = ld->canon_head;
			finish_erasing(ld);
			echo_char(c, tty);
			echo_char_raw('\n', ld);
			while ((tail & N_TTY_MASK) != (ld->read_head & N_TTY_MASK)) {
				echo_char(read_buf(ld, tail), tty);
				tail++;
			}
			commit_echoes(tty);
			return;
		}
		if (c == '\n') {
			if (L_F(tty, ECHO) || L_F(tty, ECHONL)) {
				echo_char_raw('\n', ld);
				commit_echoes(tty);
			}
			end_line(tty, c);
			return;
		}
		if (c == CC(tty, VEOF)) {
			// The end-of-file marker: a line end that reads as nothing.
			end_line(tty, 0);
			return;
		}
		if (c == CC(tty, VEOL) || (c == CC(tty, VEOL2) && L_F(tty, IEXTEN))) {
			if (L_F(tty, ECHO)) {
				if (ld->canon_head == ld->read_head)
					echo_set_canon_col(ld);
				echo_char(c, tty);
				commit_echoes(tty);
			}
			// The extra 0xff goes in ahead of end_line, so that the line-end mark falls on the
			// last byte of the pair.
			if (c == 0xff && I_F(tty, PARMRK))
				put_tty_queue(c, ld);
			end_line(tty, c);
			return;
		}
	}
	n_tty_receive_char(tty, c, true);
}

static inline u8 strip_and_fold(const struct tty_struct *tty, u8 c)
{
	if (I_F(tty, ISTRIP))
		c &= 0x7f;
	if (I_F(tty, IUCLC) && L_F(tty, IEXTEN))
		c = (u8)tolower(c);
	return c;
}

static void n_tty_receive_buf_real_raw(struct tty_struct *tty, const u8 *cp, size_t count)
{
	struct n_tty_data *ld = ldata_of(tty);

	// At most two copies: up to the end of the ring, then from its start.
	for (int piece = 0; piece < 2 && count; piece++) {
		// With head at 4000 and 200 bytes arriving in an empty ring, the first piece takes 96 and
		// the second 104 from slot 0. The free room is worked out anew for each piece because
		// read_head has moved.
		size_t head = ld->read_head & N_TTY_MASK;
		size_t n = N_TTY_BUF_SIZE - head;
		size_t room = N_TTY_BUF_SIZE - read_cnt(ld);
		if (n > room)
			n = room;
		if (n > count)
			n = count;
		memcpy(read_buf_addr(ld, head), cp, n);
		ld->read_head += n;
		cp += n;
		count -= n;
	}
}

static void n_tty_receive_buf_raw(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ld = ldata_of(tty);

	while (count--) {
		// A null fp means that the whole run is normal; the other receive loops use the same rule.
		u8 flag = fp ? *fp++ : TTY_NORMAL;
		u8 c = *cp++;
		if (flag == TTY_NORMAL)
			put_tty_queue(c, ld);
		else
			n_tty_receive_char_flagged(tty, c, flag);
	}
}

static void n_tty_receive_buf_closing(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				      bool lookahead_done)
{
	while (count--) {
		u8 flag = fp ? *fp++ : TTY_NORMAL;
		u8 c = *cp++;
		// A closing line queues no input. Its bytes are still searched for flow-control
		// characters, so that output can be stopped and resumed.
		if (flag != TTY_NORMAL || !I_F(tty, IXON))
			continue;
		c = strip_and_fold(tty, c);
		if (n_tty_receive_char_flow_ctrl(tty, c, lookahead_done))
			continue;
		// A closing line takes no signals: those characters must not restart it.
		if (tty->stopped && !tty->stopped_by_tcooff && I_F(tty, IXANY) && c != CC(tty, VINTR) &&
		    c != CC(tty, VQUIT) && c != CC(tty, VSUSP)) {
			start_tty(tty);
			process_echoes(tty);
		}
	}
}

static void n_tty_receive_buf_standard(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count,
				       bool lookahead_done)
{
	struct n_tty_data *ld = ldata_of(tty);

	while (count--) {
		u8 c = *cp++;
		u8 flag = fp ? *fp++ : TTY_NORMAL;

		if (ld->lnext) {
			// The escape covers exactly one byte. That byte skips char_map and with it the signal,
			// editing and newline handling, but ISTRIP and IUCLC still apply to it.
			ld->lnext = 0;
			if (flag == TTY_NORMAL)
				n_tty_receive_char(tty, strip_and_fold(tty, c), false);
			else
				n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}
		if (flag != TTY_NORMAL) {
			n_tty_receive_char_flagged(tty, c, flag);
			continue;
		}
		c = strip_and_fold(tty, c);
		// EXTPROC input gets here when ISTRIP or IUCLC has to be applied first; without them
		// __receive_buf sends it down the raw path. Echo and editing are skipped in both cases.
		if (L_F(tty, EXTPROC)) {
			put_tty_queue(c, ld);
			continue;
		}
		if (test_bit(c, ld->char_map))
			n_tty_receive_char_special(tty, c, lookahead_done);
		else
			n_tty_receive_char(tty, c, false);
	}
}

static void __receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ld = ldata_of(tty);
	bool preops = I_F(tty, ISTRIP) || (I_F(tty, IUCLC) && L_F(tty, IEXTEN));
	// Splits the run at the point look-ahead had reached. With 10 bytes examined and 25 arriving,
	// the first 10 are handled with lookahead_done set and the other 15 without it.
	size_t la_count = ld->lookahead_count < count ? ld->lookahead_count : count;

	if (ld->real_raw) {
		n_tty_receive_buf_real_raw(tty, cp, count);
	} else if (ld->raw || (L_F(tty, EXTPROC) && !preops)) {
		n_tty_receive_buf_raw(tty, cp, fp, count);
	} else if (tty->closing && !L_F(tty, EXTPROC)) {
		if (la_count)
			n_tty_receive_buf_closing(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_closing(tty, cp + la_count, fp ? fp + la_count : nullptr, count - la_count,
						  false);
	} else {
		if (la_count)
			n_tty_receive_buf_standard(tty, cp, fp, la_count, true);
		if (count > la_count)
			n_tty_receive_buf_standard(tty, cp + la_count, fp ? fp + la_count : nullptr,
						   count - la_count, false);
		flush_echoes(tty);
		if (tty->ops->flush_chars)
			tty->ops->flush_chars(tty);
	}
	ld->lookahead_count -= la_count;

	// Canonical input is published by end_line. commit_head therefore lags behind in this mode,
	// until n_tty_set_termios brings it up to date on a switch.
	if (ld->icanon && !L_F(tty, EXTPROC))
		return;
	smp_store_release(&ld->commit_head, ld->read_head);
	if (read_cnt(ld)) {
		kill_fasync(&tty->fasync, SIGIO, POLL_IN);
		wake_up_interruptible_poll(&tty->read_wait, EPOLLIN | EPOLLRDNORM);
	}
}

static size_t n_tty_receive_buf_common(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count, bool flow)
{
	struct n_tty_data *ld = ldata_of(tty);
	size_t rcvd = 0;
	long room = 0;
	bool overflow = false;

	down_read(&tty->termios_rwsem);
	do {
		// Pairs with the reader's release stores: slots before this tail have been copied out and
		// may be overwritten.
		size_t tail = smp_load_acquire(&ld->read_tail);
		room = N_TTY_BUF_SIZE - (long)(ld->read_head - tail);
		// Under PARMRK one input byte may take three slots, so 300 free slots count as 302 / 3 =
		// 100 bytes. One is then kept in reserve, which leaves 99.
		if (I_F(tty, PARMRK))
			room = (room + 2) / 3;
		room--;
		if (room <= 0) {
			// A canonical line with no end yet must stay editable: overwrite its last byte.
			overflow = ld->icanon && ld->canon_head == tail;
			// With room at 0 the reserved slot takes the byte; at -1 the ring is full and the
			// newest byte gives way. Either way room becomes 1, so bytes are taken singly and a
			// newline can still get in and end the line.
			if (overflow && room < 0)
				ld->read_head--;
			room = overflow;
			WRITE_ONCE(ld->no_room, flow && !room);
		} else {
			overflow = false;
		}
		size_t n = count < (size_t)room ? count : (size_t)room;
		if (!n)
			break;
		// During overflow n is 1, and a byte flagged with a parity error is consumed without being
		// queued.
		if (!overflow || !fp || *fp != TTY_PARITY)
			__receive_buf(tty, cp, fp, n);
		cp += n;
		if (fp)
			fp += n;
		count -= n;
		rcvd += n;
	} while (!test_bit(TTY_LDISC_CHANGING, &tty->flags));

	tty->receive_room = (unsigned int)(room > 0 ? room : 0);

	if (tty->driver->type == TTY_DRIVER_TYPE_PTY) {
		if (overflow) {
			tty->throttle_request = 2;
			tty_unthrottle_checked(tty);
			tty->throttle_request = 0;
		}
	} else {
		n_tty_check_throttle(tty);
	}

	if (READ_ONCE(ld->no_room)) {
		// Pairs with the reader's barrier: a reader that emptied the ring
		// before it could see no_room must not leave the worker stopped.
		smp_mb();
		if (!chars_in_buffer(ld))
			n_tty_kick_worker(tty);
	}
	up_read(&tty->termios_rwsem);
	return rcvd;
}

static void n_tty_receive_buf(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	// The number of bytes taken is not passed back, and with flow off no_room is not set.
	n_tty_receive_buf_common(tty, cp, fp, count, false);
}

static size_t n_tty_receive_buf2(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	// The result tells the caller how much was taken, and the rest can be offered again. When the
	// ring is full, no_room is set and n_tty_kick_worker restarts the worker once space has been
	// made.
	return n_tty_receive_buf_common(tty, cp, fp, count, true);
}

static void n_tty_lookahead_flow_ctrl(struct tty_struct *tty, const u8 *cp, const u8 *fp, size_t count)
{
	struct n_tty_data *ld = ldata_of(tty);

	// Counted even with IXON off, because __receive_buf subtracts these bytes when they arrive.
	ld->lookahead_count += count;
	if (!I_F(tty, IXON))
		return;
	while (count--) {
		u8 flag = fp ? *fp++ : TTY_NORMAL;
		u8 c = *cp++;
		if (flag == TTY_NORMAL)
			n_tty_receive_char_flow_ctrl(tty, c, false);
	}
}

/* Modes. */

static void n_tty_set_termios(struct tty_struct *tty, const struct ktermios *old)
{
	struct n_tty_data *ld = ldata_of(tty);

	// ICANON and EXTPROC decide which head a reader goes by, so changing either rebuilds the line
	// marks and the heads. Other mode changes leave pending input alone, and a null old, as passed
	// on open, forces the rebuild.
	if (!old || ((old->c_lflag ^ tty->termios.c_lflag) & (ICANON | EXTPROC))) {
		bitmap_zero(ld->read_flags, N_TTY_BUF_SIZE);
		// Pending input stays readable across the switch: as one line, or as raw bytes.
		if (!L_F(tty, ICANON) || !read_cnt(ld)) {
			ld->canon_head = ld->read_tail;
		} else {
			set_bit((ld->read_head - 1) & N_TTY_MASK, ld->read_flags);
			ld->canon_head = ld->read_head;
		}
		ld->commit_head = ld->read_head;
		ld->erasing = 0;
		ld->lnext = 0;
	}
	ld->icanon = L_F(tty, ICANON);

	// Each of these modes needs bytes to be examined one by one. With none of them set, no byte
	// value is special and char_map is not needed.
	if (I_F(tty, ISTRIP) || I_F(tty, IUCLC) || I_F(tty, IGNCR) || I_F(tty, ICRNL) || I_F(tty, INLCR) ||
	    L_F(tty, ICANON) || I_F(tty, IXON) || L_F(tty, ISIG) || L_F(tty, ECHO) || I_F(tty, PARMRK)) {
		unsigned long *map = ld->char_map;
		bitmap_zero(map, 256);
		if (I_F(tty, IGNCR) || I_F(tty, ICRNL))
			__set_bit('\r', map);
		if (I_F(tty, INLCR))
			__set_bit('\n', map);
		if (L_F(tty, ICANON)) {
			__set_bit(CC(tty, VERASE), map);
			__set_bit(CC(tty, VKILL), map);
			__set_bit(CC(tty, VEOF), map);
			__set_bit('\n', map);
			__set_bit(CC(tty, VEOL), map);
			if (L_F(tty, IEXTEN)) {
				__set_bit(CC(tty, VWERASE), map);
				__set_bit(CC(tty, VLNEXT), map);
				__set_bit(CC(tty, VEOL2), map);
				if (L_F(tty, ECHO))
					__set_bit(CC(tty, VREPRINT), map);
			}
		}
		if (I_F(tty, IXON)) {
			__set_bit(CC(tty, VSTART), map);
			__set_bit(CC(tty, VSTOP), map);
		}
		if (L_F(tty, ISIG)) {
			__set_bit(CC(tty, VINTR), map);
			__set_bit(CC(tty, VQUIT), map);
			__set_bit(CC(tty, VSUSP), map);
		}
		// A disabled character is 0 and must never match.
		__clear_bit(0, map);
		ld->raw = 0;
		ld->real_raw = 0;
	} else {
		ld->raw = 1;
		// The bulk copy ignores flags, so it is chosen just when the modes ask for no break or
		// parity marks and the driver declares TTY_DRIVER_REAL_RAW.
		ld->real_raw = (I_F(tty, IGNBRK) || (!I_F(tty, BRKINT) && !I_F(tty, PARMRK))) &&
			       (I_F(tty, IGNPAR) || !I_F(tty, INPCK)) &&
			       (tty->driver->flags & TTY_DRIVER_REAL_RAW);
	}

	// Turning IXON off must not leave output stopped by a VSTOP it no longer obeys.
	if (!I_F(tty, IXON) && old && (old->c_iflag & IXON) && !tty->stopped_by_tcooff) {
		start_tty(tty);
		process_echoes(tty);
	}
	// New modes can make pending input readable or lower VMIN, so sleepers have to test their
	// conditions again.
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

/* Open and close. */

static void n_tty_close(struct tty_struct *tty)
{
	if (tty->link)
		n_tty_packet_mode_flush(tty);
	// Taken for writing, so that nobody who uses the state under this lock is still at work when
	// it is freed.
	down_write(&tty->termios_rwsem);
	vfree(tty->ldisc_data);
	tty->ldisc_data = nullptr;
	up_write(&tty->termios_rwsem);
}

static int n_tty_open(struct tty_struct *tty)
{
	struct n_tty_data *ld = (struct n_tty_data *)vzalloc(sizeof(*ld));

	if (!ld)
		return -ENOMEM;
	ld->overrun_time = jiffies;
	mutex_init(&ld->atomic_read_lock);
	mutex_init(&ld->output_lock);
	// Must be attached before n_tty_set_termios, which reaches the state through ldisc_data.
	tty->ldisc_data = ld;
	tty->closing = false;
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	n_tty_set_termios(tty, nullptr);
	tty_unthrottle(tty);
	return 0;
}

/* Reading. */

static bool input_available_p(struct tty_struct *tty, bool poll)
{
	struct n_tty_data *ld = ldata_of(tty);
	// With VTIME 0 and VMIN 5, a poll reports input from five bytes on. The read loop passes false
	// and is content with one byte, since it gathers up to VMIN by itself.
	size_t amt = poll && !CC(tty, VTIME) && CC(tty, VMIN) ? CC(tty, VMIN) : 1;

	if (ld->icanon && !L_F(tty, EXTPROC))
		return ld->canon_head != ld->read_tail;
	return ld->commit_head - ld->read_tail >= amt;
}

// Non-canonical copy up to the ring's end; true when more input remains.
static bool copy_from_read_buf(struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ld = ldata_of(tty);
	size_t head = smp_load_acquire(&ld->commit_head);
	size_t tail = ld->read_tail & N_TTY_MASK;
	size_t n = head - ld->read_tail;

	// One call copies one contiguous piece. Whatever lies beyond the wrap is left for the next
	// call, which the true result asks for.
	if (n > N_TTY_BUF_SIZE - tail)
		n = N_TTY_BUF_SIZE - tail;
	if (n > *nr)
		n = *nr;
	if (!n)
		return false;
	u8 *from = read_buf_addr(ld, tail);
	memcpy(*kbp, from, n);
	// Tested before zero_buffer, which may wipe the byte.
	bool is_eof = n == 1 && *from == CC(tty, VEOF);
	zero_buffer(tty, from, n);
	smp_store_release(&ld->read_tail, ld->read_tail + n);
	// With the line edited in user space a lone end-of-file byte reads as nothing.
	if (L_F(tty, EXTPROC) && ld->icanon && is_eof && head == ld->read_tail)
		return false;
	*kbp += n;
	*nr -= n;
	return head != ld->read_tail;
}

// Canonical copy up to and including the next line end; true when the
// line continues beyond the room given.
static bool canon_copy_from_read_buf(struct tty_struct *tty, u8 **kbp, size_t *nr)
{
	struct n_tty_data *ld = ldata_of(tty);

	if (!*nr)
		return false;
	size_t canon_head = smp_load_acquire(&ld->canon_head);
	size_t avail = canon_head - ld->read_tail;
	if (avail > *nr)
		avail = *nr;
	size_t tail = ld->read_tail & N_TTY_MASK;
	// With tail 4090 and avail 10, first is 6: slots 4090 to 4095 are searched, then slots 0 to 3.
	// A mark found in slot 2 gives len 6 + 2 = 8, the number of bytes ahead of the line end.
	size_t first = N_TTY_BUF_SIZE - tail < avail ? N_TTY_BUF_SIZE - tail : avail;

	// The line-end mark, searched in at most two pieces around the wrap.
	size_t len = avail;
	bool found = false;
	size_t pos = find_next_bit(ld->read_flags, tail + first, tail);
	if (pos < tail + first) {
		found = true;
		len = pos - tail;
	} else if (avail > first) {
		pos = find_next_bit(ld->read_flags, avail - first, 0);
		if (pos < avail - first) {
			found = true;
			len = first + pos;
		}
	}
	size_t eol = (ld->read_tail + len) & N_TTY_MASK;
	// found adds the line-end byte itself. A newline is copied along with its line, but the zero
	// of an end-of-file marker is consumed without being copied, so VEOF on an empty line makes a
	// read return 0.
	size_t consumed = len + found;
	size_t copy = consumed;
	if (found && ld->read_buf[eol] == 0)
		copy = len;
	tty_copy(tty, *kbp, tail, copy);
	*kbp += copy;
	*nr -= copy;
	// Cleared before read_tail is released, because from then on the producer may reuse the slot
	// and set a mark of its own.
	if (found)
		clear_bit(eol, ld->read_flags);
	smp_store_release(&ld->read_tail, ld->read_tail + consumed);
	return !found && ld->read_tail != canon_head;
}

// A continuation with no room left consumes an end-of-file marker that closes the line.
static void canon_skip_eof(struct n_tty_data *ld)
{
	// Suppose "abcd" closed by VEOF exactly fills a 4-byte read. If the marker stayed behind, the
	// next read would return 0 and look like a second end of file.
	size_t tail = ld->read_tail;
	size_t canon_head = smp_load_acquire(&ld->canon_head);

	if (tail == canon_head)
		return;
	if (!test_bit(tail & N_TTY_MASK, ld->read_flags) || read_buf(ld, tail))
		return;
	clear_bit(tail & N_TTY_MASK, ld->read_flags);
	smp_store_release(&ld->read_tail, tail + 1);
}

static inline bool tty_is_nonblock(const struct tty_struct *tty, const struct file *file)
{
	// While the discipline is being changed, readers and writers must not go to sleep in it, so
	// they behave as if O_NONBLOCK were set.
	return (file->f_flags & O_NONBLOCK) || test_bit(TTY_LDISC_CHANGING, &tty->flags);
}

static void finish_read(struct tty_struct *tty, bool consumed)
{
	if (consumed) {
		// Pairs with the receiver's barrier after setting no_room.
		smp_mb();
		n_tty_kick_worker(tty);
	}
}

static ssize_t n_tty_read(struct tty_struct *tty, struct file *file, u8 *kbuf, size_t nr, void **cookie,
			  unsigned long offset)
{
	struct n_tty_data *ld = ldata_of(tty);
	u8 *kb = kbuf;
	struct wait_queue_entry wait;
	ssize_t retval = 0;
	long timeout, time = 0;
	size_t minimum = 0;
	(void)offset;

	// A continuation: both locks are still held from the call before.
	if (*cookie) {
		// A true result keeps the cookie and both locks for another round. The caller has to go on
		// calling until the cookie is null, or the locks stay held.
		if (ld->icanon && !L_F(tty, EXTPROC)) {
			if (!nr)
				canon_skip_eof(ld);
			else if (canon_copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		} else {
			if (copy_from_read_buf(tty, &kb, &nr))
				return kb - kbuf;
		}
		finish_read(tty, true);
		n_tty_check_unthrottle(tty);
		up_read(&tty->termios_rwsem);
		mutex_unlock(&ld->atomic_read_lock);
		*cookie = nullptr;
		return kb - kbuf;
	}

	// A background reader of its controlling terminal gets SIGTTIN.
	retval = tty_check_change_sig(tty, SIGTTIN);
	if (retval < 0)
		return retval;

	if (file->f_flags & O_NONBLOCK) {
		if (!mutex_trylock(&ld->atomic_read_lock))
			return -EAGAIN;
	} else if (mutex_lock_interruptible(&ld->atomic_read_lock)) {
		return -ERESTARTSYS;
	}
	down_read(&tty->termios_rwsem);

	timeout = MAX_SCHEDULE_TIMEOUT;
	// VTIME counts tenths of a second. VMIN 5 with VTIME 2 waits without limit for the first byte,
	// then up to 0.2 s after each arrival until five are there. VMIN 0 with VTIME 2 waits 0.2 s in
	// all for something to arrive, and with both at 0 the read does not sleep. In canonical mode
	// minimum stays 0, so one line ends the loop.
	if (!ld->icanon) {
		minimum = CC(tty, VMIN);
		if (minimum) {
			time = (HZ / 10) * CC(tty, VTIME);
		} else {
			timeout = (HZ / 10) * CC(tty, VTIME);
			minimum = 1;
		}
	}

	bool packet = tty->packet_mode;
	size_t old_tail = ld->read_tail;
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	// Queued before input is tested, so that a wakeup arriving between the test and wait_woken is
	// not lost.
	add_wait_queue(&tty->read_wait, &wait);
	retval = 0;
	while (nr) {
		if (packet && tty->link->packet_status) {
			// Status goes out alone, as the first byte of a read.
			if (kb != kbuf)
				break;
			unsigned long flags;
			// Fetched and cleared in one step under the lock, so a bit set at the same moment is
			// either reported now or kept for the next read.
			spin_lock_irqsave(&tty->link->ctrl_lock, flags);
			u8 cs = tty->link->packet_status;
			tty->link->packet_status = 0;
			spin_unlock_irqrestore(&tty->link->ctrl_lock, flags);
			*kb++ = cs;
			nr--;
			break;
		}
		if (!input_available_p(tty, false)) {
			// Input may still sit in the flip buffers. The worker needs this lock itself, in isig
			// even for writing, so waiting for it with the lock held would deadlock.
			up_read(&tty->termios_rwsem);
			tty_flip_flush_work(tty->port);
			down_read(&tty->termios_rwsem);
			if (!input_available_p(tty, false)) {
				// Tested after the second look at the ring, so input sent before the other side
				// closed is delivered ahead of -EIO.
				if (test_bit(TTY_OTHER_CLOSED, &tty->flags)) {
					retval = -EIO;
					break;
				}
				if (tty_hung_up_p(file) || test_bit(TTY_HUPPING, &tty->flags))
					break;
				// An expired VTIME leaves with retval 0, as a hangup does; bytes gathered so far
				// are still returned.
				if (!timeout)
					break;
				if (tty_is_nonblock(tty, file)) {
					retval = -EAGAIN;
					break;
				}
				if (signal_pending(current)) {
					retval = -ERESTARTSYS;
					break;
				}
				up_read(&tty->termios_rwsem);
				timeout = wait_woken(&wait, TASK_INTERRUPTIBLE, timeout);
				down_read(&tty->termios_rwsem);
				continue;
			}
		}

		if (ld->icanon && !L_F(tty, EXTPROC)) {
			if (canon_copy_from_read_buf(tty, &kb, &nr))
				goto more_to_be_read;
		} else {
			if (packet && kb == kbuf) {
				*kb++ = TIOCPKT_DATA;
				nr--;
			}
			if (copy_from_read_buf(tty, &kb, &nr) && (size_t)(kb - kbuf) >= minimum)
				goto more_to_be_read;
		}
		n_tty_check_unthrottle(tty);
		if ((size_t)(kb - kbuf) >= minimum)
			break;
		if (time)
			timeout = time;
	}
	// Comparing tails tells whether this read freed any slots; without that there is no reason to
	// restart the worker.
	finish_read(tty, old_tail != ld->read_tail);
	up_read(&tty->termios_rwsem);
	remove_wait_queue(&tty->read_wait, &wait);
	mutex_unlock(&ld->atomic_read_lock);
	// Bytes already copied take precedence, so an error met after them is not reported by this
	// call.
	return kb != kbuf ? kb - kbuf : retval;

more_to_be_read:
	// Return with the locks held: the next call continues this read.
	remove_wait_queue(&tty->read_wait, &wait);
	*cookie = ld;
	return kb - kbuf;
}

/* Writing. */

static ssize_t n_tty_write(struct tty_struct *tty, struct file *file, const u8 *buf, size_t nr)
{
	const u8 *b = buf;
	struct wait_queue_entry wait;
	ssize_t retval = 0;

	// Writes through /dev/console are not a job's terminal output.
	if (L_F(tty, TOSTOP) && file->f_op != &console_fops) {
		retval = tty_check_change(tty);
		if (retval)
			return retval;
	}

	down_read(&tty->termios_rwsem);
	process_echoes(tty);
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	add_wait_queue(&tty->write_wait, &wait);
	for (;;) {
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (tty_hung_up_p(file) || (tty->link && !tty->link->count)) {
			retval = -EIO;
			break;
		}
		if (O_F(tty, OPOST)) {
			while (nr > 0) {
				ssize_t num = process_output_block(tty, b, nr);
				if (num < 0) {
					if (num == -EAGAIN)
						break;
					retval = num;
					goto out;
				}
				b += num;
				nr -= (size_t)num;
				if (!nr)
					break;
				if (process_output(*b, tty) < 0)
					break;
				b++;
				nr--;
			}
			if (tty->ops->flush_chars)
				tty->ops->flush_chars(tty);
		} else {
			struct n_tty_data *ld = ldata_of(tty);
			while (nr > 0) {
				// Taken for each driver call rather than for the whole write, which lets echo go
				// out in between.
				mutex_lock(&ld->output_lock);
				ssize_t c = tty->ops->write(tty, b, nr);
				mutex_unlock(&ld->output_lock);
				if (c < 0) {
					retval = c;
					goto out;
				}
				if (!c)
					break;
				b += c;
				nr -= (size_t)c;
			}
		}
		if (!nr)
			break;
		if (tty_is_nonblock(tty, file)) {
			retval = -EAGAIN;
			break;
		}
		// Released during sleep; otherwise a flush, which needs the lock for writing, would wait
		// for as long as the driver is stalled.
		up_read(&tty->termios_rwsem);
		wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
		down_read(&tty->termios_rwsem);
	}
out:
	remove_wait_queue(&tty->write_wait, &wait);
	// Leaves a request for SIGIO behind when the write ends short; n_tty_write_wakeup clears the
	// bit and sends the signal.
	if (nr && tty->fasync)
		set_bit(TTY_DO_WRITE_WAKEUP, &tty->flags);
	up_read(&tty->termios_rwsem);
	return b != buf ? b - buf : retval;
}

static unsigned int n_tty_poll(struct tty_struct *tty, struct file *file, struct poll_table_struct *wait)
{
	unsigned int mask = 0;

	// Both queues are registered before the state is tested, so a change right after the tests
	// still wakes the poller.
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	if (input_available_p(tty, true)) {
		mask |= EPOLLIN | EPOLLRDNORM;
	} else {
		tty_flip_flush_work(tty->port);
		if (input_available_p(tty, true))
			mask |= EPOLLIN | EPOLLRDNORM;
	}
	if (tty->packet_mode && tty->link->packet_status)
		mask |= EPOLLPRI | EPOLLIN | EPOLLRDNORM;
	if (test_bit(TTY_OTHER_CLOSED, &tty->flags) || tty_hung_up_p(file))
		mask |= EPOLLHUP;
	// A held atomic_write_lock means that another writer is active, so the line is not reported
	// writable. The limit of 256 pending bytes avoids waking a poller for every few bytes the
	// driver sends.
	if (tty->ops->write && !mutex_is_locked(&tty->atomic_write_lock) &&
	    tty_chars_in_buffer(tty) < WAKEUP_CHARS && tty_write_room(tty) > 0)
		mask |= EPOLLOUT | EPOLLWRNORM;
	return mask;
}

// Readable bytes of complete lines, end-of-file markers not counted.
static size_t inq_canon(struct n_tty_data *ld)
{
	size_t head = ld->canon_head, tail = ld->read_tail;
	size_t nr = head - tail;

	// With "ab", a newline and an end-of-file marker unread, nr starts at 4 and ends at 3, the
	// number of bytes that reads will deliver.
	while ((head & N_TTY_MASK) != (tail & N_TTY_MASK)) {
		if (test_bit(tail & N_TTY_MASK, ld->read_flags) && read_buf(ld, tail) == 0)
			nr--;
		tail++;
	}
	return nr;
}

static int n_tty_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	struct n_tty_data *ld = ldata_of(tty);
	int num;

	switch (cmd) {
	case TIOCOUTQ:
		num = (int)tty_chars_in_buffer(tty);
		return copy_to_user((void __user *)arg, &num, sizeof(num)) ? -EFAULT : 0;
	case TIOCINQ:
		// Taken for writing, so that the heads, the tail and the line marks stand still during the
		// count.
		down_write(&tty->termios_rwsem);
		if (L_F(tty, ICANON) && !L_F(tty, EXTPROC))
			num = (int)inq_canon(ld);
		else
			num = (int)read_cnt(ld);
		up_write(&tty->termios_rwsem);
		return copy_to_user((void __user *)arg, &num, sizeof(num)) ? -EFAULT : 0;
	default:
		return n_tty_ioctl_helper(tty, cmd, arg);
	}
}

static struct tty_ldisc_ops n_tty_ops = {
	.name = "n_tty",
	.num = N_TTY,
	.open = n_tty_open,
	.close = n_tty_close,
	.flush_buffer = n_tty_flush_buffer,
	.read = n_tty_read,
	.write = n_tty_write,
	.ioctl = n_tty_ioctl,
	.compat_ioctl = nullptr,
	.set_termios = n_tty_set_termios,
	.poll = n_tty_poll,
	.hangup = nullptr,
	.receive_buf = n_tty_receive_buf,
	.write_wakeup = n_tty_write_wakeup,
	.dcd_change = nullptr,
	.receive_buf2 = n_tty_receive_buf2,
	.lookahead_buf = n_tty_lookahead_flow_ctrl,
	.owner = nullptr,
};

// Gives another discipline a copy in which it can replace single methods. Those it keeps still
// treat ldisc_data as struct n_tty_data, so the state has to have that layout.
void n_tty_inherit_ops(struct tty_ldisc_ops *ops)
{
	*ops = n_tty_ops;
	ops->owner = nullptr;
}

// Called by the console start-up, before any console line can be opened.
int n_tty_init(void) { return tty_register_ldisc(&n_tty_ops); }
