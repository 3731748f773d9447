/*
 * Records login and logout under one lock and reports each change while still holding it. The lock
 * is not recursive, so ExecuteCommand works on the members directly; calling a getter there would
 * deadlock.
 */
#include "app/UserLogin.h"

#include "app/Error.h"
#include "platform/Numbers.h"

UserLogin& UserLogin::Instance() {
  static UserLogin login;
  return login;
}

UserLogin::~UserLogin() = default;

bool UserLogin::ExecuteCommand(int32_t code, std::string_view userName, std::string_view levelText) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (code) {
    case kLogin:
      if (!userName_.empty()) {
        // Reported before the clear, which would lose the name.
        Error(2505, userName_, Error::MESSAGE);
        userName_.clear();
      }
      userName_.assign(userName);
      level_ = platform::WinAtoi(levelText);
      noUser_ = userName_.empty();
      Error(2500, userName_, Error::MESSAGE);
      return true;
    case kLogout:
      Error(2505, userName_, Error::MESSAGE);
      userName_.clear();
      noUser_ = true;
      return true;
    default:
      Error(2029, "Unknown command in function \"UserLogin::ExecuteCommand\"", Error::WARNING);
      return false;
  }
}

std::string UserLogin::GetUserName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The copy is made before the lock is released, so a later login cannot alter the caller's
  // string.
  return userName_;
}

int32_t UserLogin::GetLevel() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return level_;
}

bool UserLogin::IsNoUser() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return noUser_;
}
