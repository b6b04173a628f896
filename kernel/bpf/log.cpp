/*
 * The text log of a program or BTF load. Every message is formatted into
 * the record's staging buffer and copied to the user buffer at once, so
 * nothing is allocated while logging. A failed copy never fails the load
 * on the spot: the buffer is dropped, counting goes on, and finalisation
 * reports the fault.
 */
#include <zelvo/bpf_verifier.h>
#include <zelvo/sprintf.h>
#include <zelvo/uaccess.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/math64.h>
#include <zelvo/minmax.h>
#include <zelvo/errno.h>

int bpf_vlog_init(struct bpf_verifier_log *log, u32 log_level, char __user *log_buf, u32 log_size)
{
	log->level = log_level;
	log->ubuf = log_buf;
	log->len_total = log_size;

	/* A buffer comes with its size, and only for a log that is wanted. */
	if ((log_buf == nullptr) != (log_size == 0))
		return -EINVAL;
	if (log_buf && log_level == 0)
		return -EINVAL;
	if (log_level > BPF_LOG_MASK)
		return -EINVAL;
	if (log_size > BPF_LOG_MAX_LEN)
		return -EINVAL;
	return 0;
}

static u32 pos_in_ring(u64 pos, u32 len)
{
	u32 rem;
	div_u64_rem_32(pos, len, &rem);
	return rem;
}

static void bpf_vlog_update_len_max(struct bpf_verifier_log *log, u32 add_len)
{
	u64 len = log->end_pos + add_len;

	if (len > 0xffffffffULL)
		log->len_max = 0xffffffffU;
	else if (len > log->len_max)
		log->len_max = (u32)len;
}

static void bpf_vlog_write_fixed(struct bpf_verifier_log *log, u32 n, u32 nz)
{
	u32 new_n = 0;
	u64 cur_pos = log->end_pos;

	if (log->end_pos < log->len_total) {
		new_n = (u32)min_t(u64, log->len_total - log->end_pos, nz);
		/* The piece copied always ends the user's text. */
		log->kbuf[new_n - 1] = '\0';
	}
	log->end_pos += n;
	if (log->ubuf && new_n && copy_to_user(log->ubuf + cur_pos, log->kbuf, new_n))
		log->ubuf = nullptr;
}

static void bpf_vlog_write_rotating(struct bpf_verifier_log *log, u32 nz)
{
	u64 new_end = log->end_pos + nz;
	u32 new_n, buf_start, buf_end;
	const char *tail;

	if (new_end - log->start_pos >= log->len_total)
		log->start_pos = new_end - log->len_total;
	log->end_pos = new_end - 1;
	if (!log->ubuf)
		return;

	new_n = min_t(u32, nz, log->len_total);
	buf_start = pos_in_ring(new_end - new_n, log->len_total);
	buf_end = pos_in_ring(new_end, log->len_total);
	/* An end on the ring's boundary is the buffer's end, not its start. */
	if (buf_end == 0)
		buf_end = log->len_total;
	tail = log->kbuf + nz - new_n;

	if (buf_start < buf_end) {
		if (copy_to_user(log->ubuf + buf_start, tail, buf_end - buf_start))
			log->ubuf = nullptr;
		return;
	}
	/* Wraps (or fills the ring exactly): the end of the buffer, then its start. */
	if (copy_to_user(log->ubuf + buf_start, tail, log->len_total - buf_start) ||
	    copy_to_user(log->ubuf, log->kbuf + nz - buf_end, buf_end))
		log->ubuf = nullptr;
}

void bpf_verifier_vlog(struct bpf_verifier_log *log, const char *fmt, va_list args)
{
	u32 n = (u32)vscnprintf(log->kbuf, BPF_VERIFIER_TMP_LOG_SIZE, fmt, args);

	if (log->level == BPF_LOG_KERNEL) {
		bool newline = n && log->kbuf[n - 1] == '\n';

		pr_err("BPF: %s%s", log->kbuf, newline ? "" : "\n");
		return;
	}

	u32 nz = n + 1;
	bpf_vlog_update_len_max(log, nz);
	if (log->level & BPF_LOG_FIXED)
		bpf_vlog_write_fixed(log, n, nz);
	else
		bpf_vlog_write_rotating(log, nz);
}

void bpf_log(struct bpf_verifier_log *log, const char *fmt, ...)
{
	va_list args;

	if (!bpf_verifier_log_needed(log))
		return;
	va_start(args, fmt);
	bpf_verifier_vlog(log, fmt, args);
	va_end(args);
}

void bpf_vlog_reset(struct bpf_verifier_log *log, u64 new_pos)
{
	char zero = 0;
	u64 pos;

	if (WARN_ON_ONCE(new_pos > log->end_pos))
		return;
	if (!bpf_verifier_log_needed(log) || log->level == BPF_LOG_KERNEL)
		return;

	log->end_pos = new_pos;
	if (log->start_pos > new_pos)
		log->start_pos = new_pos;
	if (!log->ubuf)
		return;

	/*
	 * Fixed mode terminates one past the new end; compared in 64 bits so a
	 * text past 4 GiB cannot wrap the position onto the buffer's start.
	 */
	if (log->level & BPF_LOG_FIXED)
		pos = new_pos + 1;
	else
		pos = pos_in_ring(new_pos, log->len_total);
	if (pos < log->len_total && copy_to_user(log->ubuf + pos, &zero, 1))
		log->ubuf = nullptr;
}

/* Reverses [start, end) of the user buffer through the two halves of kbuf. */
static int bpf_vlog_reverse_ubuf(struct bpf_verifier_log *log, u32 start, u32 end)
{
	constexpr u32 half = BPF_VERIFIER_TMP_LOG_SIZE / 2;
	char *lbuf = log->kbuf, *rbuf = log->kbuf + half;

	while (end - start > 1) {
		u32 nn = min_t(u32, half, (end - start) / 2);

		if (copy_from_user(lbuf, log->ubuf + start, nn) ||
		    copy_from_user(rbuf, log->ubuf + end - nn, nn))
			return -EFAULT;
		for (u32 i = 0; i < nn / 2; i++) {
			char t = lbuf[i];
			lbuf[i] = lbuf[nn - 1 - i];
			lbuf[nn - 1 - i] = t;
			t = rbuf[i];
			rbuf[i] = rbuf[nn - 1 - i];
			rbuf[nn - 1 - i] = t;
		}
		if (copy_to_user(log->ubuf + start, rbuf, nn) ||
		    copy_to_user(log->ubuf + end - nn, lbuf, nn))
			return -EFAULT;
		start += nn;
		end -= nn;
	}
	return 0;
}

int bpf_vlog_finalize(struct bpf_verifier_log *log, u32 *log_size_actual)
{
	*log_size_actual = 0;
	if (!log || log->level == 0 || log->level == BPF_LOG_KERNEL)
		return 0;

	if (log->ubuf && log->start_pos) {
		/* The ring is full: three reversals bring start_pos to index 0. */
		u32 sublen = log->len_total - pos_in_ring(log->start_pos, log->len_total);
		int err = bpf_vlog_reverse_ubuf(log, 0, log->len_total);

		if (!err)
			err = bpf_vlog_reverse_ubuf(log, 0, sublen);
		if (!err)
			err = bpf_vlog_reverse_ubuf(log, sublen, log->len_total);
		if (err)
			log->ubuf = nullptr;
	}

	*log_size_actual = log->len_max;
	/* A buffer given but gone: a copy failed during the load. */
	if ((log->ubuf != nullptr) != (log->len_total != 0))
		return -EFAULT;
	if (log->ubuf && log->len_max > log->len_total)
		return -ENOSPC;
	return 0;
}
