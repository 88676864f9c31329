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

QOVA_SOURCE("firewall_tc_rule_get_by_adapter");

namespace {

constexpr int kListSize = 1024;
constexpr int kHashSize = 1024;

bool StartsWith(const char *text, const char *prefix)
{
	return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool IsSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsDigit(char c)
{
	return c >= '0' && c <= '9';
}

/*
 * Blanks, an optional sign, digits. Kept modulo 2^32 so an out-of-range
 * number keeps its low 32 bits instead of being undefined.
 */
const char *ScanNumber(const char *p, int32_t *out, bool *digits)
{
	while (IsSpace(*p))
		p++;
	bool negative = *p == '-';
	if (*p == '-' || *p == '+')
		p++;
	uint32_t value = 0;
	*digits = IsDigit(*p);
	for (; IsDigit(*p); p++)
		value = value * 10u + static_cast<uint32_t>(*p - '0');
	*out = static_cast<int32_t>(negative ? 0u - value : value);
	return p;
}

/* The decimal reading of a value; 0 when it has no digits. */
int32_t Number(const char *text)
{
	int32_t value = 0;
	bool digits = false;
	ScanNumber(text, &value, &digits);
	return digits ? value : 0;
}

/*
 * The id of a section name read as sscanf(name, "RULE_%d") would: 1 with
 * the id, 0 when the text does not match, -1 when it ends before the number.
 */
int ScanRuleId(const char *name, int32_t *id)
{
	static constexpr const char kLiteral[] = "RULE_";
	const char *p = name;
	for (const char *l = kLiteral; *l; l++, p++) {
		if (!*p)
			return -1;
		if (*p != *l)
			return 0;
	}
	while (IsSpace(*p))
		p++;
	if (!*p)
		return -1;
	bool digits = false;
	ScanNumber(p, id, &digits);
	return digits ? 1 : 0;
}

/* 4 for "SYS:", 9 for "RESERVED:", 0 for any other text (exact case). */
size_t ServicePrefixLength(const char *value)
{
	for (const char *prefix : {"SYS:", "RESERVED:"})
		if (StartsWith(value, prefix))
			return strlen(prefix);
	return 0;
}

/*
 * A service text with the names the catalogue does not know removed; any
 * other text unchanged. Null when no known name remains (the rule is then
 * dropped) or the text cannot be copied.
 */
qova::CharPtr ServicePortsFilter(const char *value, QOVA_FW_SERVICES *catalogue)
{
	const size_t len = strlen(value);
	/*
	 * When the first colon is followed by neither "src" nor "dest" it stays
	 * in the list and the text from it on is appended once more, so the
	 * result can exceed the value; twice its length always holds it.
	 */
	qova::CharPtr result(static_cast<char *>(malloc(2 * len + 2)));
	if (!result) {
		QLOG("strdup for [%s] error, errno=%m", value);
		return nullptr;
	}
	memcpy(result.get(), value, len + 1);

	const size_t prefix = ServicePrefixLength(value);
	if (!prefix)
		return result;

	qova::CharPtr work(strdup(value));
	if (!work) {
		QLOG("strdup for [%s] error, errno=%m", value);
		return result;
	}
	char *body = work.get() + prefix;
	const char *direction = nullptr;
	const char *tail = nullptr;  /* the colon case above, taken from value */
	if (char *colon = strchr(body, ':')) {
		if (strcasecmp(colon + 1, "dest") == 0 || strcasecmp(colon + 1, "src") == 0) {
			*colon = '\0';
			direction = colon + 1;
		} else {
			tail = value + prefix + (colon - body);
		}
	}

	char *out = result.get() + prefix;
	*out = '\0';
	char *save = nullptr;
	char *item = strtok_r(body, ",", &save);
	if (!item) {
		QLOG("failed to strtok [%s] errno=%m", body);
		return result;
	}
	bool appended = false;
	for (; item; item = strtok_r(nullptr, ",", &save)) {
		if (!QOVAFWServiceFind(catalogue, item))
			continue;
		if (appended)
			*out++ = ',';
		size_t n = strlen(item);
		memcpy(out, item, n);
		out += n;
		appended = true;
	}
	if (!appended)
		return nullptr;
	if (const char *suffix = direction ? direction : tail) {
		*out++ = ':';
		size_t n = strlen(suffix);
		memcpy(out, suffix, n);
		out += n;
	}
	*out = '\0';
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
	int scanned = ScanRuleId(name, &id);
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

	rule->ip_direction = direction ? Number(direction) : 0;
	snprintf(rule->source, sizeof rule->source, "%.*s",
		 static_cast<int>(sizeof rule->source - 1), source ? source : "all");
	rule->enabled = Number(enabled) != 0 ? 1 : 0;
	rule->protocol = Number(protocol) > 0 ? Number(protocol) : 1;
	rule->minrate = Number(minrate);
	rule->maxrate = Number(maxrate);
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
		if (fields <= 0) {
			if (StartsWith(name, "RULE"))
				QLOG("failed to MOKUCFileGetSection, path: %s, section name: %s, "
				     "nFields: %d, qova_error=[%X]\n",
				     path, name, fields, MOKUCErrGet());
			continue;
		}
		if (StartsWith(name, "ADAPTER"))
			continue;
		if (!StartsWith(name, "RULE")) {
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
