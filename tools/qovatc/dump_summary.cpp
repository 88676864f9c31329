/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include "dump_summary.h"

#include <algorithm>

namespace cli {

RulesPerAdapter RulesPerAdapterOf(const qova::DumpTrace &trace, bool wrote4, bool wrote6)
{
	RulesPerAdapter per;
	if (!wrote4 && !wrote6)
		return per;
	const int tables = (wrote4 ? 1 : 0) | (wrote6 ? 2 : 0);
	for (const qova::EntryTrace &e : trace.entries) {
		/* an entry that got this far wrote its comment line into both tables */
		if (!e.compiled)
			continue;
		auto it = std::find_if(per.begin(), per.end(),
				       [&](const auto &p) { return p.first == e.name; });
		if (it == per.end())
			it = per.insert(per.end(), {e.name, {}});
		for (const auto &[mark, in] : e.lined)
			if (in & tables)
				it->second.insert(static_cast<int>(mark));
	}
	return per;
}

} // namespace cli
