// Output actors: how the decompressor and the copier of stored blocks get
// their successive 4096-byte output areas, from a list of buffers (cache
// slots, whole tables) or from page-cache pages. A page the caller could
// not supply is stood in for by a scratch buffer, so a decompression never
// has to stop half-way through a block.
#include "squashfs.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>

static void *buffers_first(struct squashfs_output_actor *actor)
{
	actor->next_page = 1;
	return actor->buffers[0];
}

static void *buffers_next(struct squashfs_output_actor *actor)
{
	return actor->next_page == actor->pages_count ? nullptr : actor->buffers[actor->next_page++];
}

static void buffers_finish(struct squashfs_output_actor *actor) {}

struct squashfs_output_actor *squashfs_actor_for_buffers(void **buffers, int count, int length)
{
	auto *actor = (struct squashfs_output_actor *)kzalloc(sizeof(struct squashfs_output_actor), GFP_KERNEL);

	if (!actor)
		return nullptr;
	actor->length = length ? length : count * (int)PAGE_SIZE;
	actor->buffers = buffers;
	actor->pages_count = count;
	actor->first = buffers_first;
	actor->next = buffers_next;
	actor->finish = buffers_finish;
	return actor;
}

static void *pages_area(struct squashfs_output_actor *actor)
{
	if (actor->returned_pages == (int)DIV_ROUND_UP((unsigned int)actor->length, PAGE_SIZE))
		return nullptr;
	if (actor->next_page == actor->pages_count || actor->next_index != actor->pages[actor->next_page]->index) {
		// A page missing from the array: its bytes go to the scratch buffer.
		actor->next_index++;
		actor->returned_pages++;
		actor->last_page = nullptr;
		return actor->alloc_buffer ? actor->tmp_buffer : ERR_PTR(-ENOMEM);
	}
	actor->next_index++;
	actor->returned_pages++;
	actor->last_page = actor->pages[actor->next_page];
	actor->page_address = page_address(actor->pages[actor->next_page++]);
	return actor->page_address;
}

static void *pages_first(struct squashfs_output_actor *actor) { return pages_area(actor); }

// Pages are reached through their permanent mapping, so handing one back
// only forgets its address.
static void *pages_next(struct squashfs_output_actor *actor)
{
	actor->page_address = nullptr;
	return pages_area(actor);
}

static void pages_finish(struct squashfs_output_actor *actor) { actor->page_address = nullptr; }

struct squashfs_output_actor *squashfs_actor_for_pages(struct squashfs_sb_info *msblk, struct page **pages,
						       int count, int length)
{
	auto *actor = (struct squashfs_output_actor *)kzalloc(sizeof(struct squashfs_output_actor), GFP_KERNEL);

	if (!actor)
		return nullptr;
	if (msblk->decompressor->alloc_buffer) {
		actor->tmp_buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!actor->tmp_buffer) {
			kfree(actor);
			return nullptr;
		}
	}
	unsigned long per_block = msblk->block_size / PAGE_SIZE;
	actor->length = length ? length : count * (int)PAGE_SIZE;
	actor->pages = pages;
	actor->pages_count = count;
	actor->next_index = per_block ? pages[0]->index & ~(per_block - 1) : pages[0]->index;
	actor->alloc_buffer = msblk->decompressor->alloc_buffer;
	actor->first = pages_first;
	actor->next = pages_next;
	actor->finish = pages_finish;
	return actor;
}

struct page *squashfs_actor_free(struct squashfs_output_actor *actor)
{
	struct page *last_page = actor->last_page;

	kfree(actor->tmp_buffer);
	kfree(actor);
	return last_page;
}
