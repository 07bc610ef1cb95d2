#include "cli/systemd_unit.h"

#include "base/paths.h"
#include "base/text.h"

namespace quorin::cli {
namespace {

// Characters that systemd takes literally in a word outside quotes. Bytes of
// multi-byte UTF-8 characters are literal too; blanks, quotes, backslashes
// and ';' (a command separator in older releases) are not.
bool isBare(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::string_view("/._-+,:@=%$").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

std::string quoteWord(std::string_view word, bool double_dollar) {
  bool bare = !word.empty();
  for (unsigned char c : word) bare = bare && isBare(c);
  std::string out;
  if (!bare) out += '"';
  for (char c : word) {
    if (c == '%' || (c == '$' && double_dollar)) out += c;
    if (!bare && (c == '\\' || c == '"')) out += '\\';
    out += c;
  }
  if (!bare) out += '"';
  return out;
}

bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A path for the unit, or the error that tells the user which one is wrong.
Result<std::string> unitPath(std::string_view path, std::string_view what) {
  if (path.empty() || path[0] != '/') {
    return Fail("install-systemd needs an absolute " + std::string(what) +
                ", got " + QuoteForReader(path));
  }
  if (hasControl(path) || !IsValidUtf8(path)) {
    return Fail("install-systemd cannot put this " + std::string(what) +
                " into a unit (control characters or bytes that are not "
                "UTF-8): " +
                QuoteForReader(path));
  }
  return CleanPosixPath(path);
}

}  // namespace

std::string QuoteExecArg(std::string_view word) {
  return quoteWord(word, true);
}

std::string QuoteUnitPath(std::string_view path) {
  return quoteWord(path, false);
}

bool UnderHomeTree(std::string_view path) {
  for (std::string_view root : {"/home", "/root", "/run/user"}) {
    if (path.starts_with(root) &&
        (path.size() == root.size() || path[root.size()] == '/')) {
      return true;
    }
  }
  return false;
}

Result<std::string> SystemdUnit(const SystemdUnitSpec& spec) {
  auto binary = unitPath(spec.Binary, "agent binary path");
  if (!binary) return Fail(binary.error());
  if (binary->find_first_of("\"'\\") != std::string::npos) {
    return Fail(
        "install-systemd cannot put this agent binary path into a unit "
        "(systemd refuses quotes and backslashes in a program path): " +
        QuoteForReader(*binary));
  }
  auto data_dir = unitPath(spec.DataDir, "data directory");
  if (!data_dir) return Fail(data_dir.error());
  // User= takes its value whole, without unquoting: only names made of
  // characters that need no quotes can go in.
  const bool user_utf8 = IsValidUtf8(spec.User);
  std::string user;
  for (unsigned char c : spec.User) {
    if (!isBare(c) || !user_utf8) {
      return Fail("install-systemd cannot put this user name into a unit: " +
                  Quote(spec.User));
    }
    if (c == '%') user += '%';
    user += static_cast<char>(c);
  }

  std::string unit =
      "# quorin-agent, started at boot and restarted whenever it ends.\n"
      "# Written by \"quorin-agent install-systemd\"; run that again to "
      "change it.\n"
      "[Unit]\n"
      "Description=quorin-agent tunnel agent\n"
      "Wants=network-online.target\n"
      "After=network-online.target\n"
      "\n"
      "[Service]\n";
  unit += "ExecStart=" + QuoteUnitPath(*binary) + " run --data-dir " +
          QuoteExecArg(*data_dir) + "\n";
  unit +=
      "Restart=always\n"
      "RestartSec=5\n";
  if (!user.empty()) unit += "User=" + user + "\n";
  // The agent writes only in its data directory; frpc writes nothing.
  unit +=
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n";
  unit += "ReadWritePaths=" + QuoteUnitPath(*data_dir) + "\n";
  if (!UnderHomeTree(*data_dir)) unit += "ProtectHome=read-only\n";
  unit +=
      "PrivateTmp=yes\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n";
  return unit;
}

}  // namespace quorin::cli
