// Interrupt domains: mapping hardware numbers to virtual ones (reuse, the
// number hint, refused maps), association errors, the simple and legacy
// set-ups, disposal, names of domains, the default domain and the
// specifier translations.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/irqdomain.h>
#include <zelvo/irqdesc.h>
#include <zelvo/property.h>

namespace {

// Maps hardware numbers through domains that all share one recording set of operations. An attempt
// that gets as far as the map callback lands in record_map, which notes the pair and then answers
// with map_result, so a test can steer success, a silent refusal or an error and afterwards see
// which virq was tried. Both globals are shared by all domains built on record_ops, so SetUp
// resets them. Domains pass through add, which lists them for removal in TearDown; a test that
// removes them itself has to empty that list.
int map_result;
// Pairs of virq and hwirq in call order, refused attempts included.
std::vector<std::pair<unsigned int, unsigned long>> maps;

int record_map(struct irq_domain *, unsigned int virq, unsigned long hw)
{
	// Recorded before map_result is looked at, because a refused mapping returns 0 to its caller
	// and this entry is then the one trace of the virq that was tried.
	maps.emplace_back(virq, hw);
	if (map_result)
		return map_result;
	// Reached on success alone, so a refused line gets neither chip nor flow handler from here.
	irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
	return 0;
}

// The two-cell translation in the last slot lets these domains take specifiers of the form hwirq,
// type; the default domain test depends on it, also for its refusal of a single cell.
const struct irq_domain_ops record_ops = {nullptr, nullptr, record_map, nullptr, irq_domain_xlate_twocell};

class IrqDomain : public ::testing::Test {
protected:
	std::vector<struct irq_domain *> domains;
	void SetUp() override
	{
		ktest_boot_irq();
		map_result = 0;
		maps.clear();
	}
	void TearDown() override
	{
		// Whatever is still listed is removed here, so a domain already removed by its test must
		// not be in the list any more.
		for (struct irq_domain *d : domains)
			EXPECT_EQ(ktest_irq_domain_remove(d), 0u);
		// The default domain is global and would otherwise carry over into the next test.
		irq_set_default_host(nullptr);
		// Waits for RCU callbacks still queued, so that deferred work of this test is done before
		// the next one boots.
		rcu_barrier();
	}
	// Hands its argument back, so that a test can create and register a domain in one expression.
	struct irq_domain *add(struct irq_domain *d)
	{
		EXPECT_NE(d, nullptr);
		domains.push_back(d);
		return d;
	}
};

TEST_F(IrqDomain, mapping_reuses_numbers_and_follows_the_hint)
{
	struct irq_domain *tree = add(irq_domain_create_tree(nullptr, &record_ops, nullptr));

	// With nr_irqs at 512 the hint is 552 - 512 = 40.
	unsigned int a = irq_create_mapping(tree, 552);
	EXPECT_EQ(a, 552u % nr_irqs) << "the hint is hwirq modulo nr_irqs";
	EXPECT_EQ(irq_create_mapping(tree, 552), a) << "the same hwirq gives the same virq";
	// One record for two calls: the second found the existing mapping and did not reach the map
	// callback.
	EXPECT_EQ(maps.size(), 1u);
	EXPECT_EQ(tree->map_count, 1u);
	// Taken hint: the next free number above it.
	unsigned int b = irq_create_mapping(tree, 40 + nr_irqs * 2);
	// 40 plus twice nr_irqs is 40 again after the modulo, the number a already holds, so the
	// search moves on to 41.
	EXPECT_EQ(b, 41u);
	// hwirq 0 hints at 1; 1..15 are preallocated.
	unsigned int c = irq_create_mapping(tree, 0);
	// With 1 to 15 all taken, 16 is the first number the search can end on.
	EXPECT_GE(c, 16u);
	EXPECT_EQ(irq_find_mapping(tree, 0), c);

	// The line is bound and requestable, and its hardware number reaches it.
	struct irq_desc *desc = irq_desc_lookup(a);
	EXPECT_EQ(desc->irq_data.hwirq, 552u);
	EXPECT_EQ(desc->irq_data.domain, tree);
	EXPECT_FALSE(desc->status & IRQ_NOREQUEST);
	// Compared by address: what the domain hands out is the irq_data embedded in the descriptor,
	// not a copy.
	EXPECT_EQ(irq_domain_get_irq_data(tree, a), &desc->irq_data);
	EXPECT_EQ(__irq_resolve_mapping(tree, 552, nullptr), desc);
	// The 0 says that the hwirq resolved to a line, not that a driver served it, since no action
	// is installed here. 553 was never mapped and fails.
	EXPECT_EQ(generic_handle_domain_irq(tree, 552), 0);
	EXPECT_EQ(generic_handle_domain_irq(tree, 553), -EINVAL);

	// Disposing frees the number and the reverse entry.
	irq_dispose_mapping(a);
	EXPECT_EQ(irq_find_mapping(tree, 552), 0u);
	EXPECT_EQ(irq_desc_lookup(a), nullptr);
	// Three mappings were made, a, b and c, so dropping a leaves two.
	EXPECT_EQ(tree->map_count, 2u);
}

TEST_F(IrqDomain, refused_maps_and_association_errors)
{
	// Size 8 takes hwirq 0 to 7, so the 8 tried further down is the first one too large.
	struct irq_domain *lin = add(irq_domain_create_linear(nullptr, 8, &record_ops, nullptr));
	KlogCapture log;

	// -1: the firmware keeps the line; nothing is said, nothing stays mapped.
	map_result = -1;
	EXPECT_EQ(irq_create_mapping(lin, 3), 0u);
	EXPECT_EQ(log.joined(), "");
	EXPECT_EQ(irq_find_mapping(lin, 3), 0u);
	// The callback was given a virq before it refused, so the last record names the descriptor
	// that was allocated for the attempt.
	EXPECT_EQ(irq_desc_lookup(maps.back().first), nullptr) << "its descriptor is freed again";

	map_result = -EINVAL;
	EXPECT_EQ(irq_create_mapping(lin, 3), 0u);
	// The hwirq is printed in hex and the error in decimal, -22 being -EINVAL. The virq has to
	// come from the record, since the failed call returned 0.
	std::string want = std::string("irq: ") + lin->name + " didn't like hwirq-0x3 to VIRQ" +
			   std::to_string(maps.back().first) + " mapping (rc=-22)";
	EXPECT_TRUE(log.contains(want)) << log.joined();
	map_result = 0;

	log.clear();
	EXPECT_EQ(irq_create_mapping(lin, 8), 0u);
	EXPECT_TRUE(log.contains(std::string("error: hwirq 0x8 is too large for ") + lin->name));
	// Unlike irq_create_mapping, associating does not allocate: virq 300 must already have a
	// descriptor, and here it has none.
	EXPECT_EQ(irq_domain_associate(lin, 300, 2), -EINVAL);
	EXPECT_TRUE(log.contains("error: virq300 is not allocated"));
	unsigned int v = irq_create_mapping(lin, 2);
	ASSERT_GT(v, 0u);
	// hwirq 4 is free and within the size, so the refusal is due to v alone, which is already
	// bound to hwirq 2.
	EXPECT_EQ(irq_domain_associate(lin, v, 4), -EINVAL);
	EXPECT_TRUE(log.contains("error: virq" + std::to_string(v) + " is already associated"));
	// Only the mapping of v is counted; the refused attempts before and after it left no trace in
	// the count.
	EXPECT_EQ(lin->map_count, 1u);
}

TEST_F(IrqDomain, simple_and_legacy_domains_map_up_front)
{
	struct irq_domain *none = add(irq_domain_create_simple(nullptr, 4, 0, &record_ops, nullptr));
	EXPECT_TRUE(maps.empty()) << "first_irq 0 maps nothing up front";
	EXPECT_EQ(none->map_count, 0u);

	struct irq_domain *simple = add(irq_domain_create_simple(nullptr, 3, 100, &record_ops, nullptr));
	// hwirq 0, 1 and 2 are found at 100, 101 and 102 although nothing called irq_create_mapping
	// for them.
	for (unsigned long hw = 0; hw < 3; hw++)
		EXPECT_EQ(irq_find_mapping(simple, hw), 100 + hw);

	// Numbers that exist already are used as they are.
	KlogCapture log;
	struct irq_domain *pre = add(irq_domain_create_simple(nullptr, 2, 13, &record_ops, nullptr));
	EXPECT_TRUE(log.contains("irq: Cannot allocate irq_descs @ IRQ13, assuming pre-allocated"));
	// Two lines from 13 cover 13 and 14, both among the preallocated 1 to 15. That explains the
	// notice, and hwirq 1 lands on 13 + 1 = 14.
	EXPECT_EQ(irq_find_mapping(pre, 1), 14u);

	// A legacy domain's descriptors exist before it.
	ASSERT_EQ(irq_alloc_descs(110, 110, 2, -1), 110);
	// Two lines start at virq 110 and hwirq 4, so hwirq 4 goes to 110 and hwirq 5 to 111.
	struct irq_domain *legacy = add(irq_domain_create_legacy(nullptr, 2, 110, 4, &record_ops, nullptr));
	EXPECT_EQ(irq_find_mapping(legacy, 4), 110u);
	EXPECT_EQ(irq_find_mapping(legacy, 5), 111u);
	// The size counts hardware numbers from 0, not from the first one in use: 4 + 2 = 6.
	EXPECT_EQ(legacy->linear_size, 6u);
}

TEST_F(IrqDomain, names_come_from_the_firmware_node)
{
	// The last free in this test, of a node that is not an irqchip node, warns on purpose.
	ktest_expect_warning("kernel/irq/irqdomain.cpp:");
	phys_addr_t pa = 0xe0040000;
	struct fwnode_handle *named = irq_domain_alloc_named_fwnode("fake");
	// This kind of node joins the name and the id, so "fake" and 3 give "fake-3".
	struct fwnode_handle *with_id = __irq_domain_alloc_fwnode(IRQNODE_NAMED_ID, 3, "fake", nullptr);
	struct fwnode_handle *by_pa = __irq_domain_alloc_fwnode(IRQNODE_BY_ADDRESS, 0, nullptr, &pa);
	ASSERT_NE(by_pa, nullptr);
	EXPECT_STREQ(fwnode_get_name(by_pa), "irqchip@0xe0040000");

	struct irq_domain *a = add(irq_domain_create_linear(named, 1, &record_ops, nullptr));
	struct irq_domain *b = add(irq_domain_create_linear(with_id, 1, &record_ops, nullptr));
	struct irq_domain *c = add(irq_domain_create_linear(by_pa, 1, &record_ops, nullptr));
	EXPECT_STREQ(a->name, "fake");
	EXPECT_TRUE(a->flags & IRQ_DOMAIN_NAME_OWNED);
	EXPECT_STREQ(b->name, "fake-3");
	EXPECT_STREQ(c->name, "irqchip@0xe0040000");
	EXPECT_FALSE(c->flags & IRQ_DOMAIN_NAME_OWNED) << "the node's own name";
	EXPECT_EQ(irq_find_matching_fwnode(named, IRQ_BUS_ANY), a);

	// Another kind of node, or none: "unknown-N".
	KlogCapture log;
	static const struct fwnode_operations other_ops = {};
	struct fwnode_handle other = {};
	// Foreign operations make this a node the domain code does not recognise, so the domain gets a
	// generated name instead of one from the node.
	fwnode_init(&other, &other_ops);
	struct irq_domain *d = add(irq_domain_create_linear(&other, 1, &record_ops, nullptr));
	EXPECT_TRUE(log.contains("irq: Invalid fwnode type for irqdomain"));
	// A search from the back limited to position 0 is a prefix test: it yields 0 only when the
	// name starts with the text.
	EXPECT_EQ(std::string(d->name).rfind("unknown-", 0), 0u) << d->name;
	struct irq_domain *e = add(irq_domain_create_linear(nullptr, 1, &record_ops, nullptr));
	EXPECT_EQ(std::string(e->name).rfind("unknown-", 0), 0u);
	// The generated part differs, so two domains without a usable node still get distinct names.
	EXPECT_STRNE(d->name, e->name);

	// Domains go before their nodes.
	for (struct irq_domain *dom : domains)
		irq_domain_remove(dom);
	// Emptied so that TearDown does not remove the same domains a second time.
	domains.clear();
	irq_domain_free_fwnode(named);
	irq_domain_free_fwnode(with_id);
	irq_domain_free_fwnode(by_pa);
	irq_domain_free_fwnode(nullptr);
	// Read after the four frees above, so the one extra warning counted below belongs to the
	// foreign node.
	unsigned int warnings = ktest_warning_count();
	irq_domain_free_fwnode(&other);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

TEST_F(IrqDomain, the_default_domain_serves_callers_without_one)
{
	ktest_expect_warning("kernel/irq/irqdomain.cpp:");
	KlogCapture log;
	// No default is set at this point, so a null domain has nothing to fall back on and the call
	// yields 0.
	EXPECT_EQ(irq_create_mapping(nullptr, 5), 0u);
	EXPECT_TRUE(log.contains("irq_create_mapping_affinity(, 5) called with NULL domain"));

	struct irq_domain *d = add(irq_domain_create_linear(nullptr, 64, &record_ops, nullptr));
	irq_set_default_host(d);
	EXPECT_EQ(irq_get_default_host(), d);
	unsigned int v = irq_create_mapping(nullptr, 42);
	EXPECT_EQ(v, 42u);
	EXPECT_EQ(irq_find_mapping(nullptr, 42), v);

	// A specifier without a node goes to the default domain, with its type.
	struct irq_spec fwspec = {};
	// In the two-cell form the first parameter is the hwirq and the second the trigger type.
	fwspec.param_count = 2;
	fwspec.param[0] = 43;
	fwspec.param[1] = IRQ_TYPE_LEVEL_LOW;
	unsigned int w = irq_create_fwspec_mapping(&fwspec);
	ASSERT_GT(w, 0u);
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(w)), (u32)IRQ_TYPE_LEVEL_LOW);
	// The mapped line without a type takes the first specifier's.
	fwspec.param[0] = 42;
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), v);
	EXPECT_EQ(irqd_get_trigger_type(irq_get_irq_data(v)), (u32)IRQ_TYPE_LEVEL_LOW);
	// The line now has a level type, so a request for a rising edge conflicts and yields 0 even
	// though hwirq 42 is mapped.
	fwspec.param[1] = IRQ_TYPE_EDGE_RISING;
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), 0u);
	EXPECT_TRUE(log.contains("irq: type mismatch, failed to map hwirq-42 for <no-node>!"));
	fwspec.param_count = 1;
	EXPECT_EQ(irq_create_fwspec_mapping(&fwspec), 0u) << "twocell needs two cells";

	// Removing the default domain leaves callers without one.
	EXPECT_EQ(ktest_irq_domain_remove(d), 0u);
	domains.clear();
	EXPECT_EQ(irq_get_default_host(), nullptr);
	struct irq_spec lost = {};
	lost.param_count = 1;
	EXPECT_EQ(irq_create_fwspec_mapping(&lost), 0u);
	EXPECT_TRUE(log.contains("irq: no irq domain found for <no-node> !"));
}

TEST_F(IrqDomain, translations_check_their_cell_counts)
{
	ktest_expect_warning("kernel/irq/irqdomain.cpp:");
	const u32 cells[2] = {7, 0x18};
	// Shared by the two translate cases, which overwrite param_count with the count under test.
	struct irq_spec fwspec = {};
	fwspec.param_count = 2;
	fwspec.param[0] = 7;
	fwspec.param[1] = 0x18;
	struct {
		const char *name;
		// Packs a good result as hwirq << 8 | type, so 7 with type 8 becomes 1800. Errors are
		// negative and cannot be mistaken for one.
		std::function<int(unsigned int)> xlate;
		unsigned int min;
		// The type expected when two cells are given. The forms that read the second cell reduce
		// 0x18 to 8; the one-cell forms ignore it and report 0.
		unsigned int type_with_two;
	} cases[] = {
		{"xlate_onecell", [&](unsigned int n) { unsigned long hw; unsigned int t; int r = irq_domain_xlate_onecell(nullptr, nullptr, cells, n, &hw, &t); return r ? r : (int)(hw << 8 | t); }, 1, 0},
		{"xlate_twocell", [&](unsigned int n) { unsigned long hw; unsigned int t; int r = irq_domain_xlate_twocell(nullptr, nullptr, cells, n, &hw, &t); return r ? r : (int)(hw << 8 | t); }, 2, 8},
		{"xlate_onetwocell", [&](unsigned int n) { unsigned long hw; unsigned int t; int r = irq_domain_xlate_onetwocell(nullptr, nullptr, cells, n, &hw, &t); return r ? r : (int)(hw << 8 | t); }, 1, 8},
		{"translate_onecell", [&](unsigned int n) { unsigned long hw; unsigned int t; fwspec.param_count = (int)n; int r = irq_domain_translate_onecell(nullptr, &fwspec, &hw, &t); return r ? r : (int)(hw << 8 | t); }, 1, 0},
		{"translate_twocell", [&](unsigned int n) { unsigned long hw; unsigned int t; fwspec.param_count = (int)n; int r = irq_domain_translate_twocell(nullptr, &fwspec, &hw, &t); return r ? r : (int)(hw << 8 | t); }, 2, 8},
	};
	for (auto &c : cases) {
		unsigned int warnings = ktest_warning_count();
		// One cell too few is 0 cells for the forms with a minimum of 1 and 1 cell for the
		// two-cell forms.
		EXPECT_EQ(c.xlate(c.min - 1), -EINVAL) << c.name;
		EXPECT_EQ(ktest_warning_count(), warnings + 1) << c.name;
		EXPECT_EQ(c.xlate(2), (int)(7 << 8 | c.type_with_two)) << c.name;
	}
	// One cell of the one-or-two form: no type.
	unsigned long hw;
	// Preset to a value other than 0, so that a translation that left the type untouched would be
	// noticed.
	unsigned int type = 99;
	EXPECT_EQ(irq_domain_xlate_onetwocell(nullptr, nullptr, cells, 1, &hw, &type), 0);
	EXPECT_EQ(type, 0u);
}

} // namespace
