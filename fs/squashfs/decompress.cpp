// The compressions an image may name, of which only xz is built here, the
// reading of the compression options at mount and the stream policy: one
// decompression stream per processor, used for one block at a time.
#include "squashfs.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/percpu.h>
#include <zelvo/mutex.h>

// Picks the decompressor an image names and runs it behind a set of per-processor streams. At
// mount, squashfs_setup_decompressor reads the options and hands them to the create operation,
// whose result the other operations expect in msblk->stream. From then on squashfs_read_block
// sends compressed blocks to per_cpu_decompress, which locks one stream for the length of a block.
static const struct squashfs_decompressor_ops squashfs_zlib_unbuilt = { .id = 1, .name = "zlib" };
static const struct squashfs_decompressor_ops squashfs_lz4_unbuilt = { .id = 5, .name = "lz4" };
static const struct squashfs_decompressor_ops squashfs_lzo_unbuilt = { .id = 3, .name = "lzo" };
static const struct squashfs_decompressor_ops squashfs_lzma_unbuilt = { .id = 2, .name = "lzma" };
static const struct squashfs_decompressor_ops squashfs_zstd_unbuilt = { .id = 6, .name = "zstd" };
static const struct squashfs_decompressor_ops squashfs_unknown = { .id = 0, .name = "unknown" };

// squashfs_unknown must stay last, since its id 0 ends the search. The unbuilt entries set only id
// and name, so they must not get as far as per_cpu_create, which calls init unchecked.
static const struct squashfs_decompressor_ops *const decompressors[] = {
	&squashfs_zlib_unbuilt, &squashfs_lz4_unbuilt, &squashfs_lzo_unbuilt, &squashfs_xz_ops,
	&squashfs_lzma_unbuilt, &squashfs_zstd_unbuilt, &squashfs_unknown,
};

// Never returns null: an id not in the table, 0 included, gives squashfs_unknown.
const struct squashfs_decompressor_ops *squashfs_find_decompressor(int id)
{
	int i;

	for (i = 0; decompressors[i]->id; i++)
		if (id == decompressors[i]->id)
			break;
	return decompressors[i];
}

// The options block at byte 96, when the flags say there is one.
static void *read_options(struct super_block *sb, unsigned short flags)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	void *buffer = nullptr, *options;
	struct squashfs_output_actor *actor = nullptr;
	int length = 0;

	if (flags & sqfs::FLAG_COMP_OPTIONS) {
		buffer = kmalloc(PAGE_SIZE, GFP_KERNEL);
		if (!buffer) {
			options = ERR_PTR(-ENOMEM);
			goto out;
		}
		// The actor is handed the address of a local variable as its one-page area list, so it
		// must not outlive this function.
		actor = squashfs_actor_for_buffers(&buffer, 1, 0);
		if (!actor) {
			options = ERR_PTR(-ENOMEM);
			goto out;
		}
		// Length word 0 makes the block reader take the length from a metadata header. The streams
		// are created after this, and without them squashfs_read_block fails compressed blocks
		// with -EIO.
		length = squashfs_read_block(sb, sizeof(struct squashfs_super_block), 0, nullptr, actor);
		if (length < 0) {
			options = ERR_PTR(length);
			goto out;
		}
	}
	// Without an options block the parser still runs, with a null buffer and length 0. Its result
	// must not point into buffer, which is freed below.
	options = msblk->decompressor->parse_options ? msblk->decompressor->parse_options(msblk, buffer, length)
						     : nullptr;
out:
	if (actor)
		squashfs_actor_free(actor);
	kfree(buffer);
	return options;
}

void *squashfs_setup_decompressor(struct super_block *sb, unsigned short flags)
{
	struct squashfs_sb_info *msblk = squashfs_sbi(sb);
	void *options = read_options(sb, flags);

	if (IS_ERR(options))
		return options;
	void *streams = msblk->thread_ops->create(msblk, options);
	// create frees the options only when it succeeds, so after a failure they are still owned
	// here.
	if (IS_ERR(streams))
		kfree(options);
	return streams;
}

/* One stream per processor: the stream set is a per-processor pointer to it. */

struct stream_slot {
	void *stream;
	// Reserves the stream for one decompression: a preempted reader keeps it.
	struct mutex lock;
};

static void *per_cpu_create(struct squashfs_sb_info *msblk, void *options)
{
	auto *slots = (struct stream_slot *)alloc_percpu(struct stream_slot);
	int cpu;

	if (!slots)
		return ERR_PTR(-ENOMEM);
	for_each_possible_cpu(cpu) {
		struct stream_slot *slot = per_cpu_ptr(slots, cpu);
		mutex_init(&slot->lock);
		slot->stream = msblk->decompressor->init(msblk, options);
		if (IS_ERR(slot->stream)) {
			// The error is saved first because the cleanup loop reuses both slot and cpu.
			int err = (int)PTR_ERR(slot->stream);
			for_each_possible_cpu(cpu) {
				slot = per_cpu_ptr(slots, cpu);
				// Skips the slot whose init failed, which holds an error pointer, and the slots
				// not reached yet, which hold null.
				if (!IS_ERR_OR_NULL(slot->stream))
					msblk->decompressor->free(slot->stream);
			}
			free_percpu(slots);
			return ERR_PTR(err);
		}
	}
	// Every init has run by now, so a stream must not keep a pointer to the options.
	kfree(options);
	return slots;
}

// Does nothing if no streams were set up. No decompression may be running or start later, as the
// slots and their locks are freed.
static void per_cpu_destroy(struct squashfs_sb_info *msblk)
{
	auto *slots = (struct stream_slot *)msblk->stream;
	int cpu;

	if (!slots)
		return;
	for_each_possible_cpu(cpu)
		msblk->decompressor->free(per_cpu_ptr(slots, cpu)->stream);
	free_percpu(slots);
}

static int per_cpu_decompress(struct squashfs_sb_info *msblk, struct bio *bio, int offset, int length,
			      struct squashfs_output_actor *actor)
{
	auto *slots = (struct stream_slot *)msblk->stream;

	// Looked up once, so that lock, decompression and unlock use the same slot even if the task
	// changes processor. A second reader of the slot sleeps on the mutex.
	struct stream_slot *slot = this_cpu_ptr(slots);

	mutex_lock(&slot->lock);
	int res = msblk->decompressor->decompress(msblk, slot->stream, bio, offset, length, actor);
	mutex_unlock(&slot->lock);
	if (res < 0)
		SQFS_ERR("%s decompression failed, data probably corrupt", msblk->decompressor->name);
	// A result of 0 or more becomes the length of the cache entry when the read came from
	// squashfs_cache_fetch.
	return res;
}

// The system has one processor.
static int per_cpu_count(void) { return 1; }

// Another policy would have to keep the same contract: create returns an error pointer on failure
// and takes over the options only on success.
const struct squashfs_stream_ops squashfs_stream_per_cpu = {
	.create = per_cpu_create,
	.destroy = per_cpu_destroy,
	.decompress = per_cpu_decompress,
	.count = per_cpu_count,
};
