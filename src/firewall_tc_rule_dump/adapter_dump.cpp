/* Compiles one entry of the interface list into its traffic-control tree. */
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "internal/log.h"
#include "internal/raii.h"
#include "internal.h"

QOVA_SOURCE("firewall_tc_rule_dump");

namespace qova {
namespace {

constexpr int kDevSize = 16;

/*
 * The mark rules carry the device in a 16-byte "-o %s" option: a longer
 * name would be cut and match another interface, or none.
 */
constexpr size_t kDevNameMax = 12;

/*
 * tc reads handles as hexadecimal 16-bit numbers: the leaf handle n + 1001
 * of the last class must still read as one, so 9999 is the largest.
 */
constexpr int kMaxClasses = 9999 - 1001 + 1;

/* The level-2 classes of an entry, ours until they hang under its root. */
struct ClassList {
	QOVA_FW_TC_CLASS *head = nullptr;
	QOVA_FW_TC_CLASS *tail = nullptr;
	ClassList() = default;
	ClassList(const ClassList &) = delete;
	ClassList &operator=(const ClassList &) = delete;
	~ClassList() { QOVAFwTcClassFree(head); }
};

/* The device name goes into a shell script: nothing there may be special. */
bool DevNameSafe(const char *dev)
{
	if (!*dev)
		return false;
	for (const char *p = dev; *p; p++) {
		unsigned char c = static_cast<unsigned char>(*p);
		if (!isascii(c) || (!isalnum(c) && c != '.' && c != '_' && c != '-'))
			return false;
	}
	return true;
}

/*
 * The device of an entry, or false when the entry is skipped. "pppoe" names
 * the PPPoE connection; other ppp names count only as pppNNN above 99.
 */
bool DeviceResolve(const char *name, char *dev)
{
	const char *source = name;
	char pppoe[kDevSize] = "";
	if (strcmp(name, "pppoe") == 0) {
		if (QOVAPPPoeIntfGet(pppoe, sizeof pppoe) < 0)
			return false;
		pppoe[sizeof pppoe - 1] = '\0';
		source = pppoe;
	} else if (strncmp(name, "ppp", 3) == 0) {
		if (strlen(name) != 6 || strtol(name + 3, nullptr, 10) <= 99)
			return false;
	}
	if (strlen(source) > kDevNameMax) {
		QLOG("Skip %s: device name [%s] is longer than %zu characters", name, source,
		     kDevNameMax);
		return false;
	}
	if (!DevNameSafe(source)) {
		QLOG("Skip %s: device name [%s] may hold only letters, digits, '.', '_' and '-'",
		     name, source);
		return false;
	}
	snprintf(dev, kDevSize, "%s", source);
	return true;
}

} // namespace

int AdapterDump(const char *name, int index, const char *rulesDir, QOVA_FW_TC_QDISC *qdisc,
		FILE *v4, FILE *v6, int *count4, int *count6)
{
	if (!name || index < 0 || !rulesDir || !qdisc || !v4 || !count4 || !count6) {
		QLOG("Bad parameters");
		return -1;
	}
	*count4 = 0;
	*count6 = 0;

	char dev[kDevSize] = "";
	if (!DeviceResolve(name, dev))
		return 0;
	if (QOVANetIsIFUp(dev) != 1)
		return 0;

	int handle = index + 11;
	snprintf(qdisc->dev, sizeof qdisc->dev, "%s", dev);
	snprintf(qdisc->handle, sizeof qdisc->handle, "%d", handle);
	snprintf(qdisc->kind, sizeof qdisc->kind, "%s", "htb");

	PQOVA_FW_SERVICES catalogue = nullptr;
	int nServices = QOVAFwServiceEnum(&catalogue);
	ServicesPtr services(catalogue);
	if (nServices <= 0) {
		QLOG("Failed to enum services, ret=%d", nServices);
		return -1;
	}

	fprintf(v4, "#%s \n", name);
	if (v6)
		fprintf(v6, "#%s \n", name);

	ClassList classes;
	QOVA_FW_TC_CLASS *&head = classes.head;
	QOVA_FW_TC_CLASS *&tail = classes.tail;
	int classCount = 0;

	int membership = IsRouterTopology() ? IsNatInterface(name) : 0;
	if (RulesDumpCore(dev, rulesDir, name, v4, v6, count4, count6, services.get(), &head,
			  &tail, &classCount, index, membership) < 0) {
		QLOG("Failed to RulesDumpCore()");
		return -1;
	}
	if (IsRouterTopology() &&
	    UploadRulesDump(name, dev, rulesDir, v4, v6, count4, count6, services.get(), &head,
			    &tail, &classCount, index) < 0) {
		QLOG("Failed to RulesDumpCore()");
		return -1;
	}

	if (classCount == 0)
		return 0;
	if (!head) {
		QLOG("Bad parameters");
		return -1;
	}
	if (classCount > kMaxClasses) {
		QLOG("Too many tc classes on %s: %d, at most %d fit the handles tc reads",
		     dev, classCount, kMaxClasses);
		return -1;
	}
	QOVA_FW_TC_CLASS *level1 = nullptr;
	int r = ClassCeilFill(handle, head, &level1);
	if (r < 0)
		return r;
	qdisc->level1_classes = level1;
	qdisc->level2_classes = head;
	qdisc->class_count = classCount;
	head = nullptr;
	return 0;
}

int UploadRulesDump(const char *name, const char *dev, const char *rulesDir, FILE *v4,
		    FILE *v6, int *count4, int *count6, PQOVA_FW_SERVICES services,
		    QOVA_FW_TC_CLASS **head, QOVA_FW_TC_CLASS **tail, int *classCount,
		    int index)
{
	if (!name || !dev) {
		QLOG("Bad parameters");
		return -1;
	}
	std::unique_ptr<QOVA_NET_IF_INFO, Deleter<free>> info(static_cast<QOVA_NET_IF_INFO *>(
		calloc(kMaxInterfaces, sizeof(QOVA_NET_IF_INFO))));
	if (!info) {
		QLOG("malloc fail");
		return -1;
	}
	int n = MOKUNetInterfaceEnum(info.get(), kMaxInterfaces, 1);
	if (n < 0) {
		QLOG("%s", "Get interface info fail.");
		return -1;
	}
	if (n == 0) {
		QLOG("%s", "No interface.");
		return 0;
	}
	if (n > kMaxInterfaces)
		n = kMaxInterfaces;
	for (int i = 0; i < n; i++) {
		QOVA_NET_IF_INFO &rec = info.get()[i];
		rec.szName[sizeof rec.szName - 1] = '\0';
		if (strcasecmp(rec.szName, name) != 0)
			continue;
		if (RulesDumpCore(dev, rulesDir, "upload", v4, v6, count4, count6, services,
				  head, tail, classCount, index, 1) < 0)
			return -1;
		break;
	}
	return 0;
}

} // namespace qova
