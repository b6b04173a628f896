// QUICC Engine microcode images from outside, uploaded into the engine's
// register model.
//
// Invariants: the result is 0 or one of the loader's refusals (-1, -5,
// -22); a refused image writes no register; an accepted one writes exactly
// the words its descriptors with code name, from inside the image (the
// copy is exactly as long as the image, so the sanitizer sees any read past
// it), and one ECCR per descriptor. The caller's side of the contract: the
// buffer holds the header and the length its first word gives.
#include <filesystem>
#include <fstream>

#include "fuzz.h"
#include "sim/qe_model.h"
#include "drivers/soc/fsl/qe/qef_image.h"

#include <soc/fsl/qe/qe.h>

FUZZ_BOOT_KERNEL()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	static qe_model *model = new qe_model;

	if (size < sizeof(struct qe_firmware_header) || get_unaligned_be32(data) > size)
		return 0;
	fuzz::Bytes img(data, get_unaligned_be32(data) < sizeof(struct qe_firmware_header)
				      ? size
				      : get_unaligned_be32(data));
	qe_immr = (void *)qe_model::QE_BASE;
	model->writes.clear();
	model->iram.clear();

	int rc = qe_upload_firmware((const struct qe_firmware_image *)img.data());
	fuzz_check(rc == 0 || rc == -EPERM || rc == -EIO || rc == -EINVAL, "result %d", rc);
	if (rc) {
		fuzz_check(model->writes.empty(), "%zu writes after refusal %d", model->writes.size(), rc);
		return 0;
	}
	const struct qe_firmware_header *hdr = (const struct qe_firmware_header *)img.data();
	size_t words = 0, eccrs = 0;
	for (unsigned int i = 0; i < hdr->count; i++) {
		const struct qe_microcode_desc *d = &((const struct qe_firmware_image *)img.data())->microcode[i];
		if (get_unaligned_be32(&d->code_offset))
			words += get_unaligned_be32(&d->count);
	}
	for (auto &w : model->writes)
		eccrs += w.offset >= QE_RISC_ECCR(0) && w.offset <= QE_RISC_ECCR(3) && (w.offset - QE_RISC_ECCR(0)) % 0x100 == 0;
	fuzz_check(model->iram.size() == words, "%zu words written, %zu in the image", model->iram.size(), words);
	fuzz_check(eccrs == hdr->count, "%zu ECCRs for %u descriptors", eccrs, hdr->count);
	return 0;
}

extern "C" int fuzz_write_seeds(const char *dir)
{
	using qef::ucode;
	std::vector<ucode> two = {
		{"eth", {0x11111111, 0x22222222, 0x33333333}, 0x100, {{0, 0x1000}, {15, 0x2000}}, 0xabc, 1, 2, 3},
		{"eth", {}, 0, {{1, 0x3000}}, 0x5, 0, 0, 0, true}};
	std::vector<ucode> four;
	for (u32 i = 0; i < 4; i++)
		four.push_back({"risc" + std::to_string(i), {i, i + 1}, 0x40 * i, {{(int)i, 0x100 * i + 4}}, i, 0, 0, 0});
	struct {
		const char *name;
		std::vector<u8> img;
	} seeds[] = {
		{"two-riscs-shared", qef::image("demo-firmware", two, 0x1021)},
		{"one-split", qef::image(std::string(62, 'f'), {two[0]}, 0, 1)},
		{"four-riscs", qef::image("four", four)},
		{"one-empty", qef::image("none", {{"empty", {}, 0, {}, 0, 0, 0, 0}})},
	};
	for (auto &s : seeds) {
		std::ofstream f(std::filesystem::path(dir) / s.name, std::ios::binary);
		f.write((const char *)s.img.data(), (std::streamsize)s.img.size());
		if (!f)
			return 1;
	}
	return 0;
}
