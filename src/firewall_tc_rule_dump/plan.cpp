/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The plan of a dump, entry by entry, and its outputs rendered in memory. */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/guard.h"
#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"
#include "plan.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {

const char kMangleHeader[] = "*mangle\n"
			     ":PREROUTING ACCEPT\n"
			     ":INPUT ACCEPT\n"
			     ":FORWARD ACCEPT\n"
			     ":OUTPUT ACCEPT\n"
			     ":POSTROUTING ACCEPT\n";
const char kMangleEnd[] = "COMMIT\n";

int DumpPlan(const char *rulesDir, bool ipv6, DumpTrace *decisions,
	     const std::function<void(EntryPlan &)> &take, const std::function<bool()> &begin)
{
	SzListPtr list(MOKUCSzListAlloc(1024));
	if (!list) {
		QLOG_LASTERR("MOKUCSzListAlloc failed. error=[0x%04X %s:%d]");
		return -1;
	}
	if (InterfaceListGet(InOut(list)) < 0) {
		QLOG("Failed to enumerate network interface");
		return -1;
	}
	if (begin && !begin())
		return -1;
	const bool keepRules = !decisions || decisions->rules;
	int status = 0;
	int total = 0;
	std::vector<EarlierEntry> earlier;
	for (int i = 0; i < list->nItem; i++) {
		const char *name = MOKUCSzListGet(list.get(), i);
		EntryPlan plan;
		int r = EntryPlanMake(name, i, rulesDir, ipv6, earlier, keepRules && decisions, &plan);
		if (r < 0) {
			/* the decisions go on to the entries after it; nothing is written */
			if (status == 0)
				status = r;
			if (decisions) {
				decisions->entries.push_back(std::move(plan.decision));
				continue;
			}
			break;
		}
		total += plan.count4 + plan.count6;
		earlier.push_back({plan.tree ? plan.tree->dev : "", name ? name : ""});
		if (status == 0)
			take(plan);
		if (decisions)
			decisions->entries.push_back(std::move(plan.decision));
	}
	return status < 0 ? status : total;
}

namespace {

/* A stream that appends to a text; the stream is gone before the text is read. */
class MemoryText {
public:
	explicit MemoryText(std::string *into) : into_(into)
	{
		cookie_io_functions_t io{};
		io.write = [](void *cookie, const char *buf, size_t size) -> ssize_t {
			try {
				static_cast<std::string *>(cookie)->append(buf, size);
			} catch (...) {
				errno = ENOMEM;
				return -1;
			}
			return static_cast<ssize_t>(size);
		};
		fp_ = fopencookie(into_, "w", io);
	}
	~MemoryText() { Finish(); }
	MemoryText(const MemoryText &) = delete;
	MemoryText &operator=(const MemoryText &) = delete;
	FILE *stream() const { return fp_; }
	bool ok() const { return fp_ != nullptr; }
	bool Finish()
	{
		if (!fp_)
			return true;
		bool ok = !ferror(fp_) && fclose(fp_) == 0;
		fp_ = nullptr;
		return ok;
	}

private:
	std::string *into_;
	FILE *fp_ = nullptr;
};

} // namespace

int DumpDecide(const char *rulesDir, bool ipv6, DumpTrace *decisions,
	       const std::function<void(EntryPlan &)> &take)
{
	if (!rulesDir || !decisions) {
		QLOG("Bad parameters");
		return -1;
	}
	return QOVA_GUARD(-1, [&] {
		decisions->router = IsRouterTopology();
		decisions->ipv6 = ipv6;
		return DumpPlan(rulesDir, ipv6, decisions, take ? take : [](EntryPlan &) {});
	});
}

int DumpRender(const char *rulesDir, bool ipv6, DumpTrace *decisions, RenderedOutputs *out)
{
	if (!rulesDir || !out) {
		QLOG("Bad parameters");
		return -1;
	}
	return QOVA_GUARD(-1, [&] {
		if (decisions) {
			decisions->router = IsRouterTopology();
			decisions->ipv6 = ipv6;
		}
		*out = RenderedOutputs{};
		MemoryText t4(&out->rules_text), t6(&out->rules6_text), cmd(&out->cmd_text),
			reset(&out->reset_text);
		if (!t4.ok() || !t6.ok() || !cmd.ok() || !reset.ok()) {
			QLOG("Failed to open a stream in memory, errno=%m");
			return -1;
		}
		fputs(kMangleHeader, t4.stream());
		if (ipv6)
			fputs(kMangleHeader, t6.stream());
		int total4 = 0, total6 = 0;
		bool trees = false;
		int r = DumpPlan(rulesDir, ipv6, decisions, [&](EntryPlan &p) {
			if (p.comment) {
				fprintf(t4.stream(), "#%s \n", p.decision.name.c_str());
				if (ipv6)
					fprintf(t6.stream(), "#%s \n", p.decision.name.c_str());
			}
			p.marks4.Write(t4.stream());
			if (ipv6)
				p.marks6.Write(t6.stream());
			total4 += p.count4;
			total6 += p.count6;
			if (p.HasTree()) {
				trees = true;
				TreeWrite(cmd.stream(), reset.stream(), p.tree.get(), ipv6, &p.link);
			}
		});
		fputs(kMangleEnd, t4.stream());
		if (ipv6)
			fputs(kMangleEnd, t6.stream());
		bool written = t4.Finish() & t6.Finish() & cmd.Finish() & reset.Finish();
		if (r < 0)
			return r;
		if (!written) {
			QLOG("Failed to write the outputs in memory, errno=%m");
			return -1;
		}
		out->rules = total4 > 0;
		out->rules6 = ipv6 && total6 > 0;
		out->scripts = trees;
		return r;
	});
}

} // namespace qova
