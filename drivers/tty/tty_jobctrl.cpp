// Controlling terminals as job control sees them: the reference a session
// holds, how a terminal becomes a session's controlling terminal, and the
// step of a dying session leader.
#include <zelvo/tty.h>
#include <zelvo/pid.h>
#include <zelvo/spinlock.h>

void tty_exit_session_leader(int on_exit) { (void)on_exit; }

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

// A new session starts without a controlling terminal.
void proc_clear_tty(struct task_struct *p)
{
	struct tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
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
	case TIOCGPGRP:
		return tiocgpgrp(tty, real_tty, (pid_t __user *)p);
	case TIOCSPGRP:
		return tiocspgrp(tty, real_tty, (const pid_t __user *)p);
	case TIOCGSID:
		return tiocgsid(tty, real_tty, (pid_t __user *)p);
	}
	return -ENOIOCTLCMD;
}
