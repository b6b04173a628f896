// Helpers through which message programs reshape the message being sent:
// make a range contiguous and private, insert zeroed bytes, remove bytes.
// Each keeps the ring, the size, the socket's charge and the window right.
#include <zelvo/skmsg.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/bpf_verifier.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/log2.h>
#include <zelvo/string.h>

static inline struct sk_msg *MSG(u64 r) { return (struct sk_msg *)(unsigned long)r; }
static inline u64 ERR(int e) { return (u64)(s64)e; }

// New bytes always live in one run of pages that nobody else holds.
static struct page *msg_alloc_run(u32 bytes)
{
	return alloc_pages(GFP_ATOMIC | __GFP_NOWARN | __GFP_COMP | __GFP_ZERO, (unsigned int)get_order(bytes));
}

static u32 ring_add(u32 i, u32 k) { return (i + k) % NR_MSG_FRAG_IDS; }

static void msg_copy_bit(struct sk_msg *msg, u32 i, bool set)
{
	if (set)
		msg->sg.copy |= 1u << i;
	else
		msg->sg.copy &= ~(1u << i);
}

// Sets slot j to sge with its shared-page bit; inside the ring no entry is an end.
static void msg_set_elem(struct sk_msg *msg, u32 j, struct scatterlist sge, bool shared)
{
	msg->sg.data[j] = sge;
	sg_unmark_end(&msg->sg.data[j]);
	msg_copy_bit(msg, j, shared);
}

static void msg_move_elem(struct sk_msg *msg, u32 dst, u32 src)
{
	msg_set_elem(msg, dst, msg->sg.data[src], sk_msg_elem_is_copy(msg, src));
}

// Opens k free slots at from by moving [from, end) up; the caller fills them.
static void msg_shift_right(struct sk_msg *msg, u32 from, u32 k)
{
	for (u32 c = sk_msg_iter_dist(from, msg->sg.end); c-- > 0;)
		msg_move_elem(msg, ring_add(from, c + k), ring_add(from, c));
	msg->sg.end = ring_add(msg->sg.end, k);
}

// Closes k slots at to by moving [to + k, end) down; the vacated slots are zeroed.
static void msg_shift_left(struct sk_msg *msg, u32 to, u32 k)
{
	u32 n = sk_msg_iter_dist(ring_add(to, k), msg->sg.end);

	for (u32 c = 0; c < n; c++)
		msg_move_elem(msg, ring_add(to, c), ring_add(to, c + k));
	for (u32 c = 0; c < k; c++) {
		u32 j = ring_add(to, n + c);

		memset(&msg->sg.data[j], 0, sizeof(msg->sg.data[j]));
		msg_copy_bit(msg, j, false);
	}
	msg->sg.end = ring_add(to, n);
}

// The element holding byte number start and its byte offset; i == end when start is the size.
static u32 msg_find(const struct sk_msg *msg, u32 start, u32 *offset)
{
	u32 i = msg->sg.start, off = 0;

	while (i != msg->sg.end) {
		u32 l = msg->sg.data[i].length;

		if (start < off + l)
			break;
		off += l;
		sk_msg_iter_var_next(i);
	}
	*offset = off;
	return i;
}

// The next copy continues after the last byte.
static void sk_msg_reset_curr(struct sk_msg *msg)
{
	if (!msg->sg.size) {
		msg->sg.curr = msg->sg.start;
		msg->sg.copybreak = 0;
	} else {
		u32 i = msg->sg.end;

		sk_msg_iter_var_prev(i);
		msg->sg.curr = i;
		msg->sg.copybreak = msg->sg.data[i].length;
	}
}

BPF_HELPER(bpf_msg_pull_data)
{
	struct sk_msg *msg = MSG(r1);
	u32 start = (u32)r2, end = (u32)r3, bytes = end - start;
	u32 first, last, i, offset, len, copy = 0, poffset = 0;
	struct page *page;
	u8 *raw;

	(void)r5;
	if (r4 || end <= start)
		return ERR(-EINVAL);

	first = msg_find(msg, start, &offset);
	if (first == msg->sg.end)
		return ERR(-EINVAL);
	len = msg->sg.data[first].length;
	// Bytes needed from the first element on.
	u32 needed = start - offset + bytes;

	if (!sk_msg_elem_is_copy(msg, first) && needed <= len)
		goto out;

	i = first;
	do {
		copy += msg->sg.data[i].length;
		sk_msg_iter_var_next(i);
		if (needed <= copy)
			break;
	} while (i != msg->sg.end);
	last = i;
	if (needed > copy)
		return ERR(-EINVAL);

	page = msg_alloc_run(copy);
	if (unlikely(!page))
		return ERR(-ENOMEM);
	raw = (u8 *)page_address(page);
	i = first;
	do {
		struct scatterlist *sge = sk_msg_elem(msg, (int)i);

		memcpy(raw + poffset, sg_virt(sge), sge->length);
		poffset += sge->length;
		sge->length = 0;
		put_page(sg_page(sge));
		sk_msg_iter_var_next(i);
	} while (i != last);

	// The first element keeps its shared bit: a conservative answer for the window.
	sg_set_page(&msg->sg.data[first], page, copy, 0);
	sg_unmark_end(&msg->sg.data[first]);
	if (sk_msg_iter_dist(first, last) > 1)
		msg_shift_left(msg, ring_add(first, 1), sk_msg_iter_dist(first, last) - 1);
out:
	sk_msg_reset_curr(msg);
	msg->data = (u8 *)sg_virt(&msg->sg.data[first]) + (start - offset);
	msg->data_end = (u8 *)msg->data + bytes;
	sk_msg_debug_check(msg);
	return 0;
}

BPF_HELPER(bpf_msg_push_data)
{
	struct sk_msg *msg = MSG(r1);
	u32 start = (u32)r2, len = (u32)r3, offset, space, copy = 0, i, ins;
	struct scatterlist rsge = {};
	bool rsge_copy = false;
	struct page *page;

	(void)r5;
	if (r4)
		return ERR(-EINVAL);
	if (!len)
		return 0;

	i = msg_find(msg, start, &offset);
	// Just after the last byte is a place to insert; beyond it is not.
	if (i == msg->sg.end && start != offset)
		return ERR(-EINVAL);

	space = MAX_MSG_FRAGS - sk_msg_elem_used(msg);
	if (!space || (space == 1 && start != offset)) {
		if (i == msg->sg.end) {
			sk_msg_iter_var_prev(i);
			offset -= msg->sg.data[i].length;
		}
		copy = msg->sg.data[i].length;
	}

	// No run holds more than 4 GiB, nor can the size count it; as copy <= size,
	// this also keeps copy + len from wrapping to a small run.
	if (len > U32_MAX - msg->sg.size)
		return ERR(-ENOMEM);
	page = msg_alloc_run(copy + len);
	if (unlikely(!page))
		return ERR(-ENOMEM);

	if (copy) {
		// No slot to spare: the element and the new bytes share one new run.
		struct scatterlist *psge = sk_msg_elem(msg, (int)i);
		u32 front = start - offset, back = copy - front;
		u8 *raw = (u8 *)page_address(page), *from = (u8 *)sg_virt(psge);

		memcpy(raw, from, front);
		memcpy(raw + front + len, from + front, back);
		put_page(sg_page(psge));
		ins = i;
	} else {
		if (start != offset) {
			struct scatterlist *psge = sk_msg_elem(msg, (int)i);
			u32 keep = start - offset;

			rsge = *psge;
			rsge.offset += keep;
			rsge.length -= keep;
			rsge_copy = sk_msg_elem_is_copy(msg, i);
			psge->length = keep;
			sk_msg_iter_var_next(i);
		}
		msg_shift_right(msg, i, rsge.length ? 2 : 1);
		ins = i;
	}

	sg_set_page(&msg->sg.data[ins], page, len + copy, 0);
	sg_unmark_end(&msg->sg.data[ins]);
	msg_copy_bit(msg, ins, false);
	if (rsge.length) {
		get_page(sg_page(&rsge));
		msg_set_elem(msg, ring_add(ins, 1), rsge, rsge_copy);
	}
	sk_mem_charge(msg->sk, (int)len);
	msg->sg.size += len;

	sk_msg_reset_curr(msg);
	sk_msg_compute_data_pointers(msg);
	sk_msg_debug_check(msg);
	return 0;
}

BPF_HELPER(bpf_msg_pop_data)
{
	struct sk_msg *msg = MSG(r1);
	u32 start = (u32)r2, len = (u32)r3, offset, i, pop;

	(void)r5;
	if (r4)
		return ERR(-EINVAL);
	if (!len)
		return 0;

	i = msg_find(msg, start, &offset);
	if (i == msg->sg.end || (u64)start + len > msg->sg.size)
		return ERR(-EINVAL);

	pop = len;
	if (start > offset) {
		struct scatterlist *sge = sk_msg_elem(msg, (int)i);
		u32 a = start - offset;
		s64 b = (s64)sge->length - pop - a;

		if (b > 0) {
			// The popped range lies inside this element: keep a bytes before it and b after it.
			if (MAX_MSG_FRAGS - sk_msg_elem_used(msg) > 0) {
				struct scatterlist rsge = *sge;
				u32 j = ring_add(i, 1);

				sge->length = a;
				msg_shift_right(msg, j, 1);
				rsge.offset += a + pop;
				rsge.length = (u32)b;
				get_page(sg_page(&rsge));
				msg_set_elem(msg, j, rsge, sk_msg_elem_is_copy(msg, i));
			} else {
				struct page *page = msg_alloc_run(a + (u32)b);
				u8 *from = (u8 *)sg_virt(sge), *raw;

				if (unlikely(!page))
					return ERR(-ENOMEM);
				raw = (u8 *)page_address(page);
				memcpy(raw, from, a);
				memcpy(raw + a, from + a + pop, (u32)b);
				put_page(sg_page(sge));
				sg_set_page(sge, page, a + (u32)b, 0);
				msg_copy_bit(msg, i, false);
			}
			pop = 0;
		} else {
			pop -= sge->length - a;
			sge->length = a;
		}
		sk_msg_iter_var_next(i);
	}

	while (pop && i != msg->sg.end) {
		struct scatterlist *sge = sk_msg_elem(msg, (int)i);

		if (pop < sge->length) {
			sge->length -= pop;
			sge->offset += pop;
			pop = 0;
		} else {
			pop -= sge->length;
			put_page(sg_page(sge));
			msg_shift_left(msg, i, 1);
		}
	}

	sk_mem_uncharge(msg->sk, (int)(len - pop));
	msg->sg.size -= len - pop;
	sk_msg_reset_curr(msg);
	sk_msg_compute_data_pointers(msg);
	sk_msg_debug_check(msg);
	return 0;
}

#define MSG_PROTO(fn)                                                                                        \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,              \
		.arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING, .arg3_type = ARG_ANYTHING,           \
		.arg4_type = ARG_ANYTHING, .arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr,   \
		.arg3_btf_id = nullptr, .arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, \
		.allowed = nullptr,                                                                          \
	}

// How many of the next bytes the verdict covers, and how many to gather before the program runs again.
BPF_HELPER(bpf_msg_apply_bytes)
{
	(void)r3, (void)r4, (void)r5;
	MSG(r1)->apply_bytes = (u32)r2;
	return 0;
}

BPF_HELPER(bpf_msg_cork_bytes)
{
	(void)r3, (void)r4, (void)r5;
	MSG(r1)->cork_bytes = (u32)r2;
	return 0;
}

#define MSG_BYTES_PROTO(fn)                                                                                  \
	const struct bpf_func_proto fn##_proto = {                                                           \
		.func = fn, .pkt_access = false, .might_sleep = false, .ret_type = RET_INTEGER,              \
		.arg1_type = ARG_PTR_TO_CTX, .arg2_type = ARG_ANYTHING, .arg3_type = 0, .arg4_type = 0,     \
		.arg5_type = 0, .arg1_btf_id = nullptr, .arg2_btf_id = nullptr, .arg3_btf_id = nullptr,      \
		.arg4_btf_id = nullptr, .arg5_btf_id = nullptr, .ret_btf_id = nullptr, .allowed = nullptr,   \
	}

MSG_BYTES_PROTO(bpf_msg_apply_bytes);
MSG_BYTES_PROTO(bpf_msg_cork_bytes);
MSG_PROTO(bpf_msg_pull_data);
MSG_PROTO(bpf_msg_push_data);
MSG_PROTO(bpf_msg_pop_data);
