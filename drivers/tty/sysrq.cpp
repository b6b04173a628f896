// The magic SysRq key: one character selects an emergency action. Drivers
// deliver keys through handle_sysrq, which obeys the enable mask; writes
// to /proc/sysrq-trigger come from the administrator and do not.
#include <zelvo/kernel.h>
#include <zelvo/init.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/preempt.h>
#include <zelvo/irq_regs.h>
#include <zelvo/workqueue.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/mutex.h>
#include <zelvo/oom.h>
#include <zelvo/gfp.h>
#include <zelvo/mmzone.h>
#include <zelvo/tick.h>
#include <zelvo/sched/policy.h>
#include <zelvo/mm.h>
#include <zelvo/vmstat.h>
#include <zelvo/fs.h>
#include <zelvo/proc_fs.h>
#include <zelvo/uaccess.h>
#include <zelvo/sysrq.h>
#include <arch/ptrace.h>
#include <arch/switch_to.h>

// Set by "sysrq_always_enabled": every SysRq function is allowed.
bool sysrq_always_enabled;

// The argument is not looked at: the presence of the parameter alone sets the flag.
static int sysrq_always_enabled_setup(char *str)
{
	sysrq_always_enabled = true;
	pr_info("sysrq: sysrq always enabled.\n");
	return 1;
}
boot_switch(sysrq_always_enabled, sysrq_always_enabled_setup);

// All functions allowed until an administrator says otherwise.
static int sysrq_enabled = 1;

// Reports the setting in force. The boot override comes out as 1, the value that sysrq_on_mask
// reads as everything allowed.
int sysrq_mask(void)
{
	if (sysrq_always_enabled)
		return 1;
	return __atomic_load_n(&sysrq_enabled, __ATOMIC_RELAXED);
}

// Replaces the whole mask: 0 shuts out driver keys, 1 allows every action, and another value
// allows the actions whose enable_mask shares a bit with it. While sysrq_always_enabled is set the
// stored value decides nothing.
int sysrq_toggle_support(int enable_mask)
{
	__atomic_store_n(&sysrq_enabled, enable_mask, __ATOMIC_RELAXED);
	return 0;
}

// First gate for driver keys: when this is false, handle_sysrq drops the key without even printing
// the help line.
static bool sysrq_on(void) { return sysrq_enabled || sysrq_always_enabled; }

// The value 1 is compared as a whole, not tested as a bit, so it also opens actions whose
// enable_mask is 0. With a setting of 1 the timer dump runs; with 6 it does not, since 6 & 0 is 0.
static bool sysrq_on_mask(int mask)
{
	return sysrq_always_enabled || sysrq_enabled == 1 || (sysrq_enabled & mask);
}

// ---- built-in actions ----

static void sysrq_handle_loglevel(u8 key)
{
	// The key table routes just the digits to this handler, so the result is 0 to 9: '7' - '0'
	// gives 7.
	u8 loglevel = key - '0';

	// The default level is put in force for the message, which a low current level could hide; the
	// requested level follows it.
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	pr_info("sysrq: Loglevel set to %u\n", loglevel);
	console_loglevel = loglevel;
}
static const struct sysrq_key_op sysrq_loglevel_op = {sysrq_handle_loglevel, "loglevel(0-9)", "Changing Loglevel",
						      SYSRQ_ENABLE_LOG};

static void sysrq_handle_crash(u8 key) { panic("sysrq triggered crash\n"); }
static const struct sysrq_key_op sysrq_crash_op = {sysrq_handle_crash, "crash(c)", "Trigger a crash",
						   SYSRQ_ENABLE_DUMP};

static void sysrq_handle_reboot(u8 key)
{
	// The key may arrive in an interrupt handler with interrupts off, and the restart is entered
	// with them on.
	local_irq_enable();
	emergency_restart();
}
static const struct sysrq_key_op sysrq_reboot_op = {sysrq_handle_reboot, "reboot(b)", "Resetting", SYSRQ_ENABLE_BOOT};

static void sysrq_handle_sync(u8 key) { emergency_sync(); }
static const struct sysrq_key_op sysrq_sync_op = {sysrq_handle_sync, "sync(s)", "Emergency Sync", SYSRQ_ENABLE_SYNC};

static void sysrq_handle_mountro(u8 key) { emergency_remount(); }
static const struct sysrq_key_op sysrq_mountro_op = {sysrq_handle_mountro, "unmount(u)", "Emergency Remount R/O",
						     SYSRQ_ENABLE_REMOUNT};

static void sysrq_handle_thaw(u8 key) { emergency_thaw_all(); }
static const struct sysrq_key_op sysrq_thaw_op = {sysrq_handle_thaw, "thaw-filesystems(j)",
						  "Emergency Thaw of all frozen filesystems", SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_showregs(u8 key)
{
	// Registers of interrupted code exist only inside a hard interrupt. A key written to
	// /proc/sysrq-trigger arrives in process context, so regs is null and nothing follows the
	// header line.
	struct pt_regs *regs = in_hardirq() ? get_irq_regs() : nullptr;

	if (regs)
		show_regs(regs);
}
static const struct sysrq_key_op sysrq_showregs_op = {sysrq_handle_showregs, "show-registers(p)", "Show Regs",
						      SYSRQ_ENABLE_DUMP};

static void sysrq_handle_showstate(u8 key) { sched_show_state_filtered(0); }
static const struct sysrq_key_op sysrq_showstate_op = {sysrq_handle_showstate, "show-task-states(t)", "Show State",
						       SYSRQ_ENABLE_DUMP};

// The same dump as the t key, narrowed to tasks in uninterruptible sleep.
static void sysrq_handle_showstate_blocked(u8 key) { sched_show_state_filtered(TASK_UNINTERRUPTIBLE); }
static const struct sysrq_key_op sysrq_showstate_blocked_op = {sysrq_handle_showstate_blocked,
							       "show-blocked-tasks(w)", "Show Blocked State",
							       SYSRQ_ENABLE_DUMP};

static void sysrq_handle_showmem(u8 key) { show_mem_info(0, nullptr, MAX_NR_ZONES - 1); }
static const struct sysrq_key_op sysrq_showmem_op = {sysrq_handle_showmem, "show-memory-usage(m)", "Show Memory",
						     SYSRQ_ENABLE_DUMP};

static void sysrq_handle_show_timers(u8 key) { timer_list_show_all(); }
// The enable_mask of 0 matches no bit, so a driver key reaches this action only with the setting 1
// or the boot override.
static const struct sysrq_key_op sysrq_show_timers_op = {
	sysrq_handle_show_timers, "show-all-timers(q)", "Show clockevent devices & pending hrtimers (no others)", 0};

static void sysrq_handle_unrt(u8 key) { rt_tasks_normalize(); }
static const struct sysrq_key_op sysrq_unrt_op = {sysrq_handle_unrt, "nice-all-RT-tasks(n)", "Nice All RT Tasks",
						  SYSRQ_ENABLE_RTNICE};

// Every user process but init, the whole thread group, with kernel privilege.
static void send_sig_all(int sig)
{
	struct task_struct *p;

	// The read lock keeps the process list steady during the walk, and the signals are sent with
	// it held.
	read_lock(&tasklist_lock);
	for_each_process(p) {
		if ((p->flags & TASKF_KTHREAD) || p->thread_group_id == 1)
			continue;
		group_send_signal(sig, SEND_SIG_PRIV, p, PIDTYPE_TGID);
	}
	read_unlock(&tasklist_lock);
}

static void sysrq_handle_term(u8 key)
{
	send_sig_all(SIGTERM);
	// The raised level stays in force after the key, because __handle_sysrq has put the old level
	// back before it calls the handler.
	console_loglevel = 10;
}
static const struct sysrq_key_op sysrq_term_op = {sysrq_handle_term, "terminate-all-tasks(e)", "Terminate All Tasks",
						  SYSRQ_ENABLE_SIGNAL};

static void sysrq_handle_kill(u8 key)
{
	send_sig_all(SIGKILL);
	console_loglevel = 10;
}
static const struct sysrq_key_op sysrq_kill_op = {sysrq_handle_kill, "kill-all-tasks(i)", "Kill All Tasks",
						  SYSRQ_ENABLE_SIGNAL};

// The OOM killer may sleep, so the key only queues it.
static void moom_callback(struct work_struct *ignored)
{
	struct oom_control oc = {};

	oc.zonelist = &NODE_DATA(0)->fallback_list;
	oc.gfp_mask = GFP_KERNEL;
	oc.order = -1;
	// Held across the whole selection, so this request does not run beside another holder of
	// oom_lock.
	mutex_lock(&oom_lock);
	if (!oom_out_of_memory(&oc))
		pr_info("sysrq: OOM request ignored. No task eligible\n");
	mutex_unlock(&oom_lock);
}
// One static item serves all requests: pressing the key again while it is still queued adds
// nothing.
static DECLARE_WORK(moom_work, moom_callback);

static void sysrq_handle_moom(u8 key) { queue_work(system_wq, &moom_work); }
static const struct sysrq_key_op sysrq_moom_op = {sysrq_handle_moom, "memory-full-oom-kill(f)",
						  "Manual OOM execution", SYSRQ_ENABLE_SIGNAL};

// ---- the key table ----

// Keys 0-9, a-z, A-Z.
#define SYSRQ_KEYS 62
// Order must match sysrq_key_index: ten digit slots, then a to z. The 26 slots for A to Z are not
// listed and so start out null. A null slot makes __handle_sysrq print the help, which is how h
// works.
static const struct sysrq_key_op *sysrq_key_table[SYSRQ_KEYS] = {
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	&sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op, &sysrq_loglevel_op,
	nullptr,		      /* a */
	&sysrq_reboot_op,	      /* b */
	&sysrq_crash_op,	      /* c */
	nullptr,		      /* d */
	&sysrq_term_op,		      /* e */
	&sysrq_moom_op,		      /* f */
	nullptr,		      /* g */
	nullptr,		      /* h: help */
	&sysrq_kill_op,		      /* i */
	&sysrq_thaw_op,		      /* j */
	nullptr,		      /* k */
	nullptr,		      /* l */
	&sysrq_showmem_op,	      /* m */
	&sysrq_unrt_op,		      /* n */
	nullptr,		      /* o: the power-off service's */
	&sysrq_showregs_op,	      /* p */
	&sysrq_show_timers_op,	      /* q */
	nullptr,		      /* r */
	&sysrq_sync_op,		      /* s */
	&sysrq_showstate_op,	      /* t */
	&sysrq_mountro_op,	      /* u */
	nullptr,		      /* v */
	&sysrq_showstate_blocked_op, /* w */
	nullptr,		      /* x */
	nullptr,		      /* y */
	nullptr,		      /* z */
};
// Serialises writers of the table. Readers take no lock and rely on RCU.
static DEFINE_SPINLOCK(sysrq_key_table_lock);

// Maps a key to its slot, or to -1 for a character outside the three ranges. For example 'b' gives
// 1 + 10 = 11, the reboot entry, and 'A' gives 36, the first slot after the small letters.
static int sysrq_key_index(u8 key)
{
	if (key >= '0' && key <= '9')
		return key - '0';
	if (key >= 'a' && key <= 'z')
		return key - 'a' + 10;
	if (key >= 'A' && key <= 'Z')
		return key - 'A' + 36;
	return -1;
}

// Must run inside rcu_read_lock, which __handle_sysrq holds. The index -1 is accepted and yields
// null, so an unknown key is treated like an empty slot.
static const struct sysrq_key_op *sysrq_key_op_at(int i)
{
	return i < 0 ? nullptr : rcu_dereference(sysrq_key_table[i]);
}

// Runs the action under the RCU read lock from lookup to the handler's return, so handlers must
// not sleep; this is also what lets sysrq_swap_key_op wait for a running one.
void __handle_sysrq(u8 key, bool check_mask)
{
	int orig_loglevel = console_loglevel;
	const struct sysrq_key_op *op;

	rcu_read_lock();
	// The header line is shown whatever the console level.
	console_loglevel = CONSOLE_LOGLEVEL_DEFAULT;
	op = sysrq_key_op_at(sysrq_key_index(key));
	if (op) {
		if (!check_mask || sysrq_on_mask(op->enable_mask)) {
			pr_info("sysrq: %s\n", op->action_msg);
			// The old level returns before the handler runs, not after, so that handlers which set
			// console_loglevel keep their change.
			console_loglevel = orig_loglevel;
			op->handler(key);
		} else {
			pr_info("sysrq: This sysrq operation is disabled.\n");
			console_loglevel = orig_loglevel;
		}
	} else {
		pr_info("sysrq: HELP : ");
		// Keys that share an action list it once, at its first key.
		for (int i = 0; i < SYSRQ_KEYS; i++) {
			const struct sysrq_key_op *p = sysrq_key_op_at(i);
			bool seen = false;

			if (!p)
				continue;
			// Looks back for the same action. The ten digits share one entry, so the help prints
			// loglevel(0-9) at slot 0 and skips slots 1 to 9.
			for (int j = 0; j < i && !seen; j++)
				seen = sysrq_key_op_at(j) == p;
			if (!seen)
				pr_cont("%s ", p->help_msg);
		}
		pr_cont("\n");
		console_loglevel = orig_loglevel;
	}
	rcu_read_unlock();
}

void handle_sysrq(u8 key)
{
	if (sysrq_on())
		__handle_sysrq(key, true);
}

// Replaces a slot only if it still holds the expected action, so registering fails with -1 on a
// taken key and unregistering fails if another action sits there. It waits for an RCU grace period
// and must be called where sleeping is allowed.
static int sysrq_swap_key_op(u8 key, const struct sysrq_key_op *remove, const struct sysrq_key_op *insert)
{
	int i = sysrq_key_index(key);
	int ret = -1;
	unsigned long flags;

	spin_lock_irqsave(&sysrq_key_table_lock, flags);
	if (i >= 0 && sysrq_key_table[i] == remove) {
		rcu_assign_pointer(sysrq_key_table[i], insert);
		ret = 0;
	}
	spin_unlock_irqrestore(&sysrq_key_table_lock, flags);
	// A handler of the removed action that is still running has finished after this.
	synchronize_rcu();
	return ret;
}

int register_sysrq_key(u8 key, const struct sysrq_key_op *op)
{
	if (sysrq_key_index(key) < 0)
		return 0;
	return sysrq_swap_key_op(key, nullptr, op);
}

// For a key outside the table there is nothing to remove, so a null op succeeds and a real one is
// refused.
int unregister_sysrq_key(u8 key, const struct sysrq_key_op *op)
{
	if (sysrq_key_index(key) < 0)
		return op ? -1 : 0;
	return sysrq_swap_key_op(key, op, nullptr);
}

// ---- /proc/sysrq-trigger ----

static ssize_t write_sysrq_trigger(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	char c;

	if (count) {
		// The first byte alone selects the action: writing "sb" syncs and does not reboot.
		if (copy_from_user(&c, buf, 1))
			return -EFAULT;
		__handle_sysrq((u8)c, false);
	}
	// The full count is reported as written, so a caller that loops over short writes does not
	// send the remaining characters as further keys.
	return (ssize_t)count;
}

// Seeking succeeds without moving, as the position has no meaning for this entry.
static loff_t sysrq_trigger_lseek(struct file *file, loff_t offset, int whence) { return file->f_pos; }

static const struct proc_ops sysrq_trigger_proc_ops = {
	.proc_write = write_sysrq_trigger,
	.proc_lseek = sysrq_trigger_lseek,
};

int sysrq_init(void)
{
	// Mode 0200 lets the owner write and nobody read. A failure is only logged, since keys
	// delivered by drivers work without the entry.
	if (!proc_create("sysrq-trigger", 0200, nullptr, &sysrq_trigger_proc_ops))
		pr_err("sysrq: Failed to register proc interface\n");
	return 0;
}
device_initcall(sysrq_init);
