// Decompressing a data node's stored bytes as the page reader does: any
// compressor type from the node, any stored data, into room the input
// chooses, over the file system's table of the built LZO, raw deflate and
// zstd transforms.
//
// Input: two bytes of compressor type (little-endian, as on flash), two of
// output room (1 to 65536 bytes), then the stored data.
//
// Invariants: types 4 and above are -EINVAL; otherwise the answer is 0
// with at most the room produced (for type 0 exactly the input, as it is),
// or a negative error with the length left at the room; nothing is read
// past the input or written past the room (exactly sized heap blocks the
// sanitizer watches); nothing stays allocated.
#include "fuzz.h"

#include <crypto/compress.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include "../../fs/ubifs/misc.h"

namespace {

struct ubifs_info *c;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	ktest_boot();
	if (crypto_deflate_start() || crypto_lzo_start() || crypto_zstd_start() || ubifs_compressors_init())
		abort();
	c = (struct ubifs_info *)kzalloc(sizeof(*c), GFP_KERNEL);
	if (!c)
		abort();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 4)
		return 0;
	int type = data[0] | data[1] << 8;
	int room = (data[2] | data[3] << 8) + 1;
	fuzz::Bytes in(data + 4, size - 4);
	fuzz::Bytes out(nullptr, (size_t)room);
	int len = room;
	int ret;
	{
		fuzz::NoLeaks leaks;
		ret = ubifs_decompress(c, in.data(), (int)in.len, out.data(), &len, type);
	}
	if (type >= UBIFS_COMPR_TYPES_CNT)
		fuzz_check(ret == -EINVAL, "type %d gave %d", type, ret);
	if (ret) {
		fuzz_check(ret < 0, "result %d", ret);
		fuzz_check(len == room, "length %d after a failure, room %d", len, room);
	} else {
		fuzz_check(len >= 0 && len <= room, "produced %d into %d", len, room);
		if (type == UBIFS_COMPR_NONE)
			fuzz_check(len == (int)in.len && !memcmp(out.data(), in.data(), in.len), "a plain block changed");
	}
	return 0;
}
