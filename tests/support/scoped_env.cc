// ScopedEnv, on the agent's own environment functions.
#include "support/scoped_env.h"

#include "platform/env.h"

namespace quorin::test {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), saved_(env::Get(name_)) {
  Apply(value);
}

ScopedEnv::~ScopedEnv() { Apply(saved_); }

void ScopedEnv::Apply(const std::optional<std::string>& value) {
  // Failures of Set and Unset are ignored here and in the destructor.
  if (value) {
    (void)env::Set(name_, *value);
  } else {
    (void)env::Unset(name_);
  }
}

}  // namespace quorin::test
