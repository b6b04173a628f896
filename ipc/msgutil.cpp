// Message texts in page-sized blocks: the first block holds the header and
// the start of the text, each further segment a link and the next piece, so
// a large message never needs a large contiguous allocation.
#include <zelvo/msg.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/uaccess.h>
#include <zelvo/minmax.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

// The text starts directly behind the header in the same allocation; segments follow the same
// pattern.
static char *ipc_message_text(struct ipc_message *msg) { return (char *)(msg + 1); }
static char *ipc_segment_text(struct ipc_message_segment *seg) { return (char *)(seg + 1); }

// Allocates the chain without filling in the text. If the first block held 100 bytes and a segment
// 200, a size of 450 would give pieces of 100, 200 and 150.
static struct ipc_message *ipc_message_alloc(size_t size)
{
	size_t first = min(size, (size_t)IPC_MSG_FIRST_TEXT);
	struct ipc_message *msg =
		(struct ipc_message *)kmalloc(sizeof(struct ipc_message) + first, GFP_KERNEL_ACCOUNT);
	if (!msg)
		return nullptr;
	msg->next = nullptr;
	msg->reserved = 0;
	size -= first;
	// Points at the link to fill next, so the first segment needs no special case.
	struct ipc_message_segment **pseg = &msg->next;
	while (size > 0) {
		size_t piece = min(size, (size_t)IPC_MSG_SEG_TEXT);
		cond_resched();
		struct ipc_message_segment *seg = (struct ipc_message_segment *)kmalloc(
			sizeof(struct ipc_message_segment) + piece, GFP_KERNEL_ACCOUNT);
		if (!seg) {
			ipc_message_free(msg);
			return nullptr;
		}
		// Terminated before it is linked, so ipc_message_free can walk a partly built chain if a
		// later allocation fails.
		seg->next = nullptr;
		*pseg = seg;
		pseg = &seg->next;
		size -= piece;
	}
	return msg;
}

// Returns a message owned by the caller, or an error pointer and nothing left allocated. The
// caller still has to set type and size.
struct ipc_message *ipc_message_load(const void __user *src, size_t size)
{
	struct ipc_message *msg = ipc_message_alloc(size);
	if (!msg)
		return (struct ipc_message *)ERR_PTR(-ENOMEM);

	const char __user *from = (const char __user *)src;
	size_t piece = min(size, (size_t)IPC_MSG_FIRST_TEXT);
	if (copy_from_user(ipc_message_text(msg), from, piece))
		goto fault;
	from += piece;
	size -= piece;
	for (struct ipc_message_segment *seg = msg->next; seg; seg = seg->next) {
		piece = min(size, (size_t)IPC_MSG_SEG_TEXT);
		if (copy_from_user(ipc_segment_text(seg), from, piece))
			goto fault;
		from += piece;
		size -= piece;
	}
	return msg;

fault:
	ipc_message_free(msg);
	return (struct ipc_message *)ERR_PTR(-EFAULT);
}

// Copies the first len bytes of text. len must not exceed the message's size, since the blocks are
// no longer than their text; ksys_msgrcv takes the minimum for this reason.
int ipc_message_store(void __user *dest, struct ipc_message *msg, size_t len)
{
	char __user *to = (char __user *)dest;
	size_t piece = min(len, (size_t)IPC_MSG_FIRST_TEXT);
	if (copy_to_user(to, ipc_message_text(msg), piece))
		return -EFAULT;
	to += piece;
	len -= piece;
	for (struct ipc_message_segment *seg = msg->next; len > 0 && seg; seg = seg->next) {
		piece = min(len, (size_t)IPC_MSG_SEG_TEXT);
		if (copy_to_user(to, ipc_segment_text(seg), piece))
			return -EFAULT;
		to += piece;
		len -= piece;
	}
	return 0;
}

// Each next pointer is read before its block is freed. May reschedule, so call it without
// spinlocks held.
void ipc_message_free(struct ipc_message *msg)
{
	struct ipc_message_segment *seg = msg->next;
	kfree(msg);
	while (seg) {
		struct ipc_message_segment *next = seg->next;
		cond_resched();
		kfree(seg);
		seg = next;
	}
}

// Counts the segments after the first block, so a short message gives 0.
unsigned int ipc_message_segments(const struct ipc_message *msg)
{
	unsigned int n = 0;
	for (const struct ipc_message_segment *seg = msg->next; seg; seg = seg->next)
		n++;
	return n;
}
