// FIFOs and the slot operations of pipe buffers. Opening a FIFO attaches
// the inode's pipe, which comes with pipes.
#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/mm.h>

static int fifo_open(struct inode *inode, struct file *filp)
{
	(void)inode;
	(void)filp;
	return -ENXIO;
}

const struct file_operations pipefifo_fops = {
	.open = fifo_open,
};

// No file has a pipe attached until pipes come, so none can be resized.
long pipe_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	(void)file;
	(void)cmd;
	(void)arg;
	return -EBADF;
}

/* ---- Buffer operations shared by the slot tables ---- */

bool generic_pipe_buf_get(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	return page_ref_get_unless_zero(compound_head(buf->page));
}

void generic_pipe_buf_release(struct pipe_inode_info *pipe, struct pipe_buffer *buf)
{
	(void)pipe;
	put_page(buf->page);
}
