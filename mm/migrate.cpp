// Folio migration as far as its callers rely on it today: nothing is moved
// yet, so every folio handed over stays on the caller's list and is
// counted as not migrated.
#include <zelvo/migrate.h>
#include <zelvo/mm.h>

int migrate_folio_list(struct list_head *list, migrate_new_folio_t alloc, migrate_free_folio_t free,
		       unsigned long private_value, int mode, int reason, unsigned int *nr_succeeded)
{
	(void)alloc;
	(void)free;
	(void)private_value;
	(void)mode;
	(void)reason;
	int left = 0;
	struct list_head *pos;
	list_for_each(pos, list)
		left++;
	if (nr_succeeded)
		*nr_succeeded = 0;
	return left;
}

// Isolated folios carry the reference their isolation took; handing them
// back drops it.
void migrate_return_isolated_list(struct list_head *list)
{
	while (!list_empty(list)) {
		struct page *page = list_first_entry(list, struct page, lru);
		list_del_init(&page->lru);
		put_page(page);
	}
}

struct folio *migrate_alloc_target(struct folio *src, unsigned long private_value)
{
	(void)src;
	(void)private_value;
	return nullptr;
}
