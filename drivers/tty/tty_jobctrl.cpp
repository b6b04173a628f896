// Controlling terminals as job control sees them: the reference a session
// holds and the step of a dying session leader. Terminals that can become
// controlling come with the terminal layer; until then no session owns one.
#include <zelvo/tty.h>

static void tty_release_kref(struct kref *kref) { (void)kref; }

struct tty_struct *tty_kref_get(struct tty_struct *tty)
{
	if (tty)
		kref_get(&tty->kref);
	return tty;
}

void tty_kref_put(struct tty_struct *tty)
{
	if (tty)
		kref_put(&tty->kref, tty_release_kref);
}

void tty_exit_session_leader(int on_exit) { (void)on_exit; }

#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>

// A new session starts without a controlling terminal.
void proc_clear_tty(struct task_struct *p)
{
	struct tty_struct *tty = p->signal->tty;
	p->signal->tty = nullptr;
	tty_kref_put(tty);
}
