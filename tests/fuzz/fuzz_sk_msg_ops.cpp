// Random sequences of operations on one socket message: allocation, clone
// and page add from a fixed source, trim, the pull, push and pop helpers,
// partial free, copies in, and receives of a queued clone.
//
// Input: records of four bytes {op, a, b (16 bits)}. Invariants after
// every operation: indices inside the ring, at most 17 elements, the size
// the elements add up to, every element in use with a page, curr inside
// the ring; results from each operation's documented set; a refused helper
// call changes no byte; a successful one leaves exactly the bytes it
// promises (pull the same bytes with the window over the range, push the
// zeros inserted, pop the range removed). At the end every page reference
// and every byte of charge is given back.
#include "fuzz.h"
#include "support/ksockproto.h"
#include "net/core/skmsg_env.h"

#include <net/sock.h>
#include <uapi/socket_numbers.h>
#include <zelvo/bpf.h>
#include <zelvo/err.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>

namespace {

ktest_proto *fz_proto;
struct sock *sk;
struct sk_psock *psock;
struct page *src_pages[3];
struct sk_msg src;
u8 fill[4096];

void check_ring(const struct sk_msg *msg)
{
	std::string fault = kmsg_ring_fault(msg);
	fuzz_check(fault.empty(), "%s", fault.c_str());
	fuzz_check(sk_msg_iter_dist(msg->sg.start, msg->sg.curr) <= MAX_MSG_FRAGS);
}

int helper(const struct bpf_func_proto &fn, struct sk_msg *msg, u32 a, u32 b)
{
	msg->sk = sk;
	return (int)fn.func((u64)(unsigned long)msg, a, b, 0, 0);
}

// Clones the message into an ingress message, receives part of it, then drops what is left.
void recv_clone(struct sk_msg *msg, u32 len, int flags)
{
	struct sk_msg *in = alloc_sk_msg(GFP_KERNEL);
	fuzz_check(in);
	int rc = sk_msg_clone(sk, in, msg, 0, msg->sg.size);
	fuzz_check(rc == 0, "clone of the whole message: %d", rc);
	atomic_add((int)in->sg.size, &sk->sk_backlog.rmem_alloc);
	auto want = kmsg_bytes(in);
	fuzz_check(sk_psock_queue_msg(psock, in));

	std::vector<u8> out(len + 1);
	struct kvec kv = {out.data(), len};
	struct msghdr mh = {};
	iov_iter_kvec(&mh.msg_iter, ITER_DEST, &kv, 1, len);
	int n = sk_msg_recvmsg(sk, psock, &mh, (int)len, flags);
	u32 expect = std::min<u32>(len, (u32)want.size());
	fuzz_check(n == (int)expect, "received %d of %u", n, expect);
	fuzz_check(!memcmp(out.data(), want.data(), expect));

	struct sk_msg *left = sk_psock_dequeue_msg(psock);
	if (left) {
		check_ring(left);
		fuzz_check(left->sg.size == (flags & MSG_PEEK ? want.size() : want.size() - expect));
		atomic_sub((int)left->sg.size, &sk->sk_backlog.rmem_alloc);
		sk_msg_free(sk, left);
		kfree(left);
	} else {
		fuzz_check(!(flags & MSG_PEEK) && expect == want.size());
	}
	fuzz_check(atomic_read(&sk->sk_backlog.rmem_alloc) == 0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ksock_boot();
	static ktest_proto p("FZSKMSG", {.accounting = true});
	fz_proto = &p;
	fz_proto->mem[0] = fz_proto->mem[1] = fz_proto->mem[2] = 1 << 20;
	sk = ksock_new(fz_proto);
	sk->sk_type = SOCK_DGRAM;
	psock = sk_psock_init(sk, 0);
	fuzz_check(!IS_ERR(psock));
	// The source of clones and page adds: three elements over three pages.
	sk_msg_init(&src);
	for (int k = 0; k < 3; k++) {
		src_pages[k] = kmsg_page((u8)(50 * k));
		kmsg_add(&src, src_pages[k], 100 * (u32)k, 1000 + 500 * (u32)k);
	}
	for (size_t i = 0; i < sizeof(fill); i++)
		fill[i] = (u8)(i * 7);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::NoLeaks leaks;
	fuzz::Input in(data, size);
	struct sk_msg msg;
	int refs[3];
	for (int k = 0; k < 3; k++)
		refs[k] = page_ref_count(src_pages[k]);
	sk_msg_init(&msg);

	for (int step = 0; in.n >= 4 && step < 64; step++) {
		u8 op = in.u8(), a = in.u8();
		u16 b = in.u16();
		u32 sz = msg.sg.size;
		auto before = kmsg_bytes(&msg);
		int rc;

		switch (op % 10) {
		case 0:
			rc = sk_msg_alloc(sk, &msg, (int)(sz + b % 3000), (int)(a % 20) - 1);
			fuzz_check(rc == 0 || rc == -ENOSPC || rc == -ENOMEM, "alloc %d", rc);
			fuzz_check(rc == -ENOSPC ? msg.sg.size <= sz + b % 3000 : msg.sg.size == (rc ? sz : sz + b % 3000));
			break;
		case 1:
			rc = sk_msg_clone(sk, &msg, &src, (u32)a * 16, b % 1200);
			fuzz_check(rc == 0 || rc == -ENOSPC, "clone %d", rc);
			break;
		case 2:
			sk_msg_trim(sk, &msg, (int)(b % (sz + 1)));
			fuzz_check(msg.sg.size == b % (sz + 1));
			break;
		case 3: {
			u32 start = b % (sz + 1), end = start + a;
			rc = helper(bpf_msg_pull_data_proto, &msg, start, end);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "pull %d", rc);
			fuzz_check(kmsg_bytes(&msg) == before, "a pull keeps the bytes");
			if (!rc) {
				fuzz_check(std::vector<u8>((u8 *)msg.data, (u8 *)msg.data_end) ==
					   std::vector<u8>(before.begin() + start, before.begin() + end));
			}
			break;
		}
		case 4: {
			u32 start = b % (sz + 2);
			rc = helper(bpf_msg_push_data_proto, &msg, start, a);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "push %d", rc);
			if (!rc && a) {
				auto want = std::vector<u8>(before.begin(), before.begin() + start) + std::vector<u8>(a, 0) +
					    std::vector<u8>(before.begin() + start, before.end());
				fuzz_check(kmsg_bytes(&msg) == want, "push at %u of %u", start, (u32)a);
			} else {
				fuzz_check(kmsg_bytes(&msg) == before);
			}
			break;
		}
		case 5: {
			u32 start = b % (sz + 1);
			rc = helper(bpf_msg_pop_data_proto, &msg, start, a);
			fuzz_check(rc == 0 || rc == -EINVAL || rc == -ENOMEM, "pop %d", rc);
			if (!rc) {
				auto want = std::vector<u8>(before.begin(), before.begin() + start) +
					    std::vector<u8>(before.begin() + start + a, before.end());
				fuzz_check(kmsg_bytes(&msg) == want, "pop at %u of %u", start, (u32)a);
			} else {
				fuzz_check(kmsg_bytes(&msg) == before);
			}
			break;
		}
		case 6:
			sk_msg_free_partial(sk, &msg, b % (sz + 1));
			fuzz_check(kmsg_bytes(&msg) == std::vector<u8>(before.begin() + b % (sz + 1), before.end()));
			break;
		case 7:
			// An empty message is never queued for receive.
			if (sz)
				recv_clone(&msg, b % (sz + 2), a & MSG_PEEK);
			break;
		case 8: {
			struct kvec kv = {fill, (size_t)a * 16};
			struct iov_iter it;
			iov_iter_kvec(&it, ITER_SOURCE, &kv, 1, kv.iov_len);
			rc = sk_msg_memcopy_from_iter(sk, &it, &msg, (u32)a * 16);
			fuzz_check(rc >= 0 || rc == -ENOSPC, "memcopy %d", rc);
			fuzz_check(msg.sg.size == sz);
			break;
		}
		default:
			rc = sk_msg_page_add(&msg, src_pages[a % 3], 1 + b % 100, b % 3000);
			fuzz_check(rc == -ENOSPC ? sk_msg_full(&msg) : rc == (int)(1 + b % 100));
			// Whoever adds a page charges its bytes, as the send path does.
			if (rc > 0)
				sk_mem_charge(sk, rc);
			break;
		}
		check_ring(&msg);
	}

	sk_msg_free(sk, &msg);
	for (int k = 0; k < 3; k++)
		fuzz_check(page_ref_count(src_pages[k]) == refs[k], "page %d: %d references, %d before", k,
			   page_ref_count(src_pages[k]), refs[k]);
	fuzz_check(sk->sk_forward_alloc >= 0 && sk->sk_forward_alloc % 4096 == 0, "forward allocation %d",
		   sk->sk_forward_alloc);
	return 0;
}
