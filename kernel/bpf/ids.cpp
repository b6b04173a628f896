// Object ids: the program and link id tables, next id and descriptor by
// id, the object-information command with its records, and the program's
// fdinfo. References are taken under a table's lock, so an object found
// by id cannot be freed before its count is raised.
#include <zelvo/bpf.h>
#include <zelvo/bpf_offload.h>
#include <zelvo/bug.h>
#include <zelvo/btf.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/filter.h>
#include <zelvo/fs.h>
#include <zelvo/idr.h>
#include <zelvo/minmax.h>
#include <zelvo/mutex.h>
#include <zelvo/sched/user.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/uidgid.h>
#include <uapi/fcntl.h>

// Keeps programs, links and btf objects findable by number, and turns numbers into descriptors and
// descriptors into information records. The alloc functions enter an object in its table, the
// lookups find it again and raise its count, and the get-fd commands pass that count on to a new
// descriptor. Maps go through map_idr and map_idr_lock in the same way. Links take two steps: the
// id is reserved first and stored in the link later, and until then lookups do not hand the link
// out. The information command runs the other way, from an open file to a record copied to user
// space.
static DEFINE_IDR(prog_idr);
static DEFINE_SPINLOCK(prog_idr_lock);
static DEFINE_IDR(link_idr);
static DEFINE_SPINLOCK(link_idr_lock);
static DEFINE_IDR(btf_idr);
static DEFINE_SPINLOCK(btf_idr_lock);

// Ids run from 1 to 2^31 - 2; start ids from 2^31 - 1 on are refused.
#define BPF_ID_END 0x7fffffff

// Either capability is enough. bpf_prog_get_info_by_fd uses this to decide whether the caller gets
// anything about instructions, machine code and line records.
static bool bpf_capable_caller(void) { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

// ---- The tables ----

static int bpf_idr_alloc(struct idr *idr, spinlock_t *lock, void *obj)
{
	int id;

	// Memory is set aside here, where sleeping is allowed, because the insertion below runs under
	// a spinlock and can only use GFP_ATOMIC. The preload stays in force until idr_preload_end, so
	// nothing between the two calls may sleep.
	idr_preload(GFP_KERNEL);
	spin_lock_bh(lock);
	id = idr_alloc_cyclic(idr, obj, 1, BPF_ID_END, GFP_ATOMIC);
	spin_unlock_bh(lock);
	idr_preload_end();
	// The range starts at 1, so 0 is not an expected result; it is turned into an error because 0
	// means "no id" throughout. Negative errors from the idr pass through to the caller.
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id;
}

// Returns 0 on success, not the id, which goes to prog->aux->id. It is stored before the lock is
// dropped, so whoever finds the program under the lock also sees its id.
int bpf_prog_alloc_id(struct bpf_prog *prog)
{
	int id;

	idr_preload(GFP_KERNEL);
	spin_lock_bh(&prog_idr_lock);
	id = idr_alloc_cyclic(&prog_idr, prog, 1, BPF_ID_END, GFP_ATOMIC);
	if (id > 0)
		prog->aux->id = (u32)id;
	spin_unlock_bh(&prog_idr_lock);
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id > 0 ? 0 : id;
}

void bpf_prog_free_id(struct bpf_prog *prog)
{
	unsigned long flags;

	// A program whose load failed before publication has no id.
	if (!prog->aux->id)
		return;
	// The last reference may go in any context.
	spin_lock_irqsave(&prog_idr_lock, flags);
	idr_remove(&prog_idr, prog->aux->id);
	// Clearing the id makes a second call return early. Without that, a later call could remove an
	// entry that has since been given to another program.
	prog->aux->id = 0;
	spin_unlock_irqrestore(&prog_idr_lock, flags);
}

// Only reserves the id and returns it; link->id is left alone. The link is in the table from here
// on, but bpf_link_by_id answers -EAGAIN for it until bpf_link_set_id stores the number.
int bpf_link_alloc_id(struct bpf_link *link) { return bpf_idr_alloc(&link_idr, &link_idr_lock, link); }

// Takes the number and not the link, so a reserved id can be given back even if it was never
// stored in link->id. Zero does nothing.
void bpf_link_free_id(u32 id)
{
	if (!id)
		return;
	spin_lock_bh(&link_idr_lock);
	idr_remove(&link_idr, id);
	spin_unlock_bh(&link_idr_lock);
}

// The step that makes a link reachable by id. The store is made under the lock that the lookups
// hold while they test link->id, so they see the link either as still primed or as settled.
void bpf_link_set_id(struct bpf_link *link, u32 id)
{
	spin_lock_bh(&link_idr_lock);
	link->id = id;
	spin_unlock_bh(&link_idr_lock);
}

// Unlike bpf_prog_alloc_id, success returns the positive id itself, so callers must test for a
// negative value and not for nonzero.
int btf_alloc_id(struct btf *btf)
{
	int id;

	idr_preload(GFP_KERNEL);
	spin_lock_bh(&btf_idr_lock);
	id = idr_alloc_cyclic(&btf_idr, btf, 1, BPF_ID_END, GFP_ATOMIC);
	if (id > 0)
		btf->id = (u32)id;
	spin_unlock_bh(&btf_idr_lock);
	idr_preload_end();
	if (WARN_ON_ONCE(!id))
		return -ENOSPC;
	return id;
}

// There is no test for a zero id and btf->id is not cleared, so this is meant to be called once,
// for a btf that btf_alloc_id accepted.
void btf_free_id(struct btf *btf)
{
	unsigned long flags;

	// The last reference may go in any context.
	spin_lock_irqsave(&btf_idr_lock, flags);
	idr_remove(&btf_idr, btf->id);
	spin_unlock_irqrestore(&btf_idr_lock, flags);
}

// ---- Lookups ----

static bool prog_ref_not_zero(struct bpf_prog *prog)
{
	// The atomic returns the count as it was before. A count of 3 becomes 4 and gives true; a
	// count of 0 stays 0 and gives false, so a program already on its way out is not revived.
	return atomic64_fetch_add_unless(&prog->aux->refcnt, 1, 0) != 0;
}

static bool link_ref_not_zero(struct bpf_link *link) { return atomic64_fetch_add_unless(&link->refcnt, 1, 0) != 0; }

// On success the caller owns one reference and must drop it with bpf_prog_put or pass it on.
// Failure is an ERR_PTR, not null; an id that was never used and a program that is being torn down
// both give -ENOENT.
struct bpf_prog *bpf_prog_by_id(u32 id)
{
	struct bpf_prog *prog;

	if (!id)
		return (struct bpf_prog *)ERR_PTR(-ENOENT);
	spin_lock_bh(&prog_idr_lock);
	prog = (struct bpf_prog *)idr_find(&prog_idr, id);
	if (!prog || !prog_ref_not_zero(prog))
		prog = (struct bpf_prog *)ERR_PTR(-ENOENT);
	spin_unlock_bh(&prog_idr_lock);
	return prog;
}

// Same contract as bpf_prog_by_id, with one more result: -EAGAIN means the id exists but its link
// is not settled, so a later try may succeed.
struct bpf_link *bpf_link_by_id(u32 id)
{
	struct bpf_link *link;

	if (!id)
		return (struct bpf_link *)ERR_PTR(-ENOENT);
	spin_lock_bh(&link_idr_lock);
	link = (struct bpf_link *)idr_find(&link_idr, id);
	if (link) {
		// A primed link has its id reserved but is not handed out yet.
		if (!link->id)
			link = (struct bpf_link *)ERR_PTR(-EAGAIN);
		else if (!link_ref_not_zero(link))
			link = (struct bpf_link *)ERR_PTR(-ENOENT);
	} else {
		link = (struct bpf_link *)ERR_PTR(-ENOENT);
	}
	spin_unlock_bh(&link_idr_lock);
	return link;
}

// A reference only from a live count: a dying object stays in the table until it is freed.
struct btf *btf_by_id(u32 id)
{
	struct btf *btf;

	// This lookup walks the table under RCU and not under btf_idr_lock. It therefore depends on
	// the memory of a btf staying valid until a grace period has passed.
	rcu_read_lock();
	btf = (struct btf *)idr_find(&btf_idr, id);
	if (!btf || !refcount_inc_not_zero(&btf->refcnt))
		btf = (struct btf *)ERR_PTR(-ENOENT);
	rcu_read_unlock();
	return btf;
}

// The object with id *id or the next one above it that can still be
// referenced (live() takes the reference), *id moved to it; null past the last.
template <typename T, typename Live> static T *idr_get_curr_or_next(struct idr *idr, spinlock_t *lock, u32 *id, Live live)
{
	T *obj;

	// The lock is held over the whole search, so an object cannot leave the table between being
	// found and having its count raised. live() runs under the spinlock and must not sleep.
	spin_lock_bh(lock);
	for (;;) {
		// idr_get_next includes the starting id. With *id = 4, a dying object at 4 and a live one
		// at 9, the first pass is refused and moves *id to 5, and the second finds 9 and leaves
		// *id there. To continue, the caller has to raise *id itself, or it gets the same object
		// again.
		int next = (int)*id;
		obj = (T *)idr_get_next(idr, &next);
		if (!obj)
			break;
		*id = (u32)next;
		if (live(obj))
			break;
		(*id)++;
	}
	spin_unlock_bh(lock);
	return obj;
}

struct bpf_prog *bpf_prog_get_curr_or_next(u32 *id)
{
	return idr_get_curr_or_next<struct bpf_prog>(&prog_idr, &prog_idr_lock, id, prog_ref_not_zero);
}

struct bpf_map *bpf_map_get_curr_or_next(u32 *id)
{
	// Raises only refcnt, not usercnt, so the caller must release it as a plain reference.
	// bpf_map_get_fd_by_id raises both.
	return idr_get_curr_or_next<struct bpf_map>(&map_idr, &map_idr_lock, id, [](struct bpf_map *map) {
		return atomic64_fetch_add_unless(&map->refcnt, 1, 0) != 0;
	});
}

struct bpf_link *bpf_link_get_curr_or_next(u32 *id)
{
	// Only settled links are handed out.
	return idr_get_curr_or_next<struct bpf_link>(&link_idr, &link_idr_lock, id, [](struct bpf_link *link) {
		// The id is tested first so that a primed link is skipped before its count is touched;
		// otherwise a reference would be taken and then lost.
		return link->id && link_ref_not_zero(link);
	});
}

struct btf *btf_get_curr_or_next(u32 *id)
{
	return idr_get_curr_or_next<struct btf>(&btf_idr, &btf_idr_lock, id,
						[](struct btf *btf) { return refcount_inc_not_zero(&btf->refcnt); });
}

// ---- Next id and descriptor by id ----

static int next_id_in(struct idr *idr, spinlock_t *lock, u32 start_id, u32 *next_id)
{
	// Starts one above start_id, so the answer is strictly greater. The caller has already refused
	// start_id from BPF_ID_END on, so the largest sum is 0x7fffffff, which still fits an int.
	int next = (int)start_id + 1;
	void *found;

	spin_lock_bh(lock);
	found = idr_get_next(idr, &next);
	// No reference is taken: only the number is reported, and the object may be gone by the time
	// the caller uses it. found is compared with null and not dereferenced.
	spin_unlock_bh(lock);
	if (!found)
		return -ENOENT;
	*next_id = (u32)next;
	return 0;
}

// User space lists a table by feeding each answer back as start_id. With ids 3 and 7 in use, 0
// gives 3, 3 gives 7, and 7 gives -ENOENT, which ends the walk.
int bpf_obj_get_next_id(const union bpf_attr *attr, union bpf_attr __user *uattr, int cmd)
{
	u32 start_id = attr->start_id, next_id = 0;
	int err;

	if (start_id >= BPF_ID_END)
		return -EINVAL;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	switch (cmd) {
	case BPF_PROG_GET_NEXT_ID:
		err = next_id_in(&prog_idr, &prog_idr_lock, start_id, &next_id);
		break;
	case BPF_MAP_GET_NEXT_ID:
		err = next_id_in(&map_idr, &map_idr_lock, start_id, &next_id);
		break;
	case BPF_LINK_GET_NEXT_ID:
		err = next_id_in(&link_idr, &link_idr_lock, start_id, &next_id);
		break;
	// Whatever is not a program, map or link command is treated as the btf one, so the dispatcher
	// must pass only the four next-id commands.
	default:
		err = next_id_in(&btf_idr, &btf_idr_lock, start_id, &next_id);
		break;
	}
	if (err)
		return err;
	bpf_be32 be;
	be = next_id;
	// Writes only the next_id field of the user's attribute, leaving the rest as the caller set
	// it.
	if (copy_to_user((char __user *)uattr + __builtin_offsetof(union bpf_attr, next_id), &be, sizeof(be)))
		return -EFAULT;
	return 0;
}

int bpf_prog_get_fd_by_id(const union bpf_attr *attr)
{
	struct bpf_prog *prog;
	int fd;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	prog = bpf_prog_by_id(attr->prog_id);
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	// The reference from the lookup goes with the new descriptor on success. On failure no
	// descriptor owns it, so it is dropped here.
	fd = bpf_prog_new_fd(prog);
	if (fd < 0)
		bpf_prog_put(prog);
	return fd;
}

int bpf_map_get_fd_by_id(const union bpf_attr *attr)
{
	u32 open_flags = attr->open_flags;
	struct bpf_map *map;
	int f_flags, fd;

	// Only the two access-mode flags are allowed; bpf_get_file_flag then turns them into file
	// flags and may refuse the combination with a negative error.
	if (open_flags & ~(BPF_F_RDONLY | BPF_F_WRONLY))
		return -EINVAL;
	f_flags = bpf_get_file_flag((int)open_flags);
	if (f_flags < 0)
		return f_flags;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	spin_lock_bh(&map_idr_lock);
	map = (struct bpf_map *)idr_find(&map_idr, attr->map_id);
	// A map has two counts. usercnt is raised only after refcnt was successfully taken from a
	// nonzero value, and both belong to the descriptor, which is why the failure path below uses
	// bpf_map_put_with_uref.
	if (map && atomic64_fetch_add_unless(&map->refcnt, 1, 0))
		atomic64_inc(&map->usercnt);
	else
		map = (struct bpf_map *)ERR_PTR(-ENOENT);
	spin_unlock_bh(&map_idr_lock);
	if (IS_ERR(map))
		return (int)PTR_ERR(map);

	fd = bpf_map_new_fd(map, f_flags);
	if (fd < 0)
		bpf_map_put_with_uref(map);
	return fd;
}

int bpf_link_get_fd_by_id(const union bpf_attr *attr)
{
	struct bpf_link *link;
	int fd;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	link = bpf_link_by_id(attr->link_id);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	fd = bpf_link_new_fd(link);
	// The link is not yet visible through a descriptor here, and the failing call runs in process
	// context, so the reference is dropped with the direct variant.
	if (fd < 0)
		bpf_link_put_direct(link);
	return fd;
}

// ---- The program's fdinfo ----

static void tag_hex(char *buf, const u8 *tag)
{
	// Each byte becomes two hex digits and bin2hex adds no terminator, so buf must hold 2 *
	// BPF_TAG_SIZE + 1 characters.
	bin2hex(buf, tag, BPF_TAG_SIZE);
	buf[2 * BPF_TAG_SIZE] = '\0';
}

void bpf_prog_show_fdinfo(struct seq_file *m, struct file *filp)
{
	const struct bpf_prog *prog = (const struct bpf_prog *)filp->private_data;
	char tag[2 * BPF_TAG_SIZE + 1];
	struct bpf_prog_kstats stats;

	// The counters are gathered into one local record first, so the three figures printed come
	// from a single read. memlock is derived from the page count in units of 4096 bytes: 3 pages
	// print as 12288.
	bpf_prog_read_stats(prog, &stats);
	tag_hex(tag, prog->tag);
	seq_printf(m,
		   "prog_type:\t%u\nprog_jited:\t%u\nprog_tag:\t%s\nmemlock:\t%llu\nprog_id:\t%u\n"
		   "run_time_ns:\t%llu\nrun_cnt:\t%llu\nrecursion_misses:\t%llu\nverified_insns:\t%u\n",
		   prog->type, (prog->flags & bpf_prog::jited) ? 1u : 0u, tag,
		   (unsigned long long)prog->page_count * 4096ULL, prog->aux->id, (unsigned long long)stats.nsecs,
		   (unsigned long long)stats.cnt, (unsigned long long)stats.misses, prog->aux->verified_insns);
}

// ---- Information records ----

static void __user *info_uptr(u64 v) { return u64_to_uptr(v); }

// The map a 64-bit immediate's address names, as source field and offset.
static struct bpf_map *map_of_imm(const struct bpf_prog *prog, u64 addr, u32 *off, u32 *type)
{
	struct bpf_prog_aux *aux = prog->aux;
	struct bpf_map *found = nullptr;

	// Held so that the used-map list and its count do not change during the search.
	mutex_lock(&aux->used_maps_mutex);
	for (u32 i = 0; i < aux->used_map_cnt; i++) {
		struct bpf_map *map = aux->used_maps[i];

		// An address equal to the map object itself is a reference to the map, with offset 0.
		// Otherwise the map is asked whether the address lies in its values; 0 from
		// map_direct_value_meta means yes, and it has then filled in *off.
		if (addr == (u64)(unsigned long)map) {
			*type = BPF_PSEUDO_MAP_FD;
			*off = 0;
			found = map;
			break;
		}
		if (map->ops->map_direct_value_meta && !map->ops->map_direct_value_meta(map, addr, off)) {
			*type = BPF_PSEUDO_MAP_VALUE;
			found = map;
			break;
		}
	}
	mutex_unlock(&aux->used_maps_mutex);
	return found;
}

// The instructions as user space may see them: internal forms undone,
// kernel addresses hidden unless the reader may see them.
static struct bpf_insn *xlated_copy(const struct bpf_prog *prog, bool raw_ok)
{
	u32 cnt = prog->insn_count;
	// Works on a copy because the rewriting below must not touch the instructions the program runs
	// from. The caller frees it with kfree.
	auto *insns = (struct bpf_insn *)kmemdup(prog->insns, (size_t)cnt * sizeof(struct bpf_insn), GFP_USER);

	if (!insns)
		return nullptr;
	for (u32 i = 0; i < cnt; i++) {
		struct bpf_insn *insn = &insns[i];
		u8 code = insn->code;

		// The internal tail-call opcode goes back to an ordinary call. It is handled before the
		// general call case so that the immediate set here is kept even when raw_ok is false.
		if (code == (BPF_JMP | BPF_TAIL_CALL)) {
			insn->code = BPF_JMP | BPF_CALL;
			insn->imm = 12;
			continue;
		}
		if (code == (BPF_JMP | BPF_CALL) || code == (BPF_JMP | BPF_CALL_ARGS)) {
			if (code == (BPF_JMP | BPF_CALL_ARGS))
				insn->code = BPF_JMP | BPF_CALL;
			// In a loaded program a call's immediate can be derived from a kernel address, so it
			// is blanked for a reader who may not see those.
			if (!raw_ok)
				insn->imm = 0;
			continue;
		}
		if (BPF_CLASS(code) == BPF_LDX &&
		    (BPF_MODE(code) == BPF_PROBE_MEM || BPF_MODE(code) == BPF_PROBE_MEMSX)) {
			// The probing load modes are internal; only the mode bits are swapped back, while
			// class and size stay as they were.
			u8 mode = BPF_MODE(code) == BPF_PROBE_MEM ? BPF_MEM : BPF_MEMSX;
			insn->code = (u8)(BPF_CLASS(code) | BPF_SIZE(code) | mode);
			continue;
		}
		// A 64-bit immediate load takes two slots, so one in the last slot has no second half to
		// read and is left alone.
		if (code != (BPF_LD | BPF_IMM | BPF_DW) || i + 1 >= cnt)
			continue;
		// The low half goes through u32 so that it is not sign-extended over the high half: high 1
		// and low -1 give 0x1ffffffff, where a plain widening would set all the upper bits.
		u64 imm = ((u64)(u32)(s32)insns[i + 1].imm << 32) | (u32)(s32)insn->imm;
		u32 off = 0, type = 0;
		struct bpf_map *map = map_of_imm(prog, imm, &off, &type);
		if (map) {
			// The address is replaced by something user space can interpret: offset 16 into the
			// values of map 7 becomes BPF_PSEUDO_MAP_VALUE with 7 in the first immediate and 16 in
			// the second.
			insn->set_src_reg((u8)type);
			insn->imm = (s32)map->id;
			insns[i + 1].imm = (s32)off;
		}
		// Steps over the second slot, which is data of this load and must not be examined as an
		// instruction.
		i++;
	}
	return insns;
}

// Returns true on success, the opposite sense of copy_to_user, so callers negate it.
static bool put_user_u32(void __user *dst, u32 v)
{
	bpf_be32 be;
	be = v;
	return copy_to_user(dst, &be, sizeof(be)) == 0;
}

static bool put_user_u64(void __user *dst, u64 v)
{
	bpf_be64 be;
	be = v;
	return copy_to_user(dst, &be, sizeof(be)) == 0;
}

// A program without a function list counts as its own single function. Callers loop to nfuncs,
// which is 1 in that case, so index 0 gives the program itself.
static struct bpf_prog *prog_func(const struct bpf_prog *prog, u32 i)
{
	return prog->aux->func_cnt ? prog->aux->func[i] : (struct bpf_prog *)prog;
}

// Most array fields work both ways: the caller passes a buffer address and its capacity, and gets
// back the real count with as many entries as fit. With room for 2 map ids and 5 maps in use, two
// ids are written and 5 is reported, so a call with zero capacities can be used to learn the
// sizes.
static int bpf_prog_get_info_by_fd(struct file *file, struct bpf_prog *prog, const union bpf_attr *attr,
				   union bpf_attr __user *uattr)
{
	void __user *uinfo = info_uptr(attr->info.info);
	struct bpf_prog_info info;
	u32 info_len = attr->info.info_len;
	struct bpf_prog_kstats stats;
	u32 ulen, nfuncs = prog->aux->func_cnt ? prog->aux->func_cnt : 1;
	// Judged by the credentials the file was opened with, whereas bpf_capable_caller below looks
	// at the task making the call. Both matter when a descriptor has been passed on.
	bool raw_ok = cred_may_see_kernel_addresses(file->f_cred);
	int err;

	// A caller built with a larger record is accepted only if the part this kernel does not know
	// is zero.
	err = bpf_check_uarg_tail_zero(USER_BPFPTR(uinfo), sizeof(info), info_len);
	if (err)
		return err;
	info_len = min_t(u32, sizeof(info), info_len);
	// A shorter record from an older caller fills only the front of info. The rest stays zero,
	// which reads as no capacity given, so buffers the caller could not name are not written.
	memset(&info, 0, sizeof(info));
	if (copy_from_user(&info, uinfo, info_len))
		return -EFAULT;

	info.type = prog->type;
	info.id = prog->aux->id;
	info.load_time = prog->aux->load_time;
	info.created_by_uid = (u32)from_kuid_munged(current_user_ns(), prog->aux->user->uid);
	memcpy(info.tag, prog->tag, sizeof(prog->tag));
	memcpy(info.name, prog->aux->name, sizeof(prog->aux->name));

	// Covers both the count and the copying, so the number reported and the ids written describe
	// the same list. The fault path inside the loop has to unlock as well.
	mutex_lock(&prog->aux->used_maps_mutex);
	ulen = info.nr_map_ids;
	info.nr_map_ids = prog->aux->used_map_cnt;
	ulen = min_t(u32, info.nr_map_ids, ulen);
	if (ulen) {
		u8 __user *ids = (u8 __user *)info_uptr(info.map_ids);
		for (u32 i = 0; i < ulen; i++) {
			if (!put_user_u32(ids + 4 * i, prog->aux->used_maps[i]->id)) {
				mutex_unlock(&prog->aux->used_maps_mutex);
				return -EFAULT;
			}
		}
	}
	mutex_unlock(&prog->aux->used_maps_mutex);

	// Record sizes: 0 only with no records asked for.
	if ((info.func_info_rec_size != BPF_FUNC_INFO_REC_SIZE && (info.func_info_rec_size || info.nr_func_info)) ||
	    (info.line_info_rec_size != BPF_LINE_INFO_REC_SIZE && (info.line_info_rec_size || info.nr_line_info)) ||
	    (info.jited_line_info_rec_size != BPF_JITED_LINE_INFO_REC_SIZE &&
	     (info.jited_line_info_rec_size || info.nr_jited_line_info)))
		return -EINVAL;
	info.func_info_rec_size = BPF_FUNC_INFO_REC_SIZE;
	info.line_info_rec_size = BPF_LINE_INFO_REC_SIZE;
	info.jited_line_info_rec_size = BPF_JITED_LINE_INFO_REC_SIZE;

	bpf_prog_read_stats(prog, &stats);
	info.run_time_ns = stats.nsecs;
	info.run_cnt = stats.cnt;
	info.recursion_misses = stats.misses;
	info.verified_insns = prog->aux->verified_insns;
	info.btf_id = prog->aux->btf ? btf_obj_id(prog->aux->btf) : 0;

	// Such a caller still gets the general fields and the map ids filled in above; the lengths and
	// counts are zeroed to show that nothing was written to the buffers.
	if (!bpf_capable_caller()) {
		info.jited_prog_len = 0;
		info.xlated_prog_len = 0;
		info.nr_jited_ksyms = 0;
		info.nr_jited_func_lens = 0;
		info.nr_func_info = 0;
		info.nr_line_info = 0;
		info.nr_jited_line_info = 0;
		goto done;
	}

	ulen = info.xlated_prog_len;
	info.xlated_prog_len = prog->insn_count * (u32)sizeof(struct bpf_insn);
	if (info.xlated_prog_len && ulen) {
		// Showing the blinded instructions would reveal the constants' masking, so the address is
		// zeroed to signal that they were withheld while the length is still reported. The jump
		// also skips every later section.
		if ((prog->flags & bpf_prog::constants_blinded) && !raw_ok) {
			info.xlated_prog_insns = 0;
			goto done;
		}
		struct bpf_insn *insns = xlated_copy(prog, raw_ok);
		if (!insns)
			return -ENOMEM;
		// The limit is in bytes, not instructions, so a buffer whose size is no multiple of an
		// instruction receives a partial last one.
		ulen = min_t(u32, info.xlated_prog_len, ulen);
		// The result is kept until the copy has been freed, so a fault does not leak it.
		bool fault = copy_to_user(info_uptr(info.xlated_prog_insns), insns, ulen) != 0;
		kfree(insns);
		if (fault)
			return -EFAULT;
	}

	// An offloaded program's image is the device's: its driver reports it, with the device.
	if (prog->aux->offload_requested) {
		err = bpf_prog_offload_info_fill(&info, prog);
		if (err)
			return err;
		goto done;
	}

	ulen = info.jited_prog_len;
	info.jited_prog_len = 0;
	for (u32 i = 0; i < nfuncs; i++)
		info.jited_prog_len = info.jited_prog_len + prog_func(prog, i)->jited_len;
	if (info.jited_prog_len && ulen) {
		if (raw_ok) {
			u8 __user *dst = (u8 __user *)info_uptr(info.jited_prog_insns);
			ulen = min_t(u32, info.jited_prog_len, ulen);
			// The functions' machine code is laid end to end. With lengths 100 and 60 and room for
			// 120 bytes, the first is copied whole, then 20 bytes of the second, and ulen reaches
			// 0 and ends the loop.
			for (u32 i = 0; i < nfuncs && ulen; i++) {
				const struct bpf_prog *f = prog_func(prog, i);
				u32 len = min_t(u32, f->jited_len, ulen);
				if (copy_to_user(dst, (const void *)f->entry, len))
					return -EFAULT;
				dst += len;
				ulen -= len;
			}
		} else {
			info.jited_prog_insns = 0;
		}
	}

	ulen = info.nr_jited_ksyms;
	info.nr_jited_ksyms = nfuncs;
	if (ulen) {
		// Without raw_ok the count is still reported, but the address field is zeroed so the
		// caller can tell that its buffer was not filled.
		if (raw_ok) {
			u8 __user *dst = (u8 __user *)info_uptr(info.jited_ksyms);
			ulen = min_t(u32, info.nr_jited_ksyms, ulen);
			for (u32 i = 0; i < ulen; i++)
				if (!put_user_u64(dst + 8 * i, (u64)(unsigned long)prog_func(prog, i)->entry))
					return -EFAULT;
		} else {
			info.jited_ksyms = 0;
		}
	}

	ulen = info.nr_jited_func_lens;
	info.nr_jited_func_lens = nfuncs;
	if (ulen) {
		if (raw_ok) {
			u8 __user *dst = (u8 __user *)info_uptr(info.jited_func_lens);
			ulen = min_t(u32, info.nr_jited_func_lens, ulen);
			for (u32 i = 0; i < ulen; i++)
				if (!put_user_u32(dst + 4 * i, prog_func(prog, i)->jited_len))
					return -EFAULT;
		} else {
			info.jited_func_lens = 0;
		}
	}

	info.attach_btf_id = prog->aux->attach_btf_id;
	info.attach_btf_obj_id = prog->aux->attach_btf ? btf_obj_id(prog->aux->attach_btf) : 0;

	ulen = info.nr_func_info;
	info.nr_func_info = prog->aux->func_info_cnt;
	if (info.nr_func_info && ulen) {
		ulen = min_t(u32, info.nr_func_info, ulen);
		if (copy_to_user(info_uptr(info.func_info), prog->aux->func_info, ulen * BPF_FUNC_INFO_REC_SIZE))
			return -EFAULT;
	}

	ulen = info.nr_line_info;
	info.nr_line_info = prog->aux->nr_linfo;
	if (info.nr_line_info && ulen) {
		ulen = min_t(u32, info.nr_line_info, ulen);
		if (copy_to_user(info_uptr(info.line_info), prog->aux->linfo, ulen * BPF_LINE_INFO_REC_SIZE))
			return -EFAULT;
	}

	ulen = info.nr_jited_line_info;
	// Jited line records exist only if the table was built, and then there is one address for each
	// line record, so both share nr_linfo.
	info.nr_jited_line_info = prog->aux->jited_linfo ? prog->aux->nr_linfo : 0;
	if (info.nr_jited_line_info && ulen) {
		if (raw_ok) {
			u8 __user *dst = (u8 __user *)info_uptr(info.jited_line_info);
			ulen = min_t(u32, info.nr_jited_line_info, ulen);
			for (u32 i = 0; i < ulen; i++)
				if (!put_user_u64(dst + 8 * i, (u64)(unsigned long)prog->aux->jited_linfo[i]))
					return -EFAULT;
		} else {
			info.jited_line_info = 0;
		}
	}

	// Tags are given without a raw_ok test, since they are not addresses; the fdinfo shows the
	// program's own tag too.
	ulen = info.nr_prog_tags;
	info.nr_prog_tags = nfuncs;
	if (ulen) {
		u8 __user *dst = (u8 __user *)info_uptr(info.prog_tags);
		ulen = min_t(u32, info.nr_prog_tags, ulen);
		for (u32 i = 0; i < ulen; i++)
			if (copy_to_user(dst + BPF_TAG_SIZE * i, prog_func(prog, i)->tag, BPF_TAG_SIZE))
				return -EFAULT;
	}

done:
	// Copies back no more than the caller's record holds and then reports that length, so a caller
	// with a larger record learns how much of it was filled.
	if (copy_to_user(uinfo, &info, info_len) || !put_user_u32(&uattr->info.info_len, info_len))
		return -EFAULT;
	return 0;
}

// Unlike the program and link versions, the user's record is not read in: a map's record has no
// input fields used here, so it is built from zero.
static int bpf_map_get_info_by_fd(struct bpf_map *map, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	void __user *uinfo = info_uptr(attr->info.info);
	struct bpf_map_info info;
	u32 info_len = attr->info.info_len;
	int err;

	err = bpf_check_uarg_tail_zero(USER_BPFPTR(uinfo), sizeof(info), info_len);
	if (err)
		return err;
	info_len = min_t(u32, sizeof(info), info_len);
	memset(&info, 0, sizeof(info));
	info.type = map->map_type;
	info.id = map->id;
	info.key_size = map->key_size;
	info.value_size = map->value_size;
	info.max_entries = map->max_entries;
	info.map_flags = map->map_flags;
	info.map_extra = map->map_extra;
	memcpy(info.name, map->name, sizeof(map->name));
	info.btf_kernel_value_type_id = map->btf_kernel_value_type_id;
	if (map->btf) {
		info.btf_id = btf_obj_id(map->btf);
		info.btf_key_type_id = map->btf_key_type_id;
		info.btf_value_type_id = map->btf_value_type_id;
	}
	// The driver's part comes last, on top of the general fields, and its error ends the call
	// before anything is copied out.
	if (bpf_map_is_offloaded(map)) {
		err = bpf_map_offload_info_fill(&info, map);
		if (err)
			return err;
	}
	if (copy_to_user(uinfo, &info, info_len) || !put_user_u32(&uattr->info.info_len, info_len))
		return -EFAULT;
	return 0;
}

static int bpf_link_get_info_by_fd(struct bpf_link *link, const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	void __user *uinfo = info_uptr(attr->info.info);
	struct bpf_link_info info;
	u32 info_len = attr->info.info_len;
	int err;

	err = bpf_check_uarg_tail_zero(USER_BPFPTR(uinfo), sizeof(info), info_len);
	if (err)
		return err;
	info_len = min_t(u32, sizeof(info), info_len);
	memset(&info, 0, sizeof(info));
	// Read in before the fields are set, because fill_link_info may find buffer addresses and
	// sizes there. The type and ids are then written over whatever the caller had put in those
	// fields.
	if (copy_from_user(&info, uinfo, info_len))
		return -EFAULT;
	info.type = link->type;
	info.id = link->id;
	if (link->prog)
		info.prog_id = link->prog->aux->id;
	if (link->ops->fill_link_info) {
		err = link->ops->fill_link_info(link, &info);
		if (err)
			return err;
	}
	if (copy_to_user(uinfo, &info, info_len) || !put_user_u32(&uattr->info.info_len, info_len))
		return -EFAULT;
	return 0;
}

int bpf_obj_get_info_by_fd(const union bpf_attr *attr, union bpf_attr __user *uattr)
{
	struct fd f = fdget(attr->info.bpf_fd);
	struct file *file = fd_file(f);
	int err;

	if (!file)
		return -EBADFD;
	// The file's operations table identifies what private_data points to, so each cast is made
	// only after its table has matched. The descriptor is held until fdput, which keeps the object
	// alive while the record is built; all branches fall through to it.
	if (file->f_op == &bpf_prog_fops)
		err = bpf_prog_get_info_by_fd(file, (struct bpf_prog *)file->private_data, attr, uattr);
	else if (file->f_op == &bpf_map_fops)
		err = bpf_map_get_info_by_fd((struct bpf_map *)file->private_data, attr, uattr);
	else if (file->f_op == &bpf_link_fops)
		err = bpf_link_get_info_by_fd((struct bpf_link *)file->private_data, attr, uattr);
	else if (file->f_op == &btf_fops)
		err = btf_get_info_by_fd((const struct btf *)file->private_data, attr, uattr);
	else
		err = -EINVAL;
	fdput(f);
	return err;
}
