// SPDX-License-Identifier: LGPL-2.1-or-later
/* The settings of a device's link: what the [ADAPTER] section's values mean. */
#include "model.h"

namespace qova {
namespace {

/* Digits only, no leading zero, at most max: what the writer writes. */
bool Decimal(std::string_view text, uint64_t max, uint64_t *out)
{
	if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
		return false;
	uint64_t v = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		v = v * 10 + static_cast<uint64_t>(c - '0');
	}
	if (v > max)
		return false;
	*out = v;
	return true;
}

Verdict Refused(std::string_view key, std::string_view value)
{
	return Verdict{Reason::kLinkValue, std::string(key) + "=" + std::string(value)};
}

} // namespace

const char *LeafName(Leaf leaf)
{
	switch (leaf) {
	case Leaf::kFqCodel:
		return "fq_codel";
	case Leaf::kCake:
		return "cake";
	case Leaf::kSfq:
		break;
	}
	return "sfq";
}

const char *LinklayerName(Linklayer layer)
{
	switch (layer) {
	case Linklayer::kEthernet:
		return "ethernet";
	case Linklayer::kAtm:
		return "atm";
	case Linklayer::kNone:
		break;
	}
	return "";
}

Verdict LinkSettingSet(LinkSettings *s, std::string_view key, std::string_view value, bool *known)
{
	if (known)
		*known = true;
	uint64_t n = 0;
	if (key == kLinkRateKey) {
		if (!Decimal(value, kTcValueMax, &n) || n == 0)
			return Refused(key, value);
		s->rate = static_cast<uint32_t>(n);
	} else if (key == kOverheadKey) {
		if (!Decimal(value, kOverheadMax, &n))
			return Refused(key, value);
		s->overhead = static_cast<int>(n);
	} else if (key == kLinklayerKey) {
		if (value == "ethernet")
			s->linklayer = Linklayer::kEthernet;
		else if (value == "atm")
			s->linklayer = Linklayer::kAtm;
		else
			return Refused(key, value);
	} else if (key == kLeafKey) {
		if (value == "sfq")
			s->leaf = Leaf::kSfq;
		else if (value == "fq_codel")
			s->leaf = Leaf::kFqCodel;
		else if (value == "cake")
			s->leaf = Leaf::kCake;
		else
			return Refused(key, value);
		s->leaf_given = true;
	} else if (known) {
		*known = false;
	}
	return {};
}

LinkParse LinkSettingsParse(const std::vector<std::pair<std::string, std::string>> &pairs)
{
	LinkParse p;
	for (const auto &[key, value] : pairs) {
		bool known = false;
		p.verdict = LinkSettingSet(&p.settings, key, value, &known);
		if (!p.verdict.ok()) {
			p.settings = LinkSettings{};
			return p;
		}
		if (!known)
			p.unknown.push_back(key);
	}
	return p;
}

Verdict LinkSectionNul(std::string_view text)
{
	if (text.find('\0') == std::string_view::npos)
		return Verdict{};
	bool inside = false;
	for (size_t at = 0; at < text.size();) {
		size_t nl = text.find('\n', at);
		std::string_view line = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
		at = nl == std::string_view::npos ? text.size() : nl + 1;
		size_t b = line.find_first_not_of(" \t");
		if (b != std::string_view::npos && line[b] == '[') {
			size_t e = line.find(']', b);
			if (e != std::string_view::npos) {
				inside = line.substr(b + 1, e - b - 1) == kAdapterSection;
				continue;
			}
		}
		if (!inside || line.find('\0') == std::string_view::npos)
			continue;
		size_t eq = line.find('=');
		std::string_view key = eq == std::string_view::npos ? line : line.substr(0, eq);
		size_t k = key.find_first_not_of(" \t");
		key = k == std::string_view::npos ? std::string_view() : key.substr(k);
		while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
			key.remove_suffix(1);
		/* what the platform reads of the key ends at its NUL too; other keys change nothing */
		key = key.substr(0, key.find('\0'));
		if (key != kLinkRateKey && key != kOverheadKey && key != kLinklayerKey && key != kLeafKey)
			continue;
		std::string value;
		for (char c : eq == std::string_view::npos ? std::string_view() : line.substr(eq + 1))
			value += c == '\0' ? std::string("\\0") : std::string(1, c);
		return Refused(key, value);
	}
	return Verdict{};
}

std::string LinkSectionText(const LinkSettings &s)
{
	/* appended piece by piece: g++ 12 -O2 misreads "lit" + std::string as an overlapping copy */
	std::string out;
	auto pair = [&out](std::string_view key, std::string_view value) {
		out.append("\t").append(key).append("=").append(value).append("\n");
	};
	out.append("[").append(kAdapterSection).append("]\n");
	if (s.rate > 0)
		pair(kLinkRateKey, std::to_string(s.rate));
	if (s.leaf_given)
		pair(kLeafKey, LeafName(s.leaf));
	if (s.overhead >= 0)
		pair(kOverheadKey, std::to_string(s.overhead));
	if (s.linklayer != Linklayer::kNone)
		pair(kLinklayerKey, LinklayerName(s.linklayer));
	return out;
}

LinkSplit LinkRatesSplit(uint32_t link, const std::vector<uint32_t> &rates)
{
	LinkSplit s;
	for (uint32_t r : rates)
		s.guaranteed += GuaranteeOf(r);
	if (s.guaranteed > link) {
		s.result = -2;
		return s;
	}
	uint64_t left = link - s.guaranteed;
	s.default_rate = left > 0 ? static_cast<unsigned>(left) : 1u;
	return s;
}

} // namespace qova
