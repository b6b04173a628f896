// /proc/driver/rtc: the time, the wake alarm and the interrupt settings of
// rtc0, then what its driver adds.
#include <zelvo/proc_fs.h>
#include <zelvo/rtc.h>
#include <zelvo/seq_file.h>

static const char *rtc_yes_no(bool b) { return b ? "yes" : "no"; }

static int rtc_proc_show(struct seq_file *seq, void *offset)
{
	(void)offset;
	struct rtc_device *rtc = (struct rtc_device *)seq->private_;
	const struct rtc_driver_ops *ops = rtc->ops;
	struct rtc_wake_alarm alarm;
	struct rtc_time tm;

	if (!rtc_read_time(rtc, &tm))
		seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);
	if (!rtc_read_alarm(rtc, &alarm)) {
		seq_printf(seq, "alrm_time\t: %ptRt\n", &alarm.time);
		seq_printf(seq, "alrm_date\t: %ptRd\n", &alarm.time);
		seq_printf(seq, "alarm_IRQ\t: %s\n", rtc_yes_no(alarm.enabled));
		seq_printf(seq, "alrm_pending\t: %s\n", rtc_yes_no(alarm.pending));
		seq_printf(seq, "update IRQ enabled\t: %s\n", rtc_yes_no(rtc->update_timer.enabled));
		seq_printf(seq, "periodic IRQ enabled\t: %s\n", rtc_yes_no(rtc->periodic_enabled));
		seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->periodic_freq);
		seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
	}
	seq_puts(seq, "24hr\t\t: yes\n");
	if (ops && ops->proc)
		ops->proc(rtc->dev.parent, seq);
	return 0;
}

// Only the first clock has the file; it is removed only when it was made.
static struct proc_dir_entry *rtc_proc_entry;

void rtc_proc_add_device(struct rtc_device *rtc)
{
	if (rtc->id == 0)
		rtc_proc_entry = proc_create_single_data("driver/rtc", 0, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(struct rtc_device *rtc)
{
	if (rtc->id == 0 && rtc_proc_entry) {
		remove_proc_entry("driver/rtc", nullptr);
		rtc_proc_entry = nullptr;
	}
}
