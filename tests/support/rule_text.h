/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* Rule file text as the rule file writer writes it. */
#ifndef QOVA_TEST_RULE_TEXT_H
#define QOVA_TEST_RULE_TEXT_H

#include <string>

namespace qova::test {

/* One "[RULE_<id>]" section with every field, in the writer's order. */
std::string Section(int id, const std::string &ports, int enabled, int protocol, int minrate,
		    int maxrate, const std::string &source, int ip_direction);

} // namespace qova::test

#endif
