/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * The rule-file reader: one adapter's "<dir>/<adapter>.conf" into a chain of
 * rule records, with the service names of each port text checked against the
 * firewall service catalogue.
 */
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "internal/api.h"
#include "internal/file_text.h"
#include "internal/guard.h"
#include "internal/log.h"
#include "internal/paths.h"
#include "internal/rule_store.h"
#include "internal/raii.h"
#include "model/model.h"

QOVA_SOURCE("firewall_tc_rule_get_by_adapter");

namespace {

constexpr int kListSize = 1024;
constexpr int kHashSize = 1024;

/*
 * A service text with the names the catalogue does not know removed. *out
 * is null when no known name remains (the rule is then dropped). False when a copy cannot be made: the section is then
 * unreadable, not dropped.
 *
 * The text after the first colon of the body is the direction, kept as it
 * is written whatever word it is, so a filtered text filters to itself and
 * a rewrite keeps exactly what was read (compilation takes any word but
 * "src" for the destination, and refuses an empty one).
 */
bool ServicePortsFilter(const char *value, QOVA_FW_SERVICES *catalogue, qova::CharPtr *out)
{
	out->reset();
	qova::CharPtr result(strdup(value));
	if (!result) {
		QLOG("strdup for [%s] error, errno=%m", value);
		return false;
	}
	qova::CharPtr work(strdup(value));
	if (!work) {
		QLOG("strdup for [%s] error, errno=%m", value);
		return false;
	}
	const char *body = nullptr;
	switch (qova::ServicesFilterInto(
		value, result.get(), work.get(),
		[&](const char *item) { return QOVAFWServiceFind(catalogue, item) != nullptr; }, &body)) {
	case qova::ServiceFilterOutcome::kDropped:
		return true;
	case qova::ServiceFilterOutcome::kBarePrefix:
		QLOG("failed to strtok [%s] errno=%m", body);
		break;
	case qova::ServiceFilterOutcome::kUnchanged:
	case qova::ServiceFilterOutcome::kKept:
		break;
	}
	*out = std::move(result);
	return true;
}

/* What became of one rule section. */
enum class Parsed { kRule, kSkipped, kFailed };

/*
 * One rule section into a new record in *out. kSkipped when the section
 * gives no rule (logged where it says why); kFailed when it could not be
 * turned into one for want of memory, which must fail the whole read: a
 * caller would otherwise rewrite or compile the file without that rule.
 */
Parsed RuleSectionParse(const char *name, MOKUC_SZHASH *pairs, QOVA_FW_SERVICES *catalogue,
			QOVA_FW_RULES **out)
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
		return Parsed::kSkipped;
	}

	QOVA_FW_RULES *raw = nullptr;
	if (QOVAFwTcBufRuleInit(&raw) != 0) {
		QLOG_LASTERR("Fail to init rule structure[0x%04X %s:%d]");
		return Parsed::kFailed;
	}
	qova::RulesPtr rule(raw);

	int32_t id = 0;
	int scanned = qova::RuleIdScan(name, &id);
	if (scanned != 1) {
		QLOG("Failed to parse id from '%s', ret = %d", name, scanned);
		return Parsed::kSkipped;
	}

	/* only a service text can change: any other is taken as it is */
	qova::CharPtr filtered;
	const char *text = ports;
	if (qova::ServiceTextPrefix(ports)) {
		if (!ServicePortsFilter(ports, catalogue, &filtered))
			return Parsed::kFailed;
		if (!filtered)
			return Parsed::kSkipped;
		text = filtered.get();
	}

	rule->id = id;
	/* after a read the buffer holds exactly the text: no spare room */
	size_t len = strlen(text);
	char *exact = static_cast<char *>(malloc(len + 1));
	if (!exact) {
		QLOG_LASTERR("Failed to alloc memory[0x%04X %s:%d]");
		return Parsed::kFailed;
	}
	memcpy(exact, text, len + 1);
	free(rule->ports);
	rule->ports = exact;

	using qova::ValueNumber;
	rule->ip_direction = direction ? ValueNumber(direction) : 0;
	/* "%.*s": cut to the field, always terminated */
	const char *from = source ? source : "all";
	size_t n = strnlen(from, sizeof rule->source - 1);
	memcpy(rule->source, from, n);
	rule->source[n] = '\0';
	rule->enabled = ValueNumber(enabled) != 0 ? 1 : 0;
	int32_t proto = ValueNumber(protocol);
	rule->protocol = proto > 0 ? proto : 1;
	rule->minrate = ValueNumber(minrate);
	rule->maxrate = ValueNumber(maxrate);
	*out = rule.release();
	return Parsed::kRule;
}

/* What tells one rule file from another at the same path. */
struct Identity {
	dev_t dev;
	ino_t ino;
	off_t size;
	timespec mtime;
	timespec ctime;
};

bool IdentityOf(const char *path, Identity *id)
{
	struct stat st{};
	if (stat(path, &st) != 0)
		return false;
	*id = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
	return true;
}

bool SameTime(const timespec &a, const timespec &b)
{
	return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Same(const Identity &a, const Identity &b)
{
	return a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
	       SameTime(a.mtime, b.mtime) && SameTime(a.ctime, b.ctime);
}

/*
 * Steps 5 to 10 of a read: the catalogue, the section names and one rule per
 * rule section, appended to set->rules in file order. The count, or -1 after
 * logging the cause.
 *
 * Every section is read through the path, one call after another. A section
 * that cannot be read, and a file replaced or removed between the listing
 * and the last section, fail the whole read: a partial read handed out as
 * success would be rewritten or compiled without the rules it missed.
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

	Identity before{};
	if (!IdentityOf(path, &before)) {
		QLOG("Failed to stat %s, errno=%m", path);
		return -1;
	}

	/*
	 * The platform hands values out as texts, which end at a NUL byte: a
	 * section with one in it would be read as other rules than it holds.
	 */
	std::string text;
	if (!qova::TextWithNul(path, &text)) {
		QLOG("Failed to read %s, errno=%m", path);
		return -1;
	}
	const std::vector<qova::NulSection> nul = qova::NulSections(text);
	size_t nextNul = 0;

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

	int count = 0;
	if (sections > 0) {
		qova::SzHashPtr pairs(MOKUCSzHashAlloc(kHashSize));
		if (!pairs) {
			QLOG("failed to MOKUCSzHashAlloc, qova_error=[%X]", MOKUCErrGet());
			return -1;
		}
		QOVA_FW_RULES **tail = &set->rules;
		for (int i = 0; i < sections; i++) {
			const char *name = MOKUCSzListGet(names.get(), i);
			if (!name) {
				QLOG("section name is NULL, qova_error=[%X]", MOKUCErrGet());
				return -1;
			}
			qova::SectionKind kind = qova::SectionKindOf(name);
			while (nextNul < nul.size() && nul[nextNul].section < static_cast<size_t>(i))
				nextNul++;
			if (kind == qova::SectionKind::kRule && nextNul < nul.size() &&
			    nul[nextNul].section == static_cast<size_t>(i)) {
				QLOG("Refused section [%s] of %s: line %d holds a NUL byte", name, path,
				     nul[nextNul].line);
				continue;
			}
			MOKUCHashRemoveAll(pairs.get());
			int fields = MOKUCFileGetSection(path, name, qova::InOut(pairs));
			if (fields <= 0) {
				if (fields < 0 || kind == qova::SectionKind::kRule)
					QLOG("failed to MOKUCFileGetSection, path: %s, section name: %s, "
					     "nFields: %d, qova_error=[%X]\n",
					     path, name, fields, MOKUCErrGet());
				/* a read error, not an empty section: nothing may be missed */
				if (fields < 0)
					return -1;
				continue;
			}
			if (kind == qova::SectionKind::kAdapter)
				continue;
			if (kind == qova::SectionKind::kUnknown) {
				QLOG("unknown section name=[%s]", name);
				continue;
			}
			QOVA_FW_RULES *rule = nullptr;
			Parsed parsed = RuleSectionParse(name, pairs.get(), catalogue.get(), &rule);
			if (parsed == Parsed::kFailed)
				return -1;
			if (parsed == Parsed::kRule) {
				*tail = rule;
				tail = &rule->next;
				count++;
			}
		}
	}

	/* an empty section read from a replacement is no empty section of ours */
	Identity after{};
	if (!IdentityOf(path, &after) || !Same(before, after)) {
		QLOG("%s changed while it was read", path);
		return -1;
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
		if (qova::RuleDirRefused(dir)) {
			QLOG("Failed to enum firewall info of %s, errno=0x%X", adapter,
			     MOKUCErrGet());
			QERR(qova::kErrRuleRead);
			return -1;
		}
		/* one state of the file: no writer replaces it while it is read */
		qova::StoreLock lock;
		if (!lock.Acquire(qova::LockMode::kShared)) {
			QLOG("Failed to enum firewall info of %s, errno=0x%X", adapter,
			     MOKUCErrGet());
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
			/*
			 * Only a file that is not there has no rules: one that
			 * cannot be looked at may hold some, and a caller that
			 * took it for empty would write over them.
			 */
			struct stat st{};
			if (stat(path, &st) == 0 || (errno != ENOENT && errno != ENOTDIR &&
					     errno != ENAMETOOLONG)) {
				QLOG("Failed to stat %s, errno=%m", path);
				QLOG("Failed to enum firewall info of %s, errno=0x%X", adapter,
				     MOKUCErrGet());
				QERR(qova::kErrRuleRead);
				return -1;
			}
			qova::NoteRuleFile(path);
			*set = result.release();
			return 0;
		}
		/*
		 * Only a regular file is a rule file: a FIFO would block the
		 * read for ever, a link may point at any file of the system.
		 */
		struct stat st{};
		bool examined = lstat(path, &st) == 0;
		if (!examined || !S_ISREG(st.st_mode)) {
			if (examined)
				QLOG("Refused to read %s: not a regular file", path);
			else
				QLOG("Failed to stat %s, errno=%m", path);
			QLOG("Failed to enum firewall info of %s, errno=0x%X", adapter,
			     MOKUCErrGet());
			QERR(qova::kErrRuleRead);
			return -1;
		}
		qova::NoteRuleFile(path);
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
