// Flag names of pages, page types, memory areas and allocation masks, in
// the order the %pG formats print them (composite masks first).
#include <zelvo/mmdebug.h>
#include <zelvo/printf_directive.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/hexdump.h>

// Turns bit masks into printable names and writes a page's descriptor to the log. The name tables
// are arrays of mask and name pairs, closed by a zero mask with a null name. dump_page hands the
// %pG formats the address of a flag word instead of decoding bits itself. It first settles which
// head page and mapping can be believed, then prints counts, flags and raw words, and ends with
// the caller's reason.
const struct trace_print_flags page_flag_names[] = {
	{0x1, "locked"},        {0x80, "waiters"},     {0x400, "error"},       {0x4, "referenced"},
	{0x8, "uptodate"},      {0x10, "dirty"},       {0x20, "lru"},          {0x100, "active"},
	{0x200, "workingset"},  {0x800, "slab"},       {0x1000, "owner_priv_1"}, {0x2000, "arch_1"},
	{0x4000, "reserved"},   {0x8000, "private"},   {0x10000, "private_2"}, {0x2, "writeback"},
	{0x40, "head"},         {0x20000, "mappedtodisk"}, {0x40000, "reclaim"}, {0x80000, "swapbacked"},
	{0x100000, "unevictable"}, {0x200000, "mlocked"}, {0, nullptr},
};

const struct trace_print_flags page_type_names[] = {
	{0x800, "hugetlb"}, {0x100, "offline"}, {0x400, "guard"}, {0x200, "table"}, {0x80, "buddy"}, {0, nullptr},
};

const struct trace_print_flags vma_flag_names[] = {
	{0x1, "read"},           {0x2, "write"},          {0x4, "exec"},           {0x8, "shared"},
	{0x10, "mayread"},       {0x20, "maywrite"},      {0x40, "mayexec"},       {0x80, "mayshare"},
	{0x100, "growsdown"},    {0x200, "uffd_missing"}, {0x400, "pfnmap"},       {0x1000, "uffd_wp"},
	{0x2000, "locked"},      {0x4000, "io"},          {0x8000, "seqread"},     {0x10000, "randread"},
	{0x20000, "dontcopy"},   {0x40000, "dontexpand"}, {0x80000, "lockonfault"}, {0x100000, "account"},
	{0x200000, "noreserve"}, {0x400000, "hugetlb"},   {0x800000, "sync"},      {0x1000000, "sao"},
	{0x2000000, "wipeonfork"}, {0x4000000, "dontdump"}, {0x10000000, "mixedmap"}, {0x20000000, "hugepage"},
	{0x40000000, "nohugepage"}, {0x80000000UL, "mergeable"}, {0, nullptr},
};

// A mask that contains others stands before them, so a search from the top finds the fuller name
// first. GFP_KERNEL, 0xCC0, is 0xC00 plus 0x80 plus 0x40 and so precedes __GFP_FS and __GFP_IO.
// Some masks appear twice: for 0xC00 the search meets GFP_NOIO before __GFP_RECLAIM.
const struct trace_print_flags gfp_flag_names[] = {
	{0x1C24CA, "GFP_TRANSHUGE"},     {0x1C20CA, "GFP_TRANSHUGE_LIGHT"}, {0x100CCA, "GFP_HIGHUSER_MOVABLE"},
	{0x100CC2, "GFP_HIGHUSER"},      {0x100CC0, "GFP_USER"},            {0x400CC0, "GFP_KERNEL_ACCOUNT"},
	{0xCC0, "GFP_KERNEL"},           {0xC40, "GFP_NOFS"},               {0x820, "GFP_ATOMIC"},
	{0xC00, "GFP_NOIO"},             {0x800, "GFP_NOWAIT"},             {0x1, "GFP_DMA"},
	{0x2, "__GFP_HIGHMEM"},          {0x4, "GFP_DMA32"},                {0x20, "__GFP_HIGH"},
	{0x40, "__GFP_IO"},              {0x80, "__GFP_FS"},                {0x2000, "__GFP_NOWARN"},
	{0x4000, "__GFP_RETRY_MAYFAIL"}, {0x8000, "__GFP_NOFAIL"},          {0x10000, "__GFP_NORETRY"},
	{0x40000, "__GFP_COMP"},         {0x100, "__GFP_ZERO"},             {0x80000, "__GFP_NOMEMALLOC"},
	{0x20000, "__GFP_MEMALLOC"},     {0x100000, "__GFP_HARDWALL"},      {0x200000, "__GFP_THISNODE"},
	{0x10, "__GFP_RECLAIMABLE"},     {0x8, "__GFP_MOVABLE"},            {0x400000, "__GFP_ACCOUNT"},
	{0x1000, "__GFP_WRITE"},         {0xC00, "__GFP_RECLAIM"},          {0x400, "__GFP_DIRECT_RECLAIM"},
	{0x800, "__GFP_KSWAPD_RECLAIM"}, {0x800000, "__GFP_ZEROTAGS"},      {0, nullptr},
};

// The sizes include the closing zero entry, so 22 names make 23 elements. Adding a name means
// raising the number here too.
static_assert(sizeof(page_flag_names) / sizeof(page_flag_names[0]) == 23, "22 page flags");
static_assert(sizeof(page_type_names) / sizeof(page_type_names[0]) == 6, "5 page types");
static_assert(sizeof(vma_flag_names) / sizeof(vma_flag_names[0]) == 31, "30 area flags");
static_assert(sizeof(gfp_flag_names) / sizeof(gfp_flag_names[0]) == 36, "35 allocation flags");

const struct page_flag_field page_flag_fields[5] = {
	{0, 0, 0, &decimal_spec, "section"},
	{0, 0, 0, &decimal_spec, "node"},
	{1, 31, 1, &decimal_spec, "zone"},
	{0, 0, 0, &decimal_spec, "lastcpupid"},
	{0, 0, 0, &decimal_spec, "kasantag"},
};

// What a page's descriptor says about it, for reports of bad pages.
void dump_page(const struct page *page, const char *reason)
{
	// Tested before anything else is read: with every flag bit set, the other fields carry no
	// information, and looking up a head through them would be pointless.
	if (page->flags == ~0UL) {
		pr_warn("page:%p is uninitialized and poisoned", page);
		// The block below has its own braces because C++ forbids a jump past initialised locals
		// into their scope.
		goto reason;
	}
	{
		const struct page *head = compound_head(page);
		bool compound = PageHead(head);
		struct address_space *mapping;
		// Taken from the page itself, not its head. Bit 0 marks an anonymous page, whose word is
		// not an address_space pointer, so mapping is then shown as null.
		unsigned long word = (unsigned long)page->mapping;

		// A head that makes no sense marks a corrupt descriptor: show it alone.
		if (page < head || page - head >= 2048) {
			// With the page as its own head, the later reads stay on this descriptor, and clearing
			// compound keeps head[1] from being touched.
			head = page;
			compound = false;
			mapping = (word & 1) ? nullptr : (struct address_space *)(word & ~3UL);
		} else {
			mapping = (word & 1) ? nullptr : page->mapping;
		}
		int mapcount = 0;
		if (!PageSlab(head)) {
			// The counter is stored one too low: -1 means unmapped and 0 means one mapping. The
			// same word is printed as the page type below, so a negative sum is shown as 0.
			mapcount = page->mapcount.counter + 1;
			if (mapcount < 0)
				mapcount = 0;
			// The first tail page's mapping word counts mappings of the whole compound page, also
			// one too low. A page counter of 0 with 0 in that word gives 1 + 1 = 2.
			if (compound)
				mapcount += (int)(unsigned long)head[1].mapping + 1;
		}
		// The reference count comes from the head, while mapcount, index and pfn describe the page
		// that was passed in.
		pr_warn("page:%p refcount:%d mapcount:%d mapping:%p index:%#lx pfn:%#lx\n", page, page_ref_count(head),
			mapcount, mapping, page->index, page_to_pfn(page));
		if (compound)
			pr_warn("head:%p order:%u entire_mapcount:%d nr_pages_mapped:%d pincount:%d\n", head,
				compound_order(head), (int)(unsigned long)head[1].mapping + 1,
				(int)(head[1].index & 0x7fffff), (int)head[1].private_);
		if (page->charge)
			pr_warn("memcg:%lx\n", page->charge);
		pr_warn("%sflags: %pGp%s\n", (word & 1) ? "anon " : "", &head->flags, "");
		pr_warn("page_type: %pGt\n", &head->mapcount.counter);
		print_hex_dump(KERN_WARNING, "raw: ", HEXDUMP_PREFIX_NONE, 32, 4, page, sizeof(struct page), false);
		// A tail page's report needs both descriptors; for a head or single page this would repeat
		// the dump above.
		if (head != page)
			print_hex_dump(KERN_WARNING, "head: ", HEXDUMP_PREFIX_NONE, 32, 4, head, sizeof(struct page), false);
	}
reason:
	if (reason)
		pr_warn("page dumped because: %s\n", reason);
}
