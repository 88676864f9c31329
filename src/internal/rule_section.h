/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The text of one rule's section, as the rule writer puts it in the file. */
#ifndef QOVA_INTERNAL_RULE_SECTION_H
#define QOVA_INTERNAL_RULE_SECTION_H

#include <string>

#include "qovatc.h"

namespace qova {

/*
 * The section QOVAFwTcRuleWrite writes for rule, appended to out; false
 * (logged) for a rule it refuses.
 */
bool RuleSectionAppend(const QOVA_FW_RULES *rule, std::string *out);

} // namespace qova

#endif
