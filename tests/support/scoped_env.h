// An environment variable set or removed for one test and put back as it
// was afterwards, so that no test sees another's settings or the runner's.
#ifndef QUORIN_TESTS_SUPPORT_SCOPED_ENV_H_
#define QUORIN_TESTS_SUPPORT_SCOPED_ENV_H_

#include <optional>
#include <string>

namespace quorin::test {

class ScopedEnv {
 public:
  // Sets `name` to `value`, or removes it when `value` is nullopt.
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const std::optional<std::string>& value);

  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace quorin::test

#endif  // QUORIN_TESTS_SUPPORT_SCOPED_ENV_H_
