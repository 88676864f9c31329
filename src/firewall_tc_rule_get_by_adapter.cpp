/*
 * The rule-file reader: one adapter's "<dir>/<adapter>.conf" into a chain of
 * rule records, with the service names of each port text checked against the
 * firewall service catalogue.
 */
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/api.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/raii.h"
#include "model/model.h"

QOVA_SOURCE("firewall_tc_rule_get_by_adapter");

namespace {

constexpr int kListSize = 1024;
constexpr int kHashSize = 1024;

/*
 * A service text with the names the catalogue does not know removed; any
 * other text unchanged. Null when no known name remains (the rule is then
 * dropped) or the text cannot be copied.
 */
qova::CharPtr ServicePortsFilter(const char *value, QOVA_FW_SERVICES *catalogue)
{
	qova::CharPtr copy(strdup(value));
	if (!copy) {
		QLOG("strdup for [%s] error, errno=%m", value);
		return nullptr;
	}
	qova::ServiceFilter f = qova::ServicesFilter(value, [&](const std::string &name) {
		return QOVAFWServiceFind(catalogue, name.c_str()) != nullptr;
	});
	switch (f.outcome) {
	case qova::ServiceFilter::kUnchanged:
		return copy;
	case qova::ServiceFilter::kDropped:
		return nullptr;
	case qova::ServiceFilter::kBarePrefix:
		QLOG("failed to strtok [%s] errno=%m", f.body.c_str());
		break;
	case qova::ServiceFilter::kKept:
		break;
	}
	qova::CharPtr result(strdup(f.text.c_str()));
	if (!result) {
		QLOG("strdup for [%s] error, errno=%m", value);
		return copy;
	}
	return result;
}

/* One rule section into a new record, or null (logged where it says why). */
QOVA_FW_RULES *RuleSectionParse(const char *name, MOKUC_SZHASH *pairs,
				QOVA_FW_SERVICES *catalogue)
{
	const char *ports = MOKUCSzHashGetValue(pairs, "ports");
	const char *enabled = MOKUCSzHashGetValue(pairs, "enabled");
	const char *protocol = MOKUCSzHashGetValue(pairs, "protocol");
	const char *minrate = MOKUCSzHashGetValue(pairs, "minrate");
	const char *maxrate = MOKUCSzHashGetValue(pairs, "maxrate");
	const char *source = MOKUCSzHashGetValue(pairs, "source");
	const char *direction = MOKUCSzHashGetValue(pairs, "ip_direction");
	if (!ports || !enabled || !protocol || !minrate || !maxrate) {
		QLOG("Failed to get rule field");
		return nullptr;
	}

	QOVA_FW_RULES *raw = nullptr;
	if (QOVAFwTcBufRuleInit(&raw) != 0) {
		QLOG_LASTERR("Fail to init rule structure[0x%04X %s:%d]");
		return nullptr;
	}
	qova::RulesPtr rule(raw);

	int32_t id = 0;
	int scanned = qova::RuleIdScan(name, &id);
	if (scanned != 1) {
		QLOG("Failed to parse id from '%s', ret = %d", name, scanned);
		return nullptr;
	}

	qova::CharPtr filtered = ServicePortsFilter(ports, catalogue);
	if (!filtered)
		return nullptr;

	rule->id = id;
	/* after a read the buffer holds exactly the text: no spare room */
	size_t len = strlen(filtered.get());
	char *exact = static_cast<char *>(malloc(len + 1));
	if (!exact) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		return nullptr;
	}
	memcpy(exact, filtered.get(), len + 1);
	free(rule->ports);
	rule->ports = exact;

	using qova::ValueNumber;
	rule->ip_direction = direction ? ValueNumber(direction) : 0;
	snprintf(rule->source, sizeof rule->source, "%.*s",
		 static_cast<int>(sizeof rule->source - 1), source ? source : "all");
	rule->enabled = ValueNumber(enabled) != 0 ? 1 : 0;
	rule->protocol = ValueNumber(protocol) > 0 ? ValueNumber(protocol) : 1;
	rule->minrate = ValueNumber(minrate);
	rule->maxrate = ValueNumber(maxrate);
	return rule.release();
}

/*
 * Steps 5 to 10 of a read: the catalogue, the section names and one rule per
 * rule section, appended to set->rules in file order. The count, or -1 after
 * logging the cause.
 */
int ReadSections(const char *path, QOVA_FW_TC_ADAPTER_RULES *set)
{
	PQOVA_FW_SERVICES rawCatalogue = nullptr;
	int services = QOVAFwServiceEnum(&rawCatalogue);
	qova::ServicesPtr catalogue(rawCatalogue);
	if (services <= 0) {
		QLOG("Failed to enum services, ret=%d", services);
		return -1;
	}

	qova::SzListPtr names(MOKUCSzListAlloc(kListSize));
	if (!names) {
		QLOG("Failed to MOKUCSzListAlloc, errno=0X%X", MOKUCErrGet());
		QERR(qova::kErrNoMemory);
		return -1;
	}
	/* the platform may move the list; keep owning what it leaves */
	int sections = MOKUCFileEnumSection(path, qova::InOut(names));
	if (sections < 0) {
		QLOG("Failed to MOKUCFileEnumSection %s, errno=0X%X", path, MOKUCErrGet());
		return -1;
	}
	if (sections == 0)
		return 0;

	qova::SzHashPtr pairs(MOKUCSzHashAlloc(kHashSize));
	if (!pairs) {
		QLOG("failed to MOKUCSzHashAlloc, qova_error=[%X]", MOKUCErrGet());
		return -1;
	}

	int count = 0;
	QOVA_FW_RULES **tail = &set->rules;
	for (int i = 0; i < sections; i++) {
		const char *name = MOKUCSzListGet(names.get(), i);
		if (!name) {
			QLOG("section name is NULL, qova_error=[%X]", MOKUCErrGet());
			continue;
		}
		MOKUCHashRemoveAll(pairs.get());
		int fields = MOKUCFileGetSection(path, name, qova::InOut(pairs));
		qova::SectionKind kind = qova::SectionKindOf(name);
		if (fields <= 0) {
			if (kind == qova::SectionKind::kRule)
				QLOG("failed to MOKUCFileGetSection, path: %s, section name: %s, "
				     "nFields: %d, qova_error=[%X]\n",
				     path, name, fields, MOKUCErrGet());
			continue;
		}
		if (kind == qova::SectionKind::kAdapter)
			continue;
		if (kind == qova::SectionKind::kUnknown) {
			QLOG("unknown section name=[%s]", name);
			continue;
		}
		if (QOVA_FW_RULES *rule = RuleSectionParse(name, pairs.get(), catalogue.get())) {
			*tail = rule;
			tail = &rule->next;
			count++;
		}
	}
	return count;
}

} // namespace

/*
 * Reads "<dir>/<adapter>.conf" into a new set stored in *set. The count of
 * rules; 0 with an empty adapter name when the file does not exist (the
 * catalogue is then not consulted); -1 with *set untouched on failure.
 */
extern "C" int QOVAFwTcRuleGetByAdapter(const char *dir, const char *adapter,
					QOVA_FW_TC_ADAPTER_RULES **set)
{
	return QOVA_GUARD(-1, [&] {
		char path[qova::kPathMax];
		/*
		 * The adapter name becomes a file name in dir: names that would leave
		 * the directory, and paths that do not fit, are refused rather than
		 * opened or cut.
		 */
		if (!dir || !adapter || !set || !qova::ValidAdapterName(adapter) ||
		    !qova::ComposePath(path, sizeof path, "%s/%s.conf", dir, adapter)) {
			QLOG("Bad parameters");
			QERR(qova::kErrBadParam);
			return -1;
		}
		qova::RuleSetPtr result(static_cast<QOVA_FW_TC_ADAPTER_RULES *>(
			calloc(1, sizeof(QOVA_FW_TC_ADAPTER_RULES))));
		if (!result) {
			QLOG("Failed to enum firewall info of %s, errno=0x%X", adapter,
			     MOKUCErrGet());
			return -1;
		}
		if (!MOKUCFileExist(path)) {
			*set = result.release();
			return 0;
		}
		snprintf(result->adapter, sizeof result->adapter, "%.*s",
			 static_cast<int>(sizeof result->adapter - 1), adapter);

		int count = ReadSections(path, result.get());
		if (count < 0) {
			QLOG("Failed to enum firewall info of %s, errno=0x%X", adapter,
			     MOKUCErrGet());
			QERR(qova::kErrRuleRead);
			return -1;
		}
		*set = result.release();
		return count;
	});
}
