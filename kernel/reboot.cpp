/*
 * Taking the system down: restart, halt and power-off from the reboot
 * system call, SysRq, the panic path and hardware protection; the notifier
 * chains drivers prepare on and the sys-off handlers that finally reset or
 * switch off the board; orderly transitions that ask user space first.
 */
#include <zelvo/reboot.h>
#include <zelvo/bug.h>
#include <zelvo/capability.h>
#include <zelvo/cmdline.h>
#include <zelvo/cred.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/kmod.h>
#include <zelvo/kmsg_dump.h>
#include <zelvo/mutex.h>
#include <zelvo/notifier.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/syscore_ops.h>
#include <zelvo/sysctl.h>
#include <zelvo/sysrq.h>
#include <zelvo/uaccess.h>
#include <zelvo/umh.h>
#include <zelvo/workqueue.h>
#include <arch/ptrace.h>
#include <zelvo/kobject.h>
#include <uapi/reboot.h>

// A kernel_* transition goes from the stages that may sleep to those that may not: reboot
// notifiers, device shutdown, the preparation chain of a restart or power-off, syscore shutdown,
// the log dump and at last the machine_* call. The final sys-off callbacks wait in two atomic
// chains, run by do_restart_handlers and do_power_off_handlers. The system call runs its commands
// under one mutex. The orderly paths start a user-space program from a work item and fall back to
// the kernel_* functions when it cannot be started. The chains, system_state and reboot_mode are
// the state these paths share.
struct pid *cad_pid;

enum reboot_mode reboot_mode = REBOOT_COLD;
// Kept apart from reboot_mode: a "panic_" entry in the reboot= option sets this one and leaves the
// ordinary mode alone.
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
// May be null. When set, kernel_can_power_off counts it as a way to switch off and
// do_power_off_handlers wraps it in a temporary handler.
void (*pm_power_off)(void);

int C_A_D = 1;
// A writable array rather than a constant like reboot_cmd, because the poweroff_cmd sysctl edits
// it in place within POWEROFF_CMD_PATH_LEN bytes.
char poweroff_cmd[POWEROFF_CMD_PATH_LEN] = "/sbin/poweroff";
static const char reboot_cmd[] = "/sbin/reboot";

// The three blocking chains run in process context and their callbacks may sleep. The two atomic
// chains below run at the very end, where callbacks must not sleep.
static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);

// Held by reboot_call across a whole command, so two system calls cannot run transitions at once.
static DEFINE_MUTEX(system_transition_mutex);

/* ---- notifiers ---- */

int register_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

// The devres record holds only a pointer to the notifier block, hence the double indirection. The
// block itself stays the driver's.
static void devm_unregister_reboot_notifier(struct device *dev, void *res)
{
	WARN_ON(unregister_reboot_notifier(*(struct notifier_block **)res));
}

int devm_register_reboot_notifier(struct device *dev, struct notifier_block *nb)
{
	// The record is allocated before registering, so running out of memory leaves no registration
	// to undo.
	struct notifier_block **rcnb =
		(struct notifier_block **)devres_alloc(devm_unregister_reboot_notifier, sizeof(*rcnb), GFP_KERNEL);
	if (!rcnb)
		return -ENOMEM;
	int ret = register_reboot_notifier(nb);
	if (!ret) {
		*rcnb = nb;
		devres_add(dev, rcnb);
	} else {
		devres_free(rcnb);
	}
	return ret;
}

int register_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&restart_handler_list, nb);
}

int unregister_restart_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

int register_power_off_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_register(&power_off_handler_list, nb);
}

int unregister_power_off_handler(struct notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&power_off_handler_list, nb);
}

/* ---- sys-off handlers ---- */

struct sys_off_handler {
	// Embedded rather than pointed to, so that sys_off_notify can get from the chain's block back
	// to the whole record.
	struct notifier_block nb;
	int (*sys_off_cb)(struct sys_off_data *data);
	// Besides being the callback's argument, a non-null value here marks the static platform
	// record as taken.
	void *cb_data;
	enum sys_off_mode mode;
	bool blocking;
	// Points to either a blocking or an atomic chain head; the blocking flag tells which type to
	// cast it to, so the two must be set together.
	void *list;
};

// The one record of the platform priority, usable before allocation works.
static struct sys_off_handler platform_sys_off_handler;

// Gives out a zeroed record, or an ERR_PTR. Platform priority has a single static record, so a
// second request gets -EBUSY until the first is unregistered. Other priorities allocate.
static struct sys_off_handler *alloc_sys_off_handler(int priority)
{
	if (priority == SYS_OFF_PRIO_PLATFORM) {
		if (platform_sys_off_handler.cb_data)
			return (struct sys_off_handler *)ERR_PTR(-EBUSY);
		return &platform_sys_off_handler;
	}
	// Late in a transition nothing may sleep.
	gfp_t flags = system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL;
	struct sys_off_handler *h = (struct sys_off_handler *)kzalloc(sizeof(*h), flags);
	if (!h)
		return (struct sys_off_handler *)ERR_PTR(-ENOMEM);
	return h;
}

static void free_sys_off_handler(struct sys_off_handler *h)
{
	// Zeroing the static record clears cb_data, which makes it available again; it was never
	// allocated, so it must not reach kfree.
	if (h == &platform_sys_off_handler)
		memset(h, 0, sizeof(*h));
	else
		kfree(h);
}

// The one notifier function behind every sys-off record: it unpacks the chain's arguments into a
// sys_off_data on the stack, so callbacks must not keep the pointer. The callback's return value
// goes back to the chain and decides whether the walk goes on.
static int sys_off_notify(struct notifier_block *nb, unsigned long mode, void *cmd)
{
	struct sys_off_handler *h = container_of(nb, struct sys_off_handler, nb);
	struct sys_off_data data = {};

	data.cb_data = h->cb_data;
	data.mode = (int)mode;
	data.cmd = (const char *)cmd;
	return h->sys_off_cb(&data);
}

// Returns the record as a handle for unregister_sys_off_handler, or an ERR_PTR, never null. The
// mode selects the chain and whether it may sleep. An unknown mode gives -EINVAL after the record
// has been given back.
struct sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
						 int (*callback)(struct sys_off_data *data), void *cb_data)
{
	struct sys_off_handler *h = alloc_sys_off_handler(priority);
	int err;

	if (IS_ERR(h))
		return h;
	switch (mode) {
	case SYS_OFF_MODE_POWER_OFF_PREPARE:
		h->list = &power_off_prep_handler_list;
		h->blocking = true;
		break;
	case SYS_OFF_MODE_POWER_OFF:
		h->list = &power_off_handler_list;
		break;
	case SYS_OFF_MODE_RESTART_PREPARE:
		h->list = &restart_prep_handler_list;
		h->blocking = true;
		break;
	case SYS_OFF_MODE_RESTART:
		h->list = &restart_handler_list;
		break;
	default:
		free_sys_off_handler(h);
		return (struct sys_off_handler *)ERR_PTR(-EINVAL);
	}
	// The record is filled in completely before it joins a chain, since the chain may be called as
	// soon as it is linked.
	h->nb.notifier_call = sys_off_notify;
	h->nb.priority = priority;
	h->sys_off_cb = callback;
	h->cb_data = cb_data;
	h->mode = mode;

	// The default priority may be shared; any other must be unique in its chain.
	if (h->blocking) {
		auto *list = (struct blocking_notifier_head *)h->list;
		err = priority == SYS_OFF_PRIO_DEFAULT ? blocking_notifier_chain_register(list, &h->nb)
						       : blocking_notifier_chain_register_unique_prio(list, &h->nb);
	} else {
		auto *list = (struct atomic_notifier_head *)h->list;
		err = priority == SYS_OFF_PRIO_DEFAULT ? atomic_notifier_chain_register(list, &h->nb)
						       : atomic_notifier_chain_register_unique_prio(list, &h->nb);
	}
	if (err) {
		// Also reached when a unique priority is already used in that chain; for the platform
		// record this clears the mark set through cb_data.
		free_sys_off_handler(h);
		return (struct sys_off_handler *)ERR_PTR(err);
	}
	return h;
}

void unregister_sys_off_handler(struct sys_off_handler *h)
{
	int err;

	// Accepting null and error pointers lets do_power_off_handlers pass on its result without
	// checking whether registration took place or succeeded.
	if (IS_ERR_OR_NULL(h))
		return;
	if (h->blocking)
		err = blocking_notifier_chain_unregister((struct blocking_notifier_head *)h->list, &h->nb);
	else
		err = atomic_notifier_chain_unregister((struct atomic_notifier_head *)h->list, &h->nb);
	// Freed anyway: the caller gives it up either way.
	WARN_ON(err);
	free_sys_off_handler(h);
}

static void devm_unregister_sys_off_handler(struct device *dev, void *res)
{
	unregister_sys_off_handler(*(struct sys_off_handler **)res);
}

int devm_register_sys_off_handler(struct device *dev, enum sys_off_mode mode, int priority,
				  int (*callback)(struct sys_off_data *data), void *cb_data)
{
	// The slot comes first: if the registration then fails, only the slot has to be freed, and
	// devres_add runs only for a live handler.
	struct sys_off_handler **slot =
		(struct sys_off_handler **)devres_alloc(devm_unregister_sys_off_handler, sizeof(*slot), GFP_KERNEL);
	if (!slot)
		return -ENOMEM;
	struct sys_off_handler *h = register_sys_off_handler(mode, priority, callback, cb_data);
	if (IS_ERR(h)) {
		devres_free(slot);
		return (int)PTR_ERR(h);
	}
	*slot = h;
	devres_add(dev, slot);
	return 0;
}

int devm_register_power_off_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

int devm_register_restart_handler(struct device *dev, int (*callback)(struct sys_off_data *data), void *cb_data)
{
	return devm_register_sys_off_handler(dev, SYS_OFF_MODE_RESTART, SYS_OFF_PRIO_DEFAULT, callback, cb_data);
}

// Remembers the handle, because callers of unregister_platform_power_off know only their function
// pointer.
static struct sys_off_handler *platform_power_off_handler;

static int platform_power_off_notify(struct sys_off_data *data)
{
	// The board's routine travels as cb_data itself, so no further record is needed to hold it.
	void (*platform_power_off)(void) = (void (*)(void))data->cb_data;
	platform_power_off();
	return NOTIFY_DONE;
}

int register_platform_power_off(void (*power_off)(void))
{
	struct sys_off_handler *h = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
							     platform_power_off_notify, (void *)power_off);
	if (IS_ERR(h))
		return (int)PTR_ERR(h);
	platform_power_off_handler = h;
	return 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
	// Only the routine that was registered can remove itself; a call with another pointer changes
	// nothing.
	if (platform_power_off_handler && platform_power_off_handler->cb_data == (void *)power_off) {
		unregister_sys_off_handler(platform_power_off_handler);
		platform_power_off_handler = nullptr;
	}
}

// reboot_call uses this to turn a power-off that nothing could carry out into a halt.
bool kernel_can_power_off(void)
{
	return !atomic_notifier_call_chain_is_empty(&power_off_handler_list) || pm_power_off;
}

// Callbacks see reboot_mode as data->mode and the restart command, which may be null, as
// data->cmd.
void do_restart_handlers(char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode, cmd);
}

static int legacy_power_off_notify(struct sys_off_data *data)
{
	(void)data;
	if (pm_power_off)
		pm_power_off();
	return NOTIFY_DONE;
}

void do_power_off_handlers(void)
{
	// The board's old-style routine joins the chain for this one call.
	struct sys_off_handler *legacy = nullptr;

	// Registering here rather than at boot picks up whatever pm_power_off holds now. By this time
	// system_state is normally past SYSTEM_RUNNING, so the record is allocated with GFP_ATOMIC.
	if (pm_power_off)
		legacy = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_DEFAULT,
						  legacy_power_off_notify, nullptr);
	atomic_notifier_call_chain(&power_off_handler_list, 0, nullptr);
	// Reached only if no callback switched the machine off; without it the temporary record would
	// stay in the chain.
	unregister_sys_off_handler(legacy);
}

/* ---- transitions ---- */

// A uniprocessor has nowhere to move to; the mark keeps the task where it is.
static void migrate_to_reboot_cpu(void) { current->flags |= TASKF_NO_SETAFFINITY; }

// The part all three transitions share. Notifiers run first, while system_state still has its old
// value and user-space helpers can still be started.
static void kernel_shutdown_prepare(unsigned long event, void *data, enum system_states state)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, data);
	system_state = state;
	// Helpers are stopped before the devices, since a program started later could need a device
	// that is already shut down.
	usermodehelper_disable();
	device_shutdown();
}

// cmd may be null; it reaches the reboot notifiers and machine_restart, but the preparation chain
// gets neither the command nor the mode.
void kernel_restart(char *cmd)
{
	kernel_shutdown_prepare(SYS_RESTART, cmd, SYSTEM_RESTART);
	// Must precede syscore_shutdown: these callbacks may sleep, which is no longer possible once
	// the core is down.
	blocking_notifier_call_chain(&restart_prep_handler_list, 0, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	if (!cmd)
		pr_emerg("reboot: Restarting system\n");
	else
		pr_emerg("reboot: Restarting system with command '%s'\n", cmd);
	// Runs after the last message so that the dump includes it, and before the machine call, which
	// is not expected to return.
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
	machine_restart(cmd);
}

// Has no preparation chain of its own; only the reboot notifiers learn of a halt, through
// SYS_HALT.
void kernel_halt(void)
{
	kernel_shutdown_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: System halted\n");
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
	machine_halt();
}

// May return if no handler manages to switch the board off; hw_failure_poweroff_fn relies on that
// to try a restart next.
void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
	blocking_notifier_call_chain(&power_off_prep_handler_list, 0, nullptr);
	migrate_to_reboot_cpu();
	syscore_shutdown();
	pr_emerg("reboot: Power down\n");
	kmsg_dump_run(KMSG_DUMP_SHUTDOWN);
	machine_power_off();
}

// Skips the notifiers, device shutdown and syscore shutdown, so it does not depend on drivers that
// may be stuck. Only the log dump comes before the reset.
void emergency_restart(void)
{
	kmsg_dump_run(KMSG_DUMP_EMERG);
	system_state = SYSTEM_RESTART;
	machine_restart(nullptr);
}

/* ---- the reboot system call ---- */

long reboot_call(unsigned int magic1, unsigned int magic2, unsigned int cmd, void __user *arg)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	char buffer[256];
	long ret = 0;

	// The capability is checked against the user namespace that owns the caller's pid namespace,
	// so a container's administrator may end the container without rights over the host.
	if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
		return -EPERM;
	if (magic1 != REBOOT_GUARD_1 ||
	    (magic2 != REBOOT_GUARD_2A && magic2 != REBOOT_GUARD_2B && magic2 != REBOOT_GUARD_2C &&
	     magic2 != REBOOT_GUARD_2D))
		return -EINVAL;

	// Inside a child namespace the request ends that namespace's init instead.
	ret = pid_ns_reboot(pid_ns, cmd);
	if (ret)
		return ret;

	// Decided after the namespace step, so a request inside a child namespace keeps its original
	// command.
	if (cmd == REBOOT_CMD_POWER_OFF && !kernel_can_power_off())
		cmd = REBOOT_CMD_HALT;

	mutex_lock(&system_transition_mutex);
	switch (cmd) {
	case REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case REBOOT_CMD_HALT:
		kernel_halt();
		task_exit(0);
	case REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		task_exit(0);
	case REBOOT_CMD_RESTART2: {
		// Copies at most 255 bytes. A longer string arrives cut and without a terminator, which is
		// why the last byte is set to zero below.
		long n = strncpy_from_user(buffer, (const char __user *)arg, sizeof(buffer) - 1);
		if (n < 0) {
			ret = -EFAULT;
			break;
		}
		buffer[sizeof(buffer) - 1] = 0;
		kernel_restart(buffer);
		break;
	}
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}

// The four arguments arrive in registers 3 to 6; the first three are cut to 32 bits.
long sys_reboot(struct pt_regs *regs)
{
	return reboot_call((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], (unsigned int)regs->gpr[5],
			   (void __user *)regs->gpr[6]);
}

/* ---- orderly transitions ---- */

static bool poweroff_force;

static const char *const orderly_envp[] = {"HOME=/", "PATH=/sbin:/bin:/usr/sbin:/usr/bin", nullptr};

// Splits the string into words, so the command may carry arguments. UMH_WAIT_EXEC waits only until
// the program has been started: zero means it is running, not that the shutdown has succeeded.
static int run_cmd(const char *cmd)
{
	int argc;
	char **argv = argv_split(GFP_KERNEL, cmd, &argc);
	if (!argv)
		return -ENOMEM;
	int ret = call_usermodehelper(argv[0], argv, (char **)orderly_envp, UMH_WAIT_EXEC);
	argv_free(argv);
	return ret;
}

static void poweroff_work_fn(struct work_struct *work)
{
	(void)work;
	int ret = run_cmd(poweroff_cmd);
	// Without force a failed start is dropped silently and the system keeps running. With it, file
	// systems are synced first because user space will not do so.
	if (ret && poweroff_force) {
		pr_warn("reboot: Failed to start orderly shutdown: forcing the issue\n");
		emergency_sync();
		kernel_power_off();
	}
}
static DECLARE_WORK(poweroff_work, poweroff_work_fn);

void orderly_poweroff(bool force)
{
	// Sticky: a later call without force does not withdraw an earlier forced request that is still
	// queued.
	if (force)
		poweroff_force = true;
	schedule_work(&poweroff_work);
}

// Unlike power-off this always forces the restart when the program cannot be started.
static void reboot_work_fn(struct work_struct *work)
{
	(void)work;
	if (run_cmd(reboot_cmd)) {
		pr_warn("reboot: Failed to start orderly reboot: forcing the issue\n");
		emergency_sync();
		kernel_restart(nullptr);
	}
}
static DECLARE_WORK(reboot_work, reboot_work_fn);

void orderly_reboot(void) { schedule_work(&reboot_work); }

// The fallback for when user space was started but did not finish in time: a full power-off, then,
// should that return, a bare restart.
static void hw_failure_poweroff_fn(struct work_struct *work)
{
	(void)work;
	pr_emerg("reboot: Hardware protection timed-out. Trying forced poweroff\n");
	kernel_power_off();
	pr_emerg("reboot: Hardware protection shutdown failed. Trying emergency restart\n");
	emergency_restart();
}
static struct delayed_work hw_failure_poweroff_work;

// Goes from 1 to 0 for the first caller, which alone sees the test succeed; later calls take it
// below zero and only print their reason.
static atomic_t hw_protection_allowed = ATOMIC_INIT(1);

void hw_protection_shutdown(const char *reason, int ms_until_forced)
{
	pr_emerg("reboot: HARDWARE PROTECTION shutdown (%s)\n", reason);
	// Once per boot: the first request decides.
	if (!atomic_dec_and_test(&hw_protection_allowed))
		return;
	// The timer is armed before user space is asked, so a hanging shutdown program cannot prevent
	// it. Zero or a negative time means no deadline.
	if (ms_until_forced > 0) {
		INIT_DELAYED_WORK(&hw_failure_poweroff_work, hw_failure_poweroff_fn);
		schedule_delayed_work(&hw_failure_poweroff_work, msecs_to_jiffies((unsigned int)ms_until_forced));
	}
	orderly_poweroff(true);
}

/* ---- "reboot=", /sys/kernel/reboot/mode and the sysctls ---- */

int reboot_switch_setup(char *str)
{
	// Handles one comma-separated entry per turn and looks only at its first letter. For example
	// "panic_warm,hard" sets panic_reboot_mode to warm and reboot_mode to hard, as the target goes
	// back to reboot_mode each turn.
	for (;;) {
		enum reboot_mode *mode = &reboot_mode;
		if (!strncmp(str, "panic_", 6)) {
			mode = &panic_reboot_mode;
			str += 6;
		}
		switch (*str) {
		case 'w':
			*mode = REBOOT_WARM;
			break;
		case 'c':
			*mode = REBOOT_COLD;
			break;
		case 'h':
			*mode = REBOOT_HARD;
			break;
		case 's': {
			// "s" or "smp" with a processor number; this machine has one.
			const char *p = str + 1;
			if (!strncmp(p, "mp", 2))
				p += 2;
			// A digit makes this a processor choice and leaves the mode alone: "smp0" is accepted
			// quietly, "s1" prints the error. "soft" and a bare "smp" have no digit and select
			// REBOOT_SOFT.
			if (*p >= '0' && *p <= '9') {
				int cpu = (int)simple_strtoul(p, nullptr, 0);
				if (cpu >= 1)
					pr_err("reboot: Ignoring the CPU number in reboot= option. CPU %d exceeds possible "
					       "cpu number %d\n",
					       cpu, 1);
			} else {
				*mode = REBOOT_SOFT;
			}
			break;
		}
		case 'g':
			*mode = REBOOT_GPIO;
			break;
		default:
			// The restart methods and 'f' have no further effect here; others are ignored.
			break;
		}
		str = strchr(str, ',');
		if (!str)
			break;
		str++;
	}
	return 1;
}
boot_switch(reboot, reboot_switch_setup);

// Indexed by the enum value in both directions, so the order must match enum reboot_mode, and
// reboot_mode_store relies on each name being four letters long.
static const char *const reboot_mode_names[] = {"cold", "warm", "hard", "soft", "gpio"};

ssize_t reboot_mode_show(char *buf)
{
	const char *name = "undefined";
	if (reboot_mode >= REBOOT_COLD && reboot_mode <= REBOOT_GPIO)
		name = reboot_mode_names[reboot_mode];
	return sprintf(buf, "%s\n", name);
}

ssize_t reboot_mode_store(const char *buf, size_t count)
{
	if (!capable(CAP_SYS_BOOT))
		return -EPERM;
	// Comparing four characters ignores the newline that echo adds, so "warm\n" matches; anything
	// after the fourth character is ignored too.
	for (unsigned int i = 0; i < ARRAY_SIZE(reboot_mode_names); i++)
		if (!strncmp(buf, reboot_mode_names[i], 4)) {
			reboot_mode = (enum reboot_mode)i;
			return (ssize_t)count;
		}
	return -EINVAL;
}

static struct ctl_table kern_reboot_table[] = {
	{"poweroff_cmd", poweroff_cmd, POWEROFF_CMD_PATH_LEN, 0644, 0, proc_dostring, nullptr, nullptr, nullptr},
	{"ctrl-alt-del", &C_A_D, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
};

static ssize_t mode_show(struct kobject *, struct kobj_attribute *, char *buf) { return reboot_mode_show(buf); }
static ssize_t mode_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	return reboot_mode_store(buf, count);
}
static struct kobj_attribute reboot_mode_attr = __ATTR_RW(mode);
static struct attribute *reboot_attrs[] = {&reboot_mode_attr.attr, nullptr};
static const struct attribute_group reboot_attr_group = {.attrs = reboot_attrs};

// /sys/kernel/reboot/mode and the sysctls.
static int reboot_sysfs_sysctl_init(void)
{
	struct kobject *reboot_kobj = kobject_create_and_add("reboot", kernel_kobj);

	// If the group cannot be added, dropping the reference removes the directory again. The
	// sysctls are registered in either case, and the result reports only the sysfs part.
	if (reboot_kobj && sysfs_create_group(reboot_kobj, &reboot_attr_group)) {
		kobject_put(reboot_kobj);
		reboot_kobj = nullptr;
	}
	register_sysctl_sz("kernel", kern_reboot_table, ARRAY_SIZE(kern_reboot_table));
	return reboot_kobj ? 0 : -ENOMEM;
}
late_initcall(reboot_sysfs_sysctl_init);

/* ---- SysRq 'o' ---- */

static void sysrq_poweroff_work_fn(struct work_struct *work)
{
	(void)work;
	// Done from a work item because the key handler can run in interrupt context, while
	// kernel_power_off sleeps.
	kernel_power_off();
}
static DECLARE_WORK(sysrq_poweroff_work, sysrq_poweroff_work_fn);

static void sysrq_handle_poweroff(u8 key)
{
	(void)key;
	// Processor 0, the first online one (the only one).
	queue_work_on(0, system_wq, &sysrq_poweroff_work);
}

static const struct sysrq_key_op sysrq_poweroff_op = {
	.handler = sysrq_handle_poweroff,
	.help_msg = "poweroff(o)",
	.action_msg = "Power Off",
	.enable_mask = SYSRQ_ENABLE_BOOT,
};

int sysrq_poweroff_register(void)
{
	register_sysrq_key('o', &sysrq_poweroff_op);
	return 0;
}
subsys_initcall(sysrq_poweroff_register);
