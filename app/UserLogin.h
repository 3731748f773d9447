// UserLogin: the operator logged in at the GUI, so that log entries and queued jobs
// carry the user. The GUI decides who may log in (no password reaches this program);
// this object only records what the GUI reports.
//
// One process-wide instance. The GUI link thread changes the user while command threads
// read the name, so one lock guards name, level and flag; reports are made inside it so
// that their order matches the order of the changes.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class UserLogin {
 public:
  static constexpr int32_t kLogin = 2600;
  static constexpr int32_t kLogout = 2607;

  static UserLogin& Instance();

  UserLogin() = default;
  virtual ~UserLogin();
  UserLogin(const UserLogin&) = delete;
  UserLogin& operator=(const UserLogin&) = delete;

  // 2600 login: a previous user (non-empty name) is logged out first (2505 MESSAGE with
  // that name); then the new name and level (the level text as a Windows atoi) are
  // taken and 2500 MESSAGE reports the new name; an empty name leaves nobody logged in.
  // 2607 logout: 2505 MESSAGE with the current name (also when empty); nobody logged in.
  // Both give true. Any other code: 2029 WARNING, false, nothing changes.
  bool ExecuteCommand(int32_t code, std::string_view userName, std::string_view levelText);

  std::string GetUserName() const;
  int32_t GetLevel() const;
  // True when nobody (or only an empty name) is logged in.
  bool IsNoUser() const;

 private:
  mutable std::mutex mutex_;
  bool noUser_ = true;
  std::string userName_;
  int32_t level_ = -1;
};
