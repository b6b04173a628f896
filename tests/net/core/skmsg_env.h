/*
 * Messages for the message and message-helper tests: pages filled with a
 * known pattern, elements appended by hand, the bytes a message describes
 * and the ring checks every test makes after each change.
 */
#pragma once

#include <string>
#include <vector>

#include <zelvo/skmsg.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>

// A page whose byte i is seed + i.
inline struct page *kmsg_page(u8 seed)
{
	struct page *page = alloc_page(GFP_KERNEL);
	u8 *p = (u8 *)page_address(page);

	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		p[i] = (u8)(seed + i);
	return page;
}

// Appends len bytes of page at off; the message takes its own page reference.
inline void kmsg_add(struct sk_msg *msg, struct page *page, u32 off, u32 len, bool shared = false)
{
	struct scatterlist *sge = &msg->sg.data[msg->sg.end];

	get_page(page);
	sg_set_page(sge, page, len, off);
	sg_unmark_end(sge);
	if (shared)
		msg->sg.copy |= 1u << msg->sg.end;
	else
		msg->sg.copy &= ~(1u << msg->sg.end);
	msg->sg.size += len;
	sk_msg_iter_next(msg, end);
}

// The bytes from start to end, in ring order.
inline std::vector<u8> kmsg_bytes(struct sk_msg *msg)
{
	std::vector<u8> out;

	for (u32 i = msg->sg.start; i != msg->sg.end;) {
		const struct scatterlist *sge = &msg->sg.data[i];
		const u8 *p = (const u8 *)sg_virt(sge);

		out.insert(out.end(), p, p + sge->length);
		sk_msg_iter_var_next(i);
	}
	return out;
}

// The expected bytes of len bytes at off of a page made with seed.
inline std::vector<u8> kmsg_pattern(u8 seed, u32 off, u32 len)
{
	std::vector<u8> v;

	for (u32 i = 0; i < len; i++)
		v.push_back((u8)(seed + off + i));
	return v;
}

inline std::vector<u8> operator+(std::vector<u8> a, const std::vector<u8> &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// What is wrong with the ring, or "" when indices, size and curr agree.
inline std::string kmsg_ring_fault(const struct sk_msg *msg)
{
	if (msg->sg.start >= NR_MSG_FRAG_IDS || msg->sg.end >= NR_MSG_FRAG_IDS || msg->sg.curr >= NR_MSG_FRAG_IDS)
		return "an index outside the ring";
	if (sk_msg_elem_used(msg) > MAX_MSG_FRAGS)
		return "more than 17 elements";
	if (!sk_msg_size_ok(msg))
		return "size " + std::to_string(msg->sg.size) + " but the elements hold " +
		       std::to_string(sk_msg_elem_bytes(msg));
	for (u32 i = msg->sg.start; i != msg->sg.end;) {
		if (!sg_page(&msg->sg.data[i]))
			return "an element in use without a page";
		sk_msg_iter_var_next(i);
	}
	return "";
}
#define EXPECT_RING_OK(msg) EXPECT_EQ(kmsg_ring_fault(msg), "")
