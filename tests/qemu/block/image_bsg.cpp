// Test image: the scripted transport driver registers the transport queue
// "t0" before /init runs; its first job succeeds with a 96-byte reply, the
// second fails with -EIO.
#include "sim/bsg_transport.h"

#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static struct bsg_transport bsg_image_transport;

static int bsg_image_start(void)
{
	struct bsg_transport *t = &bsg_image_transport;

	t->script[0].reply_len = -1;
	t->script[0].rcv_len = -1;
	t->script[1].result = -EIO;
	t->script[1].reply_len = -1;
	t->script[1].rcv_len = -1;
	t->script_len = 2;
	int err = bsg_transport_setup(t, "t0");
	pr_info("bsg: transport t0 registered (%d)\n", err);
	return 0;
}
late_initcall(bsg_image_start);
