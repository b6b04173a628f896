// Controlling terminals as job control sees them: the reference a session
// holds, how a terminal becomes a session's controlling terminal, how it
// loses it again (TIOCNOTTY, the leader's exit, hangup), and the signals
// that go with each.
#include <zelvo/tty.h>
#include <zelvo/pid.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/capability.h>
#include <arch/uaccess.h>

// A new session starts without a controlling terminal. The terminal
// stays with the session it belongs to: the caller was not its leader.
void proc_clear_tty(struct task_struct *p)
{
	unsigned long flags;

	spin_lock_irqsave(&p->sighand->siglock, flags);
	struct tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	spin_unlock_irqrestore(&p->sighand->siglock, flags);
	tty_kref_put(tty);
}

struct tty_struct *get_current_tty(void)
{
	struct tty_struct *tty;
	unsigned long flags;

	spin_lock_irqsave(&current->sighand->siglock, flags);
	tty = tty_kref_get(current->signal->tty);
	spin_unlock_irqrestore(&current->sighand->siglock, flags);
	return tty;
}

// The caller's session takes the terminal, its group in the foreground
// (the caller's siglock held).
static void tty_set_controlling(struct tty_struct *tty)
{
	struct task_struct *leader = current->group_leader;

	spin_lock(&tty->ctrl_lock);
	put_pid(tty->session);
	put_pid(tty->pgrp);
	tty->pgrp = get_pid(task_pgrp(leader));
	tty->session = get_pid(task_session(leader));
	spin_unlock(&tty->ctrl_lock);
	struct tty_struct *old = current->signal->tty;
	current->signal->tty = tty_kref_get(tty);
	tty_kref_put(old);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
}

// A session leader without a controlling terminal acquires the first free
// terminal it opens for reading: a write-only open cannot run job control.
void tty_open_set_controlling(struct tty_struct *tty, struct file *filp)
{
	spin_lock_irq(&current->sighand->siglock);
	if (current->signal->session_leader && !current->signal->tty && !tty->session &&
	    (filp->f_mode & FMODE_READ))
		tty_set_controlling(tty);
	spin_unlock_irq(&current->sighand->siglock);
}

// The terminal's last file closed: no task of the session keeps it.
void session_clear_tty(struct pid *session)
{
	struct task_struct *p;

	if (!session)
		return;
	read_lock(&tasklist_lock);
	do_each_pid_task(session, PIDTYPE_SID, p) {
		struct tty_struct *tty = nullptr;
		spin_lock_irq(&p->sighand->siglock);
		tty = p->signal->tty;
		p->signal->tty = nullptr;
		spin_unlock_irq(&p->sighand->siglock);
		tty_kref_put(tty);
	}
	read_unlock(&tasklist_lock);
}

int tty_signal_session_leader(struct tty_struct *tty, int exit_session)
{
	struct task_struct *p;
	struct pid *tty_pgrp = nullptr;
	int refs = 0;

	read_lock(&tasklist_lock);
	do_each_pid_task(tty->session, PIDTYPE_SID, p) {
		spin_lock_irq(&p->sighand->siglock);
		if (p->signal->tty == tty) {
			p->signal->tty = nullptr;
			// Dropped by the caller: the last one must not go under the task list lock.
			refs++;
		}
		if (p->signal->session_leader) {
			signal_send_locked(SIGHUP, SEND_SIG_PRIV, p, PIDTYPE_TGID);
			signal_send_locked(SIGCONT, SEND_SIG_PRIV, p, PIDTYPE_TGID);
			put_pid(p->signal->tty_old_pgrp);
			spin_lock(&tty->ctrl_lock);
			put_pid(tty_pgrp);
			tty_pgrp = get_pid(tty->pgrp);
			spin_unlock(&tty->ctrl_lock);
			p->signal->tty_old_pgrp = get_pid(tty_pgrp);
		}
		spin_unlock_irq(&p->sighand->siglock);
	}
	read_unlock(&tasklist_lock);

	if (tty_pgrp) {
		if (exit_session)
			kill_pgrp(tty_pgrp, SIGHUP, exit_session);
		put_pid(tty_pgrp);
	}
	return refs;
}

void disassociate_ctty(int on_exit)
{
	struct tty_struct *tty;
	unsigned long flags;

	if (!current->signal->session_leader)
		return;

	tty = get_current_tty();
	if (tty) {
		// A pty's other end belongs to someone who may carry on: only the group hears of it.
		if (on_exit && tty->driver->type != TTY_DRIVER_TYPE_PTY) {
			tty_vhangup_session(tty);
		} else {
			struct pid *tty_pgrp = tty_get_pgrp(tty);
			if (tty_pgrp) {
				kill_pgrp(tty_pgrp, SIGHUP, on_exit);
				if (!on_exit)
					kill_pgrp(tty_pgrp, SIGCONT, on_exit);
				put_pid(tty_pgrp);
			}
		}
		tty_kref_put(tty);
	} else if (on_exit) {
		// A hangup took the terminal earlier: the group it left in the foreground hears now.
		spin_lock_irq(&current->sighand->siglock);
		struct pid *old_pgrp = current->signal->tty_old_pgrp;
		current->signal->tty_old_pgrp = nullptr;
		spin_unlock_irq(&current->sighand->siglock);
		if (old_pgrp) {
			kill_pgrp(old_pgrp, SIGHUP, on_exit);
			kill_pgrp(old_pgrp, SIGCONT, on_exit);
			put_pid(old_pgrp);
		}
		return;
	}

	tty = get_current_tty();
	if (tty) {
		tty_lock(tty);
		spin_lock_irqsave(&tty->ctrl_lock, flags);
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->session = nullptr;
		tty->pgrp = nullptr;
		spin_unlock_irqrestore(&tty->ctrl_lock, flags);
		tty_unlock(tty);
		tty_kref_put(tty);
	}

	spin_lock_irq(&current->sighand->siglock);
	put_pid(current->signal->tty_old_pgrp);
	current->signal->tty_old_pgrp = nullptr;
	spin_unlock_irq(&current->sighand->siglock);
	session_clear_tty(task_session(current));
}

static int tiocnotty(struct tty_struct *tty)
{
	if (current->signal->tty != tty)
		return -ENOTTY;
	if (current->signal->session_leader)
		disassociate_ctty(0);
	proc_clear_tty(current);
	return 0;
}

struct pid *tty_get_pgrp(struct tty_struct *tty)
{
	unsigned long flags;

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	struct pid *pgrp = get_pid(tty->pgrp);
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);
	return pgrp;
}

static bool current_blocks_or_ignores(int sig)
{
	return sigset_has(&current->blocked, sig) ||
	       current->sighand->actions[sig - 1].handler == SIGHANDLER_IGNORE;
}

// Only the foreground group may use its controlling terminal freely; the
// background gets the signal, unless it cannot stop anyway.
int tty_check_change_sig(struct tty_struct *tty, int sig)
{
	unsigned long flags;
	struct pid *pgrp, *tty_pgrp;
	int ret = 0;

	if (current->signal->tty != tty)
		return 0;

	rcu_read_lock();
	pgrp = task_pgrp(current);

	spin_lock_irqsave(&tty->ctrl_lock, flags);
	tty_pgrp = tty->pgrp;
	spin_unlock_irqrestore(&tty->ctrl_lock, flags);

	if (tty_pgrp && pgrp != tty_pgrp) {
		if (current_blocks_or_ignores(sig)) {
			if (sig == SIGTTIN)
				ret = -EIO;
		} else if (pgrp_current_is_orphaned()) {
			ret = -EIO;
		} else {
			kill_pgrp(pgrp, sig, 1);
			set_tsk_thread_flag(current, _TIF_SIGPENDING);
			ret = -ERESTARTSYS;
		}
	}
	rcu_read_unlock();

	if (!tty_pgrp)
		pr_warn("%s %s: sig=%d, tty->pgrp == NULL!\n", tty_driver_name(tty), tty_name(tty), sig);
	return ret;
}

int tty_check_change(struct tty_struct *tty) { return tty_check_change_sig(tty, SIGTTOU); }

static int tiocgpgrp(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	struct pid *pid;
	int ret;

	if (tty == real_tty && current->signal->tty != real_tty)
		return -ENOTTY;
	pid = tty_get_pgrp(real_tty);
	ret = pid ? pid_vnr(pid) : 0;
	put_pid(pid);
	return copy_to_user(p, &ret, sizeof(ret)) ? -EFAULT : 0;
}

// A group's session: its leader's, or that of a task with the number.
static struct pid *session_of_pgrp(struct pid *pgrp)
{
	struct task_struct *p = pid_task(pgrp, PIDTYPE_PGID);

	if (!p)
		p = pid_task(pgrp, PIDTYPE_PID);
	return p ? task_session(p) : nullptr;
}

static int tiocspgrp(struct tty_struct *tty, struct tty_struct *real_tty, const pid_t __user *p)
{
	struct pid *pgrp;
	pid_t pgrp_nr;
	int retval = tty_check_change(real_tty);

	(void)tty;
	if (retval == -EIO)
		return -ENOTTY;
	if (retval)
		return retval;
	if (copy_from_user(&pgrp_nr, p, sizeof(pgrp_nr)))
		return -EFAULT;
	if (pgrp_nr < 0)
		return -EINVAL;

	spin_lock_irq(&real_tty->ctrl_lock);
	if (current->signal->tty != real_tty || real_tty->session != task_session(current)) {
		retval = -ENOTTY;
		goto out;
	}
	rcu_read_lock();
	pgrp = find_vpid(pgrp_nr);
	retval = -ESRCH;
	if (!pgrp)
		goto out_unlock;
	retval = -EPERM;
	if (session_of_pgrp(pgrp) != task_session(current))
		goto out_unlock;
	retval = 0;
	put_pid(real_tty->pgrp);
	real_tty->pgrp = get_pid(pgrp);
out_unlock:
	rcu_read_unlock();
out:
	spin_unlock_irq(&real_tty->ctrl_lock);
	return retval;
}

static int tiocgsid(struct tty_struct *tty, struct tty_struct *real_tty, pid_t __user *p)
{
	unsigned long flags;
	pid_t sid;

	spin_lock_irqsave(&real_tty->ctrl_lock, flags);
	if ((tty == real_tty && current->signal->tty != real_tty) || !real_tty->session) {
		spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
		return -ENOTTY;
	}
	sid = pid_vnr(real_tty->session);
	spin_unlock_irqrestore(&real_tty->ctrl_lock, flags);
	return copy_to_user(p, &sid, sizeof(sid)) ? -EFAULT : 0;
}

static int tiocsctty(struct tty_struct *tty, struct file *file, unsigned long arg)
{
	int ret = 0;

	tty_lock(tty);
	read_lock(&tasklist_lock);
	if (current->signal->session_leader && task_session(current) == tty->session)
		goto unlock;
	if (!current->signal->session_leader || current->signal->tty) {
		ret = -EPERM;
		goto unlock;
	}
	if (tty->session) {
		// Taking a line away from another session is the administrator's alone.
		if (arg == 1 && capable(CAP_SYS_ADMIN)) {
			read_unlock(&tasklist_lock);
			session_clear_tty(tty->session);
			read_lock(&tasklist_lock);
		} else {
			ret = -EPERM;
			goto unlock;
		}
	}
	if (!(file->f_mode & FMODE_READ) && !capable(CAP_SYS_ADMIN)) {
		ret = -EPERM;
		goto unlock;
	}
	spin_lock_irq(&current->sighand->siglock);
	tty_set_controlling(tty);
	spin_unlock_irq(&current->sighand->siglock);
unlock:
	read_unlock(&tasklist_lock);
	tty_unlock(tty);
	return ret;
}

int tty_jobctrl_ioctl(struct tty_struct *tty, struct tty_struct *real_tty, struct file *file, unsigned int cmd,
		      unsigned long arg)
{
	void __user *p = (void __user *)arg;

	switch (cmd) {
	case TIOCSCTTY:
		return tiocsctty(real_tty, file, arg);
	case TIOCNOTTY:
		return tiocnotty(tty);
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, (const pid_t __user *)p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, (pid_t __user *)p);
	}
	return -ENOIOCTLCMD;
}
