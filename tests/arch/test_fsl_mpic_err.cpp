// The error-interrupt demultiplexer over the register model: source 16
// split into 32 lines through the summary and mask registers.
#include "arch/mpic_test.h"
#include "support/kwarn.h"

extern unsigned int host_ioremap_fail_count;

using namespace mpictest;

namespace {

struct MpicErr : Mpic {
	static std::vector<int> errors; // error numbers, in the order they ran
	static irqreturn_t on_error(int irq, void *cookie)
	{
		errors.push_back(*(int *)cookie);
		return IRQ_RET_HANDLED;
	}
	int numbers[32];

	void SetUp() override
	{
		Mpic::SetUp();
		errors.clear();
		for (int i = 0; i < 32; i++)
			numbers[i] = i;
	}

	// A driver's error line, named as its node would name it: kind 1.
	unsigned int request_error(int n)
	{
		unsigned int virq = map_spec({16, 2, 1, (u32)n});
		EXPECT_NE(virq, 0u) << n;
		EXPECT_EQ(request_irq(virq, on_error, 0, "block-error", &numbers[n]), 0) << n;
		return virq;
	}

	// Source 16 raised with this summary and mask, through the external
	// interrupt road.
	void raise(u32 eisr, u32 eimr)
	{
		model->eisr = eisr;
		model->eimr = eimr;
		model->pending = {MPIC_ERROR_INT_SOURCE};
		EXPECT_NE(dispatch(), 0u);
	}
};
std::vector<int> MpicErr::errors;

TEST_F(MpicErr, error_lines_and_their_mask_bits)
{
	ASSERT_NE(start(0x0402), nullptr);
	for (int n = 0; n < 32; n++)
		EXPECT_EQ(mpic->error_vectors[n], 2003u + n);
	EXPECT_STREQ(mpic->error_chip.name, board_name);

	unsigned int virq = request_error(5);
	struct irq_data *d = irq_get_irq_data(virq);
	EXPECT_EQ(d->hwirq, 2008u);
	EXPECT_EQ(d->chip, &mpic->error_chip);
	EXPECT_EQ(irq_desc_lookup(virq)->handle_irq, handle_level_irq);
	EXPECT_EQ(model->eimr, ~(1u << 26)) << "the request unmasks error 5 only";
	unsigned int last = map_spec({16, 2, 1, 31});
	EXPECT_EQ(irq_get_irq_data(last)->hwirq, 2034u);

	fsl_mpic_mask_err(d);
	EXPECT_EQ(model->eimr, 0xffffffffu);
	fsl_mpic_unmask_err(d);
	EXPECT_EQ(model->eimr, ~(1u << 26));
	free_irq(virq, &numbers[5]);
	EXPECT_EQ(model->eimr, 0xffffffffu) << "freed: masked again";
}

TEST_F(MpicErr, every_pending_error_of_the_read_runs)
{
	ASSERT_NE(start(0x0402), nullptr);
	request_error(0);
	request_error(31);
	unsigned int err_virq = irq_find_mapping(mpic->domain_handle, MPIC_ERROR_INT_SOURCE);

	// Error 0 is masked but pending: it runs too, and first.
	raise(0x80000001, 0xfffffffe);
	EXPECT_EQ(errors, (std::vector<int>{0, 31}));
	EXPECT_EQ(model->eoi_count, 1u) << "source 16 ends on the controller";
	EXPECT_FALSE(log_has("cut here"));

	// Only masked errors pending: not ours, nothing runs.
	errors.clear();
	model->eisr = 0x40000000;
	model->eimr = 0xffffffff;
	EXPECT_EQ(as_interrupt([&] { return fsl_error_int_handler((int)err_virq, mpic); }), IRQ_RET_NONE);
	EXPECT_TRUE(errors.empty());

	// Error 3 has a line but no driver, so it stays masked: pending with
	// error 31, it is dispatched as well, and its level flow keeps it
	// from running anything.
	unsigned int quiet = map_spec({16, 2, 1, 3});
	errors.clear();
	model->eimr = 0xfffffffe;
	model->eisr = 0x10000001;
	EXPECT_EQ(as_interrupt([&] { return fsl_error_int_handler((int)err_virq, mpic); }), IRQ_RET_HANDLED);
	EXPECT_EQ(errors, std::vector<int>{31});
	EXPECT_TRUE(irq_desc_lookup(quiet)->core_state & 0x200) << "marked pending";
	EXPECT_FALSE(log_has("cut here")) << "a mapped line is no surprise";
}

TEST_F(MpicErr, error_without_a_line_warns_and_stays_masked)
{
	ktest_expect_warning("arch/powerpc/sysdev/fsl_mpic_err.cpp:");
	ASSERT_NE(start(0x0402), nullptr);
	unsigned int err_virq = irq_find_mapping(mpic->domain_handle, MPIC_ERROR_INT_SOURCE);

	model->eisr = 0x01000000; // error 7
	model->eimr = 0;
	EXPECT_EQ(as_interrupt([&] { return fsl_error_int_handler((int)err_virq, mpic); }), IRQ_RET_HANDLED);
	EXPECT_TRUE(log_has("------------[ cut here ]------------"));
	EXPECT_EQ(model->eimr, 0x01000000u);
	EXPECT_EQ(model->writes_to(0x3900).size(), 0u) << "the summary is never written";

	// From now on it is masked, so it no longer counts as ours.
	log_capture();
	EXPECT_EQ(as_interrupt([&] { return fsl_error_int_handler((int)err_virq, mpic); }), IRQ_RET_NONE);
	EXPECT_FALSE(log_has("cut here"));
}

TEST_F(MpicErr, set_up_failures)
{
	// The registers cannot be mapped: the controller cannot be made.
	ASSERT_NE(start(0x0402), nullptr);
	u32 flags = mpic->flags;
	host_ioremap_fail_count = 1;
	EXPECT_EQ(mpic_setup_error_int(mpic, 2034), -ENOMEM);
	EXPECT_TRUE(log_has("could not map mpic error registers\n"));
	EXPECT_EQ(mpic->flags, flags);

	// Source 16 belongs to the firmware: the controller works without error lines.
	restart();
	tree([](void *fdt) {
		u32 cells[] = {cpu_to_be32(MPIC_ERROR_INT_SOURCE)};
		fdt_setprop(fdt, fdt_node(fdt, pic_path), "protected-sources", cells, sizeof(cells));
	});
	ASSERT_NE(start(0x0402), nullptr);
	EXPECT_TRUE(log_has("Error interrupt setup failed\n")) << log_text();
	EXPECT_EQ(model->eimr, 0u) << "left as the reset left it";
	EXPECT_NE(map_spec({42, 2, 0, 0}), 0u);
}

} // namespace
