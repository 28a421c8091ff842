// Columns aligned by elastic tab stops, the way Go's text/tabwriter lays them out with
// space padding: a cell is text ended by a tab, and a column is as wide as its widest
// cell (in characters) plus the padding within each block of consecutive lines that
// have a cell there. The text after a line's last tab belongs to no column.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// The text with every tab-ended cell padded with spaces to its column's width.
std::string alignColumns(std::string_view text, int padding);

}  // namespace agent
