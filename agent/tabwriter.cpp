// The recursive block layout of Go's text/tabwriter, for space padding and no minimum
// width: the columns of a block are sized one after the other, each over the run of
// lines that have a cell in it, so a shorter line ends the blocks to its right.
#include "agent/tabwriter.h"

#include <algorithm>
#include <vector>

#include "base/unicode.h"

namespace agent {

namespace {

struct cell {
  std::string_view text;
  size_t width = 0;  // in characters
};
using line = std::vector<cell>;

class layout {
 public:
  layout(std::vector<line> lines, bool lastEnded, int padding)
      : lines_(std::move(lines)), lastEnded_(lastEnded), padding_(padding) {}

  std::string run() {
    format(0, lines_.size());
    return std::move(out_);
  }

 private:
  void writeLines(size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const line& l = lines_[i];
      for (size_t j = 0; j < l.size(); ++j) {
        out_ += l[j].text;
        if (j < widths_.size()) out_.append(widths_[j] - std::min(widths_[j], l[j].width), ' ');
      }
      if (i + 1 < lines_.size() || lastEnded_) out_ += '\n';
    }
  }

  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t t = line0; t < line1; ++t) {
      if (column + 1 >= lines_[t].size()) continue;
      // This line starts a block of lines with a cell in this column.
      writeLines(line0, t);
      line0 = t;
      size_t width = 0;
      for (; t < line1; ++t) {
        const line& l = lines_[t];
        if (column + 1 >= l.size()) break;
        width = std::max(width, l[column].width + static_cast<size_t>(padding_));
      }
      widths_.push_back(width);
      format(line0, t);
      widths_.pop_back();
      line0 = t;
    }
    writeLines(line0, line1);
  }

  std::vector<line> lines_;
  bool lastEnded_;
  int padding_;
  std::vector<size_t> widths_;
  std::string out_;
};

}  // namespace

std::string alignColumns(std::string_view text, int padding) {
  std::vector<line> lines;
  line current;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\t' && c != '\n') continue;
    std::string_view t = text.substr(start, i - start);
    current.push_back({t, base::RuneCount(t)});
    start = i + 1;
    if (c == '\n') {
      lines.push_back(std::move(current));
      current.clear();
    }
  }
  if (start < text.size()) {
    std::string_view t = text.substr(start);
    current.push_back({t, base::RuneCount(t)});
  }
  if (!current.empty()) lines.push_back(std::move(current));
  return layout(std::move(lines), !text.empty() && text.back() == '\n', padding).run();
}

}  // namespace agent
