// The bouncers' PostgreSQL databases: one database and one login role per bouncer, made and
// dropped through a small pool of the operator's own connections. Calls block; the controller
// runs them on threads of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace bouncer {

// How the operator reaches PostgreSQL (BOUNCER_OPERATOR_DB_*). Its role needs CREATEDB and
// CREATEROLE. The password is never logged or put in a message.
struct DbSettings {
  std::string host = "127.0.0.1";
  std::uint16_t port = 5432;
  std::string database = "postgres";
  std::string user;
  std::string password;
  std::string sslmode = "prefer";
  std::size_t pool_size = 4;
  int connect_timeout_seconds = 5;
  int statement_timeout_ms = 30000;
};

struct DbError {
  std::string message;  // what failed and what the server said; never a password
};

struct EnsureOutcome {
  bool role_created = false;
  bool password_set = false;  // the role's password is now the one given
  bool database_created = false;
};

// Thread-safe; each call takes one connection of the pool (waiting for a free one) and opens
// it again when it broke.
class Databases {
 public:
  // Opens no connection yet: the operator starts (and reports) while PostgreSQL is down.
  explicit Databases(DbSettings settings);
  ~Databases();
  Databases(const Databases&) = delete;
  Databases& operator=(const Databases&) = delete;

  // Makes login role `name` and database `name` owned by it, when missing. A role made here
  // gets `password`; an existing role gets it too when `password_known` is false (its Secret
  // was lost), and keeps its own otherwise. `comment` goes on the database (every role can
  // read it: no user's names in it). The database is closed to every other role. Safe to
  // repeat.
  std::expected<EnsureOutcome, DbError> ensure(const std::string& name, const std::string& password,
                                               bool password_known, const std::string& comment);

  // Drops database `name` (ending its sessions) and role `name`; nothing when they are gone.
  std::expected<void, DbError> drop(const std::string& name);

  // Whether database `name` and role `name` exist (for tests and checks).
  std::expected<bool, DbError> exists(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bouncer
