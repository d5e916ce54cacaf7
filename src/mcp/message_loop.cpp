#include "mcp/message_loop.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/unicode.h"
#include "mcp/dispatch.h"

namespace qvlf {
namespace {

// Reads one line (without its line feed) into `line`; false at the end of input. A line past MAX_LINE_BYTES
// comes back empty, so it is skipped like a blank one.
bool read_line(std::istream& in, std::string& line) {
  line.clear();
  bool any = false, too_long = false;
  char buffer[1 << 16];
  for (;;) {
    in.getline(buffer, sizeof buffer);
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (in.bad()) return false;
    const bool at_end = in.eof();
    const bool buffer_full = in.fail() && !at_end;
    const bool line_feed = !in.fail() && !at_end;
    if (line_feed) --n;  // counted by gcount, not stored
    any = any || n > 0 || line_feed;
    if (!too_long && line.size() + n > MAX_LINE_BYTES) {
      too_long = true;
      std::string().swap(line);
    }
    if (!too_long) line.append(buffer, n);
    if (buffer_full) {
      in.clear();
      continue;
    }
    return any;
  }
}

// The code point starting at `i` of valid UTF-8 text, and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xE0) return {char32_t(lead & 0x1F) << 6 | (byte(1) & 0x3F), 2};
  if (lead < 0xF0) return {char32_t(lead & 0x0F) << 12 | char32_t(byte(1) & 0x3F) << 6 | (byte(2) & 0x3F), 3};
  return {char32_t(lead & 0x07) << 18 | char32_t(byte(1) & 0x3F) << 12 | char32_t(byte(2) & 0x3F) << 6 |
              (byte(3) & 0x3F),
          4};
}

// unicode::strip for valid UTF-8 that looks only at the ends, so a long line costs no more than one pass.
std::string_view strip_ends(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    const auto [cp, n] = code_point_at(text, begin);
    if (!unicode::is_space(cp)) break;
    begin += n;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!unicode::is_space(code_point_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

void serve(Server& server, std::istream& in, std::ostream& out) {
  std::string raw;
  while (read_line(in, raw)) {
    std::optional<Json> response;
    try {
      if (!unicode::is_valid(raw)) raw = unicode::sanitize(raw);  // bad bytes become U+FFFD
      const std::string_view line = strip_ends(raw);
      if (line.empty()) continue;
      const Json message = parse_json(line);
      if (!message.is_object()) continue;
      response = server.handle(message);
    } catch (...) {
      continue;  // not JSON, too deep, or out of memory: no reply, next line
    }
    if (!response) continue;
    out << dumps(*response) << '\n';
    out.flush();
    if (!out) return;  // the client has gone
  }
}

}  // namespace qvlf
