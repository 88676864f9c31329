/* SPDX-License-Identifier: LGPL-2.1-or-later */
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"

QOVA_SOURCE("firewall_tc_rule_write");

namespace {

/*
 * Texts go into the file verbatim, so a line break would end the key line
 * and let the rest of the text add keys or whole sections.
 */
bool OneLine(const char *text)
{
	return strpbrk(text, "\r\n") == nullptr;
}

/* %d of a number, appended. */
void Decimal(std::string *out, int value)
{
	char buf[16];
	auto r = std::to_chars(buf, buf + sizeof buf, value);
	out->append(buf, static_cast<size_t>(r.ptr - buf));
}

} // namespace

/*
 * Appends the section of one rule. Stream errors are not examined here: the
 * stream's error state is checked by close, which then refuses to install
 * the file.
 */
extern "C" int QOVAFwTcRuleWrite(FILE *fp, const QOVA_FW_RULES *rule)
{
	return QOVA_GUARD(-1, [&] {
		if (!fp || !rule || !rule->ports ||
		    !memchr(rule->source, '\0', sizeof rule->source) ||
		    !OneLine(rule->ports) || !OneLine(rule->source)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		/* one write of the whole section: rewrites of large files write many */
		static thread_local std::string text;
		text.clear();
		char id[16];
		int n = snprintf(id, sizeof id, "%05d", rule->id);
		text.reserve(128 + strlen(rule->ports));
		text.append("[RULE_").append(id, static_cast<size_t>(n)).append("]\n\tports=");
		text.append(rule->ports).append("\n\tenabled=");
		Decimal(&text, rule->enabled);
		text.append("\n\tprotocol=");
		Decimal(&text, rule->protocol);
		text.append("\n\tminrate=");
		Decimal(&text, rule->minrate);
		text.append("\n\tmaxrate=");
		Decimal(&text, rule->maxrate);
		text.append("\n\tsource=").append(rule->source).append("\n\tip_direction=");
		Decimal(&text, rule->ip_direction);
		text.push_back('\n');
		fwrite(text.data(), 1, text.size(), fp);
		return 0;
	});
}
