// FIFOs. Opening one attaches the inode's pipe, which comes with pipes.
#include <zelvo/fs.h>
#include <zelvo/errno.h>

static int fifo_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return -ENXIO;
}

const struct file_operations pipefifo_fops = {
	.open = fifo_open,
};
