// Ordered program lists for fast-path hooks: placement relative to an
// anchor, replacement in place, removal, revisions and the query.
#include <zelvo/bpf_mprog.h>
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/uaccess.h>
#include <uapi/bpf.h>

// Keeps the ordered programs of a hook in two copies within one bundle, so that readers can walk
// one while the other is built. Attach and detach check the revision, resolve the anchor to a
// referenced tuple, turn it into a slot, edit the peer copy and return it through entry_new; a
// replacement stores into the current copy instead. Links exist once, in the bundle, shared by
// both copies. After publishing the new entry the caller runs bpf_mprog_commit, which drops the
// removed program and raises the revision. No lock is taken here, so callers must serialise
// changes.
static int bpf_mprog_link(struct bpf_tuple *tuple, u32 id_or_fd, u32 flags, u32 type)
{
	struct bpf_link *link;

	if (flags & BPF_F_ID)
		link = bpf_link_by_id(id_or_fd);
	else if (id_or_fd)
		link = bpf_link_get_from_fd(id_or_fd);
	else
		return -EINVAL;
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	if (type && link->prog->type != type) {
		bpf_link_put(link);
		return -EINVAL;
	}
	tuple->link = link;
	tuple->prog = link->prog;
	return 0;
}

// Unlike for links, a zero id_or_fd without BPF_F_ID is no error: the tuple stays empty, and
// before or after then mean the start or the end of the list. On a type mismatch the reference is
// dropped here, so a failing call leaves the caller nothing to release.
static int bpf_mprog_prog(struct bpf_tuple *tuple, u32 id_or_fd, u32 flags, u32 type)
{
	struct bpf_prog *prog;

	if (flags & BPF_F_ID)
		prog = bpf_prog_by_id(id_or_fd);
	else if (id_or_fd)
		prog = bpf_prog_get(id_or_fd);
	else
		return 0;
	if (IS_ERR(prog))
		return (int)PTR_ERR(prog);
	if (type && prog->type != type) {
		bpf_prog_put(prog);
		return -EINVAL;
	}
	tuple->link = nullptr;
	tuple->prog = prog;
	return 0;
}

// The anchor named by id_or_fd, with a reference the caller drops through bpf_mprog_tuple_put.
static int bpf_mprog_tuple_relative(struct bpf_tuple *tuple, u32 id_or_fd, u32 flags, u32 type)
{
	*tuple = {};
	if (flags & BPF_F_LINK)
		return bpf_mprog_link(tuple, id_or_fd, flags, type);
	return bpf_mprog_prog(tuple, id_or_fd, flags, type);
}

// A link tuple also carries the program, but only the link was referenced, so only the link is
// put.
static void bpf_mprog_tuple_put(struct bpf_tuple *tuple)
{
	if (tuple->link)
		bpf_link_put(tuple->link);
	else if (tuple->prog)
		bpf_prog_put(tuple->prog);
}

// The first slot of entry matching the tuple (its link too when it has one), or -1.
static int bpf_mprog_find(struct bpf_mprog_entry *entry, const struct bpf_tuple *tuple)
{
	struct bpf_mprog_bundle *bundle = entry->parent;

	for (int i = 0; i < MAX_BPF_MPROG - 1 && entry->progs[i]; i++) {
		if (entry->progs[i] != tuple->prog)
			continue;
		if (tuple->link && bundle->links[i] != tuple->link)
			continue;
		return i;
	}
	return -1;
}

// Gives the index in front of the match, so the first slot and an unnamed anchor both give -1.
// That makes -1 a valid position, and callers must test errors with pos < -1; -ENOENT is -2.
int bpf_mprog_pos_before(struct bpf_mprog_entry *entry, struct bpf_tuple *tuple)
{
	int i = bpf_mprog_find(entry, tuple);
	if (i >= 0)
		return i - 1;
	return tuple->prog ? -ENOENT : -1;
}

// Gives the index behind the match, or the end of the list for an unnamed anchor.
int bpf_mprog_pos_after(struct bpf_mprog_entry *entry, struct bpf_tuple *tuple)
{
	int i = bpf_mprog_find(entry, tuple);
	if (i >= 0)
		return i + 1;
	return tuple->prog ? -ENOENT : (int)bpf_mprog_total(entry);
}

// Compares the program alone, so one attached through a link counts too.
static bool bpf_mprog_exists(struct bpf_mprog_entry *entry, struct bpf_prog *prog)
{
	struct bpf_tuple tuple = {prog, nullptr};
	return prog && bpf_mprog_find(entry, &tuple) >= 0;
}

// Where before and/or after put the anchor; with neither only an
// unnamed anchor and no flags mean the end. An error below -1 otherwise.
static int bpf_mprog_position(struct bpf_mprog_entry *entry, struct bpf_tuple *rtuple, u32 flags)
{
	int pos;

	if (flags & BPF_F_BEFORE) {
		pos = bpf_mprog_pos_before(entry, rtuple);
		if (pos < -1)
			return pos;
		// One anchor cannot satisfy both flags: slot 1 gives 0 for before and 2 for after.
		if ((flags & BPF_F_AFTER) && bpf_mprog_pos_after(entry, rtuple) != pos)
			return -ERANGE;
		return pos;
	}
	if (flags & BPF_F_AFTER)
		return bpf_mprog_pos_after(entry, rtuple);
	if (rtuple->prog || flags)
		return -EINVAL;
	return (int)bpf_mprog_total(entry);
}

// Whether the anchor given with before or after names exactly slot idx.
static int bpf_mprog_anchor_check(struct bpf_mprog_entry *entry, struct bpf_tuple *rtuple, u32 flags, int idx)
{
	int pos;

	// In a list A, B, C, slot 1 passes with before C (2 - 1) and with after A (0 + 1).
	if (flags & BPF_F_BEFORE) {
		pos = bpf_mprog_pos_before(entry, rtuple);
		if (pos < -1)
			return pos;
		if (pos != idx)
			return -ERANGE;
	}
	if (flags & BPF_F_AFTER) {
		pos = bpf_mprog_pos_after(entry, rtuple);
		if (pos < -1)
			return pos;
		if (pos != idx)
			return -ERANGE;
	}
	return 0;
}

static int bpf_mprog_replace(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new,
			     struct bpf_prog *prog_new, struct bpf_link *link, struct bpf_prog *prog_old,
			     struct bpf_tuple *rtuple, u32 flags)
{
	struct bpf_mprog_bundle *bundle = entry->parent;
	struct bpf_tuple otuple = {prog_old, nullptr};
	int idx = prog_old ? bpf_mprog_find(entry, &otuple) : -1;
	int ret;

	if (idx < 0)
		return -ENOENT;
	// The slot must belong to the very link passed in, or to none when link is null.
	if (bundle->links[idx] != link)
		return -EBUSY;
	ret = bpf_mprog_anchor_check(entry, rtuple, flags, idx);
	if (ret)
		return ret;
	// Readers see the old program or the new one: one pointer store.
	WRITE_ONCE(entry->progs[idx], prog_new);
	bundle->links[idx] = link;
	// Without a link the list itself holds the program's reference, so the old one is dropped
	// here.
	if (!link)
		bpf_prog_put(prog_old);
	*entry_new = entry;
	return 0;
}

static int bpf_mprog_insert(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new,
			    struct bpf_prog *prog_new, struct bpf_link *link, struct bpf_tuple *rtuple, u32 flags)
{
	struct bpf_mprog_bundle *bundle = entry->parent;
	struct bpf_mprog_entry *peer;
	int count = (int)bundle->count;
	int pos;

	// One array slot stays null, as the end mark that bpf_mprog_find and the query stop at.
	if (count == MAX_BPF_MPROG - 1)
		return -ERANGE;
	pos = bpf_mprog_position(entry, rtuple, flags);
	if (pos < -1)
		return pos;
	if (pos > MAX_BPF_MPROG - 2)
		return -ERANGE;
	peer = bpf_mprog_peer(entry);
	__builtin_memcpy(peer->progs, entry->progs, sizeof(peer->progs));
	// The before position is one short of the slot to fill: before B in A, B gives 0, raised to 1,
	// and the result is A, new, B.
	if (pos != count && (flags & BPF_F_BEFORE))
		pos++;
	// Moves from the back, so that no slot is overwritten before it has been copied.
	for (int i = count; i > pos; i--) {
		peer->progs[i] = peer->progs[i - 1];
		bundle->links[i] = bundle->links[i - 1];
	}
	peer->progs[pos] = prog_new;
	bundle->links[pos] = link;
	bundle->count++;
	*entry_new = peer;
	return 0;
}

// Revision 0 skips the staleness check. The duplicate check also covers BPF_F_REPLACE, so
// replacing a program by itself gives -EEXIST. The list stores prog_new without taking a reference
// of its own.
int bpf_mprog_attach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new, struct bpf_prog *prog_new,
		     struct bpf_link *link, struct bpf_prog *prog_old, u32 flags, u32 id_or_fd, u64 revision)
{
	struct bpf_tuple rtuple;
	int ret;

	if (revision && revision != bpf_mprog_revision(entry))
		return -ESTALE;
	if (bpf_mprog_exists(entry, prog_new))
		return -EEXIST;
	ret = bpf_mprog_tuple_relative(&rtuple, id_or_fd, flags & ~BPF_F_REPLACE, prog_new->type);
	if (ret)
		return ret;
	if (flags & BPF_F_REPLACE)
		ret = bpf_mprog_replace(entry, entry_new, prog_new, link, prog_old, &rtuple, flags);
	else
		ret = bpf_mprog_insert(entry, entry_new, prog_new, link, &rtuple, flags);
	bpf_mprog_tuple_put(&rtuple);
	return ret;
}

// The slot a detach removes: the named program's, or the one the position points at.
static int bpf_mprog_detach_slot(struct bpf_mprog_entry *entry, struct bpf_prog *prog, struct bpf_link *link,
				 struct bpf_tuple *rtuple, u32 flags)
{
	struct bpf_mprog_bundle *bundle = entry->parent;
	int count = (int)bundle->count;
	int pos;

	if (prog) {
		struct bpf_tuple dtuple = {prog, nullptr};
		int idx = bpf_mprog_find(entry, &dtuple);
		if (idx < 0)
			return -ENOENT;
		if (bundle->links[idx] != link)
			return -EBUSY;
		int ret = bpf_mprog_anchor_check(entry, rtuple, flags, idx);
		return ret ? ret : idx;
	}
	// With no program named, the position picks the slot: in a list of three, before without an
	// anchor gives -1 and so slot 0, while no flags give 3 and so slot 2.
	pos = bpf_mprog_position(entry, rtuple, flags);
	if (pos < -1)
		return pos;
	// A position of 63 (after the last of 63 programs) is the last slot too.
	if (pos == -1)
		pos = 0;
	else if (pos == count)
		pos = count - 1;
	// A slot held by a link cannot be removed by position unless a link is passed.
	if (bundle->links[pos] && !link)
		return -EBUSY;
	return pos;
}

// Shrinks the list in the peer copy and leaves entry untouched for its readers. Without a link,
// the removed program is parked in bundle->ref until bpf_mprog_commit, which must therefore run
// before the next detach fills that field.
int bpf_mprog_detach(struct bpf_mprog_entry *entry, struct bpf_mprog_entry **entry_new, struct bpf_prog *prog,
		     struct bpf_link *link, u32 flags, u32 id_or_fd, u64 revision)
{
	struct bpf_mprog_bundle *bundle = entry->parent;
	struct bpf_mprog_entry *peer;
	struct bpf_tuple rtuple;
	int ret, slot, count;

	if (flags & BPF_F_REPLACE)
		return -EINVAL;
	if (revision && revision != bpf_mprog_revision(entry))
		return -ESTALE;
	// The slot arithmetic below needs at least one program, as it ends at count - 1.
	if (!bundle->count)
		return -ENOENT;
	ret = bpf_mprog_tuple_relative(&rtuple, id_or_fd, flags, prog ? prog->type : 0);
	if (ret)
		return ret;
	slot = bpf_mprog_detach_slot(entry, prog, link, &rtuple, flags);
	if (slot < 0) {
		ret = slot;
		goto out;
	}
	count = (int)bundle->count;
	peer = bpf_mprog_peer(entry);
	__builtin_memcpy(peer->progs, entry->progs, sizeof(peer->progs));
	{
		struct bpf_prog *removed = peer->progs[slot];
		// Read before the shift, which overwrites the link of this slot.
		bool had_link = bundle->links[slot] != nullptr;

		for (int i = slot; i < count - 1; i++) {
			peer->progs[i] = peer->progs[i + 1];
			bundle->links[i] = bundle->links[i + 1];
		}
		// The last program has moved down, so its old slot is cleared to keep the list
		// null-terminated.
		peer->progs[count - 1] = nullptr;
		bundle->links[count - 1] = nullptr;
		bundle->count--;
		// Readers of the old entry may still run it: its reference goes at commit.
		if (!had_link)
			bundle->ref = removed;
	}
	*entry_new = peer;
out:
	bpf_mprog_tuple_put(&rtuple);
	return ret;
}

// Call this once readers have left the old entry, because the put may free the removed program.
// The new revision makes later requests that carry the old one fail with -ESTALE.
void bpf_mprog_commit(struct bpf_mprog_entry *entry)
{
	struct bpf_mprog_bundle *bundle = entry->parent;

	if (bundle->ref) {
		bpf_prog_put(bundle->ref);
		bundle->ref = nullptr;
	}
	atomic64_inc(&bundle->revision);
}

// copy_to_user returns the number of bytes not copied, so only 0 counts as success.
static bool put_user_be32(void __user *dst, u32 v)
{
	bpf_be32 be;
	be = v;
	return copy_to_user(dst, &be, sizeof(be)) == 0;
}

static bool put_user_be64(void __user *dst, u64 v)
{
	bpf_be64 be;
	be = v;
	return copy_to_user(dst, &be, sizeof(be)) == 0;
}

static bool put_user_u32_at(u64 base, u32 i, u32 v)
{
	return copy_to_user((u32 __user *)(unsigned long)base + i, &v, sizeof(v)) == 0;
}

// A null entry is answered as an empty list at revision 1. The id array is needed for any listing;
// the other three arrays are optional.
int bpf_mprog_query(const union bpf_attr *attr, union bpf_attr __user *uattr, struct bpf_mprog_entry *entry)
{
	char __user *ua = (char __user *)uattr;
	u64 revision = 1;
	u32 count = 0;
	int ret = 0;

	if (attr->query.query_flags || attr->query.attach_flags)
		return -EINVAL;
	if (entry) {
		revision = bpf_mprog_revision(entry);
		count = bpf_mprog_total(entry);
	}
	// The full count is written before the buffer size is looked at: with 5 programs and room for
	// 2, the caller reads 5, gets two ids and -ENOSPC, and can retry with a larger buffer.
	if (!put_user_be32(ua + __builtin_offsetof(union bpf_attr, query.attach_flags), 0) ||
	    !put_user_be64(ua + __builtin_offsetof(union bpf_attr, query.revision), revision) ||
	    !put_user_be32(ua + __builtin_offsetof(union bpf_attr, query.prog_cnt), count))
		return -EFAULT;
	u64 prog_ids = attr->query.prog_ids, prog_flags = attr->query.prog_attach_flags;
	u64 link_ids = attr->query.link_ids, link_flags = attr->query.link_attach_flags;
	if (!attr->query.prog_cnt || !prog_ids || !count)
		return 0;
	if (attr->query.prog_cnt < count) {
		count = attr->query.prog_cnt;
		ret = -ENOSPC;
	}
	struct bpf_mprog_bundle *bundle = entry->parent;
	for (u32 i = 0; i < MAX_BPF_MPROG - 1 && i < count; i++) {
		// Pairs with the single store in bpf_mprog_replace, so the id comes from either the old or
		// the new program.
		struct bpf_prog *prog = READ_ONCE(entry->progs[i]);
		if (!prog)
			break;
		struct bpf_link *link = bundle->links[i];
		if (!put_user_u32_at(prog_ids, i, prog->aux->id))
			return -EFAULT;
		if (prog_flags && !put_user_u32_at(prog_flags, i, 0))
			return -EFAULT;
		if (link_ids && !put_user_u32_at(link_ids, i, link ? link->id : 0))
			return -EFAULT;
		if (link_flags && !put_user_u32_at(link_flags, i, 0))
			return -EFAULT;
	}
	return ret;
}
