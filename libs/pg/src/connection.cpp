// The one way the workspace opens a blocking PostgreSQL connection.
#include "pg/connection.hpp"

#include <new>

namespace pg {
namespace {

// PQconnectdbParams returns a handle even when connecting fails, and null only when memory runs
// out, so the status check decides.
PGconn* connect_with(const Params& params) {
  KeywordArrays arrays(params);
  PGconn* conn = PQconnectdbParams(arrays.keys.data(), arrays.values.data(), 0);
  if (conn == nullptr) throw std::bad_alloc();
  if (PQstatus(conn) != CONNECTION_OK) {
    // The text belongs to the handle, so it is copied before PQfinish frees both.
    std::string message = PQerrorMessage(conn);
    PQfinish(conn);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
      message.pop_back();
    throw pqxx::broken_connection(message);
  }
  return conn;
}

// Hands libpqxx the connection opened beforehand, and opens a new one from the same
// parameters when libpqxx reconnects a broken connection.
class ParamsPolicy : public pqxx::connectionpolicy {
 public:
  ParamsPolicy(Params params, PGconn* opened)
      : pqxx::connectionpolicy(std::string()), params_(std::move(params)), opened_(opened) {}
  ~ParamsPolicy() override {
    if (opened_) PQfinish(opened_);
  }

  handle do_startconnect(handle orig) override {
    if (orig) return orig;
    // The exchange passes ownership on and leaves null, so the destructor does not finish the
    // handle again and a later reconnect falls through to connect_with.
    if (opened_) return std::exchange(opened_, nullptr);
    return connect_with(params_);
  }

 private:
  Params params_;
  PGconn* opened_;
};

class Connection : public pqxx::connection_base {
 public:
  Connection(const Params& params, PGconn* opened)
      : pqxx::connection_base(policy_), policy_(params, opened) {
    // The base is constructed before policy_, so connecting waits for the body, when the policy
    // can be asked for its handle.
    init();
  }
  ~Connection() noexcept { close(); }

 private:
  ParamsPolicy policy_;
};

}  // namespace

// Stores pointers into the strings of params, which must outlive the arrays unchanged.
KeywordArrays::KeywordArrays(const Params& params) {
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
}

void ConnectionDeleter::operator()(pqxx::connection_base* connection) const noexcept {
  delete static_cast<Connection*>(connection);
}

ConnectionPtr open(const Params& params) {
  PGconn* opened = connect_with(params);
  return ConnectionPtr(new Connection(params, opened));
}

}  // namespace pg
