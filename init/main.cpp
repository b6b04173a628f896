// The main start-up routine: brings the subsystems up in their fixed order,
// parses the command line, then hands the boot task to the rest routine.
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/proc_ns.h>
#include <zelvo/kernel.h>
#include <zelvo/percpu.h>
#include <zelvo/sched.h>
#include <zelvo/random.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/kthread.h>
#include <zelvo/cred.h>
#include <zelvo/signal.h>
#include <zelvo/gfp.h>
#include <zelvo/utsname.h>
#include <zelvo/key.h>
#include <zelvo/cgroup.h>
#include <zelvo/init.h>
#include <zelvo/fs.h>
#include <zelvo/pagemap.h>
#include <zelvo/cgroup.h>
#include <zelvo/workqueue.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/console.h>
#include <zelvo/completion.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/slab.h>
#include <zelvo/maple_tree.h>
#include <zelvo/radix-tree.h>
#include <zelvo/rcupdate.h>
#include <zelvo/extable.h>
#include <zelvo/srcu.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/bug.h>
#include <net/net_namespace.h>
#include <zelvo/jump_label.h>
#include <arch/irqflags.h>
#include <arch/machdep.h>
#include <arch/code-patching.h>
#include <arch/static_call.h>

bool early_irqs_disabled;
bool rodata_protect = true;
enum system_states system_state;
unsigned long loops_per_jiffy = 1UL << 12;

// The board's interrupt controller, then the dispatch's source of pending
// interrupts, without which no interrupt could ever be taken.
static void arch_irq_setup(void)
{
	if (ppc_md.init_IRQ)
		ppc_md.init_IRQ();
	BUG_ON(!ppc_md.get_irq);
	static_call_update(ppc_get_irq, ppc_md.get_irq);
}

extern "C" void kernel_start_main(void)
{
	char *command_line;

	init_stack[0] = STACK_END_MAGIC;
	cgroup_init_early_boot();
	arch_local_irq_disable();
	early_irqs_disabled = true;

	cpuhp_boot_cpu_init();
	pr_notice("%s", zelvo_banner);
	arch_setup(&command_line);
	bootconfig_strip();
	setup_command_line(command_line);
	// The per-CPU first chunk, from boot memory.
	percpu_areas_setup();
	cpuhp_boot_cpu_state_init();

	pr_notice("Kernel command line: %s\n", saved_cmdline);
	static_key_initialized = true;
	parse_early_switches();
	parse_kernel_command_line(static_cmdline);

	// Seeded before interrupts: the platform's seed words, the system's name and the command line.
	random_boot_seed(command_line);
	printk_log_buf_setup(0);
	vfs_caches_early_init();
	exception_table_sort_boot();

	// The page allocator takes over from boot memory.
	mm_core_init_boot();
	text_poke_init();

	// The scheduler: from here on the boot task is the idle task of the run queue.
	sched_init_boot();
	if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n"))
		arch_local_irq_disable();

	radix_tree_init();
	maple_tree_init();
	// Queueing works from here on; running waits for the init thread.
	workqueue_init_early_boot();
	rcu_start_up();

	// Interrupt descriptors before the interrupt controller is set up.
	irq_early_init();
	arch_irq_setup();

	// The tick needs no set-up of its own with one processor: the timer
	// wheel and the hrtimer queues, then the softirqs they run in.
	timer_wheel_init();
	// Sleepable-RCU domains asked for a grace period so far get their work queued.
	srcu_start_up();
	hrtimer_queues_init();
	softirq_early_init();
	// Timekeeping on the "jiffies" clock source, then the platform's time
	// base; the fs initcall level switches to the best one.
	timekeeping_init_boot();
	time_init();
	// Timekeeping runs: the clock joins the pool, and the boot task gets its canary.
	random_boot_start();
	current->stack_canary = get_random_u32();

	WARN(!irqs_disabled(), "Interrupts were enabled early\n");
	early_irqs_disabled = false;
	arch_local_irq_enable();

	// The slab's flush workqueue, then the consoles.
	slab_init_late();
	console_init_calls();
	if (late_panic_kind)
		panic("Too many boot %s vars at `%s'", late_panic_kind, late_panic_param);
	// The RAM disk's check against the lowest usable frame comes with the
	// page allocator's record of it.

	// Every populated zone gets its own per-CPU page lists.
	pageset_init_boot();
	// The run-queue clock reads the time base from here on (0 before);
	// delays count time-base ticks.
	sched_clock_start();
	calibrate_delay();

	// The process-id allocator, the anonymous-mapping, credential, task
	// and namespace caches, keys, network namespaces, the VFS and page
	// caches, signals, sequence files, /proc, nsfs and control groups are
	// brought up here, in that order, as they are built.
	pid_table_init();
	anon_vma_caches_init();
	cred_cache_init();
	fork_cache_init(totalram_pages());
	process_caches_init();
	uts_ns_cache_init();
	keys_start();
	net_ns_init();
	vfs_caches_setup();
	pagecache_init_boot();
	sigqueue_cache_init();
	seq_file_init();
	proc_root_init_boot();
	nsfs_init_boot();
	cgroup_init_boot();

	rest_start();
}

// The boot task's last steps: init (pid 1) and kthreadd (pid 2) are forked,
// in that order, then the boot task becomes the idle task.
void rest_start(void)
{
	rcu_scheduler_start();

	// A user-mode thread, since it becomes the first program; it may not
	// be moved off its processor.
	pid_t pid = user_mode_thread_fork(init_thread_main, nullptr, DUP_FS);
	BUG_ON(pid < 0);
	rcu_read_lock();
	struct task_struct *tsk = task_lookup_pid_ns(pid, &init_pid_ns);
	tsk->flags |= TASKF_NO_SETAFFINITY;
	rcu_read_unlock();

	pid = kernel_thread_fork(kthreadd, nullptr, "kthreadd", DUP_FS | DUP_FILES);
	BUG_ON(pid < 0);
	rcu_read_lock();
	kthreadd_task_ref = task_lookup_pid_ns(pid, &init_pid_ns);
	kthread_creator_task = kthreadd_task_ref;
	rcu_read_unlock();

	// init creates no kernel thread before this.
	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_ready);

	// The first schedule runs init and kthreadd; the boot task comes back
	// only when nothing else can run.
	schedule_preempt_disabled_call();
	cpu_startup_entry(CPUHP_ONLINE);
}
