// The cleaning of system message texts. A pure function, so that its rules
// are tested on every host, not only where FormatMessage runs.
#include "platform/os_error.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorin::platform {
namespace {

// Where an insert ("%1", "%2!s!") stood: a byte that no message holds.
constexpr char kInsert = '\x01';

// Words after which an insert names what the sentence is about ("Bad EXE
// format for %1", "This version of %1 is ..."): the pair goes, the sentence
// stays whole.
constexpr std::string_view kPrepositions[] = {
    "for", "in", "of", "to", "on", "by", "at", "from", "into", "with"};

// The text with FormatMessage's escapes read, line breaks as '\n' and each
// insert as kInsert.
std::string decode(std::string_view raw) {
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r') continue;
    if (c != '%' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    char next = raw[++i];
    if (next >= '1' && next <= '9') {
      while (i + 1 < raw.size() && raw[i + 1] >= '0' && raw[i + 1] <= '9') ++i;
      // "%1!s!": a printf format for the insert.
      if (i + 1 < raw.size() && raw[i + 1] == '!') {
        size_t end = raw.find('!', i + 2);
        if (end != std::string_view::npos) i = end;
      }
      out += kInsert;
    } else if (next == 'n' || next == 'r') {
      out += '\n';
    } else if (next == 't') {
      out += ' ';
    } else if (next == '0') {
      break;  // the message ends here, without a line break
    } else {
      out += next;  // "%%", "%.", "%!", "% "
    }
  }
  return out;
}

// Spaces collapsed, none before closing punctuation or after '(', none at
// either end; a pair of empty parentheses goes.
std::string tidy(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == ' ' && (out.empty() || out.back() == ' ' || out.back() == '(')) {
      continue;
    }
    if ((c == '.' || c == ',' || c == ':' || c == ';' || c == ')') &&
        !out.empty() && out.back() == ' ') {
      out.pop_back();
    }
    if (c == ')' && !out.empty() && out.back() == '(') {
      out.pop_back();
      continue;
    }
    out += c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Removes the inserts that a rule understands: a leading "%1 is " (the
// caller's message already names what is not valid), and a preposition with
// its insert.
std::string dropKnownInserts(std::string s) {
  constexpr char kLead[] = {kInsert, ' ', 'i', 's', ' ', '\0'};
  if (s.starts_with(kLead)) s.erase(0, sizeof kLead - 1);
  for (std::string_view word : kPrepositions) {
    std::string pair(1, ' ');
    pair.append(word);
    pair.push_back(' ');
    pair.push_back(kInsert);
    for (size_t at; (at = s.find(pair)) != std::string::npos;) {
      s.erase(at, pair.size());
    }
  }
  return s;
}

}  // namespace

std::string CleanSystemMessage(std::string_view raw) {
  // Sentences end at a line break or at a period followed by white space.
  struct Sentence {
    std::string text;
    bool period;  // it ended with one
  };
  std::vector<Sentence> sentences;
  std::string text = decode(raw), cur;
  auto flush = [&](bool period) {
    std::string s = tidy(cur);
    if (!s.empty()) sentences.push_back({std::move(s), period});
    cur.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      flush(false);
    } else if (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ' ||
                            text[i + 1] == '\n')) {
      flush(true);
    } else {
      cur += c == '\t' ? ' ' : c;
    }
  }
  flush(false);

  for (Sentence& s : sentences) s.text = tidy(dropKnownInserts(s.text));
  // A sentence with an insert that no rule understands ("Insert %2 into
  // drive %1") goes when another one says what happened; when there is no
  // other, only its inserts go.
  bool plain = false;
  for (const Sentence& s : sentences) {
    plain |= s.text.find(kInsert) == std::string::npos;
  }
  std::string out;
  for (Sentence& s : sentences) {
    if (s.text.find(kInsert) != std::string::npos) {
      if (plain) continue;
      std::erase(s.text, kInsert);
      s.text = tidy(s.text);
      if (s.text.empty()) continue;
    }
    if (!out.empty()) out += ' ';
    out += s.text;
    if (s.period) out += '.';
  }
  // A message that introduced something the system left out.
  while (!out.empty() && (out.back() == ':' || out.back() == ' ')) {
    out.pop_back();
  }
  return out;
}

}  // namespace quorin::platform
