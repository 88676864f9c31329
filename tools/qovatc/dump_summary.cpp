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

namespace cli {

namespace {

bool Skips(qova::Reason r)
{
	using qova::Reason;
	return r == Reason::kDeviceLong || r == Reason::kDeviceChars || r == Reason::kDevicePpp ||
	       r == Reason::kDeviceTaken || r == Reason::kDeviceBridgePort;
}

std::string Printable(const std::string &text, bool word)
{
	std::string out = text;
	for (char &c : out) {
		unsigned char u = static_cast<unsigned char>(c);
		if (u < 0x20 || u == 0x7f || u >= 0x80 || (word && u == ' '))
			c = '?';
	}
	return out;
}

} // namespace

std::vector<LeftOut> LeftOutOf(const qova::DumpTrace &trace, const LeftOutSources &src)
{
	std::vector<LeftOut> out;
	/* the files whose drops are told once per device they are compiled onto */
	for (const qova::EntryTrace &e : trace.entries) {
		if (e.compiled && e.status == 0) {
			std::vector<std::string> adapters = {e.name};
			if (e.upload)
				adapters.push_back(qova::kUploadAdapter);
			for (const std::string &a : adapters)
				for (const std::string &d : src.dropped(a))
					out.push_back({e.device, "a section of " + a + ".conf, " + d});
			for (const qova::EntryTrace::Refused &r : e.refused)
				out.push_back({e.device, "rule " + std::to_string(r.id) + " of " +
								 r.adapter + ".conf: " +
								 (r.verdict.ok() ? std::string("it writes no line")
										 : src.words(r.verdict))});
			continue;
		}
		if (!Skips(e.skipped.reason))
			continue;
		int n = src.enabled(e.name);
		if (n == 0)
			continue;
		std::string rules = (n == 1 ? std::string("the rule") : "the " + std::to_string(n) + " rules") +
				    " of " + e.name + ".conf: " + src.words(e.skipped);
		if (e.skipped.reason == qova::Reason::kDeviceTaken) {
			/* its device is shaped by the other entry: told against it */
			const qova::EntryTrace *owner = nullptr;
			for (const qova::EntryTrace &o : trace.entries)
				if (o.name == e.skipped.detail && o.compiled)
					owner = &o;
			out.push_back({owner ? owner->device : e.name, rules});
			continue;
		}
		out.push_back({e.device.empty() ? e.name : e.device, rules});
	}
	return out;
}

std::string LeftOutLines(const std::vector<LeftOut> &items)
{
	std::string out;
	for (const LeftOut &l : items)
		out += Printable(l.device.empty() ? "-" : l.device, true) + "\t" + Printable(l.text, false) + "\n";
	return out;
}

} // namespace cli
