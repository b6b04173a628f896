// What every EDAC reporter shares: the "edac" system bus whose root holds
// all EDAC directories, the ordered "edac-poller" workqueue every poll runs
// on, the operating method and the state names, and the start-up.
#include <zelvo/device.h>
#include <zelvo/edac.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/timer.h>
#include <zelvo/workqueue.h>

int edac_op_state = EDAC_OPSTATE_INVAL;

static const struct bus_type edac_subsys = {
	.name = "edac",
	.dev_name = "edac",
};

static struct workqueue_struct *edac_workqueue;

const struct bus_type *edac_get_sysfs_subsys(void) { return &edac_subsys; }

const char *edac_op_state_name(int state)
{
	switch (state) {
	case OP_ALLOC:
		return "ALLOC";
	case OP_RUNNING_POLL:
		return "POLLED";
	case OP_RUNNING_INTERRUPT:
		return "INTERRUPT";
	case OP_RUNNING_POLL_INTR:
		return "POLL-INTR";
	case OP_OFFLINE:
		return "OFFLINE";
	}
	return "UNKNOWN";
}

// A once-a-second poll lands on whole seconds, so that it shares its tick
// with the other timers rounded the same way.
unsigned long edac_poll_delay(unsigned int msec, unsigned long delay)
{
	return msec == 1000 ? round_jiffies_relative(delay) : delay;
}

bool edac_queue_work(struct delayed_work *work, unsigned long delay)
{
	return queue_delayed_work(edac_workqueue, work, delay);
}

bool edac_mod_work(struct delayed_work *work, unsigned long delay)
{
	return mod_delayed_work(edac_workqueue, work, delay);
}

bool edac_stop_work(struct delayed_work *work)
{
	bool ret = cancel_delayed_work_sync(work);
	flush_workqueue(edac_workqueue);
	return ret;
}

int edac_init(void)
{
	pr_info("EDAC MC: Ver: 3.0.0\n");

	int err = subsys_system_register(&edac_subsys, nullptr);
	if (err) {
		pr_err("Error registering toplevel EDAC sysfs dir\n");
		return err;
	}

	// Status bits left from before start-up would read as fresh errors.
	edac_pci_clear_parity_errors();

	err = edac_mc_sysfs_init();
	if (err)
		goto err_sysfs;

	edac_workqueue = alloc_ordered_workqueue("edac-poller", WQ_MEM_RECLAIM);
	if (!edac_workqueue) {
		pr_err("EDAC MC: Failure initializing workqueue\n");
		err = -ENODEV;
		goto err_wq;
	}
	return 0;

err_wq:
	edac_mc_sysfs_exit();
err_sysfs:
	bus_unregister(&edac_subsys);
	return err;
}
subsys_initcall(edac_init);
