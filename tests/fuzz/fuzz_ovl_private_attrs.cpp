// The overlay's private attribute values as a file system hands them back:
// the stored file-handle header, redirect paths, metadata-only records and
// protection letters.
//
// Invariants: a header accepted as valid has at least the 21 header bytes,
// no more than were read, the magic, version 0, known flags and a byte
// order; "origin unknown" is only given to headers that pass the length and
// magic checks; a valid redirect is one component or an absolute path of
// non-empty components; a metadata-only size check gives 0 < result <= 68
// equal to the size (or 4 for an empty value) or -EIO; protection letters
// give only the append-only and immutable flags, and only for a value of
// 'a' and 'i' letters.
#include <cstring>

#include "fuzz.h"

#include "overlay.h"

FUZZ_BOOT_KERNEL()

namespace {

void fh_header(const uint8_t *p, size_t n)
{
	// In memory the record follows three bytes of padding.
	fuzz::Bytes b(nullptr, 3 + (n < 21 ? 21 : n));
	memset(b.data(), 0, b.len);
	memcpy(b.data() + 3, p, n);
	auto *fb = (const struct ovl_fb *)(b.data() + 3);
	int r = ovl_check_fh_header(fb, n);
	fuzz_check(r == 0 || r == -EINVAL || r == -ENODATA);
	if (r == 0)
		fuzz_check(n >= 21 && fb->len <= n && fb->magic == 0xfb && fb->version == 0 && !(fb->flags & ~7) &&
			   (fb->flags & 3));
	if (r == -ENODATA)
		fuzz_check(n >= 21 && fb->len <= n && fb->magic == 0xfb);
}

void redirect(const uint8_t *p, size_t n)
{
	fuzz::Bytes b(p, n);
	bool valid = ovl_redirect_valid((const char *)b.data(), n);
	std::string s((const char *)p, n);
	bool expect;
	if (s.empty())
		expect = false;
	else if (s[0] == '/')
		expect = s.back() != '/' && s.find("//") == std::string::npos;
	else
		expect = s.find('/') == std::string::npos;
	fuzz_check(valid == expect, "redirect \"%s\"", s.c_str());
}

void metacopy(const uint8_t *p, size_t n)
{
	struct ovl_metacopy_rec rec;
	size_t take = n < sizeof(rec) ? n : sizeof(rec);
	memset(&rec, 0, sizeof(rec));
	memcpy(&rec, p, take);
	int r = ovl_metacopy_size_check(&rec, (ssize_t)take, nullptr);
	if (take == 0)
		fuzz_check(r == 4 && rec.len == 4 && !rec.version && !rec.flags && !rec.digest_algo);
	else
		fuzz_check(r == -EIO || (r == (int)take && take >= 4 && rec.len == take && rec.version == 0));
	int q = ovl_metacopy_size_check(nullptr, (ssize_t)take, nullptr);
	fuzz_check(q == (take == 0 ? 4 : take < 4 ? -EIO : (int)take));
}

void protattr(const uint8_t *p, size_t n, unsigned int start)
{
	size_t take = n < 32 ? n : 32;
	fuzz::Bytes b(p, take);
	start &= IFL_APPEND | IFL_IMMUTABLE;
	int r = ovl_protattr_parse((const char *)b.data(), (int)take, start);
	bool letters = take > 0;
	unsigned int expect = start;
	for (size_t i = 0; i < take; i++) {
		if (p[i] == 'a')
			expect |= IFL_APPEND;
		else if (p[i] == 'i')
			expect |= IFL_IMMUTABLE;
		else
			letters = false;
	}
	fuzz_check(letters ? r == (int)expect : r == -EINVAL);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Input in(data, size);
	unsigned int start = in.u8();
	size_t n;
	const uint8_t *p = in.remaining(&n);
	fh_header(p, n);
	redirect(p, n);
	metacopy(p, n);
	protattr(p, n, start);
	return 0;
}
