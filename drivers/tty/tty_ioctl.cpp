// Terminal modes and the commands that read or change them: applying
// modes under the lock record, the older user records, flushing, flow
// characters, breaks and resizing; and the driver's output queue.
#include <zelvo/tty.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/uaccess.h>
#include <zelvo/string.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/delay.h>
#include <zelvo/pid.h>
#include <zelvo/signal.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <arch/uaccess.h>

// A driver with no chars_in_buffer counts as having an empty queue, so the drain loops below that
// wait for zero finish at once instead of sleeping.
unsigned int tty_chars_in_buffer(struct tty_struct *tty)
{
	return tty->ops->chars_in_buffer ? tty->ops->chars_in_buffer(tty) : 0;
}

// A driver that cannot report its room is credited with 2048 bytes, so callers still see space to
// write.
unsigned int tty_write_room(struct tty_struct *tty) { return tty->ops->write_room ? tty->ops->write_room(tty) : 2048; }

void tty_driver_flush_buffer(struct tty_struct *tty)
{
	if (tty->ops->flush_buffer)
		tty->ops->flush_buffer(tty);
}

// Releases a throttled terminal unconditionally, unlike tty_unthrottle_checked. The driver is
// called only if the bit was set, so a repeated call does not reach it twice.
void tty_unthrottle(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	if (test_and_clear_bit(TTY_THROTTLED, &tty->flags) && tty->ops->unthrottle)
		tty->ops->unthrottle(tty);
	// Clearing the request makes a checked call that expected 1 or 2 see a mismatch and return 1
	// if it still had work to do.
	tty->throttle_request = 0;
	up_write(&tty->termios_rwsem);
}

// timeout in ticks, 0 for no limit; an interrupted or expired wait returns at once.
void tty_wait_until_sent(struct tty_struct *tty, long timeout)
{
	if (!timeout)
		timeout = MAX_SCHEDULE_TIMEOUT;
	// First waits for the driver's queue to empty. The result is the number of ticks left, zero on
	// expiry or negative on a signal, and what remains becomes the limit for the driver's own
	// wait.
	timeout = wait_event_interruptible_timeout(tty->write_wait, !tty_chars_in_buffer(tty), timeout);
	if (timeout <= 0)
		return;
	// An unlimited wait leaves the maximum value here. It is turned back into 0, which also avoids
	// narrowing that huge long to int.
	if (timeout == MAX_SCHEDULE_TIMEOUT)
		timeout = 0;
	if (tty->ops->wait_until_sent)
		tty->ops->wait_until_sent(tty, (int)timeout);
}

// For a driver that cannot reprogram its line: the hardware settings from old are put back. For
// example, asking for CS7 with CLOCAL over an old CS8 without it yields CS8 with CLOCAL.
void tty_termios_copy_hw(struct ktermios *new_termios, const struct ktermios *old)
{
	// Only the soft bits change: the hardware keeps its character frame and speeds.
	new_termios->c_cflag &= HUPCL | CREAD | CLOCAL;
	new_termios->c_cflag |= old->c_cflag & ~(HUPCL | CREAD | CLOCAL);
	new_termios->c_ispeed = old->c_ispeed;
	new_termios->c_ospeed = old->c_ospeed;
}

// Tells whether moving between two settings would touch the hardware. Differences in HUPCL, CREAD
// or CLOCAL alone do not count, so toggling just CLOCAL gives false.
bool tty_termios_hw_change(const struct ktermios *a, const struct ktermios *b)
{
	if (a->c_ispeed != b->c_ispeed || a->c_ospeed != b->c_ospeed)
		return true;
	return ((a->c_cflag ^ b->c_cflag) & ~(HUPCL | CREAD | CLOCAL)) != 0;
}

unsigned char tty_get_char_size(unsigned int cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	default:
		return 8;
	}
}

// Counts the bits one character takes on the line: start bit, data bits, one stop bit and any
// extras. CS8 alone gives 2 + 8 = 10; CS7 with PARENB and CSTOPB gives 2 + 7 + 1 + 1 = 11.
unsigned char tty_get_frame_size(unsigned int cflag)
{
	unsigned char bits = 2 + tty_get_char_size(cflag);
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & ADDRB)
		bits++;
	return bits;
}

// Throttles only if the request is still 1 once the mutex is held. A return of 1 means the request
// changed and nothing was done; 0 means the terminal is throttled, whether by this call or before
// it.
int tty_throttle_checked(struct tty_struct *tty)
{
	int ret = 0;

	mutex_lock(&tty->throttle_mutex);
	if (!tty_throttled(tty)) {
		if (tty->throttle_request != 1) {
			ret = 1;
		} else {
			set_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->throttle)
				tty->ops->throttle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

// Mirror of tty_throttle_checked, sharing its mutex so the two cannot interleave: it acts only
// while the request is 2, and returns 1 if the terminal is left throttled because the request had
// changed.
int tty_unthrottle_checked(struct tty_struct *tty)
{
	int ret = 0;

	mutex_lock(&tty->throttle_mutex);
	if (tty_throttled(tty)) {
		if (tty->throttle_request != 2) {
			ret = 1;
		} else {
			clear_bit(TTY_THROTTLED, &tty->flags);
			if (tty->ops->unthrottle)
				tty->ops->unthrottle(tty);
		}
	}
	mutex_unlock(&tty->throttle_mutex);
	return ret;
}

static bool tty_is_pty_master(const struct tty_struct *tty)
{
	return tty->driver->type == TTY_DRIVER_TYPE_PTY && tty->driver->subtype == PTY_TYPE_MASTER;
}

// Installs new modes in a fixed order: store, restore locked settings, let the driver adjust, then
// inform the line discipline. It takes termios_rwsem for writing itself, so callers must not hold
// it.
int tty_set_termios(struct tty_struct *tty, struct ktermios *new_termios)
{
	struct ktermios old;
	struct tty_ldisc *ld;

	WARN_ON(tty_is_pty_master(tty));

	down_write(&tty->termios_rwsem);
	// The previous modes are needed three times: to restore locked bits, and to let both the
	// driver and the discipline see what changed.
	old = tty->termios;
	tty->termios = *new_termios;

	const struct ktermios *lock = &tty->locked_termios;
	struct ktermios *t = &tty->termios;
	// A bit set in the lock record keeps its old value, whether that was on or off. If ICRNL is
	// locked and was on, a request with c_iflag 0 still leaves ICRNL on.
	t->c_iflag = (t->c_iflag & ~lock->c_iflag) | (old.c_iflag & lock->c_iflag);
	t->c_oflag = (t->c_oflag & ~lock->c_oflag) | (old.c_oflag & lock->c_oflag);
	t->c_cflag = (t->c_cflag & ~lock->c_cflag) | (old.c_cflag & lock->c_cflag);
	t->c_lflag = (t->c_lflag & ~lock->c_lflag) | (old.c_lflag & lock->c_lflag);
	if (lock->c_line)
		t->c_line = old.c_line;
	// Control characters lock as whole bytes: any nonzero lock entry keeps the old character.
	for (int i = 0; i < NCCS; i++)
		if (lock->c_cc[i])
			t->c_cc[i] = old.c_cc[i];
	// Addressing mode is the driver's to set, never a user's.
	t->c_cflag = (t->c_cflag & ~ADDRB) | (old.c_cflag & ADDRB);

	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	else
		tty_termios_copy_hw(&tty->termios, &old);

	// The discipline is told after the driver so that it sees the modes as finally settled. There
	// may be no discipline to reference, in which case this step is skipped.
	ld = tty_ldisc_ref(tty);
	if (ld) {
		if (ld->ops->set_termios)
			ld->ops->set_termios(tty, &old);
		tty_ldisc_deref(ld);
	}
	up_write(&tty->termios_rwsem);
	return 0;
}

// These bits combine: TCSETAF becomes 4 + 2 + 1 = 7, TCSETSW becomes 8 + 2 = 10, and plain TCSETA
// is just 4.
#define TERMIOS_FLUSH 1
#define TERMIOS_WAIT 2
#define TERMIOS_TERMIO 4
#define TERMIOS_FULL 8

// Copies a termio's low halves, line and first control characters over *t.
static int user_termio_to_kernel_termios(struct ktermios *t, const struct termio __user *arg)
{
	struct termio v;

	if (copy_from_user(&v, arg, sizeof(v)))
		return -EFAULT;
	// The short record carries only 16 bits per flag word, so the upper half must survive. A
	// current 0x00015402 with 0x0100 from the user becomes 0x00010100.
	t->c_iflag = (t->c_iflag & 0xffff0000u) | v.c_iflag;
	t->c_oflag = (t->c_oflag & 0xffff0000u) | v.c_oflag;
	t->c_cflag = (t->c_cflag & 0xffff0000u) | v.c_cflag;
	t->c_lflag = (t->c_lflag & 0xffff0000u) | v.c_lflag;
	t->c_line = v.c_line;
	memcpy(t->c_cc, v.c_cc, NCC);
	return 0;
}

static int kernel_termios_to_user_termio(struct termio __user *arg, const struct ktermios *t)
{
	// Zeroed first so that no leftover stack bytes can reach user space.
	struct termio v = {};

	v.c_iflag = (u16)t->c_iflag;
	v.c_oflag = (u16)t->c_oflag;
	v.c_cflag = (u16)t->c_cflag;
	v.c_lflag = (u16)t->c_lflag;
	v.c_line = t->c_line;
	memcpy(v.c_cc, t->c_cc, NCC);
	return copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

// Reads the user's record, optionally drains output and drops input, then applies the modes
// through tty_set_termios. Callers run tty_check_change first.
static int tty_apply_user_termios(struct tty_struct *tty, unsigned long arg, int opts)
{
	struct ktermios tmp;
	struct tty_ldisc *ld;

	down_read(&tty->termios_rwsem);
	// Starting from the current modes supplies what a termio lacks: the upper flag halves, the
	// later control characters and the speeds.
	tmp = tty->termios;
	up_read(&tty->termios_rwsem);

	if (opts & TERMIOS_TERMIO) {
		if (user_termio_to_kernel_termios(&tmp, (const struct termio __user *)arg))
			return -EFAULT;
	} else if (copy_from_user(&tmp, (const void __user *)arg, sizeof(tmp))) {
		return -EFAULT;
	}
	// The speeds always follow the encoded rates.
	tmp.c_ispeed = tty_termios_input_baud_rate(&tmp);
	tmp.c_ospeed = tty_termios_baud_rate(&tmp);

	if (!(opts & (TERMIOS_FLUSH | TERMIOS_WAIT))) {
		tty_set_termios(tty, &tmp);
		return 0;
	}
	// Drain first, then hold off writers so nothing slips in before the change.
	for (;;) {
		// Sleeps without the writer lock, so writers are not blocked while output drains.
		if (wait_event_interruptible(tty->write_wait, !tty_chars_in_buffer(tty)) < 0)
			return -ERESTARTSYS;
		if (tty_writer_lock(tty, false) < 0)
			continue;
		// A writer may have queued more between the wait and the lock, so emptiness is checked
		// again under the lock; otherwise the lock is dropped and the drain starts over.
		if (!tty_chars_in_buffer(tty))
			break;
		tty_writer_unlock(tty);
	}
	if (opts & TERMIOS_FLUSH) {
		ld = tty_ldisc_ref(tty);
		if (ld) {
			if (ld->ops->flush_buffer)
				ld->ops->flush_buffer(tty);
			tty_ldisc_deref(ld);
		}
	}
	// An empty queue does not mean the hardware has finished sending, so the driver is asked to
	// wait too. A signal here leaves the modes unchanged, though input flushed above is already
	// gone.
	if ((opts & TERMIOS_WAIT) && tty->ops->wait_until_sent) {
		tty->ops->wait_until_sent(tty, 0);
		if (signal_pending(current)) {
			tty_writer_unlock(tty);
			return -ERESTARTSYS;
		}
	}
	tty_set_termios(tty, &tmp);
	tty_writer_unlock(tty);
	return 0;
}

// Condenses the modes into the old flag word. The caller holds termios_rwsem. Without ICANON, ISIG
// decides between SG_CBREAK and SG_RAW.
static int get_sgflags(const struct tty_struct *tty)
{
	const struct ktermios *t = &tty->termios;
	int flags = 0;

	if (!(t->c_lflag & ICANON))
		flags |= (t->c_lflag & ISIG) ? SG_CBREAK : SG_RAW;
	if (t->c_lflag & ECHO)
		flags |= SG_ECHO;
	if ((t->c_oflag & OPOST) && (t->c_oflag & ONLCR))
		flags |= SG_CRMOD;
	return flags;
}

static int get_sgttyb(struct tty_struct *tty, struct sgttyb __user *sg)
{
	struct sgttyb tmp;

	down_read(&tty->termios_rwsem);
	// Only the low byte of a speed fits the record: 9600 is reported as 128.
	tmp.sg_ispeed = (u8)tty->termios.c_ispeed;
	tmp.sg_ospeed = (u8)tty->termios.c_ospeed;
	tmp.sg_erase = tty->termios.c_cc[VERASE];
	tmp.sg_kill = tty->termios.c_cc[VKILL];
	tmp.sg_flags = (s16)get_sgflags(tty);
	up_read(&tty->termios_rwsem);
	return copy_to_user(sg, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// Rebuilds the input, output and local flags from scratch, so modes the old record cannot express
// are lost. c_cflag is left alone.
static void set_sgflags(struct ktermios *t, int flags)
{
	t->c_iflag = ICRNL | IXON;
	t->c_oflag = 0;
	t->c_lflag = ISIG | ICANON;
	if (flags & SG_CBREAK) {
		t->c_iflag = 0;
		t->c_lflag &= ~ICANON;
	}
	if (flags & SG_ECHO)
		t->c_lflag |= ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
	if (flags & SG_CRMOD)
		t->c_oflag |= OPOST | ONLCR;
	// Handled after SG_CBREAK so that raw wins when both are given: signals go off as well as line
	// editing.
	if (flags & SG_RAW) {
		t->c_iflag = 0;
		t->c_lflag &= ~(ISIG | ICANON);
	}
	// Without line editing a read should return as soon as one byte arrives, with no timer.
	if (!(t->c_lflag & ICANON)) {
		t->c_cc[VMIN] = 1;
		t->c_cc[VTIME] = 0;
	}
}

static int set_sgttyb(struct tty_struct *tty, const struct sgttyb __user *sg)
{
	struct sgttyb tmp;
	struct ktermios termios;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;
	if (copy_from_user(&tmp, sg, sizeof(tmp)))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	termios = tty->termios;
	termios.c_cc[VERASE] = tmp.sg_erase;
	termios.c_cc[VKILL] = tmp.sg_kill;
	set_sgflags(&termios, tmp.sg_flags);
	// The record's speeds are ignored: the current ones are kept, re-encoded.
	tty_termios_encode_baud_rate(&termios, termios.c_ispeed, termios.c_ospeed);
	up_write(&tty->termios_rwsem);
	// The lock had to be released first, because tty_set_termios takes it again for writing. Going
	// through that function also applies the lock record and informs the driver.
	tty_set_termios(tty, &termios);
	return 0;
}

static int get_tchars(struct tty_struct *tty, struct tchars __user *tc)
{
	struct tchars tmp;

	down_read(&tty->termios_rwsem);
	tmp.t_intrc = tty->termios.c_cc[VINTR];
	tmp.t_quitc = tty->termios.c_cc[VQUIT];
	tmp.t_startc = tty->termios.c_cc[VSTART];
	tmp.t_stopc = tty->termios.c_cc[VSTOP];
	tmp.t_eofc = tty->termios.c_cc[VEOF];
	tmp.t_brkc = tty->termios.c_cc[VEOL2];
	up_read(&tty->termios_rwsem);
	return copy_to_user(tc, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int set_tchars(struct tty_struct *tty, const struct tchars __user *tc)
{
	struct tchars tmp;

	if (copy_from_user(&tmp, tc, sizeof(tmp)))
		return -EFAULT;
	// Stored directly rather than through tty_set_termios, so neither the driver nor the
	// discipline is called.
	down_write(&tty->termios_rwsem);
	tty->termios.c_cc[VINTR] = tmp.t_intrc;
	tty->termios.c_cc[VQUIT] = tmp.t_quitc;
	tty->termios.c_cc[VSTART] = tmp.t_startc;
	tty->termios.c_cc[VSTOP] = tmp.t_stopc;
	tty->termios.c_cc[VEOF] = tmp.t_eofc;
	tty->termios.c_cc[VEOL2] = tmp.t_brkc;
	up_write(&tty->termios_rwsem);
	return 0;
}

static int get_ltchars(struct tty_struct *tty, struct ltchars __user *lt)
{
	struct ltchars tmp;

	down_read(&tty->termios_rwsem);
	tmp.t_suspc = tty->termios.c_cc[VSUSP];
	// Both suspend fields report the one suspend character that exists.
	tmp.t_dsuspc = tty->termios.c_cc[VSUSP];
	tmp.t_rprntc = tty->termios.c_cc[VREPRINT];
	tmp.t_flushc = tty->termios.c_cc[VEOL2];
	tmp.t_werasc = tty->termios.c_cc[VWERASE];
	tmp.t_lnextc = tty->termios.c_cc[VLNEXT];
	up_read(&tty->termios_rwsem);
	return copy_to_user(lt, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

static int set_ltchars(struct tty_struct *tty, const struct ltchars __user *lt)
{
	struct ltchars tmp;

	if (copy_from_user(&tmp, lt, sizeof(tmp)))
		return -EFAULT;
	down_write(&tty->termios_rwsem);
	tty->termios.c_cc[VSUSP] = tmp.t_suspc;
	// No separate delayed suspend here: that byte has nowhere to go.
	tty->termios.c_cc[VREPRINT] = tmp.t_rprntc;
	// VEOL2 is also what set_tchars fills from t_brkc, so setting either record changes what the
	// other reads back.
	tty->termios.c_cc[VEOL2] = tmp.t_flushc;
	tty->termios.c_cc[VWERASE] = tmp.t_werasc;
	tty->termios.c_cc[VLNEXT] = tmp.t_lnextc;
	up_write(&tty->termios_rwsem);
	return 0;
}

// Sets or clears CLOCAL and then checks that the driver kept it. If the driver put the bit back,
// the caller gets -EINVAL and the driver's choice stands.
static int tty_change_softcar(struct tty_struct *tty, bool on)
{
	struct ktermios old;
	unsigned int want = on ? CLOCAL : 0;
	int ret = 0;

	down_write(&tty->termios_rwsem);
	old = tty->termios;
	tty->termios.c_cflag = (tty->termios.c_cflag & ~CLOCAL) | want;
	if (tty->ops->set_termios)
		tty->ops->set_termios(tty, &old);
	if ((tty->termios.c_cflag & CLOCAL) != want)
		ret = -EINVAL;
	up_write(&tty->termios_rwsem);
	return ret;
}

int tty_mode_ioctl(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	void __user *p = (void __user *)arg;
	struct ktermios kterm;
	int ret;

	// Commands on a pty master act on the linked side, which also keeps tty_set_termios from
	// warning.
	if (tty_is_pty_master(tty))
		tty = tty->link;

	switch (cmd) {
	case TIOCGETP:
		return get_sgttyb(tty, (struct sgttyb __user *)p);
	case TIOCSETP:
	case TIOCSETN:
		return set_sgttyb(tty, (const struct sgttyb __user *)p);
	case TIOCGETC:
		return get_tchars(tty, (struct tchars __user *)p);
	case TIOCSETC:
		return set_tchars(tty, (const struct tchars __user *)p);
	case TIOCGLTC:
		return get_ltchars(tty, (struct ltchars __user *)p);
	case TIOCSLTC:
		return set_ltchars(tty, (const struct ltchars __user *)p);
	case TCGETS:
		down_read(&tty->termios_rwsem);
		// A snapshot is taken under the lock and copied out after release, so a fault on user
		// memory never happens with the lock held.
		kterm = tty->termios;
		up_read(&tty->termios_rwsem);
		return copy_to_user(p, &kterm, sizeof(kterm)) ? -EFAULT : 0;
	case TCSETSF:
	case TCSETSW:
	case TCSETS:
	case TCSETAF:
	case TCSETAW:
	case TCSETA: {
		int opts = (cmd == TCSETSF || cmd == TCSETSW || cmd == TCSETS) ? TERMIOS_FULL : TERMIOS_TERMIO;
		if (cmd == TCSETSF || cmd == TCSETAF)
			opts |= TERMIOS_FLUSH | TERMIOS_WAIT;
		else if (cmd == TCSETSW || cmd == TCSETAW)
			opts |= TERMIOS_WAIT;
		ret = tty_check_change(tty);
		if (ret)
			return ret;
		return tty_apply_user_termios(tty, arg, opts);
	}
	case TCGETA:
		down_read(&tty->termios_rwsem);
		kterm = tty->termios;
		up_read(&tty->termios_rwsem);
		return kernel_termios_to_user_termio((struct termio __user *)p, &kterm);
	case TIOCGLCKTRMIOS:
		down_read(&tty->termios_rwsem);
		kterm = tty->locked_termios;
		up_read(&tty->termios_rwsem);
		return copy_to_user(p, &kterm, sizeof(kterm)) ? -EFAULT : 0;
	case TIOCSLCKTRMIOS:
		// Either capability is enough, and both are judged against the initial user namespace.
		if (!ns_capable(&init_user_ns, CAP_CHECKPOINT_RESTORE) && !capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (copy_from_user(&kterm, p, sizeof(kterm)))
			return -EFAULT;
		down_write(&tty->termios_rwsem);
		tty->locked_termios = kterm;
		up_write(&tty->termios_rwsem);
		return 0;
	case TIOCGSOFTCAR: {
		int v = C_CLOCAL(tty) ? 1 : 0;
		return copy_to_user(p, &v, sizeof(v)) ? -EFAULT : 0;
	}
	case TIOCSSOFTCAR: {
		int v;
		if (copy_from_user(&v, p, sizeof(v)))
			return -EFAULT;
		return tty_change_softcar(tty, v != 0);
	}
	default:
		// Tells the caller that the command was not recognised here, as distinct from a recognised
		// command that failed.
		return -ENOIOCTLCMD;
	}
}

// Reads tty->ldisc directly, so the discipline must be kept alive by the caller, as
// tty_perform_flush does with its reference.
static int __tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld = tty->ldisc;

	switch (arg) {
	case TCIFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			// Dropping the input makes room again, so a sender that had been held back is
			// released.
			tty_unthrottle(tty);
		}
		break;
	case TCIOFLUSH:
		if (ld && ld->ops->flush_buffer) {
			ld->ops->flush_buffer(tty);
			tty_unthrottle(tty);
		}
		tty_driver_flush_buffer(tty);
		break;
	case TCOFLUSH:
		tty_driver_flush_buffer(tty);
		break;
	default:
		return -EINVAL;
	}
	return 0;
}

int tty_perform_flush(struct tty_struct *tty, unsigned long arg)
{
	struct tty_ldisc *ld;
	int retval = tty_check_change(tty);

	if (retval)
		return retval;
	// Waits for the discipline rather than giving up if it is briefly unavailable. A null result
	// still allows the driver's output to be flushed.
	ld = tty_ldisc_ref_wait(tty);
	retval = __tty_perform_flush(tty, arg);
	if (ld)
		tty_ldisc_deref(ld);
	return retval;
}

// Sends a single flow control character, preferring the driver's dedicated path. Without one, the
// character goes through the ordinary write under the writer lock, so it cannot land in the middle
// of another writer's output.
int tty_send_flow_char(struct tty_struct *tty, u8 ch)
{
	bool was_stopped = tty->stopped;

	if (tty->ops->send_xchar) {
		down_read(&tty->termios_rwsem);
		tty->ops->send_xchar(tty, ch);
		up_read(&tty->termios_rwsem);
		return 0;
	}
	if (tty_writer_lock(tty, false) < 0)
		return -ERESTARTSYS;
	down_read(&tty->termios_rwsem);
	// Stopped output would hold the character back, so output is started just for this byte and
	// stopped again afterwards.
	if (was_stopped)
		start_tty(tty);
	tty->ops->write(tty, &ch, 1);
	if (was_stopped)
		stop_tty(tty);
	up_read(&tty->termios_rwsem);
	tty_writer_unlock(tty);
	return 0;
}

int n_tty_ioctl_helper(struct tty_struct *tty, unsigned int cmd, unsigned long arg)
{
	int retval;

	switch (cmd) {
	case TCXONC:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		switch (arg) {
		case TCOOFF:
			if (!tty->stopped_by_tcooff) {
				tty->stopped_by_tcooff = true;
				stop_tty(tty);
			}
			return 0;
		case TCOON:
			if (tty->stopped_by_tcooff) {
				tty->stopped_by_tcooff = false;
				start_tty(tty);
			}
			return 0;
		case TCIOFF:
			// A zero character means the function is disabled, so nothing is sent and the call
			// still succeeds.
			if (tty->termios.c_cc[VSTOP])
				return tty_send_flow_char(tty, tty->termios.c_cc[VSTOP]);
			return 0;
		case TCION:
			if (tty->termios.c_cc[VSTART])
				return tty_send_flow_char(tty, tty->termios.c_cc[VSTART]);
			return 0;
		default:
			return -EINVAL;
		}
	case TCFLSH:
		retval = tty_check_change(tty);
		if (retval)
			return retval;
		return __tty_perform_flush(tty, arg);
	default:
		// Whatever is not flow control or flushing is tried as a mode command.
		return tty_mode_ioctl(tty, cmd, arg);
	}
}

// Holds a break for duration milliseconds when timed here. A driver with no break_ctl counts as
// success.
int tty_send_break(struct tty_struct *tty, unsigned int duration)
{
	int retval;

	if (!tty->ops->break_ctl)
		return 0;
	// Such a driver times the break itself, so it gets the duration rather than separate on and
	// off calls.
	if (tty->driver->flags & TTY_DRIVER_HARDWARE_BREAK)
		return tty->ops->break_ctl(tty, (int)duration);

	if (tty_writer_lock(tty, false) < 0)
		return -EINTR;
	retval = tty->ops->break_ctl(tty, -1);
	if (!retval) {
		// A signal cuts the sleep short, but the break is still switched off next, so the line is
		// not left in that state.
		msleep_interruptible(duration);
		retval = tty->ops->break_ctl(tty, 0);
	} else if (retval == -EOPNOTSUPP) {
		retval = 0;
	}
	tty_writer_unlock(tty);
	// A pending signal overrides the result, even if the break was completed.
	if (signal_pending(current))
		retval = -EINTR;
	return retval;
}

int tty_do_resize(struct tty_struct *tty, struct winsize *ws)
{
	struct pid *pgrp;

	mutex_lock(&tty->winsize_mutex);
	// An unchanged size sends no signal, so repeated identical resizes do not disturb the
	// foreground group.
	if (memcmp(ws, &tty->winsize, sizeof(*ws))) {
		pgrp = tty_get_pgrp(tty);
		if (pgrp)
			kill_pgrp(pgrp, SIGWINCH, 1);
		put_pid(pgrp);
		// Stored after the signal is sent but under the same mutex, so a reader that takes the
		// mutex in response waits and sees the new size.
		tty->winsize = *ws;
	}
	mutex_unlock(&tty->winsize_mutex);
	return 0;
}
