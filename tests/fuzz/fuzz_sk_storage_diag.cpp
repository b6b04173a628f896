// Socket-diagnostic requests for socket-local storage: random request
// nests (map descriptors among the storage maps, an array map and unused
// numbers, with random payload lengths) through the request parser, then
// the dump of a socket's values into a buffer of random room.
//
// Invariants: the request parser reads nothing past the nest (an exactly
// sized copy) and gives back every map it took; the dump writes no byte
// past the room it was given, and the size it reports needed is at least
// what it used, exactly that when it reports success.
#include "support/kfs.h"
#include "support/ksockproto.h"

#include "fuzz.h"

#include <net/bpf_sk_storage.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <uapi/bpf.h>
#include <zelvo/bpf.h>
#include <zelvo/bpf_helpers.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/skbuff.h>

namespace {

struct bpf_map *maps[3];
int map_fds[3];
struct sock *sk;

struct bpf_map *new_map(const struct bpf_map_ops *ops, union bpf_attr a, int *fd)
{
	struct bpf_map *m = ops->map_alloc(&a);
	m->ops = ops;
	m->map_type = a.map_type;
	atomic64_set(&m->refcnt, 1);
	atomic64_set(&m->usercnt, 1);
	mutex_init(&m->freeze_mutex);
	spin_lock_init(&m->owner_lock);
	fuzz_check(bpf_map_alloc_id(m) == 0);
	*fd = bpf_map_new_fd(m, O_RDWR);
	fuzz_check(*fd >= 0);
	return m;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_vfs_boot();
	ksock_boot();
	static ktest_proto proto{"FZSKSTG"};
	sk = ksock_new(&proto);
	for (int i = 0; i < 2; i++) {
		union bpf_attr a = {};
		a.map_type = BPF_MAP_TYPE_SK_STORAGE;
		a.key_size = 4;
		a.value_size = i ? 13 : 8;
		a.map_flags = BPF_F_NO_PREALLOC;
		a.btf_key_type_id = 1;
		a.btf_value_type_id = 2;
		maps[i] = new_map(&sk_storage_map_ops, a, &map_fds[i]);
		u8 v[13] = {(u8)i, 2, 3};
		auto *smap = container_of(maps[i], struct bpf_local_storage_map, map);
		fuzz_check(!IS_ERR(bpf_local_storage_update(sk, smap, v, 0, GFP_ATOMIC)));
	}
	union bpf_attr a = {};
	a.map_type = BPF_MAP_TYPE_ARRAY;
	a.key_size = 4;
	a.value_size = 4;
	a.max_entries = 1;
	maps[2] = new_map(&array_map_ops, a, &map_fds[2]);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u16 room = (u16)(in.u16() % 256);
	int array_type = in.u8() & 0x3f;
	// The nest: a header, then attributes whose descriptor bytes name our maps by index.
	std::vector<u8> nest(4);
	for (int n = in.u8() % 8; n-- > 0 && in.n;) {
		u8 type = in.u8() % 3;
		u8 len = in.u8() % 8;
		u8 pick = in.u8();
		int fd = pick < 3 ? map_fds[pick] : pick;
		size_t at = nest.size();
		nest.resize(at + NLA_ALIGN(4 + len));
		u16 l = (u16)(4 + len), t = type;
		memcpy(&nest[at], &l, 2);
		memcpy(&nest[at + 2], &t, 2);
		memcpy(&nest[at + 4], &fd, len < 4 ? len : 4);
	}
	u16 total = (u16)nest.size(), nest_type = 1;
	// A length byte of the input may cut the nest short, as a malformed request would.
	// (The nest itself is whole: the netlink layer checked it before.)
	u8 cut = in.u8();
	if (cut >= 4 && cut < total)
		total = cut & ~3;
	memcpy(nest.data(), &total, 2);
	memcpy(nest.data() + 2, &nest_type, 2);
	fuzz::Bytes req(nest.data(), total < 4 ? 4 : total);

	s64 refs[3];
	for (int i = 0; i < 3; i++)
		refs[i] = atomic64_read(&maps[i]->refcnt);
	struct bpf_sk_storage_diag *diag = bpf_sk_storage_diag_alloc((const struct nlattr *)req.data());
	if (IS_ERR(diag)) {
		for (int i = 0; i < 3; i++)
			fuzz_check(atomic64_read(&maps[i]->refcnt) == refs[i], "a failed request kept map %d", i);
		return 0;
	}
	for (u32 i = 0; i < diag->nr_maps; i++)
		fuzz_check(diag->maps[i]->map_type == BPF_MAP_TYPE_SK_STORAGE);

	struct sk_buff *skb = alloc_skb(room, GFP_KERNEL);
	unsigned int filler = skb_tailroom(skb) - room;
	filler &= ~3U;
	skb_put(skb, filler);
	unsigned int limit = skb_tailroom(skb);
	unsigned int need = 0;
	int err = bpf_sk_storage_diag_put(diag, sk, skb, array_type, &need);
	unsigned int used = skb->len - filler;
	fuzz_check(used <= limit, "used %u of %u", used, limit);
	fuzz_check(need >= used, "needed %u, used %u", need, used);
	fuzz_check(err == 0 || err == -EMSGSIZE, "err %d", err);
	if (!err)
		fuzz_check(need == used, "needed %u, used %u", need, used);
	kfree_skb(skb);
	bpf_sk_storage_diag_free(diag);
	for (int i = 0; i < 3; i++)
		fuzz_check(atomic64_read(&maps[i]->refcnt) == refs[i], "map %d not given back", i);
	return 0;
}
