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

// A session leader without a controlling terminal acquires the first free
// terminal it opens.
void tty_open_set_controlling(struct tty_struct *tty, struct file *filp)
{
	(void)filp;
	struct task_struct *leader = current->group_leader;

	spin_lock_irq(&current->sighand->siglock);
	if (current->signal->session_leader && !current->signal->tty && !tty->session) {
		put_pid(tty->session);
		put_pid(tty->pgrp);
		tty->pgrp = get_pid(task_pgrp(leader));
		tty->session = get_pid(task_session(leader));
		current->signal->tty = tty_kref_get(tty);
	}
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

	local_irq_save(flags);
	struct pid *pgrp = get_pid(tty->pgrp);
	local_irq_restore(flags);
	return pgrp;
}
