// Line disciplines: the registry of discipline tables, one attached
// instance per open terminal, switching on TIOCSETD with a fall-back
// chain, and the reference scheme (ldisc_sem) that lets readers, writers
// and the receive path use a discipline while a switch waits for them.
#include <zelvo/tty.h>
#include <zelvo/tty_ldisc.h>
#include <zelvo/tty_port.h>
#include <zelvo/tty_flip.h>
#include <zelvo/module_ref.h>
#include <zelvo/capability.h>
#include <zelvo/kmod.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/bug.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <uapi/poll.h>

// Keeps a table of line disciplines indexed by number and gives a terminal its own instance, which
// joins the terminal to an operations table and pins the module that owns it. An instance is
// obtained, attached to tty->ldisc, opened, closed and finally put. A switch, a hangup and the
// final release hold the write side of tty->ldisc_sem while they replace or remove it; users such
// as the receive path hold the read side from tty_ldisc_ref to tty_ldisc_deref. At creation,
// tty_ldisc_init attaches N_TTY and tty_ldisc_setup opens it later. tty_ldiscs_lock guards the
// table only, not the instances.
static DEFINE_RAW_SPINLOCK(tty_ldiscs_lock);
static struct tty_ldisc_ops *tty_ldiscs[NR_LDISCS];

// When zero, a missing discipline makes tty_ldisc_get request a module only for callers with
// CAP_SYS_MODULE; others get -EPERM.
int tty_ldisc_autoload = 1;

static bool ldisc_number_valid(int disc) { return disc >= N_TTY && disc < NR_LDISCS; }

// Numbers come from user space (TIOCSETD): a negative one must not index the table.
int tty_register_ldisc(struct tty_ldisc_ops *new_ldisc)
{
	unsigned long flags;

	if (!ldisc_number_valid(new_ldisc->num))
		return -EINVAL;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[new_ldisc->num] = new_ldisc;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return 0;
}

void tty_unregister_ldisc(struct tty_ldisc_ops *ldisc)
{
	unsigned long flags;

	if (!ldisc_number_valid(ldisc->num))
		return;
	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	tty_ldiscs[ldisc->num] = nullptr;
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// Returns the table with a reference on its module, or an error that tells two cases apart:
// -EINVAL for an empty slot, -EAGAIN for a filled slot whose module refuses the reference. Lookup
// and pinning share one hold of the lock, so an unregister cannot empty the slot between them. A
// successful result must go back through put_ldops.
static struct tty_ldisc_ops *get_ldops(int disc)
{
	unsigned long flags;
	struct tty_ldisc_ops *ldops, *ret;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	ret = (struct tty_ldisc_ops *)ERR_PTR(-EINVAL);
	ldops = tty_ldiscs[disc];
	if (ldops) {
		ret = (struct tty_ldisc_ops *)ERR_PTR(-EAGAIN);
		if (try_module_get(ldops->owner))
			ret = ldops;
	}
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
	return ret;
}

static void put_ldops(struct tty_ldisc_ops *ldops)
{
	unsigned long flags;

	raw_spin_lock_irqsave(&tty_ldiscs_lock, flags);
	module_put(ldops->owner);
	raw_spin_unlock_irqrestore(&tty_ldiscs_lock, flags);
}

// Callers have checked the number's range.
static struct tty_ldisc *tty_ldisc_get(struct tty_struct *tty, int disc)
{
	struct tty_ldisc_ops *ldops = get_ldops(disc);

	if (IS_ERR(ldops)) {
		if (!capable(CAP_SYS_MODULE) && !tty_ldisc_autoload)
			return (struct tty_ldisc *)ERR_PTR(-EPERM);
		// The outcome of the load is not looked at, because the second lookup decides: if the slot
		// is still unusable, its error goes to the caller.
		request_module("tty-ldisc-%d", disc);
		ldops = get_ldops(disc);
		if (IS_ERR(ldops))
			return (struct tty_ldisc *)ldops;
	}
	// The instance is tiny and the callers cannot back out: wait for memory.
	struct tty_ldisc *ld = (struct tty_ldisc *)kmalloc(sizeof(*ld), GFP_KERNEL | __GFP_NOFAIL);
	ld->ops = ldops;
	ld->tty = tty;
	return ld;
}

static void tty_ldisc_put(struct tty_ldisc *ld)
{
	if (WARN_ON_ONCE(!ld))
		return;
	put_ldops(ld->ops);
	kfree(ld);
}

bool tty_ldisc_show(struct seq_file *m, int i)
{
	if (!ldisc_number_valid(i))
		return false;
	struct tty_ldisc_ops *ldops = get_ldops(i);
	if (IS_ERR(ldops))
		return false;
	seq_printf(m, "%-10s %2d\n", ldops->name ? ldops->name : "???", i);
	put_ldops(ldops);
	return true;
}

// Sleeps without a time limit for the read side. On null the read side has already been released,
// so tty_ldisc_deref belongs only to a non-null result.
struct tty_ldisc *tty_ldisc_ref_wait(struct tty_struct *tty)
{
	ldsem_down_read(&tty->ldisc_sem, MAX_SCHEDULE_TIMEOUT);
	struct tty_ldisc *ld = READ_ONCE(tty->ldisc);
	if (!ld)
		ldsem_up_read(&tty->ldisc_sem);
	return ld;
}

// The variant that does not sleep. Null means either that the read side could not be had at once
// or that no discipline is attached, and in both cases nothing is held.
struct tty_ldisc *tty_ldisc_ref(struct tty_struct *tty)
{
	struct tty_ldisc *ld = nullptr;

	if (ldsem_down_read_trylock(&tty->ldisc_sem)) {
		ld = tty->ldisc;
		if (!ld)
			ldsem_up_read(&tty->ldisc_sem);
	}
	return ld;
}

// Instances carry no count of their own: the read hold is what keeps a writer from freeing ld, so
// ld must not be touched after this call.
void tty_ldisc_deref(struct tty_ldisc *ld) { ldsem_up_read(&ld->tty->ldisc_sem); }

static int __tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	return ldsem_down_write(&tty->ldisc_sem, (long)timeout);
}

static void __tty_ldisc_unlock(struct tty_struct *tty) { ldsem_up_write(&tty->ldisc_sem); }

int tty_ldisc_lock(struct tty_struct *tty, unsigned long timeout)
{
	// Readers and writers holding references notice the change and leave.
	set_bit(TTY_LDISC_CHANGING, &tty->flags);
	wake_up_interruptible_all(&tty->read_wait);
	wake_up_interruptible_all(&tty->write_wait);
	if (!__tty_ldisc_lock(tty, timeout))
		return -EBUSY;
	set_bit(TTY_LDISC_HALTED, &tty->flags);
	return 0;
}

void tty_ldisc_unlock(struct tty_struct *tty)
{
	clear_bit(TTY_LDISC_HALTED, &tty->flags);
	// The halt must be gone before the change is seen to end.
	smp_mb();
	clear_bit(TTY_LDISC_CHANGING, &tty->flags);
	__tty_ldisc_unlock(tty);
}

static void tty_ldisc_lock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	if (tty2 && tty != tty2) {
		// The lower address is locked first, whichever end the caller starts from. Two tasks
		// locking the same pair from opposite ends would otherwise each hold one lock and wait for
		// the other.
		if (tty > tty2) {
			struct tty_struct *t = tty;
			tty = tty2;
			tty2 = t;
		}
		__tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
		__tty_ldisc_lock(tty2, MAX_SCHEDULE_TIMEOUT);
		set_bit(TTY_LDISC_HALTED, &tty2->flags);
	} else {
		// A pair of one terminal would lock it twice.
		WARN_ON_ONCE(tty2);
		__tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	}
	set_bit(TTY_LDISC_HALTED, &tty->flags);
}

static void tty_ldisc_unlock_pair(struct tty_struct *tty, struct tty_struct *tty2)
{
	__tty_ldisc_unlock(tty);
	if (tty2 && tty2 != tty)
		__tty_ldisc_unlock(tty2);
}

void tty_ldisc_flush(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	tty_flip_flush(tty, ld);
	if (ld)
		tty_ldisc_deref(ld);
}

static void tty_set_ldisc_number(struct tty_struct *tty, int disc)
{
	down_write(&tty->termios_rwsem);
	tty->termios.c_line = (u8)disc;
	up_write(&tty->termios_rwsem);
	// The private data belonged to the previous discipline. With receive_room at 0,
	// tty_ldisc_receive_buf hands nothing to a plain receive_buf until the room is raised again.
	tty->ldisc_data = nullptr;
	tty->receive_room = 0;
}

// TTY_LDISC_OPEN pairs opens with closes, and a second open without a close warns. A failed open
// clears the bit again, so that a fall-back discipline can be opened next without a false warning.
static int tty_ldisc_open(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(test_and_set_bit(TTY_LDISC_OPEN, &tty->flags));
	if (ld->ops->open) {
		int ret = ld->ops->open(tty);
		if (ret)
			clear_bit(TTY_LDISC_OPEN, &tty->flags);
		return ret;
	}
	return 0;
}

static void tty_ldisc_close(struct tty_struct *tty, struct tty_ldisc *ld)
{
	WARN_ON(!test_bit(TTY_LDISC_OPEN, &tty->flags));
	clear_bit(TTY_LDISC_OPEN, &tty->flags);
	if (ld->ops->close)
		ld->ops->close(tty);
}

// After a failed open the instance is gone although tty->ldisc has been set to it. A negative
// result therefore obliges the caller to attach another discipline before the terminal is used,
// which tty_ldisc_restore does or else panics.
static int tty_ldisc_failto(struct tty_struct *tty, int ld)
{
	struct tty_ldisc *disc = tty_ldisc_get(tty, ld);

	if (IS_ERR(disc))
		return (int)PTR_ERR(disc);
	tty->ldisc = disc;
	tty_set_ldisc_number(tty, ld);
	int r = tty_ldisc_open(tty, disc);
	if (r < 0)
		tty_ldisc_put(disc);
	return r;
}

// Builds a fresh instance from the old number instead of attaching old itself, because
// tty_set_ldisc still drops old on its way out.
static void tty_ldisc_restore(struct tty_struct *tty, struct tty_ldisc *old)
{
	if (tty_ldisc_failto(tty, old->ops->num) < 0) {
		const char *name = tty_name(tty);

		pr_warn("Falling back ldisc for %s.\n", name);
		if (tty_ldisc_failto(tty, N_TTY) < 0 && tty_ldisc_failto(tty, N_NULL) < 0)
			panic("Couldn't open N_NULL ldisc for %s.", name);
	}
}

// The new instance is obtained before any lock is taken, since loading a module and allocating may
// sleep. From then on new_ldisc names the one instance to drop at the end: the unused new one on
// an early exit, the old one after a switch.
int tty_set_ldisc(struct tty_struct *tty, int disc)
{
	int retval;
	struct tty_ldisc *old_ldisc, *new_ldisc;

	if (!ldisc_number_valid(disc))
		return -EINVAL;
	new_ldisc = tty_ldisc_get(tty, disc);
	if (IS_ERR(new_ldisc))
		return (int)PTR_ERR(new_ldisc);

	tty_lock(tty);
	retval = tty_ldisc_lock(tty, 5 * HZ);
	if (retval)
		goto err;

	if (!tty->ldisc) {
		retval = -EIO;
		goto out;
	}
	// Asking for the discipline already attached succeeds without reopening it: retval is still 0
	// from the lock.
	if (tty->ldisc->ops->num == disc)
		goto out;
	if (test_bit(TTY_HUPPED, &tty->flags)) {
		retval = -EIO;
		goto out;
	}
	if (tty->ops->ldisc_ok) {
		retval = tty->ops->ldisc_ok(tty, disc);
		if (retval)
			goto out;
	}

	old_ldisc = tty->ldisc;
	tty_ldisc_close(tty, old_ldisc);
	tty->ldisc = new_ldisc;
	tty_set_ldisc_number(tty, disc);
	retval = tty_ldisc_open(tty, new_ldisc);
	if (retval < 0) {
		tty_ldisc_put(new_ldisc);
		tty_ldisc_restore(tty, old_ldisc);
	}
	// The driver hears only of a real change. If the new open fails and the restore brings back
	// the old number, the numbers match and set_ldisc is not called.
	if (tty->ldisc->ops->num != old_ldisc->ops->num && tty->ops->set_ldisc) {
		down_read(&tty->termios_rwsem);
		tty->ops->set_ldisc(tty);
		up_read(&tty->termios_rwsem);
	}
	// Whatever happened, the old instance is ours to drop now.
	new_ldisc = old_ldisc;
out:
	tty_ldisc_unlock(tty);
	// Input may have queued up while references were refused, and no further byte may come to
	// start its delivery. This follows the unlock because delivery needs a reference.
	tty_flip_restart_work(tty->port);
err:
	tty_ldisc_put(new_ldisc);
	tty_unlock(tty);
	return retval;
}

static void tty_ldisc_kill(struct tty_struct *tty)
{
	if (!tty->ldisc)
		return;
	tty_ldisc_close(tty, tty->ldisc);
	tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

static void tty_reset_termios(struct tty_struct *tty)
{
	down_write(&tty->termios_rwsem);
	tty->termios = tty->driver->init_termios;
	tty->termios.c_ispeed = tty_termios_input_baud_rate(&tty->termios);
	tty->termios.c_ospeed = tty_termios_baud_rate(&tty->termios);
	up_write(&tty->termios_rwsem);
}

// The new instance comes first, so a failed lookup leaves the old discipline attached and open. A
// failed open instead leaves tty->ldisc null. The old instance is freed here, so its users must be
// shut out beforehand.
int tty_ldisc_reinit(struct tty_struct *tty, int disc)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, disc);

	if (IS_ERR(ld)) {
		BUG_ON(disc == N_TTY);
		return (int)PTR_ERR(ld);
	}
	if (tty->ldisc) {
		tty_ldisc_close(tty, tty->ldisc);
		tty_ldisc_put(tty->ldisc);
	}
	tty->ldisc = ld;
	tty_set_ldisc_number(tty, disc);
	int retval = tty_ldisc_open(tty, tty->ldisc);
	if (retval) {
		tty_ldisc_put(tty->ldisc);
		tty->ldisc = nullptr;
	}
	return retval;
}

// Works in two phases. As a reader it lets the discipline flush its buffer and hear of the hangup;
// after giving up that reference it takes the write side to replace or remove the instance.
// Keeping the reference would make it wait for itself without end.
void tty_ldisc_hangup(struct tty_struct *tty, bool reinit)
{
	struct tty_ldisc *ld = tty_ldisc_ref(tty);

	if (ld) {
		if (ld->ops->flush_buffer)
			ld->ops->flush_buffer(tty);
		tty_driver_flush_buffer(tty);
		if (test_bit(TTY_DO_WRITE_WAKEUP, &tty->flags) && ld->ops->write_wakeup)
			ld->ops->write_wakeup(tty);
		if (ld->ops->hangup)
			ld->ops->hangup(tty);
		tty_ldisc_deref(ld);
	}
	wake_up_interruptible_poll(&tty->write_wait, EPOLLOUT);
	wake_up_interruptible_poll(&tty->read_wait, EPOLLIN);

	tty_ldisc_lock(tty, MAX_SCHEDULE_TIMEOUT);
	if (tty->driver->flags & TTY_DRIVER_RESET_TERMIOS)
		tty_reset_termios(tty);
	if (tty->ldisc) {
		if (reinit) {
			if (tty_ldisc_reinit(tty, tty->termios.c_line) < 0 && tty_ldisc_reinit(tty, N_TTY) < 0)
				WARN_ON(tty_ldisc_reinit(tty, N_NULL) < 0);
		} else {
			tty_ldisc_kill(tty);
		}
	}
	tty_ldisc_unlock(tty);
}

int tty_ldisc_setup(struct tty_struct *tty, struct tty_struct *o_tty)
{
	int retval = tty_ldisc_open(tty, tty->ldisc);

	if (retval)
		return retval;
	if (o_tty) {
		// A pair opens both sides or neither.
		retval = tty_ldisc_open(o_tty, o_tty->ldisc);
		if (retval) {
			tty_ldisc_close(tty, tty->ldisc);
			return retval;
		}
	}
	return 0;
}

void tty_ldisc_release(struct tty_struct *tty)
{
	struct tty_struct *o_tty = tty->link;

	tty_ldisc_lock_pair(tty, o_tty);
	tty_ldisc_kill(tty);
	if (o_tty)
		tty_ldisc_kill(o_tty);
	tty_ldisc_unlock_pair(tty, o_tty);
}

int tty_ldisc_init(struct tty_struct *tty)
{
	struct tty_ldisc *ld = tty_ldisc_get(tty, N_TTY);

	if (IS_ERR(ld))
		return (int)PTR_ERR(ld);
	tty->ldisc = ld;
	return 0;
}

// Drops the instance without calling its close operation, so the discipline must not be open at
// this point.
void tty_ldisc_deinit(struct tty_struct *tty)
{
	if (tty->ldisc)
		tty_ldisc_put(tty->ldisc);
	tty->ldisc = nullptr;
}

// A discipline with receive_buf2 reports by itself how much it took. For the others the count is
// cut to receive_room: 256 bytes offered with room for 100 deliver 100 and return 100, and with no
// room nothing is delivered and 0 returned.
size_t tty_ldisc_receive_buf(struct tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);
	if (ld->tty->receive_room < count)
		count = ld->tty->receive_room;
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}
