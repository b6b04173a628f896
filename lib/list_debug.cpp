/*
 * The reports behind the lists' inline integrity tests: they name the exact
 * fault through a formatted warning. The caller skips the operation either
 * way, so a corrupted list is left as it was found.
 */
#include <zelvo/list.h>
#include <zelvo/bug.h>

// The value of the statement expression is the tested condition itself, so uses can be chained
// with ||: the first true one warns and ends the chain, and the message arguments are evaluated
// only then.
#define CHECK_DATA_CORRUPTION(condition, fmt, ...)          \
	({                                                  \
		bool corruption = unlikely(condition);      \
		if (corruption)                             \
			WARN(1, fmt, ##__VA_ARGS__);        \
		corruption;                                 \
	})

// True means new_ may be linked between prev and next, which must already be direct neighbours.
// Nothing is written here.
bool __list_add_valid_or_report(struct list_head *new_, struct list_head *prev, struct list_head *next)
{
	// The null tests come first because the later ones follow both pointers. On an empty list prev
	// and next are both the head, which points to itself, so the neighbour tests pass.
	if (CHECK_DATA_CORRUPTION(prev == nullptr, "list_add corruption. prev is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next == nullptr, "list_add corruption. next is NULL.\n") ||
	    CHECK_DATA_CORRUPTION(next->prev != prev,
				  "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
				  prev, next->prev, next) ||
	    CHECK_DATA_CORRUPTION(prev->next != next,
				  "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
				  next, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(new_ == prev || new_ == next,
				  "list_add double add: new=%px, prev=%px, next=%px.\n", new_, prev, next))
		return false;
	return true;
}

bool __list_del_entry_valid_or_report(struct list_head *entry)
{
	// entry is read before any test, so it must not be null.
	struct list_head *prev = entry->prev, *next = entry->next;

	// Null and poison values have to be ruled out before prev->next and next->prev are read.
	if (CHECK_DATA_CORRUPTION(next == nullptr, "list_del corruption, %px->next is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(prev == nullptr, "list_del corruption, %px->prev is NULL\n", entry) ||
	    CHECK_DATA_CORRUPTION(next == LIST_POISON1,
				  "list_del corruption, %px->next is LIST_POISON1 (%px)\n", entry,
				  LIST_POISON1) ||
	    CHECK_DATA_CORRUPTION(prev == LIST_POISON2,
				  "list_del corruption, %px->prev is LIST_POISON2 (%px)\n", entry,
				  LIST_POISON2) ||
	    CHECK_DATA_CORRUPTION(prev->next != entry,
				  "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n",
				  entry, prev->next, prev) ||
	    CHECK_DATA_CORRUPTION(next->prev != entry,
				  "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n",
				  entry, next->prev, next))
		return false;
	return true;
}
