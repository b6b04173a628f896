/*
 * The byte walk behind every copy and sum over a buffer: a range is
 * served from the linear part, then from each page fragment in order,
 * then from each fragment-list member in order. chunk(bytes, n, pos,
 * linear) gets each piece of the linear part and the fragments, pos being
 * where it lies in the range; member(list member, offset in it, n, pos)
 * each member's share, an error of which ends the walk. A range the
 * buffer does not cover is -EFAULT; a part that starts past the range
 * means the lengths disagree, which warns.
 */
#pragma once

#include <zelvo/skbuff.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/pagefault.h>

template <typename Chunk, typename Member>
static inline int skb_walk(const struct sk_buff *skb, int offset, int len, Chunk &&chunk, Member &&member)
{
	int start = (int)skb_headlen(skb), pos = 0, copy;

	if (len == 0)
		return 0;
	if ((copy = start - offset) > 0) {
		copy = min(copy, len);
		chunk(skb->data + offset, copy, pos, true);
		if ((len -= copy) == 0)
			return 0;
		offset += copy;
		pos += copy;
	}

	const struct skb_shared_info *sh = skb_shinfo(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		const struct skb_frag *frag = &sh->frags[i];
		int end = start + (int)frag->len;

		WARN_ON(start > offset + len);
		if ((copy = end - offset) > 0) {
			copy = min(copy, len);
			pagefault_disable();
			chunk((u8 *)skb_frag_address(frag) + (offset - start), copy, pos, false);
			pagefault_enable();
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}

	for (struct sk_buff *list = sh->frag_list; list; list = list->next) {
		int end = start + (int)list->len;

		WARN_ON(start > offset + len);
		if ((copy = end - offset) > 0) {
			copy = min(copy, len);
			int err = member(list, offset - start, copy, pos);
			if (err)
				return err;
			if ((len -= copy) == 0)
				return 0;
			offset += copy;
			pos += copy;
		}
		start = end;
	}
	return -EFAULT;
}
