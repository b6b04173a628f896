/*
 * Bottom-up merge sort of a list, stable and without extra memory. While
 * the input is consumed, sorted runs wait on a stack linked through their
 * first element's prev field; two runs of equal power-of-two size are
 * merged as soon as as many elements follow them, which keeps every merge
 * at worst 2:1 and the stack O(log n) deep. The runs are singly linked and
 * null-terminated until the final merge rebuilds the prev links.
 */
#include <zelvo/list_sort.h>
#include <zelvo/list.h>

/* Merges two runs; a is the older, so it wins ties and the sort stays stable. */
static struct list_head *merge(void *priv, list_cmp_func_t cmp, struct list_head *a,
			       struct list_head *b)
{
	struct list_head *head, **tail = &head;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			*tail = a;
			tail = &a->next;
			a = a->next;
			if (!a) {
				*tail = b;
				break;
			}
		} else {
			*tail = b;
			tail = &b->next;
			b = b->next;
			if (!b) {
				*tail = a;
				break;
			}
		}
	}
	return head;
}

/* The last merge, which also restores the prev links and closes the ring. */
static void merge_final(void *priv, list_cmp_func_t cmp, struct list_head *head,
			struct list_head *a, struct list_head *b)
{
	struct list_head *tail = head;
	u8 count = 0;

	for (;;) {
		if (cmp(priv, a, b) <= 0) {
			tail->next = a;
			a->prev = tail;
			tail = a;
			a = a->next;
			if (!a)
				break;
		} else {
			tail->next = b;
			b->prev = tail;
			tail = b;
			b = b->next;
			if (!b) {
				b = a;
				break;
			}
		}
	}

	/*
	 * Splice the rest. A long, already ordered tail would otherwise make no
	 * calls at all; every 256th element the comparison is called with the
	 * same element twice (its result unused) so that it can yield.
	 */
	tail->next = b;
	do {
		if (unlikely(!++count))
			cmp(priv, b, b);
		b->prev = tail;
		tail = b;
		b = b->next;
	} while (b);

	tail->next = head;
	head->prev = tail;
}

void list_sort(void *priv, struct list_head *head, list_cmp_func_t cmp)
{
	struct list_head *list = head->next, *pending = nullptr;
	size_t count = 0;

	if (list == head->prev)
		return;

	head->prev->next = nullptr;

	do {
		size_t bits;
		struct list_head **tail = &pending;

		/* One run down the stack for each set bit below the lowest clear one. */
		for (bits = count; bits & 1; bits >>= 1)
			tail = &(*tail)->prev;
		/* With a set bit above it, the run found and the older one below it pair up. */
		if (likely(bits)) {
			struct list_head *a = *tail, *b = a->prev;

			a = merge(priv, cmp, b, a);
			a->prev = b->prev;
			*tail = a;
		}

		list->prev = pending;
		pending = list;
		list = list->next;
		pending->next = nullptr;
		count++;
	} while (list);

	/* Newest to oldest: each older run is merged with the accumulated result. */
	list = pending;
	pending = pending->prev;
	for (;;) {
		struct list_head *next = pending->prev;

		if (!next)
			break;
		list = merge(priv, cmp, pending, list);
		pending = next;
	}
	merge_final(priv, cmp, head, pending, list);
}
