// The bouncers' databases and roles through a pool of libpqxx connections.
#include "database.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <pqxx/pqxx>
#include <utility>
#include <vector>

#include "pg/connection.hpp"

namespace bouncer {
namespace {

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

struct Databases::Impl {
  DbSettings settings;
  std::vector<std::pair<std::string, std::string>> params;
  std::mutex lock;
  std::condition_variable freed;
  std::vector<pg::ConnectionPtr> idle;  // null: not open yet
  std::size_t free_slots = 0;
  bool own_database_closed = false;  // GUARDED_BY(lock)

  // Every role may connect to a new database unless PUBLIC's CONNECT is revoked, and so could
  // each bouncer's role to the operator's: closed once, on the first connection, when the
  // operator owns its database (never the shared "postgres").
  void close_own_database(pqxx::connection_base& conn) {
    {
      std::lock_guard guard(lock);
      if (own_database_closed) return;
    }
    pqxx::nontransaction tx(conn);
    const pqxx::row own = tx.exec1(
        "SELECT current_database(), pg_get_userbyid(datdba) = current_user "
        "FROM pg_database WHERE datname = current_database()");
    const auto name = own[0].as<std::string>();
    if (own[1].as<bool>() && name != "postgres" && !name.starts_with("template")) {
      try {
        tx.exec0("REVOKE CONNECT, TEMPORARY ON DATABASE " + tx.quote_name(name) + " FROM PUBLIC");
      } catch (const pqxx::sql_error&) {
        // Not ours to close after all: the bouncers' roles are then kept out by pg_hba.conf.
      }
    }
    // Settled only now: a connection that broke before this point leaves it to the next one.
    std::lock_guard guard(lock);
    own_database_closed = true;
  }

  // Runs `work` on a connection of the pool; a broken connection is dropped and the next
  // user opens a new one.
  std::expected<void, DbError> run(const std::string& what,
                                   const std::function<void(pqxx::connection_base&)>& work) {
    pg::ConnectionPtr conn;
    {
      std::unique_lock guard(lock);
      freed.wait(guard, [&] { return free_slots > 0; });
      --free_slots;
      if (!idle.empty()) {
        conn = std::move(idle.back());
        idle.pop_back();
      }
    }
    std::expected<void, DbError> result;
    try {
      if (!conn || !conn->is_open()) conn = pg::open(params);
      close_own_database(*conn);
      work(*conn);
    } catch (const std::exception& e) {
      // sql_error's what() is the server's message; the statement (which may hold a
      // password) is left out.
      result = std::unexpected(DbError{fmt::format("{}: {}", what, trimmed(e.what()))});
    }
    std::lock_guard guard(lock);
    if (conn && conn->is_open()) idle.push_back(std::move(conn));
    ++free_slots;
    freed.notify_one();
    return result;
  }
};

Databases::Databases(DbSettings settings) : impl_(std::make_unique<Impl>()) {
  impl_->params = {
      {"host", settings.host},
      {"port", std::to_string(settings.port)},
      {"dbname", settings.database},
      {"user", settings.user},
      {"password", settings.password},
      {"sslmode", settings.sslmode},
      {"connect_timeout", std::to_string(settings.connect_timeout_seconds)},
      {"application_name", "bouncer-operator"},
      {"options", fmt::format("-c statement_timeout={}", settings.statement_timeout_ms)},
  };
  impl_->free_slots = settings.pool_size == 0 ? 1 : settings.pool_size;
  impl_->settings = std::move(settings);
}

Databases::~Databases() = default;

// Owning or dropping a database needs membership in its owner role (PostgreSQL 15 and later).
// The operator's role holds it only while it does so: kept, it would inherit every bouncer's
// rights, and each further membership makes the server's membership checks slower (with some
// thousands of bouncers every CREATE DATABASE took several times as long).
std::expected<EnsureOutcome, DbError> Databases::ensure(const std::string& name,
                                                        const std::string& password,
                                                        bool password_known,
                                                        const std::string& comment) {
  EnsureOutcome outcome;
  auto result = impl_->run("making database " + name, [&](pqxx::connection_base& conn) {
    pqxx::nontransaction tx(conn);
    const std::string role = tx.quote_name(name);
    // One round trip in the steady state: role, database, a membership left by a run that
    // stopped half-way, and whether the database's comment is the one wanted (earlier versions
    // named the bouncer there, which every role can read).
    const pqxx::row found = tx.exec_params1(
        "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1), "
        "EXISTS (SELECT 1 FROM pg_database WHERE datname = $1), "
        "EXISTS (SELECT 1 FROM pg_auth_members m JOIN pg_roles r ON r.oid = m.roleid "
        "WHERE r.rolname = $1 AND m.member = (SELECT oid FROM pg_roles "
        "WHERE rolname = current_user)), "
        "(SELECT shobj_description(oid, 'pg_database') IS DISTINCT FROM $2 "
        "FROM pg_database WHERE datname = $1)",
        name, comment);
    const bool role_exists = found[0].as<bool>();
    const bool database_exists = found[1].as<bool>();
    bool member = found[2].as<bool>();
    const bool comment_stale = !found[3].is_null() && found[3].as<bool>();
    if (!role_exists) {
      try {
        tx.exec0("CREATE ROLE " + role + " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD " +
                 tx.quote(password));
        outcome.role_created = outcome.password_set = true;
      } catch (const pqxx::sql_error& e) {
        if (e.sqlstate() != "42710") throw;  // made meanwhile (duplicate_object)
      }
    }
    if (!outcome.password_set && !password_known) {
      tx.exec0("ALTER ROLE " + role + " WITH LOGIN PASSWORD " + tx.quote(password));
      outcome.password_set = true;
    }
    if (!database_exists) {
      if (!member) tx.exec0("GRANT " + role + " TO CURRENT_USER");
      member = true;
      try {
        tx.exec0("CREATE DATABASE " + role + " OWNER " + role);
        outcome.database_created = true;
      } catch (const pqxx::sql_error& e) {
        if (e.sqlstate() != "42P04") throw;  // made meanwhile (duplicate_database)
      }
      tx.exec0("REVOKE ALL ON DATABASE " + role + " FROM PUBLIC");
      tx.exec0("GRANT ALL ON DATABASE " + role + " TO " + role);
      tx.exec0("COMMENT ON DATABASE " + role + " IS " + tx.quote(comment));
    } else if (comment_stale) {
      // Only the database's owner (or a member of its role) may comment on it.
      if (!member) tx.exec0("GRANT " + role + " TO CURRENT_USER");
      member = true;
      tx.exec0("COMMENT ON DATABASE " + role + " IS " + tx.quote(comment));
    }
    if (member) tx.exec0("REVOKE " + role + " FROM CURRENT_USER");
  });
  if (!result) return std::unexpected(result.error());
  return outcome;
}

std::expected<void, DbError> Databases::drop(const std::string& name) {
  return impl_->run("dropping database " + name, [&](pqxx::connection_base& conn) {
    pqxx::nontransaction tx(conn);
    const std::string role = tx.quote_name(name);
    const bool role_exists =
        !tx.exec_params("SELECT 1 FROM pg_roles WHERE rolname = $1", name).empty();
    if (role_exists) {
      // No new sessions while the database goes; those still open end with it.
      tx.exec0("ALTER ROLE " + role + " NOLOGIN");
      tx.exec0("GRANT " + role + " TO CURRENT_USER");
    }
    tx.exec0("DROP DATABASE IF EXISTS " + role + " WITH (FORCE)");
    tx.exec0("DROP ROLE IF EXISTS " + role);
  });
}

std::expected<bool, DbError> Databases::exists(const std::string& name) {
  bool found = false;
  auto result = impl_->run("looking up database " + name, [&](pqxx::connection_base& conn) {
    pqxx::nontransaction tx(conn);
    found = !tx.exec_params("SELECT 1 FROM pg_database WHERE datname = $1", name).empty() &&
            !tx.exec_params("SELECT 1 FROM pg_roles WHERE rolname = $1", name).empty();
  });
  if (!result) return std::unexpected(result.error());
  return found;
}

}  // namespace bouncer
