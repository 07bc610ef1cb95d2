#include "platform/cmdline.h"

namespace quorin::cmdline {

std::string QuoteArg(std::string_view arg) {
  if (!arg.empty() &&
      arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // n backslashes before a quote become 2n+1: n literal ones and one
      // that escapes the quote.
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Backslashes before the closing quote are doubled so that the quote still
  // closes.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string QuoteProgram(std::string_view program) {
  std::string out = "\"";
  for (char c : program) {
    if (c != '"') out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string Build(std::string_view program,
                  const std::vector<std::string>& args) {
  std::string line = QuoteProgram(program);
  for (const std::string& a : args) {
    line.push_back(' ');
    line += QuoteArg(a);
  }
  return line;
}

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> out;
  size_t i = 0;
  const size_t n = line.size();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };

  // The program name: no escapes at all.
  std::string prog;
  if (i < n && line[i] == '"') {
    ++i;
    while (i < n && line[i] != '"') prog.push_back(line[i++]);
    if (i < n) ++i;  // closing quote
  } else {
    while (i < n && !blank(line[i])) prog.push_back(line[i++]);
  }
  out.push_back(std::move(prog));

  for (;;) {
    while (i < n && blank(line[i])) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n && (quoted || !blank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        size_t count = 0;
        while (i < n && line[i] == '\\') {
          ++count;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(count / 2, '\\');
          if (count % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to toggle quoting below.
        } else {
          arg.append(count, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          // "" inside quotes is one literal quote.
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    out.push_back(std::move(arg));
  }
  return out;
}

}  // namespace quorin::cmdline
