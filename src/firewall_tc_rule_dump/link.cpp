// SPDX-License-Identifier: LGPL-2.1-or-later
/*
 * The link of a device: the [ADAPTER] section of its rule file read, and the
 * tree fitted to the link rate (level-1 class, ceilings, default class).
 */
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/file_text.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "internal.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {

LinkRead LinkSettingsRead(const char *rulesDir, const char *adapter)
{
	LinkRead out;
	if (!rulesDir || !adapter ||
	    !ComposePath(out.path, sizeof out.path, "%s/%s.conf", rulesDir, adapter) ||
	    !MOKUCFileExist(out.path))
		return out;
	SzHashPtr pairs(MOKUCSzHashAlloc(16));
	if (!pairs) {
		QLOG("failed to MOKUCSzHashAlloc, qova_error=[%X]", MOKUCErrGet());
		out.failed = true;
		return out;
	}
	int n = MOKUCFileGetSection(out.path, kAdapterSection, InOut(pairs));
	if (n < 0) {
		QLOG("Failed to read the [%s] section of %s, qova_error=[%X]", kAdapterSection,
		     out.path, MOKUCErrGet());
		out.failed = true;
		return out;
	}
	if (n == 0)
		return out;
	out.section = true;
	/* empty unless the file holds a NUL; the reader refuses a file it cannot read */
	std::string text;
	if (TextWithNul(out.path, &text))
		out.verdict = LinkSectionNul(text);
	if (!out.verdict.ok())
		return out;
	for (const char *key : {kLinkRateKey, kOverheadKey, kLinklayerKey, kLeafKey}) {
		const char *value = MOKUCSzHashGetValue(pairs.get(), key);
		if (!value)
			continue;
		out.verdict = LinkSettingSet(&out.settings, key, value);
		if (!out.verdict.ok()) {
			out.settings = LinkSettings{};
			return out;
		}
	}
	return out;
}

int LinkTreeFit(const char *dev, int handle, const LinkSettings &link,
		const std::vector<uint32_t> &maxima, QOVA_FW_TC_CLASS *level2,
		QOVA_FW_TC_CLASS **level1, LinkSplit *split)
{
	if (link.leaf_given)
		for (QOVA_FW_TC_CLASS *c = level2; c; c = c->next)
			if (c->qdisc)
				snprintf(c->qdisc->kind, sizeof c->qdisc->kind, "%s", LeafName(link.leaf));
	if (link.rate == 0)
		return 0;
	std::vector<uint32_t> rates;
	for (const QOVA_FW_TC_CLASS *c = level2; c; c = c->next)
		rates.push_back(c->rate);
	*split = LinkRatesSplit(link.rate, rates);
	if (split->result < 0) {
		QLOG("illegal tc value: guaranteed rates of %s add up to %llu kB/s, more than its "
		     "link rate %u kB/s",
		     dev, static_cast<unsigned long long>(split->guaranteed), link.rate);
		return split->result;
	}
	if (!*level1) {
		/* a link without rules: the tree holds the default class alone */
		*level1 = static_cast<QOVA_FW_TC_CLASS *>(calloc(1, sizeof(QOVA_FW_TC_CLASS)));
		if (!*level1) {
			QLOG_LASTERR("Fail to allocate tc class[0x%04X %s:%d]");
			return -1;
		}
		snprintf((*level1)->parent, sizeof (*level1)->parent, "%d:", handle);
		snprintf((*level1)->classid, sizeof (*level1)->classid, "%d:%d", handle, 1);
		snprintf((*level1)->kind, sizeof (*level1)->kind, "%s", "htb");
	}
	(*level1)->rate = link.rate;
	(*level1)->ceil = link.rate;
	size_t i = 0;
	for (QOVA_FW_TC_CLASS *c = level2; c; c = c->next, i++)
		c->ceil = LinkCeil(link.rate, i < maxima.size() ? maxima[i] : c->ceil);
	return 0;
}

} // namespace qova
