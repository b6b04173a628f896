// Helpers that any program type may call: map access, clocks, facts of the
// current task, string conversion, formatted output, spin locks and timers
// inside map values, bounded loops, dynamic pointers; the base prototype
// lookup that every program type falls back to; and the kernel functions
// for program-allocated objects, lists, trees, tasks and control groups.
#include <zelvo/bpf_helpers.h>
#include <net/filter_xdp.h>
#include <zelvo/bug.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/capability.h>
#include <zelvo/cgroup.h>
#include <zelvo/cred.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/kernel.h>
#include <zelvo/kernfs.h>
#include <zelvo/module.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/preempt.h>
#include <zelvo/rcupdate.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/time.h>
#include <zelvo/timekeeping.h>
#include <zelvo/uaccess.h>
#include <zelvo/uidgid.h>
#include <zelvo/user_namespace.h>
#include <net/filter_skb.h>
#include <net/xdp.h>

// Registers carry 64-bit values. Both casts pass through unsigned long, so where that type has 32
// bits, PTR keeps only the low half of a register.
#define PTR(x) ((void *)(unsigned long)(x))
// Going through unsigned long makes the widening zero-extend: on a 32-bit machine address
// 0xc0001000 becomes 0x00000000c0001000, not a value with its upper half set.
#define U64(p) ((u64)(unsigned long)(p))

// ---- Maps ----

BPF_HELPER(bpf_map_lookup_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r3, (void)r4, (void)r5;
	// All the map helpers work this way: the map's own ops table picks the implementation for its
	// type. The prototype lets the result be null, so a program has to test it before use.
	return U64(map->ops->map_lookup_elem(map, PTR(r2)));
}

BPF_HELPER(bpf_map_update_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r5;
	// A negative error keeps its sign when widened to 64 bits, so a program can test the result as
	// a signed number. r4 carries the update flags on to the map type unchanged.
	return (u64)map->ops->map_update_elem(map, PTR(r2), PTR(r3), r4);
}

BPF_HELPER(bpf_map_delete_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r3, (void)r4, (void)r5;
	return (u64)map->ops->map_delete_elem(map, PTR(r2));
}

BPF_HELPER(bpf_map_push_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r4, (void)r5;
	return (u64)map->ops->map_push_elem(map, PTR(r2), r3);
}

BPF_HELPER(bpf_map_pop_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r3, (void)r4, (void)r5;
	// The element is written to the buffer in r2. That buffer may start uninitialised, which is
	// why the pop and peek prototypes mark it both uninit and written.
	return (u64)map->ops->map_pop_elem(map, PTR(r2));
}

BPF_HELPER(bpf_map_peek_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r3, (void)r4, (void)r5;
	return (u64)map->ops->map_peek_elem(map, PTR(r2));
}

BPF_HELPER(bpf_map_lookup_percpu_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r4, (void)r5;
	// The processor number is cut to 32 bits before the map type sees it, so the upper half of r3
	// has no effect.
	return U64(map->ops->map_lookup_percpu_elem(map, PTR(r2), (u32)r3));
}

BPF_HELPER(bpf_for_each_map_elem)
{
	struct bpf_map *map = (struct bpf_map *)PTR(r1);
	(void)r5;
	// The map type does the walking. It receives the callback in r2, the program's context in r3
	// and the flags in r4, and its result goes back as it is.
	return (u64)map->ops->map_for_each_callback(map, PTR(r2), PTR(r3), r4);
}

// ---- Clocks, processor and task facts ----

BPF_HELPER(bpf_ktime_get_ns)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// The fast accessors can be called from any context, even an NMI that interrupts a timekeeping
	// update, where the ordinary clock read could spin forever.
	return ktime_get_mono_fast_ns();
}

BPF_HELPER(bpf_ktime_get_boot_ns)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	return ktime_get_boot_fast_ns();
}

BPF_HELPER(bpf_ktime_get_tai_ns)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	return ktime_get_tai_fast_ns();
}

BPF_HELPER(bpf_ktime_get_coarse_ns)
{
	struct timespec64 ts;

	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// The coarse clock returns the time stored at the last tick instead of reading the hardware,
	// trading precision for speed.
	ktime_get_coarse_ts64(&ts);
	// Past this many seconds the nanoseconds no longer fit a signed 64-bit value.
	if (ts.tv_sec >= 9223372036LL)
		return 0x7fffffffffffffffULL;
	// For example, 2 seconds and 5 nanoseconds give 2000000005. The multiplication is done in 64
	// bits because the left operand is cast first.
	return (u64)ts.tv_sec * 1000000000ULL + (u64)ts.tv_nsec;
}

BPF_HELPER(bpf_jiffies64)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// The accessor is used, rather than a plain load of the counter, because a 32-bit machine
	// cannot read 64 bits in one step and could see two halves from different ticks.
	return get_jiffies_64();
}

BPF_HELPER(bpf_get_smp_processor_id)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	return (u64)smp_processor_id();
}

BPF_HELPER(bpf_get_numa_node_id)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// The node is a constant: every caller is told it runs on node 0.
	return 0;
}

BPF_HELPER(bpf_get_current_pid_tgid)
{
	struct task_struct *task = current;

	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	if (unlikely(!task))
		return (u64)-EINVAL;
	// The thread group id fills the upper half and the thread's own id the lower. Group 100 with
	// thread 101 gives 100 << 32 | 101. The cast to u32 keeps a sign bit from spreading over the
	// other half.
	return (u64)(u32)task->thread_group_id << 32 | (u32)task->pid;
}

BPF_HELPER(bpf_get_current_uid_gid)
{
	struct task_struct *task = current;

	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	if (unlikely(!task))
		return (u64)-EINVAL;
	const struct cred *cred = current_cred();
	// Ids are translated into the initial user namespace, so a program sees the same numbers
	// whatever namespace the task lives in.
	uid_t uid = from_kuid(&init_user_ns, cred->uid);
	gid_t gid = from_kgid(&init_user_ns, cred->gid);
	// The group id goes in the upper half and the user id in the lower, so truncating the result
	// to 32 bits gives the user id.
	return (u64)gid << 32 | uid;
}

BPF_HELPER(bpf_get_current_comm)
{
	struct task_struct *task = current;
	char *buf = (char *)PTR(r1);
	u32 size = (u32)r2;

	(void)r3, (void)r4, (void)r5;
	// The buffer is cleared even on failure, because its prototype marks it as written and the
	// program may read it afterwards.
	if (unlikely(!task)) {
		memset(buf, 0, size);
		return (u64)-EINVAL;
	}
	// Truncated, terminated and padded with zeros, so nothing stale reaches the program.
	u32 n = (u32)strnlen(task->command_name, sizeof(task->command_name));
	// One byte is kept for the terminator. With size 4 and the name "worker", n becomes 3 and the
	// buffer holds "wor" and a zero. The size must be at least 1, since size - 1 would wrap at
	// zero.
	if (n > size - 1)
		n = size - 1;
	memcpy(buf, task->command_name, n);
	memset(buf + n, 0, size - n);
	return 0;
}

// A control group without a kernfs node reports id 0, the same value the ancestor helper gives for
// a level that does not exist.
static u64 cgroup_id_of(const struct cgroup *cgrp) { return cgrp->kn ? cgrp->kn->id : 0; }

BPF_HELPER(bpf_get_current_cgroup_id)
{
	(void)r1, (void)r2, (void)r3, (void)r4, (void)r5;
	// The read section keeps the task's control group from being freed between finding it and
	// reading its id. Only the number leaves the section, so no reference is taken.
	rcu_read_lock();
	u64 id = cgroup_id_of(task_dfl_cgroup(current));
	rcu_read_unlock();
	return id;
}

BPF_HELPER(bpf_get_current_ancestor_cgroup_id)
{
	int level = (int)r1;
	u64 id = 0;

	(void)r2, (void)r3, (void)r4, (void)r5;
	rcu_read_lock();
	struct cgroup *cgrp = task_dfl_cgroup(current);
	// ancestors is indexed by depth, with the root at 0 and the group itself at its own level. A
	// group at level 2 accepts 0, 1 and 2; a negative or deeper level leaves the id at 0.
	if (level >= 0 && level <= cgrp->level)
		id = cgroup_id_of(cgrp->ancestors[level]);
	rcu_read_unlock();
	return id;
}

BPF_HELPER(bpf_per_cpu_ptr)
{
	(void)r3, (void)r4, (void)r5;
	// One processor: its copy is the variable itself, any other number has none.
	if ((u32)r2 >= 1)
		return 0;
	return (u64)(unsigned long)r1;
}

BPF_HELPER(bpf_this_cpu_ptr)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	return (u64)(unsigned long)r1;
}

BPF_HELPER(bpf_kptr_xchg)
{
	void **kptr = (void **)PTR(r1);
	(void)r3, (void)r4, (void)r5;
	// The swap is atomic, so of two racing callers each old pointer reaches just one. The
	// prototype treats the new pointer as released by the program and the old one, which may be
	// null, as handed to it.
	return U64(xchg(kptr, PTR(r2)));
}

BPF_HELPER(bpf_perf_event_output)
{
	// Only the low 32 bits of the flags may be set. The context in r1 is not used, and the record
	// in r4 and r5 is passed on without extra fragments.
	if (unlikely(r3 >> 32))
		return (u64)-EINVAL;
	return bpf_event_output((struct bpf_map *)PTR(r2), r3, PTR(r4), r5, nullptr, 0, nullptr);
}

// ---- String to integer ----

static int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	c = (char)tolower(c);
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	// 16 is not a digit in any supported base, so the parsing loop stops on such a character
	// without a separate test.
	return 16;
}

// Parses into *res: bytes consumed, or a negative error; *negative tells a leading '-'.
static int __bpf_strtoull(const char *buf, size_t buf_len, u64 flags, u64 *res, bool *negative)
{
	// The low bits of flags carry the number base. Zero asks for it to be detected from the
	// prefix; any bit outside the mask is refused below.
	unsigned int base = (unsigned int)(flags & BPF_STRTOX_BASE_MASK);
	const char *cur = buf, *end = buf + buf_len;
	char str[64];

	if (!buf || !buf_len || (flags & ~(u64)BPF_STRTOX_BASE_MASK) ||
	    (base != 0 && base != 8 && base != 10 && base != 16))
		return -EINVAL;
	while (cur < end && isspace(*cur))
		cur++;
	*negative = cur < end && *cur == '-';
	if (*negative)
		cur++;
	// Leading blanks and the sign count as consumed, so the returned length is measured from the
	// start of the caller's buffer.
	size_t consumed = (size_t)(cur - buf);
	size_t len = buf_len - consumed;
	if (!len)
		return -EINVAL;
	// The input need not be terminated, so up to 63 characters are copied and a zero is added.
	// Anything past them is not parsed, and the look-ahead at s[1] and s[2] stops at the zero.
	if (len > sizeof(str) - 1)
		len = sizeof(str) - 1;
	memcpy(str, cur, len);
	str[len] = 0;

	const char *s = str;
	if (base == 0) {
		// The prefix counts only when a hex digit follows it. "0x1f" is read in base 16, while
		// "0xg" falls to base 8, reads the single digit 0 and stops at the x, consuming one
		// character.
		if (s[0] == '0' && tolower(s[1]) == 'x' && hex_value(s[2]) < 16) {
			base = 16;
			s += 2;
		} else {
			base = s[0] == '0' ? 8 : 10;
		}
	} else if (base == 16 && s[0] == '0' && tolower(s[1]) == 'x' && hex_value(s[2]) < 16) {
		s += 2;
	}

	u64 value = 0;
	const char *digits = s;
	bool overflow = false;
	for (int d; (d = hex_value(*s)) < (int)base; s++) {
		// This tests whether value * base + d would pass the 64-bit maximum before computing it.
		// In base 10 with value 1844674407370955161, digit 5 still fits and digit 6 does not.
		// Scanning goes on after an overflow, and the flag turns the result into -ERANGE.
		if (value > (~0ULL - (u64)d) / base)
			overflow = true;
		value = value * base + (u64)d;
	}
	// At least one digit is required, so "-" followed by a letter is an error, not zero.
	if (s == digits)
		return -EINVAL;
	if (overflow)
		return -ERANGE;
	*res = value;
	// For "  -42z" the two blanks and the sign give 3 and the digits 2, so 5 is returned and the z
	// is left to the caller.
	return (int)(consumed + (size_t)(s - str));
}

// Parses the magnitude without a sign, then applies the sign and range checks here. *res is zeroed
// first, so on each error path the program finds 0 there. On success err holds the number of
// characters consumed, which is the return value.
BPF_HELPER(bpf_strtol)
{
	s64 *res = (s64 *)PTR(r4);
	u64 value;
	bool negative;

	(void)r5;
	*res = 0;
	int err = __bpf_strtoull((const char *)PTR(r1), (size_t)(u32)r2, r3, &value, &negative);
	if (err < 0)
		return (u64)(s64)err;
	s64 v;
	if (negative) {
		// The negative side reaches one further than the positive side, so a magnitude of exactly
		// 1 << 63 passes here, while the positive branch refuses it.
		if (value > (1ULL << 63))
			return (u64)-ERANGE;
		v = (s64)(0 - value);
	} else {
		if (value >> 63)
			return (u64)-ERANGE;
		v = (s64)value;
	}
	// The value must also fit the machine's long. Where long has 32 bits, 2147483647 passes and
	// 2147483648 gives -ERANGE.
	if (v != (s64)(long)v)
		return (u64)-ERANGE;
	*res = v;
	return (u64)(s64)err;
}

BPF_HELPER(bpf_strtoul)
{
	u64 *res = (u64 *)PTR(r4);
	u64 value;
	bool negative;

	(void)r5;
	*res = 0;
	int err = __bpf_strtoull((const char *)PTR(r1), (size_t)(u32)r2, r3, &value, &negative);
	if (err < 0)
		return (u64)(s64)err;
	// A minus sign is refused whatever follows it, so even "-0" is an error.
	if (negative)
		return (u64)-EINVAL;
	if (value != (unsigned long)value)
		return (u64)-ERANGE;
	*res = value;
	return (u64)(s64)err;
}

BPF_HELPER(bpf_strncmp)
{
	(void)r4, (void)r5;
	// The length limits how much of r1 is read, because only the string in r3 has to be
	// terminated. The int result is sign-extended so that "less than" stays negative for the
	// program.
	return (u64)(s64)strncmp((const char *)PTR(r1), (const char *)PTR(r3), (size_t)(u32)r2);
}

// ---- Formatted output ----

// Per-CPU scratch: a binary-argument area and an output buffer per nesting level.
struct bpf_bprintf_buffers {
	char bin_args[MAX_BPRINTF_BIN_ARGS];
	char buf[MAX_BPRINTF_BUF];
};
static struct bpf_bprintf_buffers bpf_bprintf_bufs[MAX_BPRINTF_NEST_LEVEL];
// Index of the first free level, and also the number of levels in use. It changes only with
// interrupts off, so an interrupt cannot claim the level being handed out.
static int bpf_bprintf_nest_level;

// Claims the next level. A program that interrupts another one while it is formatting gets a
// different pair of buffers, and when all levels are taken the caller gets -EBUSY.
static int try_get_buffers(struct bpf_bprintf_buffers **bufs)
{
	unsigned long flags;

	local_irq_save(flags);
	if (WARN_ON_ONCE(bpf_bprintf_nest_level >= MAX_BPRINTF_NEST_LEVEL)) {
		local_irq_restore(flags);
		return -EBUSY;
	}
	*bufs = &bpf_bprintf_bufs[bpf_bprintf_nest_level++];
	local_irq_restore(flags);
	return 0;
}

// Gives back the most recently claimed level, so users have to release in the reverse order of
// claiming. Clearing both pointers makes a second call on the same data do nothing.
void bpf_bprintf_release(struct bpf_bprintf_data *data)
{
	unsigned long flags;

	if (!data->bin_args && !data->buf)
		return;
	local_irq_save(flags);
	if (!WARN_ON_ONCE(bpf_bprintf_nest_level == 0))
		bpf_bprintf_nest_level--;
	local_irq_restore(flags);
	data->bin_args = nullptr;
	data->buf = nullptr;
}

static char *align4(char *p) { return (char *)(((unsigned long)p + 3) & ~3UL); }

// Checks the format one conversion at a time and, when binary arguments are wanted, packs each
// argument into the scratch area in the layout bstr_printf reads. Strings, symbols and addresses
// are turned into text now, while numbers stay raw. On success the caller must call
// bpf_bprintf_release; on failure that has already been done here.
int bpf_bprintf_prepare(const char *fmt, u32 fmt_size, const u64 *raw_args, u32 num_args,
			struct bpf_bprintf_data *data)
{
	// Without arguments there is nothing to pack, so a plain format claims no level unless the
	// caller also wants the output buffer.
	bool get_buffers = (data->get_bin_args && num_args) || data->get_buf;
	char *tmp_buf = nullptr, *tmp_buf_end = nullptr;
	struct bpf_bprintf_buffers *buffers = nullptr;
	u32 num_spec = 0;
	int err = 0;

	data->bin_args = nullptr;
	data->buf = nullptr;
	// The loop below runs until it meets the terminator, so the terminator has to lie within
	// fmt_size.
	if (!memchr(fmt, 0, fmt_size))
		return -EINVAL;
	if (get_buffers) {
		err = try_get_buffers(&buffers);
		if (err)
			return err;
		if (data->get_bin_args && num_args) {
			tmp_buf = buffers->bin_args;
			tmp_buf_end = tmp_buf + MAX_BPRINTF_BIN_ARGS;
			data->bin_args = (u32 *)(void *)tmp_buf;
		}
		// The level is held whenever buffers were taken, so release sees one of the two.
		data->buf = buffers->buf;
	}

	for (u32 i = 0; fmt[i]; i++) {
		if ((!isprint(fmt[i]) && !isspace(fmt[i])) || !isascii(fmt[i])) {
			err = -EINVAL;
			goto out;
		}
		if (fmt[i] != '%')
			continue;
		// "%%" prints a percent sign and uses no argument, so num_spec stays as it is.
		if (fmt[i + 1] == '%') {
			i++;
			continue;
		}
		// A conversion without an argument is refused. Surplus arguments are not an error: they
		// are never read.
		if (num_spec >= num_args) {
			err = -EINVAL;
			goto out;
		}

		i++;
		// Flags and a width are skipped, so "%05d" passes. There is no precision: in "%.3d" the
		// dot reaches the final check and gives -EINVAL.
		while (fmt[i] == '0' || fmt[i] == '+' || fmt[i] == '-' || fmt[i] == ' ')
			i++;
		if (fmt[i] >= '1' && fmt[i] <= '9') {
			i++;
			while (isdigit(fmt[i]))
				i++;
		}

		// With no argument array the value is taken as 0, so a caller can have just the format
		// checked.
		u64 cur_arg = raw_args ? raw_args[num_spec] : 0;
		char fmt_ptype = 0;

		if (fmt[i] == 'p') {
			char next = fmt[i + 1];
			if ((next == 'k' || next == 'u') && fmt[i + 2] == 's') {
				fmt_ptype = next;
				// Moves from the p to the s, the last character of the conversion, so that the
				// loop's own increment steps past it.
				i += 2;
				goto fmt_str;
			}
			if (next == 0 || next == 'K' || next == 'x' || next == 's' || next == 'S' || isspace(next) ||
			    ispunct(next)) {
				// The pointer itself: rendered later from its word.
				if (tmp_buf) {
					// Words are stored on 4-byte boundaries because the binary printer aligns in
					// the same way before each word it reads.
					tmp_buf = align4(tmp_buf);
					if (tmp_buf_end - tmp_buf < 4) {
						err = -ENOSPC;
						goto out;
					}
					u32 word = (u32)cur_arg;
					memcpy(tmp_buf, &word, 4);
					tmp_buf += 4;
				}
				// Only the p is consumed. A suffix such as x or K is then passed over as ordinary
				// text here, and the printer interprets it later.
				num_spec++;
				continue;
			}
			if (next == 'B') {
				// The symbol text is made now: the program may not see it later.
				if (tmp_buf) {
					long room = tmp_buf_end - tmp_buf;
					int n = snprintf(tmp_buf, (size_t)room, "%pB", PTR(cur_arg));
					// snprintf returns the length the full text needs, without the terminator. n +
					// 1 > room therefore catches a cut-off text and also an area that is already
					// full.
					if (n + 1 > room) {
						err = -ENOSPC;
						goto out;
					}
					tmp_buf += n + 1;
				}
				i++;
				num_spec++;
				continue;
			}
			if ((next == 'i' || next == 'I') && (fmt[i + 2] == '4' || fmt[i + 2] == '6')) {
				u32 len = fmt[i + 2] == '4' ? 4 : 16;
				if (tmp_buf) {
					u8 ip[16];
					// Builds a format for this one conversion, such as "%pI4", so the address
					// becomes text independently of the rest of the caller's format.
					char conv[5] = {'%', 'p', next, fmt[i + 2], 0};
					// An address that cannot be read does not fail the call: zeros are formatted
					// in its place, so "%pI4" prints 0.0.0.0.
					if (copy_from_kernel_nofault(ip, PTR(cur_arg), len))
						memset(ip, 0, len);
					long room = tmp_buf_end - tmp_buf;
					int n = snprintf(tmp_buf, (size_t)room, conv, ip);
					if (n + 1 > room) {
						err = -ENOSPC;
						goto out;
					}
					tmp_buf += n + 1;
				}
				i += 2;
				num_spec++;
				continue;
			}
			err = -EINVAL;
			goto out;
		} else if (fmt[i] == 's') {
			fmt_ptype = fmt[i];
		fmt_str:
			if (tmp_buf) {
				if (tmp_buf >= tmp_buf_end) {
					err = -ENOSPC;
					goto out;
				}
				long room = tmp_buf_end - tmp_buf;
				long n;
				// With k or u the format names the address space. A plain %s decides by value:
				// 0xc0100000 is read as a kernel address and 0x08048000 as a user address.
				bool kernel = fmt_ptype == 'k' || (fmt_ptype == 's' && (unsigned long)cur_arg >= 0xc0000000UL);
				if (kernel)
					n = kernel_strncpy_nofault(tmp_buf, PTR(cur_arg), room);
				else
					n = user_strncpy_nofault(tmp_buf, (const void __user *)PTR(cur_arg), room);
				// The copy returns its length with the terminator, or a negative error. A failed
				// read is stored as an empty string of one byte, so the printer still finds a
				// string for this conversion.
				if (n <= 0) {
					tmp_buf[0] = 0;
					n = 1;
				}
				// A string cut to fit uses up all the remaining room. It is accepted, but the next
				// argument then finds the area full and gives -ENOSPC.
				tmp_buf += n;
			}
			num_spec++;
			continue;
		} else if (fmt[i] == 'c') {
			if (tmp_buf) {
				if (tmp_buf >= tmp_buf_end) {
					err = -ENOSPC;
					goto out;
				}
				*tmp_buf++ = (char)cur_arg;
			}
			num_spec++;
			continue;
		}

		// Plain and single-l conversions take 4 bytes and keep only the low half of the argument;
		// only ll takes 8.
		u32 size = 4;
		if (fmt[i] == 'l') {
			i++;
			if (fmt[i] == 'l') {
				size = 8;
				i++;
			}
		}
		if (fmt[i] != 'i' && fmt[i] != 'd' && fmt[i] != 'u' && fmt[i] != 'x' && fmt[i] != 'X') {
			err = -EINVAL;
			goto out;
		}
		if (tmp_buf) {
			// After a 5-byte string the next number starts at offset 8. The room is measured after
			// aligning, so the padding counts against the area too.
			tmp_buf = align4(tmp_buf);
			if ((u32)(tmp_buf_end - tmp_buf) < size) {
				err = -ENOSPC;
				goto out;
			}
			// The binary printer reads a 64-bit value as its high word, then its low word.
			u32 words[2] = {(u32)(cur_arg >> 32), (u32)cur_arg};
			if (size == 8)
				memcpy(tmp_buf, words, 8);
			else
				memcpy(tmp_buf, &words[1], 4);
			tmp_buf += size;
		}
		num_spec++;
	}
out:
	// The level must go back on every error, since callers release only after success. When no
	// buffers were claimed, both pointers are null and the release does nothing.
	if (err)
		bpf_bprintf_release(data);
	return err;
}

BPF_HELPER(bpf_snprintf)
{
	char *str = (char *)PTR(r1);
	u32 str_size = (u32)r2;
	const char *fmt = (const char *)PTR(r3);
	const u64 *args = (const u64 *)PTR(r4);
	u32 data_len = (u32)r5;
	struct bpf_bprintf_data data = {.bin_args = nullptr, .buf = nullptr, .get_bin_args = true, .get_buf = false};

	// data_len counts bytes at 8 per argument, so 24 means three arguments. Partial arguments, too
	// many of them, or a length without an array are refused before a buffer level is claimed.
	if (data_len % 8 || data_len > MAX_BPRINTF_VARARGS * 8 || (data_len && !args))
		return (u64)-EINVAL;
	// The verifier proved the format constant and terminated.
	int err = bpf_bprintf_prepare(fmt, 0xffffffffU, args, data_len / 8, &data);
	if (err < 0)
		return (u64)(s64)err;
	err = bstr_printf(str, str_size, fmt, data.bin_args);
	bpf_bprintf_release(&data);
	// bstr_printf counts the characters of the full text without the terminator, and the program
	// is told the size including it. "abc" returns 4 even with a 3-byte buffer, so a result above
	// str_size means the text was cut.
	return (u64)(s64)(err + 1);
}

// ---- Spin locks in map values ----

// The interrupt state saved by the one BPF spin lock a CPU may hold.
static unsigned long bpf_irqsave_flags;

// Waits with plain reads and tries the atomic exchange only once the lock looks free, which keeps
// waiting processors from fighting over the cache line. An old value of 1 means another holder got
// there first, so the wait starts over.
static void __bpf_spin_lock(struct bpf_spin_lock *lock)
{
	u32 *l = &lock->val;
	do {
		while (READ_ONCE(*l))
			cpu_relax();
	} while (xchg(l, 1U));
}

// The release store makes everything written under the lock visible before the lock is seen as
// free.
static void __bpf_spin_unlock(struct bpf_spin_lock *lock) { smp_store_release(&lock->val, 0U); }

static void __bpf_spin_lock_irqsave(struct bpf_spin_lock *lock)
{
	unsigned long flags;

	// Interrupts go off before the lock is taken. Otherwise an interrupt on this processor could
	// want the same lock and spin forever on the code it interrupted.
	local_irq_save(flags);
	__bpf_spin_lock(lock);
	// There is a single slot, so a second lock taken while one is held would overwrite the saved
	// state. That rules out nesting among all users here: program locks, timer locks and locked
	// value copies.
	bpf_irqsave_flags = flags;
}

static void __bpf_spin_unlock_irqrestore(struct bpf_spin_lock *lock)
{
	// Read before the release, while the slot still belongs to this holder. The lock is then freed
	// before interrupts come back, so no handler can run with it held.
	unsigned long flags = bpf_irqsave_flags;

	__bpf_spin_unlock(lock);
	local_irq_restore(flags);
}

BPF_HELPER(bpf_spin_lock)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	__bpf_spin_lock_irqsave((struct bpf_spin_lock *)PTR(r1));
	return 0;
}

BPF_HELPER(bpf_spin_unlock)
{
	(void)r2, (void)r3, (void)r4, (void)r5;
	__bpf_spin_unlock_irqrestore((struct bpf_spin_lock *)PTR(r1));
	return 0;
}

// Copies a whole map value under the lock embedded in one of the two values. lock_src picks the
// source when reading out of the map and the destination when writing into it, so the lock used is
// the one that other users of the element take.
void copy_map_value_locked(struct bpf_map *map, void *dst, void *src, bool lock_src)
{
	struct bpf_spin_lock *lock =
		(struct bpf_spin_lock *)(void *)((char *)(lock_src ? src : dst) + map->record->spin_lock_off);

	__bpf_spin_lock_irqsave(lock);
	copy_map_value(map, dst, src);
	__bpf_spin_unlock_irqrestore(lock);
}

// ---- Timers in map values ----

// The timer whose callback runs on this CPU now.
static struct bpf_hrtimer *hrtimer_running;

// Runs when a timer expires and calls the program's callback with the map, key and value. The read
// section pairs with the deferred free in bpf_timer_slot_free, so t stays valid to the end even if
// the callback deletes its own element.
static enum hrtimer_restart bpf_timer_cb(struct hrtimer *hrtimer)
{
	struct bpf_hrtimer *t = container_of(hrtimer, struct bpf_hrtimer, timer);
	struct bpf_map *map = t->map;
	void *value = t->value;
	void *key;
	u32 idx;

	rcu_read_lock();
	bpf_callback_t callback_fn = (bpf_callback_t)READ_ONCE(t->callback_fn);
	// A cancel or a slot free clears callback_fn, so an expiry that was already under way ends
	// here without calling the program.
	if (!callback_fn)
		goto out;
	// bpf_timer_cancel and bpf_timer_slot_free read this mark to notice that they were called from
	// inside this callback and must not wait for it to end.
	hrtimer_running = t;
	if (map->map_type == BPF_MAP_TYPE_ARRAY) {
		struct bpf_array *array = container_of(map, struct bpf_array, map);
		// An array has no stored keys, so the index is worked out from the value's position: 48
		// bytes in, with 16-byte elements, is index 3.
		idx = (u32)(((char *)value - (char *)array->ptrs) / array->elem_size);
		key = &idx;
	} else {
		// Hash elements keep the key just before the value, padded to 8 bytes.
		key = (char *)value - ((map->key_size + 7) & ~7U);
	}
	callback_fn(U64(map), U64(key), U64(value), 0, 0);
	hrtimer_running = nullptr;
out:
	rcu_read_unlock();
	// Each start gives one expiry. A callback that wants to run again calls bpf_timer_start
	// itself.
	return HRTIMER_NORESTART;
}

// Gives up the timer's hold on its program and clears the callback with it, so the code pointer
// does not outlive the reference that keeps the code loaded. Callers hold the timer's lock.
static void drop_prog_refcnt(struct bpf_hrtimer *t)
{
	struct bpf_prog *prog = t->prog;

	if (prog) {
		bpf_prog_put(prog);
		t->prog = nullptr;
		WRITE_ONCE(t->callback_fn, nullptr);
	}
}

// Creates the timer object behind a slot in a map value. The slot must be empty, and the order for
// programs is init, then set_callback, then start, because start refuses a timer without a
// program.
BPF_HELPER(bpf_timer_init)
{
	struct bpf_timer_kern *timer = (struct bpf_timer_kern *)PTR(r1);
	struct bpf_map *map = (struct bpf_map *)PTR(r2);
	u64 flags = r3;
	clockid_t clockid = (clockid_t)(flags & (MAX_CLOCKS - 1));
	struct bpf_hrtimer *t;
	int ret = 0;

	(void)r4, (void)r5;
	// Turning interrupts off does not hold back an NMI. One arriving while this processor holds
	// the timer's lock would spin on it forever, so the timer helpers called by programs refuse
	// that context.
	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	// The clock id is the whole of flags. Testing the full value first means the mask above cannot
	// hide stray high bits.
	if (flags >= MAX_CLOCKS ||
	    (clockid != CLOCK_MONOTONIC && clockid != CLOCK_REALTIME && clockid != CLOCK_BOOTTIME))
		return (u64)-EINVAL;
	__bpf_spin_lock_irqsave(&timer->lock);
	t = timer->timer;
	if (t) {
		ret = -EBUSY;
		goto out;
	}
	// The lock is held with interrupts off, so the allocation must not sleep.
	t = (struct bpf_hrtimer *)bpf_map_kmalloc_node(map, sizeof(*t), GFP_ATOMIC, map->numa_node);
	if (!t) {
		ret = -ENOMEM;
		goto out;
	}
	// The slot lies timer_off bytes into its map value. Stepping back gives the start of the
	// value, which the expiry handler later passes to the program.
	t->value = (char *)timer - map->record->timer_off;
	t->map = map;
	t->prog = nullptr;
	t->callback_fn = nullptr;
	atomic_set(&t->cancelling, 0);
	hrtimer_init(&t->timer, clockid, HRTIMER_MODE_REL_SOFT);
	t->timer.function = bpf_timer_cb;
	WRITE_ONCE(timer->timer, t);
	// The timer is published before the user count is read. If the map is being released
	// meanwhile, either this read sees the count at zero or a release that checks the slot after
	// dropping the count sees the timer.
	smp_mb();
	// A map with timers must be held by user space: nothing else would ever free them.
	if (!atomic64_read(&map->usercnt)) {
		WRITE_ONCE(timer->timer, nullptr);
		kfree(t);
		ret = -EPERM;
	}
out:
	__bpf_spin_unlock_irqrestore(&timer->lock);
	return (u64)(s64)ret;
}

BPF_HELPER(bpf_timer_set_callback)
{
	struct bpf_timer_kern *timer = (struct bpf_timer_kern *)PTR(r1);
	void *callback_fn = PTR(r2);
	struct bpf_prog *prog = (struct bpf_prog *)PTR(r3);
	struct bpf_hrtimer *t;
	int ret = 0;

	(void)r4, (void)r5;
	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	__bpf_spin_lock_irqsave(&timer->lock);
	t = timer->timer;
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	if (!atomic64_read(&t->map->usercnt)) {
		ret = -EPERM;
		goto out;
	}
	// The timer holds one reference to the program that owns its callback. Setting another
	// callback of the same program only swaps the function pointer and leaves the count alone.
	if (t->prog != prog) {
		struct bpf_prog *prev = t->prog;
		// The new reference is taken before the old one is dropped, so a failure leaves the
		// previous program and callback in force.
		prog = bpf_prog_inc_not_zero(prog);
		if (IS_ERR(prog)) {
			ret = (int)PTR_ERR(prog);
			goto out;
		}
		if (prev)
			bpf_prog_put(prev);
		t->prog = prog;
	}
	WRITE_ONCE(t->callback_fn, callback_fn);
out:
	__bpf_spin_unlock_irqrestore(&timer->lock);
	return (u64)(s64)ret;
}

BPF_HELPER(bpf_timer_start)
{
	struct bpf_timer_kern *timer = (struct bpf_timer_kern *)PTR(r1);
	u64 nsecs = r2, flags = r3;
	struct bpf_hrtimer *t;
	int ret = 0;

	(void)r4, (void)r5;
	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	if (flags > 1)
		return (u64)-EINVAL;
	__bpf_spin_lock_irqsave(&timer->lock);
	t = timer->timer;
	// A timer that was cancelled has lost its program, so bpf_timer_set_callback has to be called
	// again before it can be started.
	if (!t || !t->prog) {
		ret = -EINVAL;
		goto out;
	}
	// Bit 0 of flags selects an absolute expiry time; otherwise nsecs counts from now. Starting a
	// timer that is already pending moves it to the new expiry.
	hrtimer_start(&t->timer, (ktime_t)nsecs, (flags & 1) ? HRTIMER_MODE_ABS_SOFT : HRTIMER_MODE_REL_SOFT);
out:
	__bpf_spin_unlock_irqrestore(&timer->lock);
	return (u64)(s64)ret;
}

BPF_HELPER(bpf_timer_cancel)
{
	struct bpf_timer_kern *timer = (struct bpf_timer_kern *)PTR(r1);
	struct bpf_hrtimer *t, *cur_t;
	bool inc = false;
	int ret = 0;

	(void)r2, (void)r3, (void)r4, (void)r5;
	if (in_nmi())
		return (u64)-EOPNOTSUPP;
	// The read section keeps t alive after the lock is dropped, because a concurrent
	// bpf_timer_slot_free frees it only after a grace period.
	rcu_read_lock();
	__bpf_spin_lock_irqsave(&timer->lock);
	t = timer->timer;
	if (!t) {
		ret = -EINVAL;
		goto out;
	}
	cur_t = hrtimer_running;
	if (cur_t == t) {
		// Waiting for our own callback to end would never return.
		ret = -EDEADLK;
		goto out;
	}
	if (cur_t) {
		// Inside another timer's callback: if that timer is being cancelled
		// by this one's callback, each would wait for the other.
		atomic_inc(&t->cancelling);
		// Suppose A's callback cancels B while B's callback cancels A. Each raises the other's
		// counter and then reads its own timer's. The barrier between the two steps ensures that
		// at least one side sees the other and backs off with -EDEADLK.
		smp_mb();
		if (atomic_read(&cur_t->cancelling)) {
			atomic_dec(&t->cancelling);
			ret = -EDEADLK;
			goto out;
		}
		inc = true;
	}
	drop_prog_refcnt(t);
out:
	__bpf_spin_unlock_irqrestore(&timer->lock);
	// The wait for a running callback comes after the unlock, because that callback may itself
	// need this timer's lock. The result is 1 if the timer was active and 0 if it was not.
	if (!ret)
		ret = hrtimer_cancel(&t->timer);
	// The counter stays raised throughout the wait, so that a callback trying to cancel in the
	// opposite direction can see it.
	if (inc)
		atomic_dec(&t->cancelling);
	rcu_read_unlock();
	return (u64)(s64)ret;
}

// Tears down the timer of a map value. The pointer is detached under the lock so that only one
// caller gets to free it; the waiting and the freeing happen outside the lock.
void bpf_timer_slot_free(void *slot)
{
	struct bpf_timer_kern *timer = (struct bpf_timer_kern *)slot;
	struct bpf_hrtimer *t;

	// A quick exit for slots that never had a timer. The pointer is read again under the lock,
	// since it can change in between.
	if (!READ_ONCE(timer->timer))
		return;
	__bpf_spin_lock_irqsave(&timer->lock);
	t = timer->timer;
	if (t) {
		drop_prog_refcnt(t);
		WRITE_ONCE(timer->timer, nullptr);
	}
	__bpf_spin_unlock_irqrestore(&timer->lock);
	if (!t)
		return;
	// A callback deleting its own element must not wait for itself.
	if (hrtimer_running != t)
		hrtimer_cancel(&t->timer);
	// bpf_timer_cancel or the expiry handler may still be using t inside a read section, so the
	// memory is freed only after those sections end.
	kfree_rcu(t, rcu);
}

// ---- Bounded loops ----

#define BPF_MAX_LOOPS (8 * 1024 * 1024)

// Calls the callback with the index and the context until it returns nonzero or the count is
// reached. The result is the number of calls made: a stop at index 4 returns 5, and a count of
// zero returns 0.
BPF_HELPER(bpf_loop)
{
	u32 nr_loops = (u32)r1;
	bpf_callback_t callback = (bpf_callback_t)PTR(r2);
	u64 ctx = r3, flags = r4;
	u32 i;

	(void)r5;
	if (flags)
		return (u64)-EINVAL;
	// The cap bounds how long one call can run; each nested bpf_loop gets its own cap.
	if (nr_loops > BPF_MAX_LOOPS)
		return (u64)-E2BIG;
	for (i = 0; i < nr_loops; i++) {
		if (callback((u64)i, ctx, 0, 0, 0))
			return (u64)i + 1;
	}
	return i;
}

// ---- Dynamic pointers ----

static bool __bpf_dynptr_is_rdonly(const struct bpf_dynptr_kern *ptr) { return ptr->size & DYNPTR_RDONLY_BIT; }

// The flag shares a word with the type and the length, so it is or-ed in and leaves both as they
// are. Nothing here clears it again short of rewriting the record.
void bpf_dynptr_set_rdonly(struct bpf_dynptr_kern *ptr) { ptr->size |= DYNPTR_RDONLY_BIT; }

static enum bpf_dynptr_type bpf_dynptr_get_type(const struct bpf_dynptr_kern *ptr)
{
	return (enum bpf_dynptr_type)((ptr->size >> DYNPTR_TYPE_SHIFT) & DYNPTR_TYPE_MASK);
}

// Masks off the type and the read-only bit. Reading ptr->size directly would give a far too large
// length once either is set.
u32 __bpf_dynptr_size(const struct bpf_dynptr_kern *ptr) { return ptr->size & DYNPTR_SIZE_MASK; }

// Packs the length and type into one word with the read-only bit clear. The length has to fit
// under DYNPTR_SIZE_MASK, since a larger one would spill into the type bits; bpf_dynptr_from_mem
// checks its size before calling.
void bpf_dynptr_init(struct bpf_dynptr_kern *ptr, void *data, enum bpf_dynptr_type type, u32 offset, u32 size)
{
	ptr->data = data;
	ptr->offset = offset;
	ptr->size = size | (u32)type << DYNPTR_TYPE_SHIFT;
}

// A null data pointer is what marks a record as invalid, and the accessors test for it before
// looking at the type or length.
void bpf_dynptr_set_null(struct bpf_dynptr_kern *ptr) { memset(ptr, 0, sizeof(*ptr)); }

int bpf_dynptr_check_off_len(const struct bpf_dynptr_kern *ptr, u32 offset, u32 len)
{
	u32 size = __bpf_dynptr_size(ptr);

	// Written as a subtraction so that nothing can wrap. With size 10 and len 4, offsets up to 6
	// pass. Testing offset + len instead would let an offset near 4 G wrap around to a small sum.
	if (len > size || offset > size - len)
		return -E2BIG;
	return 0;
}

BPF_HELPER(bpf_dynptr_from_mem)
{
	struct bpf_dynptr_kern *ptr = (struct bpf_dynptr_kern *)PTR(r4);
	u32 size = (u32)r2;
	int err;

	(void)r5;
	if (size > DYNPTR_MAX_SIZE) {
		err = -E2BIG;
		goto error;
	}
	if (r3) {
		err = -EINVAL;
		goto error;
	}
	bpf_dynptr_init(ptr, PTR(r1), BPF_DYNPTR_TYPE_LOCAL, 0, size);
	return 0;
error:
	// The record is nulled on failure, so the program holds a defined dynptr whose later reads and
	// writes fail, not uninitialised memory.
	bpf_dynptr_set_null(ptr);
	return (u64)(s64)err;
}

BPF_HELPER(bpf_dynptr_read)
{
	void *dst = PTR(r1);
	u32 len = (u32)r2;
	const struct bpf_dynptr_kern *src = (const struct bpf_dynptr_kern *)PTR(r3);
	u32 offset = (u32)r4;

	if (!src || !src->data || r5)
		return (u64)-EINVAL;
	// The offset is relative to the dynptr's window; src->offset is added only once the range has
	// been checked.
	int err = bpf_dynptr_check_off_len(src, offset, len);
	if (err)
		return (u64)(s64)err;
	enum bpf_dynptr_type type = bpf_dynptr_get_type(src);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		// memmove is used because the program's buffer and the dynptr's memory may overlap.
		memmove(dst, (char *)src->data + src->offset + offset, len);
		return 0;
	case BPF_DYNPTR_TYPE_SKB:
		// Packet data may be spread over fragments, so the packet types go through their own load
		// functions and are not addressed directly.
		return (u64)(s64)__bpf_skb_load_bytes((struct sk_buff *)src->data, src->offset + offset, dst, len);
	case BPF_DYNPTR_TYPE_XDP:
		return (u64)(s64)__bpf_xdp_load_bytes((struct xdp_buff *)src->data, src->offset + offset, dst, len);
	default:
		WARN_ONCE(true, "bpf_dynptr_read: unknown dynptr type %d\n", type);
		return (u64)-EFAULT;
	}
}

BPF_HELPER(bpf_dynptr_write)
{
	const struct bpf_dynptr_kern *dst = (const struct bpf_dynptr_kern *)PTR(r1);
	u32 offset = (u32)r2;
	void *src = PTR(r3);
	u32 len = (u32)r4;
	u64 flags = r5;

	if (!dst || !dst->data || __bpf_dynptr_is_rdonly(dst))
		return (u64)-EINVAL;
	int err = bpf_dynptr_check_off_len(dst, offset, len);
	if (err)
		return (u64)(s64)err;
	enum bpf_dynptr_type type = bpf_dynptr_get_type(dst);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		// Plain memory and XDP data take no flags. Only the socket buffer store has a use for them
		// and receives them unchanged.
		if (flags)
			return (u64)-EINVAL;
		memmove((char *)dst->data + dst->offset + offset, src, len);
		return 0;
	case BPF_DYNPTR_TYPE_SKB:
		return (u64)(s64)__bpf_skb_store_bytes((struct sk_buff *)dst->data, dst->offset + offset, src, len, flags);
	case BPF_DYNPTR_TYPE_XDP:
		if (flags)
			return (u64)-EINVAL;
		return (u64)(s64)__bpf_xdp_store_bytes((struct xdp_buff *)dst->data, dst->offset + offset, src, len);
	default:
		WARN_ONCE(true, "bpf_dynptr_write: unknown dynptr type %d\n", type);
		return (u64)-EFAULT;
	}
}

// Hands out a direct pointer to len bytes, or null. Read-only dynptrs are refused because the
// prototype returns memory that the program may write through.
BPF_HELPER(bpf_dynptr_data)
{
	const struct bpf_dynptr_kern *ptr = (const struct bpf_dynptr_kern *)PTR(r1);
	u32 offset = (u32)r2, len = (u32)r3;

	(void)r4, (void)r5;
	if (!ptr || !ptr->data || __bpf_dynptr_is_rdonly(ptr))
		return 0;
	if (bpf_dynptr_check_off_len(ptr, offset, len))
		return 0;
	enum bpf_dynptr_type type = bpf_dynptr_get_type(ptr);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		return U64((char *)ptr->data + ptr->offset + offset);
	case BPF_DYNPTR_TYPE_SKB:
	case BPF_DYNPTR_TYPE_XDP:
		// Packet bytes need not be contiguous: programs use the views instead.
		return 0;
	default:
		WARN_ONCE(true, "bpf_dynptr_data: unknown dynptr type %d\n", type);
		return 0;
	}
}

// ---- Prototypes ----

// Type flags as plain numbers, to be or-ed into argument and result kinds.
constexpr u32 F_MAYBE_NULL = PTR_MAYBE_NULL, F_RDONLY = MEM_RDONLY, F_UNINIT = MEM_UNINIT, F_RELEASE = OBJ_RELEASE,
	      F_RINGBUF = MEM_RINGBUF, F_DYN_LOCAL = DYNPTR_TYPE_LOCAL, F_DYN_RINGBUF = DYNPTR_TYPE_RINGBUF;

// Defines fn##_proto, the record that tells the verifier what a helper accepts and returns. An
// argument kind of 0 means the argument is unused. Helpers that need packet access, a BTF id or a
// fixed argument size have their records written out separately.
#define PROTO(fn, ret, a1, a2, a3, a4, a5)                                                                   \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = (ret),                    \
		.arg1_type = (a1), .arg2_type = (a2), .arg3_type = (a3), .arg4_type = (a4), .arg5_type = (a5), \
		.arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, \
		.arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,                           \
	}

// The result must be compared with null before a program may dereference it, as a lookup can miss.
#define RET_MAP_VALUE_OR_NULL (RET_PTR_TO_MAP_VALUE | F_MAYBE_NULL)
#define MEM_RO (ARG_PTR_TO_MEM | F_RDONLY)
#define MEM_WR (ARG_PTR_TO_MEM | F_UNINIT | ARG_MEM_WRITE)

// Written out in full because pkt_access is true here, while PROTO sets it to false.
const struct bpf_func_proto bpf_map_lookup_elem_proto = {
	.func = bpf_map_lookup_elem, .pkt_access = true, .might_sleep = false, .ret_type = RET_MAP_VALUE_OR_NULL,
	.arg1_type = ARG_CONST_MAP_PTR, .arg2_type = ARG_PTR_TO_MAP_KEY, .arg3_type = 0, .arg4_type = 0,
	.arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr,
	.arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,
};
PROTO(bpf_map_update_elem, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING,
      0);
PROTO(bpf_map_delete_elem, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, 0, 0, 0);
PROTO(bpf_map_push_elem, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_VALUE, ARG_ANYTHING, 0, 0);
PROTO(bpf_map_pop_elem, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_VALUE | F_UNINIT | ARG_MEM_WRITE, 0, 0,
      0);
PROTO(bpf_map_peek_elem, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_VALUE | F_UNINIT | ARG_MEM_WRITE, 0, 0,
      0);
PROTO(bpf_map_lookup_percpu_elem, RET_MAP_VALUE_OR_NULL, ARG_CONST_MAP_PTR, ARG_PTR_TO_MAP_KEY, ARG_ANYTHING, 0,
      0);
PROTO(bpf_ktime_get_ns, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_ktime_get_boot_ns, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_ktime_get_tai_ns, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_ktime_get_coarse_ns, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_jiffies64, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_get_smp_processor_id, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_get_numa_node_id, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_get_current_pid_tgid, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_get_current_uid_gid, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_get_current_comm, RET_INTEGER, ARG_PTR_TO_MEM | ARG_MEM_WRITE, ARG_CONST_SIZE, 0, 0, 0);
PROTO(bpf_get_current_cgroup_id, RET_INTEGER, 0, 0, 0, 0, 0);
PROTO(bpf_get_current_ancestor_cgroup_id, RET_INTEGER, ARG_ANYTHING, 0, 0, 0, 0);
PROTO(bpf_per_cpu_ptr, RET_PTR_TO_MEM_OR_BTF_ID | F_MAYBE_NULL | F_RDONLY, ARG_PTR_TO_PERCPU_BTF_ID,
      ARG_ANYTHING, 0, 0, 0);
PROTO(bpf_this_cpu_ptr, RET_PTR_TO_MEM_OR_BTF_ID | F_RDONLY, ARG_PTR_TO_PERCPU_BTF_ID, 0, 0, 0, 0);
// F_RELEASE on the second argument ends the program's ownership of the pointer it stores. The
// returned pointer may be null and has to be checked.
PROTO(bpf_kptr_xchg, RET_PTR_TO_BTF_ID | F_MAYBE_NULL, ARG_PTR_TO_KPTR, ARG_PTR_TO_BTF_ID | F_MAYBE_NULL | F_RELEASE,
      0, 0, 0);
// The conversions' result is one aligned 64-bit slot: its size travels in the record.
#define STRTO_PROTO(fn)                                                                                      \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,              \
		.arg1_type = MEM_RO, .arg2_type = ARG_CONST_SIZE, .arg3_type = ARG_ANYTHING,                 \
		.arg4_type = ARG_PTR_TO_MEM | F_UNINIT | ARG_MEM_WRITE | ARG_MEM_FIXED_SIZE | ARG_MEM_ALIGNED, \
		.arg5_type = 0, .arg_size = {0, 0, 0, sizeof(u64), 0}, .ret_btf_id = nullptr,                \
		.allowed = nullptr,                                                                          \
	}
STRTO_PROTO(bpf_strtol);
STRTO_PROTO(bpf_strtoul);
PROTO(bpf_strncmp, RET_INTEGER, MEM_RO, ARG_CONST_SIZE, ARG_PTR_TO_CONST_STR, 0, 0);
PROTO(bpf_snprintf, RET_INTEGER, ARG_PTR_TO_MEM | F_MAYBE_NULL | ARG_MEM_WRITE, ARG_CONST_SIZE_OR_ZERO,
      ARG_PTR_TO_CONST_STR, ARG_PTR_TO_MEM | F_MAYBE_NULL | F_RDONLY, ARG_CONST_SIZE_OR_ZERO);
// The lock's type is the map value's own, found at the call: the record carries the poison mark.
#define SPIN_LOCK_PROTO(fn)                                                                                  \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_VOID,                 \
		.arg1_type = ARG_PTR_TO_SPIN_LOCK, .arg2_type = 0, .arg3_type = 0, .arg4_type = 0,           \
		.arg5_type = 0, .arg1_btf_id = (u32 *)BPF_PTR_POISON, .arg2_btf_id = nullptr,                \
		.arg3_btf_id = nullptr, .arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, \
		.allowed = nullptr,                                                                          \
	}
SPIN_LOCK_PROTO(bpf_spin_lock);
SPIN_LOCK_PROTO(bpf_spin_unlock);
PROTO(bpf_timer_init, RET_INTEGER, ARG_PTR_TO_TIMER, ARG_CONST_MAP_PTR, ARG_ANYTHING, 0, 0);
// Two arguments are declared, although the helper also reads its program from r3; that register is
// not the program author's to fill.
PROTO(bpf_timer_set_callback, RET_INTEGER, ARG_PTR_TO_TIMER, ARG_PTR_TO_FUNC, 0, 0, 0);
PROTO(bpf_timer_start, RET_INTEGER, ARG_PTR_TO_TIMER, ARG_ANYTHING, ARG_ANYTHING, 0, 0);
PROTO(bpf_timer_cancel, RET_INTEGER, ARG_PTR_TO_TIMER, 0, 0, 0, 0);
PROTO(bpf_loop, RET_INTEGER, ARG_ANYTHING, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | F_MAYBE_NULL, ARG_ANYTHING, 0);
PROTO(bpf_for_each_map_elem, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | F_MAYBE_NULL,
      ARG_ANYTHING, 0);
PROTO(bpf_dynptr_from_mem, RET_INTEGER, ARG_PTR_TO_MEM | F_UNINIT | ARG_MEM_WRITE, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING,
      ARG_PTR_TO_DYNPTR | F_DYN_LOCAL | F_UNINIT, 0);
PROTO(bpf_dynptr_read, RET_INTEGER, ARG_PTR_TO_MEM | F_UNINIT | ARG_MEM_WRITE, ARG_CONST_SIZE_OR_ZERO,
      ARG_PTR_TO_DYNPTR | F_RDONLY, ARG_ANYTHING, ARG_ANYTHING);
PROTO(bpf_dynptr_write, RET_INTEGER, ARG_PTR_TO_DYNPTR | F_RDONLY, ARG_ANYTHING, MEM_RO, ARG_CONST_SIZE_OR_ZERO,
      ARG_ANYTHING);
PROTO(bpf_dynptr_data, RET_PTR_TO_MEM | F_MAYBE_NULL, ARG_PTR_TO_DYNPTR | F_RDONLY, ARG_ANYTHING,
      ARG_CONST_ALLOC_SIZE_OR_ZERO, 0, 0);
PROTO(bpf_perf_event_output, RET_INTEGER, ARG_PTR_TO_CTX, ARG_CONST_MAP_PTR, ARG_ANYTHING, MEM_RO,
      ARG_CONST_SIZE_OR_ZERO);

PROTO(bpf_ringbuf_output, RET_INTEGER, ARG_CONST_MAP_PTR, MEM_RO, ARG_CONST_SIZE_OR_ZERO, ARG_ANYTHING, 0);
// Reserve returns memory tagged as ring buffer memory, and submit and discard take that tag with
// F_RELEASE. The tags let the verifier demand that each reservation is ended once and not touched
// afterwards.
PROTO(bpf_ringbuf_reserve, RET_PTR_TO_MEM | F_RINGBUF | F_MAYBE_NULL, ARG_CONST_MAP_PTR,
      ARG_CONST_ALLOC_SIZE_OR_ZERO, ARG_ANYTHING, 0, 0);
PROTO(bpf_ringbuf_submit, RET_VOID, ARG_PTR_TO_RINGBUF_MEM | F_RELEASE, ARG_ANYTHING, 0, 0, 0);
PROTO(bpf_ringbuf_discard, RET_VOID, ARG_PTR_TO_RINGBUF_MEM | F_RELEASE, ARG_ANYTHING, 0, 0, 0);
PROTO(bpf_ringbuf_query, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_ANYTHING, 0, 0, 0);
PROTO(bpf_ringbuf_reserve_dynptr, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_ANYTHING, ARG_ANYTHING,
      ARG_PTR_TO_DYNPTR | F_DYN_RINGBUF | F_UNINIT, 0);
PROTO(bpf_ringbuf_submit_dynptr, RET_VOID, ARG_PTR_TO_DYNPTR | F_DYN_RINGBUF | F_RELEASE, ARG_ANYTHING, 0,
      0, 0);
PROTO(bpf_ringbuf_discard_dynptr, RET_VOID, ARG_PTR_TO_DYNPTR | F_DYN_RINGBUF | F_RELEASE, ARG_ANYTHING,
      0, 0, 0);
PROTO(bpf_user_ringbuf_drain, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_FUNC, ARG_PTR_TO_STACK | F_MAYBE_NULL,
      ARG_ANYTHING, 0);
PROTO(bpf_cgrp_storage_get, RET_PTR_TO_MAP_VALUE | F_MAYBE_NULL, ARG_CONST_MAP_PTR, ARG_PTR_TO_BTF_ID | F_MAYBE_NULL,
      ARG_PTR_TO_MAP_VALUE | F_MAYBE_NULL, ARG_ANYTHING, 0);
PROTO(bpf_cgrp_storage_delete, RET_INTEGER, ARG_CONST_MAP_PTR, ARG_PTR_TO_BTF_ID | F_MAYBE_NULL, 0, 0, 0);

static const struct bpf_func_proto bpf_get_prandom_u32_proto = {
	.func = bpf_user_rnd_u32, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = 0, .arg2_type = 0, .arg3_type = 0, .arg4_type = 0, .arg5_type = 0, .arg1_btf_id = nullptr,
	.arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, .arg5_btf_id = nullptr,
	.ret_btf_id = nullptr, .allowed = nullptr,
};
static const struct bpf_func_proto bpf_get_raw_smp_processor_id_proto = {
	.func = bpf_get_raw_cpu_id, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,
	.arg1_type = 0, .arg2_type = 0, .arg3_type = 0, .arg4_type = 0, .arg5_type = 0, .arg1_btf_id = nullptr,
	.arg2_btf_id = nullptr, .arg3_btf_id = nullptr, .arg4_btf_id = nullptr, .arg5_btf_id = nullptr,
	.ret_btf_id = nullptr, .allowed = nullptr,
};
// The verifier rewrites tail calls: the record has no function.
static const struct bpf_func_proto bpf_tail_call_proto = {
	.func = nullptr, .pkt_access = false, .might_sleep = false, .ret_type = RET_VOID,
	.arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_CONST_MAP_PTR, .arg3_type = ARG_ANYTHING, .arg4_type = 0,
	.arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr,
	.arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,
};
// Tracing helpers this system does not build: present, without a function.
static const struct bpf_func_proto bpf_tracing_absent_proto = {};

// Finds the record for a helper id in three steps: helpers open to all, then those needing
// CAP_BPF, then those needing CAP_PERFMON. CAP_SYS_ADMIN stands in for either. A null result means
// the helper is not available to this caller, so moving a case between the switches changes who
// may use it.
const struct bpf_func_proto *bpf_base_func_proto(int func_id)
{
	switch (func_id) {
	case BPF_FUNC_map_lookup_elem:
		return &bpf_map_lookup_elem_proto;
	case BPF_FUNC_map_update_elem:
		return &bpf_map_update_elem_proto;
	case BPF_FUNC_map_delete_elem:
		return &bpf_map_delete_elem_proto;
	case BPF_FUNC_map_push_elem:
		return &bpf_map_push_elem_proto;
	case BPF_FUNC_map_pop_elem:
		return &bpf_map_pop_elem_proto;
	case BPF_FUNC_map_peek_elem:
		return &bpf_map_peek_elem_proto;
	case BPF_FUNC_map_lookup_percpu_elem:
		return &bpf_map_lookup_percpu_elem_proto;
	case BPF_FUNC_get_prandom_u32:
		return &bpf_get_prandom_u32_proto;
	case BPF_FUNC_get_smp_processor_id:
		// Programs that get their helpers from here receive the raw processor id record, not the
		// bpf_get_smp_processor_id_proto defined above.
		return &bpf_get_raw_smp_processor_id_proto;
	case BPF_FUNC_get_numa_node_id:
		return &bpf_get_numa_node_id_proto;
	case BPF_FUNC_tail_call:
		return &bpf_tail_call_proto;
	case BPF_FUNC_ktime_get_ns:
		return &bpf_ktime_get_ns_proto;
	case BPF_FUNC_ktime_get_boot_ns:
		return &bpf_ktime_get_boot_ns_proto;
	case BPF_FUNC_ktime_get_tai_ns:
		return &bpf_ktime_get_tai_ns_proto;
	case BPF_FUNC_ringbuf_output:
		return &bpf_ringbuf_output_proto;
	case BPF_FUNC_ringbuf_reserve:
		return &bpf_ringbuf_reserve_proto;
	case BPF_FUNC_ringbuf_submit:
		return &bpf_ringbuf_submit_proto;
	case BPF_FUNC_ringbuf_discard:
		return &bpf_ringbuf_discard_proto;
	case BPF_FUNC_ringbuf_query:
		return &bpf_ringbuf_query_proto;
	case BPF_FUNC_strncmp:
		return &bpf_strncmp_proto;
	case BPF_FUNC_strtol:
		return &bpf_strtol_proto;
	case BPF_FUNC_strtoul:
		return &bpf_strtoul_proto;
	default:
		break;
	}

	// Ids not matched so far, unknown ones included, stop here for callers without the capability,
	// so both cases look the same to them.
	if (!capable(CAP_BPF) && !capable(CAP_SYS_ADMIN))
		return nullptr;

	switch (func_id) {
	case BPF_FUNC_spin_lock:
		return &bpf_spin_lock_proto;
	case BPF_FUNC_spin_unlock:
		return &bpf_spin_unlock_proto;
	case BPF_FUNC_jiffies64:
		return &bpf_jiffies64_proto;
	case BPF_FUNC_per_cpu_ptr:
		return &bpf_per_cpu_ptr_proto;
	case BPF_FUNC_this_cpu_ptr:
		return &bpf_this_cpu_ptr_proto;
	case BPF_FUNC_timer_init:
		return &bpf_timer_init_proto;
	case BPF_FUNC_timer_set_callback:
		return &bpf_timer_set_callback_proto;
	case BPF_FUNC_timer_start:
		return &bpf_timer_start_proto;
	case BPF_FUNC_timer_cancel:
		return &bpf_timer_cancel_proto;
	case BPF_FUNC_kptr_xchg:
		return &bpf_kptr_xchg_proto;
	case BPF_FUNC_for_each_map_elem:
		return &bpf_for_each_map_elem_proto;
	case BPF_FUNC_loop:
		return &bpf_loop_proto;
	case BPF_FUNC_user_ringbuf_drain:
		return &bpf_user_ringbuf_drain_proto;
	case BPF_FUNC_ringbuf_reserve_dynptr:
		return &bpf_ringbuf_reserve_dynptr_proto;
	case BPF_FUNC_ringbuf_submit_dynptr:
		return &bpf_ringbuf_submit_dynptr_proto;
	case BPF_FUNC_ringbuf_discard_dynptr:
		return &bpf_ringbuf_discard_dynptr_proto;
	case BPF_FUNC_dynptr_from_mem:
		return &bpf_dynptr_from_mem_proto;
	case BPF_FUNC_dynptr_read:
		return &bpf_dynptr_read_proto;
	case BPF_FUNC_dynptr_write:
		return &bpf_dynptr_write_proto;
	case BPF_FUNC_dynptr_data:
		return &bpf_dynptr_data_proto;
	case BPF_FUNC_get_current_cgroup_id:
		return &bpf_get_current_cgroup_id_proto;
	case BPF_FUNC_get_current_ancestor_cgroup_id:
		return &bpf_get_current_ancestor_cgroup_id_proto;
	case BPF_FUNC_cgrp_storage_get:
		return &bpf_cgrp_storage_get_proto;
	case BPF_FUNC_cgrp_storage_delete:
		return &bpf_cgrp_storage_delete_proto;
	default:
		break;
	}

	if (!capable(CAP_PERFMON) && !capable(CAP_SYS_ADMIN))
		return nullptr;

	switch (func_id) {
	case BPF_FUNC_trace_printk:
	case BPF_FUNC_trace_vprintk:
		// The tracing layer that would give these is not part of this system.
		return nullptr;
	case BPF_FUNC_get_current_task:
	case BPF_FUNC_get_current_task_btf:
	case BPF_FUNC_probe_read_user:
	case BPF_FUNC_probe_read_kernel:
	case BPF_FUNC_probe_read_user_str:
	case BPF_FUNC_probe_read_kernel_str:
	case BPF_FUNC_snprintf_btf:
	case BPF_FUNC_task_pt_regs:
		// These ids are recognised and get a record with a null function, which the caller can
		// tell apart from the null record of an unknown id.
		return &bpf_tracing_absent_proto;
	case BPF_FUNC_snprintf:
		return &bpf_snprintf_proto;
	default:
		return nullptr;
	}
}

// ---- Kernel functions: program-allocated objects ----

// Puts every special field of a fresh object into its initial state.
static void bpf_obj_init(const struct btf_record *rec, void *obj)
{
	if (IS_ERR_OR_NULL(rec))
		return;
	for (u32 i = 0; i < rec->cnt; i++) {
		const struct btf_field *f = &rec->fields[i];
		void *field = (char *)obj + f->offset;
		switch (f->type) {
		case BPF_LIST_HEAD:
			INIT_LIST_HEAD(&((struct bpf_list_head_kern *)field)->head);
			break;
		case BPF_LIST_NODE:
			INIT_LIST_HEAD(&((struct bpf_list_node_kern *)field)->list_head);
			break;
		case BPF_RB_NODE:
			RB_CLEAR_NODE(&((struct bpf_rb_node_kern *)field)->rb_node);
			break;
		case BPF_REFCOUNT:
			refcount_set((refcount_t *)field, 1);
			break;
		default:
			// The other field types start out valid as zeros, which bpf_obj_new has already
			// written.
			break;
		}
	}
}

// Allocates an object for a program, or returns null when no memory is available. The allocator
// can hand back used memory, so the object is zeroed before its special fields are set; the
// opposite order would wipe the list heads and the reference count.
void *bpf_obj_new(u32 size, const struct btf_record *rec)
{
	void *p = bpf_mem_sized_alloc(&bpf_global_ma, size);

	if (!p)
		return nullptr;
	memset(p, 0, size);
	bpf_obj_init(rec, p);
	return p;
}

void bpf_obj_free_ref(void *obj, const struct btf_record *rec)
{
	if (!obj)
		return;
	// An object with a count has several possible owners, and only the last one to let go moves on
	// to free its fields. An object without a count has a single owner, so it goes straight there.
	if (btf_record_has_field(rec, BPF_REFCOUNT)) {
		refcount_t *ref = (refcount_t *)(void *)((char *)obj + rec->refcount_off);
		if (!refcount_dec_and_test(ref))
			return;
	}
	bpf_obj_free_fields(rec, obj);
	bpf_mem_cache_free_rcu(&bpf_global_ma, obj);
}

void *bpf_obj_ref_get(void *obj, const struct btf_record *rec)
{
	if (!btf_record_has_field(rec, BPF_REFCOUNT))
		return nullptr;
	refcount_t *ref = (refcount_t *)(void *)((char *)obj + rec->refcount_off);
	// The count is raised only from a nonzero value, so an object whose last reference is gone
	// cannot be brought back. The caller gets null in that case.
	return refcount_inc_not_zero(ref) ? obj : nullptr;
}

// ---- Kernel functions: lists and trees ----

// Marks a node being inserted: an owner claimed from null, so a node is in one collection only.
#define BPF_PTR_OWNER_BUSY ((void *)1UL)

// The owner field goes from null to busy to the head's address. The middle state keeps a second
// insert from claiming the node while its links are being written.
static int __bpf_list_add(struct bpf_list_node_kern *node, struct bpf_list_head_kern *head, bool tail)
{
	struct list_head *n = &node->list_head, *h = &head->head;

	// A zeroed head in a map value becomes an empty list on first use.
	if (unlikely(!h->next))
		INIT_LIST_HEAD(h);
	if (cmpxchg(&node->owner, (void *)nullptr, BPF_PTR_OWNER_BUSY)) {
		// Already owned: the program's reference to the node is dropped here.
		return -EINVAL;
	}
	tail ? list_add_tail(n, h) : list_add(n, h);
	// Set after linking, so an owner equal to the head tells the removal side that the node is
	// fully in that list.
	WRITE_ONCE(node->owner, (void *)head);
	return 0;
}

int bpf_list_add_first(struct bpf_list_head_kern *head, struct bpf_list_node_kern *node)
{
	return __bpf_list_add(node, head, false);
}

int bpf_list_add_last(struct bpf_list_head_kern *head, struct bpf_list_node_kern *node)
{
	return __bpf_list_add(node, head, true);
}

// Unlinks and returns the first or last node, or null for an empty list. The list's links are
// changed without a lock here, so the caller has to hold the one that protects the list.
static struct bpf_list_node_kern *__bpf_list_take(struct bpf_list_head_kern *head, bool tail)
{
	struct list_head *h = &head->head;

	// A head from a zeroed map value has null links, which list_empty would not recognise as
	// empty; it is made a proper empty list first.
	if (unlikely(!h->next))
		INIT_LIST_HEAD(h);
	if (list_empty(h))
		return nullptr;
	struct list_head *n = tail ? h->prev : h->next;
	struct bpf_list_node_kern *node = container_of(n, struct bpf_list_node_kern, list_head);
	if (WARN_ON_ONCE(READ_ONCE(node->owner) != (void *)head))
		return nullptr;
	list_del_init(n);
	// Cleared after unlinking, because a null owner is what lets another insert claim the node.
	WRITE_ONCE(node->owner, nullptr);
	return node;
}

struct bpf_list_node_kern *bpf_list_take_first(struct bpf_list_head_kern *head) { return __bpf_list_take(head, false); }

struct bpf_list_node_kern *bpf_list_take_last(struct bpf_list_head_kern *head) { return __bpf_list_take(head, true); }

struct bpf_rb_node_kern *bpf_tree_remove(struct bpf_rb_root_kern *root, struct bpf_rb_node_kern *node)
{
	// A node that is in no tree, or in another one, is left alone and null is returned. Erasing it
	// through the wrong root would corrupt both trees.
	if (READ_ONCE(node->owner) != (void *)root)
		return nullptr;
	rb_erase_cached(&node->rb_node, &root->root);
	RB_CLEAR_NODE(&node->rb_node);
	WRITE_ONCE(node->owner, nullptr);
	return node;
}

// Walks down from the root, using the program's less callback to choose a side, then links and
// rebalances. The owner field passes through the same busy state as for lists. The caller must
// hold the lock that protects the tree.
int bpf_tree_insert(struct bpf_rb_root_kern *root, struct bpf_rb_node_kern *node, bpf_tree_less_t less)
{
	struct rb_node **link = &root->root.root.node, *parent = nullptr;
	bool leftmost = true;

	if (cmpxchg(&node->owner, (void *)nullptr, BPF_PTR_OWNER_BUSY))
		return -EINVAL;
	while (*link) {
		parent = *link;
		// Equal nodes go to the right, so nodes that compare the same stay in the order of their
		// insertion.
		if (less(node, container_of(parent, struct bpf_rb_node_kern, rb_node))) {
			link = &parent->left;
		} else {
			link = &parent->right;
			// A single step to the right means the new node is not the smallest. The flag keeps
			// the root's cached first node correct without another walk.
			leftmost = false;
		}
	}
	rb_link_node(&node->rb_node, parent, link);
	rb_insert_color_cached(&node->rb_node, &root->root, leftmost);
	WRITE_ONCE(node->owner, (void *)root);
	return 0;
}

// Reads the cached smallest node, so no descent is needed. The node stays in the tree and keeps
// its owner; null means the tree is empty.
struct bpf_rb_node_kern *bpf_tree_leftmost(struct bpf_rb_root_kern *root)
{
	struct rb_node *n = rb_first_cached(&root->root);
	return n ? container_of(n, struct bpf_rb_node_kern, rb_node) : nullptr;
}

// ---- Kernel functions: tasks and control groups ----

struct task_struct *bpf_task_ref_get(struct task_struct *p) { return refcount_inc_not_zero(&p->refs) ? p : nullptr; }

void bpf_task_ref_put(struct task_struct *p) { put_task_struct(p); }

// Looks the id up in the initial pid namespace, whatever namespace the caller is in. A non-null
// result carries a reference that the caller gives back with bpf_task_ref_put.
struct task_struct *bpf_task_by_pid(s32 pid)
{
	struct task_struct *p;

	rcu_read_lock();
	struct pid *kpid = find_pid_ns(pid, &init_pid_ns);
	p = kpid ? pid_task(kpid, PIDTYPE_PID) : nullptr;
	// The reference is taken inside the read section, while the task cannot yet be freed. A task
	// whose count has already dropped to zero yields null.
	if (p)
		p = bpf_task_ref_get(p);
	rcu_read_unlock();
	return p;
}

struct cgroup *bpf_cgroup_ref_get(struct cgroup *cgrp) { return cgroup_tryget(cgrp) ? cgrp : nullptr; }

void bpf_cgroup_ref_put(struct cgroup *cgrp) { cgroup_put(cgrp); }

struct cgroup *bpf_cgroup_ref_ancestor(struct cgroup *cgrp, int level)
{
	// Level 0 is the root and cgrp->level is the group itself. For a valid level the ancestor is
	// returned with its own reference, separate from the one on cgrp.
	if (level < 0 || level > cgrp->level)
		return nullptr;
	return bpf_cgroup_ref_get(cgrp->ancestors[level]);
}

struct cgroup *bpf_cgroup_by_id(u64 cgid)
{
	struct cgroup *cgrp = cgroup_get_from_id(cgid);
	// The lookup reports failure as an error pointer, but programs can only test for null, so the
	// two are translated here.
	return IS_ERR(cgrp) ? nullptr : cgrp;
}

bool bpf_task_in_cgroup(struct task_struct *task, struct cgroup *ancestor)
{
	rcu_read_lock();
	// A group counts as its own descendant, so a task directly in ancestor gives true as well.
	bool in = cgroup_is_descendant(task_dfl_cgroup(task), ancestor);
	rcu_read_unlock();
	return in;
}

// ---- Kernel functions: dynamic-pointer views ----

void *bpf_dynptr_view(const struct bpf_dynptr_kern *ptr, u32 offset, void *buffer, u32 buffer_sz)
{
	u32 len = buffer_sz;

	if (!ptr->data || bpf_dynptr_check_off_len(ptr, offset, len))
		return nullptr;
	enum bpf_dynptr_type type = bpf_dynptr_get_type(ptr);
	switch (type) {
	case BPF_DYNPTR_TYPE_LOCAL:
	case BPF_DYNPTR_TYPE_RINGBUF:
		return (char *)ptr->data + ptr->offset + offset;
	case BPF_DYNPTR_TYPE_SKB: {
		struct sk_buff *skb = (struct sk_buff *)ptr->data;
		u32 off = ptr->offset + offset;
		// The range lies wholly in the linear part of the packet, so a pointer into it is returned
		// and the caller's buffer stays untouched.
		if (off + len <= skb_headlen(skb))
			return skb->data + off;
		if (!buffer)
			return nullptr;
		// Part of the range lies in fragments, so the bytes are gathered into the buffer. The
		// caller then holds a copy and not the packet itself.
		return skb_copy_bits(skb, (int)off, buffer, (int)len) ? nullptr : buffer;
	}
	case BPF_DYNPTR_TYPE_XDP: {
		struct xdp_buff *xdp = (struct xdp_buff *)ptr->data;
		// There are three outcomes: an error pointer for a bad range, a direct pointer when the
		// bytes are contiguous, and null when they cross fragments and have to be copied.
		void *p = bpf_xdp_pointer(xdp, ptr->offset + offset, len);
		if (IS_ERR(p))
			return nullptr;
		if (p)
			return p;
		// Across fragments: a copy, when the caller gave room for one.
		if (!buffer)
			return nullptr;
		bpf_xdp_copy_buf(xdp, ptr->offset + offset, buffer, len, false);
		return buffer;
	}
	default:
		WARN_ONCE(true, "unknown dynptr type %d\n", type);
		return nullptr;
	}
}

// Adds the write check and otherwise behaves like bpf_dynptr_view. When the result is the caller's
// buffer, changes stay in that copy until the program stores them with bpf_dynptr_write.
void *bpf_dynptr_view_rw(const struct bpf_dynptr_kern *ptr, u32 offset, void *buffer, u32 buffer_sz)
{
	if (!ptr->data || __bpf_dynptr_is_rdonly(ptr))
		return nullptr;
	return bpf_dynptr_view(ptr, offset, buffer, buffer_sz);
}

// Shrinks the window to the bytes from start up to, but not including, end, both counted from the
// current window. A dynptr at offset 10 with size 100, narrowed to 20 and 50, ends at offset 30
// with size 30. The window cannot be widened again through this call.
int bpf_dynptr_narrow(struct bpf_dynptr_kern *ptr, u32 start, u32 end)
{
	if (!ptr->data || start > end)
		return -EINVAL;
	if (end > __bpf_dynptr_size(ptr))
		return -ERANGE;
	ptr->offset += start;
	// Only the length bits are replaced, so the type and the read-only mark survive the narrowing.
	ptr->size = (ptr->size & ~DYNPTR_SIZE_MASK) | (end - start);
	return 0;
}

bool bpf_dynptr_null_test(const struct bpf_dynptr_kern *ptr) { return !ptr->data; }

// A null dynptr answers false, so false alone does not mean that the data can be written.
bool bpf_dynptr_rdonly_test(const struct bpf_dynptr_kern *ptr) { return ptr->data && __bpf_dynptr_is_rdonly(ptr); }

s64 bpf_dynptr_length(const struct bpf_dynptr_kern *ptr) { return ptr->data ? (s64)__bpf_dynptr_size(ptr) : -EINVAL; }

// The clone gets its own offset, length and read-only bit but points at the same data. Narrowing
// one leaves the other's window alone, while writes through either are seen by both.
int bpf_dynptr_copy_rec(const struct bpf_dynptr_kern *ptr, struct bpf_dynptr_kern *clone)
{
	if (!ptr->data) {
		bpf_dynptr_set_null(clone);
		return -EINVAL;
	}
	*clone = *ptr;
	return 0;
}

// The pointer comes back as it was given, with no check or conversion at run time.
void *bpf_ctx_as_kernel(void *obj) { return obj; }

void *bpf_cast_readonly(void *obj) { return obj; }

void bpf_rcu_read_lock(void) {}

void bpf_rcu_read_unlock(void) {}

// ---- Registration ----

// The sets are recorded now and resolved by type once kernel type information exists.
static const struct btf_kfunc_id_set generic_kfunc_set = {THIS_MODULE, nullptr};
static const struct btf_kfunc_id_set common_kfunc_set = {THIS_MODULE, nullptr};
// The task and control-group references, each with its release function.
static const struct btf_id_dtor_kfunc generic_dtors[] = {{0, 0}, {0, 0}};

// Each step runs only if the ones before it succeeded, and the first error is returned.
// Registrations made before a failure are left in place.
int __init bpf_kfunc_sets_init(void)
{
	int ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_TRACING, &generic_kfunc_set);
	if (!ret)
		ret = register_btf_kfunc_id_set(3 /* scheduler classifier */, &generic_kfunc_set);
	if (!ret)
		ret = register_btf_kfunc_id_set(27 /* struct_ops */, &generic_kfunc_set);
	if (!ret)
		ret = register_btf_id_dtor_kfuncs(generic_dtors, ARRAY_SIZE(generic_dtors), THIS_MODULE);
	if (!ret)
		ret = register_btf_kfunc_id_set(0 /* every type */, &common_kfunc_set);
	return ret;
}
late_initcall(bpf_kfunc_sets_init);
