// A RAM model disk as the block tests use it: set up when made, added as a
// driver adds it when asked, and deleted and given up at the end.
#pragma once

#include "sim/ram_mq.h"
#include <zelvo/blkdev.h>

struct model_disk {
	struct ram_mq rm;
	int err;
	bool added = false;
	model_disk(const struct ram_mq_config &c, u64 sectors) { err = ram_mq_setup(&rm, RAM_MQ_CUSTOM, sectors, &c); }
	model_disk(const model_disk &) = delete;
	model_disk &operator=(const model_disk &) = delete;
	~model_disk()
	{
		if (err)
			return;
		if (added)
			del_gendisk(rm.disk);
		ram_mq_teardown(&rm);
	}
	int add()
	{
		int ret = ram_mq_add_disk(&rm);
		added = !ret;
		return ret;
	}
	struct request_queue *q() { return rm.disk->queue; }
};
