// Error values: a text, an optional wrapped cause and a kind that callers can
// test by identity, also through wrapping. Nothing in the agent throws across
// module boundaries; operations return Result<T> or Status instead.
#ifndef QUORIN_BASE_ERROR_H_
#define QUORIN_BASE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace quorin {

// Conditions that callers test by identity rather than by text.
enum class ErrorKind {
  kOther,
  kNotExist,         // a file or directory does not exist
  kProcessFinished,  // a process has already finished (kill after wait)
  kRefusedConfig,    // a configuration document that fails decoding or checks
  kUnauthorized,     // the control plane no longer accepts the agent's token
};

class Error {
 public:
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kOther)
      : text_(std::move(text)), kind_(kind) {}

  // An error whose full text is `text` and which keeps `cause` reachable:
  // the equivalent of formatting "context: %w". The caller builds the text.
  static Error Wrap(std::string text, const Error& cause) {
    Error e(std::move(text));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }

  // "prefix" + cause's text, the common form of wrapping.
  static Error Prefix(std::string_view prefix, const Error& cause) {
    return Wrap(std::string(prefix) + cause.text(), cause);
  }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // Whether this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text,
                                   ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error(std::move(text), kind));
}
inline std::unexpected<Error> Fail(Error e) {
  return std::unexpected<Error>(std::move(e));
}

}  // namespace quorin

#endif  // QUORIN_BASE_ERROR_H_
