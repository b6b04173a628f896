// The slot caches of decompressed blocks ("metadata", "fragment", "data"),
// the metadata stream reader over them and the reader of whole tables
// stored uncompressed. A slot is never evicted while referenced, so its
// buffers are used without the lock between fetch and release; the lock is
// never held across a block read or a sleep.
#include "squashfs.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

// Keeps decompressed blocks in a fixed set of reference-counted slots and serves byte ranges from
// them. A fetch finds the block or claims an idle slot and fills it through squashfs_read_block;
// callers that want the same block meanwhile sleep until pending clears, so it is read once.
// squashfs_read_meta runs a fetch, copy and release cycle per block and moves the caller's
// position along. Each fetch must be paired with a release, even when entry->error is set, or the
// slot never becomes idle again.
struct squashfs_cache_entry *squashfs_cache_fetch(struct super_block *sb, struct squashfs_cache *cache, u64 block,
						  int length_word)
{
	struct squashfs_cache_entry *entry;
	int i, n;

	spin_lock(&cache->lock);
	for (;;) {
		// The search starts at the last hit because neighbouring reads tend to want the same
		// block. A pending slot matches too, as its block number is set before the read.
		for (i = cache->curr, n = 0; n < cache->entries; n++) {
			if (cache->entry[i].block == block) {
				cache->curr = i;
				break;
			}
			i = (i + 1) % cache->entries;
		}
		if (n < cache->entries)
			break;

		if (cache->idle == 0) {
			cache->num_waiters++;
			spin_unlock(&cache->lock);
			wait_event(cache->wait_queue, READ_ONCE(cache->idle));
			spin_lock(&cache->lock);
			cache->num_waiters--;
			// The search starts over, because while the lock was dropped another task may have
			// loaded this block or taken the idle slot.
			continue;
		}

		// The victim: the first idle slot from next on.
		i = cache->next;
		// idle is not 0 and the lock is held, so an unreferenced slot exists. With 3 slots, next
		// at 2 and slot 2 in use, slot 0 is taken and next becomes 1.
		for (n = 0; n < cache->entries; n++) {
			if (cache->entry[i].refcount == 0)
				break;
			i = (i + 1) % cache->entries;
		}
		cache->next = (i + 1) % cache->entries;
		entry = &cache->entry[i];
		cache->idle--;
		entry->block = block;
		entry->refcount = 1;
		entry->pending = 1;
		entry->num_waiters = 0;
		entry->error = 0;
		// Block, reference and pending are all set before the lock is dropped: others then find
		// this slot and wait, and nobody reuses it during the read.
		spin_unlock(&cache->lock);

		entry->length = squashfs_read_block(sb, block, length_word, &entry->next_index, entry->actor);

		spin_lock(&cache->lock);
		// A failed slot keeps its block number, so later fetches get the same error without a new
		// read until the slot is reused.
		if (entry->length < 0)
			entry->error = entry->length;
		entry->pending = 0;
		if (entry->num_waiters) {
			spin_unlock(&cache->lock);
			wake_up_all(&entry->wait_queue);
		} else {
			spin_unlock(&cache->lock);
		}
		goto out;
	}

	entry = &cache->entry[i];
	// Only the first reference takes the slot out of the idle count; squashfs_cache_release puts
	// it back with the last one.
	if (entry->refcount == 0)
		cache->idle--;
	entry->refcount++;
	if (entry->pending) {
		entry->num_waiters++;
		spin_unlock(&cache->lock);
		// The reference taken above keeps the slot on this block while the task sleeps.
		wait_event(entry->wait_queue, !READ_ONCE(entry->pending));
	} else {
		spin_unlock(&cache->lock);
	}

out:
	if (entry->error)
		SQFS_ERR("Unable to read %s cache entry [%llx]", cache->name, (unsigned long long)block);
	return entry;
}

// Gives back one reference from a fetch. The caller must not touch the entry afterwards, since the
// slot may be refilled at once.
void squashfs_cache_release(struct squashfs_cache_entry *entry)
{
	struct squashfs_cache *cache = entry->cache;

	spin_lock(&cache->lock);
	entry->refcount--;
	if (entry->refcount == 0) {
		cache->idle++;
		if (cache->num_waiters) {
			spin_unlock(&cache->lock);
			// One slot became idle, so one waiter is woken.
			wake_up(&cache->wait_queue);
			return;
		}
	}
	spin_unlock(&cache->lock);
}

// Also takes a half-built cache from squashfs_cache_create: the zeroed allocations leave null
// wherever building had not got to, and entries is still 0 if the slot array failed.
void squashfs_cache_free(struct squashfs_cache *cache)
{
	if (!cache)
		return;
	for (int i = 0; i < cache->entries && cache->entry; i++) {
		struct squashfs_cache_entry *entry = &cache->entry[i];
		if (entry->data) {
			for (int j = 0; j < cache->pages; j++)
				kfree(entry->data[j]);
			kfree(entry->data);
		}
		if (entry->actor)
			squashfs_actor_free(entry->actor);
	}
	kfree(cache->entry);
	kfree(cache);
}

struct squashfs_cache *squashfs_cache_create(const char *name, int entries, int block_size)
{
	auto *cache = (struct squashfs_cache *)kzalloc(sizeof(struct squashfs_cache), GFP_KERNEL);

	if (!cache) {
		SQFS_ERR("Failed to allocate %s cache", name);
		return nullptr;
	}
	cache->entry = (struct squashfs_cache_entry *)kcalloc((size_t)entries, sizeof(*cache->entry), GFP_KERNEL);
	if (!cache->entry && entries) {
		SQFS_ERR("Failed to allocate %s cache", name);
		goto cleanup;
	}
	cache->curr = 0;
	cache->next = 0;
	cache->idle = entries;
	cache->entries = entries;
	cache->block_size = block_size;
	// With 4096-byte pages a block of 8192 bytes needs 2 pages; a block smaller than a page still
	// gets one.
	cache->pages = block_size >> PAGE_SHIFT;
	if (!cache->pages)
		cache->pages = 1;
	cache->name = name;
	cache->num_waiters = 0;
	spin_lock_init(&cache->lock);
	init_waitqueue_head(&cache->wait_queue);

	for (int i = 0; i < entries; i++) {
		struct squashfs_cache_entry *entry = &cache->entry[i];
		init_waitqueue_head(&entry->wait_queue);
		entry->cache = cache;
		// All ones marks a slot not yet filled; the 0 left by kcalloc would match a fetch of
		// offset 0.
		entry->block = ~0ULL;
		entry->data = (void **)kcalloc((size_t)cache->pages, sizeof(void *), GFP_KERNEL);
		if (!entry->data) {
			SQFS_ERR("Failed to allocate %s cache entry", name);
			goto cleanup;
		}
		for (int j = 0; j < cache->pages; j++) {
			entry->data[j] = kmalloc(PAGE_SIZE, GFP_KERNEL);
			if (!entry->data[j]) {
				SQFS_ERR("Failed to allocate %s buffer", name);
				goto cleanup;
			}
		}
		entry->actor = squashfs_actor_for_buffers(entry->data, cache->pages, 0);
		if (!entry->actor) {
			SQFS_ERR("Failed to allocate %s cache entry", name);
			goto cleanup;
		}
	}
	return cache;

cleanup:
	squashfs_cache_free(cache);
	return nullptr;
}

// Returns the bytes copied, fewer than length when the block ends first. A null buffer copies
// nothing and returns the count that would have been, which lets callers skip data.
int squashfs_cache_copy_out(void *buffer, struct squashfs_cache_entry *entry, int offset, int length)
{
	int remaining = length;

	if (length == 0)
		return 0;
	if (!buffer)
		return min(length, entry->length - offset);
	while (offset < entry->length) {
		void *src = (u8 *)entry->data[offset / PAGE_SIZE] + offset % PAGE_SIZE;
		// Each copy stops at a page end, as the pages are not contiguous. With 4096-byte pages,
		// 200 bytes from offset 4000 are copied as 96 and then 104.
		int bytes = min_t(int, entry->length - offset, PAGE_SIZE - (unsigned int)offset % PAGE_SIZE);
		if (bytes >= remaining) {
			memcpy(buffer, src, (size_t)remaining);
			remaining = 0;
			break;
		}
		memcpy(buffer, src, (size_t)bytes);
		remaining -= bytes;
		offset += bytes;
		buffer = (u8 *)buffer + bytes;
	}
	return length - remaining;
}

// Returns length, or a negative error with the position left where reading stopped. A null buffer
// only moves the position forward.
int squashfs_read_meta(struct super_block *sb, void *buffer, u64 *block, int *offset, int length)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	int res = length;

	if (length < 0)
		return -EIO;
	while (length) {
		struct squashfs_cache_entry *entry = squashfs_cache_fetch(sb, msblk->block_cache, *block, 0);
		if (entry->error) {
			int error = entry->error;
			squashfs_cache_release(entry);
			return error;
		}
		// Without this check a position at or past the block's end would make no progress and the
		// loop would not finish.
		if (*offset >= entry->length) {
			squashfs_cache_release(entry);
			return -EIO;
		}
		int bytes = squashfs_cache_copy_out(buffer, entry, *offset, length);
		if (buffer)
			buffer = (u8 *)buffer + bytes;
		length -= bytes;
		*offset += bytes;
		// next_index must be read before the release. Reading 4 bytes at offset 8190 of an
		// 8192-byte block takes 2 here and 2 from the start of the next.
		if (*offset == entry->length) {
			*block = entry->next_index;
			*offset = 0;
		}
		squashfs_cache_release(entry);
	}
	return res;
}

struct squashfs_cache_entry *squashfs_fragment_fetch(struct super_block *sb, u64 block, int length_word)
{
	return squashfs_cache_fetch(sb, squashfs_sbi(sb)->fragment_cache, block, length_word);
}

// Returns a buffer the caller must kfree, or an error pointer.
void *squashfs_read_full_table(struct super_block *sb, u64 block, int length)
{
	int pages = (length + (int)PAGE_SIZE - 1) >> PAGE_SHIFT;
	int res = -ENOMEM;

	void *table = kmalloc((size_t)length, GFP_KERNEL);
	if (!table)
		return ERR_PTR(-ENOMEM);
	auto **data = (void **)kcalloc((size_t)pages, sizeof(void *), GFP_KERNEL);
	if (!data)
		goto failed;
	{
		struct squashfs_output_actor *actor = squashfs_actor_for_buffers(data, pages, length);
		if (!actor)
			goto failed2;
		// The areas are consecutive pieces of the table, so the block lands in place. The last may
		// be shorter than a page, but copy_stored stops after length bytes.
		for (int i = 0; i < pages; i++)
			data[i] = (u8 *)table + (size_t)i * PAGE_SIZE;
		// The flag selects the plain copy and marks length as a data length word, so no header is
		// read.
		res = squashfs_read_block(sb, block, length | (int)sqfs::DATA_UNCOMPRESSED, nullptr, actor);
		kfree(actor);
	}
	kfree(data);
	if (res < 0)
		goto failed;
	return table;

failed2:
	kfree(data);
failed:
	kfree(table);
	return ERR_PTR(res);
}
