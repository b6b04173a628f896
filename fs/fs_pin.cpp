// Pins: a mount or super block that goes away first kills what hangs on
// it. A pin is killed once; whoever comes second waits for the first.
#include <zelvo/fs_pin.h>
#include <zelvo/fs.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/compiler.h>
#include "mount.h"

void pin_insert(struct fs_pin *p, struct vfsmount *m)
{
	lock_mount_hash();
	hlist_add_head(&p->s_list, &m->mnt_sb->s_pins);
	hlist_add_head(&p->m_list, &real_mount(m)->mnt_pins);
	unlock_mount_hash();
}

void pin_remove(struct fs_pin *p)
{
	lock_mount_hash();
	hlist_del_init(&p->m_list);
	hlist_del_init(&p->s_list);
	unlock_mount_hash();
	spin_lock_irq(&p->wait.lock);
	p->done = 1;
	__wake_up_locked(&p->wait, TASK_NORMAL, 0);
	spin_unlock_irq(&p->wait.lock);
}

void pin_kill(struct fs_pin *p)
{
	struct wait_queue_entry wait;

	if (!p)
		return;
	init_wait_entry(&wait, 0);
	spin_lock_irq(&p->wait.lock);
	if (likely(!p->done)) {
		p->done = -1;
		spin_unlock_irq(&p->wait.lock);
		p->kill(p);
		return;
	}
	if (p->done > 0) {
		spin_unlock_irq(&p->wait.lock);
		return;
	}
	// Somebody else is killing it: the wake-up that ends the kill takes
	// our entry off the queue.
	list_add(&wait.link, &p->wait.entries);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		spin_unlock_irq(&p->wait.lock);
		schedule();
		if (list_empty_careful(&wait.link))
			break;
		spin_lock_irq(&p->wait.lock);
		if (p->done > 0) {
			list_del_init(&wait.link);
			spin_unlock_irq(&p->wait.lock);
			break;
		}
	}
	__set_current_state(TASK_RUNNING);
}

// Each kill takes its pin off the list, so the first entry is always a live one.
void mnt_pin_kill(struct vfsmount *m)
{
	struct mount *mnt = real_mount(m);

	while (!hlist_empty(&mnt->mnt_pins))
		pin_kill(hlist_entry(mnt->mnt_pins.first, struct fs_pin, m_list));
}

void group_pin_kill(struct hlist_head *p)
{
	while (!hlist_empty(p))
		pin_kill(hlist_entry(p->first, struct fs_pin, s_list));
}
