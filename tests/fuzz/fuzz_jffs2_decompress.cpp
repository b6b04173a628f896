// The decompressors over any stored bytes: the first byte picks the stored
// type (rtime, lzma, stored, hole, or one not provided), the next two the
// length the node stands for, the rest is the stored data. The same data
// then goes through both compressors and back.
//
// Invariants: decoding never writes past the output or reads past the stored
// bytes (exactly sized copies); a type not provided fails with -EIO; a hole
// decodes to zeros; whatever a compressor accepts it also decodes back to
// the same bytes, in no more room than it was given; nothing allocated is
// left behind.
#include "fuzz.h"

#include <zelvo/errno.h>
#include <zelvo/vmalloc.h>
#include "../../fs/jffs2/compr.h"

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	ktest_boot();
	if (jffs2_compressors_init())
		abort();
	// The encoder's workspace is made on first use and kept: not a leak.
	u8 in[64] = {}, out[64];
	u32 srclen = sizeof(in), dstlen = sizeof(out);
	if (jffs2_lzma_compressor.compress(in, out, &srclen, &dstlen))
		abort();
	return 0;
}

static void round_trip(struct jffs2_compressor *comp, const u8 *data, u32 len)
{
	fuzz::Bytes in(data, len), packed(nullptr, len);
	u32 srclen = len, dstlen = len;
	if (comp->compress(in.data(), packed.data(), &srclen, &dstlen))
		return;
	fuzz_check(srclen <= len && dstlen <= len, "%s: %u of %u in, %u out", comp->name, srclen, len, dstlen);
	fuzz::Bytes stored(packed.data(), dstlen), back(nullptr, srclen);
	int ret = comp->decompress(stored.data(), back.data(), dstlen, srclen);
	fuzz_check(ret == 0, "%s decodes its own output: %d", comp->name, ret);
	fuzz_check(!srclen || !memcmp(back.data(), data, srclen), "%s: the bytes differ", comp->name);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static const u16 types[] = {JFFS2_COMPR_RTIME, JFFS2_COMPR_LZMA, JFFS2_COMPR_NONE, JFFS2_COMPR_ZERO,
				    0x07, JFFS2_COMPR_LZMA | 0x100, JFFS2_COMPR_RTIME | 0x200};
	if (size < 3 || size > 0x4000)
		return 0;
	vm_unmap_aliases();
	{
		fuzz::NoLeaks no_leaks;
		u16 type = types[data[0] % (sizeof(types) / sizeof(types[0]))];
		u32 dsize = (data[1] | data[2] << 8) % 0x2001;
		u32 csize = size - 3;
		fuzz::Bytes stored(data + 3, csize), out(nullptr, dsize);
		int ret = jffs2_decompress(nullptr, nullptr, type, stored.data(), out.data(), csize, dsize);
		if (type == 0x07 || type == (JFFS2_COMPR_LZMA | 0x100))
			fuzz_check(ret == -EIO, "type 0x%x: %d", type, ret);
		if (type == JFFS2_COMPR_ZERO) {
			fuzz_check(ret == 0);
			for (u32 i = 0; i < dsize; i++)
				fuzz_check(out.data()[i] == 0);
		}
		round_trip(&jffs2_rtime_compressor, data + 3, csize < 4096 ? csize : 4096);
		round_trip(&jffs2_lzma_compressor, data + 3, csize < 4096 ? csize : 4096);
		vm_unmap_aliases();
	}
	return 0;
}
