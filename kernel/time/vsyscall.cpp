// The time records of the vDSO data page, refreshed after every timekeeping
// update and every time-zone change. User programs compute clock values from
// them without a system call; with a clock source that user space cannot
// read (mode 0) only the real-time and coarse values move, and the reader
// falls back to the system calls for the others.
#include <zelvo/timekeeper_internal.h>
#include <zelvo/vdso_datapage.h>
#include <zelvo/clocksource.h>
#include <zelvo/hrtimer.h>
#include <zelvo/byteorder.h>
#include <arch/barrier.h>

static void vdso_seq_inc(struct vdso_time_data *vd) { vd->seq = cpu_to_be32(be32_to_cpu(vd->seq) + 1); }

static void vdso_base_set(struct vdso_time_data *vd, int clock, u64 sec, u64 nsec)
{
	vd->basetime[clock].sec = cpu_to_be64(sec);
	vd->basetime[clock].nsec = cpu_to_be64(nsec);
}

// Seconds and nanoseconds (plain or shifted) with whole seconds carried out.
static void vdso_base_set_reduced(struct vdso_time_data *vd, int clock, u64 sec, u64 nsec, u64 nsec_per_sec)
{
	while (nsec >= nsec_per_sec) {
		nsec -= nsec_per_sec;
		sec++;
	}
	vdso_base_set(vd, clock, sec, nsec);
}

static void vdso_readout_set(struct vdso_time_data *vd, const struct clock_readout *r)
{
	vd->cycle_last = cpu_to_be64(r->last_cycles);
	vd->mask = cpu_to_be64(r->mask);
	vd->mult = cpu_to_be32(r->mult);
	vd->shift = cpu_to_be32(r->shift);
}

void vdso_update(struct timekeeper *tk)
{
	struct vdso_time_data *vdata = vdso_time_records();
	struct vdso_time_data *vc = &vdata[CS_HRES_COARSE];
	struct vdso_time_data *vr = &vdata[CS_RAW];
	u32 shift = tk->mono.shift;
	u64 snsec_per_sec = (u64)NSEC_PER_SEC << shift;
	s32 mode = tk->mono.clock->vdso_clock_mode;

	vdso_seq_inc(vc);
	vdso_seq_inc(vr);
	smp_wmb();

	vc->clock_mode = cpu_to_be32((u32)mode);
	vr->clock_mode = cpu_to_be32((u32)mode);

	u64 mono_sec = tk->wall_sec + (u64)tk->wall_to_mono.tv_sec;
	u64 coarse_nsec = tk->mono.shifted_nsec >> shift;
	vdso_base_set(vc, CLOCK_REALTIME, tk->wall_sec, tk->mono.shifted_nsec);
	vdso_base_set(vc, CLOCK_REALTIME_COARSE, tk->wall_sec, coarse_nsec);
	vdso_base_set_reduced(vc, CLOCK_MONOTONIC_COARSE, mono_sec, coarse_nsec + (u64)tk->wall_to_mono.tv_nsec,
			      NSEC_PER_SEC);
	vc->hrtimer_res = cpu_to_be32(hrtimer_resolution);

	if (mode != VDSO_CLOCKMODE_NONE) {
		vdso_readout_set(vc, &tk->mono);
		vdso_readout_set(vr, &tk->raw);

		u64 nsec = tk->mono.shifted_nsec + ((u64)tk->wall_to_mono.tv_nsec << shift);
		u64 sec = mono_sec;
		while (nsec >= snsec_per_sec) {
			nsec -= snsec_per_sec;
			sec++;
		}
		vdso_base_set(vc, CLOCK_MONOTONIC, sec, nsec);
		vdso_base_set_reduced(vc, CLOCK_BOOTTIME, sec + (u64)tk->mono_to_boot.tv_sec,
				      nsec + ((u64)tk->mono_to_boot.tv_nsec << shift), snsec_per_sec);
		vdso_base_set(vc, CLOCK_TAI, tk->wall_sec + (u64)(s64)tk->tai_offset, tk->mono.shifted_nsec);
		vdso_base_set(vr, CLOCK_MONOTONIC_RAW, tk->raw_sec, tk->raw.shifted_nsec);
	}

	smp_wmb();
	vdso_seq_inc(vc);
	vdso_seq_inc(vr);
}

void vdso_update_tz(void)
{
	struct vdso_time_data *vc = &vdso_time_records()[CS_HRES_COARSE];

	vc->tz_minuteswest = cpu_to_be32((u32)sys_tz.tz_minuteswest);
	vc->tz_dsttime = cpu_to_be32((u32)sys_tz.tz_dsttime);
}
