/*
 * The rules per adapter that `dump` reports: the marks of the MARK lines in
 * each "#<adapter> " block of the mangle tables it wrote.
 */
#ifndef QOVATC_DUMP_SUMMARY_H
#define QOVATC_DUMP_SUMMARY_H

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli {

/* Adapters in the order first seen, each with the marks of its blocks. */
using RulesPerAdapter = std::vector<std::pair<std::string, std::set<int>>>;

/*
 * Adds the blocks of the mangle table at path to per. The file is read in
 * pieces through one buffer: memory does not grow with the table. False when
 * it cannot be read (per keeps what was read before).
 */
bool AddMangleMarks(const std::string &path, RulesPerAdapter *per);

} // namespace cli

#endif
