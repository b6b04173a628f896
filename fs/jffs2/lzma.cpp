// The lzma compressor: raw LZMA data under fixed properties, made and read
// with the LZMA SDK. One encoder handle serves the whole system; its
// workspace is made once, so compressing is serialised.
#include <zelvo/mutex.h>
#include <zelvo/vmalloc.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>

#include <LzmaDec.h>
#include <LzmaEnc.h>

#include "compr.h"

static DEFINE_MUTEX(jffs2_lzma_mutex);
static CLzmaEncHandle lzma_encoder;
// The property bytes the encoder reports for the fixed properties; every node is decoded with them.
static Byte props_encoded[LZMA_PROPS_SIZE];

static void *lzma_cb_alloc(void *p, size_t size)
{
	(void)p;
	if (!size)
		return nullptr;
	return vmalloc(size);
}

static void lzma_cb_free(void *p, void *address)
{
	(void)p;
	if (address)
		vfree(address);
}

static ISzAlloc lzma_vmalloc_callbacks = {lzma_cb_alloc, lzma_cb_free};

static int lzma_pack(unsigned char *data_in, unsigned char *cpage_out, u32 *sourcelen, u32 *dstlen)
{
	SizeT compress_size = *dstlen;
	SRes ret;

	mutex_lock(&jffs2_lzma_mutex);
	ret = LzmaEnc_MemEncode(lzma_encoder, cpage_out, &compress_size, data_in, *sourcelen, 0, nullptr, &lzma_vmalloc_callbacks,
				&lzma_vmalloc_callbacks);
	mutex_unlock(&jffs2_lzma_mutex);
	if (ret != SZ_OK)
		return -1;
	*dstlen = (u32)compress_size;
	return 0;
}

/*
 * The decoder's probability tables, allocated once for the fixed
 * properties: a node's decoding only resets them, rather than allocating
 * and freeing them on every read. One node at a time uses them.
 */
static DEFINE_MUTEX(jffs2_lzma_decode_mutex);
static CLzmaDec lzma_decoder;

// The range coder's first five bytes; a shorter node cannot start.
constexpr SizeT LZMA_RC_INIT_SIZE = 5;

static int lzma_unpack(unsigned char *data_in, unsigned char *cpage_out, u32 srclen, u32 destlen)
{
	SizeT sl = srclen;
	ELzmaStatus status;
	SRes ret;

	if (sl < LZMA_RC_INIT_SIZE)
		return -1;
	mutex_lock(&jffs2_lzma_decode_mutex);
	lzma_decoder.dic = cpage_out;
	lzma_decoder.dicBufSize = destlen;
	LzmaDec_Init(&lzma_decoder);
	// Decoding must end at dsize: at rest there, or at the end marker that
	// other raw LZMA writers put after the data.
	ret = LzmaDec_DecodeToDic(&lzma_decoder, destlen, data_in, &sl, LZMA_FINISH_END, &status);
	SizeT dl = lzma_decoder.dicPos;
	lzma_decoder.dic = nullptr;
	mutex_unlock(&jffs2_lzma_decode_mutex);

	if (ret != SZ_OK || status == LZMA_STATUS_NEEDS_MORE_INPUT || status == LZMA_STATUS_NOT_FINISHED ||
	    dl != (SizeT)destlen)
		return -1;
	return 0;
}

struct jffs2_compressor jffs2_lzma_compressor = {
	.priority = JFFS2_PRIORITY_LZMA,
	.name = "lzma",
	.compr = JFFS2_COMPR_LZMA,
	.compress = lzma_pack,
	.decompress = lzma_unpack,
};

static void lzma_free_workspace(void)
{
	LzmaDec_FreeProbs(&lzma_decoder, &lzma_vmalloc_callbacks);
	LzmaEnc_Destroy(lzma_encoder, &lzma_vmalloc_callbacks, &lzma_vmalloc_callbacks);
	lzma_encoder = nullptr;
}

int jffs2_lzma_init(void)
{
	CLzmaEncProps props;
	SizeT props_size = sizeof(props_encoded);
	int ret;

	LzmaEncProps_Init(&props);
	props.level = 9;
	props.dictSize = 8192;
	props.lc = 0;
	props.lp = 0;
	props.pb = 0;
	props.fb = 273;

	lzma_encoder = LzmaEnc_Create(&lzma_vmalloc_callbacks);
	if (!lzma_encoder) {
		printk(KERN_WARNING "%s", "\"Failed to allocate lzma deflate workspace\\n\"");
		return -ENOMEM;
	}
	LzmaDec_Construct(&lzma_decoder);
	if (LzmaEnc_SetProps(lzma_encoder, &props) != SZ_OK ||
	    LzmaEnc_WriteProperties(lzma_encoder, props_encoded, &props_size) != SZ_OK ||
	    LzmaDec_AllocateProbs(&lzma_decoder, props_encoded, LZMA_PROPS_SIZE, &lzma_vmalloc_callbacks) != SZ_OK) {
		lzma_free_workspace();
		return -1;
	}
	ret = jffs2_register_compressor(&jffs2_lzma_compressor);
	if (ret)
		lzma_free_workspace();
	return ret;
}

void jffs2_lzma_exit(void)
{
	jffs2_unregister_compressor(&jffs2_lzma_compressor);
	lzma_free_workspace();
}
