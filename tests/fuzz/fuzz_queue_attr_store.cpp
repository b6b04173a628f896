// Writes to the writable files of a registered RAM model disk's queue
// directory: the first byte chooses the file, the rest is the text.
//
// Invariants: a write is consumed whole or refused with -EINVAL (-EIO for
// none of these); a refused write changes neither the limits nor the flag
// bits; the transfer size stays between one page and the hardware's
// ceiling, discards within the hardware's and a multiple of the
// granularity, the time-out above 0 and the request count between 4 and
// the tag depth; every file shows afterwards, ending in a newline.
#include <string>
#include <gtest/gtest.h>

#include "fuzz.h"
#include "support/ktask.h"
#include "sim/ram_mq.h"

#include <zelvo/backing-dev.h>
#include <zelvo/blk_mq.h>
#include <zelvo/blkdev.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include "support/ksysfs.h"

namespace {

struct ram_mq model;
const char *const files[] = {
	"read_ahead_kb", "max_sectors_kb", "discard_max_bytes", "rotational", "nomerges", "iostats",
	"stable_writes", "add_random", "io_poll", "write_cache", "io_poll_delay", "nr_requests",
	"rq_affinity", "io_timeout", "max_hw_sectors_kb",
};

struct request_queue *q() { return model.disk->queue; }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_disk_boot();
	ktest_workers_boot();
	struct ram_mq_config c = {};
	c.nr_maps = 1;
	c.nr_hw_queues = 1;
	c.queue_depth = 8;
	c.timeout_op = true;
	c.write_cache = true;
	if (ram_mq_setup(&model, RAM_MQ_CUSTOM, 64, &c))
		abort();
	if (ram_mq_add_disk(&model))
		abort();
	q()->limits.max_hw_sectors = 4096;
	q()->limits.discard_granularity = 4096;
	q()->limits.hw_max_discard_sectors = 1024;
	ktest_run_tasks();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (!size)
		return 0;
	const char *file = files[data[0] % (sizeof(files) / sizeof(files[0]))];
	std::string path = std::string("block/rammq0/queue/") + file;
	fuzz::Text text(data + 1, size - 1);
	struct queue_limits before = q()->limits;
	unsigned long flags = q()->queue_flags;
	u32 timeout = q()->rq_timeout;
	unsigned long ra = model.disk->bdi->ra_pages;

	ssize_t ret = ksysfs_write(path.c_str(), text.str());
	fuzz_check(ret == (ssize_t)strlen(text.str()) || ret == -EINVAL || ret == -EIO, "%s: %zd", file, ret);
	if (ret < 0) {
		fuzz_check(!memcmp(&before, &q()->limits, sizeof(before)), "%s changed the limits", file);
		fuzz_check(flags == q()->queue_flags && timeout == q()->rq_timeout && ra == model.disk->bdi->ra_pages,
			   "%s changed the queue", file);
	}
	const struct queue_limits *lim = &q()->limits;
	fuzz_check(lim->max_sectors >= 8 && lim->max_sectors <= lim->max_hw_sectors, "max_sectors %u", lim->max_sectors);
	fuzz_check(lim->max_discard_sectors <= lim->hw_max_discard_sectors &&
			   !((lim->max_discard_sectors << 9) & (lim->discard_granularity - 1)),
		   "max_discard_sectors %u", lim->max_discard_sectors);
	fuzz_check(q()->rq_timeout > 0);
	fuzz_check(q()->nr_requests >= 4 && q()->nr_requests <= 8, "nr_requests %lu", q()->nr_requests);
	std::string shown = ksysfs_read(path.c_str());
	fuzz_check(!shown.empty() && shown.back() == '\n', "%s shows \"%s\"", file, shown.c_str());
	ktest_run_tasks();
	return 0;
}
