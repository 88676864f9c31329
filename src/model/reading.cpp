/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* What the rule-file reader makes of section names and values. */
#include <strings.h>

#include <cstring>

#include "model.h"

namespace qova {
namespace {

bool IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
	return text.substr(0, prefix.size()) == prefix;
}

/*
 * Blanks, an optional sign, digits from pos. Kept modulo 2^32 so an
 * out-of-range number keeps its low 32 bits instead of being undefined.
 */
size_t ScanNumber(std::string_view text, size_t pos, int32_t *out, bool *digits, bool *fits)
{
	while (pos < text.size() && IsSpace(text[pos]))
		pos++;
	bool negative = pos < text.size() && text[pos] == '-';
	if (pos < text.size() && (text[pos] == '-' || text[pos] == '+'))
		pos++;
	uint32_t value = 0;
	uint64_t exact = 0;
	*digits = pos < text.size() && IsDigit(text[pos]);
	*fits = true;
	for (; pos < text.size() && IsDigit(text[pos]); pos++) {
		value = value * 10u + static_cast<uint32_t>(text[pos] - '0');
		// Growth stops once exact passes 2^32, so a long run of digits cannot wrap it back into
		// range.
		if (exact <= (uint64_t(1) << 32))
			exact = exact * 10 + static_cast<uint64_t>(text[pos] - '0');
	}
	// The negative side reaches one further: "-2147483648" fits, "2147483648" does not.
	if (negative ? exact > (uint64_t(1) << 31) : exact > INT32_MAX)
		*fits = false;
	*out = static_cast<int32_t>(negative ? 0u - value : value);
	return pos;
}

} // namespace

const char *const kRequiredKeys[5] = {"ports", "enabled", "protocol", "minrate", "maxrate"};

// Text after the digits is tolerated in the result but not in exact: "12x" gives 12 with exact
// false. Leading blanks and a sign do not spoil exact.
int32_t ValueNumber(std::string_view text, bool *exact)
{
	int32_t value = 0;
	bool digits = false, fits = true;
	size_t end = ScanNumber(text, 0, &value, &digits, &fits);
	if (exact)
		*exact = digits && fits && end == text.size();
	return digits ? value : 0;
}

std::vector<NulSection> NulSections(std::string_view text)
{
	std::vector<NulSection> out;
	/* a text without a NUL, as every written one, costs one search */
	if (text.find('\0') == std::string_view::npos)
		return out;
	long section = -1;
	int line = 1;
	for (size_t at = 0; at < text.size(); line++) {
		size_t nl = text.find('\n', at);
		std::string_view one = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
		at = nl == std::string_view::npos ? text.size() : nl + 1;
		size_t b = one.find_first_not_of(" \t");
		if (b != std::string_view::npos && one[b] == '[' &&
		    one.find(']', b) != std::string_view::npos)
			section++;
		if (section >= 0 && one.find('\0') != std::string_view::npos &&
		    (out.empty() || out.back().section != static_cast<size_t>(section)))
			out.push_back(NulSection{static_cast<size_t>(section), line});
	}
	return out;
}

// Follows sscanf's results: -1 when the name ends too early ("RUL", "RULE_"), 0 on a mismatch, 1
// when a number is read. "RULE_ 7x" gives 1 and id 7; id is written only with result 1.
int RuleIdScan(std::string_view name, int32_t *id)
{
	static constexpr std::string_view kLiteral = "RULE_";
	size_t p = 0;
	for (char l : kLiteral) {
		if (p >= name.size())
			return -1;
		if (name[p] != l)
			return 0;
		p++;
	}
	while (p < name.size() && IsSpace(name[p]))
		p++;
	if (p >= name.size())
		return -1;
	bool digits = false, fits = true;
	int32_t value = 0;
	ScanNumber(name, p, &value, &digits, &fits);
	if (digits && id)
		*id = value;
	return digits ? 1 : 0;
}

// Only the start of the name counts, so the kind alone does not prove that RuleIdScan finds a
// number.
SectionKind SectionKindOf(std::string_view name)
{
	if (StartsWith(name, "ADAPTER"))
		return SectionKind::kAdapter;
	if (StartsWith(name, "RULE"))
		return SectionKind::kRule;
	return SectionKind::kUnknown;
}

size_t ServiceTextPrefix(const char *value)
{
	return StartsWith(value, "SYS:") ? 4 : StartsWith(value, "RESERVED:") ? 9 : 0;
}

// Both out and work need strlen(value) + 1 bytes. With "foo" unknown, "SYS:http,foo,cifs:src"
// becomes "SYS:http,cifs:src". The result is never longer than the value, since it only leaves
// items out.
ServiceFilterOutcome ServicesFilterInto(const char *value, char *out, char *work,
					const std::function<bool(const char *)> &known,
					const char **body)
{
	size_t len = strlen(value);
	memcpy(out, value, len + 1);
	size_t prefix = ServiceTextPrefix(value);
	if (body)
		*body = "";
	if (!prefix || !work)
		return ServiceFilterOutcome::kUnchanged;
	// strtok_r writes into the text it splits, so it works on this copy while out is rebuilt.
	memcpy(work, value, len + 1);
	char *list = work + prefix;
	const char *direction = nullptr;
	if (char *colon = strchr(list, ':')) {
		*colon = '\0';
		direction = colon + 1;
	}
	if (body)
		*body = list;
	// From here out holds just the prefix, and stays that way for kBarePrefix and kDropped.
	char *dst = out + prefix;
	*dst = '\0';
	char *save = nullptr;
	char *item = strtok_r(list, ",", &save);
	if (!item)
		return ServiceFilterOutcome::kBarePrefix;
	bool appended = false;
	for (; item; item = strtok_r(nullptr, ",", &save)) {
		if (!known(item))
			continue;
		// The comma is written before each kept item but the first, so dropped items leave no
		// stray separators.
		if (appended)
			*dst++ = ',';
		size_t n = strlen(item);
		memcpy(dst, item, n);
		dst += n;
		appended = true;
	}
	if (!appended)
		return ServiceFilterOutcome::kDropped;
	if (direction) {
		*dst++ = ':';
		size_t n = strlen(direction);
		memcpy(dst, direction, n);
		dst += n;
	}
	*dst = '\0';
	return ServiceFilterOutcome::kKept;
}

ServiceFilter ServicesFilter(const std::string &value,
			     const std::function<bool(const char *)> &known)
{
	std::string out(value.size() + 1, '\0'), work(value.size() + 1, '\0');
	const char *body = nullptr;
	ServiceFilter f;
	f.outcome = ServicesFilterInto(value.c_str(), out.data(), work.data(), known, &body);
	// body may point into work, so it is copied before work goes away.
	f.body = body ? body : "";
	// c_str() ends the text at the first null, leaving off the unused tail of the buffer. A
	// dropped value leaves text as it was constructed.
	if (f.outcome != ServiceFilterOutcome::kDropped)
		f.text = out.c_str();
	return f;
}

} // namespace qova
