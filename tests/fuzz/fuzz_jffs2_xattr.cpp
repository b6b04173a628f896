// JFFS2 extended-attribute records read from any bytes: the input decoded
// as a stored ACL value, and put on a flash model as the node of a datum
// (block 0: all but the last 28 bytes) and of a reference (block 1: the last
// 28 bytes), both still to be checked (as summaries leave them). The build checks the reference, the
// collector's check the datum, and the inode check loads the datum's name
// and value.
//
// Invariants: an ACL value decodes to none, -EINVAL or an ACL that encodes
// back to the same bytes; every check gives 0, 1 (bad node) or an error;
// the space accounting adds up afterwards; a loaded datum ends its name
// with a NUL; everything allocated is freed again.
#include "fuzz.h"

#include <vector>

#include <zelvo/crc32.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/posix_acl.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include "sim/flash_mtd.h"
#include "../../fs/jffs2/records.h"
#include "../../fs/jffs2/acl.h"
#include "../../fs/jffs2/xattr.h"
#include "jffs2_accounting.h"

namespace {

constexpr u32 kSector = 0x2000;
constexpr u32 kBlocks = 2;

flash_mtd &flash()
{
	// Made once and kept to the end: the model's own registry goes first at exit.
	static flash_mtd *m = new flash_mtd(flash_mtd::NOR, kSector * kBlocks, kSector, "fuzzxattr");
	return *m;
}

u32 get_be32(const uint8_t *p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

void check_acl(const uint8_t *data, size_t size)
{
	struct posix_acl *acl = jffs2_acl_from_medium(data, size);
	if (IS_ERR(acl)) {
		fuzz_check(PTR_ERR(acl) == -EINVAL || PTR_ERR(acl) == -ENOMEM, "acl: %ld", PTR_ERR(acl));
	} else if (acl) {
		size_t len = 0;
		void *back = jffs2_acl_to_medium(acl, &len);
		fuzz_check(!IS_ERR(back), "a decoded acl does not encode: %ld", PTR_ERR(back));
		fuzz_check(len == size && !memcmp(back, data, size), "acl of %zu bytes encodes to %zu others", size,
			   len);
		kfree(back);
		posix_acl_release(acl);
	}
	// Released ACLs (a refused one too) are freed after a grace period: wait for it, so that the
	// leak count sees them go.
	rcu_barrier();
}

// A node reference at the start of block b, still to be checked, its length taken from the node (within the block).
void link_unchecked(struct jffs2_sb_info *c, u32 b, const std::vector<u8> &node, void *owner)
{
	struct jffs2_eraseblock *jeb = &c->blocks[b];
	u32 len = node.size() >= 8 ? PAD(get_be32(node.data() + 4)) : 4;
	if (len < 4 || len > kSector)
		len = kSector;
	if (jffs2_prealloc_raw_node_refs(c, jeb, 1))
		abort();
	jffs2_link_node_ref(c, jeb, jeb->offset | REF_UNCHECKED, len, (struct jffs2_inode_cache *)owner);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	(void)argc;
	(void)argv;
	ktest_boot();
	device_model_init();
	if (jffs2_create_slab_caches())
		abort();
	flash();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > kSector)
		return 0;
	fuzz::NoLeaks no_leaks;
	check_acl(data, size);

	const size_t xref_len = sizeof(struct jffs2_raw_xref);
	size_t datum_len = size > xref_len ? size - xref_len : 0;
	std::vector<u8> node(data, data + datum_len), xref(data + datum_len, data + size);
	node.resize(std::max<size_t>(node.size(), 32), 0xff);
	xref.resize(xref_len, 0xff);
	auto &bytes = flash().contents();
	std::fill(bytes.begin(), bytes.end(), 0xff);
	memcpy(bytes.data(), data, datum_len);
	memcpy(bytes.data() + kSector, xref.data(), xref.size());

	static struct jffs2_sb_info c;
	static struct jffs2_inode_cache *buckets[16];
	static struct jffs2_eraseblock blocks[kBlocks];
	memset((void *)&c, 0, sizeof(c));
	memset(buckets, 0, sizeof(buckets));
	memset((void *)blocks, 0, sizeof(blocks));
	c.mtd = flash().mtd();
	c.sector_size = kSector;
	c.flash_size = c.free_size = kSector * kBlocks;
	c.nr_blocks = kBlocks;
	c.blocks = blocks;
	for (u32 i = 0; i < kBlocks; i++) {
		blocks[i].offset = i * kSector;
		blocks[i].free_size = kSector;
		INIT_LIST_HEAD(&blocks[i].list);
	}
	c.inocache_hashsize = 16;
	c.inocache_list = buckets;
	// A node found bad is made obsolete, which may file its block on these lists.
	for (auto *l : {&c.clean_list, &c.very_dirty_list, &c.dirty_list, &c.erasable_list, &c.erasable_pending_wbuf_list,
			&c.erasing_list, &c.erase_checking_list, &c.erase_pending_list, &c.erase_complete_list, &c.free_list,
			&c.bad_list, &c.bad_used_list})
		INIT_LIST_HEAD(l);
	mutex_init(&c.alloc_sem);
	mutex_init(&c.erase_free_sem);
	init_waitqueue_head(&c.inocache_wq);
	jffs2_init_xattr_subsystem(&c);

	// The records a scan would have made of the two nodes, their numbers taken from the bytes.
	c.flags = JFFS2_SB_FLAG_SCANNING;
	struct jffs2_xattr_datum *xd = jffs2_setup_xattr_datum(&c, get_be32(node.data() + 12), get_be32(node.data() + 16));
	fuzz_check(!IS_ERR(xd), "datum");
	link_unchecked(&c, 0, node, xd);
	struct jffs2_inode_cache *ic = jffs2_alloc_inode_cache();
	memset((void *)ic, 0, sizeof(*ic));
	ic->nodes = (struct jffs2_raw_node_ref *)ic;
	ic->ino = get_be32(xref.data() + 12);
	ic->pino_nlink = 1;
	jffs2_add_ino_cache(&c, ic);
	struct jffs2_xattr_ref *ref = jffs2_alloc_xattr_ref();
	ref->next = c.xref_temp;
	c.xref_temp = ref;
	link_unchecked(&c, 1, xref, ref);

	c.flags = JFFS2_SB_FLAG_BUILDING;
	int ret = jffs2_build_xattr_subsystem(&c);
	fuzz_check(ret == 0 || ret == -ENOMEM, "build: %d", ret);
	c.flags = 0;
	fuzz_check(accounting_adds_up(&c), "accounting after the build");
	ret = jffs2_verify_xattr(&c);
	fuzz_check(ret == 0 || ret == 1, "verify: %d", ret);
	fuzz_check(accounting_adds_up(&c), "accounting after the datum check");
	jffs2_xattr_do_crccheck_inode(&c, ic);
	for (auto *r = ic->xref; r; r = r->next)
		if (r->xd->xname)
			fuzz_check(r->xd->xname[r->xd->name_len] == '\0' && r->xd->xvalue == r->xd->xname + r->xd->name_len + 1,
				   "loaded datum");
	fuzz_check(accounting_adds_up(&c), "accounting after the load");

	jffs2_free_raw_node_refs(&c);
	jffs2_free_ino_caches(&c);
	jffs2_clear_xattr_subsystem(&c);
	return 0;
}
