// The overlay's filter of an attribute listing a real file system hands
// back: private names go, and "trusted." ones when the caller may not see
// them.
//
// Invariants: a listing whose last name lacks its NUL gives -EIO (and only
// such a listing does); otherwise the result is the byte count of exactly
// the names that stay, in their order, each still NUL-terminated, none of
// them private to the mount and none "trusted." unless shown.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz.h"

#include "overlay.h"

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size > 4096)
		return 0;
	fuzz::Input in(data, size);
	unsigned int mode = in.u8();
	size_t n;
	const uint8_t *p = in.remaining(&n);
	struct ovl_fs ofs = {};
	struct super_block sb = {};
	ofs.opts.userxattr = mode & 1;
	sb.s_fs_info = &ofs;
	bool show_trusted = mode & 2;
	const char *own = ofs.opts.userxattr ? "user.overlay." : "trusted.overlay.";

	// What should stay, worked out on a copy.
	std::vector<std::string> keep;
	bool bad = n && p[n - 1] != '\0';
	for (size_t i = 0; !bad && i < n;) {
		std::string name((const char *)p + i);
		i += name.size() + 1;
		if (!name.compare(0, strlen(own), own))
			continue;
		if (!show_trusted && !name.compare(0, 8, "trusted."))
			continue;
		keep.push_back(name);
	}
	fuzz::Bytes b(p, n);
	ssize_t r = ovl_filter_xattr_names(&sb, (char *)b.data(), (ssize_t)n, show_trusted);
	if (bad) {
		fuzz_check(r == -EIO, "unterminated listing gave %ld", (long)r);
		return 0;
	}
	size_t at = 0;
	for (auto &name : keep) {
		fuzz_check(at + name.size() < (size_t)r && !memcmp(b.data() + at, name.c_str(), name.size() + 1),
			   "kept name \"%s\" at %zu", name.c_str(), at);
		at += name.size() + 1;
	}
	fuzz_check((size_t)r == at, "result %ld, names %zu", (long)r, at);
	return 0;
}
