// Zero-copy receive: a program maps its TCP socket read-only and asks for
// received whole pages to be inserted into that mapping instead of copied.
// Bytes that cannot be mapped (partial pages, pages owned elsewhere) are
// reported, or copied into a buffer the program names in the same call.
#include <net/tcp.h>
#include <zelvo/bpf-cgroup.h>
#include <net/tcp_zerocopy.h>
#include <net/scm.h>
#include <net/sock.h>
#include <uapi/tcp.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/mm_types.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>

// Receives TCP data by inserting whole pages from the receive queue into a read-only mapping, up
// to 32 at a time. tcp_mmap tags the mapping with tcp_zc_vm_ops, and tcp_zc_receive refuses an
// address whose mapping lacks that tag, so the mmap has to come first. tcp_zc_getsockopt checks
// the record, runs the receive with the socket held and writes the record back. The steps share
// the record, above all length and recv_skip_hint, and a running sequence number that becomes
// copied_seq once bytes have been mapped or copied.
#define TCP_ZC_BATCH 32
// The record's length up to and including a field.
#define ZC_UPTO(field) ((int)(offsetof(struct tcp_zc_receive_args, field) + sizeof(((struct tcp_zc_receive_args *)nullptr)->field)))

// Mappings made by tcp_mmap carry these (empty) operations: the receive looks for them.
const struct vm_operations_struct tcp_zc_vm_ops = {};

int tcp_mmap(struct file *file, struct socket *sock, struct vm_area_struct *vma)
{
	(void)file, (void)sock;
	if (vma->vm_flags & (VM_WRITE | VM_EXEC))
		return -EPERM;
	// Dropping the MAY bits keeps a later protection change from adding write or execute rights to
	// the received pages.
	vma->vm_flags &= ~(VM_MAYWRITE | VM_MAYEXEC);
	// Set at map time because the receive inserts pages while holding mmap_lock for reading, when
	// the mapping's flags should not change.
	vma->vm_flags |= VM_MIXEDMAP;
	vma->ops = &tcp_zc_vm_ops;
	return 0;
}

// A fragment qualifies when it fills its page from offset 0, the page is not part of a compound
// page and has no mapping of its own. A page-sized fragment that starts at offset 100 fails.
bool tcp_zc_page_mappable(const struct skb_frag *frag)
{
	return frag->offset == 0 && frag->len == PAGE_SIZE && !PageHead(frag->page) && !PageTail(frag->page) &&
	       !frag->page->mapping;
}

namespace {

// False when the 64-bit value loses bits as an unsigned long, as 0x100000000 does on a 32-bit
// machine.
bool zc_addr_ok(u64 addr) { return addr == (u64)(unsigned long)addr; }

// The fragment holding offset off of skb's paged bytes, with off made relative to it; null past them.
const struct skb_frag *zc_frag_at(const struct sk_buff *skb, u32 *off)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	u32 o = *off;
	if (o < skb_headlen(skb))
		return nullptr;
	// With 100 linear bytes and fragments of 4096, offset 5000 becomes 4900, passes the first
	// fragment and ends as 804 in the second.
	o -= skb_headlen(skb);
	for (unsigned int i = 0; i < sh->nr_frags; i++) {
		if (o < sh->frags[i].len) {
			*off = o;
			return &sh->frags[i];
		}
		o -= sh->frags[i].len;
	}
	return nullptr;
}

// Bytes from frag (whole fragments) up to the next mappable one, within the buffer.
u32 zc_bytes_to_mappable(const struct sk_buff *skb, const struct skb_frag *frag, u32 within)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	// The rest of the first fragment counts even if that fragment is mappable. At 100 bytes into a
	// 4096-byte fragment followed by a mappable one, the answer is 3996.
	u32 n = frag->len - within;
	for (const struct skb_frag *f = frag + 1; f < sh->frags + sh->nr_frags; f++) {
		if (tcp_zc_page_mappable(f))
			break;
		n += f->len;
	}
	return n;
}

struct zc_state {
	struct tcp_zc_receive_args *zc;
	struct scm_timestamping_internal *tss;
	bool have_tss;
	// The sequence number just after the last inserted page.
	u32 seq;
};

// Advances addr, mapped and the sequence number by what really went in, also when the insertion
// stops early, so the caller's totals match the mapping.
int tcp_zc_insert_pages(struct vm_area_struct *vma, struct zc_state *st, struct page **pages, unsigned long n,
	      unsigned long *addr, u32 *mapped)
{
	unsigned long left = n;
	int err = vm_insert_pages(vma, *addr, pages, &left);
	if (err == -EBUSY && (st->zc->flags & TCP_ZC_RECEIVE_CLEAR_MAPPING)) {
		// A page was there after all: clear the rest of the range once and try again.
		unsigned long done = n - left;
		unsigned long at = *addr + done * PAGE_SIZE;
		zap_vma_ptes(vma, at, left * PAGE_SIZE);
		unsigned long again = left;
		err = vm_insert_pages(vma, at, pages + done, &again);
		left = again;
	}
	unsigned long inserted = n - left;
	*addr += inserted * PAGE_SIZE;
	*mapped += (u32)(inserted * PAGE_SIZE);
	st->seq += (u32)(inserted * PAGE_SIZE);
	if (err) {
		st->zc->length -= (u32)(left * PAGE_SIZE);
		st->zc->recv_skip_hint -= (u32)min<unsigned long>(st->zc->recv_skip_hint, left * PAGE_SIZE);
	}
	return err;
}

// Whatever cannot be mapped goes to the copy buffer instead.
int zc_copy(struct sock *sk, struct tcp_zc_receive_args *zc, u32 len, struct scm_timestamping_internal *tss,
	    int *cmsg_flags)
{
	if (!zc_addr_ok(zc->copybuf_address))
		return -EINVAL;
	struct msghdr msg = {};
	struct iovec iov = {(void __user *)(unsigned long)zc->copybuf_address, len};
	iov_iter_init(&msg.msg_iter, ITER_DEST, &iov, 1, len);
	// Both callers ask for bytes that are already queued, so there is nothing to wait for.
	return tcp_recvmsg_locked(sk, &msg, len, MSG_DONTWAIT, tss, cmsg_flags);
}

// All of inq fits the copy buffer: copy it, then tell what follows the copy.
int tcp_zc_copy_fallback(struct sock *sk, struct tcp_zc_receive_args *zc, int inq,
			 struct scm_timestamping_internal *tss)
{
	zc->length = 0;
	zc->recv_skip_hint = 0;
	int cmsg_flags = 0;
	int copied = zc_copy(sk, zc, (u32)inq, tss, &cmsg_flags);
	zc->msg_flags = (u32)cmsg_flags;
	if (copied < 0)
		return copied;
	zc->copybuf_len = copied;
	if (!copied)
		return 0;
	u32 off;
	struct sk_buff *skb = tcp_recv_skb(sk, tcp_sk(sk)->copied_seq, &off);
	if (!skb)
		return 0;
	zc->recv_skip_hint = skb->len - off;
	u32 within = off;
	const struct skb_frag *frag = zc_frag_at(skb, &within);
	if (frag && !skb_has_frag_list(skb)) {
		const struct skb_shared_info *sh = skb_shinfo(skb);
		// Inside the last fragment nothing further in this buffer can be mapped, so the whole
		// remainder stays as the hint.
		if (frag == sh->frags + sh->nr_frags - 1 && within)
			return 0;
		// A hint of 0 tells the program that the next bytes start a mappable page.
		if (within || !tcp_zc_page_mappable(frag))
			zc->recv_skip_hint = zc_bytes_to_mappable(skb, frag, within);
		else
			zc->recv_skip_hint = 0;
	}
	return 0;
}

int tcp_zc_copy_leftover(struct sock *sk, struct tcp_zc_receive_args *zc, u32 len,
			 struct scm_timestamping_internal *tss)
{
	int cmsg_flags = 0;
	int copied = zc_copy(sk, zc, len, tss, &cmsg_flags);
	zc->copybuf_len = copied;
	return copied;
}

} // namespace

int tcp_zc_receive(struct sock *sk, struct tcp_zc_receive_args *zc, struct scm_timestamping_internal *tss,
		   bool *have_tss)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u32 mapped = 0, copied = 0;
	int err = 0;

	// Saved before the field is cleared, because on return copybuf_len holds the number of bytes
	// copied.
	s32 copybuf_size = zc->copybuf_len;
	zc->copybuf_len = 0;
	zc->msg_flags = 0;
	if ((zc->address & (PAGE_SIZE - 1)) || !zc_addr_ok(zc->address))
		return -EINVAL;
	if (sk->skc_state == SK_ST_LISTEN)
		return -ENOTCONN;

	int inq = tcp_inq(sk);
	if (inq && inq <= copybuf_size) {
		err = tcp_zc_copy_fallback(sk, zc, inq, tss);
		if (zc->copybuf_len > 0)
			*have_tss = true;
		return err;
	}
	// Less than a page cannot be mapped: the hint sends the program to an ordinary read of inq
	// bytes. An empty queue on a finished connection gives -EIO.
	if (inq < (int)PAGE_SIZE) {
		zc->length = 0;
		zc->recv_skip_hint = (u32)inq;
		return !inq && sock_flag(sk, SK_FLAG_DONE) ? -EIO : 0;
	}

	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;
	down_read(&mm->mmap_lock);
	struct vm_area_struct *vma = vma_lookup(mm, (unsigned long)zc->address);
	if (!vma || vma->ops != &tcp_zc_vm_ops) {
		up_read(&mm->mmap_lock);
		return -EINVAL;
	}
	unsigned long addr = (unsigned long)zc->address;
	// Bounded by the request, the end of the mapping and the queue, then rounded down: with
	// 4096-byte pages, 10000 bytes give 8192.
	u32 avail = min<u32>(zc->length, (u32)min<unsigned long>(vma->end - addr, (unsigned long)inq));
	u32 whole = avail & ~(u32)(PAGE_SIZE - 1);
	if (whole) {
		// Without the flag old pages are cleared up front; with it, clearing waits until an
		// insertion finds a page in the way.
		if (!(zc->flags & TCP_ZC_RECEIVE_CLEAR_MAPPING))
			zap_vma_ptes(vma, addr, whole);
		zc->length = whole;
		zc->recv_skip_hint = 0;
	} else {
		zc->length = avail;
		zc->recv_skip_hint = avail;
	}

	struct zc_state st = {zc, tss, false, tp->copied_seq};
	struct page *pages[TCP_ZC_BATCH];
	unsigned long n = 0;
	struct sk_buff *skb = nullptr;
	const struct skb_frag *frag = nullptr;
	u32 off = 0;
	while (mapped + n * PAGE_SIZE + PAGE_SIZE <= zc->length) {
		// The hint counts the bytes left in the current buffer. Below a page the pending batch
		// goes in first, so that st.seq is current before the next buffer is looked up.
		if (zc->recv_skip_hint < PAGE_SIZE) {
			if (n) {
				err = tcp_zc_insert_pages(vma, &st, pages, n, &addr, &mapped);
				n = 0;
				if (err)
					break;
			}
			if (skb) {
				// A tail shorter than a page cannot be stepped over: the mapping has to follow the
				// stream without gaps.
				if (zc->recv_skip_hint > 0)
					break;
				skb = skb->next == (struct sk_buff *)&sk->sk_receive_queue ? nullptr : skb->next;
				off = 0;
			} else {
				skb = tcp_recv_skb(sk, st.seq, &off);
			}
			if (!skb)
				break;
			tcp_update_recv_tstamps(skb, tss);
			st.have_tss = true;
			zc->recv_skip_hint = skb->len - off;
			frag = zc_frag_at(skb, &off);
			// A start in the linear part or inside a fragment offers no whole page.
			if (!frag || off)
				break;
		}
		if (!tcp_zc_page_mappable(frag)) {
			zc->recv_skip_hint = zc_bytes_to_mappable(skb, frag, 0);
			break;
		}
		pages[n++] = frag->page;
		zc->recv_skip_hint -= PAGE_SIZE;
		frag++;
		if (n == TCP_ZC_BATCH || zc->recv_skip_hint < PAGE_SIZE ||
		    frag == skb_shinfo(skb)->frags + skb_shinfo(skb)->nr_frags) {
			err = tcp_zc_insert_pages(vma, &st, pages, n, &addr, &mapped);
			n = 0;
			if (err)
				break;
		}
	}
	if (n && !err)
		err = tcp_zc_insert_pages(vma, &st, pages, n, &addr, &mapped);
	up_read(&mm->mmap_lock);

	if (!err && zc->recv_skip_hint && copybuf_size > 0) {
		u32 len = min<u32>((u32)copybuf_size, zc->recv_skip_hint);
		// The copy starts where the mapping stopped.
		tp->copied_seq = st.seq;
		int c = tcp_zc_copy_leftover(sk, zc, len, tss);
		if (c > 0) {
			copied = (u32)c;
			st.seq += copied;
			zc->recv_skip_hint -= copied;
		}
	}
	if (mapped + copied) {
		WRITE_ONCE(tp->copied_seq, st.seq);
		tcp_rcv_space_adjust(sk);
		// Buffers now wholly consumed leave the queue.
		u32 o;
		(void)tcp_recv_skb(sk, tp->copied_seq, &o);
		tcp_cleanup_rbuf(sk, (int)(mapped + copied));
		// Progress wins over an error: the bytes are already consumed, so the call has to report
		// them.
		err = 0;
		if (mapped == zc->length)
			zc->recv_skip_hint = 0;
	} else if (!zc->recv_skip_hint && sock_flag(sk, SK_FLAG_DONE)) {
		err = -EIO;
	}
	zc->length = mapped;
	*have_tss = st.have_tss;
	return err;
}

int tcp_zc_getsockopt(struct sock *sk, struct sockopt_ptr optval, struct sockopt_ptr optlen, int len)
{
	struct tcp_zc_receive_args zc = {};
	struct scm_timestamping_internal tss = {};
	bool have_tss = false;

	if (len < ZC_UPTO(recv_skip_hint))
		return -EINVAL;
	if (len > (int)sizeof(zc)) {
		// Fields of a later record are allowed only when unused.
		for (int i = (int)sizeof(zc); i < len; i++) {
			u8 b;
			struct sockopt_ptr at = {(char *)optval.p + i, optval.kernel};
			if (copy_from_sockopt(&b, at, 1))
				return -EFAULT;
			if (b)
				return -EINVAL;
		}
		len = sizeof(zc);
		// The caller learns how much of its record is understood here.
		if (copy_to_sockopt(optlen, &len, sizeof(len)))
			return -EFAULT;
	}
	if (copy_from_sockopt(&zc, optval, (size_t)len))
		return -EFAULT;
	if (zc.reserved || (zc.msg_flags & ~TCP_ZC_RECEIVE_TIMESTAMPS))
		return -EINVAL;
	// msg_flags is input and output at once; the request is kept because tcp_zc_receive clears the
	// field.
	u32 want_tss = zc.msg_flags;
	lock_sock(sk);
	int err = tcp_zc_receive(sk, &zc, &tss, &have_tss);
	// The socket layer left this option's programs to us: they run on the record, with the socket held.
	if (cgroup_bpf_enabled(cg_getsockopt))
		err = __cgroup_bpf_run_filter_getsockopt_kern(sk, SOL_TCP, TCP_SO_ZEROCOPY_RECEIVE, &zc, &len, err);
	release_sock(sk);

	// Later fields are filled in as far as the caller's record reaches, so a shorter record keeps
	// working.
	if (len >= ZC_UPTO(reserved)) {
		zc.msg_flags = 0;
		if (have_tss && (want_tss & TCP_ZC_RECEIVE_TIMESTAMPS) && zc_addr_ok(zc.msg_control) &&
		    zc_addr_ok(zc.msg_controllen)) {
			struct msghdr msg = {};
			msg.msg_control_user = (void __user *)(unsigned long)zc.msg_control;
			msg.msg_control_is_user = !optval.kernel;
			msg.msg_controllen = (size_t)zc.msg_controllen;
			tcp_recv_timestamp(&msg, sk, &tss);
			zc.msg_control = (u64)(unsigned long)msg.msg_control_user;
			zc.msg_controllen = msg.msg_controllen;
			zc.msg_flags = msg.msg_flags;
		}
	}
	if (len >= ZC_UPTO(err) && !err)
		zc.err = sock_error(sk);
	if (len >= ZC_UPTO(inq))
		zc.inq = (u32)tcp_inq(sk);
	if (!err && copy_to_sockopt(optval, &zc, (size_t)len))
		return -EFAULT;
	return err;
}
